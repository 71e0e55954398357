#include "platform/system/os.h"

#include "platform/fs/atomic_file.h"
#include "platform/fs/input_file.h"
#include "platform/system/os_detail.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace kmr::platform::os {

namespace {

std::string withoutTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
  }
  return std::string(path);
}

std::int64_t nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// Closes a descriptor on every way out.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

std::string systemErrorText(int errnum) {
  std::string text = std::system_category().message(errnum);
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
  buffer.back() = 0;
  return std::string(buffer.data());
}

Result<std::string> currentDir() {
  std::vector<char> buffer(4096);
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

void loadSystemLibrariesOnly() {}

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

Result<std::string> cacheDir() {
  // A relative $XDG_CACHE_HOME is invalid and ignored, as the convention
  // asks, rather than resolved against whatever the current directory is.
  if (auto xdg = getEnv("XDG_CACHE_HOME"); xdg && xdg->starts_with('/')) {
    return withoutTrailingSlashes(*xdg) + "/kelmora";
  }
  auto home = homeDir();
  if (!home) {
    return fail(home.error());
  }
  return withoutTrailingSlashes(*home) + "/.cache/kelmora";
}

Status makePrivateDir(std::string_view path) {
  const std::string dir = withoutTrailingSlashes(path);
  if (auto made = makeDirs(dir, 0700); !made) {
    return made;
  }
  // Vet the directory through one descriptor, so that what is checked is
  // what is changed even if the name is swapped meanwhile.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return fail(pathError("open", dir, errno));
  }
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return fail(pathError("stat", dir, errno));
  }
  if (st.st_uid != ::geteuid()) {
    return fail(fmt::format("{} is owned by another user", dir));
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    return fail(pathError("chmod", dir, errno));
  }
  return {};
}

Status checkPrivateDir(std::string_view path) {
  const std::string dir = withoutTrailingSlashes(path);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return fail(pathError("lstat", dir, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return fail(fmt::format("{} is not a directory", dir));
  }
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return fail(fmt::format("{} is open to other users", dir));
  }
  return {};
}

std::optional<FileStamp> regularFileStamp(std::string_view path) {
  struct stat st {};
  if (::lstat(std::string(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return FileStamp{static_cast<std::int64_t>(st.st_size),
                   nanoseconds(st.st_mtim), nanoseconds(st.st_ctim),
                   static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_dev)};
}

Result<PrivateFile> readPrivateFile(std::string_view path,
                                    std::size_t maxBytes) {
  const std::string file(path);
  // O_NOFOLLOW refuses a link; O_NONBLOCK keeps a named pipe from holding
  // the open, and the type check below refuses it.
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return fail(pathError("open", file, errno));
  }
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return fail(pathError("stat", file, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return fail(fmt::format("{} is not a regular file", file));
  }
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return fail(fmt::format("{} is open to other users", file));
  }
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    return fail(fmt::format("{} is larger than {} bytes", file, maxBytes));
  }
  PrivateFile out;
  out.modifiedNs = nanoseconds(st.st_mtim);
  // One byte more than fstat gave shows a file that grew meanwhile.
  out.contents.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t filled = 0;
  while (filled < out.contents.size()) {
    ssize_t n =
        ::read(fd, out.contents.data() + filled, out.contents.size() - filled);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return fail(pathError("read", file, errno));
    }
    if (n == 0) {
      break;
    }
    filled += static_cast<std::size_t>(n);
  }
  if (filled > static_cast<std::size_t>(st.st_size)) {
    return fail(fmt::format("{} grew while it was read", file));
  }
  out.contents.resize(filled);
  return out;
}

Status removeFile(std::string_view path) {
  const std::string file(path);
  if (::unlink(file.c_str()) != 0) {
    return fail(pathError("remove", file, errno));
  }
  return {};
}

Status writePrivateFile(std::string_view path, std::string_view contents) {
  const std::string file(path);
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (auto removed = removeFile(file); !removed) {
      return removed;
    }
  }
  return replaceFile(file, contents, 0600, FileBits::Exactly, Links::Replace);
}
std::vector<std::string> commandLine(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

} // namespace kmr::platform::os

namespace kmr::platform::detail {

Result<std::string> realPath(std::string_view path) {
  const std::string name(path);
  char* resolved = ::realpath(name.c_str(), nullptr);
  if (resolved == nullptr) {
    return fail(os::pathError("realpath", name, errno));
  }
  std::string real(resolved);
  std::free(resolved);
  return real;
}

bool toParent(std::string& path) {
  if (path == "/") {
    return false;
  }
  const auto slash = path.find_last_of('/');
  path.resize(slash == 0 ? 1 : slash);
  return true;
}

} // namespace kmr::platform::detail
