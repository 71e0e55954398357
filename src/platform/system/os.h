#pragma once

#include "platform/base/error.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What kmr needs from the operating system beyond the network and the file
// system (platform/fs): the user's home and cache directories, the host
// name, the current directory, environment variables, the command line and
// whether an output is a terminal.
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

// The system's text for the error number `errnum` (errno; on Windows the
// code of GetLastError()), its first letter in lower case.
std::string systemErrorText(int errnum);

// The command line as UTF-8 words, the program name first: `argv` itself on
// POSIX systems; on Windows the process's UTF-16 command line, split by the
// system's rules and converted.
std::vector<std::string> commandLine(int argc, char** argv);

} // namespace kmr::platform::os
