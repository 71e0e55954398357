#pragma once

#include <cstdint>
#include <functional>
#include <optional>

// How a Windows console is made to interpret escape sequences (colours,
// erasing a line), written over injected calls so that the decision can be
// tested anywhere.
namespace kmr::platform::console {

// ENABLE_VIRTUAL_TERMINAL_PROCESSING, an output mode of Windows 10 and later.
inline constexpr std::uint32_t kVirtualTerminalProcessing = 0x0004;

// The console mode calls for one output handle: `get` gives the mode, or
// nothing when the handle is no console; `set` sets it, false on failure.
struct ModeCalls {
  std::function<std::optional<std::uint32_t>()> get;
  std::function<bool(std::uint32_t)> set;
};

// What enableEscapes found and did.
struct EscapeSetup {
  bool console = false; // the handle is a console
  bool escapes = false; // it interprets escape sequences now
  // The mode to put back when the process ends: the console's own, when it
  // was changed.
  std::optional<std::uint32_t> restore;
};

// Turns on virtual-terminal processing when the handle is a console that
// lacks it. A console that already has it is left as it is (and needs no
// restoring: so is the second of two handles on one console); one that
// refuses it (before Windows 10) interprets no escape sequences.
EscapeSetup enableEscapes(const ModeCalls& calls);

} // namespace kmr::platform::console
