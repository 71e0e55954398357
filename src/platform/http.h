#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

// HTTP over libcurl.
//
// Every client verifies TLS (SSL_CERT_FILE and SSL_CERT_DIR are honoured when
// set), takes proxies from the environment (https_proxy/HTTPS_PROXY,
// http_proxy/HTTP_PROXY, all_proxy, no_proxy/NO_PROXY; never for loopback and
// localhost), follows at most 10 redirects and carries "Authorization" only to
// the same host, reuses connections, and never sends "Expect: 100-continue".
// Cancelling the context aborts a transfer at once.
namespace kmr::platform::http {

struct Header {
  std::string name;
  std::string value;
};

// Header fields in the order they were set; names compare case-insensitively.
class Headers {
public:
  // Replaces every field named `name` with one field of `value`.
  void set(std::string_view name, std::string_view value);
  // The first value of `name`, or nullptr.
  const std::string* get(std::string_view name) const;
  const std::vector<Header>& fields() const { return fields_; }

private:
  std::vector<Header> fields_;
};

// A body read piece by piece (a file streamed from disk): `read` fills up to
// `size` bytes of `buffer` and returns how many it gave, 0 at the end, or -1
// on a read error. `length` is sent as the content length. `rewind`, when
// given, restarts the body at its first byte and returns false when it
// cannot; without it a body already partly sent cannot be sent again (after a
// 307 redirect, or on a fresh connection when a reused one was dead).
struct StreamBody {
  std::function<std::int64_t(char* buffer, std::size_t size)> read;
  std::int64_t length = 0;
  std::function<bool()> rewind = nullptr;
};

struct Request {
  std::string method; // "GET", "POST", "PUT"
  std::string url;    // absolute
  Headers headers;
  // No body, bytes from memory, or a body streamed with a known length.
  std::variant<std::monostate, std::string, StreamBody> body;
};

struct Response {
  int status = 0;
  // The code, a space and the reason phrase ("404 Not Found"); the standard
  // phrase when the reply has none (HTTP/2).
  std::string statusText;
  Headers headers;
  std::string body; // filled by Client::perform only
};

// The standard reason phrase of `status` ("Not Found"), or "" when unknown.
std::string_view reasonPhrase(int status);

// An HTTP client. Safe for use by several threads at once; each thread's
// transfer uses its own connection, and finished connections are kept for
// reuse. `timeout` bounds a whole request from its start to the end of reading
// the reply body; zero means no limit.
class Client {
public:
  explicit Client(std::chrono::milliseconds timeout);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Performs `request` and reads the whole reply body into Response::body.
  //
  // A failure before the reply (connection, TLS, time-out, cancellation) reads
  // `Post "<url>": <cause>`: the method with only its first letter upper case,
  // the URL in double quotes, a colon, a space and the cause. After a
  // cancellation the cause is the context's cause ("interrupt signal
  // received"); after the time-out it names the client's time-out.
  Result<Response> perform(const Context& ctx, const Request& request) const;

  // Performs `request` and hands over the reply as it arrives: `onHead` once
  // with status and headers, then `onData` with each piece of the body.
  // Either returning false ends the transfer at once without error (the rest
  // of the body is not read). An error while reading the body (the connection
  // dropped, cancellation) is returned with the same wording as above.
  Result<Response> stream(const Context& ctx, const Request& request,
                          const std::function<bool(const Response&)>& onHead,
                          const std::function<bool(std::string_view)>& onData) const;

  // The whole-request time-out given at construction; zero means none.
  std::chrono::milliseconds timeout() const;

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

} // namespace kmr::platform::http
