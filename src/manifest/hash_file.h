#pragma once

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/fs/files.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kmr::manifest {

struct HashedFile {
  std::string Hash;        // SHA-256, 64 lowercase hex digits
  std::int64_t Size = 0;   // bytes read and hashed
  platform::os::FileId ID; // the file that was read
};

// Told of each piece of a file read for hashing, by its length in bytes.
using ReadProgress = std::function<void(std::int64_t bytes)>;

// Streams the regular file at `path` through SHA-256 once, without holding
// its contents (a link at `path` itself is refused where the system can
// tell, see InputFile::open); `onRead`, when given, is told of every piece
// read, so a large file shows progress while it is hashed. Fails with the file
// system's error ("open <path>: ...", "read <path>: ...", also for a path
// that is no regular file by now), or with "context canceled" as soon as
// `ctx` is cancelled, also in the middle of a large file. Safe to call from
// several threads at once.
platform::Result<HashedFile> hashFile(const platform::Context& ctx,
                                      std::string_view path,
                                      const ReadProgress& onRead = {});

} // namespace kmr::manifest
