#include "platform/fs/files.h"
#include "platform/fs/stat_posix.h"
#include "platform/system/os_detail.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kmr::platform {

namespace {

fs::Kind kindOfMode(mode_t mode) {
  if (S_ISREG(mode)) {
    return fs::Kind::Regular;
  }
  if (S_ISDIR(mode)) {
    return fs::Kind::Directory;
  }
  if (S_ISLNK(mode)) {
    return fs::Kind::Symlink;
  }
  return fs::Kind::Other;
}

// Closes the directory stream on every way out of listDirectory().
struct DirCloser {
  DIR* dir;
  ~DirCloser() { ::closedir(dir); }
};

os::FileId idOf(const struct stat& st) {
  return os::FileId{static_cast<std::uint64_t>(st.st_dev),
                    static_cast<std::uint64_t>(st.st_ino)};
}

// Opens the directory `name` relative to `at`, a link there not followed;
// opening never waits (a named pipe put in its place).
int openDirectoryAt(int at, const char* name) {
  int fd;
  do {
    fd = ::openat(at, name,
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// What `errno` says after a directory failed to open: something other than
// a directory is there (a link, a file), or the system's own error.
Error openError(const std::string& path, int error) {
  if (error == ELOOP || error == ENOTDIR) {
    return fs::replacedError(path);
  }
  return os::pathError("open", path, error);
}

} // namespace

detail::Directory::Directory(Directory&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)) {}

detail::Directory& detail::Directory::operator=(Directory&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) {
      ::close(static_cast<int>(handle_));
    }
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

detail::Directory::~Directory() {
  if (handle_ != -1) {
    ::close(static_cast<int>(handle_));
  }
}

std::intptr_t detail::Directory::release() {
  return std::exchange(handle_, -1);
}

std::size_t detail::volumeLength(std::string_view) { return 0; }

Result<fs::Kind> detail::examine(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return fail(os::pathError("lstat", path, errno));
  }
  return kindOfMode(st.st_mode);
}

Result<detail::Directory> detail::openRoot(const std::string& clean,
                                           std::size_t trusted) {
  // The part where the user stands is opened as a path; the rest one
  // element at a time below it.
  std::string first =
      trusted == 0 ? std::string(".") : clean.substr(0, trusted);
  int fd;
  do {
    fd = ::open(first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return fail(os::pathError("open", clean, errno));
  }
  Directory dir(fd);
  std::size_t at = trusted;
  while (at < clean.size()) {
    std::size_t end = clean.find('/', at);
    if (end == std::string::npos) {
      end = clean.size();
    }
    const std::string element = clean.substr(at, end - at);
    if (!element.empty()) {
      const int next =
          openDirectoryAt(static_cast<int>(dir.handle()), element.c_str());
      if (next < 0) {
        return fail(openError(clean, errno));
      }
      dir = Directory(next);
    }
    at = end + 1;
  }
  return dir;
}

Result<detail::Directory>
detail::openListed(const std::string& path,
                   const std::optional<os::FileId>& listed) {
  const int fd = openDirectoryAt(AT_FDCWD, path.c_str());
  if (fd < 0) {
    return fail(openError(path, errno));
  }
  Directory dir(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return fail(os::pathError("open", path, errno));
  }
  if (listed && idOf(st) != *listed) {
    return fail(fs::replacedError(path));
  }
  return dir;
}

// Each entry gets its kind from the listing itself; file systems that do not
// report kinds get an examination of the entry. Regular files and
// directories are examined within the open directory for their identity
// (the inode number of a listing is not always the file's own, as on
// overlay file systems).
Result<std::vector<detail::Child>>
detail::listDirectory(Directory open, const std::string& path,
                      bool stampFiles) {
  DIR* dir = ::fdopendir(static_cast<int>(open.handle()));
  if (dir == nullptr) {
    return fail(os::pathError("open", path, errno));
  }
  open.release(); // closedir closes it
  DirCloser closer{dir};
  std::vector<Child> children;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        return fail(os::pathError("readdirent", path, errno));
      }
      break;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") {
      continue;
    }
    const bool examine = entry->d_type == DT_UNKNOWN ||
                         entry->d_type == DT_REG || entry->d_type == DT_DIR;
    fs::Kind kind = fs::Kind::Other;
    std::optional<os::FileStamp> stamp;
    std::optional<os::FileId> id;
    if (examine) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) !=
          0) {
        if (errno == ENOENT) {
          continue; // removed since it was listed
        }
        return fail(os::pathError("lstat", fs::joinPath(path, name), errno));
      }
      kind = kindOfMode(st.st_mode);
      if (kind == fs::Kind::Regular || kind == fs::Kind::Directory) {
        id = idOf(st);
      }
      if (stampFiles && kind == fs::Kind::Regular) {
        stamp = detail::stampOf(st);
      }
    } else if (entry->d_type == DT_LNK) {
      kind = fs::Kind::Symlink;
    }
    children.push_back(Child{std::string(name), kind, stamp, id});
  }
  return children;
}

Status fs::makeNamedPipe(std::string_view path) {
  const std::string name(path);
  if (::mkfifo(name.c_str(), 0600) != 0) {
    return fail(os::pathError("mkfifo", name, errno));
  }
  return {};
}

} // namespace kmr::platform
