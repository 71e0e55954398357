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
void prepareStandardStreams();

// Whether standard output is a pipe (or socket) whose reader has gone, so
// that every write to it fails (EPIPE; on Windows ERROR_NO_DATA). Asks the
// system without writing anything; false for a terminal, a file or anything
// that cannot tell.
bool standardOutputGone();

} // namespace kmr::platform
