#pragma once

#include <cstdint>
#include <string>

namespace kmr::platform {

// Formats points in time as the local time of day with milliseconds,
// "15:04:05.000" (24-hour clock, always three digits of milliseconds).
//
// The time zone is looked up once per distinct second and the result kept
// for the next call, so a log that prints many lines per second formats each
// one with a few divisions. One formatter belongs to one thread.
class TimeOfDayFormatter {
public:
  // Appends the local time of day of `unixMillis` (milliseconds since the
  // Unix epoch, UTC; negative values count back from it) to `out`.
  void append(std::string& out, std::int64_t unixMillis);

private:
  bool haveCached_ = false;
  std::int64_t cachedSecond_ = 0;
  char cached_[8] = {}; // "HH:MM:SS" of cachedSecond_
};

} // namespace kmr::platform
