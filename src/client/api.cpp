#include "client/api.h"

#include "client/version.h"

#include <chrono>
#include <fmt/format.h>
#include <utility>
#include <variant>

namespace kmr::client {

namespace {

constexpr std::chrono::seconds kRequestTimeout{300};

} // namespace

// The error reply of the service: {"error": "...", "missing": ["..."]}.
// Whatever cannot be read is left out; the status text stands in for an
// absent or empty message.
APIError errorFromReply(const platform::http::Response& response,
                        std::string_view body) {
  APIError error;
  error.Status = response.status;
  if (auto value = platform::json::parseFirst(body)) {
    platform::json::ObjectReader reader(*value, "client.errorReply");
    (void)reader.string("error", error.Message);
    (void)reader.strings("missing", error.Missing);
  }
  if (error.Message.empty()) {
    error.Message = response.statusText;
  }
  return error;
}

std::string APIError::Error() const {
  // Exact text, matched by users' scripts: keep it byte for byte.
  return fmt::format("api error {}: {}", Status, Message);
}

platform::Error asError(const APIError& api) {
  return platform::Error(api.Error(), std::make_shared<APIError>(api));
}

Client NewClient(std::string_view baseURL, std::string_view key) {
  while (baseURL.ends_with('/')) {
    baseURL.remove_suffix(1);
  }
  Client client;
  client.BaseURL = std::string(baseURL);
  client.Key = std::string(key);
  client.HTTP = std::make_shared<const platform::http::Client>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout));
  client.Parallel = 16;
  return client;
}

platform::Status Client::do_(const platform::Context& ctx,
                             std::string_view method, std::string_view path,
                             const std::string* jsonBody,
                             const ReplyDecoder& reply) const {
  platform::http::Request request;
  request.method = std::string(method);
  request.url = BaseURL + std::string(path);
  if (jsonBody != nullptr) {
    request.body = *jsonBody;
  }
  return send(ctx, request, reply);
}

void Client::addHeaders(platform::http::Request& request) const {
  request.headers.set("Authorization", "Bearer " + Key);
  request.headers.set("User-Agent", UserAgent());
  const std::string* contentType = request.headers.get("Content-Type");
  if (!std::holds_alternative<std::monostate>(request.body) &&
      (contentType == nullptr || contentType->empty())) {
    request.headers.set("Content-Type", "application/json");
  }
}

namespace {

// Whether send reads a reply's body: an error reply's always, a success's
// when something will look at it.
bool wantsBody(const platform::http::Response& head, bool decoded) {
  if (head.status >= 300) {
    return true;
  }
  return decoded && head.status != 204;
}

// The outcome of a reply before its body is decoded: the transfer's
// failure, or an APIError for a status of 300 or above.
platform::Status
judgeReply(const platform::Result<platform::http::Response>& response) {
  if (!response) {
    // An error reply too long to read says no more than its status.
    const auto* cut = response.error().find<platform::http::ReplyTooLarge>();
    if (cut != nullptr && cut->head.status >= 300) {
      return platform::fail(asError(errorFromReply(cut->head, "")));
    }
    return platform::fail(response.error());
  }
  if (response->status >= 300) {
    return platform::fail(asError(errorFromReply(*response, response->body)));
  }
  return {};
}

} // namespace

platform::Status Client::send(const platform::Context& ctx,
                              platform::http::Request& request,
                              const ReplyDecoder& reply) const {
  addHeaders(request);
  const bool decoded = static_cast<bool>(reply);
  auto response =
      HTTP->perform(ctx, request, [&](const platform::http::Response& head) {
        return wantsBody(head, decoded);
      });
  if (auto judged = judgeReply(response); !judged) {
    return judged;
  }
  if (!reply || response->status == 204) {
    return {};
  }
  auto value = platform::json::parseFirst(response->body);
  // The text is no longer needed while the destination fills.
  std::string().swap(response->body);
  if (!value) {
    return platform::fail(value.error());
  }
  return reply(*value);
}

platform::Status Client::sendEvents(const platform::Context& ctx,
                                    platform::http::Request& request,
                                    platform::json::Events& events) const {
  using Use = platform::http::Client::BodyUse;
  addHeaders(request);
  platform::json::Scanner feed(events);
  auto use = [](const platform::http::Response& head) {
    if (!wantsBody(head, true)) {
      return Use::skip;
    }
    return head.status >= 300 ? Use::hold : Use::pass;
  };
  // The whole reply is read even when the parse ends early (its first value
  // read, a syntax error, an error of the events): a reply past its limit
  // fails as such, as when replies were read whole.
  auto onPiece = [&feed](std::string_view piece) {
    (void)feed.feed(piece);
    return true;
  };
  auto response = HTTP->perform(ctx, request, use, onPiece);
  if (auto judged = judgeReply(response); !judged) {
    return judged;
  }
  if (response->status == 204) {
    return {};
  }
  return feed.finish();
}

} // namespace kmr::client
