// How a batch runs. One multi handle carries every transfer of the batch, so
// its connection cache serves them all: a finished transfer leaves its
// kept-alive connection to the next. Easy handles are kept too and set up
// afresh for each request. The loop on the calling thread starts exchanges
// while places are free, lets curl work, hands each finished exchange back,
// and otherwise sleeps in curl_multi_poll, from which a cancellation of the
// context wakes it at once. No callback of the caller runs on another thread.
//
// A kept-alive connection may be ended by the server at any moment (an idle
// time-out, a limit of requests per connection, an HTTP/2 GOAWAY), and curl
// does not always notice before it sends on it; a connection may also be
// cut while the reply comes. Such a request, when repeating it is safe (a
// PUT of content-addressed bytes, a GET), is sent again on a new connection,
// its body read again from the start, as long as its reply was not yet
// handed over (a status line alone may have come); a POST never is.
#include "platform/net/http_batch.h"

#include "platform/net/http_easy.h"
#include "platform/text/text.h"

#include <algorithm>
#include <curl/curl.h>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kmr::platform::http {

namespace {

constexpr int kPollMillis = 1000;
// Repeats of one request on a new connection. The second one covers a new
// connection ended at once (a server closing many connections together).
constexpr int kMaxRepeats = 2;

bool isHTTPS(std::string_view url) {
  return text::toLower(url.substr(0, 8)) == "https://";
}

CURLSH* makeShare() {
  CURLSH* share = curl_share_init();
  if (share != nullptr) {
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  return share;
}

// One exchange in flight on an easy handle of the batch.
struct Slot {
  CURL* easy = nullptr;
  std::unique_ptr<Exchange> exchange;
  std::unique_ptr<detail::EasyTransfer> transfer;
  int repeats = 0;
};

// Whether the service may see `request` twice: it must not act on a POST
// twice, and a body must be sent again whole, from its first byte.
bool safeToRepeat(const Request& request) {
  const std::string& method = request.method;
  if (method != "PUT" && method != "GET" && method != "HEAD") {
    return false;
  }
  if (const auto* stream = std::get_if<StreamBody>(&request.body)) {
    return stream->rewind && stream->rewind();
  }
  return true;
}

class Loop {
public:
  Loop(const Client& client, const Context& ctx, std::size_t limit,
       const ExchangeDone& done)
      : timeout_(client.timeout()), ctx_(ctx),
        limit_(std::max<std::size_t>(limit, 1)), done_(done) {}

  ~Loop() {
    abortAll();
    // Handles leave the multi handle before it goes, and the share object
    // after them.
    curl_multi_cleanup(multi_);
    for (CURL* easy : idle_) {
      curl_easy_cleanup(easy);
    }
    curl_share_cleanup(share_);
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  void run(const NextExchange& next) {
    // The wakeup is sticky: one sent before the poll below makes it return
    // at once, so no cancellation is missed between the check and the poll.
    auto wake = ctx_.onCancel([multi = multi_] { curl_multi_wakeup(multi); });
    bool more = true;
    while (!stopped_) {
      if (ctx_.done() && !active_.empty()) {
        finishAll(std::nullopt);
        continue;
      }
      while (more && !stopped_ && active_.size() < limit_) {
        auto exchange = next();
        if (!exchange) {
          more = false;
          break;
        }
        start(std::move(exchange));
      }
      if (stopped_ || active_.empty()) {
        break;
      }
      if (!perform()) {
        finishAll(CURLE_FAILED_INIT);
        continue;
      }
      if (active_.empty() || (more && active_.size() < limit_)) {
        continue; // all ended, or a place came free: no sleep now
      }
      curl_multi_poll(multi_, nullptr, 0, kPollMillis, nullptr);
    }
  }

private:
  void start(std::unique_ptr<Exchange> exchange) {
    auto slot = std::make_unique<Slot>();
    slot->exchange = std::move(exchange);
    slot->transfer = std::make_unique<detail::EasyTransfer>(
        slot->exchange->request, slot->exchange->onHead,
        slot->exchange->onData);
    slot->easy = takeEasy();
    if (slot->easy == nullptr || multi_ == nullptr) {
      hand(*slot,
           platform::fail(slot->transfer->failure("cannot set up a transfer")));
      return;
    }
    launch(std::move(slot));
  }

  // Sets the slot's transfer up on its handle and adds it to the multi
  // handle; a failure hands the exchange back at once.
  void launch(std::unique_ptr<Slot> slot) {
    if (auto ready = slot->transfer->setUp(slot->easy, timeout_, ctx_);
        !ready) {
      hand(*slot, platform::fail(ready.error()));
      return;
    }
    curl_easy_setopt(slot->easy, CURLOPT_PRIVATE, slot.get());
    // Over TLS the first transfer to a host connects alone, so that the
    // others can resume its TLS session (or share its connection, over
    // HTTP/2) instead of each making a full handshake at the same moment.
    // The wait ends with the handshake, which tells whether the connection
    // can carry several transfers; over plain HTTP it would last until the
    // first reply.
    if (isHTTPS(slot->exchange->request.url)) {
      curl_easy_setopt(slot->easy, CURLOPT_PIPEWAIT, 1L);
    }
    if (share_ != nullptr) {
      curl_easy_setopt(slot->easy, CURLOPT_SHARE, share_);
    }
    if (slot->repeats > 0) {
      curl_easy_setopt(slot->easy, CURLOPT_FRESH_CONNECT, 1L);
    }
    if (curl_multi_add_handle(multi_, slot->easy) != CURLM_OK) {
      hand(*slot, slot->transfer->finish(CURLE_FAILED_INIT, ctx_));
      return;
    }
    active_.push_back(std::move(slot));
  }

  // Sends the exchange of `slot` again on a new connection when its
  // connection ended under it before the reply's head was handed over and
  // repeating it is safe. False when it is not sent again: its outcome
  // stands.
  bool repeat(std::unique_ptr<Slot>& slot, CURLcode code) {
    if (slot->repeats >= kMaxRepeats || !detail::connectionEnded(code) ||
        ctx_.done() || slot->transfer->headDelivered() ||
        slot->transfer->refusedByProxy() ||
        !safeToRepeat(slot->exchange->request)) {
      return false;
    }
    ++slot->repeats;
    // A transfer of its own, so that nothing of the failed one is left.
    slot->transfer.reset();
    slot->transfer = std::make_unique<detail::EasyTransfer>(
        slot->exchange->request, slot->exchange->onHead,
        slot->exchange->onData);
    launch(std::move(slot));
    return true;
  }

  // Lets curl work, then hands back every exchange that ended. False when
  // the multi handle itself failed.
  bool perform() {
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK) {
      return false;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) {
        continue;
      }
      void* own = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &own);
      CURLcode code = msg->data.result;
      auto found = std::find_if(active_.begin(), active_.end(),
                                [&](const auto& s) { return s.get() == own; });
      if (found == active_.end()) {
        continue;
      }
      std::unique_ptr<Slot> slot = std::move(*found);
      active_.erase(found);
      curl_multi_remove_handle(multi_, slot->easy);
      if (code != CURLE_OK && repeat(slot, code)) {
        continue;
      }
      hand(*slot, slot->transfer->finish(code, ctx_));
      if (stopped_) {
        break; // the rest is aborted unread
      }
    }
    return true;
  }

  // Ends every exchange in flight, in the order they were started, with
  // `code` (nullopt: the context's cancellation).
  void finishAll(std::optional<CURLcode> code) {
    while (!active_.empty() && !stopped_) {
      std::unique_ptr<Slot> slot = std::move(active_.front());
      active_.erase(active_.begin());
      curl_multi_remove_handle(multi_, slot->easy);
      hand(*slot, slot->transfer->finish(code, ctx_));
    }
  }

  // Gives the exchange of `slot` back with `outcome` and keeps its handle.
  void hand(Slot& slot, Result<Response> outcome) {
    slot.transfer.reset(); // before the handle is used again
    if (slot.easy != nullptr) {
      idle_.push_back(slot.easy);
      slot.easy = nullptr;
    }
    if (!done_(std::move(slot.exchange), std::move(outcome))) {
      stopped_ = true;
    }
  }

  void abortAll() {
    for (auto& slot : active_) {
      curl_multi_remove_handle(multi_, slot->easy);
      slot->transfer.reset();
      idle_.push_back(slot->easy);
    }
    active_.clear();
  }

  CURL* takeEasy() {
    if (!idle_.empty()) {
      CURL* easy = idle_.back();
      idle_.pop_back();
      return easy;
    }
    return curl_easy_init();
  }

  std::chrono::milliseconds timeout_;
  const Context& ctx_;
  std::size_t limit_;
  const ExchangeDone& done_;
  CURLM* multi_ = curl_multi_init();
  // TLS sessions, shared by the easy handles of this one thread only.
  CURLSH* share_ = makeShare();
  std::vector<CURL*> idle_;
  // In the order they were started.
  std::vector<std::unique_ptr<Slot>> active_;
  bool stopped_ = false;
};

} // namespace

void runBatch(const Client& client, const Context& ctx, std::size_t limit,
              const NextExchange& next, const ExchangeDone& done) {
  Loop loop(client, ctx, limit, done);
  loop.run(next);
}

} // namespace kmr::platform::http
