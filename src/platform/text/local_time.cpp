#include "platform/text/local_time.h"

#include "platform/system/os_detail.h"

#include <ctime>
#include <limits>

namespace kmr::platform {
namespace {

// The seconds all of whose milliseconds are 64-bit values.
constexpr std::int64_t kFirstWholeSecond =
    std::numeric_limits<std::int64_t>::min() / 1000;
constexpr std::int64_t kLastWholeSecond =
    std::numeric_limits<std::int64_t>::max() / 1000 - 1;

void twoDigits(char* out, int value) {
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
}

} // namespace

void TimeOfDayFormatter::append(std::string& out, std::int64_t unixMillis) {
  char text[kTextSize];
  write(text, unixMillis);
  out.append(text, sizeof text);
}

std::uint64_t TimeOfDayFormatter::cacheSecondOf(std::int64_t unixMillis) {
  // Seconds truncated toward zero, then a negative remainder moves into the
  // previous second, so that -1 ms reads as 999 ms of the second before.
  std::int64_t seconds = unixMillis / 1000;
  std::int64_t millis = unixMillis % 1000;
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::tm local{};
  if (detail::localTime(seconds, local)) {
    hour = local.tm_hour;
    minute = local.tm_min;
    second = local.tm_sec;
  } else {
    // Out of the calendar's range: fall back to the UTC time of day.
    std::int64_t ofDay = ((seconds % 86400) + 86400) % 86400;
    hour = static_cast<int>(ofDay / 3600);
    minute = static_cast<int>(ofDay / 60 % 60);
    second = static_cast<int>(ofDay % 60);
  }
  twoDigits(cached_, hour);
  cached_[2] = ':';
  twoDigits(cached_ + 3, minute);
  cached_[5] = ':';
  twoDigits(cached_ + 6, second);
  cachedSecond_ = seconds;
  // The first and the last second of the 64-bit range reach past it at one
  // end: modulo 2^64, the start of the last one lies just below the
  // smallest value, which would then read as 808 ms past it, and the start
  // of the first one just below the largest. Neither is kept.
  haveCached_ = seconds >= kFirstWholeSecond && seconds <= kLastWholeSecond;
  return static_cast<std::uint64_t>(millis);
}

} // namespace kmr::platform
