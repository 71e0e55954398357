#pragma once

#include "client/api.h"
#include "client/log_event.h"
#include "platform/text/local_time.h"

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace kmr::client {

// What one connection to a log stream came to.
struct StreamResult {
  bool ended = false; // an "end" event arrived
  std::string status; // the end event's status, else the last "status" one
  std::string resume; // id of the last printed log line, "" when it had none
  std::optional<platform::Error> error; // absent only when `ended`
};

// The longest line the reader accepts, line feed included.
inline constexpr std::size_t kMaxStreamLine = 1 << 20;

// Reads an event stream piece by piece and acts on its events: "log" lines
// are appended to `out` as "HH:MM:SS.mmm  message\n", "status" and "end"
// update the status. Only three fields are understood, "event: ", "data: "
// and "id: ", each with exactly one space after the colon; a later data line
// of an event replaces an earlier one; the id belongs to its event alone.
// With `forTerminal`, messages are appended as a log line is shown on a
// terminal (logLineKeep), colour sequences kept when `keepColours`;
// otherwise every byte of a message is kept.
class EventStreamReader {
public:
  explicit EventStreamReader(std::string& out, bool forTerminal = false,
                             bool keepColours = true);

  // Handles the lines that `piece` completes. Returns false when reading is
  // to stop: an "end" event was handled (ended()) or a line grew past
  // kMaxStreamLine (error()).
  bool feed(std::string_view piece);
  // The body is over: a last line without a line feed counts as a line.
  void finish();

  bool ended() const { return ended_; }
  const std::string& status() const { return status_; }
  const std::string& resume() const { return resume_; }
  const std::optional<platform::Error>& error() const { return error_; }

private:
  // A field of the pending event: a view of the piece being fed, copied
  // into `kept` only when the event outlives the piece.
  struct Field {
    std::string_view value;
    std::string kept;

    void set(std::string_view text, bool transient);
    void keep();
    bool isKept() const { return value.data() == kept.data(); }
  };

  // The per-line steps are inlined into the loop over a piece's lines.
  bool feedLines(std::string_view piece);
  [[gnu::always_inline]] bool usualEvent(const char*& at, const char* end);
  [[gnu::always_inline]] bool line(std::string_view text, bool transient);
  [[gnu::always_inline]] bool dispatch();
  [[gnu::always_inline]] void printLog();
  [[gnu::always_inline]] void writeLine(std::int64_t unixMillis,
                                        std::string_view message);
  [[gnu::always_inline]] void setResume(std::string_view id, bool inPiece);
  void settle();

  std::string& out_;
  std::size_t used_ = 0; // bytes of `out_` written; the rest is room
  bool forTerminal_;
  bool keepColours_;
  std::string partial_; // the start of a line whose line feed has not come
  Field event_;
  Field data_;
  Field id_;
  bool pending_ = false; // a field of the coming event has been read
  std::string status_;
  std::string resume_;
  std::string_view resumeInPiece_; // the resume position, until settle()
  bool resumePending_ = false;
  bool ended_ = false;
  bool stopped_ = false;
  std::optional<platform::Error> error_;
  LogEventDecoder decoder_;
  platform::TimeOfDayFormatter time_;
};

// The URL of a log stream: BaseURL, "/v1/deployments/", the escaped `id`, "/",
// `stream` (which may carry a query), then "from=" and the escaped `from`
// after "?" or "&" when `from` is not empty.
std::string streamURL(std::string_view baseURL, std::string_view id,
                      std::string_view stream, std::string_view from);

// Makes one connection to the log stream `stream` ("logs", "runtime-logs",
// "runtime-logs?tail=N") of deployment `id` with `http`, resuming after
// `from` when it is not empty, and writes every log line to `out` (flushed
// after each piece of the body that printed something), escaped for a
// terminal when `forTerminal`, colours kept when `keepColours` (see
// EventStreamReader). Returns when an
// "end" event arrives, the body ends or fails, the context is cancelled, or
// at once with an APIError (body unread) for a status of 300 or above.
StreamResult followStream(const Client& c, const platform::Context& ctx,
                          const platform::http::Client& http,
                          std::string_view id, std::string_view stream,
                          std::string_view from, std::ostream& out,
                          bool forTerminal = false, bool keepColours = true);

} // namespace kmr::client
