/*
 * Keeps cancellation in a State that copies of a Context share through a shared_ptr, guarded by
 * its mutex. The first cancel sets the flag and cause, wakes waiters through the condition
 * variable, then runs the callbacks one at a time with the mutex released. A child has a State of
 * its own, and its cancellation is registered as a callback on the parent.
 */
#include "platform/base/context.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>

namespace kmr::platform {

// Callbacks run outside the state's lock, so that a callback may cancel other
// contexts. `running` lets unregistration wait for a callback in progress.
struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::optional<Error> cause;
  struct Entry {
    std::function<void()> fn;
    bool running = false;
  };
  std::list<Entry> callbacks;
  Registration parentLink; // keeps a child tied to its parent
};

struct Context::Registration::Impl {
  std::shared_ptr<State> state;
  std::list<State::Entry>::iterator it;
};

Context::Registration::Registration(Registration&&) noexcept = default;
Context::Registration&
Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    // The old registration moves into a local whose destructor unregisters it; a defaulted
    // assignment would free Impl but leave the callback in the list.
    Registration old(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Context::Registration::~Registration() {
  if (!impl_) {
    return;
  }
  auto& st = *impl_->state;
  std::unique_lock lock(st.mu);
  // The entry can't be erased while cancel() runs its function unlocked. A callback must therefore
  // not destroy its own Registration: the wait would not end.
  st.cv.wait(lock, [&] { return !impl_->it->running; });
  st.callbacks.erase(impl_->it);
}

Context::Context() : state_(std::make_shared<State>()) {}
Context::Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

Context Context::child() const {
  Context c;
  std::weak_ptr<State> weak = c.state_;
  // Only a weak pointer to the child is captured, so parent and child don't keep each other alive;
  // while registered, parentLink holds the parent's State.
  c.state_->parentLink = onCancel([weak, parent = state_.get()] {
    if (auto st = weak.lock()) {
      Error cause = Context(std::shared_ptr<State>(st)).canceledError();
      {
        std::lock_guard lock(parent->mu);
        if (parent->cause) {
          cause = *parent->cause;
        }
      }
      Context(st).cancel(cause);
    }
  });
  return c;
}

// Exact text, matched by users' scripts: keep it byte for byte.
Error Context::canceledError() { return Error("context canceled"); }

void Context::cancel() const { cancel(canceledError()); }

void Context::cancel(Error cause) const {
  State& st = *state_;
  std::unique_lock lock(st.mu);
  if (st.cancelled) {
    return;
  }
  st.cancelled = true;
  st.cause = std::move(cause);
  st.cv.notify_all();
  // The mutex is held again when the loop steps on, and `running` protects the current entry while
  // it is not.
  for (auto& entry : st.callbacks) {
    entry.running = true;
    lock.unlock();
    entry.fn();
    lock.lock();
    entry.running = false;
    st.cv.notify_all();
  }
}

bool Context::done() const {
  std::lock_guard lock(state_->mu);
  return state_->cancelled;
}

Error Context::cause() const {
  std::lock_guard lock(state_->mu);
  return state_->cause ? *state_->cause : canceledError();
}

bool Context::waitFor(std::chrono::nanoseconds delay) const {
  return waitUntil(
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay));
}

bool Context::waitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(state_->mu);
  return !state_->cv.wait_until(lock, deadline,
                                [&] { return state_->cancelled; });
}

Context::Registration Context::onCancel(std::function<void()> callback) const {
  State& st = *state_;
  {
    std::unique_lock lock(st.mu);
    if (!st.cancelled) {
      Registration reg;
      st.callbacks.push_back({std::move(callback), false});
      reg.impl_ = std::make_unique<Registration::Impl>(
          Registration::Impl{state_, std::prev(st.callbacks.end())});
      return reg;
    }
  }
  // The lock's block has ended, so the callback may use this context; the empty Registration has
  // nothing to undo.
  callback();
  return {};
}

} // namespace kmr::platform
