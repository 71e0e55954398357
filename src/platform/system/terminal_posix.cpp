#include "platform/system/terminal.h"

#include <sys/ioctl.h>

namespace kmr::platform::terminal {

int columns(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) {
    return 0;
  }
  return size.ws_col;
}

} // namespace kmr::platform::terminal
