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

InputFile::Mapping::Mapping(Mapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

InputFile::Mapping& InputFile::Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) {
      unmap(data_, size_);
    }
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

InputFile::Mapping::~Mapping() {
  if (data_ != nullptr) {
    unmap(data_, size_);
  }
}

} // namespace kmr::platform
