#include "platform/system/os.h"

#include "platform/fs/atomic_file.h"
#include "platform/fs/busy_retry.h"
#include "platform/fs/windows_entries.h"
#include "platform/system/os_detail.h"
#include "platform/text/wide_text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <fmt/format.h>
#include <io.h>
#include <vector>
// windows.h comes first: the other system headers build on it.
// clang-format off
#include <windows.h>
#include <sddl.h>
#include <shellapi.h>
// clang-format on

namespace kmr::platform::os {

namespace {

using win32::narrow;
using win32::widen;
using win32::widePath;

// Closes a handle on every way out.
struct HandleCloser {
  HANDLE handle;
  ~HandleCloser() { CloseHandle(handle); }
};

bool isDirectory(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool isConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && handle != nullptr &&
         GetConsoleMode(handle, &mode) != 0;
}

} // namespace

std::string systemErrorText(int errnum) {
  return win32::errorText(static_cast<unsigned long>(errnum));
}

Result<std::string> homeDir() {
  if (auto home = getEnv("USERPROFILE"); home && !home->empty()) {
    return *home;
  }
  return fail("%userprofile% is not defined");
}

Result<std::string> accountHomeDir() {
  // The profile directory the system registered for the account (what the
  // profile service gave as USERPROFILE at sign-in), found through the
  // account's SID.
  const auto failed = [](DWORD error) {
    return fail("the account's profile directory: " + win32::errorText(error));
  };
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return failed(GetLastError());
  }
  HandleCloser closer{token};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::uint64_t> user(size / sizeof(std::uint64_t) + 1);
  if (size == 0 ||
      !GetTokenInformation(token, TokenUser, user.data(), size, &size)) {
    return failed(GetLastError());
  }
  wchar_t* sid = nullptr;
  if (!ConvertSidToStringSidW(
          reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid)) {
    return failed(GetLastError());
  }
  std::wstring key =
      L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\";
  key += sid;
  LocalFree(sid);
  std::wstring path(32768, L'\0');
  DWORD bytes = static_cast<DWORD>(path.size() * sizeof(wchar_t));
  // REG_EXPAND_SZ ("%SystemDrive%\Users\name") comes back expanded.
  const LSTATUS status =
      RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"ProfileImagePath",
                   RRF_RT_REG_SZ, nullptr, path.data(), &bytes);
  if (status != ERROR_SUCCESS) {
    return failed(static_cast<DWORD>(status));
  }
  path.resize(wcsnlen(path.data(), bytes / sizeof(wchar_t)));
  if (path.empty()) {
    return failed(ERROR_FILE_NOT_FOUND);
  }
  return narrow(path);
}

Result<std::string> hostName() {
  wchar_t buffer[256];
  DWORD size = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buffer, &size)) {
    return fail("hostname: " + win32::errorText(GetLastError()));
  }
  return narrow(std::wstring_view(buffer, size));
}

Result<std::string> currentDir() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (n == 0) {
      return fail("getwd: " + win32::errorText(GetLastError()));
    }
    if (n < buffer.size()) {
      buffer.resize(n);
      return narrow(buffer);
    }
    buffer.resize(n);
  }
}

std::optional<std::string> getEnv(std::string_view name) {
  const std::wstring wideName = widen(name);
  std::wstring value(64, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wideName.c_str(), value.data(),
                                            static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
        return std::nullopt;
      }
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return narrow(value);
    }
    value.resize(n);
  }
}

Result<std::string> readFile(std::string_view path, std::size_t maxBytes) {
  // Others may go on reading, writing, renaming or replacing the file. One
  // that opened it without sharing (for a moment, a scanner may) is waited
  // for; access denied stays an answer at once, as for a directory.
  const std::wstring wide = widePath(path);
  HANDLE file = INVALID_HANDLE_VALUE;
  const unsigned long opened = retryWhileBusy(
      systemClock(),
      [&]() -> unsigned long {
        file =
            CreateFileW(wide.c_str(), GENERIC_READ,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        return file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
      },
      [](unsigned long code) {
        return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
      });
  if (opened != 0) {
    return fail(pathError("open", path, static_cast<int>(opened)));
  }
  HandleCloser closer{file};
  // Only files on disk: a device or a pipe could block or never end.
  if (GetFileType(file) != FILE_TYPE_DISK) {
    return fail(pathError("read", path, ERROR_INVALID_FUNCTION));
  }
  std::string contents;
  char chunk[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file, chunk, sizeof chunk, &n, nullptr)) {
      const DWORD error = GetLastError();
      if (error == ERROR_ACCESS_DENIED && isDirectory(widePath(path))) {
        return fail(pathError("read", path, ERROR_DIRECTORY));
      }
      return fail(pathError("read", path, static_cast<int>(error)));
    }
    if (n == 0) {
      break;
    }
    // The limit holds for what is read, however the file grows meanwhile.
    if (n > maxBytes - contents.size()) {
      return fail(pathError("read", path, ERROR_FILE_TOO_LARGE));
    }
    contents.append(chunk, n);
  }
  return contents;
}

// Windows has no permission bits of this kind: directories inherit the
// access rules of their parent, so `mode` is not used.
Status makeDirs(std::string_view path, unsigned mode) {
  std::string dir(path);
  while (dir.size() > 1 && (dir.back() == '\\' || dir.back() == '/') &&
         !(dir.size() == 3 && dir[1] == ':')) {
    dir.pop_back();
  }
  const std::wstring wide = widePath(dir);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return {};
    }
    return fail(pathError("mkdir", path, ERROR_DIRECTORY));
  }
  if (auto slash = dir.find_last_of("\\/"); slash != std::string::npos &&
                                            slash > 0 &&
                                            !(slash == 2 && dir[1] == ':')) {
    if (auto parent = makeDirs(dir.substr(0, slash), mode); !parent) {
      return parent;
    }
  }
  if (!CreateDirectoryW(wide.c_str(), nullptr)) {
    const DWORD error = GetLastError();
    // Another process may have made it in the meantime.
    if (isDirectory(wide)) {
      return {};
    }
    return fail(pathError("mkdir", path, static_cast<int>(error)));
  }
  return {};
}

void loadSystemLibrariesOnly() {
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

bool isTerminal(int fd) {
  return isConsole(
      GetStdHandle(fd == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE));
}

// The C runtime's argv is in the ANSI code page, which cannot hold every
// name; the UTF-16 command line can.
std::vector<std::string> commandLine(int argc, char** argv) {
  int count = 0;
  wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
  if (words == nullptr) {
    return std::vector<std::string>(argv, argv + argc);
  }
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(narrow(words[i]));
  }
  LocalFree(words);
  return out;
}

namespace {

// 100 ns ticks since 1601 as nanoseconds since 1970.
std::int64_t unixNanos(LARGE_INTEGER ticks) {
  constexpr std::int64_t kEpochTicks = 116444736000000000LL;
  return (ticks.QuadPart - kEpochTicks) * 100;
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

std::string withoutTrailingSeparators(std::string_view path) {
  std::string out(path);
  while (out.size() > 1 && (out.back() == '\\' || out.back() == '/') &&
         !(out.size() == 3 && out[1] == ':')) {
    out.pop_back();
  }
  return out;
}

bool isReparsePoint(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

} // namespace

Result<FileId> fileId(std::string_view path) {
  HANDLE file = openForInfo(path, true);
  if (file == INVALID_HANDLE_VALUE) {
    return fail(pathError("stat", path, static_cast<int>(GetLastError())));
  }
  HandleCloser closer{file};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) {
    return fail(pathError("stat", path, static_cast<int>(GetLastError())));
  }
  return idOf(info);
}

Status removeIfLink(std::string_view path) {
  const std::string name = withoutTrailingSeparators(path);
  const std::wstring wide = widePath(name);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (!isReparsePoint(attributes)) {
    return {};
  }
  const bool removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                           ? RemoveDirectoryW(wide.c_str())
                           : DeleteFileW(wide.c_str());
  if (!removed && GetLastError() != ERROR_FILE_NOT_FOUND) {
    return fail(pathError("remove", name, static_cast<int>(GetLastError())));
  }
  return {};
}

Result<std::string> cacheDir() {
  if (auto local = getEnv("LOCALAPPDATA"); local && !local->empty()) {
    return withoutTrailingSeparators(*local) + "\\kelmora";
  }
  return fail("%localappdata% is not defined");
}

// The user's local application data inherits an access list that admits the
// user (and administrators) alone; what is checked here is that the
// directory is a real one, not a link leading elsewhere.
Status makePrivateDir(std::string_view path) {
  const std::string dir = withoutTrailingSeparators(path);
  if (auto made = makeDirs(dir, 0700); !made) {
    return made;
  }
  return checkPrivateDir(dir);
}

Status checkPrivateDir(std::string_view path) {
  const std::string dir = withoutTrailingSeparators(path);
  const DWORD attributes = GetFileAttributesW(widePath(dir).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return fail(pathError("stat", dir, static_cast<int>(GetLastError())));
  }
  if (isReparsePoint(attributes) ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return fail(dir + " is not a directory of its own");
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
  const std::int64_t modifiedNs = unixNanos(basic.LastWriteTime);
  // A cloud file's change time moves when its sync client fetches it for
  // reading or frees it again, while its contents stay as they were: the
  // stamp leaves that time out (its modification time stands in), so an
  // unchanged file is not fetched again on every deploy.
  const std::int64_t changedNs =
      windows_entries::isCloudFile(tag.FileAttributes, tag.ReparseTag)
          ? modifiedNs
          : unixNanos(basic.ChangeTime);
  return FileStamp{standard.EndOfFile.QuadPart, modifiedNs, changedNs, id.inode,
                   id.device};
}

Result<PrivateFile> readPrivateFile(std::string_view path,
                                    std::size_t maxBytes) {
  const std::string file(path);
  // A reparse point is opened as itself and refused, never followed.
  HANDLE handle = CreateFileW(
      widePath(file).c_str(), GENERIC_READ,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return fail(pathError("open", file, static_cast<int>(GetLastError())));
  }
  HandleCloser closer{handle};
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  if (GetFileType(handle) != FILE_TYPE_DISK ||
      !GetFileInformationByHandleEx(handle, FileBasicInfo, &basic,
                                    sizeof basic) ||
      !GetFileInformationByHandleEx(handle, FileStandardInfo, &standard,
                                    sizeof standard) ||
      isReparsePoint(basic.FileAttributes) || standard.Directory) {
    return fail(file + " is not a regular file");
  }
  if (standard.EndOfFile.QuadPart < 0 ||
      static_cast<std::uint64_t>(standard.EndOfFile.QuadPart) > maxBytes) {
    return fail(fmt::format("{} is larger than {} bytes", file, maxBytes));
  }
  PrivateFile out;
  out.modifiedNs = unixNanos(basic.LastWriteTime);
  // One byte more than the size shows a file that grew meanwhile.
  out.contents.resize(static_cast<std::size_t>(standard.EndOfFile.QuadPart) +
                      1);
  std::size_t got = 0;
  while (got < out.contents.size()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(
        std::min<std::size_t>(out.contents.size() - got, 1 << 20));
    if (!ReadFile(handle, out.contents.data() + got, want, &n, nullptr)) {
      return fail(pathError("read", file, static_cast<int>(GetLastError())));
    }
    if (n == 0) {
      break;
    }
    got += n;
  }
  if (got != static_cast<std::size_t>(standard.EndOfFile.QuadPart)) {
    return fail(file + " changed while it was read");
  }
  out.contents.resize(got);
  return out;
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
    return fail(pathError("remove", name, static_cast<int>(GetLastError())));
  }
  return {};
}

Status writePrivateFile(std::string_view path, std::string_view contents) {
  const std::string file(path);
  const DWORD attributes = GetFileAttributesW(widePath(file).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (isReparsePoint(attributes) ||
       (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)) {
    if (auto removed = removeFile(file); !removed) {
      return removed;
    }
  }
  return replaceFile(file, contents, 0600, FileBits::Exactly, Links::Replace);
}

} // namespace kmr::platform::os

namespace kmr::platform::detail {

Result<std::string> realPath(std::string_view path) {
  HANDLE file = os::openForInfo(path, true);
  if (file == INVALID_HANDLE_VALUE) {
    return fail(os::pathError("stat", path, static_cast<int>(GetLastError())));
  }
  os::HandleCloser closer{file};
  std::wstring final(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(
        file, final.data(), static_cast<DWORD>(final.size()), 0);
    if (n == 0) {
      return fail(
          os::pathError("realpath", path, static_cast<int>(GetLastError())));
    }
    if (n < final.size()) {
      return win32::narrow(std::wstring_view(final.data(), n));
    }
    final.resize(n + 1);
  }
}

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
