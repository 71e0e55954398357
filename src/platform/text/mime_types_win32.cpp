/*
 * Collects content types from the class registry: it walks the subkeys of HKEY_CLASSES_ROOT by
 * index, queries those that start with a dot and converts the wide names and values it finds.
 */
#include "platform/text/mime_types.h"

#include "platform/text/wide_text.h"

#include <optional>
#include <string>
#include <windows.h>

// The class registry: every key HKEY_CLASSES_ROOT\.ext with a "Content
// Type" string value.
namespace kmr::platform::mime {

namespace {

// Asks for the size, then reads into a buffer that large. A value that grows in between fails the
// second call and counts as absent.
std::optional<std::wstring> contentTypeValue(const std::wstring& key) {
  DWORD size = 0;
  if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), L"Content Type",
                   RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS ||
      size == 0) {
    return std::nullopt;
  }
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), L"Content Type",
                   RRF_RT_REG_SZ, nullptr, value.data(),
                   &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  value.resize(size / sizeof(wchar_t));
  // The size reported counts the terminator, which must not end up in the type.
  while (!value.empty() && value.back() == L'\0') {
    value.pop_back();
  }
  return value;
}

} // namespace

std::vector<Registration> systemRegistrations() {
  std::vector<Registration> out;
  // Key names are at most 255 characters.
  wchar_t name[256];
  for (DWORD index = 0;; ++index) {
    // Set anew each time: the call takes the buffer's size and overwrites it with the name's
    // length.
    DWORD length = 256;
    const LONG rc = RegEnumKeyExW(HKEY_CLASSES_ROOT, index, name, &length,
                                  nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) {
      break;
    }
    if (rc != ERROR_SUCCESS) {
      continue;
    }
    if (length < 2 || name[0] != L'.') {
      continue;
    }
    const std::wstring key(name, length);
    auto value = contentTypeValue(key);
    if (!value) {
      continue;
    }
    out.push_back(Registration{win32::narrow(key), win32::narrow(*value)});
  }
  return out;
}

} // namespace kmr::platform::mime
