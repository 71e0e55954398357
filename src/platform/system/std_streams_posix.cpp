#include "platform/system/std_streams.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kmr::platform {

void prepareStandardStreams() {
  std::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    // The lowest free descriptor is this one, since those below it are open.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

bool standardOutputGone() {
  struct stat st {};
  if (::fstat(1, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
    return false;
  }
  // Asked for no event at all, poll still reports POLLERR for a pipe
  // without a reader and POLLHUP for a socket whose peer has gone.
  pollfd out{1, 0, 0};
  int ready;
  do {
    ready = ::poll(&out, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready > 0 && (out.revents & (POLLERR | POLLHUP)) != 0;
}

bool terminalInterpretsEscapes(int fd) { return ::isatty(fd) == 1; }

// Nothing outside the process was changed.
void restoreStandardStreams() {}

void endProcess(int status) { std::_Exit(status); }

} // namespace kmr::platform
