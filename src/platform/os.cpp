#include "platform/os.h"

#include <string>
#include <utility>

// The parts of the operating-system layer that read the same on every
// system; the rest is in os_posix.cpp and os_win32.cpp.
namespace kmr::platform::os {

std::string getEnvOr(std::string_view name, std::string_view fallback) {
  auto value = getEnv(name);
  if (!value || value->empty()) {
    return std::string(fallback);
  }
  return std::move(*value);
}

Error pathError(std::string_view op, std::string_view path, int errnum) {
  std::string message(op);
  message += ' ';
  message += path;
  message += ": ";
  message += systemErrorText(errnum);
  return Error(std::move(message));
}

} // namespace kmr::platform::os
