#include "cli/frame.h"

#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "client/version.h"
#include "platform/base/context.h"
#include "platform/system/interrupt.h"
#include "platform/system/os.h"
#include "platform/system/std_streams.h"
#include "platform/system/terminal.h"
#include "platform/text/text.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>

namespace kmr::cli {

namespace {

// The usage text: on standard output for a help word, on standard error when
// the command word is missing or unrecognised. On the login line the
// description starts one column left of the others.
constexpr std::string_view kUsage =
    "kmr - Kelmora CLI\n"
    "\n"
    "  kmr login [--api URL] [--auth URL]   sign in through the browser\n"
    "  kmr link  [--name NAME]               create or reuse a project for "
    "this directory\n"
    "  kmr deploy [--prod] [DIR]             upload the source in DIR "
    "(default .), build it remotely, print the URL\n"
    "  kmr deploy --prebuilt [--prod] DIR    upload DIR as-is "
    "(already-built static output)\n"
    "  kmr logs [--runtime] ID               stream the build log (or, with "
    "--runtime, what the app prints)\n"
    "  kmr promote ID                        point production at a ready "
    "deployment\n"
    "  kmr ls                                recent deployments of the linked "
    "project\n"
    "  kmr version                           print the version of this CLI\n";

using Operation =
    std::function<platform::Status(const platform::Context&, const Args&)>;

struct Command {
  std::string_view word;
  Operation operation;
};

// Command words are matched byte for byte against the whole first word.
const std::array<Command, 6>& commands() {
  static const std::array<Command, 6> table{{
      {"login", login},
      {"link", link},
      {"deploy", deploy},
      // The words after "ls" are never looked at.
      {"ls",
       [](const platform::Context& ctx, const Args&) { return list(ctx); }},
      {"logs", logs},
      {"promote", promote},
  }};
  return table;
}

bool isOneOf(std::string_view word,
             std::initializer_list<std::string_view> set) {
  for (const std::string_view candidate : set) {
    if (word == candidate) {
      return true;
    }
  }
  return false;
}

void flushAll() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

// Ends the process after a failed command without unwinding: the interrupt
// binding stays in force and no other code runs. A flag error of a command
// that exits on flag errors ends with its own status and no error line (the
// parser wrote the message and the listing); any other error prints its
// line and ends with 1.
[[noreturn]] void failCommand(const platform::Error& error) {
  if (const auto* flag = error.find<FlagError>(); flag && flag->exitStatus()) {
    flushAll();
    platform::endProcess(*flag->exitStatus());
  }
  std::cout.flush();
  std::fflush(stdout);
  std::cerr << errorLine(error.message(), platform::os::isTerminal(2));
  flushAll();
  platform::endProcess(1);
}

} // namespace

int run(int argc, char** argv) {
  platform::prepareStandardStreams();
  // A terminal that does not read UTF-8 gets more escaped.
  platform::text::setTerminalReadsUtf8(platform::terminal::readsUtf8());
  if (argc < 2) {
    std::cerr << kUsage;
    flushAll();
    return 2;
  }
  platform::Context ctx;
  platform::InterruptBinding interrupt(ctx);
  const std::string_view word = argv[1];
  const Args args(argv + 2, argv + argc);

  if (isOneOf(word, {"-h", "help", "--help"})) {
    std::cout << kUsage;
    flushAll();
    return 0;
  }
  if (isOneOf(word, {"-v", "version", "--version"})) {
    std::cout << client::VersionString() << '\n';
    flushAll();
    return 0;
  }
  for (const Command& command : commands()) {
    if (command.word != word) {
      continue;
    }
    auto result = command.operation(ctx, args);
    if (!result) {
      failCommand(result.error());
    }
    flushAll();
    interrupt.release();
    return 0;
  }
  std::cerr << kUsage;
  flushAll();
  return 2;
}

} // namespace kmr::cli
