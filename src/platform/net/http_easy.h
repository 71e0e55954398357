#pragma once

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/net/http.h"

#include <chrono>
#include <curl/curl.h>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The part of the HTTP layer that both Client and Batch build on: one request
// set up on a curl easy handle, with the state its callbacks fill in, and the
// outcome once curl is done with it. Internal to platform/.
namespace kmr::platform::http::detail {

// Whether curl's `code` tells that the connection ended under a transfer
// (it was gone when curl sent on it or waited on it, or it was cut before
// the reply was whole), saying nothing about the request itself.
bool connectionEnded(CURLcode code);

class EasyTransfer {
public:
  using OnHead = std::function<bool(const Response&)>;
  using OnData = std::function<bool(std::string_view)>;

  // `request`, `onHead` and `onData` must outlive the transfer.
  EasyTransfer(const Request& request, const OnHead& onHead,
               const OnData& onData);
  // Leaves no pointer into this transfer on the easy handle.
  ~EasyTransfer();
  EasyTransfer(const EasyTransfer&) = delete;
  EasyTransfer& operator=(const EasyTransfer&) = delete;

  // Checks the request and sets `easy` up for it, replacing every earlier
  // option (the connections of the multi handle stay). Fails, with the
  // wording of Client::perform, for a scheme other than http and https or an
  // already cancelled `ctx`; nothing is sent then.
  Status setUp(CURL* easy, std::chrono::milliseconds timeout,
               const Context& ctx);

  // Lets the reply come compressed in any encoding curl can decode (the
  // caller sees it decoded): for replies read whole, not for streams that
  // must show each piece as it comes. Call before setUp.
  void allowCompressedReply();

  // The outcome after curl ended the transfer with `code`, or after `ctx` was
  // cancelled when `code` is empty.
  Result<Response> finish(std::optional<CURLcode> code, const Context& ctx);

  // "Put \"<url>\": " followed by `cause`.
  Error failure(std::string_view cause) const;

  // Whether a proxy refused to open the tunnel (407, 403, 502 ...).
  bool refusedByProxy() const;
  // Whether the head of the reply has been handed to `onHead`.
  bool headDelivered() const;

  struct State;

private:
  // "Put \"<url>\"", the context of the transfer's errors.
  std::string context() const;
  // The cause of a failure that curl ended with `code`.
  std::string failureCause(CURLcode code) const;
  // How far the exchange had got when curl ended it with `code`.
  TransferFailure failureDetail(CURLcode code) const;

  std::unique_ptr<State> state_;
  CURL* easy_ = nullptr;
};

} // namespace kmr::platform::http::detail
