#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kmr::testing {

// What a finished child process left behind.
struct ProcessResult {
  int status = -1; // the exit status, or 128 + the signal that ended it
  std::string out; // everything it wrote to standard output
  std::string err; // everything it wrote to standard error
};

// Runs `program` with `args` and waits for it, with standard input from
// /dev/null and both output streams captured. `env` entries ("NAME=value")
// replace or extend this process's environment; `dir`, when not empty, is
// the child's working directory. Throws std::runtime_error when the child
// cannot be started.
ProcessResult runProcess(const std::string& program,
                         const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {},
                         const std::filesystem::path& dir = {});

} // namespace kmr::testing
