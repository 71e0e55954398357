#include "platform/fs/busy_retry.h"
#include "platform/fs/fs_detail.h"
#include "platform/text/wide_text.h"

#include <optional>
#include <string>
#include <windows.h>

// The system calls under replaceFile (atomic_file.cpp) on Windows. Windows
// has no POSIX permission bits: a new file takes the access rules of its
// directory, so `mode` is not used and no bits are copied. MoveFileExW puts
// the new file in place (replacing a link itself, never what it leads to)
// and returns only once the move is on disk. A virus scanner, an indexer or
// a sync client that has the old file open for a moment makes the move fail
// with a sharing or access violation: it is tried again for up to two
// seconds.
namespace kmr::platform::detail {

namespace {

HANDLE handleOf(WriteHandle handle) { return reinterpret_cast<HANDLE>(handle); }

int lastError() { return static_cast<int>(GetLastError()); }

} // namespace

NewFile createNewFile(const std::string& name, unsigned) {
  HANDLE handle =
      CreateFileW(win32::widePath(name).c_str(), GENERIC_WRITE, 0, nullptr,
                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return {kNoWriteHandle, static_cast<int>(error),
            error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS};
  }
  return {reinterpret_cast<WriteHandle>(handle), 0, false};
}

int writeAll(WriteHandle handle, std::string_view data) {
  while (!data.empty()) {
    const DWORD want =
        data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!WriteFile(handleOf(handle), data.data(), want, &written, nullptr)) {
      return lastError();
    }
    data.remove_prefix(written);
  }
  return 0;
}

int copyPermissionBits(WriteHandle, const std::string&) { return 0; }

int truncateToStart(WriteHandle handle) {
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(handleOf(handle), zero, nullptr, FILE_BEGIN) ||
      !SetEndOfFile(handleOf(handle))) {
    return lastError();
  }
  return 0;
}

int flushToDisk(WriteHandle handle) {
  return FlushFileBuffers(handleOf(handle)) ? 0 : lastError();
}

int closeWriteHandle(WriteHandle handle) {
  return CloseHandle(handleOf(handle)) ? 0 : lastError();
}

int replaceWith(const std::string& from, const std::string& to) {
  const std::wstring wideFrom = win32::widePath(from);
  const std::wstring wideTo = win32::widePath(to);
  return static_cast<int>(retryWhileBusy(
      systemClock(),
      [&]() -> unsigned long {
        return MoveFileExW(wideFrom.c_str(), wideTo.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                   ? 0
                   : GetLastError();
      },
      win32::isHeldByOthers));
}

void removeQuietly(const std::string& name) {
  DeleteFileW(win32::widePath(name).c_str());
}

namespace {
std::int64_t nanosOf(const FILETIME& time) {
  return unixNanosOfFileTime(
      (static_cast<std::int64_t>(time.dwHighDateTime) << 32) |
      time.dwLowDateTime);
}
} // namespace

std::optional<std::int64_t> modifiedNsOf(WriteHandle handle) {
  FILETIME written{};
  if (!GetFileTime(handleOf(handle), nullptr, nullptr, &written)) {
    return std::nullopt;
  }
  return nanosOf(written);
}

// Files in the user's own directories only: there is no owner to compare.
void removeIfOlder(const std::string& path, std::int64_t beforeNs) {
  const std::wstring wide = win32::widePath(path);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data) &&
      (data.dwFileAttributes &
       (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
      nanosOf(data.ftLastWriteTime) < beforeNs) {
    DeleteFileW(wide.c_str());
  }
}

std::string linkTarget(const std::string& path) {
  const std::wstring wide = win32::widePath(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return path;
  }
  HANDLE file = CreateFileW(
      wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return path;
  }
  std::wstring target(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(file, target.data(),
                                      static_cast<DWORD>(target.size()), 0);
  if (n >= target.size()) {
    target.resize(n);
    n = GetFinalPathNameByHandleW(file, target.data(),
                                  static_cast<DWORD>(target.size()), 0);
  }
  CloseHandle(file);
  if (n == 0 || n >= target.size()) {
    return path;
  }
  target.resize(n);
  // "\\?\C:\..." or "\\?\UNC\host\share\...": the plain form, as a user
  // writes it (widePath puts a long one back into this form).
  std::string plain = win32::narrow(target);
  if (plain.starts_with("\\\\?\\UNC\\")) {
    return "\\\\" + plain.substr(8);
  }
  if (plain.starts_with("\\\\?\\")) {
    return plain.substr(4);
  }
  return plain;
}

} // namespace kmr::platform::detail
