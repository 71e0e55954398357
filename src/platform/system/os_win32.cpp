/*
 * Answers questions about the process and its account through wide-character Win32 calls,
 * converting names to UTF-16 on the way in and results to UTF-8 on the way out. homeDir and
 * cacheDir rest on getEnv alone, whereas accountHomeDir goes from the process token to the
 * account's SID and from there to a registry value. currentDir and getEnv repeat their call with
 * the size the system reports until the value fits.
 */
#include "platform/system/os.h"

#include "platform/fs/fs_detail.h"
#include "platform/text/wide_text.h"

#include <cstdint>
#include <cwchar>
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

// Closes a handle on every way out.
struct HandleCloser {
  HANDLE handle;
  ~HandleCloser() { CloseHandle(handle); }
};

bool isConsole(HANDLE handle) {
  DWORD mode = 0;
  // GetConsoleMode succeeds only for console handles, so a pipe or a file gives false.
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
  // This first call is expected to fail; it only reports the size needed.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  // 64-bit elements give the alignment TOKEN_USER needs, since it holds a pointer. The division
  // rounds down and the + 1 makes up for it: 44 bytes need 44 / 8 + 1 = 6 elements, or 48 bytes.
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
  // The SID text is copied into the key before LocalFree releases it.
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
  // bytes now holds the size written, including the terminating null, so the string is cut at the
  // first null within it.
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
  // On success size has become the length without the terminating null.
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
    // When the path fits, n excludes the terminating null; when it does not, n is the size needed
    // including it. A path of 300 characters first returns 301, and after the resize returns 300.
    // The loop also covers a directory that changes between calls.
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
    // A return of 0 can mean an unset or an empty variable. Clearing the last error first keeps an
    // older ERROR_ENVVAR_NOT_FOUND from making an empty value look unset.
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

void loadSystemLibrariesOnly() {
  // This affects later library loads only, so it has to run before them.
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
  // The array and its strings are one allocation, so one call frees both.
  LocalFree(words);
  return out;
}

Result<std::string> cacheDir() {
  if (auto local = getEnv("LOCALAPPDATA"); local && !local->empty()) {
    return detail::withoutTrailingSeparators(*local) + "\\kelmora";
  }
  return fail("%localappdata% is not defined");
}

} // namespace kmr::platform::os
