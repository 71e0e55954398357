#include "platform/thread_group.h"

#include <algorithm>
#include <system_error>

namespace kmr::platform {

ThreadGroup::~ThreadGroup() { joinAll(); }

Status ThreadGroup::start(std::function<void()> task) {
  joinFinished();
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Room first, so that a started thread always finds its place.
  threads_.reserve(threads_.size() + 1);
  try {
    std::thread thread([task = std::move(task), done] {
      task();
      done->store(true, std::memory_order_release);
    });
    threads_.push_back({std::move(thread), std::move(done)});
  } catch (const std::system_error& e) {
    return fail(std::string("starting a thread: ") + e.what());
  }
  return {};
}

void ThreadGroup::joinFinished() {
  auto finished =
      std::partition(threads_.begin(), threads_.end(), [](const Entry& entry) {
        return !entry.done->load(std::memory_order_acquire);
      });
  for (auto it = finished; it != threads_.end(); ++it) {
    it->thread.join();
  }
  threads_.erase(finished, threads_.end());
}

void ThreadGroup::joinAll() {
  for (auto& entry : threads_) {
    entry.thread.join();
  }
  threads_.clear();
}

} // namespace kmr::platform
