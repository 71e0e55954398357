#include "platform/system/terminal.h"

#include <windows.h>

namespace kmr::platform::terminal {

// The width of the console window, not of its buffer: the buffer may be far
// wider than what the user sees, and a line longer than the window wraps.
int columns(int fd) {
  HANDLE handle = GetStdHandle(fd == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr ||
      GetConsoleScreenBufferInfo(handle, &info) == 0) {
    return 0;
  }
  return info.srWindow.Right - info.srWindow.Left + 1;
}

bool readsUtf8() { return true; }

} // namespace kmr::platform::terminal
