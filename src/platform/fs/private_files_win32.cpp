#include "platform/fs/private_files.h"

#include "platform/fs/files.h"
#include "platform/fs/fs_detail.h"
#include "platform/text/wide_text.h"

#include <string>
#include <windows.h>

// The user's local application data inherits an access list that admits the
// user (and administrators) alone; what is checked here is that a directory
// is a real one, not a link leading elsewhere.
namespace kmr::platform {

Status detail::vetPrivateDir(const std::string& dir) {
  return os::checkPrivateDir(dir);
}

Status os::checkPrivateDir(std::string_view path) {
  const std::string dir = detail::withoutTrailingSeparators(path);
  const DWORD attributes = GetFileAttributesW(win32::widePath(dir).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return fail(pathError("stat", dir, static_cast<int>(GetLastError())));
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return fail(dir + " is not a directory of its own");
  }
  return {};
}

} // namespace kmr::platform
