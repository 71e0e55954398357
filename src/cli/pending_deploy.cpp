// Commands not written yet; the file goes when they are.
#include "cli/commands.h"

namespace kmr::cli {

using platform::Status;

Status deploy(const platform::Context&, const Args&) { return platform::fail("deploy is not implemented yet"); }

} // namespace kmr::cli
