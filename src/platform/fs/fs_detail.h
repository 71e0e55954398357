#pragma once

#include "platform/base/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Inside the platform layer only: the system calls that the shared file code
// (atomic_file.cpp, private_files.cpp) is written over. Each is written
// twice, in a *_posix.cpp and a *_win32.cpp file. Paths are UTF-8; a result
// of type int is 0, or the system's error number (errno; on Windows the code
// of GetLastError()) for os::pathError.
namespace kmr::platform::detail {

// A file opened for writing: a descriptor or a handle.
using WriteHandle = std::intptr_t;
inline constexpr WriteHandle kNoWriteHandle = -1;

// What createNewFile made: the handle, or the error and whether it was that
// something is at `name` already.
struct NewFile {
  WriteHandle handle = kNoWriteHandle;
  int error = 0;
  bool exists = false;
};

// Creates the file `name` for writing, failing when anything is there
// (links included); on POSIX systems with the permission bits `mode`.
NewFile createNewFile(const std::string& name, unsigned mode);

// Writes the whole of `data`.
int writeAll(WriteHandle handle, std::string_view data);

// Gives the open file the permission bits of the regular file at `target`
// (a link not followed), when there is one; nothing on Windows.
int copyPermissionBits(WriteHandle handle, const std::string& target);

// Empties the open file and moves back to its first byte.
int truncateToStart(WriteHandle handle);

// Flushes what was written to the disk.
int flushToDisk(WriteHandle handle);

// Closes the handle; the error a close reports (a delayed write failure).
int closeWriteHandle(WriteHandle handle);

// Puts the file `from` in place of `to` in one step, replacing what `to`
// names (a link itself, never what it leads to), and makes that durable.
int replaceWith(const std::string& from, const std::string& to);

// Removes the file `name`, if it can; no error is reported.
void removeQuietly(const std::string& name);

// The time the open file was last written, by its file system's clock, in
// nanoseconds since 1970; nothing when it cannot be told.
std::optional<std::int64_t> modifiedNsOf(WriteHandle handle);

// Removes the file at `path` when it is a regular file (not a link) last
// written before `beforeNs` (file system time) and, on POSIX systems, owned
// by the user; nothing is reported.
void removeIfOlder(const std::string& path, std::int64_t beforeNs);

// The file a symbolic link at `path` leads to; `path` itself when it is no
// link or leads nowhere.
std::string linkTarget(const std::string& path);

// Whether `path` (links followed) is a directory; nothing when nothing is
// there or it cannot be examined.
std::optional<bool> isDirectory(const std::string& path);

// Makes the one directory `path`, on POSIX systems with the permission bits
// `mode`.
int makeDirectory(const std::string& path, unsigned mode);

// The system's error number for "not a directory".
int notADirectoryError();

// `path` without trailing separators, the root of its volume aside.
std::string withoutTrailingSeparators(std::string_view path);

// A Windows file time (100 ns ticks since 1601) as nanoseconds since 1970.
constexpr std::int64_t unixNanosOfFileTime(std::int64_t ticks) {
  constexpr std::int64_t kEpochTicks = 116444736000000000LL;
  return (ticks - kEpochTicks) * 100;
}

// Vets the directory `dir` that makePrivateDir has made or found: a
// directory itself, not a link, the user's own (POSIX: then closed to group
// and others).
Status vetPrivateDir(const std::string& dir);

} // namespace kmr::platform::detail
