#include "platform/os.h"

#include "platform/input_file.h"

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

Result<std::string> readFile(std::string_view path, std::size_t maxBytes) {
  auto file = InputFile::open(path);
  if (!file) {
    return fail(file.error());
  }
  auto size = file->size();
  if (!size) {
    return fail(size.error());
  }
  if (static_cast<std::uint64_t>(*size) > maxBytes) {
    return fail(pathError("read", path, EFBIG));
  }
  // The file may grow while it is read: the limit holds for what is read.
  std::string contents;
  contents.reserve(static_cast<std::size_t>(*size));
  char chunk[65536];
  for (;;) {
    auto n = file->read(chunk, sizeof chunk);
    if (!n) {
      return fail(n.error());
    }
    if (*n == 0) {
      return contents;
    }
    if (*n > maxBytes - contents.size()) {
      return fail(pathError("read", path, EFBIG));
    }
    contents.append(chunk, *n);
  }
}

Result<FileId> fileId(std::string_view path) {
  const std::string name(path);
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) {
    return fail(pathError("stat", name, errno));
  }
  return FileId{static_cast<std::uint64_t>(st.st_dev),
                static_cast<std::uint64_t>(st.st_ino)};
}

Result<bool> holdsDir(std::string_view dir, std::string_view inner) {
  auto outer = fileId(dir);
  if (!outer) {
    return fail(outer.error());
  }
  // From `inner` up to "/" through the real directories, so that a link or
  // ".." in either path cannot hide that one lies within the other.
  const std::string name(inner);
  char* resolved = ::realpath(name.c_str(), nullptr);
  if (resolved == nullptr) {
    return fail(pathError("realpath", name, errno));
  }
  std::string at(resolved);
  std::free(resolved);
  for (;;) {
    auto id = fileId(at);
    if (!id) {
      return fail(id.error());
    }
    if (*id == *outer) {
      return true;
    }
    if (at == "/") {
      return false;
    }
    const auto slash = at.find_last_of('/');
    at.resize(slash == 0 ? 1 : slash);
  }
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

Status removeIfLink(std::string_view path) {
  std::string name(path);
  while (name.size() > 1 && name.back() == '/') {
    name.pop_back(); // with a trailing "/", lstat would follow the link
  }
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    return {};
  }
  if (::unlink(name.c_str()) != 0 && errno != ENOENT) {
    return fail(pathError("remove", name, errno));
  }
  return {};
}

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

} // namespace kmr::platform::os
