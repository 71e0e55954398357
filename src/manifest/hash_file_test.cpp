#include "manifest/hash_file.h"
#include "platform/base/context.h"
#include "platform/system/sha256.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace kmr::manifest {
namespace {

constexpr std::string_view kHashOfAbc =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Hashing threads start and end with each deploy, and the hashing state
// they use outlives them for the next file: every hash stays right however
// the states pass between threads, also after a file failed or was
// abandoned half-way, and no thread's exit leaves anything behind to clean
// up (on Windows that once read freed memory).
TEST(HashFile, ThreadsThatComeAndGoGetTheRightHashes) {
  testing::TempDir dir;
  const std::string small = dir.write("abc.txt", "abc").string();
  const std::string big(600 * 1024, 'x'); // several reads
  const std::string large = dir.write("large.bin", big).string();
  const std::string missing = (dir.path() / "missing").string();
  const std::string largeHash = platform::sha256Hex(big);
  platform::Context live;
  platform::Context cancelled;
  cancelled.cancel();

  constexpr int kThreads = 8;
  for (int round = 0; round < 25; ++round) {
    std::vector<std::string> got(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Two threads in four first leave a state after a failure.
        if (i % 4 == 2) {
          (void)hashFile(cancelled, large);
        } else if (i % 4 == 3) {
          (void)hashFile(live, missing);
        }
        auto hashed = hashFile(live, i % 2 == 0 ? large : small);
        got[static_cast<std::size_t>(i)] =
            hashed ? hashed->Hash : hashed.error().message();
      });
    }
    for (auto& thread : threads) {
      thread.join();
    }
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_EQ(got[static_cast<std::size_t>(i)],
                i % 2 == 0 ? largeHash : std::string(kHashOfAbc))
          << "round " << round << ", thread " << i;
    }
  }
}

} // namespace
} // namespace kmr::manifest
