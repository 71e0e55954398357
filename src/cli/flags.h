#pragma once

#include "platform/base/error.h"

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The command-line flags of kmr's commands, all parsed by the same rules:
//
//   -name or --name; a text or number flag takes "=value" or the next word
//   (even one that begins with a dash); a switch takes only "=value";
//   parsing stops at the first word without a leading dash, at "-", or
//   after "--" (which is dropped); -h, -help, --h and --help ask for the
//   listing.
//
// Each command declares its flags as a table:
//
//   FlagSet flags("logs", FlagErrorMode::ReturnError,
//                 {switchFlag("runtime", &runtime, false, "show ..."),
//                  intFlag("tail", &tail, 100, "with --runtime: ...")});
//   auto rest = flags.parse(args);
namespace kmr::cli {

using Args = std::vector<std::string>;

// What a flag error or a help request means for the run; the command frame
// acts on it (FlagError::exitStatus()).
enum class FlagErrorMode {
  // The run ends without an error line: status 0 after a help request, 2
  // after an error.
  ExitOnError,
  // The error is reported like any command error.
  ReturnError,
};

// One row of a command's flag table. The kind follows from the target:
// text (std::string), whole number (std::int64_t) or switch (bool).
struct Flag {
  std::string name;
  std::variant<std::string*, std::int64_t*, bool*> target;
  std::variant<std::string, std::int64_t, bool> defaultValue;
  std::string help;
};

Flag textFlag(std::string name, std::string* target, std::string defaultValue,
              std::string help);
Flag intFlag(std::string name, std::int64_t* target, std::int64_t defaultValue,
             std::string help);
Flag switchFlag(std::string name, bool* target, bool defaultValue,
                std::string help);

// Attached to the error of a failed parse: whether it was a help request,
// and how the run ends.
class FlagError : public platform::ErrorDetail {
public:
  FlagError(bool helpRequested, FlagErrorMode mode)
      : helpRequested_(helpRequested), mode_(mode) {}
  bool helpRequested() const { return helpRequested_; }
  // In exit-on-error mode, the status the run ends with, without an error
  // line (the parser wrote what there is to say): 0 after a help request, 2
  // after any other flag error. Nothing in return-error mode.
  std::optional<int> exitStatus() const {
    if (mode_ != FlagErrorMode::ExitOnError) {
      return std::nullopt;
    }
    return helpRequested_ ? 0 : 2;
  }

private:
  bool helpRequested_;
  FlagErrorMode mode_;
};

// Reads an integer literal: optional sign; decimal digits, or digits after
// 0x/0o/0b (either case), or octal digits after a leading 0; single
// underscores between digits and after a base prefix. Fails with
// "parse error" or, outside the signed 64-bit range, "value out of range".
platform::Result<std::int64_t> parseIntLiteral(std::string_view text);

// Reads a switch value: 1 t T true TRUE True, 0 f F false FALSE False;
// anything else fails with "parse error".
platform::Result<bool> parseSwitch(std::string_view text);

class FlagSet {
public:
  // Sets every target to its default. `output` receives the messages and
  // the listing (standard error by default) and must outlive the set.
  FlagSet(std::string name, FlagErrorMode mode, std::vector<Flag> flags,
          std::ostream& output = std::cerr);

  // Parses `args` into the targets and returns the positional arguments.
  // On a flag error it writes the message line and the listing to the
  // output and fails with that message; on a help request it writes the
  // listing and fails with "flag: help requested". Both errors carry a
  // FlagError, which tells the frame whether the run ends with a status of
  // its own. Never ends the process itself.
  platform::Result<Args> parse(const Args& args) const;

  // "Usage of <name>:" and one entry per flag in byte order of the names.
  std::string listing() const;

  FlagErrorMode mode() const { return mode_; }

private:
  const Flag* find(std::string_view name) const;
  platform::Error failure(const std::string& message) const;

  std::string name_;
  FlagErrorMode mode_;
  std::vector<Flag> flags_;
  std::ostream& output_;
};

} // namespace kmr::cli
