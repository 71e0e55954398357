// The cache file, all integers little-endian:
//
//   "kmrhashc"  u32 version  u32 length + root path  u64 count
//   count x { u32 length + key  i64 size  i64 mtime ns  i64 ctime ns
//             u64 inode  u64 device  32-byte SHA-256 digest }
//   u64 checksum of all bytes before it (hashCacheChecksum)
//
// Keys are strictly ascending, so a lookup is a binary search over where
// the entries start: the file, read whole once per run, is the
// table, and only an offset per entry is added to it. The trailing checksum
// turns any damage into an empty cache instead of a wrong hash in a
// deployment. The file is replaced whole by rename, never rewritten in
// place; entries met unchanged are copied into it as the bytes they were.
#include "manifest/hash_cache.h"

#include "platform/fs/private_files.h"
#include "platform/fs/walk.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace kmr::manifest {

namespace os = platform::os;

namespace {

constexpr std::string_view kMagic = "kmrhashc";
constexpr std::uint32_t kVersion = 2;
constexpr std::string_view kExtension = ".hashes";
// The file of the cache directory whose time tells the file system's "now".
constexpr std::string_view kClockFile = ".clock";
constexpr std::size_t kEntryFixedBytes =
    4 + 5 * 8 + platform::Sha256::kDigestSize;
static_assert(kMaxCacheEntryBytes == kEntryFixedBytes + 256);
// Entries are found by 32-bit offsets.
static_assert(kMaxCacheEntries * kMaxCacheEntryBytes + kMaxCacheKeyBytes * 2 <
              (std::uint64_t{1} << 32));
constexpr std::size_t kSumBytes = kHashCacheSumBytes;

void putU32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    out += static_cast<char>((value >> (8 * i)) & 0xff);
  }
}

void putU64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    out += static_cast<char>((value >> (8 * i)) & 0xff);
  }
}

void putText(std::string& out, std::string_view text) {
  putU32(out, static_cast<std::uint32_t>(text.size()));
  out += text;
}

// Takes bytes off the front of a cache file; every read is bounds-checked
// and a failed one leaves the reader failed.
class Reader {
public:
  explicit Reader(std::string_view data) : rest_(data) {}

  bool bytes(std::size_t n, std::string_view& out) {
    if (!ok_ || rest_.size() < n) {
      ok_ = false;
      return false;
    }
    out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return true;
  }
  std::uint64_t uint(std::size_t width) {
    std::string_view raw;
    if (!bytes(width, raw)) {
      return 0;
    }
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) {
      value = (value << 8) | static_cast<unsigned char>(raw[i]);
    }
    return value;
  }
  std::string_view text() {
    std::string_view out;
    bytes(static_cast<std::size_t>(uint(4)), out);
    return out;
  }
  std::size_t left() const { return rest_.size(); }
  const char* at() const { return rest_.data(); }
  bool ok() const { return ok_; }

private:
  std::string_view rest_;
  bool ok_ = true;
};

std::optional<platform::Sha256::Digest> digestOfHex(std::string_view hex) {
  platform::Sha256::Digest digest{};
  if (hex.size() != 2 * digest.size()) {
    return std::nullopt;
  }
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') {
      return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
    }
    return -1;
  };
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = nibble(hex[2 * i]);
    const int low = nibble(hex[2 * i + 1]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    digest[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return digest;
}

// `root` as an absolute, lexically clean path: the name of its cache.
std::optional<std::string> absoluteRoot(std::string_view root) {
  if (root.starts_with('/')) {
    return platform::fs::cleanPath(root);
  }
  auto current = os::currentDir();
  if (!current) {
    return std::nullopt;
  }
  return platform::fs::joinPath(*current, root);
}

// Keeps the cache directory bounded however many directories are deployed:
// the caches written longest ago beyond kMaxCacheFiles go, and so does what
// a killed run left of a cache being written (as large as the cache), once
// it is older than kStaleTempAge at `nowNs` (file system time).
void pruneCaches(const std::string& dir, std::optional<std::int64_t> nowNs) {
  struct Found {
    std::int64_t writtenNs;
    std::string path;
  };
  std::vector<Found> found;
  auto visit = [&](const platform::fs::Entry& entry)
      -> platform::Result<platform::fs::Visit> {
    if (entry.relative == ".") {
      return platform::fs::Visit::Continue;
    }
    const auto tempOf = platform::tempFileTarget(entry.name);
    if (entry.kind == platform::fs::Kind::Regular && tempOf &&
        tempOf->ends_with(kExtension) && nowNs) {
      platform::removeStaleTemp(entry.path, *nowNs);
    } else if (entry.kind == platform::fs::Kind::Regular &&
               entry.name.ends_with(kExtension)) {
      if (auto stamp = os::regularFileStamp(entry.path)) {
        found.push_back(Found{stamp->modifiedNs, std::string(entry.path)});
      }
    }
    return platform::fs::Visit::SkipDir; // only this directory's own files
  };
  // One directory of at most a few hundred files: not worth cancelling.
  if (!platform::fs::walk(platform::Context(), dir, visit) ||
      found.size() <= kMaxCacheFiles) {
    return;
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.writtenNs > b.writtenNs;
  });
  for (std::size_t i = kMaxCacheFiles; i < found.size(); ++i) {
    (void)os::removeFile(found[i].path);
  }
}

} // namespace

std::optional<HashCacheSettings> userHashCache() {
  auto dir = os::cacheDir();
  if (!dir) {
    return std::nullopt;
  }
  return HashCacheSettings{std::move(*dir)};
}

std::string hashCachePath(std::string_view dir, std::string_view root) {
  std::string path(dir);
  path += '/';
  path += platform::sha256Hex(root);
  path += kExtension;
  return path;
}

// Eight bytes at a time, each mixed in with a multiplication: a few
// instructions per word, where a cryptographic digest of a large cache took
// a seventh of a repeat deploy. Damage is all it has to find: whoever can
// write the private cache directory could write any checksum. Words are read
// in the machine's byte order: a cache never leaves the machine.
std::uint64_t hashCacheChecksum(std::string_view data) {
  detail::CacheChecksum sum(data.size());
  sum.update(data);
  return sum.finish();
}

namespace detail {

namespace {
constexpr std::uint64_t kMul = 0x9e3779b97f4a7c15ULL;
} // namespace

CacheChecksum::CacheChecksum(std::size_t length)
    : sum_(0x6a09e667f3bcc909ULL ^ length) {}

void CacheChecksum::mix(std::uint64_t word) {
  sum_ = (sum_ ^ word) * kMul;
  sum_ ^= sum_ >> 29;
}

void CacheChecksum::update(std::string_view bytes) {
  if (held_ > 0) {
    const std::size_t take = std::min(bytes.size(), partial_.size() - held_);
    std::memcpy(partial_.data() + held_, bytes.data(), take);
    held_ += take;
    bytes.remove_prefix(take);
    if (held_ < partial_.size()) {
      return;
    }
    std::uint64_t word = 0;
    std::memcpy(&word, partial_.data(), 8); // the machine's byte order
    mix(word);
    held_ = 0;
  }
  for (; bytes.size() >= 8; bytes.remove_prefix(8)) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data(), 8);
    mix(word);
  }
  std::memcpy(partial_.data(), bytes.data(), bytes.size());
  held_ = bytes.size();
}

std::uint64_t CacheChecksum::finish() {
  std::uint64_t last = 0; // the bytes after the last whole word, or none
  std::memcpy(&last, partial_.data(), held_);
  held_ = 0;
  mix(last);
  sum_ ^= sum_ >> 32;
  return sum_ * kMul;
}

} // namespace detail

namespace {
// The length of a cache file for `root` whose entries take `entriesBytes`.
std::size_t cacheBytes(std::string_view root, std::size_t entriesBytes) {
  return kMagic.size() + 4 + 4 + root.size() + 8 + entriesBytes + kSumBytes;
}
} // namespace

std::size_t maxCacheBytes(std::size_t count, std::string_view root) {
  return cacheBytes(root, count * kMaxCacheEntryBytes);
}

namespace {

void startCache(std::string& out, std::string_view root, std::size_t count) {
  out += kMagic;
  putU32(out, kVersion);
  putText(out, root);
  putU64(out, count);
}

void appendEntry(std::string& out, const CachedHash& entry) {
  putText(out, entry.key);
  putU64(out, static_cast<std::uint64_t>(entry.stamp.size));
  putU64(out, static_cast<std::uint64_t>(entry.stamp.modifiedNs));
  putU64(out, static_cast<std::uint64_t>(entry.stamp.changedNs));
  putU64(out, entry.stamp.inode);
  putU64(out, entry.stamp.device);
  out.append(reinterpret_cast<const char*>(entry.digest.data()),
             entry.digest.size());
}

// The bytes of a cache file of `length` bytes in all (its checksum
// included), handed to a sink in pieces of about a mebibyte as they are
// formed, the checksum computed on the way: a cache of a million files is
// never held whole beside the one it replaces.
class CacheOut {
public:
  CacheOut(std::size_t length, const platform::PieceSink& sink)
      : sum_(length - kSumBytes), sink_(sink) {
    out_.reserve(kPiece + kMaxCacheEntryBytes + kMaxCacheKeyBytes);
  }

  // Where the next bytes are appended.
  std::string& out() { return out_; }

  // Hands over what was appended once it makes a piece.
  platform::Status piece() {
    return out_.size() < kPiece ? platform::Status{} : flush();
  }

  // Appends the checksum and hands over the rest.
  platform::Status finish() {
    sum_.update(out_);
    putU64(out_, sum_.finish());
    return sink_(out_);
  }

private:
  static constexpr std::size_t kPiece = std::size_t{1} << 20;

  platform::Status flush() {
    sum_.update(out_);
    auto sent = sink_(out_);
    out_.clear();
    return sent;
  }

  detail::CacheChecksum sum_;
  const platform::PieceSink& sink_;
  std::string out_;
};

// The key of the entry at `offset` of an indexed cache file.
std::string_view keyAt(std::string_view data, std::uint32_t offset) {
  std::uint32_t length = 0;
  for (int i = 3; i >= 0; --i) {
    length = (length << 8) | static_cast<unsigned char>(data[offset + i]);
  }
  return data.substr(offset + 4, length);
}

std::size_t entryBytes(std::string_view key) {
  return kEntryFixedBytes + key.size();
}

} // namespace

std::string detail::encodeHashCache(std::string_view root,
                                    const std::vector<CachedHash>& entries) {
  std::size_t entriesBytes = 0;
  for (const auto& entry : entries) {
    entriesBytes += entryBytes(entry.key);
  }
  std::string data;
  const platform::PieceSink sink = [&](std::string_view piece) {
    data += piece;
    return platform::Status{};
  };
  CacheOut out(cacheBytes(root, entriesBytes), sink);
  startCache(out.out(), root, entries.size());
  for (const auto& entry : entries) {
    appendEntry(out.out(), entry);
    (void)out.piece();
  }
  (void)out.finish();
  return data;
}

std::optional<std::vector<std::uint32_t>>
indexHashCache(std::string_view data, std::string_view root) {
  if (data.size() < kMagic.size() + kSumBytes) {
    return std::nullopt;
  }
  const std::string_view body = data.substr(0, data.size() - kSumBytes);
  Reader in(body);
  std::string_view magic;
  if (!in.bytes(kMagic.size(), magic) || magic != kMagic ||
      in.uint(4) != kVersion || in.text() != root || !in.ok()) {
    return std::nullopt;
  }
  const std::uint64_t count = in.uint(8);
  // Each entry takes at least its fixed part, and on average no more than
  // its bound: a count beyond either is damage, not a reason to reserve
  // memory.
  if (!in.ok() || count > kMaxCacheEntries ||
      count > in.left() / kEntryFixedBytes ||
      data.size() > maxCacheBytes(static_cast<std::size_t>(count), root)) {
    return std::nullopt;
  }
  Reader trailer(data.substr(body.size()));
  if (trailer.uint(kSumBytes) != hashCacheChecksum(body)) {
    return std::nullopt;
  }
  std::vector<std::uint32_t> offsets;
  offsets.reserve(static_cast<std::size_t>(count));
  std::string_view previous;
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto offset = static_cast<std::uint32_t>(in.at() - data.data());
    const std::string_view key = in.text();
    std::string_view fixed;
    if (!in.bytes(5 * 8 + platform::Sha256::kDigestSize, fixed) ||
        (i > 0 && !(previous < key))) {
      return std::nullopt;
    }
    previous = key;
    offsets.push_back(offset);
  }
  if (in.left() != 0) {
    return std::nullopt;
  }
  return offsets;
}

CachedHash hashCacheEntry(std::string_view data, std::uint32_t offset) {
  Reader in(data.substr(offset));
  CachedHash entry;
  entry.key = in.text();
  entry.stamp.size = static_cast<std::int64_t>(in.uint(8));
  entry.stamp.modifiedNs = static_cast<std::int64_t>(in.uint(8));
  entry.stamp.changedNs = static_cast<std::int64_t>(in.uint(8));
  entry.stamp.inode = in.uint(8);
  entry.stamp.device = in.uint(8);
  std::string_view digest;
  if (in.bytes(entry.digest.size(), digest)) {
    std::memcpy(entry.digest.data(), digest.data(), digest.size());
  }
  return entry;
}

std::optional<std::vector<CachedHash>>
detail::decodeHashCache(std::string_view data, std::string_view root) {
  auto offsets = indexHashCache(data, root);
  if (!offsets) {
    return std::nullopt;
  }
  std::vector<CachedHash> entries;
  entries.reserve(offsets->size());
  for (const std::uint32_t offset : *offsets) {
    entries.push_back(hashCacheEntry(data, offset));
  }
  return entries;
}

HashCache::HashCache(const std::optional<HashCacheSettings>& settings,
                     std::string_view root) {
  if (!settings) {
    return;
  }
  auto absolute = absoluteRoot(root);
  if (!absolute) {
    return;
  }
  enabled_ = true;
  dir_ = settings->dir;
  root_ = std::move(*absolute);
  file_ = hashCachePath(dir_, root_);
  marginNs_ = settings->racyMargin.count();
  // The file alone is not enough: whoever may write to its directory may
  // swap it for another. Checked before the directory is made private.
  const bool trusted = static_cast<bool>(os::checkPrivateDir(dir_));
  // The moment this run begins looking at files, by the clock that stamps
  // them: the file system's, which may be behind this machine's (a network
  // file system, a virtual machine whose clock drifted). By this machine's
  // clock a file written a moment ago could look settled and be remembered.
  // Without that moment no file is remembered in this run.
  if (os::makePrivateDir(dir_)) {
    if (auto now = os::fileSystemNow(dir_ + "/" + std::string(kClockFile))) {
      startedNs_ = *now;
    }
  }
  if (!trusted) {
    return;
  }
  auto read =
      os::readPrivateFile(file_, maxCacheBytes(kMaxCacheEntries, root_));
  if (!read) {
    return; // none yet, or not one to trust: start afresh
  }
  if (auto offsets = indexHashCache(read->contents(), root_)) {
    loaded_ = std::move(*offsets);
    writtenNs_ = read->modifiedNs;
    loadedFile_ = std::move(*read);
    data_ = loadedFile_->contents();
  }
}

bool HashCache::settled(const os::FileStamp& stamp,
                        std::int64_t momentNs) const {
  const std::int64_t before = momentNs - marginNs_;
  return stamp.modifiedNs < before && stamp.changedNs < before;
}

std::optional<std::uint32_t> HashCache::find(std::string_view key) const {
  const std::string_view data = data_;
  const std::size_t likely = hint_.load(std::memory_order_relaxed);
  if (likely < loaded_.size() && keyAt(data, loaded_[likely]) == key) {
    hint_.store(likely + 1, std::memory_order_relaxed);
    return loaded_[likely];
  }
  auto it = std::lower_bound(loaded_.begin(), loaded_.end(), key,
                             [&](std::uint32_t offset, std::string_view k) {
                               return keyAt(data, offset) < k;
                             });
  if (it == loaded_.end() || keyAt(data, *it) != key) {
    return std::nullopt;
  }
  hint_.store(static_cast<std::size_t>(it - loaded_.begin()) + 1,
              std::memory_order_relaxed);
  return *it;
}

std::optional<platform::Sha256::Digest>
HashCache::known(std::string_view key, const os::FileStamp& stamp) {
  if (!enabled_) {
    return std::nullopt;
  }
  const auto offset = find(key);
  if (!offset) {
    return std::nullopt;
  }
  const CachedHash entry = hashCacheEntry(data_, *offset);
  if (entry.stamp != stamp || !settled(stamp, writtenNs_)) {
    return std::nullopt;
  }
  std::lock_guard lock(mutex_);
  kept_.push_back(*offset);
  return entry.digest;
}

platform::Result<HashedFile> HashCache::hash(const platform::Context& ctx,
                                             std::string_view key,
                                             std::string_view path,
                                             const ReadProgress& onRead) {
  if (!enabled_) {
    return hashFile(ctx, path, onRead);
  }
  const auto before = os::regularFileStamp(path);
  if (before) {
    if (const auto digest = known(key, *before)) {
      return HashedFile{platform::toHex(*digest), before->size,
                        os::FileId{before->device, before->inode}};
    }
  }
  auto hashed = hashFile(ctx, path, onRead);
  if (!hashed) {
    return hashed;
  }
  // Remembered only when nothing can have changed unseen: the file was left
  // alone since well before this run began, and after reading it is the
  // same file with the same length as before (a file whose size does not
  // tell its length, as in /proc, never is).
  std::optional<CachedHash> fresh;
  if (before && startedNs_ && before->size == hashed->Size &&
      settled(*before, *startedNs_) && key.size() <= kMaxCacheKeyBytes) {
    const auto after = os::regularFileStamp(path);
    const auto digest = digestOfHex(hashed->Hash);
    if (after && *after == *before && digest) {
      fresh = CachedHash{key, *before, *digest};
    }
  }
  std::lock_guard lock(mutex_);
  changed_ = true;
  if (fresh) {
    fresh_.push_back(*fresh);
  }
  return hashed;
}

// Writes the entries met, ascending by key, each once, to `sink`: the loaded
// ones copied as they were, the fresh ones written. Fails before any byte
// is written when there are too many to keep.
// The two lists are sorted in place and merged as the file is written, so
// that a tree of a million files needs no list of them beside the file.
platform::Status HashCache::writeMet(const platform::PieceSink& sink) {
  std::sort(kept_.begin(), kept_.end(),
            [this](std::uint32_t a, std::uint32_t b) {
              return keyAt(data_, a) < keyAt(data_, b);
            });
  std::sort(
      fresh_.begin(), fresh_.end(),
      [](const CachedHash& a, const CachedHash& b) { return a.key < b.key; });
  // Calls `kept(offset, key)` or `fresh(entry)` for each key once, in order.
  auto merge = [this](const auto& kept, const auto& fresh) {
    std::size_t i = 0;
    std::size_t j = 0;
    std::string_view last;
    bool any = false;
    while (i < kept_.size() || j < fresh_.size()) {
      const bool fromKept =
          j == fresh_.size() ||
          (i < kept_.size() && keyAt(data_, kept_[i]) <= fresh_[j].key);
      const std::string_view key =
          fromKept ? keyAt(data_, kept_[i]) : fresh_[j].key;
      if (!any || key != last) {
        if (fromKept) {
          kept(kept_[i], key);
        } else {
          fresh(fresh_[j]);
        }
        last = key;
        any = true;
      }
      if (fromKept) {
        ++i;
      } else {
        ++j;
      }
    }
  };
  std::size_t count = 0;
  std::size_t entriesBytes = 0;
  merge(
      [&](std::uint32_t, std::string_view key) {
        ++count;
        entriesBytes += entryBytes(key);
      },
      [&](const CachedHash& entry) {
        ++count;
        entriesBytes += entryBytes(entry.key);
      });
  const std::size_t size = cacheBytes(root_, entriesBytes);
  if (count > kMaxCacheEntries || size > maxCacheBytes(count, root_)) {
    return platform::fail("too many files to keep their hashes");
  }
  CacheOut out(size, sink);
  startCache(out.out(), root_, count);
  platform::Status written;
  merge(
      [&](std::uint32_t offset, std::string_view key) {
        if (written) {
          out.out().append(data_.substr(offset, entryBytes(key)));
          written = out.piece();
        }
      },
      [&](const CachedHash& entry) {
        if (written) {
          appendEntry(out.out(), entry);
          written = out.piece();
        }
      });
  if (!written) {
    return written;
  }
  return out.finish();
}

void HashCache::save() {
  if (!enabled_) {
    return;
  }
  std::lock_guard lock(mutex_);
  if (!changed_ && kept_.size() == loaded_.size()) {
    return; // every file came from the cache, and no other file is in it
  }
  if (!os::makePrivateDir(dir_)) {
    return;
  }
  if (os::writePrivateFileWith(file_, [this](const platform::PieceSink& sink) {
        return writeMet(sink);
      })) {
    pruneCaches(dir_, startedNs_);
  }
}

} // namespace kmr::manifest
