#pragma once

#include "platform/error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kmr::manifest {

struct HashedFile {
  std::string hash;      // SHA-256, 64 lowercase hex digits
  std::int64_t size = 0; // bytes read and hashed
};

// Streams the file at `path` through SHA-256 once, without holding its
// contents. Fails with the file system's error: "open <path>: ..." or
// "read <path>: ...". Safe to call from several threads at once.
platform::Result<HashedFile> hashFile(std::string_view path);

} // namespace kmr::manifest
