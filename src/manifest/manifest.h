#pragma once

#include "manifest/hash_cache.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/fs/files.h"
#include "platform/system/sha256.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kmr::manifest {

// A content's SHA-256 digest, the 32 bytes its hash text spells.
using Digest = platform::Sha256::Digest;

// The hash text of `digest`: 64 lowercase hex digits.
std::string hashText(const Digest& digest);
// Writes the hash text of `digest` into `out` (64 bytes).
void writeHashText(const Digest& digest, char* out);
// The digest whose hash text is `text`; nothing for any other text (upper
// case digits included, which no hash text holds).
std::optional<Digest> digestOf(std::string_view text);

// One manifest entry: serialised as {"h": Hash, "size": Size, "type": Type}.
struct File {
  std::string Hash; // SHA-256, 64 lowercase hex digits
  std::int64_t Size = 0;
  std::string Type; // content type
};

// Manifest path ("/" + relative path with "/" separators) -> File, ascending
// in byte order of the paths. A tree of a million files is a million
// entries, so each is held as one compact record: the path in a shared
// block of text, the digest as its 32 bytes, the size, and the content type
// as an index into the few distinct types. Entries are read as Entry views.
class Manifest {
public:
  // One entry as read: views into the manifest, valid while it lives.
  struct Entry {
    std::string_view path;
    const Digest* digest = nullptr;
    std::int64_t size = 0;
    std::string_view type;
    std::string hash() const { return hashText(*digest); }
    File file() const { return File{hash(), size, std::string(type)}; }
  };

  struct Record;
  // Where a builder fills in an entry appended unhashed: stays valid while
  // more entries are appended. One pointer, as a builder keeps one a file.
  class Pending {
  public:
    std::string_view path() const;
    void fill(const Digest& digest, std::int64_t size) const;
    // Takes the entry out of the manifest.
    void drop() const;

  private:
    friend class Manifest;
    explicit Pending(Record* record) : record_(record) {}
    Record* record_;
  };

  class const_iterator {
  public:
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    Entry operator*() const { return owner_->entry(at_); }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const const_iterator& other) const = default;

  private:
    friend class Manifest;
    const_iterator(const Manifest* owner, std::size_t at)
        : owner_(owner), at_(at) {}
    const Manifest* owner_ = nullptr;
    std::size_t at_ = 0;
  };

  Manifest() = default;
  // Entries given as values (tests, small manifests); paths distinct, hashes
  // hash texts. Throws std::invalid_argument for a hash that is none.
  Manifest(std::initializer_list<std::pair<std::string_view, File>> entries);
  Manifest(const Manifest& other);
  Manifest& operator=(const Manifest& other);
  Manifest(Manifest&&) noexcept = default;
  Manifest& operator=(Manifest&&) noexcept = default;

  std::size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, order_.size()}; }
  // The entry at position `at` of the path order (below size()).
  Entry entry(std::size_t at) const;
  // The position of `path` in the path order, or nothing.
  std::optional<std::size_t> find(std::string_view path) const;
  bool contains(std::string_view path) const { return find(path).has_value(); }
  // The entry of `path` as a value; throws std::out_of_range when absent.
  File at(std::string_view path) const;

  // Building: append() adds an entry of `path` (distinct from every other)
  // and content type `type`, its digest and size filled in later through
  // the Pending (which can also drop it again); seal() puts the entries
  // in path order. Reading is for sealed manifests only.
  Pending append(std::string_view path, std::string_view type);
  void seal();

  bool operator==(const Manifest& other) const;

  struct Record {
    Digest digest{};
    std::int64_t size = 0;
    const char* path = nullptr;
    std::uint32_t pathSize = 0;
    std::uint32_t type = 0; // kDropped for an entry taken out
  };

private:
  static constexpr std::uint32_t kDropped = 0xffffffffU;

  std::string_view pathOf(const Record& record) const {
    return {record.path, record.pathSize};
  }
  const char* keep(std::string_view text);
  std::uint32_t typeIndex(std::string_view type);

  // Records in the order appended; a deque, so that a record stays put
  // (and can be filled in) while more are appended.
  std::deque<Record> records_;
  // Positions in records_, ascending by path (after seal()).
  std::vector<std::uint32_t> order_;
  // The paths' text, in blocks that never move.
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t blockLeft_ = 0;
  char* blockNext_ = nullptr;
  // The distinct content types.
  std::deque<std::string> types_;
  std::unordered_map<std::string_view, std::uint32_t> typeIndex_;
};

// Manifest path -> the path through which the walk reached the file on disk:
// the root as the walker wrote it, joined with the relative path in the
// platform's own separators. It answers for the keys of the manifest it
// came with; nothing is held per file.
class LocalPaths {
public:
  LocalPaths() = default;
  // `base` is what comes before the relative path: the root with a
  // separator after it, or empty for the current directory.
  // `separator` is the platform's, put for each "/" of a relative path.
  LocalPaths(std::string base, char separator)
      : base_(std::move(base)), separator_(separator) {}
  // The local path of the manifest path `path`.
  std::string at(std::string_view path) const;
  const std::string& base() const { return base_; }
  bool operator==(const LocalPaths& other) const = default;

private:
  std::string base_;
  char separator_ = '/';
};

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
// that takes part and cannot be read; with fs::replacedError() for a file
// or directory found replaced (by a link, say) between the listing and the
// opening; with loadIgnore's error for an ignore file too large to read; or
// with "context canceled" soon after `ctx` is cancelled; the partial maps
// are then of no use. With `cache`,
// files unchanged since an earlier Build of the same root are not read
// again (see HashCache); the result is the same either way. `observer`,
// when given, is told of every file found and hashed, and of the bytes
// hashed as they are read.
platform::Result<BuildResult>
Build(const platform::Context& ctx, std::string_view root,
      std::span<const platform::os::FileId> leftOut = {},
      const std::optional<HashCacheSettings>& cache = std::nullopt,
      HashObserver* observer = nullptr);

// The distinct hashes of `manifest`, ascending, as digests (the byte order
// of digests is the order of their hash texts).
std::vector<Digest> Hashes(const Manifest& manifest);

} // namespace kmr::manifest
