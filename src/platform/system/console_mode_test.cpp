/*
 * Runs enableEscapes against a scripted console held in memory, so no real console is needed. Each
 * test picks a starting mode and how sets are answered, then checks the returned EscapeSetup. The
 * recorded sets show whether the mode was touched at all.
 */
#include "platform/system/console_mode.h"

#include <gtest/gtest.h>
#include <vector>

namespace kmr::platform::console {
namespace {

// A console whose mode calls answer as a test says, recording each set.
struct ScriptedConsole {
  std::optional<std::uint32_t> mode;
  bool acceptsSet = true;
  bool keepsSet = true;
  std::vector<std::uint32_t> sets{};

  // Both lambdas hold this, so the console must outlive the returned calls and stay where it is.
  ModeCalls calls() {
    return {.get = [this] { return mode; },
            .set =
                [this](std::uint32_t wanted) {
                  sets.push_back(wanted);
                  // A refused set is still recorded. With keepsSet false the set reports success
                  // but the next get gives the old mode, which only reading back reveals.
                  if (acceptsSet && keepsSet) {
                    mode = wanted;
                  }
                  return acceptsSet;
                }};
  }
};

TEST(ConsoleMode, EnablesEscapesAndRemembersTheModeToRestore) {
  ScriptedConsole console{.mode = 0x0003};
  const EscapeSetup setup = enableEscapes(console.calls());
  EXPECT_TRUE(setup.console);
  EXPECT_TRUE(setup.escapes);
  EXPECT_EQ(setup.restore, std::optional<std::uint32_t>(0x0003));
  // The new bit is added to the old ones: 0x0003 | 0x0004 = 0x0007.
  EXPECT_EQ(console.sets, std::vector<std::uint32_t>{0x0007});
}

TEST(ConsoleMode, DecisionForEachAnswerOfTheConsole) {
  const struct {
    const char* what;
    ScriptedConsole console;
    bool isConsole;
    bool escapes;
    std::optional<std::uint32_t> restore;
    std::size_t sets;
  } cases[] = {
      {"a pipe or file", {.mode = std::nullopt}, false, false, std::nullopt, 0},
      {"already enabled (Windows Terminal, or the other stream)",
       {.mode = 0x0007},
       true,
       true,
       std::nullopt,
       0},
      {"refused (before Windows 10)",
       {.mode = 0x0003, .acceptsSet = false},
       true,
       false,
       std::nullopt,
       1},
      {"accepted but not kept",
       {.mode = 0x0003, .keepsSet = false},
       true,
       false,
       std::optional<std::uint32_t>(0x0003),
       1},
  };
  // Copied because the table is const while calls() and the recording need a console that can
  // change.
  for (auto c : cases) {
    const EscapeSetup setup = enableEscapes(c.console.calls());
    EXPECT_EQ(setup.console, c.isConsole) << c.what;
    EXPECT_EQ(setup.escapes, c.escapes) << c.what;
    EXPECT_EQ(setup.restore, c.restore) << c.what;
    EXPECT_EQ(c.console.sets.size(), c.sets) << c.what;
  }
}

// Standard output and standard error on one console: the first enables and
// restores, the second finds the mode enabled and leaves it.
TEST(ConsoleMode, TwoHandlesOnOneConsoleRestoreOnce) {
  ScriptedConsole console{.mode = 0x0003};
  const EscapeSetup out = enableEscapes(console.calls());
  // The mode is 0x0007 by now, so this call returns before any set and has nothing to restore.
  const EscapeSetup err = enableEscapes(console.calls());
  EXPECT_TRUE(out.escapes);
  EXPECT_TRUE(err.escapes);
  EXPECT_EQ(out.restore, std::optional<std::uint32_t>(0x0003));
  EXPECT_EQ(err.restore, std::nullopt);
}

} // namespace
} // namespace kmr::platform::console
