#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kmr::testing {

// Holds test server handlers until opened. Opened at the latest when it goes
// out of scope, which must come before the server's own destruction; a
// handler waits at most ten seconds, so a failing test ends rather than hangs.
class Gate {
public:
  ~Gate() { open(); }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

} // namespace kmr::testing
