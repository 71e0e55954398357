#pragma once

#include "platform/base/error.h"
#include "platform/fs/atomic_file.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Directories and files that hold what is the user's alone (credentials, the
// hash cache): kept where no other user could put, swap or read a file.
namespace kmr::platform::os {

// Makes the directory `path` (and missing parents) for the user alone, or
// vets the one that is there: it must be a directory itself, not a link, and
// owned by the user; access for group and others is then taken away (0700).
// Fails otherwise, so that nothing is kept where another user could put or
// swap files.
Status makePrivateDir(std::string_view path);

// Checks, changing nothing, that the directory `path` may hold files the
// user relies on: it is a directory itself, not a link, owned by the user
// and writable by no one else (on Windows: a directory of its own, not a
// link). Fails otherwise, or with the system's error.
Status checkPrivateDir(std::string_view path);

// A file read by readPrivateFile, with the time it was last written. Its
// bytes are a copy of their own, never a mapping of the file: another
// program may cut the file shorter while it is in use (a clean-up tool, a
// home on a network file system), and reading a mapping past the new end
// would end the process.
struct PrivateFile {
  std::string_view contents() const { return copy; }
  std::string copy;
  std::int64_t modifiedNs = 0;
};

// The contents of the file at `path` when it is a regular file (never a
// link, never waited on like a pipe), owned by the user, writable by no one
// else and at most `maxBytes` long. Fails otherwise, or with the system's
// error.
Result<PrivateFile> readPrivateFile(std::string_view path,
                                    std::size_t maxBytes);

// The time now as the file system holding `path` keeps it, in nanoseconds
// since 1970: the modification time of the file at `path` (created for the
// user alone when absent, never through a link), set to now by the file
// system itself. The times of files are set by their file system's clock,
// which may differ from this machine's (a network file system, a virtual
// machine whose clock drifted); only this time can be compared with them.
Result<std::int64_t> fileSystemNow(std::string_view path);

// Replaces the file at `path` with `contents`, readable and writable by the
// user alone (0600), atomically (see replaceFile). A link or other
// non-regular entry at `path` is removed first, never written through.
Status writePrivateFile(std::string_view path, std::string_view contents);
// The same with the contents written piece by piece (see replaceFileWith).
Status writePrivateFileWith(std::string_view path, const ContentsWriter& write);

} // namespace kmr::platform::os
