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

Result<std::int64_t> os::fileSystemNow(std::string_view path) {
  const std::string file(path);
  HANDLE handle = CreateFileW(
      win32::widePath(file).c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
      nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return fail(pathError("open", file, static_cast<int>(GetLastError())));
  }
  // A write makes the file system (over SMB, the server) set the time.
  const char mark = 'x';
  DWORD written = 0;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = WriteFile(handle, &mark, 1, &written, nullptr) &&
                  FlushFileBuffers(handle) &&
                  GetFileInformationByHandle(handle, &info);
  const DWORD error = GetLastError();
  CloseHandle(handle);
  if (!ok) {
    return fail(pathError("write", file, static_cast<int>(error)));
  }
  if ((info.dwFileAttributes &
       (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return fail(file + " is not a regular file");
  }
  const auto ticks =
      (static_cast<std::int64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
      info.ftLastWriteTime.dwLowDateTime;
  return detail::unixNanosOfFileTime(ticks);
}

} // namespace kmr::platform
