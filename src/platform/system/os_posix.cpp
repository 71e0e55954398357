/*
 * Answers questions about the process and its account through POSIX calls: home, cache and working
 * directories, host name, environment, terminal and arguments. Lookups that can fail return a
 * Result carrying a message, while getEnv returns an empty optional for an unset variable.
 * cacheDir builds on homeDir, which asks getEnv first and accountHomeDir second, so the password
 * database is read only when HOME is unset or empty.
 */
#include "platform/system/os.h"

#include "platform/fs/fs_detail.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace kmr::platform::os {

std::string systemErrorText(int errnum) {
  std::string text = std::system_category().message(errnum);
  // Only the first letter is lowered, so the text can follow a prefix such as "hostname: ". The
  // unsigned char cast keeps tolower defined for bytes above 127.
  if (!text.empty()) {
    text[0] =
        static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Result<std::string> homeDir() {
  if (auto home = getEnv("HOME"); home && !home->empty()) {
    return *home;
  }
  // No $HOME (a service account, a stripped environment): the password
  // database still knows the user's directory.
  if (auto home = accountHomeDir()) {
    return home;
  }
  return fail("$HOME is not defined");
}

Result<std::string> accountHomeDir() {
  // sysconf returns -1 when there is no fixed limit, hence the 16384-byte fallback. The strings in
  // entry live in this buffer, so pw_dir is copied out before returning.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) ==
          0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != 0) {
    return std::string(found->pw_dir);
  }
  return fail("the password database names no home directory");
}

Result<std::string> hostName() {
  std::vector<char> buffer(256);
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) {
    return fail("hostname: " + systemErrorText(errno));
  }
  // A truncated name may come back unterminated; this last byte was held back from the call to end
  // it.
  buffer.back() = 0;
  return std::string(buffer.data());
}

Result<std::string> currentDir() {
  std::vector<char> buffer(4096);
  // ERANGE means the path did not fit: the buffer grows from 4096 to 8192 and so on.
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) {
      return fail("getwd: " + systemErrorText(errno));
    }
    buffer.resize(buffer.size() * 2);
  }
  return std::string(buffer.data());
}

std::optional<std::string> getEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

void loadSystemLibrariesOnly() {}

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

Result<std::string> cacheDir() {
  // A relative $XDG_CACHE_HOME is invalid and ignored, as the convention
  // asks, rather than resolved against whatever the current directory is.
  if (auto xdg = getEnv("XDG_CACHE_HOME"); xdg && xdg->starts_with('/')) {
    return detail::withoutTrailingSeparators(*xdg) + "/kelmora";
  }
  auto home = homeDir();
  if (!home) {
    return fail(home.error());
  }
  return detail::withoutTrailingSeparators(*home) + "/.cache/kelmora";
}

std::vector<std::string> commandLine(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

} // namespace kmr::platform::os
