#include "client/login.h"

#include "client/request_bodies.h"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <utility>

// The device authorization grant as the dashboard speaks it. Unlike the usual
// form of the grant, every body is JSON and no scope is sent; the token
// endpoint's status is never looked at (a pending or error state may come
// with 200 or 400 alike), only the "error" word of its reply.
namespace kmr::client {

namespace json = platform::json;
namespace http = platform::http;
using platform::Context;
using platform::Error;
using platform::Status;
using std::chrono::seconds;

namespace {

constexpr std::string_view kClientID = "kmr-cli";
constexpr std::string_view kGrantType =
    "urn:ietf:params:oauth:grant-type:device_code";
// Each sign-in request, from connecting to the end of its reply.
constexpr std::chrono::milliseconds kRequestTimeout = seconds(15);
// However short a lifetime the service gives the code, the user gets at
// least this long to approve.
constexpr seconds kMinimumWait{60};
// A service may send any number; longer than this is as good as forever and
// keeps the clock arithmetic from overflowing.
constexpr std::int64_t kLongestSeconds = 100LL * 365 * 24 * 3600;
constexpr seconds kSlowDownStep{5};

seconds boundedSeconds(std::int64_t count) {
  return seconds(std::clamp<std::int64_t>(count, 0, kLongestSeconds));
}

std::string errorText(const std::optional<Error>& error) {
  return error ? error->message() : "<nil>";
}

std::string trimTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') {
    url.remove_suffix(1);
  }
  return std::string(url);
}

// Polls the token endpoint until it hands out an access token. `code` gives
// the device code, the interval and the lifetime.
platform::Result<std::string> pollForToken(const Context& ctx,
                                           const http::Client& http,
                                           const std::string& base,
                                           const DeviceCodeReply& code,
                                           const platform::Clock& clock) {
  seconds interval =
      code.Interval > 0 ? boundedSeconds(code.Interval) : seconds(1);
  const auto deadline =
      clock.now() + std::max(boundedSeconds(code.ExpiresIn), kMinimumWait);
  const std::map<std::string, std::string> body = {
      {"client_id", std::string(kClientID)},
      {"device_code", code.DeviceCode},
      {"grant_type", std::string(kGrantType)}};
  // The failure texts below are exact, matched by users' scripts: keep them
  // byte for byte.
  for (;;) {
    // The deadline is checked before the wait, so the last request may go
    // out up to one interval late; its answer still counts.
    if (clock.now() > deadline) {
      return platform::fail("login timed out");
    }
    if (!clock.waitFor(ctx, interval)) {
      return platform::fail(Context::canceledError());
    }
    TokenReply reply;
    auto result = postJSON(ctx, http, base + "/api/auth/device/token", "", body,
                           [&](const json::Value& value) {
                             return decodeTokenReply(value, reply);
                           });
    if (result.error) {
      return platform::fail(*result.error);
    }
    if (reply.Error.empty()) {
      // Approval without a token is no approval: keep polling.
      if (!reply.AccessToken.empty()) {
        return std::move(reply.AccessToken);
      }
    } else if (reply.Error == "authorization_pending") {
      continue;
    } else if (reply.Error == "slow_down") {
      interval += kSlowDownStep;
    } else if (reply.Error == "access_denied") {
      return platform::fail("login was denied");
    } else if (reply.Error == "expired_token") {
      return platform::fail("the login code expired; run kmr login again");
    } else {
      return platform::fail("login failed: " + reply.Error);
    }
  }
}

} // namespace

Status decodeDeviceCode(const json::Value& value, DeviceCodeReply& out) {
  return json::readFields(
      value, "deviceCode",
      {{"device_code", &out.DeviceCode},
       {"user_code", &out.UserCode},
       {"verification_uri_complete", &out.VerificationURIComplete},
       {"verification_uri", &out.VerificationURI}},
      {{"expires_in", &out.ExpiresIn}, {"interval", &out.Interval}});
}

Status decodeTokenReply(const json::Value& value, TokenReply& out) {
  return json::readFields(
      value, "tokenReply",
      {{"access_token", &out.AccessToken}, {"error", &out.Error}});
}

Status decodeKeyReply(const json::Value& value, KeyReply& out) {
  return json::readFields(value, "keyReply", {{"key", &out.Key}});
}

PostResult postJSON(const Context& ctx, const http::Client& http,
                    std::string_view url, std::string_view bearer,
                    const std::map<std::string, std::string>& body,
                    const ReplyDecoder& reply) {
  http::Request request;
  request.method = "POST";
  request.url = std::string(url);
  request.headers.set("Content-Type", "application/json");
  if (!bearer.empty()) {
    request.headers.set("Authorization", "Bearer " + std::string(bearer));
  }
  request.body = signInBody(body);

  auto response = http.perform(ctx, request);
  if (!response) {
    return {0, response.error()};
  }
  PostResult result{response->status, std::nullopt};
  auto value = json::parseFirst(response->body);
  if (!value) {
    result.error = value.error();
  } else if (auto decoded = reply(*value); !decoded) {
    result.error = decoded.error();
  }
  return result;
}

platform::Result<std::string>
Login(const Context& ctx, std::string_view authURL, std::string_view keyName,
      const LoginPrompt& prompt, const platform::Clock& clock) {
  const std::string base = trimTrailingSlashes(authURL);
  const http::Client http(kRequestTimeout);

  DeviceCodeReply code;
  auto started = postJSON(
      ctx, http, base + "/api/auth/device/code", "",
      {{"client_id", std::string(kClientID)}},
      [&](const json::Value& value) { return decodeDeviceCode(value, code); });
  if (started.error || started.status != 200) {
    // Exact text, matched by users' scripts: keep it byte for byte.
    return platform::fail(fmt::format("could not start login (status {}): {}",
                                      started.status,
                                      errorText(started.error)));
  }
  prompt(code.UserCode, code.VerificationURIComplete.empty()
                            ? code.VerificationURI
                            : code.VerificationURIComplete);

  // The access token lives only here: it is spent on the key request below
  // and then dropped, never stored or shown.
  auto token = pollForToken(ctx, http, base, code, clock);
  if (!token) {
    return platform::fail(token.error());
  }
  // A token or key the HTTP layer would never send is refused at once: the
  // key would be saved, and every later command would fail with it.
  if (!http::isSendable(*token)) {
    return platform::fail(
        "login failed: the access token holds a control character");
  }
  KeyReply key;
  auto created =
      postJSON(ctx, http, base + "/api/auth/api-key/create", *token,
               {{"name", std::string(keyName)}}, [&](const json::Value& value) {
                 return decodeKeyReply(value, key);
               });
  if (created.error || created.status != 200 || key.Key.empty()) {
    // Exact text, matched by users' scripts: keep it byte for byte.
    return platform::fail(
        fmt::format("could not create an API key (status {}): {}",
                    created.status, errorText(created.error)));
  }
  if (!http::isSendable(key.Key)) {
    return platform::fail(
        "login failed: the API key holds a control character");
  }
  return std::move(key.Key);
}

} // namespace kmr::client
