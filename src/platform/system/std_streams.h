#pragma once

// The standard streams as kmr relies on them for a whole run.
namespace kmr::platform {

// Call first thing in the process, before anything opens a file or a
// socket or writes. On POSIX systems descriptors 0, 1 and 2 that are closed
// are opened on the null device, so no file or connection opened later can
// take their place and receive output meant for the user, and writing to a
// pipe whose reader has gone no longer ends the process (SIGPIPE is
// ignored): such a write fails, and a failed write to standard output or
// standard error changes nothing else. On Windows a console shows the UTF-8
// text of std::cout and std::cerr correctly, and a pipe or file receives
// their bytes unchanged (no line-feed translation).
// On Windows, a console that standard output or standard error writes to is
// also made to interpret escape sequences (virtual-terminal processing),
// and its own mode is put back when the process ends: by exit() or a return
// from main, by endProcess, or by a console event (Ctrl+C, Ctrl+Break,
// closing the window) that ends it.
void prepareStandardStreams();

// Whether standard output is a pipe (or socket) whose reader has gone, so
// that every write to it fails (EPIPE; on Windows ERROR_NO_DATA). Asks the
// system without writing anything; false for a terminal, a file or anything
// that cannot tell. On Windows it is also true once a write to standard
// output failed so (ERROR_NO_DATA, ERROR_BROKEN_PIPE, and under Wine
// ERROR_PIPE_NOT_CONNECTED), for where the pipe's state cannot be asked.
bool standardOutputGone();

// Whether `fd` (1 for standard output, 2 for standard error) is a terminal
// that interprets escape sequences: colours, and the carriage return and
// erase of a live line. On POSIX systems every terminal does; on Windows a
// console does once prepareStandardStreams has enabled it there, which a
// console before Windows 10 refuses. Where this is false, a live line is
// not drawn and colour sequences are shown escaped like other controls.
bool terminalInterpretsEscapes(int fd);

// Puts back now what prepareStandardStreams changed outside the process;
// later calls, and the ways out above, then do nothing.
void restoreStandardStreams();

// Ends the process at once with `status` (std::_Exit: no destructors or
// exit handlers run), after putting back what prepareStandardStreams
// changed outside the process.
[[noreturn]] void endProcess(int status);

} // namespace kmr::platform
