#pragma once

// The three standard descriptors as kmr relies on them for a whole run.
namespace kmr::platform {

// Call first thing in the process, before anything opens a file or a
// socket. Descriptors 0, 1 and 2 that are closed are opened on the null
// device, so no file or connection opened later can take their place and
// receive output meant for the user. Writing to a pipe whose reader has gone
// no longer ends the process (SIGPIPE is ignored): such a write fails, and a
// failed write to standard output or standard error changes nothing else.
void prepareStandardStreams();

} // namespace kmr::platform
