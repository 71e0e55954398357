#include "platform/system/os.h"

#include "platform/system/os_detail.h"
#include "platform/text/text.h"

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
  message += text::boundedPath(path);
  message += ": ";
  message += systemErrorText(errnum);
  return Error(std::move(message));
}

Result<bool> holdsDir(std::string_view dir, std::string_view inner) {
  auto outer = fileId(dir);
  if (!outer) {
    return fail(outer.error());
  }
  // From the real path of `inner` up to its root, so that a link or ".." in
  // either path cannot hide that one lies within the other.
  auto at = detail::realPath(inner);
  if (!at) {
    return fail(at.error());
  }
  for (;;) {
    auto id = fileId(*at);
    if (!id) {
      return fail(id.error());
    }
    if (*id == *outer) {
      return true;
    }
    if (!detail::toParent(*at)) {
      return false;
    }
  }
}

} // namespace kmr::platform::os
