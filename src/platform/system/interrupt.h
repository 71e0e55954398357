#pragma once

#include "platform/base/context.h"

namespace kmr::platform {

// Binds the console interrupt (Ctrl+C; on Windows consoles also Ctrl+Break)
// to `ctx`: the first one cancels it with the cause "interrupt signal
// received"; later ones are absorbed and do nothing until release() or the
// process ends. The work is done on a watcher thread, never in a signal
// handler. Create it on the main thread before any other thread starts, so
// that every thread inherits the blocked signal. One binding per process.
class InterruptBinding {
public:
  explicit InterruptBinding(Context ctx);
  ~InterruptBinding(); // releases
  InterruptBinding(const InterruptBinding&) = delete;
  InterruptBinding& operator=(const InterruptBinding&) = delete;

  // Restores the default handling of the interrupt.
  void release();

private:
  bool released_ = false;
};

} // namespace kmr::platform
