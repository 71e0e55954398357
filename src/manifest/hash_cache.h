#pragma once

#include "manifest/hash_file.h"
#include "platform/base/error.h"
#include "platform/fs/atomic_file.h"
#include "platform/fs/files.h"
#include "platform/fs/private_files.h"
#include "platform/system/os.h"
#include "platform/system/sha256.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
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

// The most files one cache file describes (twice a tree of a million
// files); a larger tree is hashed in full every time.
inline constexpr std::size_t kMaxCacheEntries = std::size_t{1} << 21;

// The longest file key a cache keeps; a file with a longer path is hashed
// every time.
inline constexpr std::size_t kMaxCacheKeyBytes = 4096;

// What one entry of a cache file may take on average: its fixed part (see
// hash_cache.cpp) and 256 bytes of key. A cache file of `count` entries
// holds at most count times this beside its header, so a damaged or hostile
// file costs memory in proportion to the tree it claims to describe, and
// never more than kMaxCacheEntries such entries.
inline constexpr std::size_t kMaxCacheEntryBytes = 76 + 256;

// The size of the checksum that ends a cache file.
inline constexpr std::size_t kHashCacheSumBytes = 8;

// The checksum of the cache file bytes `data` that precede it.
std::uint64_t hashCacheChecksum(std::string_view data);

namespace detail {
// hashCacheChecksum of `length` bytes given in pieces.
class CacheChecksum {
public:
  explicit CacheChecksum(std::size_t length);
  void update(std::string_view bytes);
  std::uint64_t finish();

private:
  void mix(std::uint64_t word);
  std::uint64_t sum_;
  std::array<char, 8> partial_{}; // bytes of a word not yet whole
  std::size_t held_ = 0;
};
} // namespace detail

// The largest cache file of `count` entries for the root `root`.
std::size_t maxCacheBytes(std::size_t count, std::string_view root);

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

namespace detail {
// The bytes of a cache file for `root` holding `entries`, whose keys must be
// distinct and ascending. For tests, which make cache files of their own.
std::string encodeHashCache(std::string_view root,
                            const std::vector<CachedHash>& entries);
} // namespace detail

// Where each entry of the cache file bytes `data` starts, keys ascending;
// nothing when `data` is not a whole, intact cache of this format's version
// for `root`, or is larger than maxCacheBytes allows for its count.
std::optional<std::vector<std::uint32_t>> indexHashCache(std::string_view data,
                                                         std::string_view root);

// The entry of the cache file bytes `data` that starts at `offset` (as
// indexHashCache gave it), its key viewing into `data`.
CachedHash hashCacheEntry(std::string_view data, std::uint32_t offset);

namespace detail {
// The entries of the cache file bytes `data`, their keys viewing into
// `data`; nothing when indexHashCache finds none. For tests.
std::optional<std::vector<CachedHash>> decodeHashCache(std::string_view data,
                                                       std::string_view root);
} // namespace detail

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

  // The digest remembered for the file known as `key` (which must stay valid
  // until save()), when its stamp, just taken, is `stamp` and the cache may
  // answer for it as hash() would; the entry is then kept for the next
  // cache. Nothing when the file is to be hashed. Safe to call from several
  // threads at once.
  std::optional<platform::Sha256::Digest>
  known(std::string_view key, const platform::os::FileStamp& stamp);

  // Whether there is a loaded cache that known() can answer from.
  bool answers() const { return enabled_ && !loaded_.empty(); }

  // Writes the files met since loading as the new cache, unless that would
  // be the loaded cache again. Errors are dropped.
  void save();

private:
  bool settled(const platform::os::FileStamp& stamp,
               std::int64_t momentNs) const;
  // The loaded entry of `key`, or nothing.
  std::optional<std::uint32_t> find(std::string_view key) const;
  platform::Status writeMet(const platform::PieceSink& sink);

  bool enabled_ = false;
  std::string dir_;
  std::string file_;
  std::string root_;
  std::int64_t marginNs_ = 0;
  // When this run began looking at files, by the file system's clock;
  // nothing when it could not be told.
  std::optional<std::int64_t> startedNs_;
  std::int64_t writtenNs_ = 0; // when the loaded cache was written
  std::optional<platform::os::PrivateFile> loadedFile_; // the loaded cache
  std::string_view data_;                               // its bytes
  // Where each of its entries starts, keys ascending: the entries are read
  // in place, never copied.
  std::vector<std::uint32_t> loaded_;
  // The entry the next lookup most likely asks for: files are looked up
  // nearly in key order, so usually the one after the last found.
  mutable std::atomic<std::size_t> hint_{0};

  std::mutex mutex_;
  // What the next cache holds: loaded entries met unchanged, by offset, and
  // files hashed in this run.
  std::vector<std::uint32_t> kept_;
  std::deque<CachedHash> fresh_; // grows without copies of itself
  bool changed_ = false;         // a file was hashed
};

} // namespace kmr::manifest
