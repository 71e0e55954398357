#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "client/api.h"

namespace kmr::client {

// How the followers write log lines.
struct FollowOptions {
  // `out` is a terminal: control characters in log lines are shown escaped,
  // colour sequences kept (appendForTerminal). Otherwise every byte of a
  // line is written as received.
  bool terminal = false;
};

// Follows the build log of deployment `id` across dropped connections,
// writing each line to `out`, until the service ends it. Returns the final
// status (the latest non-empty one), or an error: the context's error after
// cancellation, an APIError below 500 at once, "log stream kept failing: %w"
// after six failed connections.
platform::Result<std::string> FollowLogs(const Client& c,
                                         const platform::Context& ctx,
                                         std::string_view id, std::ostream& out,
                                         const FollowOptions& options = {});

// Follows what the running application of deployment `id` prints, starting
// with the last `tail` lines, until the context is cancelled (then success) or
// it gives up with an error.
platform::Status FollowRuntimeLogs(const Client& c,
                                   const platform::Context& ctx,
                                   std::string_view id, std::int64_t tail,
                                   std::ostream& out,
                                   const FollowOptions& options = {});

} // namespace kmr::client
