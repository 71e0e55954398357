#pragma once

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/net/http.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace kmr::platform::http {

// One request of a batch and where its reply goes. Callers derive from it to
// keep their own state beside the request (an open file, a reply body); it
// lives from the moment it is started until its outcome has been handed back.
struct Exchange {
  virtual ~Exchange() = default;

  Request request;
  // As for Client::stream: the head once, then the body piece by piece;
  // returning false ends the transfer at once without error. By default the
  // body is passed over unread.
  std::function<bool(const Response&)> onHead = [](const Response&) {
    return true;
  };
  std::function<bool(std::string_view)> onData = [](std::string_view) {
    return true;
  };
};

// Gives the next exchange to start, or nullptr when none is left.
using NextExchange = std::function<std::unique_ptr<Exchange>()>;
// Takes an exchange back with its outcome: the reply, or an error worded as
// by Client::perform. Returning false stops the batch.
using ExchangeDone =
    std::function<bool(std::unique_ptr<Exchange>, Result<Response>)>;

// Runs many requests with the rules of `client` (its time-out per request,
// TLS, proxies, redirects) from the calling thread over one multi handle, so
// that they share its connections: at most max(`limit`, 1) are in flight at
// once. `next` is called whenever a place is free, in order, until it gives
// nullptr; `done` gets every started exchange back as soon as it ends. When
// `done` returns false, the exchanges still in flight are aborted at once
// and dropped without a word, no further one is started, and runBatch
// returns. Cancelling `ctx` aborts every exchange in flight at once; each
// comes back with the cancellation error, in the order they were started,
// and exchanges started after that fail the same way without being sent.
// Returns when nothing is in flight and `next` gave nullptr or was stopped.
void runBatch(const Client& client, const Context& ctx, std::size_t limit,
              const NextExchange& next, const ExchangeDone& done);

} // namespace kmr::platform::http
