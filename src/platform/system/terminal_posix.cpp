/*
 * Answers from the terminal driver's window size and the locale's environment variables, keeping
 * nothing between calls.
 */
#include "platform/system/terminal.h"

#include "platform/system/os.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <sys/ioctl.h>

namespace kmr::platform::terminal {

int columns(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) {
    return 0;
  }
  return size.ws_col;
}

bool readsUtf8() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    auto value = os::getEnv(name);
    if (!value || value->empty()) {
      continue;
    }
    std::string lower = *value;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
      return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    // The first variable that is not empty settles the answer, even a negative one: LC_ALL=C with
    // LANG=en_US.UTF-8 gives false.
    return lower.find("utf-8") != std::string::npos ||
           lower.find("utf8") != std::string::npos;
  }
  return false;
}

} // namespace kmr::platform::terminal
