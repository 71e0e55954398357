#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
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
  // Writes the same kTextSize bytes to `out`.
  void write(char* out, std::int64_t unixMillis) {
    // Lines of one second share its text: only the milliseconds are new.
    // The distance from the cached second's start is taken modulo 2^64,
    // which is exact below 1000 and wraps harmlessly for times far away:
    // only a second whose milliseconds all fit 64 bits is ever cached (see
    // cacheSecondOf), so a distance below 1000 means that very second.
    std::uint64_t offset = static_cast<std::uint64_t>(unixMillis) -
                           static_cast<std::uint64_t>(cachedSecond_) * 1000;
    if (!haveCached_ || offset >= 1000) [[unlikely]] {
      offset = cacheSecondOf(unixMillis);
    }
    const auto millis = static_cast<unsigned>(offset);
    std::memcpy(out, cached_, sizeof cached_);
    out[8] = '.';
    out[9] = static_cast<char>('0' + millis / 100);
    out[10] = static_cast<char>('0' + millis / 10 % 10);
    out[11] = static_cast<char>('0' + millis % 10);
  }

  static constexpr std::size_t kTextSize = 12; // "HH:MM:SS.mmm"

private:
  // Fills the cache with the second that `unixMillis` falls in; returns
  // the milliseconds into it.
  std::uint64_t cacheSecondOf(std::int64_t unixMillis);

  bool haveCached_ = false;
  std::int64_t cachedSecond_ = 0;
  char cached_[8] = {}; // "HH:MM:SS" of cachedSecond_
};

} // namespace kmr::platform
