#pragma once

#include "platform/base/error.h"
#include "platform/fs/files.h"
#include "platform/fs/walk.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Inside the platform layer only: the few pieces that the shared platform
// code asks of the operating system. Each is written twice, in a *_posix.cpp
// and a *_win32.cpp file, and the build compiles one of them.
namespace kmr::platform::detail {

// The separator that local paths are written with.
#ifdef _WIN32
inline constexpr char kSeparator = '\\';
#else
inline constexpr char kSeparator = '/';
#endif

// Whether `c` separates path elements (on Windows "/" as well as "\").
constexpr bool isSeparator(char c) { return c == kSeparator || c == '/'; }

// The length of the volume name at the front of `path` ("C:" or
// "\\host\share" on Windows, nothing elsewhere).
std::size_t volumeLength(std::string_view path);

// One entry of a directory listing, with its kind as the entry itself is.
struct Child {
  std::string name; // UTF-8
  fs::Kind kind;
  // A regular file's stamp, when asked for and the listing gives it cheaply.
  std::optional<os::FileStamp> stamp;
};

// The kind of the entry at `path`, a link not followed; fails with "lstat
// <path>: ...".
Result<fs::Kind> examine(const std::string& path);

// The entries of the directory `path`, without "." and "..", in no
// particular order; fails with "open <path>: ..." when it cannot be listed.
// With `stampFiles`, regular files get their stamp where the system gives it
// for a name within the open directory (an examination relative to it
// costs far less than one of the whole path).
Result<std::vector<Child>> listDirectory(const std::string& path,
                                         bool stampFiles);

// The local time of `seconds` since the Unix epoch; false when it is out of
// the calendar's range.
bool localTime(std::int64_t seconds, std::tm& out);

// The real path of `path`: absolute, every link and ".." resolved; fails
// with "realpath <path>: ..." (or "stat <path>: ..." when it cannot be
// opened on Windows).
Result<std::string> realPath(std::string_view path);

// Turns the real path `path` into its parent directory's; false, leaving it
// alone, when it is the root of its volume.
bool toParent(std::string& path);

} // namespace kmr::platform::detail
