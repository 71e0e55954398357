#pragma once

#include "platform/base/context.h"
#include "platform/base/error.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// HTTP over libcurl.
//
// Every client verifies TLS (SSL_CERT_FILE and SSL_CERT_DIR are honoured when
// set), takes proxies from the environment (https_proxy/HTTPS_PROXY,
// http_proxy/HTTP_PROXY, all_proxy/ALL_PROXY, no_proxy/NO_PROXY with "*" for
// every host; never for loopback and localhost) and, without a proxy
// variable, from the system's settings where it keeps some (proxy.h),
// follows at most 10 redirects and carries "Authorization" only to the same
// host, reuses connections, and never sends "Expect: 100-continue". A
// connection has 30 seconds to be ready (TCP, proxy tunnel and TLS), within
// the whole request's time-out. Errors never show a proxy's user
// information, and name the proxy and its variable when the proxy failed.
// Cancelling the context aborts a transfer at once.
namespace kmr::platform::http {

struct Header {
  std::string name;
  std::string value;
};

// Header fields in the order they were set, at most one per name; names
// compare case-insensitively. Lookups cost a logarithm of the field count, so
// a reply with thousands of header lines stays cheap.
class Headers {
public:
  // Replaces the field named `name` (if any) with one field of `value`, placed
  // last.
  void set(std::string_view name, std::string_view value);
  // Adds a field of `value` unless one named `name` is there already, whose
  // value then stays. Returns whether it added one.
  bool insert(std::string_view name, std::string_view value);
  // The value of `name`, or nullptr.
  const std::string* get(std::string_view name) const;
  const std::vector<Header>& fields() const { return fields_; }

private:
  std::vector<Header> fields_;
  // Lower-cased name -> position in fields_.
  std::map<std::string, std::size_t, std::less<>> index_;
};

// Whether `url`, once parsed, names another scheme, user, host or port than
// `base` (an absent port counting as the scheme's default). False when `base`
// itself cannot be parsed: a request to it fails on its own.
bool leavesOrigin(std::string_view base, std::string_view url);

// Whether `value` may go on the wire in a header value: it holds no control
// character (CR, LF, NUL, ... or DEL). A request with a header value that is
// not fails before anything is sent (see Request).
bool isSendable(std::string_view value);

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

// Replies read whole hold at most this many body bytes; no real reply comes
// near it. Event streams, read piece by piece, have no such limit.
inline constexpr std::size_t kMaxReplyBytes = 32 * 1024 * 1024;

// A request fails before anything is sent when its method or a header name is
// not an HTTP token, or its URL or a header value holds a control character
// (CR, LF, NUL, ... or DEL). The error names the URL or header but never shows
// a header's value.
struct Request {
  std::string method; // "GET", "POST", "PUT"
  std::string url;    // absolute
  Headers headers;
  // No body, bytes from memory, or a body streamed with a known length.
  std::variant<std::monostate, std::string, StreamBody> body;
  // The reply is long and read as it comes (an event stream): it is read in
  // larger blocks, fewer reads and wake-ups for the same bytes.
  bool longReply = false;
  // The most body bytes Client::perform reads of the reply. A reply that
  // grows with the request (one entry per item sent) is given a limit that
  // the request justifies; every other keeps the fixed one.
  std::size_t maxReplyBytes = kMaxReplyBytes;
};

struct Response {
  int status = 0;
  // The code, a space and the reason phrase ("404 Not Found"); the standard
  // phrase when the reply has none (HTTP/2).
  std::string statusText;
  Headers headers;
  std::string body; // filled by Client::perform only
};

// The detail of the error for a reply whose body passed its request's
// maxReplyBytes (`Get "<url>": reply body larger than 32 MiB`): the reply's
// status and headers.
struct ReplyTooLarge final : ErrorDetail {
  explicit ReplyTooLarge(Response replyHead) : head(std::move(replyHead)) {}
  Response head;
};

// The detail of the error for a request whose connection failed once the
// connection was ready (`Post "<url>": Recv failure: Connection reset by
// peer`): how far the exchange had got.
struct TransferFailure final : ErrorDetail {
  // The connection ended (reset, closed, cut off) before the reply was
  // complete, and no time-out, cancellation, proxy refusal or read error of
  // the body was the cause: a request that is safe to repeat may be sent
  // again on a new connection.
  bool connectionEnded = false;
  // The whole request, its body included, had been sent: the service may
  // have acted on it although no complete reply came.
  bool requestSent = false;
};

// The reply limit `bytes` as the error for a longer reply names it: "32 MiB",
// or "1000 bytes" when it is no whole number of MiB.
std::string replyLimitText(std::size_t bytes);

// The standard reason phrase of `status` ("Not Found"), or "" when unknown.
std::string_view reasonPhrase(int status);

// An HTTP client. Safe for use by several threads at once; each thread's
// transfer uses its own connection, and finished connections are kept for
// reuse. A request is never sent twice: methods that are not idempotent (POST,
// PATCH) always open a connection of their own, so that a kept connection that
// dies under them cannot make the HTTP layer send them again. `timeout` bounds
// a whole request from its start to the end of reading the reply body; zero
// means no limit.
class Client {
public:
  explicit Client(std::chrono::milliseconds timeout);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Performs `request` and reads the whole reply body into Response::body.
  // The reply may come compressed (unless it is an upload's or a long one);
  // the body is handed over decoded and its limit counts decoded bytes.
  // A body longer than the request's maxReplyBytes ends the transfer,
  // holding no more of it, with `Get "<url>": reply body larger than 32 MiB`
  // (the limit in MiB, or in bytes when it is no whole number of MiB), an
  // error that carries ReplyTooLarge.
  //
  // A failure before the reply (connection, TLS, time-out, cancellation) reads
  // `Post "<url>": <cause>`: the method with only its first letter upper case,
  // the URL in double quotes, a colon, a space and the cause. After a
  // cancellation the cause is the context's cause ("interrupt signal
  // received"); after the time-out it names the client's time-out.
  Result<Response> perform(const Context& ctx, const Request& request) const;
  // As above, but the body is read only when `wantBody` returns true for the
  // reply's head; otherwise Response::body stays empty and the rest of the
  // reply is not read.
  Result<Response>
  perform(const Context& ctx, const Request& request,
          const std::function<bool(const Response&)>& wantBody) const;

  // What perform does with a reply's body, chosen from the reply's head:
  // not read, held whole in Response::body, or passed on piece by piece.
  enum class BodyUse { skip, hold, pass };
  // As above, but `use` chooses from the head what becomes of the body; a
  // body passed on goes to `onPiece` as it arrives (decoded, never held),
  // and its bytes count against the request's maxReplyBytes as a held body's
  // do, with the same error past it. `onPiece` returning false ends the
  // transfer at once without error.
  Result<Response>
  perform(const Context& ctx, const Request& request,
          const std::function<BodyUse(const Response&)>& use,
          const std::function<bool(std::string_view)>& onPiece) const;

  // Performs `request` and hands over the reply as it arrives: `onHead` once
  // with status and headers, then `onData` with each piece of the body.
  // Either returning false ends the transfer at once without error (the rest
  // of the body is not read). An error while reading the body (the connection
  // dropped, cancellation) is returned with the same wording as above.
  // `onIdle`, when given, is called each time every piece received so far
  // has been handed to `onData` and the transfer is about to wait for more:
  // the moment to pass on what those pieces gave, as one.
  Result<Response> stream(const Context& ctx, const Request& request,
                          const std::function<bool(const Response&)>& onHead,
                          const std::function<bool(std::string_view)>& onData,
                          const std::function<void()>& onIdle = {}) const;

  // The whole-request time-out given at construction; zero means none.
  std::chrono::milliseconds timeout() const;

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

} // namespace kmr::platform::http
