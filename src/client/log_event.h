#pragma once

#include "platform/base/error.h"
#include "platform/text/text.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kmr::client {

// The data of a "log" event: {"t": milliseconds since the epoch, "s": the
// output stream's name, "m": the line}.
struct LogEvent {
  std::int64_t T = 0;
  std::string Stream;
  std::string Msg;
};

// Decodes `data` into `out` (reset first) by the JSON reading rules: the
// first JSON value only, member names without regard to case, null or absent
// members leaving fields empty, wrong types failing (a fraction for "t"
// included). Fails with the decoder's error.
platform::Status decodeLogEvent(std::string_view data, LogEvent& out);

// Decodes "log" events by the rules of decodeLogEvent without copying their
// messages when they hold no escapes. One decoder belongs to one thread.
class LogEventDecoder {
public:
  // Decodes `data`. On success time() and message() describe the event
  // until the next call; message() may point into `data`, which must stay
  // alive as long. Returns false when decodeLogEvent would fail.
  bool decode(std::string_view data);

  // Decodes the compact shape the service writes ({"t":1,"s":"x","m":"y"},
  // members in any order, no blanks or nulls) at the start of `text`, which
  // may go on past the data. On success `used` is where the data's closing
  // brace ends, and time() and message() are what decode() of the first
  // `used` bytes would give. Returns false for anything else; decode() of
  // the data alone then decides.
  bool decodeCompact(std::string_view text, std::size_t& used);

  std::int64_t time() const { return time_; }
  std::string_view message() const { return message_; }

private:
  std::int64_t time_ = 0;
  std::string_view message_;
  std::string messageScratch_; // a message that held escapes, decoded
  std::string streamScratch_;
  LogEvent general_;
};

// What a log line keeps when it is shown on a terminal
// (platform::text::appendForTerminal): the tab, and the colour sequences
// build tools print when `colours` (a terminal that would show them as text
// gets them escaped too).
constexpr platform::text::TerminalKeep logLineKeep(bool colours = true) {
  return {.tabs = true, .colours = colours};
}

// The two ways decoding works, apart for tests.
namespace detail {
// The compact shape (see LogEventDecoder::decodeCompact) into `out`.
// Returns false, with `out` in no particular state, for anything else; the
// general decoder then decides.
bool decodeLogEventFast(std::string_view data, LogEvent& out);
// Through the JSON scanner and the reading rules; handles every input.
platform::Status decodeLogEventGeneral(std::string_view data, LogEvent& out);
} // namespace detail

} // namespace kmr::client
