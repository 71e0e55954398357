#include "platform/fs/files.h"

#include "platform/fs/fs_detail.h"
#include "platform/fs/windows_entries.h"
#include "platform/system/os_detail.h"
#include "platform/text/wide_text.h"

#include <string>
#include <windows.h>

namespace kmr::platform::os {

namespace {

using win32::widePath;

// Closes a handle on every way out.
struct HandleCloser {
  HANDLE handle;
  ~HandleCloser() { CloseHandle(handle); }
};

bool isReparsePoint(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Opens `path` for reading its attributes, a reparse point itself rather
// than what it leads to when `follow` is false; directories too.
HANDLE openForInfo(std::string_view path, bool follow) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (!follow) {
    flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  }
  return CreateFileW(widePath(path).c_str(), FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, flags, nullptr);
}

// The volume and the file's index tell one file from another, as device and
// inode do on POSIX systems.
FileId idOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return FileId{info.dwVolumeSerialNumber,
                (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) |
                    info.nFileIndexLow};
}

int lastError() { return static_cast<int>(GetLastError()); }

} // namespace

Result<FileId> fileId(std::string_view path) {
  HANDLE file = openForInfo(path, true);
  if (file == INVALID_HANDLE_VALUE) {
    return fail(pathError("stat", path, lastError()));
  }
  HandleCloser closer{file};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) {
    return fail(pathError("stat", path, lastError()));
  }
  return idOf(info);
}

Status removeIfLink(std::string_view path) {
  const std::string name = detail::withoutTrailingSeparators(path);
  const std::wstring wide = widePath(name);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (!isReparsePoint(attributes)) {
    return {};
  }
  const bool removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                           ? RemoveDirectoryW(wide.c_str())
                           : DeleteFileW(wide.c_str());
  if (!removed && GetLastError() != ERROR_FILE_NOT_FOUND) {
    return fail(pathError("remove", name, lastError()));
  }
  return {};
}

std::optional<FileStamp> regularFileStamp(std::string_view path) {
  HANDLE file = openForInfo(path, false);
  if (file == INVALID_HANDLE_VALUE) {
    return std::nullopt;
  }
  HandleCloser closer{file};
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  FILE_ATTRIBUTE_TAG_INFO tag{};
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file) != FILE_TYPE_DISK ||
      !GetFileInformationByHandleEx(file, FileBasicInfo, &basic,
                                    sizeof basic) ||
      !GetFileInformationByHandleEx(file, FileStandardInfo, &standard,
                                    sizeof standard) ||
      !GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag,
                                    sizeof tag) ||
      !GetFileInformationByHandle(file, &info) || standard.Directory ||
      windows_entries::kindOf(tag.FileAttributes, tag.ReparseTag) !=
          fs::Kind::Regular) {
    return std::nullopt;
  }
  const FileId id = idOf(info);
  const std::int64_t modifiedNs =
      detail::unixNanosOfFileTime(basic.LastWriteTime.QuadPart);
  // A cloud file's change time moves when its sync client fetches it for
  // reading or frees it again, while its contents stay as they were: the
  // stamp leaves that time out (its modification time stands in), so an
  // unchanged file is not fetched again on every deploy.
  const std::int64_t changedNs =
      windows_entries::isCloudFile(tag.FileAttributes, tag.ReparseTag)
          ? modifiedNs
          : detail::unixNanosOfFileTime(basic.ChangeTime.QuadPart);
  return FileStamp{standard.EndOfFile.QuadPart, modifiedNs, changedNs, id.inode,
                   id.device};
}

Status removeFile(std::string_view path) {
  const std::string name(path);
  const std::wstring wide = widePath(name);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  const bool removed = attributes != INVALID_FILE_ATTRIBUTES &&
                               (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                           ? RemoveDirectoryW(wide.c_str())
                           : DeleteFileW(wide.c_str());
  if (!removed) {
    return fail(pathError("remove", name, lastError()));
  }
  return {};
}

} // namespace kmr::platform::os

namespace kmr::platform::detail {

Result<std::string> realPath(std::string_view path) {
  HANDLE file = os::openForInfo(path, true);
  if (file == INVALID_HANDLE_VALUE) {
    return fail(os::pathError("stat", path, os::lastError()));
  }
  os::HandleCloser closer{file};
  std::wstring final(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(
        file, final.data(), static_cast<DWORD>(final.size()), 0);
    if (n == 0) {
      return fail(os::pathError("realpath", path, os::lastError()));
    }
    if (n < final.size()) {
      return win32::narrow(std::wstring_view(final.data(), n));
    }
    final.resize(n + 1);
  }
}

std::optional<bool> isDirectory(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(win32::widePath(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return std::nullopt;
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Windows has no permission bits of this kind: directories inherit the
// access rules of their parent, so `mode` is not used.
int makeDirectory(const std::string& path, unsigned) {
  return CreateDirectoryW(win32::widePath(path).c_str(), nullptr)
             ? 0
             : static_cast<int>(GetLastError());
}

int notADirectoryError() { return ERROR_DIRECTORY; }

// A final path starts "\\?\C:\" or "\\?\UNC\server\share\": the walk up
// stops at that root, which comes last.
bool toParent(std::string& path) {
  std::size_t root = path.find('\\', 4); // after "\\?\C:" or "\\?\UNC"
  if (path.compare(0, 8, "\\\\?\\UNC\\") == 0) {
    root = path.find('\\', path.find('\\', 8) + 1);
  }
  const auto slash = path.find_last_of('\\');
  if (root == std::string::npos || slash == std::string::npos ||
      slash <= root) {
    if (root != std::string::npos && path.size() > root + 1) {
      path.resize(root + 1);
      return true;
    }
    return false;
  }
  path.resize(slash);
  return true;
}

} // namespace kmr::platform::detail
