#include "platform/std_streams.h"

// Nothing to do on Windows: there is no SIGPIPE (a write to a pipe whose
// reader has gone fails with an error), the C runtime keeps descriptors 0, 1
// and 2 allocated even when the process has no standard handle, and sockets
// are handles of their own that never take a descriptor's place.
namespace kmr::platform {

void prepareStandardStreams() {}

} // namespace kmr::platform
