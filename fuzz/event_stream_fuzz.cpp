// The event-stream reader fed fuzzed bytes in pieces of a fuzzed size. A
// second reader written here from the line and event rules, decoding each
// "log" event's data with the general JSON path, says what must be printed:
// the output must be exactly its lines, so no line is ever printed that the
// stream did not carry as the "m" of a complete log event. The status, the
// resume position, the end and the line-length stop must agree as well.
// Inputs that start with 0xFF get a line padded to about 1 MiB in front, to
// work the length limit from both sides. Each piece sits in a buffer that is
// overwritten once fed, as the HTTP layer reuses its own, so the reader can
// keep nothing that points into it. A second reader writes for a terminal:
// its lines must carry no control character but tabs and colour sequences.
// The input as a whole is also decoded as a log event's data, where the
// reader's decoder must agree with the general one, and read as a sequence
// of times that one formatter must each give as the reference does: the
// formatter keeps the second it formatted last, so its answer depends on
// the times before, and the ends of the 64-bit range, which a mutated
// event rarely reaches, are mixed in on purpose.
#include "client/event_stream.h"
#include "client/log_event.h"
#include "platform/text/json.h"
#include "platform/text/local_time.h"
#include "reference.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <limits>

namespace {

using kmr::fuzz::check;

struct Expected {
  std::string printed;
  std::string status;
  std::string resume;
  bool ended = false;
  bool tooLong = false;
  bool endedAtFinish = false; // by the last line, which has no line feed
  std::size_t lines = 0;      // log lines printed
};

// "HH:MM:SS.mmm" of `millis` in UTC, the zone the run is pinned to.
std::string timeOfDay(std::int64_t millis) {
  std::int64_t seconds = millis / 1000;
  std::int64_t ms = millis % 1000;
  if (ms < 0) {
    ms += 1000;
    seconds -= 1;
  }
  const std::int64_t ofDay = ((seconds % 86400) + 86400) % 86400;
  return fmt::format("{:02}:{:02}:{:02}.{:03}", ofDay / 3600, ofDay / 60 % 60,
                     ofDay % 60, ms);
}

std::optional<std::string> statusOf(std::string_view data) {
  const auto value = kmr::platform::json::parseFirst(data);
  if (!value) {
    return std::nullopt;
  }
  std::string status;
  const kmr::platform::json::ObjectReader reader(*value, "statusPayload");
  if (!reader.string("status", status)) {
    return std::nullopt;
  }
  return status;
}

Expected expectedReading(std::string_view body) {
  Expected out;
  std::string event;
  std::string data;
  std::string id;
  auto lines = kmr::fuzz::split(body, '\n');
  const bool unterminated = !lines.back().empty();
  if (!unterminated) {
    lines.pop_back(); // nothing after the last line feed
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.size() >= kmr::client::kMaxStreamLine) {
      out.tooLong = true;
      return out;
    }
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (!line.empty()) {
      if (line.starts_with("event: ")) {
        event = line.substr(7);
      } else if (line.starts_with("data: ")) {
        data = line.substr(6);
      } else if (line.starts_with("id: ")) {
        id = line.substr(4);
      }
      continue;
    }
    if (event == "log") {
      kmr::client::LogEvent log;
      if (kmr::client::detail::decodeLogEventGeneral(data, log)) {
        out.printed += timeOfDay(log.T) + "  " + log.Msg + "\n";
        out.resume = id;
        ++out.lines;
      }
    } else if (event == "status") {
      if (auto status = statusOf(data)) {
        out.status = *status;
      }
    } else if (event == "end") {
      out.status = statusOf(data).value_or("");
      out.ended = true;
      out.endedAtFinish = unterminated && i + 1 == lines.size();
      return out;
    }
    event.clear();
    data.clear();
    id.clear();
  }
  return out;
}

// Whether `text`, a terminal reader's output, holds no control character
// (bidirectional ones included) but line feeds ending its `lines` lines, tabs
// and colour sequences (ESC "[", digits and ";", "m").
bool terminalSafe(std::string_view text, std::size_t lines) {
  std::size_t lineFeeds = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++lineFeeds;
    } else if (c == 0x1B) {
      std::size_t j = i + 1;
      if (j >= text.size() || text[j] != '[') {
        return false;
      }
      for (++j; j < text.size() &&
                (std::isdigit(static_cast<unsigned char>(text[j])) != 0 ||
                 text[j] == ';');
           ++j) {
      }
      if (j >= text.size() || text[j] != 'm') {
        return false;
      }
      i = j;
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      return false;
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      return false; // C1 control
    } else if (c == 0xE2 && i + 2 < text.size()) {
      const auto second = static_cast<unsigned char>(text[i + 1]);
      const auto third = static_cast<unsigned char>(text[i + 2]);
      if ((second == 0x80 && third >= 0xAA && third <= 0xAE) ||
          (second == 0x81 && third >= 0xA6 && third <= 0xA9)) {
        return false; // bidirectional control
      }
    }
  }
  return lineFeeds == lines;
}

void checkDecoderAgrees(std::string_view data) {
  kmr::client::LogEvent general;
  const bool ok =
      kmr::client::detail::decodeLogEventGeneral(data, general).has_value();
  kmr::client::LogEventDecoder decoder;
  check(decoder.decode(data) == ok, "the decoders accept the same data", data);
  if (ok) {
    check(decoder.time() == general.T, "the decoder's time agrees", data);
    check(decoder.message() == general.Msg, "the decoder's message agrees",
          data);
  }
}

// Times near the ends of the range and around a second's edges.
constexpr std::int64_t kMinTime = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxTime = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kEdgeTimes[] = {
    kMinTime,
    kMinTime + 1,
    kMinTime + 191,
    kMinTime + 192,
    kMinTime + 807,
    kMinTime + 808,
    kMaxTime,
    kMaxTime - 1,
    kMaxTime - 807,
    kMaxTime - 808,
    -1001,
    -1000,
    -1,
    0,
    999,
    1000,
};

// A byte below 0x40 stands for one of kEdgeTimes, any other starts eight
// bytes read as a time; one formatter formats them all in turn.
void checkTimesAgree(std::string_view input) {
  kmr::platform::TimeOfDayFormatter formatter;
  std::size_t at = 0;
  for (int count = 0; count < 64 && at < input.size(); ++count) {
    std::int64_t millis = 0;
    const auto lead = static_cast<unsigned char>(input[at]);
    if (lead < 0x40) {
      millis = kEdgeTimes[lead % std::size(kEdgeTimes)];
      at += 1;
    } else if (input.size() - at >= sizeof millis) {
      std::memcpy(&millis, input.data() + at, sizeof millis);
      at += sizeof millis;
    } else {
      return;
    }
    std::string shown;
    formatter.append(shown, millis);
    check(shown == timeOfDay(millis),
          "each time is formatted as the reference does, whatever came before",
          fmt::format("{}: {} / {}", millis, shown, timeOfDay(millis)));
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view input = kmr::fuzz::bytes(data, size);
  if (input.empty()) {
    return 0;
  }
  const auto selector = static_cast<unsigned char>(input[0]);
  input.remove_prefix(1);
  std::string body;
  std::size_t chunk =
      (selector & 0x3F) == 0 ? input.size() + 1 : selector & 0x3F;
  if (selector == 0xFF && !input.empty()) {
    const auto shift = static_cast<unsigned char>(input[0]) % 8;
    input.remove_prefix(1);
    body.assign("data: ");
    body.append(kmr::client::kMaxStreamLine - 10 + shift, 'x');
    chunk = 64 * 1024;
  }
  body.append(input);

  checkDecoderAgrees(input);
  checkTimesAgree(input);

  std::string printed;
  kmr::client::EventStreamReader reader(printed);
  std::string shown;
  kmr::client::EventStreamReader terminal(shown, true);
  bool stopped = false;
  std::string piece;
  for (std::size_t at = 0; at < body.size() && !stopped; at += chunk) {
    piece.assign(std::string_view(body).substr(at, chunk));
    stopped = !reader.feed(piece);
    check(terminal.feed(piece) != stopped,
          "a terminal reader stops where the other one does");
    piece.assign(piece.size(), '#');
  }
  if (stopped) {
    const std::size_t before = printed.size();
    check(!reader.feed("event: log\n"), "a stopped reader stays stopped");
    check(printed.size() == before, "a stopped reader prints nothing more");
  }
  reader.finish();
  terminal.finish();

  const Expected want = expectedReading(body);
  check(terminalSafe(shown, want.lines),
        "a terminal gets no control characters but tabs and colours", shown);
  check(terminal.resume() == reader.resume() &&
            terminal.status() == reader.status(),
        "a terminal reader keeps the same position and status");
  check(printed == want.printed, "prints exactly the log lines it got",
        printed + "\n-- expected --\n" + want.printed);
  check(reader.ended() == want.ended, "an end event ends the stream");
  check(reader.error().has_value() == want.tooLong,
        "only a line past 1 MiB is a reading error");
  check(stopped == ((want.ended && !want.endedAtFinish) || want.tooLong),
        "the reader stops at an end event or an overlong line");
  check(reader.status() == want.status, "the status is the last one seen",
        reader.status() + " / " + want.status);
  check(reader.resume() == want.resume,
        "the resume position is the last printed line's id",
        reader.resume() + " / " + want.resume);
  return 0;
}
