/*
 * Starts and joins threads through the C runtime, with the thread's HANDLE carried as an integer.
 * startThread passes a heap-allocated Start that startRoutine copies and frees on the new thread.
 */
#include "platform/os_detail.h"
#include "platform/wide_text.h"

#include <process.h>
#include <windows.h>

namespace kmr::platform {

namespace {

struct Start {
  void (*run)(void*);
  void* arg;
};

unsigned __stdcall startRoutine(void* arg) {
  Start start = *static_cast<Start*>(arg);
  delete static_cast<Start*>(arg);
  start.run(start.arg);
  return 0;
}

} // namespace

// _beginthreadex rather than CreateThread, so that the C runtime sets up
// the thread for itself.
Result<std::uintptr_t> detail::startThread(void (*run)(void*), void* arg,
                                           std::size_t stackSize) {
  auto* start = new Start{run, arg};
  // With the reservation flag `stackSize` is address space set aside, not memory committed at
  // once.
  const std::uintptr_t thread =
      _beginthreadex(nullptr, static_cast<unsigned>(stackSize), startRoutine,
                     start, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == 0) {
    delete start;
    return fail("starting a thread: " + win32::errorText(GetLastError()));
  }
  return thread;
}

void detail::joinThread(std::uintptr_t thread) {
  auto* handle = reinterpret_cast<HANDLE>(thread);
  WaitForSingleObject(handle, INFINITE);
  // Waiting does not release the handle, so each thread must be joined exactly once.
  CloseHandle(handle);
}

} // namespace kmr::platform
