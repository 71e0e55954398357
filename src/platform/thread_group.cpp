#include "platform/thread_group.h"

#include "platform/os_detail.h"

#include <algorithm>

namespace kmr::platform {

namespace {

// Enough for a TLS handshake inside libcurl with room to spare; small
// enough that the C library's cache of stacks holds dozens of them.
constexpr std::size_t kStackSize = 512 * 1024;

} // namespace

struct ThreadGroup::Task {
  std::function<void()> run;
  std::shared_ptr<std::atomic<bool>> done;
};

namespace {

void runTask(void* arg) {
  std::unique_ptr<ThreadGroup::Task> task(static_cast<ThreadGroup::Task*>(arg));
  task->run();
  task->done->store(true, std::memory_order_release);
}

} // namespace

ThreadGroup::~ThreadGroup() { joinAll(); }

Status ThreadGroup::start(std::function<void()> work) {
  joinFinished();
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto task = std::make_unique<Task>(Task{std::move(work), done});
  // Room first, so that a started thread always finds its place.
  threads_.reserve(threads_.size() + 1);
  auto thread = detail::startThread(runTask, task.get(), kStackSize);
  if (!thread) {
    return fail(thread.error());
  }
  task.release(); // the thread owns it now
  threads_.push_back({*thread, std::move(done)});
  return {};
}

void ThreadGroup::joinFinished() {
  auto finished =
      std::partition(threads_.begin(), threads_.end(), [](const Entry& entry) {
        return !entry.done->load(std::memory_order_acquire);
      });
  for (auto it = finished; it != threads_.end(); ++it) {
    detail::joinThread(it->thread);
  }
  threads_.erase(finished, threads_.end());
}

void ThreadGroup::joinAll() {
  for (auto& entry : threads_) {
    detail::joinThread(entry.thread);
  }
  threads_.clear();
}

} // namespace kmr::platform
