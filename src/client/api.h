#pragma once

#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/net/http.h"
#include "platform/text/json.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kmr::client {

// The error for a service reply whose status is 300 or above. Found inside
// wrapped errors with `error.find<APIError>()`.
struct APIError final : platform::ErrorDetail {
  std::int64_t Status = 0;
  std::string Message; // the service's "error", or the reply's status text
  std::vector<std::string> Missing;

  // "api error <Status>: <Message>"
  std::string Error() const;
};

// An error value whose message is `api.Error()` and which carries `api`, for
// callers that look for the record (platform::Error::find<APIError>()).
platform::Error asError(const APIError& api);

// The APIError for `response`, a reply of 300 or above whose body is `body`:
// the service's "error" and "missing", the status text standing in for an
// absent or empty message.
APIError errorFromReply(const platform::http::Response& response,
                        std::string_view body);

// Fills a reply destination from the reply's first JSON value.
using ReplyDecoder =
    std::function<platform::Status(const platform::json::Value&)>;

// The API client: base URL without trailing "/", the bearer key, the HTTP
// client (300-second whole-request time-out) and the upload parallelism. No
// field changes after construction; upload workers share it.
struct Client {
  std::string BaseURL;
  std::string Key;
  std::shared_ptr<const platform::http::Client> HTTP;
  std::int64_t Parallel = 16;
  // Sleeps and waits of the log followers; tests replace it.
  const platform::Clock* clock = &platform::systemClock();

  // Sends `method` to BaseURL + `path` (already escaped) with `jsonBody` (a
  // compact JSON text, or nullptr for no body) and decodes a reply below 300
  // with `reply` (empty for none).
  platform::Status do_(const platform::Context& ctx, std::string_view method,
                       std::string_view path, const std::string* jsonBody,
                       const ReplyDecoder& reply) const;

  // Sets the headers `send` adds: "Authorization", "User-Agent" and, for a
  // body without a content type, "Content-Type: application/json".
  void addHeaders(platform::http::Request& request) const;

  // Adds "Authorization", "User-Agent" and (for a body without one)
  // "Content-Type: application/json", performs `request` and turns the reply
  // into success, a decoded destination or an APIError.
  platform::Status send(const platform::Context& ctx,
                        platform::http::Request& request,
                        const ReplyDecoder& reply) const;
  // As send, but a reply below 300 (other than 204) is parsed into `events`
  // as it arrives (platform::json::Scanner), so neither its text nor a
  // document is held whole. Fails with the reply's syntax error; what the
  // events make of the reply is theirs to tell.
  platform::Status sendEvents(const platform::Context& ctx,
                              platform::http::Request& request,
                              platform::json::Events& events) const;
};

// A client for `baseURL` (every trailing "/" removed) and `key`, with a
// 300-second HTTP client and Parallel 16.
Client NewClient(std::string_view baseURL, std::string_view key);

} // namespace kmr::client
