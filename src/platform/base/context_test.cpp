/*
 * Tests that the first cause is kept, that cancellation passes from parent to child only, and that
 * waits and callbacks respond to it, using a real thread to interrupt the wait.
 */
#include "platform/base/context.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace kmr::platform {
namespace {

using namespace std::chrono_literals;

TEST(Context, FirstCauseWinsAndOwnErrorIsContextCanceled) {
  Context ctx;
  EXPECT_FALSE(ctx.done());
  ctx.cancel(Error("interrupt signal received"));
  ctx.cancel(Error("second"));
  EXPECT_TRUE(ctx.done());
  EXPECT_EQ(ctx.cause().message(), "interrupt signal received");
  EXPECT_EQ(Context::canceledError().message(), "context canceled");
}

TEST(Context, ChildFollowsParentButNotTheOtherWay) {
  Context parent;
  Context child = parent.child();
  child.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(parent.done());

  // A second child is needed, as the first is already cancelled and would ignore the parent's
  // cause.
  Context child2 = parent.child();
  parent.cancel(Error("interrupt signal received"));
  EXPECT_TRUE(child2.done());
  EXPECT_EQ(child2.cause().message(), "interrupt signal received");
}

TEST(Context, WaitEndsAtOnceOnCancel) {
  Context ctx;
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ctx.waitFor(10s));
  // Half the requested delay leaves room for a slow machine, yet still proves the wait was cut
  // short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  canceller.join();
  EXPECT_TRUE(Context().waitFor(1ms));
}

TEST(Context, CallbacksRunOnceAndUnregister) {
  Context ctx;
  std::atomic<int> calls{0};
  auto kept = ctx.onCancel([&] { ++calls; });
  {
    // Adding 100 makes a stray call stand out: the count would be 101 instead of 1.
    auto dropped = ctx.onCancel([&] { calls += 100; });
  }
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(calls.load(), 1);
  auto late = ctx.onCancel([&] { ++calls; }); // already cancelled: runs now
  EXPECT_EQ(calls.load(), 2);
}

} // namespace
} // namespace kmr::platform
