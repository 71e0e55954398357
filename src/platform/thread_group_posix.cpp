/*
 * Starts and joins threads through pthreads, handing the pthread_t out as an integer. startThread
 * sends the function and its argument to the new thread in a heap-allocated Start, which
 * startRoutine unpacks and frees.
 */
#include "platform/os_detail.h"

#include <cstring>
#include <pthread.h>
#include <string>
#include <type_traits>

namespace kmr::platform {

static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t) &&
                  std::is_integral_v<pthread_t>,
              "a pthread_t fits a std::uintptr_t");

namespace {

struct Start {
  void (*run)(void*);
  void* arg;
};

extern "C" void* startRoutine(void* arg) {
  // Copied and freed before the call, so the allocation does not last as long as the task.
  Start start = *static_cast<Start*>(arg);
  delete static_cast<Start*>(arg);
  start.run(start.arg);
  return nullptr;
}

} // namespace

Result<std::uintptr_t> detail::startThread(void (*run)(void*), void* arg,
                                           std::size_t stackSize) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackSize);
  auto* start = new Start{run, arg};
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, startRoutine, start);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error code. No thread took over `start`, so it is freed here.
  if (rc != 0) {
    delete start;
    return fail(std::string("starting a thread: ") + std::strerror(rc));
  }
  return static_cast<std::uintptr_t>(thread);
}

void detail::joinThread(std::uintptr_t thread) {
  pthread_join(static_cast<pthread_t>(thread), nullptr);
}

} // namespace kmr::platform
