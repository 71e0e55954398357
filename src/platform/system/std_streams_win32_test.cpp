// The console side of the standard streams. It needs a console: CTest runs
// it under a pseudo-console (script) as wine.console, where Wine gives the
// program one, with KMR_CONSOLE_REQUIRED set; elsewhere it skips.
#include "platform/system/std_streams.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <windows.h>

namespace kmr::platform {
namespace {

TEST(StdStreamsConsole, EnablesEscapesAndPutsTheModeBack) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD found = 0;
  if (!GetConsoleMode(out, &found)) {
    if (std::getenv("KMR_CONSOLE_REQUIRED") != nullptr) {
      FAIL() << "standard output is no console";
    }
    GTEST_SKIP() << "standard output is no console";
  }
  // Start from a console without escape sequences, as on Windows 10.
  const DWORD plain = found & ~DWORD{ENABLE_VIRTUAL_TERMINAL_PROCESSING};
  ASSERT_TRUE(SetConsoleMode(out, plain));

  prepareStandardStreams();
  DWORD during = 0;
  ASSERT_TRUE(GetConsoleMode(out, &during));
  EXPECT_TRUE((during & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0);
  EXPECT_TRUE(terminalInterpretsEscapes(1));
  EXPECT_FALSE(terminalInterpretsEscapes(0));

  restoreStandardStreams();
  DWORD after = 0;
  ASSERT_TRUE(GetConsoleMode(out, &after));
  EXPECT_EQ(after, plain);
  SetConsoleMode(out, found);
}

} // namespace
} // namespace kmr::platform
