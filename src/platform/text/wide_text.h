#pragma once

#include "platform/base/error.h"

#include <string>
#include <string_view>

// Inside the Windows platform files only: text crosses the system's UTF-16
// interfaces here, and system errors become kmr errors.
namespace kmr::platform::win32 {

// `text` (UTF-8) as UTF-16; invalid bytes become U+FFFD.
std::wstring widen(std::string_view text);

// The path `path` (UTF-8) as the file functions of the system are given
// it: UTF-16, and, when it is long (windows_paths::kLongPathFrom units or
// more), made full (absolute, backslashes, no "." or ".." elements) and put
// in the "\\?\" form, so that it opens whether or not long paths are
// enabled for the whole system.
std::wstring widePath(std::string_view path);

// `text` (UTF-16) as UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);

// Fails with "<op> <path>: the name <name> is reserved on Windows (...)"
// when an element of `path` is a name that Windows reads as another file
// or a device (windows_paths::reservedElement): such a file is never opened
// in its place.
Status refuseReservedName(std::string_view op, std::string_view path);

// Whether the error code `code` (of GetLastError) says that another
// program holds the file for now: a sharing, lock or access violation,
// which a virus scanner, an indexer or a sync client causes for a moment.
bool isHeldByOthers(unsigned long code);

// The system's message for the error code `code`, first letter in lower
// case, without the final period and line break ("the system cannot find
// the file specified").
std::string errorText(unsigned long code);

} // namespace kmr::platform::win32
