#pragma once

#include "platform/error.h"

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

// The two ways decodeLogEvent works, apart for tests.
namespace detail {
// The common shape, {"t": integer, "s": string, "m": string} with lower-case
// names each at most once and strings of well-formed UTF-8, decoded without
// building a document. Returns false, with `out` in no particular state, for
// anything else; the general decoder then decides.
bool decodeLogEventFast(std::string_view data, LogEvent& out);
// Through the JSON library; handles every input.
platform::Status decodeLogEventGeneral(std::string_view data, LogEvent& out);
} // namespace detail

} // namespace kmr::client
