// Commands not written yet; the file goes when they are.
#include "cli/commands.h"

namespace kmr::cli {

using platform::Status;

Status login(const platform::Context&, const Args&) { return platform::fail("login is not implemented yet"); }
Status link(const platform::Context&, const Args&) { return platform::fail("link is not implemented yet"); }
platform::Result<client::Client> client() { return platform::fail("not logged in; run `kmr login`"); }

} // namespace kmr::cli
