// Commands not written yet; the file goes when they are.
#include "cli/commands.h"

namespace kmr::cli {

using platform::Status;

Status list(const platform::Context&) { return platform::fail("ls is not implemented yet"); }
Status logs(const platform::Context&, const Args&) { return platform::fail("logs is not implemented yet"); }
Status promote(const platform::Context&, const Args&) { return platform::fail("promote is not implemented yet"); }

} // namespace kmr::cli
