#include "platform/std_streams.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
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

bool terminalInterpretsEscapes(int fd) { return ::isatty(fd) == 1; }

// Nothing outside the process was changed.
void restoreStandardStreams() {}

void endProcess(int status) { std::_Exit(status); }

} // namespace kmr::platform
