/*
 * Opens files and serves their contents and metadata through the descriptor alone; after opening,
 * the path only words errors. open() examines the descriptor with fstat rather than the path, so
 * the file checked is the file later read, even if the path is replaced in between.
 * openUnfollowed() leaves that examination to the caller, through facts(). Calls that a signal
 * interrupts while opening or reading are repeated.
 */
#include "platform/fs/input_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kmr::platform {
namespace {

// Opens `name` for reading, with `flags` added. Without O_NONBLOCK, opening
// a named pipe waits for a writer, for ever and deaf to interrupts, so every
// open is non-blocking; what is found is examined before a byte is read.
int openForReading(const std::string& name, int flags) {
  int fd;
  do {
    fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

} // namespace

Result<InputFile> InputFile::open(std::string_view path, bool followLink) {
  std::string name(path);
  // Only a regular file is read, in blocking mode again.
  const int fd = openForReading(name, O_NOCTTY | (followLink ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    return fail(os::pathError("open", name, errno));
  }
  // From here the object owns the descriptor, so the error returns below close it through the
  // destructor. The name has moved into it, which is why they use path_.
  InputFile file(fd, std::move(name), {});
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return fail(os::pathError("stat", file.path_, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    return fail(os::pathError("read", file.path_, EISDIR));
  }
  if (!S_ISREG(st.st_mode)) {
    return fail(Error("read " + file.path_ + ": not a regular file"));
  }
  // The current flags are fetched first so that only O_NONBLOCK is cleared and the others stay as
  // they are.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(os::pathError("open", file.path_, errno));
  }
  file.id_ = os::FileId{static_cast<std::uint64_t>(st.st_dev),
                        static_cast<std::uint64_t>(st.st_ino)};
  return file;
}

Result<InputFile> InputFile::openUnfollowed(std::string_view path) {
  std::string name(path);
  // O_NOFOLLOW refuses a link.
  const int fd = openForReading(name, O_NOFOLLOW);
  if (fd < 0) {
    return fail(os::pathError("open", name, errno));
  }
  // The descriptor stays non-blocking, and the id stays zero, so the ids of two files opened this
  // way compare equal.
  return InputFile(fd, std::move(name), {});
}

Result<InputFile::Facts> InputFile::facts() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) {
    return fail(os::pathError("stat", path_, errno));
  }
  Facts facts;
  facts.regular = S_ISREG(st.st_mode);
  // Mode 0664 leaves 020 under the mask and counts as writable by others; 0644 leaves 0. The owner
  // is compared with the effective user, not the real one.
  facts.othersMayWrite = st.st_uid != ::geteuid() || (st.st_mode & 022) != 0;
  facts.size = static_cast<std::int64_t>(st.st_size);
  // The seconds are widened to 64 bits before multiplying: 2 s and 5 ns give 2000000005.
  facts.modifiedNs =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
      st.st_mtim.tv_nsec;
  return facts;
}

void InputFile::closeHandle(std::intptr_t handle) {
  ::close(static_cast<int>(handle));
}

Result<std::int64_t> InputFile::size() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) {
    return fail(os::pathError("stat", path_, errno));
  }
  return static_cast<std::int64_t>(st.st_size);
}

Result<std::size_t> InputFile::read(char* buffer, std::size_t size) {
  for (;;) {
    // One call may return fewer bytes than asked for, so callers read on until 0.
    ssize_t n = ::read(static_cast<int>(handle_), buffer, size);
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      return fail(os::pathError("read", path_, errno));
    }
  }
}

Status InputFile::rewind() {
  // lseek returns the new offset, so success here is exactly 0.
  if (::lseek(static_cast<int>(handle_), 0, SEEK_SET) != 0) {
    return fail(os::pathError("seek", path_, errno));
  }
  return {};
}

} // namespace kmr::platform
