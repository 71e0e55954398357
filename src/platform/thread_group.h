#pragma once

#include "platform/error.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kmr::platform {

// Threads started one at a time and all joined before the group goes away.
// Threads that have finished are joined whenever a new one starts, so a long
// run of short tasks keeps only the live threads (and their stacks) around.
// The threads get a small stack (512 KiB), so that the C library keeps the
// stacks of finished threads for reuse instead of mapping fresh ones: a
// thread per short task then costs little more than the clone itself. Used
// from one thread only; the tasks themselves run concurrently.
class ThreadGroup {
public:
  ThreadGroup() = default;
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs `task` on a new thread. Fails, without running it, when the system
  // cannot start another thread ("starting a thread: ...").
  Status start(std::function<void()> task);

  // Waits for every thread started so far to end.
  void joinAll();

  // Threads started and not yet joined.
  std::size_t size() const { return threads_.size(); }

  struct Task;

private:
  struct Entry {
    std::uintptr_t thread; // the system's handle
    std::shared_ptr<std::atomic<bool>> done;
  };
  void joinFinished();
  std::vector<Entry> threads_;
};

} // namespace kmr::platform
