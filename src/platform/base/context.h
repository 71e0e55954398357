#pragma once

#include "platform/base/error.h"

#include <chrono>
#include <functional>
#include <memory>

namespace kmr::platform {

// A cancellation context: one per run, handed to everything that waits or
// talks to the network. Copies share the same state. Cancelling records a
// cause (the first one wins) and wakes every waiter and every registered
// callback at once. Safe to use from any thread.
class Context {
public:
  // A fresh root context, not cancelled.
  Context();

  // A child that is cancelled (with the parent's cause) when this context is,
  // and can be cancelled on its own without touching the parent.
  Context child() const;

  // Cancels with the cause "context canceled". Idempotent.
  void cancel() const;
  // Cancels and records `cause`, unless already cancelled.
  void cancel(Error cause) const;

  bool done() const;

  // The context's own error: "context canceled".
  static Error canceledError();
  // The cause recorded by the first cancel; "context canceled" when none was
  // given (or when the context is not cancelled).
  Error cause() const;

  // Waits for `delay` or until cancellation, whichever comes first. Returns
  // true when the whole delay passed, false when cancelled.
  bool waitFor(std::chrono::nanoseconds delay) const;
  bool waitUntil(std::chrono::steady_clock::time_point deadline) const;

  // Runs `callback` once when the context is cancelled (at once, on this
  // thread, if it already is). The callback runs on the cancelling thread and
  // must not block. Destroying the Registration unregisters it; after the
  // destructor returns the callback is not running and never will.
  class Registration {
  public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

  private:
    friend class Context;
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };
  [[nodiscard]] Registration onCancel(std::function<void()> callback) const;

  struct State;

private:
  explicit Context(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

} // namespace kmr::platform
