#include "platform/fs/input_file.h"

#include <utility>

// What an open file is the same on every system; its system calls are in
// input_file_posix.cpp and input_file_win32.cpp.
namespace kmr::platform {

InputFile::InputFile(InputFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)),
      id_(other.id_) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) {
      closeHandle(handle_);
    }
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
    id_ = other.id_;
  }
  return *this;
}

InputFile::~InputFile() {
  if (handle_ != -1) {
    closeHandle(handle_);
  }
}

} // namespace kmr::platform
