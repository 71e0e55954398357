#include "platform/system/interrupt.h"

#include <csignal>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <thread>

// SIGINT is blocked in the binding thread (and so in every thread started
// after it) and taken with sigwait by one watcher thread, which cancels the
// bound context from ordinary code; no work happens in a signal handler. The
// watcher is started once and lives as long as the process; a binding only
// tells it which context to cancel. After release the interrupt is unblocked
// in the releasing thread again: the kernel hands a process-wide SIGINT to the
// main thread first when it does not block it, so the default action (ending
// the process) applies.
namespace kmr::platform {

namespace {

struct Watcher {
  std::mutex mu;
  bool started = false;
  std::optional<Context> bound; // the context of the binding in force
  bool fired = false;           // the first interrupt of that binding came
  bool wasBlocked = false;      // SIGINT was blocked before the binding
};

// Never destroyed: the watcher thread may still run while statics go away.
Watcher& watcher() {
  static auto* w = new Watcher;
  return *w;
}

sigset_t interruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  return set;
}

void watch() {
  const sigset_t set = interruptSet();
  Watcher& w = watcher();
  while (true) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) {
      continue;
    }
    std::optional<Context> target;
    {
      std::lock_guard lock(w.mu);
      if (w.bound && !w.fired) {
        w.fired = true;
        target = w.bound;
      }
    }
    // Later interrupts land here too and are absorbed.
    if (target) {
      target->cancel(Error("interrupt signal received"));
    }
  }
}

} // namespace

InterruptBinding::InterruptBinding(Context ctx) {
  Watcher& w = watcher();
  const sigset_t set = interruptSet();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &set, &previous);
  std::lock_guard lock(w.mu);
  w.wasBlocked = sigismember(&previous, SIGINT) == 1;
  w.bound = std::move(ctx);
  w.fired = false;
  if (!w.started) {
    // Started after blocking, so the watcher inherits the blocked signal.
    std::thread(watch).detach();
    w.started = true;
  }
}

InterruptBinding::~InterruptBinding() { release(); }

void InterruptBinding::release() {
  if (released_) {
    return;
  }
  released_ = true;
  Watcher& w = watcher();
  bool unblock = false;
  {
    std::lock_guard lock(w.mu);
    w.bound.reset();
    unblock = !w.wasBlocked;
  }
  if (unblock) {
    const sigset_t set = interruptSet();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

} // namespace kmr::platform
