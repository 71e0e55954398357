// How Build works: the calling thread walks the tree and takes every
// decision (skipped directories, ignore rules, secrets, content types) in
// walk order, appending each file that takes part to the manifest unhashed.
// When there is a hash cache, the walk examines each file as it lists its
// directory, and a file the cache answers for is filled in there and then.
// Hashing, the expensive part, runs on worker threads that take the other
// appended files from a queue in the same order; the calling thread joins
// them when its walk is over. Manifest records never move while more are
// appended, so a worker can fill in the record it was given while the walk
// appends others. The manifest is put in path order at the end (the walk's
// order is by name within each directory, which is not the order of the
// whole paths: "/a.txt" sorts before "/a/b").
//
// A file is known to be one of the files left out once the walk examined
// it, or else once it is open: such a file is then marked when hashed and
// dropped from the manifest after the workers have ended.
//
// The outcome is the single-threaded walk's: the first error in walk order
// wins. A file that fails to hash stops the walk (entries after it cannot
// matter any more) and makes workers pass over later files; a walk error
// counts only when no file entered before it failed.
#include "manifest/manifest.h"

#include "manifest/content_types.h"
#include "manifest/hash_cache.h"
#include "manifest/hash_file.h"
#include "manifest/ignore_rules.h"
#include "manifest/secret_files.h"
#include "platform/fs/walk.h"
#include "platform/text/text.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fmt/format.h>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace kmr::manifest {

namespace fs = platform::fs;

namespace {

// Directories never entered, wherever they are (the root excepted); names
// compared exactly.
constexpr std::array<std::string_view, 5> skipDirs = {
    "node_modules", ".git", ".kmr", ".next", ".kelmora"};

bool isSkipDir(std::string_view name) {
  return std::find(skipDirs.begin(), skipDirs.end(), name) != skipDirs.end();
}

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// Files waiting to be hashed, in walk order.
class HashQueue {
public:
  HashQueue(const platform::Context& ctx,
            std::span<const platform::os::FileId> leftOut, HashCache& cache,
            HashObserver* observer, const LocalPaths& localPaths)
      : ctx_(ctx), leftOut_(leftOut), cache_(cache), observer_(observer),
        localPaths_(localPaths) {}

  // Queues `entry`, whose file the walk listed with the identity `listed`
  // when it told one.
  void push(Manifest::Pending entry, const platform::os::FileId* listed) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(Job{entry, listed ? *listed : platform::os::FileId{},
                          listed != nullptr, false});
    }
    ready_.notify_one();
  }

  // No more files will come; work() returns once the queue is drained.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return jobs_.size();
  }

  // The position of the first file that failed so far, or kNone.
  std::size_t firstFailed() const {
    return firstFailed_.load(std::memory_order_acquire);
  }

  // Hashes queued files until the queue is closed and drained.
  void work() {
    std::int64_t reported = 0; // bytes of the current file told so far
    ReadProgress onRead;
    if (observer_ != nullptr) {
      onRead = [this, &reported](std::int64_t bytes) {
        reported += bytes;
        observer_->bytesHashed(bytes);
      };
    }
    for (;;) {
      std::size_t index;
      Job* job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return next_ < jobs_.size() || closed_; });
        if (next_ == jobs_.size()) {
          return;
        }
        index = next_++;
        job = &jobs_[index]; // deque elements stay put as others are added
      }
      if (index > firstFailed()) {
        continue; // an earlier file failed: this one cannot matter
      }
      reported = 0;
      const std::string path = localPaths_.at(job->entry.path());
      auto hashed = cache_.hash(ctx_, job->entry.path(), path, onRead);
      if (!hashed) {
        // A link put in its place is refused as one: what matters is that
        // another file is there by now.
        auto there = platform::os::fileId(path);
        recordFailure(index, job->identified && there && *there != job->listed
                                 ? fs::replacedError(path)
                                 : hashed.error());
        continue;
      }
      // The file is opened by its path: another file there by now, or a
      // link put in the place of a directory above it, is not what was
      // listed and is never taken in.
      if (job->identified && hashed->ID != job->listed) {
        recordFailure(index, fs::replacedError(path));
        continue;
      }
      job->leftOut = std::find(leftOut_.begin(), leftOut_.end(), hashed->ID) !=
                     leftOut_.end();
      auto digest = digestOf(hashed->Hash);
      if (!digest) {
        recordFailure(index, platform::Error(fmt::format(
                                 "hashing {}: not a SHA-256 digest", path)));
        continue;
      }
      job->entry.fill(*digest, hashed->Size);
      if (observer_ != nullptr) {
        // What the cache answered for was not read.
        if (hashed->Size > reported) {
          observer_->bytesHashed(hashed->Size - reported);
        }
        observer_->fileHashed();
      }
    }
  }

  // Drops the files left out from the manifest (after work() has ended
  // everywhere).
  void dropLeftOut() {
    for (const Job& job : jobs_) {
      if (job.leftOut) {
        job.entry.drop();
      }
    }
  }

  // Frees the queue (after dropLeftOut); errors stay.
  void release() { std::deque<Job>().swap(jobs_); }

  // The error of the file at `index` (after work() has ended everywhere).
  const platform::Error& error(std::size_t index) const {
    return errors_.at(index);
  }

private:
  // One a file of the tree: kept small.
  struct Job {
    Manifest::Pending entry;
    platform::os::FileId listed;
    bool identified;
    bool leftOut;
  };

  void recordFailure(std::size_t index, platform::Error error) {
    {
      std::lock_guard lock(mutex_);
      errors_.emplace(index, std::move(error));
    }
    std::size_t seen = firstFailed_.load(std::memory_order_relaxed);
    while (index < seen && !firstFailed_.compare_exchange_weak(
                               seen, index, std::memory_order_acq_rel)) {
    }
  }

  const platform::Context& ctx_;
  std::span<const platform::os::FileId> leftOut_;
  HashCache& cache_;
  HashObserver* observer_;
  const LocalPaths& localPaths_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  std::map<std::size_t, platform::Error> errors_; // of files that failed
  std::size_t next_ = 0;
  bool closed_ = false;
  std::atomic<std::size_t> firstFailed_{kNone};
};

// Worker threads for the queue. On the way out, also an unexpected one, the
// queue is closed so that they end, and they are joined.
class Workers {
public:
  explicit Workers(HashQueue& queue) : queue_(queue) {
    const unsigned count =
        std::clamp(std::thread::hardware_concurrency(), 1U, 16U);
    for (unsigned i = 0; i < count; ++i) {
      try {
        threads_.emplace_back([&queue] { queue.work(); });
      } catch (const std::system_error&) {
        break; // fewer threads; the calling thread still works too
      }
    }
  }
  ~Workers() {
    queue_.close();
    for (auto& thread : threads_) {
      thread.join();
    }
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

private:
  HashQueue& queue_;
  std::vector<std::thread> threads_;
};

// Whether `path` is `base` followed by `relative` with each "/" written as
// `separator`.
bool joins(std::string_view path, std::string_view base,
           std::string_view relative, char separator) {
  if (path.size() != base.size() + relative.size() ||
      path.substr(0, base.size()) != base) {
    return false;
  }
  for (std::size_t i = 0; i < relative.size(); ++i) {
    const char want = relative[i] == '/' ? separator : relative[i];
    if (path[base.size() + i] != want) {
      return false;
    }
  }
  return true;
}

// Sets `paths` from the walker's first file `entry` (what comes before
// relative paths) when `known` is false; then whether `entry` is that base
// joined with its relative path in the platform's separators. `paths` is
// set before any file is queued and never changes after.
bool learnBase(const fs::Entry& entry, bool& known, LocalPaths& paths) {
  static const char separator = fs::joinPath("a", "b")[1];
  if (!known) {
    if (entry.path.size() < entry.relative.size()) {
      return false;
    }
    paths = LocalPaths(std::string(entry.path.substr(
                           0, entry.path.size() - entry.relative.size())),
                       separator);
    known = true;
  }
  return joins(entry.path, paths.base(), entry.relative, separator);
}

} // namespace

platform::Result<BuildResult>
Build(const platform::Context& ctx, std::string_view root,
      std::span<const platform::os::FileId> leftOut,
      const std::optional<HashCacheSettings>& cache, HashObserver* observer) {
  auto loaded = loadIgnore(root, &ctx);
  if (!loaded) {
    return platform::fail(loaded.error());
  }
  const IgnoreSet ignore = std::move(*loaded);
  if (ctx.done()) {
    return platform::fail(platform::Context::canceledError());
  }
  BuildResult result;
  HashCache hashes(cache, root);
  bool baseKnown = false; // localPaths set from the first file
  HashQueue queue(ctx, leftOut, hashes, observer, result.localPaths);

  std::string key; // of the file visited, formed in place
  // A type goes by the extension alone, and the files of a folder mostly
  // share theirs: the last answer is kept.
  std::string lastExtension;
  std::string lastType;
  auto typeOf = [&](std::string_view relative) -> const std::string& {
    const std::string_view extension = extensionOf(relative);
    if (lastType.empty() || extension != lastExtension) {
      lastType = ContentType(relative);
      lastExtension = extension;
    }
    return lastType;
  };
  auto visit = [&](const fs::Entry& entry) -> platform::Result<fs::Visit> {
    if (queue.firstFailed() != kNone) {
      return fs::Visit::Stop;
    }
    if (entry.relative == ".") {
      return fs::Visit::Continue; // the root itself is never recorded
    }
    // Matching against many rules may have been cut short by cancellation:
    // its answer then counts for nothing.
    if (entry.kind == fs::Kind::Directory) {
      const bool skip =
          isSkipDir(entry.name) || ignore.match(entry.relative, true, &ctx);
      if (ctx.done()) {
        return platform::fail(platform::Context::canceledError());
      }
      return skip ? fs::Visit::SkipDir : fs::Visit::Continue;
    }
    // Links and special files are never followed or opened; neither are
    // ignored files, the root's own ignore file and secrets.
    if (entry.kind != fs::Kind::Regular ||
        ignore.match(entry.relative, false, &ctx) ||
        entry.relative == ".kmrignore" || isSecretFile(entry.name)) {
      return fs::Visit::Continue;
    }
    if (ctx.done()) {
      return platform::fail(platform::Context::canceledError());
    }
    // The local path is not kept: it is the root as the walker wrote it and
    // the relative path in the platform's separators, checked here.
    if (!learnBase(entry, baseKnown, result.localPaths)) {
      return platform::fail(fmt::format(
          "walking {}: the path {} does not end in its relative path",
          platform::text::boundedPath(root),
          platform::text::boundedPath(entry.path)));
    }
    // A file the walk stamped is known by its identity already: one of the
    // files left out is never taken in, and one the cache answers for needs
    // no worker.
    const platform::os::FileStamp* stamp = entry.stamp;
    if (stamp != nullptr &&
        std::find(leftOut.begin(), leftOut.end(),
                  platform::os::FileId{stamp->device, stamp->inode}) !=
            leftOut.end()) {
      return fs::Visit::Continue;
    }
    key.assign("/");
    key += entry.relative;
    auto file = result.manifest.append(key, typeOf(entry.relative));
    if (observer != nullptr) {
      observer->fileFound(); // before a worker can report it hashed
    }
    if (stamp != nullptr) {
      if (auto digest = hashes.known(file.path(), *stamp)) {
        file.fill(*digest, stamp->size);
        if (observer != nullptr) {
          observer->bytesHashed(stamp->size);
          observer->fileHashed();
        }
        return fs::Visit::Continue;
      }
    }
    queue.push(file, entry.id);
    return fs::Visit::Continue;
  };

  platform::Status walked;
  std::size_t walkErrorAt = kNone;
  {
    Workers workers(queue);
    walked = fs::walk(ctx, root, visit,
                      fs::WalkOptions{.stampFiles = hashes.answers()});
    if (!walked) {
      walkErrorAt = queue.size();
    }
    queue.close();
    queue.work();
  }
  const std::size_t failed = queue.firstFailed();
  if (failed != kNone && failed < walkErrorAt) {
    return platform::fail(queue.error(failed));
  }
  if (!walked) {
    return platform::fail(walked.error());
  }
  // The queue goes before the cache is written: at a million files both
  // are large. The keys the cache refers to stay in the manifest.
  queue.dropLeftOut();
  queue.release();
  hashes.save();
  result.manifest.seal();
  return result;
}

// Digests are spread evenly over their values, so they are sorted by
// placing each in one of about as many buckets as there are digests (by
// its leading bits, at most 16 of them) and sorting the few in each: a
// repeat deploy of a large tree spent more on a comparison sort of them
// than on anything but examining its files.
std::vector<Digest> Hashes(const Manifest& manifest) {
  const std::size_t count = manifest.size();
  unsigned bits = 0;
  while (bits < 16 && (std::size_t{1} << bits) < count) {
    ++bits;
  }
  auto bucketOf = [bits](const Digest& digest) -> std::size_t {
    const unsigned lead = (unsigned{digest[0]} << 8) | digest[1];
    return lead >> (16 - bits);
  };
  std::vector<std::uint32_t> starts((std::size_t{1} << bits) + 1, 0);
  for (const Manifest::Entry entry : manifest) {
    ++starts[bucketOf(*entry.digest) + 1];
  }
  for (std::size_t i = 1; i < starts.size(); ++i) {
    starts[i] += starts[i - 1];
  }
  std::vector<Digest> digests(count);
  {
    std::vector<std::uint32_t> next(starts.begin(), starts.end() - 1);
    for (const Manifest::Entry entry : manifest) {
      digests[next[bucketOf(*entry.digest)]++] = *entry.digest;
    }
  }
  for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
    std::sort(digests.begin() + starts[i], digests.begin() + starts[i + 1]);
  }
  digests.erase(std::unique(digests.begin(), digests.end()), digests.end());
  digests.shrink_to_fit();
  return digests;
}

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;
}

// Paths are kept in blocks of this size; a longer path gets one of its own.
constexpr std::size_t kBlockSize = 256 * 1024;
} // namespace

void writeHashText(const Digest& digest, char* out) {
  for (std::uint8_t byte : digest) {
    *out++ = kHexDigits[byte >> 4];
    *out++ = kHexDigits[byte & 0xf];
  }
}

std::string hashText(const Digest& digest) {
  std::string text(digest.size() * 2, '\0');
  writeHashText(digest, text.data());
  return text;
}

std::optional<Digest> digestOf(std::string_view text) {
  Digest digest{};
  if (text.size() != digest.size() * 2) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = hexValue(text[2 * i]);
    const int low = hexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    digest[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return digest;
}

Manifest::Manifest(
    std::initializer_list<std::pair<std::string_view, File>> entries) {
  for (const auto& [path, file] : entries) {
    auto digest = digestOf(file.Hash);
    if (!digest) {
      throw std::invalid_argument("not a hash text: " + file.Hash);
    }
    append(path, file.Type).fill(*digest, file.Size);
  }
  seal();
}

Manifest::Manifest(const Manifest& other) { *this = other; }

Manifest& Manifest::operator=(const Manifest& other) {
  if (this == &other) {
    return *this;
  }
  Manifest copy;
  for (const Entry entry : other) {
    copy.append(entry.path, entry.type).fill(*entry.digest, entry.size);
  }
  copy.seal();
  *this = std::move(copy);
  return *this;
}

const char* Manifest::keep(std::string_view text) {
  if (text.size() > blockLeft_) {
    if (text.size() > kBlockSize / 4) {
      // A long path gets a block of its own; the current one stays open.
      blocks_.push_back(
          std::make_unique_for_overwrite<char[]>(text.size() + 1));
      std::memcpy(blocks_.back().get(), text.data(), text.size());
      return blocks_.back().get();
    }
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockSize));
    blockNext_ = blocks_.back().get();
    blockLeft_ = kBlockSize;
  }
  char* at = blockNext_;
  std::memcpy(at, text.data(), text.size());
  blockNext_ += text.size();
  blockLeft_ -= text.size();
  return at;
}

std::uint32_t Manifest::typeIndex(std::string_view type) {
  auto known = typeIndex_.find(type);
  if (known != typeIndex_.end()) {
    return known->second;
  }
  const auto index = static_cast<std::uint32_t>(types_.size());
  types_.emplace_back(type);
  typeIndex_.emplace(types_.back(), index);
  return index;
}

Manifest::Pending Manifest::append(std::string_view path,
                                   std::string_view type) {
  if (path.size() > std::numeric_limits<std::uint32_t>::max() ||
      records_.size() >= kDropped) {
    throw std::length_error("manifest entry beyond its limits");
  }
  Record& record = records_.emplace_back();
  record.path = keep(path);
  record.pathSize = static_cast<std::uint32_t>(path.size());
  record.type = typeIndex(type);
  return Pending(&record);
}

std::string_view Manifest::Pending::path() const {
  return {record_->path, record_->pathSize};
}

void Manifest::Pending::fill(const Digest& digest, std::int64_t size) const {
  record_->digest = digest;
  record_->size = size;
}

void Manifest::Pending::drop() const { record_->type = kDropped; }

void Manifest::seal() {
  order_.clear();
  order_.reserve(records_.size());
  for (std::size_t i = 0; i < records_.size(); ++i) {
    if (records_[i].type != kDropped) {
      order_.push_back(static_cast<std::uint32_t>(i));
    }
  }
  auto before = [this](std::uint32_t a, std::uint32_t b) {
    return pathOf(records_[a]) < pathOf(records_[b]);
  };
  // Entries come by name within each directory, which is already the order
  // of whole paths unless a name sorts below "/" against a sibling folder
  // ("a.txt" beside "a/"): most trees need no sort at all.
  if (!std::is_sorted(order_.begin(), order_.end(), before)) {
    std::sort(order_.begin(), order_.end(), before);
  }
  order_.shrink_to_fit();
}

Manifest::Entry Manifest::entry(std::size_t at) const {
  const Record& record = records_[order_[at]];
  return Entry{pathOf(record), &record.digest, record.size,
               types_[record.type]};
}

std::optional<std::size_t> Manifest::find(std::string_view path) const {
  auto at = std::lower_bound(order_.begin(), order_.end(), path,
                             [this](std::uint32_t index, std::string_view p) {
                               return pathOf(records_[index]) < p;
                             });
  if (at == order_.end() || pathOf(records_[*at]) != path) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(at - order_.begin());
}

File Manifest::at(std::string_view path) const {
  auto found = find(path);
  if (!found) {
    throw std::out_of_range("no manifest entry " + std::string(path));
  }
  return entry(*found).file();
}

bool Manifest::operator==(const Manifest& other) const {
  if (size() != other.size()) {
    return false;
  }
  for (std::size_t i = 0; i < size(); ++i) {
    const Entry a = entry(i);
    const Entry b = other.entry(i);
    if (a.path != b.path || *a.digest != *b.digest || a.size != b.size ||
        a.type != b.type) {
      return false;
    }
  }
  return true;
}

std::string LocalPaths::at(std::string_view path) const {
  std::string local = base_;
  const std::string_view relative =
      path.empty() || path.front() != '/' ? path : path.substr(1);
  local.reserve(base_.size() + relative.size());
  for (char c : relative) {
    local += c == '/' ? separator_ : c;
  }
  return local;
}

} // namespace kmr::manifest
