#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

namespace kmr::platform {

// Objects kept between uses, for any thread: lend() hands out an idle one,
// or a new one when none is idle, and takes it back when the lease ends,
// keeping at most `maxIdle`. Objects that are costly to make (a connection
// cache, a hasher with its buffer) are then made about as often as they are
// in use at once.
template <typename T> class Pool {
public:
  explicit Pool(std::size_t maxIdle = std::numeric_limits<std::size_t>::max())
      : maxIdle_(maxIdle) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // One object, lent until the lease is destroyed.
  class Lease {
  public:
    explicit Lease(Pool& pool) : pool_(pool), item_(pool.take()) {}
    ~Lease() { pool_.give(std::move(item_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    // The object is unfit for further use: it is destroyed instead of
    // going back to the pool.
    void discard() { item_.reset(); }

    T& operator*() const { return *item_; }
    T* operator->() const { return item_.get(); }

  private:
    Pool& pool_;
    std::unique_ptr<T> item_;
  };

  Lease lend() { return Lease(*this); }

private:
  std::unique_ptr<T> take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        auto item = std::move(idle_.back());
        idle_.pop_back();
        return item;
      }
    }
    return std::make_unique<T>();
  }

  void give(std::unique_ptr<T> item) {
    if (!item) {
      return;
    }
    std::lock_guard lock(mutex_);
    if (idle_.size() < maxIdle_) {
      idle_.push_back(std::move(item));
    }
  }

  const std::size_t maxIdle_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<T>> idle_;
};

} // namespace kmr::platform
