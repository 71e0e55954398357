#include "platform/fs/private_files.h"

#include "platform/fs/files.h"
#include "platform/fs/fs_detail.h"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kmr::platform {

namespace {

// Closes a descriptor on every way out.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

} // namespace

Status detail::vetPrivateDir(const std::string& dir) {
  // Vet the directory through one descriptor, so that what is checked is
  // what is changed even if the name is swapped meanwhile.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return fail(os::pathError("open", dir, errno));
  }
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return fail(os::pathError("stat", dir, errno));
  }
  if (st.st_uid != ::geteuid()) {
    return fail(fmt::format("{} is owned by another user", dir));
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    return fail(os::pathError("chmod", dir, errno));
  }
  return {};
}

Status os::checkPrivateDir(std::string_view path) {
  const std::string dir = detail::withoutTrailingSeparators(path);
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

Result<std::int64_t> os::fileSystemNow(std::string_view path) {
  const std::string file(path);
  int fd =
      ::open(file.c_str(),
             O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    return fail(pathError("open", file, errno));
  }
  FdCloser closer{fd};
  // A write makes the file system stamp the file itself, as it stamps the
  // files it holds (over NFS, the server does).
  struct stat st {};
  if (::pwrite(fd, "x", 1, 0) != 1) {
    return fail(pathError("write", file, errno));
  }
  if (::fstat(fd, &st) != 0) {
    return fail(pathError("stat", file, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return fail(fmt::format("{} is not a regular file", file));
  }
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
         st.st_mtim.tv_nsec;
}

} // namespace kmr::platform
