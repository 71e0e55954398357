#pragma once

#include "client/api.h"
#include "client/event_stream.h"
#include "platform/base/clock.h"

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

// The log followers: the build log of a deployment, read to its end across
// dropped connections, and the running application's output, followed until
// cancellation (logs.cpp; the stream reader itself is event_stream.h).
namespace kmr::client {

// How the followers write log lines.
struct FollowOptions {
  // `out` is a terminal: control characters in log lines are shown escaped,
  // colour sequences kept (logLineKeep). Otherwise every byte of a
  // line is written as received.
  bool terminal = false;
  // The terminal shows colour sequences as colours; when it would show
  // them as text, they are escaped like other control characters.
  bool colours = true;
};

// Follows the build log of deployment `id` across dropped connections,
// writing each line to `out`, until the service ends it. Returns the final
// status (the latest non-empty one), or an error: the context's error after
// cancellation, an APIError below 500 at once, "log stream kept failing:
// <last error>" (that error kept as the cause) after six failed connections.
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

// The parts of the followers above, declared for their tests.
// One connection to the build log of deployment `id`: followStream with the
// stream word "logs".
StreamResult followOnce(const Client& c, const platform::Context& ctx,
                        const platform::http::Client& http, std::string_view id,
                        std::string_view from, std::ostream& out,
                        const FollowOptions& options = {});

// Makes one connection given the stream word and the resume position. The
// followers below take one so that their loops can be driven without a
// network.
using StreamConnect =
    std::function<StreamResult(std::string_view stream, std::string_view from)>;

// The loop of FollowLogs: connects until an "end" event, sleeping 1, 2, 3, 4
// and 5 seconds on `clock` (not cut short by cancellation) after failures.
platform::Result<std::string> followBuildLog(const platform::Context& ctx,
                                             const platform::Clock& clock,
                                             const StreamConnect& connect);

// The loop of FollowRuntimeLogs: asks for `tail` recent lines until a line
// with an id has arrived, reconnects after every connection, waiting
// min(failures, 5) seconds on `clock` or until cancellation.
platform::Status followRuntimeLog(const platform::Context& ctx,
                                  const platform::Clock& clock,
                                  std::int64_t tail,
                                  const StreamConnect& connect);

} // namespace kmr::client
