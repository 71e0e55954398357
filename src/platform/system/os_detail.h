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
  // The identity of a regular file or a directory as it was listed, where
  // the system tells it with the listing.
  std::optional<os::FileId> id;
};

// The kind of the entry at `path`, a link not followed; fails with "lstat
// <path>: ...".
Result<fs::Kind> examine(const std::string& path);

// An open directory, closed when the object goes away.
class Directory {
public:
  Directory() = default;
  explicit Directory(std::intptr_t handle) : handle_(handle) {}
  Directory(Directory&& other) noexcept;
  Directory& operator=(Directory&& other) noexcept;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory();
  std::intptr_t handle() const { return handle_; }
  // The handle, which the caller now closes.
  std::intptr_t release();

private:
  std::intptr_t handle_ = -1;
};

// Opens the root directory `clean` (a cleaned path) for listing, each of its
// elements after the first `trusted` bytes (the ones where the user stands)
// without following a link, so that a link put in the place of an element
// after the walk examined it is not passed. Fails with "open <clean>: ...",
// or with replacedError() when an element is no directory any more.
Result<Directory> openRoot(const std::string& clean, std::size_t trusted);

// Opens the directory `path` that a listing showed with the identity
// `listed` (when it told one), a link there not followed; fails with
// replacedError() when something else is there by now (a link put in its
// place, or in the place of a directory above it) and with "open <path>:
// ..." when it cannot be opened.
Result<Directory> openListed(const std::string& path,
                             const std::optional<os::FileId>& listed);

// The entries of the open directory `dir`, whose path is `path`, without
// "." and "..", in no particular order; fails with "readdirent <path>: ..."
// when it cannot be read. Regular files and directories get their identity
// where the system gives it for a name within the open directory; with
// `stampFiles`, regular files get their stamp too.
Result<std::vector<Child>> listDirectory(Directory dir, const std::string& path,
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
