/*
 * Runs Login over HTTP against a fake dashboard with scripted replies, then checks its result, its
 * waits and the requests it sent. Time is simulated except in the cancellation test: the clock
 * jumps forward by whatever it is asked to wait, so a 60-second deadline passes without real
 * delay. The clock notes its waits in an event list owned by the test, and where order matters the
 * prompt callback writes to the same list. That list must be attached to the clock before Login
 * runs. Expected waits double as the expected number of token requests, because Login polls once
 * after a completed wait.
 */
#include "client/login.h"
#include "platform/text/json.h"
#include "testing/fake_server.h"

#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kmr::client {
namespace {

using std::chrono::seconds;

// A clock that never sleeps: each wait moves its time forward and is
// recorded, so deadlines and intervals are checked exactly.
class SteppingClock final : public platform::Clock {
public:
  std::chrono::steady_clock::time_point now() const override { return now_; }
  bool waitFor(const platform::Context& ctx,
               std::chrono::nanoseconds delay) const override {
    // Recorded in whole seconds; a fraction would be cut off, which is harmless while Login waits
    // in whole seconds.
    waits_.push_back(std::chrono::duration_cast<seconds>(delay).count());
    events_->push_back("wait");
    now_ += delay;
    // Time has already moved by the full delay even when the context is cancelled; the result
    // alone tells Login to stop.
    return !ctx.done();
  }
  // Moves time but leaves no trace in the waits or the events, so a switch from waitFor to sleep
  // in Login would show up as missing waits.
  void sleep(std::chrono::nanoseconds delay) const override { now_ += delay; }

  std::vector<std::int64_t> waits() const { return waits_; }
  // Not owned. waitFor dereferences it without a check, so a test must set it before passing the
  // clock to Login, even if it does not look at the events.
  std::vector<std::string>* events_ = nullptr;

private:
  // Mutable because the clock interface is const while waiting has to advance the time. The
  // starting value has no effect on results, since Login only compares now() with a deadline
  // derived from it.
  mutable std::chrono::steady_clock::time_point now_{seconds(1000)};
  mutable std::vector<std::int64_t> waits_;
};

struct DashboardReply {
  int status;
  std::string body;
};

// A dashboard that answers the device code and key requests with fixed
// replies and the token requests from a script; past its end the script's
// last reply repeats.
class Dashboard {
public:
  // `tokens` must hold at least one reply: the token handler computes size() - 1, which would wrap
  // around for an empty script. Handlers are registered before the server starts, so no request
  // can arrive ahead of its route.
  Dashboard(DashboardReply device, std::vector<DashboardReply> tokens,
            DashboardReply key)
      : device_(std::move(device)), tokens_(std::move(tokens)),
        key_(std::move(key)) {
    serve("/api/auth/device/code", [this] { return device_; });
    serve("/api/auth/device/token", [this] {
      std::lock_guard lock(mu_);
      // The index stops at the last reply while the counter keeps growing: with two replies,
      // requests one, two and three get indices 0, 1 and 1.
      std::size_t next = std::min(tokenCount_++, tokens_.size() - 1);
      return tokens_[next];
    });
    serve("/api/auth/api-key/create", [this] { return key_; });
    server_.start();
  }

  std::string url() const { return server_.url(); }
  // Returns copies in the order the server lists them. Matching is on the path alone, so a request
  // with an unexpected query string is still found and can be checked through its target.
  std::vector<testing::RecordedRequest> requests(std::string_view path) const {
    std::vector<testing::RecordedRequest> matching;
    for (auto& request : server_.requests()) {
      if (request.path == path) {
        matching.push_back(request);
      }
    }
    return matching;
  }

private:
  template <typename F> void serve(const std::string& path, F reply) {
    server_.raw().Post(
        path, [reply](const httplib::Request&, httplib::Response& res) {
          DashboardReply r = reply();
          res.status = r.status;
          res.set_content(r.body, "application/json");
        });
  }

  DashboardReply device_;
  std::vector<DashboardReply> tokens_;
  DashboardReply key_;
  // Guards tokenCount_, which handlers change on server threads. The replies themselves need no
  // lock, as they stay unchanged after construction.
  std::mutex mu_;
  std::size_t tokenCount_ = 0;
  // Declared last so that it is destroyed first, while the replies and the mutex its handlers use
  // still exist.
  testing::FakeServer server_;
};

const DashboardReply kDevice{200,
                             R"({"device_code":"dc","user_code":"ABCD-EFGH",)"
                             R"("verification_uri":"https://d.test/device",)"
                             R"("expires_in":600,"interval":2})"};
const DashboardReply kPending{400, R"({"error":"authorization_pending"})"};
// Carries a member that decodeTokenReply does not ask for, so a successful login also shows that
// extra members are tolerated.
const DashboardReply kToken{200,
                            R"({"access_token":"tok","token_type":"Bearer"})"};
const DashboardReply kKeyReply{200, R"({"key":"kmr_newkey"})"};

// Takes the expected message from the parser itself, so the tests do not fix its wording. `text`
// must be something the parser rejects, because error() is read without a check.
std::string jsonError(std::string_view text) {
  return platform::json::parseFirst(text).error().message();
}

struct PollScript {
  const char* name;
  DashboardReply device;
  // Must not be empty, even for a script that fails before polling: both Dashboard and the key
  // request check below use the last element.
  std::vector<DashboardReply> tokens;
  DashboardReply key;
  std::string wantKey;   // empty when the login fails
  std::string wantError; // empty when it succeeds
  std::vector<std::int64_t> wantWaits;
};

TEST(Login, FollowsTokenReplies) {
  const DashboardReply noInterval{
      200, R"({"device_code":"dc","user_code":"U",)"
           R"("verification_uri":"v","expires_in":600})"};
  // Has no interval, so Login polls each second, and its 30-second lifetime is raised to 60.
  // Starting at 1000, the deadline is 1060; the check at exactly 1060 still passes, and the one at
  // 1061 fails after 61 polls.
  const DashboardReply shortLife{200,
                                 R"({"device_code":"dc","user_code":"U",)"
                                 R"("verification_uri":"v","expires_in":30})"};
  // With the deadline raised to 60 seconds, the checks at 0, 25 and 50 pass, so the third poll
  // goes out at 75 and its token is accepted.
  const DashboardReply slowPoll{200,
                                R"({"device_code":"dc","user_code":"U",)"
                                R"("verification_uri":"v","expires_in":30,)"
                                R"("interval":25})"};
  const PollScript scripts[] = {
      {"pending, then approved",
       kDevice,
       {kPending, kPending, kToken},
       kKeyReply,
       "kmr_newkey",
       "",
       {2, 2, 2}},
      {"pending with status 200 is the same",
       kDevice,
       {{200, R"({"error":"authorization_pending"})"}, kToken},
       kKeyReply,
       "kmr_newkey",
       "",
       {2, 2}},
      {"slow_down twice lengthens the interval for good",
       kDevice,
       {{400, R"({"error":"slow_down"})"},
        {400, R"({"error":"slow_down"})"},
        kPending,
        kToken},
       kKeyReply,
       "kmr_newkey",
       "",
       {2, 7, 12, 12}},
      {"neither member keeps polling",
       kDevice,
       {{200, "{}"}, {200, R"({"access_token":""})"}, kToken},
       kKeyReply,
       "kmr_newkey",
       "",
       {2, 2, 2}},
      {"no interval polls every second",
       noInterval,
       {kPending, kToken},
       kKeyReply,
       "kmr_newkey",
       "",
       {1, 1}},
      {"denied",
       kDevice,
       {kPending, {400, R"({"error":"access_denied"})"}},
       kKeyReply,
       "",
       "login was denied",
       {2, 2}},
      {"expired",
       kDevice,
       {{400, R"({"error":"expired_token"})"}},
       kKeyReply,
       "",
       "the login code expired; run kmr login again",
       {2}},
      {"another word",
       kDevice,
       {{400, R"({"error":"invalid_grant"})"}},
       kKeyReply,
       "",
       "login failed: invalid_grant",
       {2}},
      {"token reply that is not JSON",
       kDevice,
       {{502, "<html>bad</html>"}},
       kKeyReply,
       "",
       jsonError("<html>bad</html>"),
       {2}},
      // A code that lives 30 seconds still gets 60; the deadline is checked
      // before each wait, so the 61st poll still goes out.
      {"deadline",
       shortLife,
       {kPending},
       kKeyReply,
       "",
       "login timed out",
       std::vector<std::int64_t>(61, 1)},
      {"last poll after the deadline still counts",
       slowPoll,
       {kPending, kPending, kToken},
       kKeyReply,
       "kmr_newkey",
       "",
       {25, 25, 25}},
      {"device code with status 201",
       {201, kDevice.body},
       {kToken},
       kKeyReply,
       "",
       "could not start login (status 201): <nil>",
       {}},
      {"device code that is not JSON",
       {500, "oops"},
       {kToken},
       kKeyReply,
       "",
       "could not start login (status 500): " + jsonError("oops"),
       {}},
      {"empty key",
       kDevice,
       {kToken},
       {200, R"({"key":""})"},
       "",
       "could not create an API key (status 200): <nil>",
       {2}},
      {"key refused",
       kDevice,
       {kToken},
       {403, R"({"key":"k"})"},
       "",
       "could not create an API key (status 403): <nil>",
       {2}},
      {"token with a control character",
       kDevice,
       {{200, R"({"access_token":"tok\r\nX-Evil: 1"})"}},
       kKeyReply,
       "",
       "login failed: the access token holds a control character",
       {2}},
      {"key with a control character",
       kDevice,
       {kToken},
       {200, R"({"key":"kmr_\u001b[8mnew"})"},
       "",
       "login failed: the API key holds a control character",
       {2}},
      {"key with DEL",
       kDevice,
       {kToken},
       {200, "{\"key\":\"kmr_new\x7f\"}"},
       "",
       "login failed: the API key holds a control character",
       {2}},
      {"key reply that is not JSON",
       kDevice,
       {kToken},
       {200, ""},
       "",
       "could not create an API key (status 200): " + jsonError(""),
       {2}},
  };
  for (const auto& s : scripts) {
    SCOPED_TRACE(s.name);
    // A new server and clock for each script, so reply counters, recorded requests and time start
    // afresh.
    Dashboard dashboard(s.device, s.tokens, s.key);
    std::vector<std::string> events;
    SteppingClock clock;
    clock.events_ = &events;
    auto key = Login(
        platform::Context(), dashboard.url(), "kmr cli on box",
        [&](std::string_view, std::string_view) { events.push_back("prompt"); },
        clock);
    if (s.wantError.empty()) {
      // A failed ASSERT leaves the whole test, so later scripts are then not run; the trace names
      // the script that stopped it.
      ASSERT_TRUE(key) << key.error().message();
      EXPECT_EQ(*key, s.wantKey);
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().message(), s.wantError);
    }
    EXPECT_EQ(clock.waits(), s.wantWaits);
    // One token request follows each wait, and none comes without one.
    EXPECT_EQ(dashboard.requests("/api/auth/device/token").size(),
              s.wantWaits.size());
    const bool started = s.device.status == 200;
    // The first event must be the prompt, which proves the user sees the code before the first
    // wait. When the device request fails, neither a prompt nor a wait may happen.
    EXPECT_EQ(events.empty() ? "" : events.front(), started ? "prompt" : "");
    // A key is requested only when the script ends in the good token and the login started.
    // Failing key replies still count as one request, while a token with a control character has a
    // different body and so expects none.
    EXPECT_EQ(dashboard.requests("/api/auth/api-key/create").size(),
              s.tokens.back().body == kToken.body && started ? 1u : 0u);
  }
}

TEST(Login, SendsTheRequestsTheDashboardExpects) {
  Dashboard dashboard(kDevice, {kPending, kToken}, kKeyReply);
  SteppingClock clock;
  std::vector<std::string> events;
  // Needed although the events are not inspected: the pending reply and the approval both follow a
  // wait, which writes to this list.
  clock.events_ = &events;
  // The two extra slashes test the trimming in Login; if one were left, the request targets
  // compared below would begin with "//".
  auto key = Login(
      platform::Context(), dashboard.url() + "//", "kmr cli on box",
      [](std::string_view, std::string_view) {}, clock);
  ASSERT_TRUE(key) << key.error().message();

  struct Want {
    const char* path;
    std::size_t count;
    const char* body;
    const char* authorization;
  };
  // Bodies are compared as exact text. Their members stand in ascending order of name because
  // postJSON takes them in a std::map.
  const Want wants[] = {
      {"/api/auth/device/code", 1, R"({"client_id":"kmr-cli"})", ""},
      {"/api/auth/device/token", 2,
       R"({"client_id":"kmr-cli","device_code":"dc",)"
       R"("grant_type":"urn:ietf:params:oauth:grant-type:device_code"})",
       ""},
      {"/api/auth/api-key/create", 1, R"({"name":"kmr cli on box"})",
       "Bearer tok"},
  };
  for (const auto& want : wants) {
    SCOPED_TRACE(want.path);
    auto requests = dashboard.requests(want.path);
    ASSERT_EQ(requests.size(), want.count);
    for (const auto& request : requests) {
      EXPECT_EQ(request.method, "POST");
      EXPECT_EQ(request.target, want.path);
      EXPECT_EQ(request.body, want.body);
      EXPECT_EQ(request.header("Content-Type"), "application/json");
      EXPECT_EQ(request.header("Authorization"), want.authorization);
      // Presence is checked apart from the value, so that a header sent with an empty value is not
      // mistaken for one left out.
      EXPECT_EQ(request.hasHeader("Authorization"), *want.authorization != 0);
    }
  }
}

TEST(Login, PromptGetsCodeAndTheBestAddressBeforeAnyWait) {
  struct Case {
    const char* name;
    const char* device;
    const char* wantURL;
  };
  // None of these replies gives an interval or a lifetime, so Login falls back to 1 second and the
  // 60-second minimum.
  const Case cases[] = {
      {"complete address preferred",
       R"({"device_code":"d","user_code":"WXYZ","verification_uri":"https://p",)"
       R"("verification_uri_complete":"https://p?code=WXYZ"})",
       "https://p?code=WXYZ"},
      {"plain address when no complete one",
       R"({"device_code":"d","user_code":"WXYZ","verification_uri":"https://p"})",
       "https://p"},
      {"empty complete address ignored",
       R"({"user_code":"WXYZ","verification_uri":"https://p",)"
       R"("verification_uri_complete":""})",
       "https://p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dashboard dashboard({200, c.device}, {kToken}, kKeyReply);
    SteppingClock clock;
    std::vector<std::string> events;
    clock.events_ = &events;
    std::vector<std::pair<std::string, std::string>> calls;
    auto key = Login(
        platform::Context(), dashboard.url(), "k",
        [&](std::string_view code, std::string_view url) {
          // The views point into data local to Login, so they are copied into strings to be
          // readable after it returns.
          calls.emplace_back(code, url);
          events.push_back("prompt");
        },
        clock);
    ASSERT_TRUE(key) << key.error().message();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, "WXYZ");
    EXPECT_EQ(calls[0].second, c.wantURL);
    // The first token reply is already the approval, hence exactly one wait, after the prompt.
    EXPECT_EQ(events, (std::vector<std::string>{"prompt", "wait"}));
  }
}

TEST(Login, CancelEndsTheWaitAtOnce) {
  Dashboard dashboard(
      {200, R"({"device_code":"d","user_code":"U","interval":30})"}, {kToken},
      kKeyReply);
  platform::Context ctx;
  std::thread canceller;
  auto started = std::chrono::steady_clock::now();
  // No clock is passed, so the system clock really waits. The cancelling thread starts inside the
  // prompt, after the device code reply has arrived, so the cancellation falls into the 30-second
  // wait and not into the first request.
  auto key =
      Login(ctx, dashboard.url(), "k", [&](std::string_view, std::string_view) {
        // The context is captured by value, so the test relies on copies sharing one cancellation
        // state.
        canceller = std::thread([ctx] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          ctx.cancel(platform::Error("interrupt signal received"));
        });
      });
  auto elapsed = std::chrono::steady_clock::now() - started;
  // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
  // that is still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(key);
  // Login reports the fixed cancellation error, not the reason handed to cancel().
  EXPECT_EQ(key.error().message(), "context canceled");
  // The bound lies far above the 50 ms delay, to allow for slow machines, yet well below the
  // 30-second interval, so a wait that ran its full length would fail here.
  EXPECT_LT(elapsed, seconds(10));
  EXPECT_TRUE(dashboard.requests("/api/auth/device/token").empty());
}

TEST(Login, UnreachableDashboardFailsToStart) {
  std::string url;
  {
    // Started only to obtain a real address, then destroyed at the end of the block so that
    // nothing answers there.
    testing::FakeServer closed;
    closed.start();
    url = closed.url();
  }
  SteppingClock clock;
  std::vector<std::string> events;
  clock.events_ = &events;
  auto key = Login(
      platform::Context(), url, "k", [](std::string_view, std::string_view) {},
      clock);
  ASSERT_FALSE(key);
  // Status 0 is what postJSON reports when no reply came. Only the prefix is compared, since the
  // rest is the connection error's own text.
  const std::string prefix = "could not start login (status 0): Post \"" + url +
                             "/api/auth/device/code\": ";
  EXPECT_EQ(key.error().message().substr(0, prefix.size()), prefix);
  // This prompt records nothing, so the empty list shows that no wait took place.
  EXPECT_TRUE(events.empty());
}

} // namespace
} // namespace kmr::client
