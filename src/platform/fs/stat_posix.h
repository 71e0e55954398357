#pragma once

#include "platform/fs/files.h"

#include <cstdint>
#include <sys/stat.h>

// For the POSIX files of the platform layer only: a file's stamp from what
// stat reported.
namespace kmr::platform::detail {

inline std::int64_t nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

inline os::FileStamp stampOf(const struct stat& st) {
  return os::FileStamp{static_cast<std::int64_t>(st.st_size),
                       nanoseconds(st.st_mtim), nanoseconds(st.st_ctim),
                       static_cast<std::uint64_t>(st.st_ino),
                       static_cast<std::uint64_t>(st.st_dev)};
}

} // namespace kmr::platform::detail
