#include "platform/system/std_streams.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <initializer_list>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kmr::platform {
namespace {

// Runs `body` in a child process and returns its exit status, or 128 plus
// the signal that ended it.
template <typename Body> int inChild(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

bool isNullDevice(int fd) {
  struct stat got {};
  struct stat null {};
  return ::fstat(fd, &got) == 0 && ::stat("/dev/null", &null) == 0 &&
         S_ISCHR(got.st_mode) && got.st_rdev == null.st_rdev;
}

TEST(StdStreams, ClosedDescriptorsAreOpenedOnTheNullDevice) {
  const std::vector<std::vector<int>> cases = {{0},    {1},    {2},
                                               {1, 2}, {0, 2}, {0, 1, 2}};
  for (const auto& closed : cases) {
    SCOPED_TRACE(::testing::PrintToString(closed));
    const int status = inChild([&] {
      for (int fd : closed) {
        ::close(fd);
      }
      prepareStandardStreams();
      for (int fd : closed) {
        if (!isNullDevice(fd)) {
          return 10 + fd;
        }
      }
      // A file opened now takes no standard descriptor's place.
      const int file = ::open("/dev/null", O_RDONLY);
      return file > 2 ? 0 : 20;
    });
    EXPECT_EQ(status, 0);
  }
}

TEST(StdStreams, WritingToAGonePipeFailsWithoutEndingTheProcess) {
  const int status = inChild([] {
    // As a fresh process has it, whatever this test process did before.
    std::signal(SIGPIPE, SIG_DFL);
    prepareStandardStreams();
    int ends[2];
    if (::pipe(ends) != 0) {
      return 30;
    }
    ::close(ends[0]);
    const ssize_t wrote = ::write(ends[1], "x", 1);
    return wrote == -1 && errno == EPIPE ? 0 : 31;
  });
  EXPECT_EQ(status, 0);
}

} // namespace
} // namespace kmr::platform
