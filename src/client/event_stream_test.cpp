/*
 * Checks the log stream reader at two levels: EventStreamReader alone, fed from strings, and
 * followStream over real HTTP against a server in the test process; streamURL is checked on its
 * own. The reader tests mostly go through readInPieces, which cuts a body into pieces and collects
 * output and results in one ReaderRun, so a table row can be compared field by field. The HTTP
 * tests share a fixture whose server sends a given start and then either cuts the connection or
 * keeps it open. Printed times depend on the process's time zone, so tests that compare them set a
 * zone before a reader runs.
 */
#include "client/event_stream.h"
#include "platform/text/text.h"
#include "testing/fake_server.h"
#include "testing/time_zone.h"

#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kmr::client {
namespace {

// 1700000000123 ms is 22:13:20.123 UTC.
const std::string kLog1 = R"(data: {"t":1700000000123,"s":"stdout","m":"one"})";
// 884 ms after kLog1, which crosses into the next second and needs zero padding: it prints as
// 22:13:21.007, so the two lines cannot be confused in an expected output.
const std::string kLog2 = R"(data: {"t":1700000001007,"s":"stderr","m":"two"})";

// One body and what must come of it. The expectations hold for any way of cutting the body, since
// each row is run with several piece sizes.
struct StreamCase {
  const char* name;
  std::string body;
  std::string wantOut;
  bool wantEnded;
  const char* wantStatus;
  const char* wantResume;
  // "unexpected EOF" is the text readInPieces puts in for a body that ran out without an "end"
  // event; the reader reports no error of its own for that.
  const char* wantError; // "" for none
};

// The rows are built from kLog1 and kLog2 when the program starts, so the table has to stay below
// them: objects of one source file are initialised in the order of their definitions. In rows with
// several log events, wantResume is that of the last printed line, so a dropped event leaves the
// earlier id in place (42 or 7) and a printed one without an id empties it.
const StreamCase kStreamCases[] = {
    {"one log event with an id", "event: log\n" + kLog1 + "\nid: 42\n\n",
     "22:13:20.123  one\n", false, "", "42", "unexpected EOF"},
    {"CRLF line ends",
     "event: log\r\n" + kLog1 +
         "\r\nid: 42\r\n\r\nevent: end\r\n"
         "data: {\"status\":\"ready\"}\r\n\r\n",
     "22:13:20.123  one\n", true, "ready", "42", ""},
    {"a later data line replaces the earlier one",
     "event: log\n" + kLog1 + "\n" + kLog2 + "\nid: 1\n\n",
     "22:13:21.007  two\n", false, "", "1", "unexpected EOF"},
    {"data without the space is ignored",
     "event: log\ndata:{\"t\":1,\"m\":\"x\"}\nid: 5\n\n", "", false, "", "",
     "unexpected EOF"},
    {"a log event whose t is no integer is dropped",
     "event: log\n" + kLog1 +
         "\nid: 7\n\n"
         "event: log\ndata: {\"t\":1.5,\"m\":\"frac\"}\nid: 8\n\n"
         "event: log\ndata: {\"t\":\"1\",\"m\":\"str\"}\nid: 9\n\n",
     "22:13:20.123  one\n", false, "", "7", "unexpected EOF"},
    {"end without data", "event: end\n\n", "", true, "", "", ""},
    {"end with data that does not decode",
     "event: status\ndata: {\"status\":\"building\"}\n\n"
     "event: end\ndata: {oops\n\n",
     "", true, "", "", ""},
    {"end without its blank line",
     "event: log\n" + kLog1 +
         "\nid: 3\n\nevent: end\n"
         "data: {\"status\":\"ready\"}\n",
     "22:13:20.123  one\n", false, "", "3", "unexpected EOF"},
    {"last line without a line feed counts",
     "event: end\ndata: {\"status\":\"ready\"}\n\nignored", "", true, "ready",
     "", ""},
    {"a log event without an id clears the resume position",
     "event: log\n" + kLog1 + "\nid: 42\n\nevent: log\n" + kLog2 + "\n\n",
     "22:13:20.123  one\n22:13:21.007  two\n", false, "", "", "unexpected EOF"},
    {"the id belongs to its own event",
     "id: 9\nevent: status\ndata: {\"status\":\"x\"}\n\nevent: log\n" + kLog1 +
         "\n\n",
     "22:13:20.123  one\n", false, "x", "", "unexpected EOF"},
    {"status is kept when the stream drops",
     "event: status\ndata: {\"status\":\"building\"}\n\n"
     "event: status\ndata: {oops\n\n",
     "", false, "building", "", "unexpected EOF"},
    {"the end event's own status wins, even empty",
     "event: status\ndata: {\"status\":\"building\"}\n\n"
     "event: end\ndata: {}\n\n",
     "", true, "", "", ""},
    {"nothing after end is read",
     "event: end\ndata: {\"status\":\"error\"}\n\nevent: log\n" + kLog1 +
         "\nid: 1\n\n",
     "", true, "error", "", ""},
    {"comments, retry, other fields and events are ignored",
     ": hello\nretry: 10\nfoo: bar\nEvent: end\n\nevent: ping\ndata: {}\n\n"
     "event: Log\n" +
         kLog1 + "\n\nevent: log\n" + kLog1 + "\n: note\n\n",
     "22:13:20.123  one\n", false, "", "", "unexpected EOF"},
    {"field values are not trimmed", "event: log\n" + kLog1 + "\nid:  5 \n\n",
     "22:13:20.123  one\n", false, "", " 5 ", "unexpected EOF"},
    {"the message is printed as received",
     "event: log\ndata: {\"t\":1700000000123,\"m\":\"a\\tb  \\u00e9\"}\n\n",
     "22:13:20.123  a\tb  \xC3\xA9\n", false, "", "", "unexpected EOF"},
    {"a pending event at the end is not acted on",
     "event: log\n" + kLog1 + "\nid: 1\n", "", false, "", "", "unexpected EOF"},
    {"empty body", "", "", false, "", "", "unexpected EOF"},
    {"text after the data's JSON", "event: log\n" + kLog1 + " tail\nid: 6\n\n",
     "22:13:20.123  one\n", false, "", "6", "unexpected EOF"},
    {"JSON that goes on past its line is not joined",
     "event: log\ndata: {\"t\":1700000000123,\n\"m\":\"x\"}\nid: 6\n\n", "",
     false, "", "", "unexpected EOF"},
    {"a carriage return after the id", "event: log\n" + kLog1 + "\nid: 5\r\n\n",
     "22:13:20.123  one\n", false, "", "5", "unexpected EOF"},
    {"the smallest time is not read as one past the largest",
     "event: log\ndata: {\"t\":9223372036854775807,\"m\":\"max\"}\n\n"
     "event: log\ndata: {\"t\":-9223372036854775808,\"m\":\"min\"}\n\n"
     "event: log\ndata: {\"t\":9223372036854775807,\"m\":\"max\"}\n\n",
     "07:12:55.807  max\n16:47:04.192  min\n07:12:55.807  max\n", false, "", "",
     "unexpected EOF"},
    {"data without an event is not a log line",
     kLog1 + "\nid: 3\n\nevent: log\nevent: log\n" + kLog2 + "\n\n",
     "22:13:21.007  two\n", false, "", "", "unexpected EOF"},
};

// What a reader came to, copied out so that it outlives the reader.
struct ReaderRun {
  std::string out;
  bool ended = false;
  std::string status;
  std::string resume;
  std::string error;
};

// Feeds `body` in pieces of `size` bytes (0: all at once), as the HTTP layer
// would hand it over, then ends it. Like the HTTP layer, each piece sits in
// a buffer that is reused: it is overwritten once fed, so nothing the reader
// keeps may point into it.
ReaderRun readInPieces(const std::string& body, std::size_t size,
                       bool forTerminal = false) {
  // The reader keeps a reference to run.out and writes into it, so run is declared first and
  // outlives the reader.
  ReaderRun run;
  EventStreamReader reader(run.out, forTerminal);
  bool more = true;
  std::string_view rest = body;
  std::string buffer;
  // Stops as soon as feed returns false, so bytes after an "end" event in later pieces are not
  // handed over. An empty body never reaches feed at all, only finish.
  while (more && !rest.empty()) {
    // The last piece is whatever remains: 10 bytes with size 3 go in as 3, 3, 3 and 1.
    std::size_t n = size == 0 ? rest.size() : std::min(size, rest.size());
    buffer.assign(rest.substr(0, n));
    more = reader.feed(buffer);
    // Filling with the same length keeps the string's storage in place, so a view left over from
    // this piece would read '#' and spoil the compared output or results.
    buffer.assign(buffer.size(), '#');
    rest.remove_prefix(n);
  }
  // Called even after feed has returned false, so the rows with an "end" event also check that
  // finishing a stopped reader changes nothing.
  reader.finish();
  run.ended = reader.ended();
  run.status = reader.status();
  run.resume = reader.resume();
  if (reader.error()) {
    run.error = reader.error()->message();
  } else if (!reader.ended()) {
    run.error = "unexpected EOF";
  }
  return run;
}

// Runs each row whole and in pieces of 1, 3 and 7 bytes. One byte at a time puts a boundary at
// each position; with 7, the first piece of a body starting "event: log" is exactly "event: ", so
// the field name and its value arrive apart.
TEST(EventStreamReader, StreamsGiveExactOutputAndResults) {
  testing::ScopedTimeZone zone("UTC0");
  for (const auto& c : kStreamCases) {
    for (std::size_t size : {0, 1, 3, 7}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(size));
      ReaderRun run = readInPieces(c.body, size);
      EXPECT_EQ(run.out, c.wantOut);
      EXPECT_EQ(run.ended, c.wantEnded);
      EXPECT_EQ(run.status, c.wantStatus);
      EXPECT_EQ(run.resume, c.wantResume);
      EXPECT_EQ(run.error, c.wantError);
    }
  }
}

// Fields of an event come in any order, and an event can straddle pieces
// at any byte: every split gives the output of the whole body.
TEST(EventStreamReader, AnySplitOfVariedEventsGivesTheSameOutput) {
  testing::ScopedTimeZone zone("UTC0");
  // Varies what the reader may treat differently: the order of fields and of JSON members,
  // escapes, an empty message, CRLF line ends, and ids of different lengths. There is no "end"
  // event, so both calls of feed below have to go on reading.
  const std::string body =
      "id: 1\nevent: log\ndata: {\"m\":\"first \\\"q\\\"\",\"t\":1700000000123,"
      "\"s\":\"stderr\"}\n\n"
      "event: log\nid: 22\ndata: "
      "{\"s\":\"stdout\",\"t\":1700000000999,\"m\":\"\"}\n\n"
      "event: status\ndata: {\"status\":\"building\"}\n\n"
      "event: log\r\ndata: {\"t\":1700000001000,\"m\":\"x\\u00e9\\ty\"}\r\n"
      "id: 333\r\n\r\n"
      "event: log\ndata: {\"t\":1700000002000,\"m\":\"no id\"}\n\n"
      "event: log\ndata: {\"t\":1700000003000,\"m\":\"last\"}\nid: 4444\n\n";
  // Five lines for six events, since the status event prints nothing. The empty message still
  // gives its time, two spaces and a line feed.
  const std::string want = "22:13:20.123  first \"q\"\n"
                           "22:13:20.999  \n"
                           "22:13:21.000  x\xC3\xA9\ty\n"
                           "22:13:22.000  no id\n"
                           "22:13:23.000  last\n";
  // Both ends are included, so the first and the last round feed one empty piece, which must
  // change nothing.
  for (std::size_t split = 0; split <= body.size(); ++split) {
    SCOPED_TRACE("split at " + std::to_string(split));
    ReaderRun run;
    EventStreamReader reader(run.out);
    std::string buffer = body.substr(0, split);
    reader.feed(buffer);
    // Overwritten before the second part is assigned, because that assignment may bring in other
    // storage and leave the old bytes readable to a stale view.
    buffer.assign(buffer.size(), '#');
    buffer = body.substr(split);
    reader.feed(buffer);
    buffer.assign(buffer.size(), '#');
    reader.finish();
    EXPECT_EQ(run.out, want);
    EXPECT_EQ(reader.status(), "building");
    // The event "no id" empties the position and the last event sets it again, so a stale 333
    // would show here.
    EXPECT_EQ(reader.resume(), "4444");
  }
}

// On a terminal a message's control characters are shown escaped, colour
// sequences kept; elsewhere every byte is written as received.
TEST(EventStreamReader, TerminalOutputEscapesControlsButKeepsColours) {
  testing::ScopedTimeZone zone("UTC0");
  // In the JSON text the message ends in an escaped backslash and an n, which decode to those two
  // characters and not to a line feed.
  const std::string body =
      "event: log\ndata: {\"t\":1700000000123,\"m\":"
      "\"\\u001b[1;31mred\\u001b[0m\\tok\\u001b]0;title\\u0007\\u001b[2J"
      "\\r\\u0085 \\\\n\"}\nid: 5\n\n";
  const std::string raw = "22:13:20.123  \x1b[1;31mred\x1b[0m\tok\x1b]0;title"
                          "\x07\x1b[2J\r\xC2\x85 \\n\n";
  const std::string shown =
      "22:13:20.123  \x1b[1;31mred\x1b[0m\tok\\x1b]0;title\\a\\x1b[2J\\r"
      "\\u0085 \\n\n";
  for (std::size_t size : {0, 1, 5}) {
    SCOPED_TRACE("pieces of " + std::to_string(size));
    EXPECT_EQ(readInPieces(body, size).out, raw);
    ReaderRun run = readInPieces(body, size, true);
    EXPECT_EQ(run.out, shown);
    EXPECT_EQ(run.resume, "5");
  }
}

// In a POSIX zone string the offset is what must be added to local time to get UTC, so "IST-5:30"
// lies east: 22:13:20 plus 5:30 is 03:43:20 on the next day.
TEST(EventStreamReader, TimesFollowTheLocalZone) {
  struct {
    const char* zone;
    const char* want;
  } cases[] = {
      {"UTC0", "22:13:20.123  one\n22:13:21.007  two\n"},
      {"IST-5:30", "03:43:20.123  one\n03:43:21.007  two\n"},
  };
  for (const auto& c : cases) {
    testing::ScopedTimeZone zone(c.zone);
    ReaderRun run = readInPieces(
        "event: log\n" + kLog1 + "\n\nevent: log\n" + kLog2 + "\n\n", 0);
    EXPECT_EQ(run.out, c.want) << c.zone;
  }
}

// The limit of 1048576 bytes counts the line feed: 1048575 bytes and a line feed just fit, one
// byte more does not. An unterminated line of 1048576 bytes is refused as well, as it has no room
// left for its line feed.
TEST(EventStreamReader, LinesUpTo1MiBWithTheirLineEnd) {
  struct {
    std::size_t length; // of the line without its line feed
    bool terminated;
    bool wantTooLong;
  } cases[] = {
      {kMaxStreamLine - 1, true, false},  {kMaxStreamLine, true, true},
      {kMaxStreamLine - 1, false, false}, {kMaxStreamLine, false, true},
      {3 * kMaxStreamLine, true, true},
  };
  for (const auto& c : cases) {
    // Sixteen pieces of 65536 bytes make exactly 1 MiB, so the longest accepted line has its line
    // feed as the last byte of the sixteenth piece.
    for (std::size_t size : {0, 65536}) {
      SCOPED_TRACE(std::to_string(c.length) + (c.terminated ? " +LF" : "") +
                   ", pieces of " + std::to_string(size));
      // "data: " takes 6 bytes, so the whole line is c.length bytes long.
      std::string body = "data: " + std::string(c.length - 6, 'x');
      if (c.terminated) {
        // The long line becomes the data of the "end" event. It is no JSON, but the event still
        // ends the stream, which shows that reading went on after the long line.
        body += "\nevent: end\n\n";
      }
      ReaderRun run = readInPieces(body, size);
      if (c.wantTooLong) {
        EXPECT_EQ(run.error, "reading log stream: line longer than 1 MiB");
      } else {
        EXPECT_EQ(run.error, c.terminated ? "" : "unexpected EOF");
        EXPECT_EQ(run.ended, c.terminated);
      }
    }
  }
}

// The limit holds as well for a log event read whole, whose data line is
// not searched on its own.
TEST(EventStreamReader, LogDataLineUpTo1MiB) {
  const std::string head = R"(data: {"t":1700000000123,"m":")";
  for (std::size_t length : {kMaxStreamLine - 1, kMaxStreamLine}) {
    SCOPED_TRACE(length);
    // The 2 bytes are the closing quote and brace, so the data line comes to exactly `length`
    // bytes without its line feed.
    const std::size_t message = length - head.size() - 2;
    const std::string body = "event: log\n" + head + std::string(message, 'x') +
                             "\"}\n\nevent: end\n\n";
    ReaderRun run = readInPieces(body, 0);
    if (length < kMaxStreamLine) {
      EXPECT_EQ(run.error, "");
      EXPECT_TRUE(run.ended);
      // 12 bytes of time, 2 spaces, the message and a line feed. Only the size is compared, so
      // this test needs no fixed time zone.
      EXPECT_EQ(run.out.size(), 12 + 2 + message + 1);
    } else {
      EXPECT_EQ(run.error, "reading log stream: line longer than 1 MiB");
      EXPECT_EQ(run.out, "");
    }
  }
}

// The id is escaped as a path segment, where a space becomes %20 and ":" and "@" stay; the
// position is escaped as a query value, where a space becomes "+" and a plus sign %2B. A stream
// word that already has a query is joined with "&".
TEST(StreamURL, EscapesIdAndResumePosition) {
  struct {
    const char* id;
    const char* stream;
    const char* from;
    const char* want;
  } cases[] = {
      {"dep1", "logs", "", "http://api/v1/deployments/dep1/logs"},
      {"a/b c", "logs", "", "http://api/v1/deployments/a%2Fb%20c/logs"},
      {"a:b@c", "logs", "", "http://api/v1/deployments/a:b@c/logs"},
      {"d", "logs", "x+y z/&",
       "http://api/v1/deployments/d/logs?from=x%2By+z%2F%26"},
      {"d", "runtime-logs?tail=100", "",
       "http://api/v1/deployments/d/runtime-logs?tail=100"},
      {"d", "runtime-logs?tail=5", "42",
       "http://api/v1/deployments/d/runtime-logs?tail=5&from=42"},
      {"d", "runtime-logs", "42",
       "http://api/v1/deployments/d/runtime-logs?from=42"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(streamURL("http://api", c.id, c.stream, c.from), c.want)
        << c.id << " " << c.stream << " " << c.from;
  }
}

class FollowStreamTest : public ::testing::Test {
protected:
  // The server has to be started before this is called, since its URL is read here.
  StreamResult follow(std::string_view id, std::string_view stream,
                      std::string_view from) {
    Client c;
    c.BaseURL = server_.url();
    c.Key = "sekrit";
    return followStream(c, ctx_, http_, id, stream, from, out_);
  }

  // Serves `first` on every stream, then keeps the connection open with a
  // comment line every 10 ms (`close` false) or cuts it (`close` true).
  void serveThen(std::string first, bool close) {
    // Captures by copy: the handler and the provider inside it run on the server's threads after
    // serveThen has returned and its parameters are gone.
    server_.raw().Get(R"(/v1/deployments/.*)", [=](const httplib::Request&,
                                                   httplib::Response& res) {
      res.set_chunked_content_provider(
          "text/event-stream", [=](std::size_t, httplib::DataSink& sink) {
            // Returning false breaks off the chunked body without its closing chunk, so the client
            // sees a cut connection and not a regular end.
            if (!sink.write(first.data(), first.size()) || close) {
              return false;
            }
            // The reader ignores comment lines, so these only keep the body going. A write fails
            // once the client has closed the connection, which ends the loop and frees the
            // server's thread.
            while (sink.write(": ping\n", 7)) {
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return false;
          });
    });
    server_.start();
  }

  // Declared first, so the zone is set before the other members exist and restored only after they
  // are destroyed.
  testing::ScopedTimeZone zone_{"UTC0"};
  testing::FakeServer server_;
  platform::Context ctx_;
  platform::http::Client http_{std::chrono::milliseconds(0)};
  std::ostringstream out_;
};

TEST_F(FollowStreamTest, SendsHeadersAndPrintsUntilEnd) {
  server_.raw().Get(R"(/v1/deployments/.*)", [](const httplib::Request&,
                                                httplib::Response& res) {
    res.set_content("event: log\n" + kLog1 +
                        "\nid: 41\n\nevent: end\ndata: {\"status\":\"ready\"}"
                        "\n\n",
                    "text/event-stream");
  });
  server_.start();
  StreamResult got = follow("dep/1", "logs", "a b");
  EXPECT_TRUE(got.ended);
  EXPECT_EQ(got.status, "ready");
  EXPECT_EQ(got.resume, "41");
  EXPECT_FALSE(got.error.has_value());
  EXPECT_EQ(out_.str(), "22:13:20.123  one\n");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/v1/deployments/dep%2F1/logs?from=a+b");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sekrit");
  EXPECT_EQ(requests[0].header("Accept"), "text/event-stream");
}

TEST_F(FollowStreamTest, RejectedReplyIsAnAPIErrorAndItsBodyIsNotRead) {
  // The body never ends: reading it would never return.
  server_.raw().Get(R"(/v1/deployments/.*)", [](const httplib::Request&,
                                                httplib::Response& res) {
    res.status = 401;
    res.set_chunked_content_provider(
        "text/event-stream", [](std::size_t, httplib::DataSink& sink) {
          // A complete log event with an id: had the body been read, the line would be in out_ and
          // the position would be "1", and the checks for emptiness below would fail.
          std::string event = "event: log\n" + kLog1 + "\nid: 1\n\n";
          while (sink.write(event.data(), event.size())) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          return false;
        });
  });
  server_.start();
  StreamResult got = follow("d", "logs", "");
  EXPECT_FALSE(got.ended);
  EXPECT_EQ(got.status, "");
  EXPECT_EQ(got.resume, "");
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->message(), "api error 401: 401 Unauthorized");
  const auto* api = got.error->find<APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 401);
  EXPECT_TRUE(api->Missing.empty());
  EXPECT_EQ(out_.str(), "");
}

TEST_F(FollowStreamTest, CutConnectionKeepsWhatWasPrinted) {
  serveThen("event: status\ndata: {\"status\":\"building\"}\n\nevent: log\n" +
                kLog1 + "\nid: 9\n\n",
            /*close=*/true);
  StreamResult got = follow("d", "logs", "");
  EXPECT_FALSE(got.ended);
  EXPECT_EQ(got.status, "building");
  EXPECT_EQ(got.resume, "9");
  ASSERT_TRUE(got.error.has_value());
  // Not an APIError, which lets a caller tell a dropped connection from a reply the service
  // refused.
  EXPECT_EQ(got.error->find<APIError>(), nullptr);
  EXPECT_EQ(out_.str(), "22:13:20.123  one\n");
}

// A resume id of any length comes from the service; an error quotes only
// the start of the URL that carries it.
TEST_F(FollowStreamTest, FailedRequestQuotesTheStartOfALongURL) {
  Client c;
  c.BaseURL = "http://127.0.0.1:1"; // nothing listens there
  const std::string url = c.BaseURL + "/v1/deployments/d/logs?from=";
  // The base URL and path take 46 bytes. "42" is quoted whole, while the position of 1048576 bytes
  // is cut so that kMaxQuoted bytes of the URL remain, followed by the full length, 1048622 bytes.
  struct {
    std::string from;
    std::string wantQuoted;
  } cases[] = {
      {"42", '"' + url + "42\""},
      {std::string(1 << 20, 'x'),
       '"' + url + std::string(platform::text::kMaxQuoted - url.size(), 'x') +
           "\"... (" + std::to_string(url.size() + (1 << 20)) + " bytes)"},
  };
  for (const auto& k : cases) {
    StreamResult got = followStream(c, ctx_, http_, "d", "logs", k.from, out_);
    ASSERT_TRUE(got.error.has_value());
    const std::string& message = got.error->message();
    EXPECT_TRUE(message.starts_with("Get " + k.wantQuoted + ": "))
        << message.substr(0, 1000);
    EXPECT_LT(message.size(), 1000u);
  }
}

TEST_F(FollowStreamTest, CancellationEndsABlockedRead) {
  serveThen("event: log\n" + kLog1 + "\nid: 9\n\n", /*close=*/false);
  // The delay gives the log line time to arrive first; the checks of the position and the output
  // below count on it.
  std::thread canceller([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx_.cancel(platform::Error("interrupt signal received"));
  });
  auto start = std::chrono::steady_clock::now();
  StreamResult got = follow("d", "logs", "");
  // Joined before any ASSERT can return from the test: destroying a thread that is still joinable
  // ends the process.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(got.ended);
  EXPECT_EQ(got.resume, "9");
  ASSERT_TRUE(got.error.has_value());
  EXPECT_NE(got.error->message().find("interrupt signal received"),
            std::string::npos)
      << got.error->message();
  EXPECT_EQ(out_.str(), "22:13:20.123  one\n");
}

// Keeps what was written apart from what was flushed, so a test can see
// what a person at the terminal would see.
class FlushWatcher : public std::streambuf {
public:
  // Waits until the flushed text equals `want`, at most `limit`.
  bool waitForFlushed(const std::string& want, std::chrono::seconds limit) {
    // The wait releases the mutex, so the writing thread can get into sync meanwhile. The
    // comparison is with all text flushed so far, so `want` has to be the whole output and not
    // just its latest line.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return flushed_ == want; });
  }

protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mu_);
    pending_.append(s, static_cast<std::size_t>(n));
    return n;
  }
  // No put area is ever set, so characters written singly come here one by one, while longer runs
  // go through xsputn.
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      std::lock_guard lock(mu_);
      pending_.push_back(traits_type::to_char_type(c));
    }
    return c;
  }
  // Reached through the stream's flush. Only here does written text become visible to
  // waitForFlushed.
  int sync() override {
    std::lock_guard lock(mu_);
    flushed_ += pending_;
    pending_.clear();
    cv_.notify_all();
    return 0;
  }

private:
  // Guards both strings, which the thread running followStream changes while the test's thread
  // waits.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;
  std::string flushed_;
};

// The server never ends the body, so the line can only be seen in time if it was flushed while the
// connection was open.
TEST_F(FollowStreamTest, EachLineIsFlushedWhileTheStreamStaysOpen) {
  serveThen("event: log\n" + kLog1 + "\nid: 9\n\n", /*close=*/false);
  FlushWatcher watcher;
  std::ostream watched(&watcher);
  Client c;
  c.BaseURL = server_.url();
  // Written by the reader thread and read here only after join, so it needs no lock.
  StreamResult got;
  std::thread reader(
      [&] { got = followStream(c, ctx_, http_, "d", "logs", "", watched); });
  // Kept and checked at the end, so that a timeout still goes on to cancel and join the reader
  // thread.
  bool seen =
      watcher.waitForFlushed("22:13:20.123  one\n", std::chrono::seconds(10));
  ctx_.cancel();
  reader.join();
  EXPECT_TRUE(seen);
  EXPECT_TRUE(got.error.has_value());
}

} // namespace
} // namespace kmr::client
