#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// A latch that handlers wait on, so that a scripted delay or a request left
// unanswered ends as soon as the emulator stops.
namespace kmr::emulator {

class Stopper {
public:
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  bool Stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }
  // Waits `delay` or until Stop; true when stopped.
  bool WaitFor(std::chrono::milliseconds delay) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, delay, [this] { return stopped_; });
  }
  void WaitForStop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return stopped_; });
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

} // namespace kmr::emulator
