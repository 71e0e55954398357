#pragma once

#include "platform/base/context.h"

#include <chrono>
#include <thread>

namespace kmr::platform {

// Time as the retry loops see it, injectable so that tests of deadlines and
// back-off run without sleeping.
class Clock {
public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // Waits `delay` or until `ctx` is cancelled. True when the whole delay
  // passed, false when cancelled.
  virtual bool waitFor(const Context& ctx,
                       std::chrono::nanoseconds delay) const = 0;
  // A plain sleep that cancellation does not cut short.
  virtual void sleep(std::chrono::nanoseconds delay) const = 0;
};

class SystemClock final : public Clock {
public:
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::now();
  }
  bool waitFor(const Context& ctx,
               std::chrono::nanoseconds delay) const override {
    return ctx.waitFor(delay);
  }
  void sleep(std::chrono::nanoseconds delay) const override {
    std::this_thread::sleep_for(delay);
  }
};

inline const Clock& systemClock() {
  static const SystemClock clock;
  return clock;
}

} // namespace kmr::platform
