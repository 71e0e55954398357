#pragma once

#include "client/api.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/net/http.h"
#include "platform/text/json.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// Sign-in through the browser by the device authorization grant, against the
// dashboard host: ask for a device code, show the user a code and an address,
// poll for an access token until the user approves, and spend that token on
// one request that creates a long-lived API key.
namespace kmr::client {

// The reply to the device code request.
struct DeviceCodeReply {
  std::string DeviceCode;              // "device_code"
  std::string UserCode;                // "user_code"
  std::string VerificationURIComplete; // "verification_uri_complete"
  std::string VerificationURI;         // "verification_uri"
  std::int64_t ExpiresIn = 0;          // "expires_in", seconds
  std::int64_t Interval = 0;           // "interval", seconds
};

// The reply to a token request: a token, or an error word.
struct TokenReply {
  std::string AccessToken; // "access_token"
  std::string Error;       // "error"
};

// The reply to the key request.
struct KeyReply {
  std::string Key; // "key"
};

platform::Status decodeDeviceCode(const platform::json::Value& value,
                                  DeviceCodeReply& out);
platform::Status decodeTokenReply(const platform::json::Value& value,
                                  TokenReply& out);
platform::Status decodeKeyReply(const platform::json::Value& value,
                                KeyReply& out);

// What postJSON reports: the reply's status (0 when no reply came) and the
// error of the request or of decoding the reply, if any.
struct PostResult {
  int status = 0;
  std::optional<platform::Error> error;
};

// POSTs `body` as compact JSON (members in ascending order of their names)
// to `url` with "Content-Type: application/json" and, when `bearer` is not
// empty, "Authorization: Bearer <bearer>". Whatever the status, decodes the
// first JSON value of the reply into `reply`; an empty body gives "EOF".
PostResult postJSON(const platform::Context& ctx,
                    const platform::http::Client& http, std::string_view url,
                    std::string_view bearer,
                    const std::map<std::string, std::string>& body,
                    const ReplyDecoder& reply);

// Called once with the user code and the address to open (the complete one
// when the service gives it).
using LoginPrompt = std::function<void(std::string_view userCode,
                                       std::string_view verificationURL)>;

// Signs in against the dashboard at `authURL` (trailing "/" removed) and
// returns a new API key named `keyName`. Polls at the service's interval
// (1 second when it gives none, 5 seconds longer after each "slow_down")
// until approval or a deadline of at least 60 seconds; every wait ends at
// once with "context canceled" when `ctx` is cancelled. Fails with "could not
// start login (status <status>): <error>", "login timed out", "login was
// denied", "the login code expired; run kmr login again", "login failed:
// <word>", a token request's own error, or "could not create an API key
// (status <status>): <error>", where <error> is the request's or decoding's
// error message, or "<nil>" when there was none. An access token or key that
// holds a control character, which no request could carry, fails with
// "login failed: the access token holds a control character" (no key is
// asked for) or "login failed: the API key holds a control character".
// `clock` measures the deadline and does the waiting.
platform::Result<std::string>
Login(const platform::Context& ctx, std::string_view authURL,
      std::string_view keyName, const LoginPrompt& prompt,
      const platform::Clock& clock = platform::systemClock());

} // namespace kmr::client
