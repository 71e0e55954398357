#include "platform/system/console_mode.h"

namespace kmr::platform::console {

EscapeSetup enableEscapes(const ModeCalls& calls) {
  const std::optional<std::uint32_t> mode = calls.get();
  if (!mode) {
    return {};
  }
  if ((*mode & kVirtualTerminalProcessing) != 0) {
    return {.console = true, .escapes = true, .restore = std::nullopt};
  }
  if (!calls.set(*mode | kVirtualTerminalProcessing)) {
    return {.console = true, .escapes = false, .restore = std::nullopt};
  }
  // Some consoles accept the mode without keeping it: what counts is the
  // mode read back.
  const std::optional<std::uint32_t> now = calls.get();
  const bool kept = now && (*now & kVirtualTerminalProcessing) != 0;
  return {.console = true, .escapes = kept, .restore = *mode};
}

} // namespace kmr::platform::console
