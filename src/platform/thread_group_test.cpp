#include "platform/thread_group.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>

namespace kmr::platform {
namespace {

TEST(ThreadGroup, JoinAllWaitsForEveryTask) {
  std::atomic<int> done{0};
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  ThreadGroup group;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(group.start([&, gate] {
      gate.wait();
      ++done;
    }));
  }
  EXPECT_EQ(group.size(), 8u);
  release.set_value();
  group.joinAll();
  EXPECT_EQ(done.load(), 8);
  EXPECT_EQ(group.size(), 0u);
}

// A long run of short tasks keeps only the threads still running.
TEST(ThreadGroup, FinishedThreadsAreJoinedAsNewOnesStart) {
  ThreadGroup group;
  for (int i = 0; i < 200; ++i) {
    std::promise<void> ran;
    auto finished = ran.get_future();
    ASSERT_TRUE(group.start([&ran] { ran.set_value(); }));
    finished.wait();
    // Earlier tasks have returned: only threads still in their last steps
    // may be left (a group that never joined would hold all of them).
    EXPECT_LE(group.size(), 8u) << "after task " << i;
  }
}

} // namespace
} // namespace kmr::platform
