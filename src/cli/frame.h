#pragma once

// The process entry of kmr: checks the command word, binds the console
// interrupt to the run's context, dispatches, prints a failed command's
// error and picks the exit status.
namespace kmr::cli {

// Runs kmr with the command line `argc`/`argv` and returns the exit status:
// 0 after success, help or version; 2 for a missing or unrecognised command
// word. A failed command prints "error: <message>" on standard error and ends
// the process at once with status 1; a flag error of a command that exits on
// flag errors ends it at once with the error's status (0 or 2, see
// FlagError) and no error line. First of all it prepares the
// standard streams (platform::prepareStandardStreams): a closed or broken
// output neither ends the run nor diverts its output, and a Windows console
// shows UTF-8 text.
int run(int argc, char** argv);

} // namespace kmr::cli
