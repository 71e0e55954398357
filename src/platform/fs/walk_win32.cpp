#include "platform/fs/files.h"
#include "platform/fs/windows_entries.h"
#include "platform/system/os_detail.h"
#include "platform/text/wide_text.h"

#include <algorithm>
#include <utility>
#include <vector>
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

// Closes a search handle on every way out of examine().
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

detail::Directory::Directory(Directory&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)) {}

detail::Directory& detail::Directory::operator=(Directory&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) {
      CloseHandle(reinterpret_cast<HANDLE>(handle_));
    }
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

detail::Directory::~Directory() {
  if (handle_ != -1) {
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
  }
}

std::intptr_t detail::Directory::release() {
  return std::exchange(handle_, -1);
}

namespace {

// Opens the directory `path` for listing, a reparse point there opened as
// itself, and checks that it is a directory (a cloud folder is one, a link
// or a junction is not); `id` is set to its identity.
Result<detail::Directory> openDirectory(const std::string& path,
                                        os::FileId& id) {
  if (auto allowed = win32::refuseReservedName("open", path); !allowed) {
    return fail(allowed.error());
  }
  HANDLE handle = CreateFileW(
      win32::widePath(path).c_str(),
      FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
      nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return fail(os::pathError("open", path, static_cast<int>(GetLastError())));
  }
  detail::Directory dir(reinterpret_cast<std::intptr_t>(handle));
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandle(handle, &info) ||
      !GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag,
                                    sizeof tag)) {
    return fail(os::pathError("open", path, static_cast<int>(GetLastError())));
  }
  if (kindOf(tag.FileAttributes, tag.ReparseTag) != fs::Kind::Directory) {
    return fail(fs::replacedError(path));
  }
  id = os::FileId{info.dwVolumeSerialNumber,
                  (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) |
                      info.nFileIndexLow};
  return dir;
}

} // namespace

// Each element of the root below where the user stands is opened as itself
// (a link there is not followed) and held, without letting others rename or
// delete it, until the root is open: none of them can be replaced by a link
// meanwhile, and each is checked to be a directory still.
Result<detail::Directory> detail::openRoot(const std::string& clean,
                                           std::size_t trusted) {
  std::size_t at = volumeLength(clean);
  if (at < clean.size() && isSeparator(clean[at])) {
    ++at;
  }
  at = std::max(at, trusted);
  std::vector<Directory> held;
  while (at < clean.size()) {
    std::size_t end = at;
    while (end < clean.size() && !isSeparator(clean[end])) {
      ++end;
    }
    if (end < clean.size() &&
        std::string_view(clean).substr(at, end - at) != "..") {
      const std::string element = clean.substr(0, end);
      const std::wstring wide = win32::widePath(element);
      auto open = [&](DWORD share) {
        return CreateFileW(
            wide.c_str(), FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING,
            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      };
      HANDLE handle = open(FILE_SHARE_READ | FILE_SHARE_WRITE);
      // Another program that holds it open to rename or delete it keeps it
      // from being held: it is then checked only.
      if (handle == INVALID_HANDLE_VALUE &&
          GetLastError() == ERROR_SHARING_VIOLATION) {
        handle = open(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
      }
      if (handle == INVALID_HANDLE_VALUE) {
        return fail(
            os::pathError("open", clean, static_cast<int>(GetLastError())));
      }
      held.emplace_back(reinterpret_cast<std::intptr_t>(handle));
      FILE_ATTRIBUTE_TAG_INFO tag{};
      if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag,
                                        sizeof tag)) {
        return fail(
            os::pathError("open", clean, static_cast<int>(GetLastError())));
      }
      if (kindOf(tag.FileAttributes, tag.ReparseTag) != fs::Kind::Directory) {
        return fail(fs::replacedError(clean));
      }
    }
    at = end + 1;
  }
  os::FileId id;
  return openDirectory(clean, id);
}

Result<detail::Directory>
detail::openListed(const std::string& path,
                   const std::optional<os::FileId>& listed) {
  os::FileId id;
  auto dir = openDirectory(path, id);
  if (dir && listed && id != *listed) {
    return fail(fs::replacedError(path));
  }
  return dir;
}

// Listed through the open directory, which gives each entry's identity with
// its attributes (a reparse point's tag is where the size of its extended
// attributes would be). Nothing is stamped.
Result<std::vector<detail::Child>>
detail::listDirectory(Directory dir, const std::string& path,
                      bool /*stampFiles*/) {
  const HANDLE handle = reinterpret_cast<HANDLE>(dir.handle());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) {
    return fail(
        os::pathError("readdirent", path, static_cast<int>(GetLastError())));
  }
  const std::uint64_t volume = info.dwVolumeSerialNumber;
  // 64 KiB, aligned for the records' 64-bit members.
  std::vector<std::uint64_t> buffer(8192);
  std::vector<Child> children;
  for (bool first = true;; first = false) {
    if (!GetFileInformationByHandleEx(
            handle,
            first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo,
            buffer.data(),
            static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)))) {
      const DWORD error = GetLastError();
      if (error == ERROR_NO_MORE_FILES ||
          (first && error == ERROR_FILE_NOT_FOUND)) {
        break;
      }
      return fail(os::pathError("readdirent", path, static_cast<int>(error)));
    }
    const auto* at = reinterpret_cast<const unsigned char*>(buffer.data());
    for (;;) {
      const auto* record = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
      const std::wstring_view name(record->FileName,
                                   record->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        const DWORD attributes = record->FileAttributes;
        const DWORD reparseTag =
            (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? record->EaSize
                                                             : 0;
        const fs::Kind kind = kindOf(attributes, reparseTag);
        std::optional<os::FileId> id;
        if (kind == fs::Kind::Regular || kind == fs::Kind::Directory) {
          id = os::FileId{volume,
                          static_cast<std::uint64_t>(record->FileId.QuadPart)};
        }
        children.push_back(Child{win32::narrow(name), kind, std::nullopt, id});
      }
      if (record->NextEntryOffset == 0) {
        break;
      }
      at += record->NextEntryOffset;
    }
  }
  return children;
}

Status fs::makeNamedPipe(std::string_view path) {
  return fail(os::pathError("mkfifo", path, ERROR_NOT_SUPPORTED));
}

} // namespace kmr::platform
