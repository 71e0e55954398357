#include "platform/system/interrupt.h"

#include <mutex>
#include <optional>
#include <windows.h>

// Windows calls console control handlers on a thread of its own, so the
// handler may cancel the context directly. Ctrl+C and Ctrl+Break both count
// as the interrupt; returning TRUE absorbs them, FALSE lets the next handler
// (in the end the default one, which ends the process) run.
namespace kmr::platform {

namespace {

std::mutex mu;
std::optional<Context> bound;
bool fired = false;

BOOL WINAPI onConsoleControl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) {
    return FALSE;
  }
  std::optional<Context> target;
  {
    std::lock_guard lock(mu);
    if (bound && !fired) {
      fired = true;
      target = bound;
    }
  }
  if (target) {
    target->cancel(Error("interrupt signal received"));
  }
  return TRUE;
}

} // namespace

InterruptBinding::InterruptBinding(Context ctx) {
  {
    std::lock_guard lock(mu);
    bound = std::move(ctx);
    fired = false;
  }
  SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

InterruptBinding::~InterruptBinding() { release(); }

void InterruptBinding::release() {
  if (released_) {
    return;
  }
  released_ = true;
  SetConsoleCtrlHandler(onConsoleControl, FALSE);
  std::lock_guard lock(mu);
  bound.reset();
}

} // namespace kmr::platform
