#include "platform/fs/files.h"
#include "platform/fs/windows_entries.h"
#include "platform/system/os_detail.h"
#include "platform/text/wide_text.h"

#include <windows.h>

// Links (symbolic links, junctions, mount points) are never followed and
// are reported as links; other reparse points, such as the folders and
// files of cloud sync clients, are the directories and files they show
// (windows_entries::kindOf).
namespace kmr::platform {

namespace {

fs::Kind kindOf(DWORD attributes, DWORD reparseTag) {
  return windows_entries::kindOf(attributes, reparseTag);
}

bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Closes a search handle on every way out.
struct FindCloser {
  HANDLE handle;
  ~FindCloser() { FindClose(handle); }
};

} // namespace

std::size_t detail::volumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && isLetter(path[0])) {
    return 2;
  }
  // "\\host\share": the host and the share name belong to the volume.
  if (path.size() >= 5 && isSeparator(path[0]) && isSeparator(path[1]) &&
      !isSeparator(path[2]) && path[2] != '.' && path[2] != '?') {
    std::size_t i = 3;
    while (i < path.size() && !isSeparator(path[i])) {
      ++i;
    }
    if (i + 1 < path.size() && !isSeparator(path[i + 1])) {
      ++i;
      while (i < path.size() && !isSeparator(path[i])) {
        ++i;
      }
      return i;
    }
  }
  return 0;
}

Result<fs::Kind> detail::examine(const std::string& path) {
  if (auto allowed = win32::refuseReservedName("lstat", path); !allowed) {
    return fail(allowed.error());
  }
  WIN32_FIND_DATAW data;
  const std::wstring wide = win32::widePath(path);
  // FindFirstFile gives the reparse tag with the attributes, without opening
  // (and so without following) the entry. A root such as "C:\" or "." has no
  // entry of its own to find; its attributes tell its kind.
  HANDLE found = FindFirstFileExW(wide.c_str(), FindExInfoBasic, &data,
                                  FindExSearchNameMatch, nullptr, 0);
  if (found != INVALID_HANDLE_VALUE) {
    FindClose(found);
    return kindOf(data.dwFileAttributes, data.dwReserved0);
  }
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return fail(os::pathError("lstat", path, static_cast<int>(GetLastError())));
  }
  return kindOf(attributes, 0);
}

// A listing here gives no file identity, so nothing is stamped.
Result<std::vector<detail::Child>>
detail::listDirectory(const std::string& path, bool /*stampFiles*/) {
  if (auto allowed = win32::refuseReservedName("open", path); !allowed) {
    return fail(allowed.error());
  }
  std::string utf8Pattern = path;
  if (!utf8Pattern.empty() && utf8Pattern.back() != '\\' &&
      utf8Pattern.back() != '/' && utf8Pattern.back() != ':') {
    utf8Pattern += '\\';
  }
  utf8Pattern += '*';
  const std::wstring pattern = win32::widePath(utf8Pattern);
  WIN32_FIND_DATAW data;
  HANDLE found = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                                  FindExSearchNameMatch, nullptr,
                                  FIND_FIRST_EX_LARGE_FETCH);
  if (found == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) {
      return std::vector<Child>{}; // an empty directory without "." entries
    }
    return fail(os::pathError("open", path, static_cast<int>(error)));
  }
  FindCloser closer{found};
  std::vector<Child> children;
  do {
    const std::wstring_view name(data.cFileName);
    if (name == L"." || name == L"..") {
      continue;
    }
    children.push_back(Child{win32::narrow(name),
                             kindOf(data.dwFileAttributes, data.dwReserved0),
                             std::nullopt});
  } while (FindNextFileW(found, &data));
  const DWORD error = GetLastError();
  if (error != ERROR_NO_MORE_FILES) {
    return fail(os::pathError("readdirent", path, static_cast<int>(error)));
  }
  return children;
}

Status fs::makeNamedPipe(std::string_view path) {
  return fail(os::pathError("mkfifo", path, ERROR_NOT_SUPPORTED));
}

} // namespace kmr::platform
