// How Build works: the calling thread walks the tree and takes every
// decision (skipped directories, ignore rules, secrets, content types) in
// walk order, entering each file that takes part into both maps at once.
// Hashing, the expensive part, runs on worker threads that take the entered
// files from a queue in the same order; the calling thread joins them when
// its walk is over. Map nodes never move, and inserting a node touches only
// the tree's links, so a worker can fill in the File it was given while the
// walk inserts others.
//
// A file is known to be one of the files left out only once it is open,
// so such a file is marked when hashed and taken out of both maps after the
// workers have ended.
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

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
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
            HashObserver* observer)
      : ctx_(ctx), leftOut_(leftOut), cache_(cache), observer_(observer) {}

  void push(Manifest::iterator entry, const std::string* path) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(Job{entry, path, nullptr, false});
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
      auto hashed = cache_.hash(ctx_, job->entry->first, *job->path, onRead);
      if (!hashed) {
        job->error = std::make_unique<platform::Error>(hashed.error());
        recordFailure(index);
        continue;
      }
      job->leftOut = std::find(leftOut_.begin(), leftOut_.end(), hashed->ID) !=
                     leftOut_.end();
      job->entry->second.Hash = std::move(hashed->Hash);
      job->entry->second.Size = hashed->Size;
      if (observer_ != nullptr) {
        // What the cache answered for was not read.
        if (hashed->Size > reported) {
          observer_->bytesHashed(hashed->Size - reported);
        }
        observer_->fileHashed();
      }
    }
  }

  // Takes the files left out out of both maps (after work() has ended
  // everywhere).
  void dropLeftOut(BuildResult& result) {
    for (const Job& job : jobs_) {
      if (job.leftOut) {
        result.localPaths.erase(job.entry->first);
        result.manifest.erase(job.entry);
      }
    }
  }

  // The error of the file at `index` (after work() has ended everywhere).
  const platform::Error& error(std::size_t index) const {
    return *jobs_[index].error;
  }

private:
  struct Job {
    Manifest::iterator entry;
    const std::string* path;
    std::unique_ptr<platform::Error> error;
    bool leftOut;
  };

  void recordFailure(std::size_t index) {
    std::size_t seen = firstFailed_.load(std::memory_order_relaxed);
    while (index < seen && !firstFailed_.compare_exchange_weak(
                               seen, index, std::memory_order_acq_rel)) {
    }
  }

  const platform::Context& ctx_;
  std::span<const platform::os::FileId> leftOut_;
  HashCache& cache_;
  HashObserver* observer_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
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

} // namespace

platform::Result<BuildResult>
Build(const platform::Context& ctx, std::string_view root,
      std::span<const platform::os::FileId> leftOut,
      const std::optional<HashCacheSettings>& cache, HashObserver* observer) {
  const IgnoreSet ignore = loadIgnore(root, &ctx);
  if (ctx.done()) {
    return platform::fail(platform::Context::canceledError());
  }
  BuildResult result;
  HashCache hashes(cache, root);
  HashQueue queue(ctx, leftOut, hashes, observer);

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
    std::string key = "/";
    key += entry.relative;
    auto file = result.manifest.emplace_hint(
        result.manifest.end(), key, File{"", 0, ContentType(entry.relative)});
    auto local = result.localPaths.emplace_hint(
        result.localPaths.end(), std::move(key), std::string(entry.path));
    if (observer != nullptr) {
      observer->fileFound(); // before a worker can report it hashed
    }
    queue.push(file, &local->second);
    return fs::Visit::Continue;
  };

  platform::Status walked;
  std::size_t walkErrorAt = kNone;
  {
    Workers workers(queue);
    walked = fs::walk(ctx, root, visit);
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
  hashes.save(); // before the keys of files left out are gone
  queue.dropLeftOut(result);
  return result;
}

std::vector<std::string> Hashes(const Manifest& manifest) {
  // Views first: sorting and dropping repeats moves no hash text around.
  std::vector<std::string_view> views;
  views.reserve(manifest.size());
  for (const auto& [path, file] : manifest) {
    views.push_back(file.Hash);
  }
  std::sort(views.begin(), views.end());
  views.erase(std::unique(views.begin(), views.end()), views.end());
  return std::vector<std::string>(views.begin(), views.end());
}

} // namespace kmr::manifest
