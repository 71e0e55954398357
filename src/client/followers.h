#pragma once

#include "client/event_stream.h"
#include "client/logs.h"
#include "platform/clock.h"

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace kmr::client {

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
