#pragma once

#include "platform/error.h"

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

// The machine's host name, or the system's error.
Result<std::string> hostName();

// The absolute path of the current directory, or the system's error.
Result<std::string> currentDir();

// The value of the environment variable `name`, or nothing when it is unset.
std::optional<std::string> getEnv(std::string_view name);

// The whole contents of the file at `path`.
Result<std::string> readFile(std::string_view path);

// Makes the directory `path` and every missing directory above it, each with
// the permission bits `mode` (the file-creation mask applies). Directories
// that exist are left as they are; a path that exists but is no directory
// fails.
Status makeDirs(std::string_view path, unsigned mode);

// Whether the descriptor `fd` (1 for standard output, 2 for standard error)
// is a terminal. Values from outside are escaped before they reach one.
bool isTerminal(int fd);

// "<op> <path>: <reason>" for the system error number `errnum` (errno; on
// Windows the code of GetLastError()).
Error pathError(std::string_view op, std::string_view path, int errnum);

// The command line as UTF-8 words, the program name first: `argv` itself on
// POSIX systems; on Windows the process's UTF-16 command line, split by the
// system's rules and converted.
std::vector<std::string> commandLine(int argc, char** argv);

// Prepares standard output and standard error before anything is written:
// on Windows a console shows UTF-8 text correctly and a pipe or file
// receives the bytes unchanged (no line-feed translation). Nothing to do on
// POSIX systems.
void setUpStandardStreams();

} // namespace kmr::platform::os
