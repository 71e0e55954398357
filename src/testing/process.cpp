/*
 * Runs a child process to its end and returns its output and status. runProcess sets up pipes,
 * arguments and environment, spawns the child, lets drain() read both pipes until they close, and
 * only then waits for the exit status. Waiting first could deadlock, with the child blocked on a
 * full pipe.
 */
#include "testing/process.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kmr::testing {

namespace {

std::string nameOf(const std::string& entry) {
  return entry.substr(0, entry.find('='));
}

// Drops each inherited entry whose name also occurs in `env`, then appends `env`. With "A=1"
// inherited and "A=2" given, the child gets just "A=2".
std::vector<std::string>
mergedEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto& extra : env) {
      replaced = replaced || nameOf(extra) == nameOf(entry);
    }
    if (!replaced) {
      merged.push_back(entry);
    }
  }
  merged.insert(merged.end(), env.begin(), env.end());
  return merged;
}

// The pointers borrow from `strings`, which must outlive the result and stay unmodified. The
// closing null ends the list, as argv and envp require.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) {
    out.push_back(s.data());
  }
  out.push_back(nullptr);
  return out;
}

// Reads both pipes until the child closes them; polling both keeps a child
// that fills one pipe from blocking while the other is read.
void drain(int outFd, int errFd, ProcessResult& result) {
  std::array<pollfd, 2> fds{{{outFd, POLLIN, 0}, {errFd, POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  int open = 2;
  std::array<char, 4096> buffer{};
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // poll() skips negative descriptors, so a closed pipe stays in the array as -1 without being
      // read again.
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      // A hang-up also lands here: what is left in the pipe is read first, and a read of 0 bytes
      // then closes it.
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

} // namespace

ProcessResult runProcess(const std::string& program,
                         const std::vector<std::string>& args,
                         const std::vector<std::string>& env,
                         const std::filesystem::path& dir) {
  std::array<int, 2> outPipe{};
  std::array<int, 2> errPipe{};
  // Close-on-exec keeps the child from inheriting the original pipe ends; the copies that dup2
  // makes as 1 and 2 stay open.
  if (::pipe2(outPipe.data(), O_CLOEXEC) != 0 ||
      ::pipe2(errPipe.data(), O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  if (!dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  }
  std::vector<std::string> argvStrings{program};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings = mergedEnvironment(env);
  auto argv = pointers(argvStrings);
  auto envp = pointers(envStrings);

  pid_t pid = 0;
  // `program` is used as a path, with no search of PATH. The error comes back as the return value,
  // not in errno.
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr,
                               argv.data(), envp.data());
  // The parent's write ends are closed next; while they were open, drain() would never see the end
  // of either pipe.
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    throw std::runtime_error("spawning " + program + ": " + std::strerror(rc));
  }
  ProcessResult result;
  drain(outPipe[0], errPipe[0], result);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // A child that exits with 3 gives 3; one killed by signal 9 gives 128 + 9 = 137.
  result.status = WIFEXITED(wstatus)     ? WEXITSTATUS(wstatus)
                  : WIFSIGNALED(wstatus) ? 128 + WTERMSIG(wstatus)
                                         : -1;
  return result;
}

} // namespace kmr::testing
