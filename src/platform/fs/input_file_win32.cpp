#include "platform/fs/input_file.h"

#include "platform/fs/busy_retry.h"
#include "platform/fs/fs_detail.h"
#include "platform/text/wide_text.h"

#include <utility>
#include <windows.h>

namespace kmr::platform {

namespace {

HANDLE handleOf(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

Error fileError(std::string_view op, std::string_view path, DWORD code) {
  return os::pathError(op, path, static_cast<int>(code));
}

bool isDirectory(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

} // namespace

// Others may read, write, rename or delete the file while it is open, as
// they may on POSIX systems. Only files on disk are read: a device or a
// pipe could block or never end.
Result<InputFile> InputFile::open(std::string_view path, bool /*followLink*/) {
  std::string name(path);
  if (auto allowed = win32::refuseReservedName("open", name); !allowed) {
    return fail(allowed.error());
  }
  // One that opened the file without sharing (for a moment, a scanner may)
  // is waited for; access denied stays an answer at once.
  const std::wstring wide = win32::widePath(name);
  HANDLE file = INVALID_HANDLE_VALUE;
  const unsigned long opened = retryWhileBusy(
      systemClock(),
      [&]() -> unsigned long {
        file = CreateFileW(
            wide.c_str(), GENERIC_READ,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
            OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        return file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
      },
      [](unsigned long code) {
        return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
      });
  if (opened != 0) {
    if (opened == ERROR_ACCESS_DENIED && isDirectory(wide)) {
      return fail(fileError("read", name, ERROR_DIRECTORY));
    }
    return fail(fileError("open", name, opened));
  }
  if (GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    return fail(fileError("open", name, ERROR_INVALID_FUNCTION));
  }
  // The volume and the file's index tell one file from another, as device
  // and inode do on POSIX systems.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) {
    const DWORD code = GetLastError();
    CloseHandle(file);
    return fail(fileError("stat", name, code));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(file);
    return fail(fileError("read", name, ERROR_DIRECTORY));
  }
  const os::FileId id{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) |
                          info.nFileIndexLow};
  return InputFile(reinterpret_cast<std::intptr_t>(file), std::move(name), id);
}

Result<InputFile> InputFile::openUnfollowed(std::string_view path) {
  std::string name(path);
  // A reparse point is opened as itself, and facts() shows it is no regular
  // file.
  HANDLE file = CreateFileW(
      win32::widePath(name).c_str(), GENERIC_READ,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return fail(fileError("open", name, GetLastError()));
  }
  return InputFile(reinterpret_cast<std::intptr_t>(file), std::move(name), {});
}

Result<InputFile::Facts> InputFile::facts() const {
  const HANDLE file = handleOf(handle_);
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  if (!GetFileInformationByHandleEx(file, FileBasicInfo, &basic,
                                    sizeof basic) ||
      !GetFileInformationByHandleEx(file, FileStandardInfo, &standard,
                                    sizeof standard)) {
    return fail(fileError("stat", path_, GetLastError()));
  }
  Facts facts;
  facts.regular = GetFileType(file) == FILE_TYPE_DISK &&
                  (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
                  !standard.Directory;
  facts.size = standard.EndOfFile.QuadPart;
  facts.modifiedNs = detail::unixNanosOfFileTime(basic.LastWriteTime.QuadPart);
  return facts;
}

void InputFile::closeHandle(std::intptr_t handle) {
  CloseHandle(handleOf(handle));
}

Result<std::int64_t> InputFile::size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handleOf(handle_), &size)) {
    return fail(fileError("stat", path_, GetLastError()));
  }
  return static_cast<std::int64_t>(size.QuadPart);
}

Result<std::size_t> InputFile::read(char* buffer, std::size_t size) {
  const DWORD want = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  DWORD n = 0;
  if (!ReadFile(handleOf(handle_), buffer, want, &n, nullptr)) {
    const DWORD error = GetLastError();
    if (error == ERROR_HANDLE_EOF) {
      return std::size_t{0};
    }
    return fail(fileError("read", path_, error));
  }
  return static_cast<std::size_t>(n);
}

Status InputFile::rewind() {
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(handleOf(handle_), zero, nullptr, FILE_BEGIN)) {
    return fail(fileError("seek", path_, GetLastError()));
  }
  return {};
}

} // namespace kmr::platform
