#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The rules of Windows paths that kmr has to know, written without system
// calls so that they can be tested anywhere.
namespace kmr::platform::windows_paths {

// Whether Windows reads the file name `name` as something other than the
// file of that name: it ends in a dot or a space (which Windows drops, so
// that "a." opens "a"), or its part before the first dot is a device name
// (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, also with the digits ¹,
// ² and ³, CONIN$, CONOUT$; any letter case, trailing spaces before the dot
// of no account), so that "aux.js" opens the serial port in any folder.
// "." and ".." are not names and never reserved.
bool isReservedName(std::string_view name);

// The first element of `path` (separated by "\" or "/") that is a reserved
// name, or an empty view when there is none. A volume name ("C:", or the
// host and share of "\\host\share") is not looked at; nor is a path already
// in the "\\?\" form, which Windows takes literally.
std::string_view reservedElement(std::string_view path);

// Paths this long or longer (in UTF-16 units) fail with the classic
// functions unless long paths are enabled for the whole system: MAX_PATH is
// 260 with its final null, and a directory leaves room for an 8.3 name.
inline constexpr std::size_t kLongPathFrom = 248;

// The form of the full path `full` ("C:\..." or "\\host\share\...", with
// backslashes only, no "." or ".." elements) that the system takes
// literally and without the MAX_PATH limit: "\\?\C:\..." or
// "\\?\UNC\host\share\...". `full` itself when it is shorter than
// kLongPathFrom, already in a "\\?\" or "\\.\" form, or not a full path.
std::wstring extendedLengthPath(std::wstring_view full);

} // namespace kmr::platform::windows_paths
