#include "platform/system/os_detail.h"

#include <ctime>

namespace kmr::platform {

// The C runtime's local time follows the system's time zone, or TZ when it
// is set.
bool detail::localTime(std::int64_t seconds, std::tm& out) {
  const auto t = static_cast<__time64_t>(seconds);
  return ::_localtime64_s(&out, &t) == 0;
}

} // namespace kmr::platform
