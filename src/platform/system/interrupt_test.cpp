#include "platform/system/interrupt.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

namespace kmr::platform {
namespace {

using namespace std::chrono_literals;

// Each case runs in a fresh child process (death-test machinery), so that
// SIGINT and the process-wide watcher never touch the other tests. The child
// reports what went wrong through its exit status.
enum Outcome {
  kPassed = 0,
  kNotCancelled = 10,
  kWrongCause = 11,
  kCancelledTooEarly = 12,
};

void sendInterrupt() { ::kill(::getpid(), SIGINT); }

[[noreturn]] void firstCancelsLaterAreAbsorbed() {
  Context ctx;
  InterruptBinding binding(ctx);
  if (ctx.done()) {
    std::_Exit(kCancelledTooEarly);
  }
  sendInterrupt();
  if (ctx.waitFor(5s)) {
    std::_Exit(kNotCancelled);
  }
  if (ctx.cause().message() != "interrupt signal received") {
    std::_Exit(kWrongCause);
  }
  // A second and third interrupt while the command winds down: the process
  // must live on.
  sendInterrupt();
  sendInterrupt();
  Context().waitFor(50ms);
  std::_Exit(kPassed);
}

[[noreturn]] void releasedBindingRestoresTheDefault() {
  Context ctx;
  InterruptBinding binding(ctx);
  binding.release();
  sendInterrupt();
  Context().waitFor(2s);
  std::_Exit(ctx.done() ? kCancelledTooEarly : kPassed);
}

[[noreturn]] void newBindingAfterRelease() {
  Context first;
  { InterruptBinding binding(first); }
  Context second;
  InterruptBinding binding(second);
  sendInterrupt();
  if (second.waitFor(5s)) {
    std::_Exit(kNotCancelled);
  }
  std::_Exit(first.done() ? kCancelledTooEarly : kPassed);
}

class InterruptBindingTest : public ::testing::Test {
protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(InterruptBindingTest,
       FirstInterruptCancelsWithItsCauseLaterAreAbsorbed) {
  EXPECT_EXIT(firstCancelsLaterAreAbsorbed(),
              ::testing::ExitedWithCode(kPassed), "");
}

TEST_F(InterruptBindingTest, ReleaseLetsTheInterruptEndTheProcess) {
  EXPECT_EXIT(releasedBindingRestoresTheDefault(),
              ::testing::KilledBySignal(SIGINT), "");
}

TEST_F(InterruptBindingTest, ALaterBindingGetsTheInterrupt) {
  EXPECT_EXIT(newBindingAfterRelease(), ::testing::ExitedWithCode(kPassed), "");
}

} // namespace
} // namespace kmr::platform
