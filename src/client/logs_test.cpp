/*
 * Tests the loops that follow a build log and a runtime log across dropped connections. The
 * scripted cases hand them a fake connect function and a clock that notes each delay and returns
 * at once, then compare the connections made, the delays and the final result. Script and follower
 * share one cancellation, so a scripted result or a clock hook can cancel at an exact point in the
 * loop. Build log pauses show up in sleeps and runtime log pauses in waits. The last fixture runs
 * the public followers over HTTP against a local fake server.
 */
#include "client/logs.h"
#include "testing/fake_server.h"
#include "testing/time_zone.h"

#include <chrono>
#include <deque>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kmr::client {
namespace {

using namespace std::chrono_literals;

// Records sleeps and waits in whole seconds instead of taking them.
class RecordingClock final : public platform::Clock {
public:
  // Time stands still at the clock's epoch, so nothing measured through now() can differ between
  // runs.
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::time_point{};
  }
  // The order matters: the delay is noted, then the hook runs, then the context is checked. A hook
  // that cancels therefore makes this same wait return false, as an interrupt in the middle of a
  // real wait would.
  bool waitFor(const platform::Context& ctx,
               std::chrono::nanoseconds delay) const override {
    // The cast drops fractions, so a delay of 1500 ms would be noted as 1.
    waits.push_back(
        std::chrono::duration_cast<std::chrono::seconds>(delay).count());
    // Calling an empty std::function throws, so tests that set no hook depend on this check.
    if (duringWait) {
      duringWait();
    }
    return !ctx.done();
  }
  // Unlike waitFor, this takes no context and returns nothing, so a cancellation made by the hook
  // is noticed by the follower at a later step.
  void sleep(std::chrono::nanoseconds delay) const override {
    sleeps.push_back(
        std::chrono::duration_cast<std::chrono::seconds>(delay).count());
    if (duringSleep) {
      duringSleep();
    }
  }

  // Mutable because the clock methods are const and still have to record.
  mutable std::vector<long> waits;
  mutable std::vector<long> sleeps;
  std::function<void()> duringWait;
  std::function<void()> duringSleep;
};

// One connection request. An empty from means that no position was held yet; the defaulted
// comparison lets a test check a whole list of calls at once.
struct Call {
  std::string stream;
  std::string from;
  bool operator==(const Call&) const = default;
};

// Plays back one result per connection and records what was asked for. A
// connection made after cancellation fails as the HTTP layer would.
class ConnectionScript {
public:
  // The context is copied, and the tests rely on the copy sharing its cancellation with the one
  // given to the follower: a cancel through ctx_ in connect() has to stop the loop.
  explicit ConnectionScript(const platform::Context& ctx) : ctx_(ctx) {}

  void add(StreamResult result) { results_.push_back(std::move(result)); }

  // The returned function keeps a pointer to this script, so the script must outlive the follow
  // call. Results are taken from the front in the order they were added.
  StreamConnect connect() {
    return [this](std::string_view stream, std::string_view from) {
      // Recorded before the checks below, so a connection refused after cancellation still counts
      // in calls.
      calls.push_back({std::string(stream), std::string(from)});
      if (ctx_.done() || results_.empty()) {
        return failed(ctx_.cause().message());
      }
      StreamResult next = std::move(results_.front());
      results_.pop_front();
      // The resume text "cancel" is a marker, not a position: it cancels the context while the
      // connection is open. It is cleared so that the follower sees a drop without progress
      // instead of a position called "cancel".
      if (next.resume == "cancel") {
        ctx_.cancel(platform::Error("interrupt signal received"));
        next.resume.clear();
      }
      return next;
    };
  }

  // A dropped connection. An empty resume stands for one that delivered no position, an empty
  // status for one that reported none.
  static StreamResult failed(const std::string& why, std::string resume = "",
                             std::string status = "") {
    StreamResult r;
    r.error = platform::Error(why);
    r.resume = std::move(resume);
    r.status = std::move(status);
    return r;
  }
  // A connection refused with an HTTP status. The error carries an APIError, so the follower can
  // tell 4xx from 5xx and tests can get it back with find.
  static StreamResult rejected(int status, const std::string& text) {
    APIError api;
    api.Status = status;
    api.Message = text;
    StreamResult r;
    r.error = asError(api);
    return r;
  }
  // A stream closed by an end event, with no error set. It can still carry a position, which
  // counts as progress.
  static StreamResult ended(std::string status, std::string resume = "") {
    StreamResult r;
    r.ended = true;
    r.status = std::move(status);
    r.resume = std::move(resume);
    return r;
  }

  std::vector<Call> calls;

private:
  platform::Context ctx_;
  std::deque<StreamResult> results_;
};

class BuildLogTest : public ::testing::Test {
protected:
  platform::Result<std::string> run() {
    return followBuildLog(ctx_, clock_, script_.connect());
  }
  platform::Context ctx_;
  RecordingClock clock_;
  // Members are initialised in the order of declaration, so script_ has to stay below ctx_, which
  // it copies.
  ConnectionScript script_{ctx_};
};

TEST_F(BuildLogTest, ResumesAfterDropsWithGrowingSleeps) {
  script_.add(ConnectionScript::failed("unexpected EOF", "a3"));
  script_.add(ConnectionScript::failed("unexpected EOF", "b5"));
  // A connection that printed nothing keeps the earlier position.
  script_.add(ConnectionScript::failed("connection reset"));
  script_.add(ConnectionScript::failed("unexpected EOF", "c9"));
  script_.add(ConnectionScript::ended("ready", "d1"));
  auto got = run();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "ready");
  // Four drops come before the end event, and the n-th drop is followed by n seconds. The new
  // positions a3, b5 and c9 do not shorten the next sleep.
  EXPECT_EQ(clock_.sleeps, (std::vector<long>{1, 2, 3, 4}));
  // Each call carries the latest position known when it was made. The third connection gave none,
  // so b5 is sent twice.
  EXPECT_EQ(script_.calls, (std::vector<Call>{{"logs", ""},
                                              {"logs", "a3"},
                                              {"logs", "b5"},
                                              {"logs", "b5"},
                                              {"logs", "c9"}}));
}

TEST_F(BuildLogTest, ThreeDropsThenReady) {
  script_.add(ConnectionScript::failed("unexpected EOF", "1"));
  script_.add(ConnectionScript::failed("unexpected EOF", "2"));
  script_.add(ConnectionScript::failed("unexpected EOF", "3"));
  script_.add(ConnectionScript::ended("ready"));
  auto got = run();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "ready");
  EXPECT_EQ(clock_.sleeps, (std::vector<long>{1, 2, 3}));
  ASSERT_EQ(script_.calls.size(), 4u);
  // Index 3 is the fourth connection, which has to resume from the position given by the third
  // drop.
  EXPECT_EQ(script_.calls[3].from, "3");
}

TEST_F(BuildLogTest, ClientErrorsAreReturnedAtOnce) {
  APIError api;
  api.Status = 403;
  api.Message = "403 Forbidden";
  // The second case wraps the 403 in another error, so the follower has to search the error chain
  // for the APIError rather than look at the outermost error alone.
  struct {
    const char* name;
    StreamResult result;
    const char* want;
  } cases[] = {
      {"404", ConnectionScript::rejected(404, "404 Not Found"),
       "api error 404: 404 Not Found"},
      {"wrapped 403",
       [&] {
         StreamResult r;
         r.error = asError(api).wrap("opening");
         return r;
       }(),
       "opening: api error 403: 403 Forbidden"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh objects for each case keep the recorded sleeps and calls from adding up across cases.
    platform::Context ctx;
    RecordingClock clock;
    ConnectionScript script(ctx);
    script.add(c.result);
    auto got = followBuildLog(ctx, clock, script.connect());
    ASSERT_FALSE(got);
    // The message comes back without the "log stream kept failing" prefix, which is kept for
    // giving up after repeated failures.
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_NE(got.error().find<APIError>(), nullptr);
    EXPECT_TRUE(clock.sleeps.empty());
    EXPECT_EQ(script.calls.size(), 1u);
  }
}

TEST_F(BuildLogTest, SixServerErrorsGiveUp) {
  // Seven results are queued although six connections are expected, so a follower that tried once
  // more would get an answer and fail the count below.
  for (int i = 0; i < 7; ++i) {
    script_.add(ConnectionScript::rejected(503, "503 Service Unavailable"));
  }
  auto got = run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "log stream kept failing: api error 503: 503 Service Unavailable");
  const auto* api = got.error().find<APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 503);
  EXPECT_EQ(script_.calls.size(), 6u);
  // Five sleeps lie between six connections: after the sixth failure the follower returns without
  // sleeping again.
  EXPECT_EQ(clock_.sleeps, (std::vector<long>{1, 2, 3, 4, 5}));
}

TEST_F(BuildLogTest, CounterNeverGoesDown) {
  // Progress does not earn more connections.
  for (int i = 0; i < 7; ++i) {
    // Positions id0 to id6 are all new, so each connection makes progress, yet the limit of six
    // holds as it does without progress. The runtime log differs: there, progress resets the
    // counter.
    script_.add(
        ConnectionScript::failed("unexpected EOF", "id" + std::to_string(i)));
  }
  auto got = run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "log stream kept failing: unexpected EOF");
  EXPECT_EQ(script_.calls.size(), 6u);
}

TEST_F(BuildLogTest, StatusOfAnEarlierConnectionIsKept) {
  script_.add(ConnectionScript::failed("unexpected EOF", "1", "building"));
  script_.add(ConnectionScript::failed("unexpected EOF", "2"));
  // The end event has an empty status, as does the second drop. Neither may overwrite "building"
  // from the first connection, which becomes the result.
  script_.add(ConnectionScript::ended(""));
  auto got = run();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "building");
}

TEST_F(BuildLogTest, CancellationReturnsTheContextError) {
  // Cancelled while connected: no sleep, no further connection.
  script_.add(
      ConnectionScript::failed("Get: interrupt signal received", "cancel"));
  auto got = run();
  ASSERT_FALSE(got);
  // The follower reports the context's own error, not the text of the failed connection that
  // cancellation caused.
  EXPECT_EQ(got.error().message(), "context canceled");
  EXPECT_TRUE(clock_.sleeps.empty());
  EXPECT_EQ(script_.calls.size(), 1u);
}

TEST_F(BuildLogTest, CancellationDuringTheSleepActsAfterIt) {
  script_.add(ConnectionScript::failed("unexpected EOF", "4"));
  // The hook fires inside the first sleep, which has no way to report it. The follower therefore
  // connects once more, and the script records that call before refusing it.
  clock_.duringSleep = [this] {
    ctx_.cancel(platform::Error("interrupt signal received"));
  };
  auto got = run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "context canceled");
  EXPECT_EQ(clock_.sleeps, (std::vector<long>{1}));
  // The sleep ran to its end and the next connection failed at once.
  EXPECT_EQ(script_.calls.size(), 2u);
}

class RuntimeLogTest : public ::testing::Test {
protected:
  platform::Status run(std::int64_t tail) {
    return followRuntimeLog(ctx_, clock_, tail, script_.connect());
  }
  platform::Context ctx_;
  RecordingClock clock_;
  ConnectionScript script_{ctx_};
};

// The tail is part of the request while no position is held and is dropped once there is one,
// since from then on the position decides where to go on. Zero and negative tails add no query at
// all.
TEST_F(RuntimeLogTest, RecentLinesAreAskedForUntilAPositionIsHeld) {
  struct {
    std::int64_t tail;
    std::vector<Call> want;
  } cases[] = {
      {100,
       {{"runtime-logs?tail=100", ""},
        {"runtime-logs?tail=100", ""},
        {"runtime-logs", "7"},
        {"runtime-logs", "7"}}},
      {1,
       {{"runtime-logs?tail=1", ""},
        {"runtime-logs?tail=1", ""},
        {"runtime-logs", "7"},
        {"runtime-logs", "7"}}},
      {0,
       {{"runtime-logs", ""},
        {"runtime-logs", ""},
        {"runtime-logs", "7"},
        {"runtime-logs", "7"}}},
      {-3,
       {{"runtime-logs", ""},
        {"runtime-logs", ""},
        {"runtime-logs", "7"},
        {"runtime-logs", "7"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.tail);
    platform::Context ctx;
    RecordingClock clock;
    ConnectionScript script(ctx);
    // Refused without a position, so the second request repeats the first. The second drop then
    // brings position 7, and the third has none and leaves 7 in force. The fourth cancels, which
    // ends the loop without an error.
    script.add(ConnectionScript::failed("connection refused"));
    script.add(ConnectionScript::failed("unexpected EOF", "7"));
    script.add(ConnectionScript::failed("unexpected EOF"));
    script.add(ConnectionScript::failed("unexpected EOF", "cancel"));
    auto got = followRuntimeLog(ctx, clock, c.tail, script.connect());
    EXPECT_TRUE(got) << got.error().message();
    EXPECT_EQ(script.calls, c.want);
  }
}

TEST_F(RuntimeLogTest, WaitsGrowToFiveAndProgressResetsTheCounter) {
  // Ten failures without progress are one short of the limit, so the eleventh connection is still
  // made.
  for (int i = 0; i < 10; ++i) {
    script_.add(ConnectionScript::failed("unexpected EOF"));
  }
  // An "end" event with progress counts as a drop with progress.
  script_.add(ConnectionScript::ended("", "12"));
  for (int i = 0; i < 10; ++i) {
    script_.add(ConnectionScript::rejected(502, "502 Bad Gateway"));
  }
  auto got = run(0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "runtime log stream kept failing: api error 502: 502 Bad Gateway");
  ASSERT_NE(got.error().find<APIError>(), nullptr);
  // The waits grow by a second up to 5 and stay there. The eleventh connection brings position 12,
  // so the wait after it is 1 again. It counts as the first of a new run, and the ten 502 replies
  // bring that run to eleven, where the follower gives up without another wait: 21 calls, 20
  // waits.
  EXPECT_EQ(clock_.waits, (std::vector<long>{1, 2, 3, 4, 5, 5, 5, 5, 5, 5, //
                                             1, 2, 3, 4, 5, 5, 5, 5, 5, 5}));
  EXPECT_EQ(script_.calls.size(), 21u);
  EXPECT_EQ(script_.calls.back().from, "12");
}

TEST_F(RuntimeLogTest, ElevenConnectionsWithoutProgressGiveUp) {
  for (int i = 0; i < 10; ++i) {
    script_.add(ConnectionScript::failed("unexpected EOF"));
  }
  // For the runtime log an end event is no success. Without a position it is the eleventh failure
  // in a row, and having no error of its own it is reported as "stream ended".
  script_.add(ConnectionScript::ended(""));
  auto got = run(100);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "runtime log stream kept failing: stream ended");
  EXPECT_EQ(script_.calls.size(), 11u);
}

TEST_F(RuntimeLogTest, ClientErrorIsReturnedAtOnce) {
  script_.add(ConnectionScript::rejected(401, "401 Unauthorized"));
  auto got = run(100);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "api error 401: 401 Unauthorized");
  EXPECT_TRUE(clock_.waits.empty());
}

// Unlike the build log, a cancelled runtime log returns success, whether the cancel comes during a
// connection or during a wait.
TEST_F(RuntimeLogTest, CancellationEndsQuietly) {
  struct {
    const char* name;
    bool cancelWhileConnected;
  } cases[] = {{"while connected", true}, {"while waiting", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Context ctx;
    RecordingClock clock;
    ConnectionScript script(ctx);
    script.add(ConnectionScript::failed(
        "unexpected EOF", c.cancelWhileConnected ? "cancel" : "3"));
    // Set for both cases but reached only in the second: when the connection itself cancels, the
    // loop ends before any wait, hence 0 waits against 1.
    clock.duringWait = [&ctx] {
      ctx.cancel(platform::Error("interrupt signal received"));
    };
    auto got = followRuntimeLog(ctx, clock, 100, script.connect());
    EXPECT_TRUE(got) << got.error().message();
    EXPECT_EQ(script.calls.size(), 1u);
    EXPECT_EQ(clock.waits.size(), c.cancelWhileConnected ? 0u : 1u);
  }
}

// The real wait, stretched so that only cancellation can end it in time.
class StretchedClock final : public platform::Clock {
public:
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::now();
  }
  bool waitFor(const platform::Context& ctx,
               std::chrono::nanoseconds delay) const override {
    // The factor turns the first wait of 1 s into ten minutes, while the context can still cut it
    // short.
    return ctx.waitFor(delay * 600);
  }
  void sleep(std::chrono::nanoseconds delay) const override {
    std::this_thread::sleep_for(delay);
  }
};

TEST(RuntimeLogWait, InterruptWhileWaitingReturnsAtOnce) {
  platform::Context ctx;
  StretchedClock clock;
  ConnectionScript script(ctx);
  script.add(ConnectionScript::failed("unexpected EOF"));
  // The thread holds ctx by reference, so it must be joined before ctx goes away; destroying a
  // std::thread that is still joinable would also end the program.
  std::thread interrupt([&ctx] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel(platform::Error("interrupt signal received"));
  });
  auto start = std::chrono::steady_clock::now();
  auto got = followRuntimeLog(ctx, clock, 100, script.connect());
  auto took = std::chrono::steady_clock::now() - start;
  interrupt.join();
  EXPECT_TRUE(got) << got.error().message();
  EXPECT_LT(took, 60s); // the first wait would take 600 s
  EXPECT_EQ(script.calls.size(), 1u);
}

// The followers as the commands call them, over HTTP.
class FollowersOverHTTP : public ::testing::Test {
protected:
  // The client points at the fixture's clock, so pauses are recorded instead of taken, and it must
  // not outlive the fixture.
  Client client() {
    Client c;
    c.BaseURL = server_.url();
    c.Key = "k";
    c.clock = &clock_;
    return c;
  }
  // Log times are printed as local time. With UTC fixed, t = 1000 ms gives 00:00:01.000 on any
  // machine.
  testing::ScopedTimeZone zone_{"UTC0"};
  testing::FakeServer server_;
  RecordingClock clock_;
  platform::Context ctx_;
  std::ostringstream out_;
};

TEST_F(FollowersOverHTTP, BuildLogResumesOnANewConnection) {
  server_.raw().Get("/v1/deployments/dep/logs", [](const httplib::Request& req,
                                                   httplib::Response& res) {
    // The presence of from tells the two connections apart: the first request has no position to
    // send.
    if (!req.has_param("from")) {
      // The first connection is cut after one line.
      res.set_chunked_content_provider(
          "text/event-stream", [](std::size_t, httplib::DataSink& sink) {
            std::string event = "event: log\ndata: {\"t\":1000,\"m\":\"a\"}\n"
                                "id: 1\n\n";
            sink.write(event.data(), event.size());
            // Returning false aborts the chunked reply before its closing chunk, so the client
            // sees a drop, not a regular end.
            return false;
          });
      return;
    }
    res.set_content("event: log\ndata: {\"t\":2000,\"m\":\"b\"}\nid: 2\n\n"
                    "event: end\ndata: {\"status\":\"ready\"}\n\n",
                    "text/event-stream");
  });
  server_.start();
  auto got = FollowLogs(client(), ctx_, "dep", out_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "ready");
  EXPECT_EQ(out_.str(), "00:00:01.000  a\n00:00:02.000  b\n");
  EXPECT_EQ(clock_.sleeps, (std::vector<long>{1}));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/deployments/dep/logs");
  // The id of the one event received, 1, comes back as the from parameter.
  EXPECT_EQ(requests[1].target, "/v1/deployments/dep/logs?from=1");
}

// The commands tell the followers whether standard output is a terminal.
TEST_F(FollowersOverHTTP, TerminalOptionEscapesControlCharacters) {
  const std::string bell = "event: log\ndata: {\"t\":1000,\"m\":"
                           "\"\\u001b[32mok\\u001b[0m\\u0007\"}\n\n";
  server_.raw().Get("/v1/deployments/dep/logs", [&](const httplib::Request&,
                                                    httplib::Response& res) {
    res.set_content(bell + "event: end\n\n", "text/event-stream");
  });
  server_.raw().Get("/v1/deployments/dep/runtime-logs",
                    [&](const httplib::Request&, httplib::Response& res) {
                      res.set_content(bell, "text/event-stream");
                    });
  server_.start();
  const std::string raw = "00:00:01.000  \x1b[32mok\x1b[0m\x07\n";
  // With the terminal option, the colour sequences pass through and the bell byte 0x07 becomes the
  // two visible characters \a.
  const std::string shown = "00:00:01.000  \x1b[32mok\x1b[0m\\a\n";
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "terminal" : "not a terminal");
    // Both rounds write to the same stream, so the text of the round before has to go first.
    out_.str("");
    ASSERT_TRUE(
        FollowLogs(client(), ctx_, "dep", out_, {.terminal = terminal}));
    EXPECT_EQ(out_.str(), terminal ? shown : raw);
  }
  // The runtime log: one connection, then the wait is interrupted.
  clock_.duringWait = [this] { ctx_.cancel(); };
  out_.str("");
  // The reply has neither an id nor an end event, so the follower goes on to wait, where the hook
  // cancels and gives the quiet return.
  ASSERT_TRUE(
      FollowRuntimeLogs(client(), ctx_, "dep", 0, out_, {.terminal = true}));
  EXPECT_EQ(out_.str(), shown);
}

TEST_F(FollowersOverHTTP, RuntimeLogAsksForTheTailAndStopsOnNotFound) {
  server_.raw().Get("/v1/deployments/dep/runtime-logs",
                    [](const httplib::Request&, httplib::Response& res) {
                      res.status = 404;
                      res.set_content("{\"error\":\"no such deployment\"}",
                                      "application/json");
                    });
  server_.start();
  auto got = FollowRuntimeLogs(client(), ctx_, "dep", 100, out_);
  ASSERT_FALSE(got);
  // The message holds the status line, not the "no such deployment" text from the reply body.
  EXPECT_EQ(got.error().message(), "api error 404: 404 Not Found");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/deployments/dep/runtime-logs?tail=100");
  EXPECT_TRUE(clock_.waits.empty());
}

} // namespace
} // namespace kmr::client
