#include "platform/fs/atomic_file.h"

#include "platform/system/os.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// A file is replaced in four steps: a temporary file is created beside it
// (same directory, so the rename cannot cross file systems), filled and
// flushed with fsync, closed, and renamed over the old name. rename() swaps
// the directory entry in one step, so a reader, a crash or a full disk never
// leaves a truncated file behind; the worst case is a stray temporary file,
// which every failure path removes.
namespace kmr::platform {

namespace {

// Removes the temporary file unless the rename has consumed it.
class TempFile {
public:
  TempFile(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  ~TempFile() {
    closeFd();
    if (!renamed_) {
      ::unlink(name_.c_str());
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  // Closes the descriptor; false (with errno set) when close reports an error.
  bool closeFd() {
    if (fd_ < 0) {
      return true;
    }
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }
  void markRenamed() { renamed_ = true; }

private:
  std::string name_;
  int fd_;
  bool renamed_ = false;
};

std::string tempName(const std::string& target) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  auto slash = target.find_last_of('/');
  std::string dir =
      slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string base =
      slash == std::string::npos ? target : target.substr(slash + 1);
  return fmt::format("{}.{}.tmp-{:016x}", dir, base, random());
}

Result<TempFile> createTemp(const std::string& target, unsigned mode) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string name = tempName(target);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                    static_cast<mode_t>(mode));
    if (fd >= 0) {
      return Result<TempFile>(std::in_place, std::move(name), fd);
    }
    if (errno != EEXIST) {
      return fail(os::pathError("open", target, errno));
    }
  }
  return fail(os::pathError("open", target, EEXIST));
}

Status writeAll(int fd, std::string_view contents, const std::string& target) {
  while (!contents.empty()) {
    ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return fail(os::pathError("write", target, errno));
    }
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Makes the rename itself durable. A failure here changes nothing a reader
// sees, so it is not reported.
void syncDirectory(const std::string& target) {
  auto slash = target.find_last_of('/');
  std::string dir = slash == std::string::npos ? "."
                    : slash == 0               ? "/"
                                               : target.substr(0, slash);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// The file a symbolic link at `path` leads to, so that replacing it keeps
// the link (a credentials file kept with the user's other settings, say);
// `path` itself when it is no link or leads nowhere.
std::string resolveLink(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    return path;
  }
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    return path;
  }
  std::string target(resolved);
  std::free(resolved);
  return target;
}

} // namespace

Status replaceFile(std::string_view path, std::string_view contents,
                   unsigned mode, FileBits bits, Links links) {
  const std::string target = links == Links::Follow
                                 ? resolveLink(std::string(path))
                                 : std::string(path);
  // The temporary file is created with `mode` itself, so a secret is never
  // readable by others, not even for a moment.
  auto temp = createTemp(target, mode);
  if (!temp) {
    return fail(temp.error());
  }
  struct stat old {};
  // lstat: with Links::Replace a link at `target` is no file whose bits
  // count; with Links::Follow `target` is no link any more.
  if (bits == FileBits::KeepExisting && ::lstat(target.c_str(), &old) == 0 &&
      S_ISREG(old.st_mode)) {
    if (::fchmod(temp->fd(), old.st_mode & 07777) != 0) {
      return fail(os::pathError("chmod", target, errno));
    }
  }
  if (auto written = writeAll(temp->fd(), contents, target); !written) {
    return written;
  }
  if (::fsync(temp->fd()) != 0) {
    return fail(os::pathError("sync", target, errno));
  }
  if (!temp->closeFd()) {
    return fail(os::pathError("close", target, errno));
  }
  if (::rename(temp->name().c_str(), target.c_str()) != 0) {
    return fail(os::pathError("rename", target, errno));
  }
  temp->markRenamed();
  syncDirectory(target);
  return {};
}

} // namespace kmr::platform
