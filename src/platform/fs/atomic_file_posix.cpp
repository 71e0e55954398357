/*
 * Wraps the system calls that create, fill, flush and rename the new file. A WriteHandle here
 * carries a file descriptor, open from createNewFile until closeWriteHandle. The functions
 * returning int give 0 or the errno of the call that failed, while the removals report nothing.
 * Renaming and removing go by name and need no open handle.
 */
#include "platform/fs/fs_detail.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// The system calls under replaceFile (atomic_file.cpp) on POSIX systems.
namespace kmr::platform::detail {

namespace {

int fdOf(WriteHandle handle) { return static_cast<int>(handle); }

// Makes a rename in the directory of `path` durable. A failure here changes
// nothing a reader sees, so it is not reported.
void syncDirectoryOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  // "state.json" gives ".", "/x" gives "/" and "/a/b" gives "/a".
  std::string dir = slash == std::string::npos ? "."
                    : slash == 0               ? "/"
                                               : path.substr(0, slash);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

} // namespace

NewFile createNewFile(const std::string& name, unsigned mode) {
  // O_EXCL refuses a name already taken, even by a link, so no existing file is opened here. The
  // last field of the result tells that case from other errors.
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                  static_cast<mode_t>(mode));
  if (fd < 0) {
    return {kNoWriteHandle, errno, errno == EEXIST};
  }
  return {fd, 0, false};
}

int writeAll(WriteHandle handle, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fdOf(handle), data.data(), data.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return errno;
    }
    // A write may take only a part: if 8 of 100 bytes fit, the other 92 go round again and that
    // call reports the error.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int copyPermissionBits(WriteHandle handle, const std::string& target) {
  // lstat: a link at `target` is no file whose bits count.
  struct stat old {};
  if (::lstat(target.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) {
    return 0;
  }
  // fchmod ignores the creation mask, so 0664 stays 0664 under 022.
  return ::fchmod(fdOf(handle), old.st_mode & 07777) == 0 ? 0 : errno;
}

int truncateToStart(WriteHandle handle) {
  // Cutting the file does not move the offset; without the seek, the next write would leave a gap
  // of zeros before it.
  if (::ftruncate(fdOf(handle), 0) != 0 ||
      ::lseek(fdOf(handle), 0, SEEK_SET) != 0) {
    return errno;
  }
  return 0;
}

int flushToDisk(WriteHandle handle) {
  return ::fsync(fdOf(handle)) == 0 ? 0 : errno;
}

int closeWriteHandle(WriteHandle handle) {
  return ::close(fdOf(handle)) == 0 ? 0 : errno;
}

int replaceWith(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return errno;
  }
  syncDirectoryOf(to);
  return 0;
}

void removeQuietly(const std::string& name) { ::unlink(name.c_str()); }

namespace {
std::int64_t nanosOf(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}
} // namespace

std::optional<std::int64_t> modifiedNsOf(WriteHandle handle) {
  struct stat st {};
  if (::fstat(fdOf(handle), &st) != 0) {
    return std::nullopt;
  }
  return nanosOf(st.st_mtim);
}

void removeIfOlder(const std::string& path, std::int64_t beforeNs) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_uid == ::geteuid() && nanosOf(st.st_mtim) < beforeNs) {
    ::unlink(path.c_str());
  }
}

std::string linkTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    return path;
  }
  // Follows a whole chain of links. It fails for a link that leads nowhere, and `path` then comes
  // back unchanged. The result is allocated by malloc, hence the free below.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    return path;
  }
  std::string target(resolved);
  std::free(resolved);
  return target;
}

} // namespace kmr::platform::detail
