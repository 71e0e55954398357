#include "platform/os.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace kmr::platform::os {

namespace {

std::string reason(int errnum) {
  std::string text = std::system_category().message(errnum);
  if (!text.empty()) {
    text[0] =
        static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

Error pathError(std::string_view op, std::string_view path, int errnum) {
  std::string message(op);
  message += ' ';
  message += path;
  message += ": ";
  message += reason(errnum);
  return Error(std::move(message));
}

Result<std::string> homeDir() {
  if (auto home = getEnv("HOME"); home && !home->empty()) {
    return *home;
  }
  // No $HOME (a service account, a stripped environment): the password
  // database still knows the user's directory.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) ==
          0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != 0) {
    return std::string(found->pw_dir);
  }
  return fail("$HOME is not defined");
}

Result<std::string> hostName() {
  std::vector<char> buffer(256);
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) {
    return fail("hostname: " + reason(errno));
  }
  buffer.back() = 0;
  return std::string(buffer.data());
}

Result<std::string> currentDir() {
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) {
      return fail("getwd: " + reason(errno));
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

Result<std::string> readFile(std::string_view path) {
  const std::string file(path);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return fail(pathError("open", path, errno));
  }
  std::string contents;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      int saved = errno;
      ::close(fd);
      return fail(pathError("read", path, saved));
    }
    if (n == 0) {
      break;
    }
    contents.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return contents;
}

Status makeDirs(std::string_view path, unsigned mode) {
  std::string dir(path);
  while (dir.size() > 1 && dir.back() == '/') {
    dir.pop_back();
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return {};
    }
    return fail(pathError("mkdir", path, ENOTDIR));
  }
  if (auto slash = dir.find_last_of('/');
      slash != std::string::npos && slash > 0) {
    if (auto parent = makeDirs(dir.substr(0, slash), mode); !parent) {
      return parent;
    }
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    int saved = errno;
    // Another process may have made it in the meantime.
    if (isDirectory(dir)) {
      return {};
    }
    return fail(pathError("mkdir", path, saved));
  }
  return {};
}

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

std::vector<std::string> commandLine(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void setUpStandardStreams() {}

} // namespace kmr::platform::os
