#pragma once

#include "emulator/emulator.h"

#include <expected>
#include <string>
#include <vector>

// The emulator's command line.
namespace kmr::emulator {

struct CommandLine {
  Options options;
  bool help = false;
};

// Parses the arguments after the program name: "--name value" or
// "--name=value" for valued flags, "--name" for switches. Fails with a
// one-line reason.
std::expected<CommandLine, std::string>
parseCommandLine(const std::vector<std::string>& args);

// The usage text, ending in a line feed.
std::string usage();

} // namespace kmr::emulator
