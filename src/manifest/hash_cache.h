#pragma once

#include "manifest/hash_file.h"
#include "platform/error.h"
#include "platform/os.h"
#include "platform/sha256.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kmr::manifest {

// How long before a run a file must have been changed last for its hash to
// be kept. File times tick coarsely (some file systems by whole seconds), so
// a file written again within the same tick keeps its times; only a file
// whose times lie well before the moment it was looked at cannot have
// changed unseen since.
inline constexpr std::chrono::nanoseconds kRacyMargin = std::chrono::seconds(3);

// The largest cache file that is read back or written (about half a million
// files); a larger tree is hashed in full every time.
inline constexpr std::size_t kMaxCacheBytes = 64 * 1024 * 1024;

// The most cache files kept in one cache directory, one per deployed
// directory; beyond it, the caches written longest ago are removed.
inline constexpr std::size_t kMaxCacheFiles = 100;

// Where Build keeps the hashes of files between runs.
struct HashCacheSettings {
  std::string dir; // the directory of the cache files, made private on use
  std::chrono::nanoseconds racyMargin = kRacyMargin;
};

// The settings for the user's own cache directory (os::cacheDir), or nothing
// when there is none.
std::optional<HashCacheSettings> userHashCache();

// One remembered file: the file known as `key`, while it has `stamp`, hashes
// to `digest`.
struct CachedHash {
  std::string_view key;
  platform::os::FileStamp stamp;
  platform::Sha256::Digest digest{};
};

// The cache file of the directory `root` (an absolute path) in `dir`: the
// SHA-256 of `root` in hexadecimal, with the extension ".hashes".
std::string hashCachePath(std::string_view dir, std::string_view root);

// The bytes of a cache file for `root` holding `entries`, whose keys must be
// distinct and ascending.
std::string encodeHashCache(std::string_view root,
                            const std::vector<CachedHash>& entries);

// The entries of the cache file bytes `data`, their keys viewing into
// `data`; nothing when `data` is not a whole, intact cache of this format's
// version for `root`.
std::optional<std::vector<CachedHash>> decodeHashCache(std::string_view data,
                                                       std::string_view root);

// The hashes of one directory's files, remembered from the last run and
// collected for the next. A remembered hash is used only for a file that
// still has exactly the stamp it had then (size, times, inode, device) and
// whose times lie safely before the cache was written; every other file is
// hashed. Nothing about the cache ever fails a run: a cache that is missing,
// unreadable, damaged, of another version or open to other users (the file
// or its directory) is treated as empty and replaced.
class HashCache {
public:
  // Hashes every file and keeps nothing.
  HashCache() = default;
  // The cache of the directory `root` in `settings->dir`, or none when
  // `settings` is empty.
  HashCache(const std::optional<HashCacheSettings>& settings,
            std::string_view root);
  HashCache(const HashCache&) = delete;
  HashCache& operator=(const HashCache&) = delete;

  // The hash, size and identity of the file at `path`, known as `key`
  // (which must stay valid until save()), with hashFile's errors; `onRead`
  // is told of what hashFile reads (nothing when the cache answers). Safe
  // to call from several threads at once.
  platform::Result<HashedFile> hash(const platform::Context& ctx,
                                    std::string_view key, std::string_view path,
                                    const ReadProgress& onRead = {});

  // Writes the files met since loading as the new cache, unless that would
  // be the loaded cache again. Errors are dropped.
  void save();

private:
  bool settled(const platform::os::FileStamp& stamp,
               std::int64_t momentNs) const;
  const CachedHash* find(std::string_view key) const;

  bool enabled_ = false;
  std::string dir_;
  std::string file_;
  std::string root_;
  std::int64_t marginNs_ = 0;
  std::int64_t startedNs_ = 0; // when this run began looking at files
  std::int64_t writtenNs_ = 0; // when the loaded cache was written
  std::string data_;           // the loaded cache file
  std::vector<CachedHash> loaded_;

  std::mutex mutex_;
  std::vector<CachedHash> met_; // what the next cache holds
  bool changed_ = false;        // a file was hashed
};

} // namespace kmr::manifest
