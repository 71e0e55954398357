#include "platform/thread_group.h"

#include <algorithm>
#include <cstring>
#include <pthread.h>
#include <type_traits>

namespace kmr::platform {

static_assert(std::is_same_v<pthread_t, unsigned long>,
              "ThreadGroup keeps pthread_t as unsigned long");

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

extern "C" void* runTask(void* arg) {
  std::unique_ptr<ThreadGroup::Task> task(static_cast<ThreadGroup::Task*>(arg));
  task->run();
  task->done->store(true, std::memory_order_release);
  return nullptr;
}

} // namespace

ThreadGroup::~ThreadGroup() { joinAll(); }

Status ThreadGroup::start(std::function<void()> work) {
  joinFinished();
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto task = std::make_unique<Task>(Task{std::move(work), done});
  // Room first, so that a started thread always finds its place.
  threads_.reserve(threads_.size() + 1);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, runTask, task.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return fail(std::string("starting a thread: ") + std::strerror(rc));
  }
  task.release(); // the thread owns it now
  threads_.push_back({thread, std::move(done)});
  return {};
}

void ThreadGroup::joinFinished() {
  auto finished =
      std::partition(threads_.begin(), threads_.end(), [](const Entry& entry) {
        return !entry.done->load(std::memory_order_acquire);
      });
  for (auto it = finished; it != threads_.end(); ++it) {
    pthread_join(it->thread, nullptr);
  }
  threads_.erase(finished, threads_.end());
}

void ThreadGroup::joinAll() {
  for (auto& entry : threads_) {
    pthread_join(entry.thread, nullptr);
  }
  threads_.clear();
}

} // namespace kmr::platform
