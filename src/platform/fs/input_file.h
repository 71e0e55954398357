#pragma once

#include "platform/base/error.h"
#include "platform/fs/files.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kmr::platform {

// A regular file opened for reading, closed when the object goes away.
// Errors read "<operation> <path>: <reason>" ("open /x/a.css: no such file or
// directory").
class InputFile {
public:
  // Opens `path` for reading. Opening never waits: a named pipe, a device or
  // a socket found there is refused ("read <path>: not a regular file"), and
  // so is a directory ("read <path>: is a directory"). Without
  // `followLink`, a link at `path` itself is refused on POSIX systems ("open
  // <path>: too many levels of symbolic links"); on Windows it is followed
  // all the same (a cloud file is a reparse point read through its sync
  // client), and the caller compares id() with what it expects.
  static Result<InputFile> open(std::string_view path, bool followLink = true);

  // Opens the entry at `path` itself for reading, whatever kind of file it
  // is, so that facts() can tell: a link there is refused ("open <path>:
  // ..."), never followed, and opening never waits. id() is not known.
  static Result<InputFile> openUnfollowed(std::string_view path);

  // What the open file's own metadata says of it.
  struct Facts {
    bool regular = false;
    // Owned by another user, or writable by group or others (never on
    // Windows, where a file has the access rules of its directory).
    bool othersMayWrite = false;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0; // since the epoch
  };
  // The facts, or "stat <path>: ...".
  Result<Facts> facts() const;

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // The size of the open file, from its own metadata (not from the path,
  // which may meanwhile name another file).
  Result<std::int64_t> size() const;

  // Reads up to `size` bytes into `buffer`: the number read, 0 at the end of
  // the file, or the error.
  Result<std::size_t> read(char* buffer, std::size_t size);

  // Moves back to the first byte, so that the contents can be read again.
  Status rewind();

  const std::string& path() const { return path_; }

  // The identity of the open file, whatever `path` names by now.
  const os::FileId& id() const { return id_; }

private:
  InputFile(std::intptr_t handle, std::string path, os::FileId id)
      : handle_(handle), path_(std::move(path)), id_(id) {}
  // Closes the system's descriptor or handle (input_file_posix.cpp,
  // input_file_win32.cpp).
  static void closeHandle(std::intptr_t handle);
  // The system's descriptor or handle; -1 when there is none.
  std::intptr_t handle_ = -1;
  std::string path_;
  os::FileId id_;
};

} // namespace kmr::platform
