#pragma once

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace kmr::testing {

// Keeps a test that opens a named pipe from hanging for ever when the code
// under test waits in open(): after `patience`, the pipe is opened for
// writing and closed again, which lets such an open() return (and the read
// see an empty pipe). Code that never waits is not affected.
class PipeRelease {
public:
  explicit PipeRelease(std::string path, std::chrono::milliseconds patience =
                                             std::chrono::seconds(3))
      : thread_([this, path = std::move(path), patience] {
          const auto deadline = std::chrono::steady_clock::now() + patience;
          while (!done_.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          // O_NONBLOCK: fails at once when nobody is waiting to read.
          const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
          if (fd >= 0) {
            ::close(fd);
          }
        }) {}
  ~PipeRelease() {
    done_.store(true);
    thread_.join();
  }
  PipeRelease(const PipeRelease&) = delete;
  PipeRelease& operator=(const PipeRelease&) = delete;

private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

} // namespace kmr::testing
