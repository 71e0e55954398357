/*
 * Drives the retry loop with scripted result codes and a clock that never really waits, so two
 * seconds of patience pass at once. runBusyRetry feeds the codes in and hands back the final code,
 * the number of calls and the recorded waits, from which the tests check when the loop stops and
 * how its waits grow.
 */
#include "platform/fs/busy_retry.h"

#include <gtest/gtest.h>
#include <vector>

namespace kmr::platform {
namespace {

using std::chrono::milliseconds;

// A clock whose sleeps only move its time on, recording each.
class SleepCountingClock final : public Clock {
public:
  std::chrono::steady_clock::time_point now() const override { return now_; }
  bool waitFor(const Context&, std::chrono::nanoseconds delay) const override {
    sleep(delay);
    return true;
  }
  void sleep(std::chrono::nanoseconds delay) const override {
    sleeps.push_back(std::chrono::duration_cast<milliseconds>(delay));
    // Time moves only here, so without sleeping the loop would never reach its deadline.
    now_ += delay;
  }
  // Mutable, because the clock's methods are const and still have to record.
  mutable std::vector<milliseconds> sleeps;

private:
  mutable std::chrono::steady_clock::time_point now_{};
};

constexpr unsigned long kHeldCode = 32;
constexpr unsigned long kMissingCode = 2;

bool isHeldCode(unsigned long code) { return code == kHeldCode; }

// Runs retryWhileBusy over `codes`, one per call (the last repeating).
struct BusyRun {
  unsigned long result;
  std::size_t calls;
  std::vector<milliseconds> sleeps;
};
BusyRun runBusyRetry(std::vector<unsigned long> codes) {
  SleepCountingClock clock;
  std::size_t calls = 0;
  const unsigned long result = retryWhileBusy(
      clock,
      [&] {
        // Past the end the index stays on the last code; `codes` must not be empty, or size() - 1
        // would wrap around.
        const unsigned long code = codes[std::min(calls, codes.size() - 1)];
        ++calls;
        return code;
      },
      isHeldCode);
  return {result, calls, clock.sleeps};
}

TEST(BusyRetry, StopsAtSuccessOrAnErrorThatIsNoHolding) {
  const BusyRun first = runBusyRetry({0});
  EXPECT_EQ(first.result, 0u);
  EXPECT_EQ(first.calls, 1u);
  EXPECT_TRUE(first.sleeps.empty());

  const BusyRun later = runBusyRetry({kHeldCode, kHeldCode, 0});
  EXPECT_EQ(later.result, 0u);
  EXPECT_EQ(later.calls, 3u);
  EXPECT_EQ(later.sleeps,
            (std::vector<milliseconds>{milliseconds(10), milliseconds(20)}));

  // The 0 after kMissingCode must never be reached.
  const BusyRun other = runBusyRetry({kHeldCode, kMissingCode, 0});
  EXPECT_EQ(other.result, kMissingCode);
  EXPECT_EQ(other.calls, 2u);
}

TEST(BusyRetry, GivesUpAfterAboutTwoSecondsWithTheLastCode) {
  const BusyRun run = runBusyRetry({kHeldCode});
  EXPECT_EQ(run.result, kHeldCode);
  milliseconds waited{0};
  for (const milliseconds sleep : run.sleeps) {
    EXPECT_LE(sleep, milliseconds(250));
    waited += sleep;
  }
  // Every wait fits in the patience, and the last try comes at its end.
  EXPECT_EQ(waited, milliseconds(2000));
  // Waits of 10 to 160 make 310 ms, six of 250 bring 1810, and a last one of 190 reaches 2000: 12
  // waits, 13 calls.
  EXPECT_EQ(run.calls, run.sleeps.size() + 1);
  EXPECT_EQ(run.sleeps.front(), milliseconds(10));
  EXPECT_EQ(run.sleeps[4], milliseconds(160));
  // Doubling 160 would give 320, which maxDelay cuts to 250.
  EXPECT_EQ(run.sleeps[5], milliseconds(250));
}

} // namespace
} // namespace kmr::platform
