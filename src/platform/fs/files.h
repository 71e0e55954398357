#pragma once

#include "platform/base/error.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Files and directories by path: reading a whole file, telling files apart,
// making directories, removing files and links, and the errors of it all.
//
// File-system errors read "<operation> <path>: <reason>", the reason being
// the system's text for the error with its first letter in lower case
// ("open /x/auth.json: no such file or directory").
namespace kmr::platform::os {

// What the state and ignore files may hold: far beyond any real one, far
// below what would strain memory.
inline constexpr std::size_t kMaxReadBytes = 16 * 1024 * 1024;

// The whole contents of the regular file at `path`, of at most `maxBytes`.
// Opening never blocks (a named pipe or a device is refused, not waited
// for). Fails with "open <path>: ...", "read <path>: is a directory", "read
// <path>: not a regular file" or "read <path>: file too large".
Result<std::string> readFile(std::string_view path,
                             std::size_t maxBytes = kMaxReadBytes);

// The identity of a file: two paths name the same file exactly when their
// identities are equal, however they are written and whatever links lead
// there.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

// The identity of the file `path` leads to (links followed), or the system's
// error ("stat <path>: ...").
Result<FileId> fileId(std::string_view path);

// Whether the directory `dir` is the directory `inner` or one of the
// directories above it, compared by identity (links followed, "..", "." and
// repeated "/" of no account). Fails with the system's error when either
// cannot be examined.
Result<bool> holdsDir(std::string_view dir, std::string_view inner);

// Makes the directory `path` and every missing directory above it, each with
// the permission bits `mode` (the file-creation mask applies). Directories
// that exist are left as they are; a path that exists but is no directory
// fails.
Status makeDirs(std::string_view path, unsigned mode);

// Removes `path` when it is a symbolic link: the link only, never what it
// leads to. Anything else, or nothing, at `path` is left as it is. Fails
// with "remove <path>: ..." when the link cannot be removed.
Status removeIfLink(std::string_view path);

// What tells one state of a file from another without reading it: a file
// that was written, truncated, replaced or touched differs in at least one
// field.
struct FileStamp {
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0; // last change of the contents, since the epoch
  std::int64_t changedNs = 0;  // last change of the contents or metadata
  std::uint64_t inode = 0;
  std::uint64_t device = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the regular file at `path` (a link is not followed), or
// nothing when `path` names anything else or cannot be examined.
std::optional<FileStamp> regularFileStamp(std::string_view path);

// Removes the file (or link) at `path`; fails with "remove <path>: ...".
Status removeFile(std::string_view path);

// "<op> <path>: <systemErrorText(errnum)>", a path longer than
// text::kMaxQuoted bytes quoted and cut (text::boundedPath).
Error pathError(std::string_view op, std::string_view path, int errnum);

} // namespace kmr::platform::os
