#include "client/event_stream.h"

#include "platform/text/json.h"
#include "platform/text/text.h"

#include <bit>
#include <cstring>

// The reader understands a reduced event-stream format: lines end at "\n"
// (one "\r" before it is dropped), a blank line completes the pending event,
// and only "event: ", "data: " and "id: " with exactly one space are fields.
// Lines are split straight out of the pieces the HTTP layer hands over, and
// the fields of the pending event view the piece; only a line that straddles
// two pieces is copied into `partial_`, and only an event still pending when
// a piece is done has its fields copied. An event of the shape the service
// writes is read whole when it lies within one piece (usualEvent), its data
// decoded where it stands; any other takes the line-by-line way. A log line
// is formatted straight into the output text, and the resume position is
// copied once per piece.
// What the pieces of one received block print is collected in one text and
// written with one flush (followStream), so a fast stream costs one write
// per block while a slow one shows each line at once.

namespace kmr::client {
namespace {

constexpr std::size_t kInitialLineBuffer = 64 * 1024;
// The fields understood, each with its one space.
constexpr std::string_view kEventField = "event: ";
constexpr std::string_view kDataField = "data: ";
constexpr std::string_view kIdField = "id: ";
// Room made in the output at a time: a few lines, small enough that making
// it costs a few vector stores.
constexpr std::size_t kOutputRoom = 1024;
// Printed lines written out once they reach this, even while more arrive.
constexpr std::size_t kWriteAtOnce = 256 * 1024;

// The "status" member of a "status" or "end" event's data.
platform::Result<std::string> decodeStatus(std::string_view data) {
  auto value = platform::json::parseFirst(data);
  if (!value) {
    return platform::fail(value.error());
  }
  platform::json::ObjectReader reader(*value, "statusPayload");
  if (auto ok = reader.check(); !ok) {
    return platform::fail(ok.error());
  }
  std::string status;
  if (auto ok = reader.string("status", status); !ok) {
    return platform::fail(ok.error());
  }
  return status;
}

// The first line feed in [`at`, `end`), or `end`.
[[gnu::always_inline]] inline const char* findLineFeed(const char* at,
                                                       const char* end) {
  const void* found = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
  return found == nullptr ? end : static_cast<const char*>(found);
}

platform::Error lineTooLong() {
  // Exact text, matched by users' scripts: keep it byte for byte.
  return platform::Error("reading log stream: line longer than 1 MiB");
}

} // namespace

void EventStreamReader::Field::set(std::string_view text, bool transient) {
  if (transient) {
    kept.assign(text);
    value = kept;
  } else {
    value = text;
  }
}

void EventStreamReader::Field::keep() {
  if (!value.empty() && !isKept()) {
    kept.assign(value);
    value = kept;
  }
}

EventStreamReader::EventStreamReader(std::string& out, bool forTerminal,
                                     bool keepColours)
    : out_(out), forTerminal_(forTerminal), keepColours_(keepColours) {
  partial_.reserve(kInitialLineBuffer);
}

bool EventStreamReader::feed(std::string_view piece) {
  if (stopped_) {
    return false;
  }
  used_ = out_.size();
  const bool more = feedLines(piece);
  settle();
  if (!more) {
    stopped_ = true;
  }
  return more;
}

// Nothing may view `piece` once feed() returns, and `out_` ends with the
// last line written.
void EventStreamReader::settle() {
  out_.resize(used_);
  if (resumePending_) {
    resume_.assign(resumeInPiece_);
    resumePending_ = false;
  }
  event_.keep();
  data_.keep();
  id_.keep();
}

bool EventStreamReader::feedLines(std::string_view piece) {
  if (!partial_.empty()) {
    const void* found = std::memchr(piece.data(), '\n', piece.size());
    const std::size_t end =
        found == nullptr ? piece.size()
                         : static_cast<std::size_t>(
                               static_cast<const char*>(found) - piece.data());
    // A line must fit in kMaxStreamLine together with its line feed.
    if (partial_.size() + end >= kMaxStreamLine) {
      error_ = lineTooLong();
      return false;
    }
    partial_.append(piece.substr(0, end));
    if (found == nullptr) {
      return true;
    }
    piece.remove_prefix(end + 1);
    const bool more = line(partial_, true);
    partial_.clear();
    if (!more) {
      return false;
    }
  }
  const char* at = piece.data();
  const char* const end = at + piece.size();
  while (at != end) {
    if (!pending_ && usualEvent(at, end)) [[likely]] {
      continue;
    }
    const char* found = findLineFeed(at, end);
    const auto length = static_cast<std::size_t>(found - at);
    if (length >= kMaxStreamLine) {
      error_ = lineTooLong();
      return false;
    }
    if (found == end) {
      partial_.assign(at, length);
      return true;
    }
    if (!line(std::string_view(at, length), false)) {
      return false;
    }
    at = found + 1;
  }
  return true;
}

void EventStreamReader::finish() {
  if (stopped_) {
    return;
  }
  stopped_ = true;
  if (!partial_.empty()) {
    used_ = out_.size();
    line(partial_, true);
    partial_.clear();
    settle();
  }
}

// An event of the shape the service writes, read whole: "event: log", "id: "
// and "data: " lines in any order, each at most once, the data compact JSON
// ending its line, then a blank line, all within `[at, end)`. It is printed
// as dispatch() would print it and `at` moves past it. Anything else (a
// carriage return, another field or event, a comment, data that is not
// compact, an event that goes on past the piece) returns false with nothing
// changed, and the lines are read one by one. The data is read where it
// stands, its reader finding its end, so its line needs no search of its own.
inline bool EventStreamReader::usualEvent(const char*& at, const char* end) {
  static constexpr std::string_view kLogLine = "event: log\n";
  const char* p = at;
  bool isLog = false;
  bool haveData = false;
  bool haveId = false;
  std::string_view id;
  for (;;) {
    const auto left = static_cast<std::size_t>(end - p);
    if (left == 0) {
      return false;
    }
    if (*p == '\n') {
      ++p;
      break;
    }
    const std::string_view rest(p, left);
    if (rest.starts_with(kDataField)) {
      std::size_t used = 0;
      const std::string_view json = rest.substr(kDataField.size());
      if (haveData || !decoder_.decodeCompact(json, used) ||
          used == json.size() || json[used] != '\n' ||
          kDataField.size() + used >= kMaxStreamLine) {
        return false;
      }
      haveData = true;
      p += kDataField.size() + used + 1;
    } else if (rest.starts_with(kIdField)) {
      const char* value = p + kIdField.size();
      const char* lineFeed = findLineFeed(value, end);
      if (haveId || lineFeed == end || lineFeed[-1] == '\r' ||
          static_cast<std::size_t>(lineFeed - p) >= kMaxStreamLine) {
        return false;
      }
      haveId = true;
      id = std::string_view(value, static_cast<std::size_t>(lineFeed - value));
      p = lineFeed + 1;
    } else if (rest.starts_with(kLogLine)) {
      if (isLog) {
        return false;
      }
      isLog = true;
      p += kLogLine.size();
    } else {
      return false;
    }
  }
  if (!isLog || !haveData) {
    return false;
  }
  writeLine(decoder_.time(), decoder_.message());
  setResume(id, true);
  at = p;
  return true;
}

// `transient` text lives in `partial_`, which the next line reuses.
inline bool EventStreamReader::line(std::string_view text, bool transient) {
  if (!text.empty() && text.back() == '\r') {
    text.remove_suffix(1);
  }
  if (text.empty()) {
    return dispatch();
  }
  switch (text.front()) {
  case 'e':
    if (text.starts_with(kEventField)) {
      event_.set(text.substr(kEventField.size()), transient);
      pending_ = true;
    }
    break;
  case 'd':
    if (text.starts_with(kDataField)) {
      data_.set(text.substr(kDataField.size()), transient);
      pending_ = true;
    }
    break;
  case 'i':
    if (text.starts_with(kIdField)) {
      id_.set(text.substr(kIdField.size()), transient);
      pending_ = true;
    }
    break;
  default:
    break;
  }
  return true;
}

inline bool EventStreamReader::dispatch() {
  bool more = true;
  const std::string_view event = event_.value;
  if (event == "log") {
    printLog();
  } else if (event == "status") {
    if (auto status = decodeStatus(data_.value)) {
      status_ = std::move(*status);
    }
  } else if (event == "end") {
    // The end event's own status counts, even when it has none.
    auto status = decodeStatus(data_.value);
    status_ = status ? std::move(*status) : std::string();
    ended_ = true;
    more = false;
  }
  event_.value = {};
  data_.value = {};
  id_.value = {};
  pending_ = false;
  return more;
}

inline void EventStreamReader::printLog() {
  // Undecodable lines are dropped and leave the resume position alone.
  if (!decoder_.decode(data_.value)) {
    return;
  }
  writeLine(decoder_.time(), decoder_.message());
  setResume(id_.value, !id_.isKept());
}

// The resume position becomes `id`; one that views the piece (`inPiece`)
// is copied once, when the piece is done.
inline void EventStreamReader::setResume(std::string_view id, bool inPiece) {
  if (id.empty() || !inPiece) {
    resume_.assign(id);
    resumePending_ = false;
  } else {
    resumeInPiece_ = id;
    resumePending_ = true;
  }
}

inline void EventStreamReader::writeLine(std::int64_t unixMillis,
                                         std::string_view message) {
  constexpr std::size_t kTime = platform::TimeOfDayFormatter::kTextSize;
  if (forTerminal_) {
    char time[kTime];
    time_.write(time, unixMillis);
    out_.resize(used_);
    out_.append(time, kTime);
    out_.append("  ");
    platform::text::appendForTerminal(out_, message, logLineKeep(keepColours_));
    out_.push_back('\n');
    used_ = out_.size();
  } else {
    // "HH:MM:SS.mmm  message\n" written in place, into room made ahead
    // for many lines; settle() cuts what is left over.
    const std::size_t size = kTime + 2 + message.size() + 1;
    if (out_.size() - used_ < size) [[unlikely]] {
      platform::text::growUninitialized(out_, used_ + size + kOutputRoom);
    }
    char* p = out_.data() + used_;
    time_.write(p, unixMillis);
    p += kTime;
    *p++ = ' ';
    *p++ = ' ';
    if (!message.empty()) {
      std::memcpy(p, message.data(), message.size());
    }
    p += message.size();
    *p = '\n';
    used_ += size;
  }
}

std::string streamURL(std::string_view baseURL, std::string_view id,
                      std::string_view stream, std::string_view from) {
  std::string url(baseURL);
  url += "/v1/deployments/";
  url += platform::text::pathEscape(id);
  url += '/';
  url += stream;
  if (!from.empty()) {
    url += stream.find('?') == std::string_view::npos ? '?' : '&';
    url += "from=";
    url += platform::text::queryEscape(from);
  }
  return url;
}

StreamResult followStream(const Client& c, const platform::Context& ctx,
                          const platform::http::Client& http,
                          std::string_view id, std::string_view stream,
                          std::string_view from, std::ostream& out,
                          bool forTerminal, bool keepColours) {
  platform::http::Request request;
  request.method = "GET";
  request.url = streamURL(c.BaseURL, id, stream, from);
  request.headers.set("Authorization", "Bearer " + c.Key);
  request.headers.set("Accept", "text/event-stream");
  request.longReply = true;

  std::string printed;
  EventStreamReader reader(printed, forTerminal, keepColours);
  auto writeOut = [&] {
    if (!printed.empty()) {
      // A failed write is not an error of the stream.
      out.write(printed.data(), static_cast<std::streamsize>(printed.size()));
      out.flush();
      printed.clear();
    }
  };

  std::optional<platform::Error> rejected;
  auto onHead = [&](const platform::http::Response& head) {
    if (head.status >= 300) {
      APIError api;
      api.Status = head.status;
      api.Message = head.statusText;
      rejected = asError(api);
      return false; // the body is not read
    }
    return true;
  };
  // curl hands a received block over in pieces of 16 KiB; their lines are
  // written together once the block is done (the transfer waits for more),
  // or when they pass kWriteAtOnce, so a fast stream costs a write per
  // block and a slow one still shows each line at once.
  auto onData = [&](std::string_view piece) {
    bool more = reader.feed(piece);
    if (!more || printed.size() >= kWriteAtOnce) {
      writeOut();
    }
    return more;
  };
  auto reply = http.stream(ctx, request, onHead, onData, writeOut);

  StreamResult result;
  if (rejected) {
    result.error = std::move(rejected);
    return result;
  }
  reader.finish();
  writeOut();
  result.ended = reader.ended();
  result.status = reader.status();
  result.resume = reader.resume();
  if (result.ended) {
    return result;
  }
  if (reader.error()) {
    result.error = reader.error();
  } else if (!reply) {
    result.error = reply.error();
  } else {
    // Exact text, matched by users' scripts: keep it byte for byte.
    result.error = platform::Error("unexpected EOF");
  }
  return result;
}

} // namespace kmr::client
