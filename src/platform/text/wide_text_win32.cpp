/*
 * Converts text between UTF-8 and the UTF-16 of the Windows calls, and prepares paths and error
 * codes for use on either side. Both conversions call the system twice, first to learn the length
 * and then to fill a string of that size. Path preparation builds on the widening and error
 * messages on the narrowing, so callers handle UTF-8 only.
 */
#include "platform/text/wide_text.h"

#include "platform/fs/windows_paths.h"

#include <cctype>
#include <windows.h>

namespace kmr::platform::win32 {

std::wstring widen(std::string_view text) {
  // The system call treats a length of 0 as an error, so empty text is answered here.
  if (text.empty()) {
    return {};
  }
  const int size = static_cast<int>(text.size());
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), n);
  return out;
}

std::wstring widePath(std::string_view path) {
  std::wstring wide = widen(path);
  if (wide.starts_with(L"\\\\?\\") || wide.starts_with(L"\\\\.\\")) {
    return wide;
  }
  // "C:\a" and "\\server\share" count as full; "C:a" and "\a" still depend on the current drive or
  // directory.
  const bool full = (wide.size() >= 3 && wide[1] == L':' &&
                     (wide[2] == L'\\' || wide[2] == L'/')) ||
                    wide.starts_with(L"\\\\");
  if (full && wide.size() < windows_paths::kLongPathFrom) {
    return wide;
  }
  // A relative path is made full against the current directory, the way the
  // system itself would read it, since together they may be too long; the
  // "\\?\" form is taken literally.
  std::wstring made(wide.size() + MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFullPathNameW(
        wide.c_str(), static_cast<DWORD>(made.size()), made.data(), nullptr);
    if (n == 0) {
      return wide;
    }
    // On success n leaves out the terminator and is below the buffer size; otherwise it is the
    // size needed, terminator included, and the loop tries again with that.
    if (n < made.size()) {
      made.resize(n);
      break;
    }
    made.resize(n);
  }
  // A path that stays short when made full goes back as it was given, still relative.
  if (made.size() < windows_paths::kLongPathFrom) {
    return wide;
  }
  return windows_paths::extendedLengthPath(made);
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) {
    return {};
  }
  const int size = static_cast<int>(text.size());
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr,
                      nullptr);
  return out;
}

Status refuseReservedName(std::string_view op, std::string_view path) {
  const std::string_view element = windows_paths::reservedElement(path);
  if (element.empty()) {
    return {};
  }
  return fail(std::string(op) + ' ' + std::string(path) + ": the name " +
              std::string(element) +
              " is reserved on Windows (a device name, or a name ending in "
              "a dot or a space)");
}

// Access denied can also be a lasting refusal, so true does not prove that waiting will help.
bool isHeldByOthers(unsigned long code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
         code == ERROR_ACCESS_DENIED;
}

std::string errorText(unsigned long code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system stores its own allocation in `buffer`, hence the cast and the
  // LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments are
  // passed.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) {
    text = narrow(std::wstring_view(buffer, n));
  }
  LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' ||
                           text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  // A code without a message gives, for example, "error 12345", which also keeps text[0] below
  // valid.
  if (text.empty()) {
    return "error " + std::to_string(code);
  }
  text[0] =
      static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

} // namespace kmr::platform::win32
