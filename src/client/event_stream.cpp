#include "client/event_stream.h"

#include "platform/json.h"
#include "platform/text.h"

#include <cstring>

// The reader understands a reduced event-stream format: lines end at "\n"
// (one "\r" before it is dropped), a blank line completes the pending event,
// and only "event: ", "data: " and "id: " with exactly one space are fields.
// Lines are split straight out of the pieces the HTTP layer hands over; only
// a line that straddles two pieces is copied into `partial_`. What a piece
// prints is collected in one text and written with one flush, so a fast
// stream costs one write per piece while a slow one shows each line at once.

namespace kmr::client {
namespace {

constexpr std::size_t kInitialLineBuffer = 64 * 1024;

// The "status" member of a "status" or "end" event's data.
platform::Result<std::string> decodeStatus(std::string_view data) {
  auto value = platform::json::parseFirst(data);
  if (!value) {
    return platform::fail(value.error());
  }
  platform::json::ObjectReader reader(*value, "statusPayload");
  if (auto ok = reader.check(); !ok) {
    return platform::fail(ok.error());
  }
  std::string status;
  if (auto ok = reader.string("status", status); !ok) {
    return platform::fail(ok.error());
  }
  return status;
}

platform::Error lineTooLong() {
  return platform::Error("reading log stream: line longer than 1 MiB");
}

} // namespace

EventStreamReader::EventStreamReader(std::string& out) : out_(out) {
  partial_.reserve(kInitialLineBuffer);
}

bool EventStreamReader::feed(std::string_view piece) {
  if (stopped_) {
    return false;
  }
  while (!piece.empty()) {
    const void* found = std::memchr(piece.data(), '\n', piece.size());
    if (found == nullptr) {
      if (partial_.size() + piece.size() >= kMaxStreamLine) {
        error_ = lineTooLong();
        stopped_ = true;
        return false;
      }
      partial_.append(piece);
      return true;
    }
    auto end = static_cast<std::size_t>(static_cast<const char*>(found) -
                                        piece.data());
    std::string_view text = piece.substr(0, end);
    if (!partial_.empty()) {
      partial_.append(text);
      text = partial_;
    }
    piece.remove_prefix(end + 1);
    if (text.size() + 1 > kMaxStreamLine) {
      error_ = lineTooLong();
      stopped_ = true;
      return false;
    }
    bool more = line(text);
    partial_.clear();
    if (!more) {
      stopped_ = true;
      return false;
    }
  }
  return true;
}

void EventStreamReader::finish() {
  if (stopped_) {
    return;
  }
  stopped_ = true;
  if (!partial_.empty()) {
    line(partial_);
    partial_.clear();
  }
}

bool EventStreamReader::line(std::string_view text) {
  if (!text.empty() && text.back() == '\r') {
    text.remove_suffix(1);
  }
  if (text.empty()) {
    return dispatch();
  }
  if (text.starts_with("event: ")) {
    event_.assign(text.substr(7));
  } else if (text.starts_with("data: ")) {
    data_.assign(text.substr(6));
  } else if (text.starts_with("id: ")) {
    id_.assign(text.substr(4));
  }
  return true;
}

bool EventStreamReader::dispatch() {
  bool more = true;
  if (event_ == "log") {
    // Undecodable lines are dropped and leave the resume position alone.
    if (decodeLogEvent(data_, log_)) {
      time_.append(out_, log_.T);
      out_.append("  ");
      out_.append(log_.Msg);
      out_.push_back('\n');
      resume_ = id_;
    }
  } else if (event_ == "status") {
    if (auto status = decodeStatus(data_)) {
      status_ = std::move(*status);
    }
  } else if (event_ == "end") {
    // The end event's own status counts, even when it has none.
    auto status = decodeStatus(data_);
    status_ = status ? std::move(*status) : std::string();
    ended_ = true;
    more = false;
  }
  event_.clear();
  data_.clear();
  id_.clear();
  return more;
}

std::string streamURL(std::string_view baseURL, std::string_view id,
                      std::string_view stream, std::string_view from) {
  std::string url(baseURL);
  url += "/v1/deployments/";
  url += platform::text::pathEscape(id);
  url += '/';
  url += stream;
  if (!from.empty()) {
    url += stream.find('?') == std::string_view::npos ? '?' : '&';
    url += "from=";
    url += platform::text::queryEscape(from);
  }
  return url;
}

StreamResult followStream(const Client& c, const platform::Context& ctx,
                          const platform::http::Client& http,
                          std::string_view id, std::string_view stream,
                          std::string_view from, std::ostream& out) {
  platform::http::Request request;
  request.method = "GET";
  request.url = streamURL(c.BaseURL, id, stream, from);
  request.headers.set("Authorization", "Bearer " + c.Key);
  request.headers.set("Accept", "text/event-stream");

  std::string printed;
  EventStreamReader reader(printed);
  auto writeOut = [&] {
    if (!printed.empty()) {
      // A failed write is not an error of the stream.
      out.write(printed.data(), static_cast<std::streamsize>(printed.size()));
      out.flush();
      printed.clear();
    }
  };

  std::optional<platform::Error> rejected;
  auto onHead = [&](const platform::http::Response& head) {
    if (head.status >= 300) {
      APIError api;
      api.Status = head.status;
      api.Message = head.statusText;
      rejected = api.toError();
      return false; // the body is not read
    }
    return true;
  };
  auto onData = [&](std::string_view piece) {
    bool more = reader.feed(piece);
    writeOut();
    return more;
  };
  auto reply = http.stream(ctx, request, onHead, onData);

  StreamResult result;
  if (rejected) {
    result.error = std::move(rejected);
    return result;
  }
  reader.finish();
  writeOut();
  result.ended = reader.ended();
  result.status = reader.status();
  result.resume = reader.resume();
  if (result.ended) {
    return result;
  }
  if (reader.error()) {
    result.error = reader.error();
  } else if (!reply) {
    result.error = reply.error();
  } else {
    result.error = platform::Error("unexpected EOF");
  }
  return result;
}

} // namespace kmr::client
