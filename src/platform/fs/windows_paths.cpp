/*
 * Decides from the text of a path alone whether Windows would read it differently than written,
 * and builds the prefixed form for long paths. reservedElement skips the volume, splits the rest
 * at separators and asks isReservedName about each element until one matches. That check strips
 * the extension and trailing spaces before comparing with the device names. extendedLengthPath
 * stands apart and works on wide strings.
 */
#include "platform/fs/windows_paths.h"

#include <array>

namespace kmr::platform::windows_paths {

namespace {

// Folds ASCII letters only, whatever the locale, so the bytes of UTF-8 characters pass through
// unchanged.
char upper(char c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }

// Only `text` is folded, so `upperWord` must already be in upper case.
bool equalsUpper(std::string_view text, std::string_view upperWord) {
  if (text.size() != upperWord.size()) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (upper(text[i]) != upperWord[i]) {
      return false;
    }
  }
  return true;
}

bool isDeviceName(std::string_view base) {
  static constexpr std::array<std::string_view, 6> kPlain{
      "CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const std::string_view word : kPlain) {
    if (equalsUpper(base, word)) {
      return true;
    }
  }
  if (base.size() < 4) {
    return false;
  }
  const std::string_view stem = base.substr(0, 3);
  if (!equalsUpper(stem, "COM") && !equalsUpper(stem, "LPT")) {
    return false;
  }
  // Everything after the three letters must be one digit: "com10" leaves "10" and fails. A
  // superscript digit takes two bytes in UTF-8, so the length of `base` cannot be limited to four.
  const std::string_view digit = base.substr(3);
  // Windows counts the superscript digits one to three as port numbers too.
  return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') ||
         digit == "\u00b9" || digit == "\u00b2" || digit == "\u00b3";
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

} // namespace

bool isReservedName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") {
    return false;
  }
  // "." and ".." end in a dot too, so they have to be ruled out before this test.
  if (name.back() == '.' || name.back() == ' ') {
    return true;
  }
  // Without a dot, find gives npos and the whole name is kept. "aux .js" becomes "aux " and then
  // "aux"; ".aux" leaves an empty base, which is no device.
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') {
    base.remove_suffix(1);
  }
  return isDeviceName(base);
}

std::string_view reservedElement(std::string_view path) {
  // This has to come before the test for two leading separators, which would take "?" and "C:" for
  // host and share.
  if (path.starts_with("\\\\?\\") || path.starts_with("//?/")) {
    return {};
  }
  std::size_t start = 0;
  if (path.size() >= 2 && path[1] == ':') {
    start = 2;
  } else if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
    // "\\host\share": two elements that name the volume.
    start = 2;
    // Each round passes one element and the separators after it: in "\\host\share\lpt1" `start`
    // goes from 2 to 7 to 13, where "lpt1" begins.
    for (int skipped = 0; skipped < 2 && start < path.size(); ++skipped) {
      while (start < path.size() && !isSeparator(path[start])) {
        ++start;
      }
      while (start < path.size() && isSeparator(path[start])) {
        ++start;
      }
    }
  }
  while (start < path.size()) {
    std::size_t end = start;
    while (end < path.size() && !isSeparator(path[end])) {
      ++end;
    }
    const std::string_view element = path.substr(start, end - start);
    if (isReservedName(element)) {
      // The view points into the caller's characters and is valid only as long as they are.
      return element;
    }
    // After the last element this is one past the size, which ends the loop; doubled separators
    // give empty elements, which are not reserved.
    start = end + 1;
  }
  return {};
}

std::wstring extendedLengthPath(std::wstring_view full) {
  if (full.size() < kLongPathFrom || full.starts_with(L"\\\\?\\") ||
      full.starts_with(L"\\\\.\\")) {
    return std::wstring(full);
  }
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') {
    return L"\\\\?\\" + std::wstring(full);
  }
  if (full.starts_with(L"\\\\") && full.size() > 2 && full[2] != L'\\') {
    // The two leading backslashes are dropped because the prefix replaces them: "\\host\share"
    // becomes "\\?\UNC\host\share".
    return L"\\\\?\\UNC\\" + std::wstring(full.substr(2));
  }
  return std::wstring(full);
}

} // namespace kmr::platform::windows_paths
