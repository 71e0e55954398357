#pragma once

#include "platform/error.h"

#include <string>
#include <string_view>

// Inside the Windows platform files only: text crosses the system's UTF-16
// interfaces here, and system errors become kmr errors.
namespace kmr::platform::win32 {

// `text` (UTF-8) as UTF-16; invalid bytes become U+FFFD.
std::wstring widen(std::string_view text);

// `text` (UTF-16) as UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);

// The system's message for the error code `code`, first letter in lower
// case, without the final period and line break ("the system cannot find
// the file specified").
std::string errorText(unsigned long code);

} // namespace kmr::platform::win32
