#pragma once

#include "platform/base/error.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What kmr needs from the operating system beyond the network: the user's
// home directory, the host name, the current directory, environment
// variables, and files read or directories made with permission bits.
//
// File-system errors read "<operation> <path>: <reason>", the reason being
// the system's text for the error with its first letter in lower case
// ("open /x/auth.json: no such file or directory").
namespace kmr::platform::os {

// The current user's home directory: $HOME when it is set and not empty,
// otherwise the password database's entry for the user; on Windows
// %USERPROFILE%. Fails when none gives one.
Result<std::string> homeDir();

// The home directory the system records for the user, whatever the
// environment says: the password database's entry for the real user; on
// Windows the profile directory registered for the user's account. Fails
// when there is none.
Result<std::string> accountHomeDir();

// The machine's host name, or the system's error.
Result<std::string> hostName();

// The absolute path of the current directory, or the system's error.
Result<std::string> currentDir();

// The value of the environment variable `name`, or nothing when it is unset.
std::optional<std::string> getEnv(std::string_view name);

// The value of the environment variable `name`, or `fallback` when it is
// unset or empty.
std::string getEnvOr(std::string_view name, std::string_view fallback);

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

// Call first thing in main. On Windows, DLLs that the process loads from
// then on come from the system directory only, never from the current
// directory or the one holding kmr.exe (where a downloaded DLL could wait);
// elsewhere it does nothing.
void loadSystemLibrariesOnly();

// Whether the descriptor `fd` (1 for standard output, 2 for standard error)
// is a terminal. Values from outside are escaped before they reach one.
bool isTerminal(int fd);

// kmr's directory in the user's cache: "$XDG_CACHE_HOME/kelmora" when that
// variable holds an absolute path, otherwise "<home>/.cache/kelmora" (on
// Windows "%LOCALAPPDATA%\kelmora"). Fails when no home directory is known.
Result<std::string> cacheDir();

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

// A file read by readPrivateFile, with the time it was last written.
struct PrivateFile {
  std::string contents;
  std::int64_t modifiedNs = 0;
};

// The contents of the file at `path` when it is a regular file (never a
// link, never waited on like a pipe), owned by the user, writable by no one
// else and at most `maxBytes` long. Fails otherwise, or with the system's
// error.
Result<PrivateFile> readPrivateFile(std::string_view path,
                                    std::size_t maxBytes);

// Replaces the file at `path` with `contents`, readable and writable by the
// user alone (0600), atomically (see replaceFile). A link or other
// non-regular entry at `path` is removed first, never written through.
Status writePrivateFile(std::string_view path, std::string_view contents);

// Removes the file (or link) at `path`; fails with "remove <path>: ...".
Status removeFile(std::string_view path);

// The system's text for the error number `errnum` (errno; on Windows the
// code of GetLastError()), its first letter in lower case.
std::string systemErrorText(int errnum);

// "<op> <path>: <systemErrorText(errnum)>", a path longer than
// text::kMaxQuoted bytes quoted and cut (text::boundedPath).
Error pathError(std::string_view op, std::string_view path, int errnum);

// The command line as UTF-8 words, the program name first: `argv` itself on
// POSIX systems; on Windows the process's UTF-16 command line, split by the
// system's rules and converted.
std::vector<std::string> commandLine(int argc, char** argv);

} // namespace kmr::platform::os
