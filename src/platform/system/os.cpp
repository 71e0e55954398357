#include "platform/system/os.h"

#include <string>
#include <utility>

// The parts of the operating-system layer that read the same on every
// system; the rest is in os_posix.cpp and os_win32.cpp (and the files in
// platform/fs).
namespace kmr::platform::os {

std::string getEnvOr(std::string_view name, std::string_view fallback) {
  auto value = getEnv(name);
  if (!value || value->empty()) {
    return std::string(fallback);
  }
  return std::move(*value);
}

} // namespace kmr::platform::os
