/*
 * Converts text between UTF-8 and UTF-16 with the Windows API and turns system error codes into
 * short UTF-8 phrases. errorText fetches the UTF-16 message, passes it through narrow() and then
 * trims it.
 */
#include "platform/wide_text.h"

#include <cctype>
#include <windows.h>

namespace kmr::platform::win32 {

std::wstring widen(std::string_view text) {
  // The conversion call rejects a length of zero, so empty text returns early.
  if (text.empty()) {
    return {};
  }
  const int size = static_cast<int>(text.size());
  // The first call only counts the UTF-16 units; the second fills a string of that size.
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), n);
  return out;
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

std::string errorText(unsigned long code) {
  // The system allocates the message and stores its address here, hence the cast below and the
  // LocalFree.
  wchar_t* buffer = nullptr;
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
  // "Access is denied.\r\n" becomes "Access is denied" here and "access is denied" at the end.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' ||
                           text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) {
    return "error " + std::to_string(code);
  }
  text[0] =
      static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

} // namespace kmr::platform::win32
