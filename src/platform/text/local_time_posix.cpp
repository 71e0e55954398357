/*
 * Breaks Unix seconds into local calendar fields with localtime_r; false means it failed.
 */
#include "platform/system/os_detail.h"

#include <ctime>

namespace kmr::platform {

bool detail::localTime(std::int64_t seconds, std::tm& out) {
  const auto t = static_cast<std::time_t>(seconds);
  return ::localtime_r(&t, &out) != nullptr;
}

} // namespace kmr::platform
