// The Windows side of the standard streams. The console test needs a
// console: CTest runs it under a pseudo-console (script) as wine.console,
// where Wine gives the program one, with KMR_CONSOLE_REQUIRED set; elsewhere
// it skips.
#include "platform/system/std_streams.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <iostream>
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

// Standard output a pipe whose reader has gone: the write fails, and from
// then on the reader counts as gone, whether or not the system can tell the
// pipe's state (Wine cannot for a pipe of the host system: it answers "not
// implemented", and the writes fail with ERROR_PIPE_NOT_CONNECTED).
TEST(StdStreamsPipe, AWriteThatFindsTheReaderGoneIsRemembered) {
  HANDLE reader = nullptr;
  HANDLE writer = nullptr;
  ASSERT_TRUE(CreatePipe(&reader, &writer, nullptr, 0));
  CloseHandle(reader);
  const HANDLE nul =
      CreateFileW(L"NUL", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(nul, INVALID_HANDLE_VALUE);
  const HANDLE oldOut = GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE oldErr = GetStdHandle(STD_ERROR_HANDLE);
  std::streambuf* const oldBuffer = std::cout.rdbuf();
  SetStdHandle(STD_OUTPUT_HANDLE, writer);
  SetStdHandle(STD_ERROR_HANDLE, nul);

  prepareStandardStreams();
  std::cout << "a line for nobody\n" << std::flush;
  const bool failed = std::cout.fail();
  // Standard output no longer a pipe whose state could be asked: only the
  // failed write can tell.
  SetStdHandle(STD_OUTPUT_HANDLE, nul);
  const bool gone = standardOutputGone();

  std::cout.rdbuf(oldBuffer);
  std::cout.clear();
  SetStdHandle(STD_OUTPUT_HANDLE, oldOut);
  SetStdHandle(STD_ERROR_HANDLE, oldErr);
  CloseHandle(writer);
  CloseHandle(nul);
  EXPECT_TRUE(failed);
  EXPECT_TRUE(gone);
}

} // namespace
} // namespace kmr::platform
