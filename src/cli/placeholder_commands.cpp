// Commands not written yet. Each developer removes the placeholder of the
// command they implement (in its own file) from here.
#include "cli/commands.h"

namespace kmr::cli {

using platform::Status;

Status login(const platform::Context&, const Args&) { return platform::fail("login is not implemented yet"); }
Status link(const platform::Context&, const Args&) { return platform::fail("link is not implemented yet"); }
Status deploy(const platform::Context&, const Args&) { return platform::fail("deploy is not implemented yet"); }
Status list(const platform::Context&) { return platform::fail("ls is not implemented yet"); }
Status logs(const platform::Context&, const Args&) { return platform::fail("logs is not implemented yet"); }
Status promote(const platform::Context&, const Args&) { return platform::fail("promote is not implemented yet"); }
platform::Result<client::Client> client() { return platform::fail("not logged in; run `kmr login`"); }

} // namespace kmr::cli
