#pragma once

#include "manifest/hash_cache.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/fs/files.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kmr::manifest {

// One manifest entry: serialised as {"h": Hash, "size": Size, "type": Type}.
struct File {
  std::string Hash; // SHA-256, 64 lowercase hex digits
  std::int64_t Size = 0;
  std::string Type; // content type
};

// Manifest path ("/" + relative path with "/" separators) -> File.
using Manifest = std::map<std::string, File>;
// Manifest path -> the path through which the walk reached the file on disk.
using LocalPaths = std::map<std::string, std::string>;

struct BuildResult {
  Manifest manifest;
  LocalPaths localPaths;
};

// Told how the hashing of a Build goes, from several threads at once: calls
// must be quick and thread-safe.
class HashObserver {
public:
  virtual ~HashObserver() = default;
  // The walk found one more file that takes part.
  virtual void fileFound() = 0;
  // `bytes` more bytes of the files that take part were hashed: read (a
  // large file a piece at a time, as it is read), or known unchanged from
  // the hash cache.
  virtual void bytesHashed(std::int64_t bytes) = 0;
  // One more file has been hashed; its bytes were all reported before.
  virtual void fileHashed() = 0;
};

// Walks `root` into a manifest and a local-path map. A file that is one of
// `leftOut` (compared by identity, however the walk reaches it) never takes
// part. Fails with the file system's own error (operation and path) for a
// root that cannot be examined, a directory that cannot be listed or a file
// that takes part and cannot be read, or with "context canceled" soon after
// `ctx` is cancelled; the partial maps are then of no use. With `cache`,
// files unchanged since an earlier Build of the same root are not read
// again (see HashCache); the result is the same either way. `observer`,
// when given, is told of every file found and hashed, and of the bytes
// hashed as they are read.
platform::Result<BuildResult>
Build(const platform::Context& ctx, std::string_view root,
      std::span<const platform::os::FileId> leftOut = {},
      const std::optional<HashCacheSettings>& cache = std::nullopt,
      HashObserver* observer = nullptr);

// The distinct hashes of `manifest`, ascending.
std::vector<std::string> Hashes(const Manifest& manifest);

} // namespace kmr::manifest
