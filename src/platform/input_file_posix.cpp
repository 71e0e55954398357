/*
 * Reads files through POSIX descriptors and turns failed calls into errors that name the
 * operation, the path and the reason. An InputFile owns its descriptor from open until destruction
 * or a move, and a handle of -1 means it owns none. The path is kept beside it for the messages of
 * later failures.
 */
#include "platform/input_file.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kmr::platform {

namespace {

// "<op> <path>: <reason>", the system's reason with a lower-case first letter.
Error fileError(std::string_view op, std::string_view path, int errnum) {
  std::string reason = std::strerror(errnum);
  if (!reason.empty()) {
    reason[0] =
        static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  std::string message(op);
  message += ' ';
  message += path;
  message += ": ";
  message += reason;
  return Error(std::move(message));
}

} // namespace

Result<InputFile> InputFile::open(std::string_view path) {
  // The system call needs a final null, which a string_view does not promise.
  std::string name(path);
  int fd;
  // A signal can interrupt the call before the file is open; that is no failure, so it is tried
  // again.
  do {
    fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return fail(fileError("open", name, errno));
  }
  return InputFile(fd, std::move(name));
}

// Leaving -1 behind keeps the destructor of `other` from closing the descriptor that now belongs
// here.
InputFile::InputFile(InputFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {
}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  // Without this test a self-assignment would close the descriptor and then keep its number.
  if (this != &other) {
    if (handle_ >= 0) {
      ::close(static_cast<int>(handle_));
    }
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

InputFile::~InputFile() {
  if (handle_ >= 0) {
    ::close(static_cast<int>(handle_));
  }
}

Result<std::int64_t> InputFile::size() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) {
    return fail(fileError("stat", path_, errno));
  }
  return static_cast<std::int64_t>(st.st_size);
}

// May give fewer bytes than `size`, so callers read on until 0, the end of the file. Only an
// interrupted call is repeated.
Result<std::size_t> InputFile::read(char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_), buffer, size);
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      return fail(fileError("read", path_, errno));
    }
  }
}

Status InputFile::rewind() {
  // lseek returns the new offset, so success here is exactly 0; input that cannot seek, such as a
  // pipe, gives the error.
  if (::lseek(static_cast<int>(handle_), 0, SEEK_SET) != 0) {
    return fail(fileError("seek", path_, errno));
  }
  return {};
}

} // namespace kmr::platform
