// The sign-in through HTTP: device code, token polling and key creation.
#include "emulator/test_helpers.h"

namespace kmr::emulator {
namespace {

using namespace std::chrono_literals;
using testing::json;
using testing::ManualClock;
using testing::Running;

constexpr const char* kGrant = "urn:ietf:params:oauth:grant-type:device_code";

// Each instance runs an emulator of its own and asks it for a device code in the constructor, so a
// test starts with one sign-in open and unapproved, unless `autoApprove` is set.
struct SignIn {
  explicit SignIn(bool autoApprove = false) : emu(options(autoApprove)) {
    auto res = emu.Post("/api/auth/device/code", {{"client_id", "kmr-cli"}});
    EXPECT_TRUE(res && res->status == 200);
    code = json::parse(res->body);
  }
  Options options(bool autoApprove) {
    auto o = testing::quickOptions();
    o.now = clock.Function();
    o.autoApprove = autoApprove;
    return o;
  }
  // The status and the JSON of one token request.
  std::pair<int, json> Poll() {
    // Sends the same device code on each call, so repeated calls act as one client polling. The
    // caller moves the clock between calls; Poll itself lets no time pass.
    auto res = emu.Post("/api/auth/device/token",
                        {{"client_id", "kmr-cli"},
                         {"device_code", code["device_code"]},
                         {"grant_type", kGrant}});
    EXPECT_TRUE(res);
    return {res->status, json::parse(res->body)};
  }
  std::string userCode() const { return code["user_code"]; }

  // Has to stay above `emu`: members are initialised in the order of declaration, and options()
  // calls clock.Function() while `emu` is being constructed.
  ManualClock clock;
  Running emu;
  json code;
};

TEST(SignIn, DeviceCodeReply) {
  SignIn s;
  EXPECT_TRUE(testing::isUserCode(s.userCode())) << s.userCode();
  EXPECT_EQ(s.code["verification_uri"], s.emu.url() + "/device");
  EXPECT_EQ(s.code["verification_uri_complete"],
            s.emu.url() + "/device?code=" + s.userCode());
  // Seconds. The expiry case further down advances 601 s to get just past this.
  EXPECT_EQ(s.code["expires_in"], 600);
  // One second between polls, which is why the tests advance the clock by 1 s before their first
  // poll.
  EXPECT_EQ(s.code["interval"], 1);
  EXPECT_EQ(s.code["device_code"].get<std::string>().size(), 40U);

  // A request without a client_id is refused.
  auto bad = s.emu.Post("/api/auth/device/code", json::object());
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

TEST(SignIn, ApprovedOnThePageThenOneKeyPerToken) {
  SignIn s;
  s.clock.Advance(1s);
  EXPECT_EQ(s.Poll().second["error"], "authorization_pending");

  auto page = s.emu.Client()->Get("/device?code=" + s.userCode());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find(s.userCode()), std::string::npos);
  EXPECT_NE(page->body.find("action=\"/device/approve\""), std::string::npos);
  EXPECT_NE(page->body.find("action=\"/device/deny\""), std::string::npos);
  // Sent as form fields, the way the page's own form submits, while the control routes take the
  // user code as JSON.
  auto approved = s.emu.Client()->Post(
      "/device/approve", httplib::Params{{"user_code", s.userCode()}});
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->status, 200);

  // Too soon: slow_down, and the interval grows by 5 s to 6 s, so 2 s later
  // is still too soon (and grows it to 11 s).
  EXPECT_EQ(s.Poll().second["error"], "slow_down");
  s.clock.Advance(2s);
  EXPECT_EQ(s.Poll().second["error"], "slow_down");
  // Waits out the full 11 s. The approval was given before the two slow_down replies, so this also
  // shows that polling too fast does not lose it.
  s.clock.Advance(11s);
  auto [status, token] = s.Poll();
  ASSERT_EQ(status, 200) << token;
  auto access = token["access_token"].get<std::string>();
  // Longer than the 11 s interval, so the next reply can only be about the code and not about the
  // speed.
  s.clock.Advance(20s);
  EXPECT_EQ(s.Poll().second["error"], "invalid_grant"); // the code is spent

  auto create = [&](const std::string& bearer, const json& body) {
    return s.emu.Post("/api/auth/api-key/create", body, bearer);
  };
  auto noToken = create("", {{"name", "laptop"}});
  EXPECT_EQ(noToken->status, 401);
  auto noName = create(access, json::object());
  EXPECT_EQ(noName->status, 400); // and the token is not spent by it
  // The same token still works after the 400 above; it is this success that uses it up, so the
  // next call gets 401.
  auto created = create(access, {{"name", "laptop"}});
  ASSERT_EQ(created->status, 200) << created->body;
  auto key = json::parse(created->body)["key"].get<std::string>();
  EXPECT_TRUE(key.starts_with("kmr_"));
  EXPECT_EQ(create(access, {{"name", "again"}})->status, 401);

  auto project = s.emu.Post("/v1/projects", {{"name", "p"}}, key);
  EXPECT_EQ(project->status, 201);
  // The same request that gave 201 with the key: the spent access token does not stand in for a
  // key on the service routes.
  EXPECT_EQ(s.emu.Post("/v1/projects", {{"name", "p"}}, access)->status, 401);
}

TEST(SignIn, TokenRepliesAfterEachOutcome) {
  enum class Act { Nothing, Approve, Deny, Expire, WaitPastExpiry };
  struct Case {
    const char* name;
    bool autoApprove;
    Act act;
    const char* error; // "" for a token
  } cases[] = {
      {"pending", false, Act::Nothing, "authorization_pending"},
      {"approved", false, Act::Approve, ""},
      {"auto-approved", true, Act::Nothing, ""},
      {"denied", false, Act::Deny, "access_denied"},
      {"expired by control", false, Act::Expire, "expired_token"},
      {"expired by time", false, Act::WaitPastExpiry, "expired_token"},
  };
  // Each row gets a fresh emulator and clock, so no approval, expiry or grown interval carries
  // over to the next one.
  for (const auto& c : cases) {
    SignIn s(c.autoApprove);
    // Acts on the sign-in by its user code, without going through the page.
    auto control = [&](const char* path) {
      auto res = s.emu.Post(path, {{"user_code", s.userCode()}});
      EXPECT_EQ(res->status, 200) << c.name << ": " << res->body;
    };
    switch (c.act) {
    case Act::Approve:
      control("/_emulator/approve");
      break;
    case Act::Deny:
      control("/_emulator/deny");
      break;
    case Act::Expire:
      control("/_emulator/expire");
      break;
    case Act::WaitPastExpiry:
      // One second past the 600 s lifetime; with the second added below, the poll comes at 602 s.
      s.clock.Advance(601s);
      break;
    case Act::Nothing:
      break;
    }
    s.clock.Advance(1s);
    auto [status, reply] = s.Poll();
    // An empty `error` in the table marks the rows that must end in a token.
    if (*c.error == '\0') {
      EXPECT_EQ(status, 200) << c.name;
      EXPECT_TRUE(reply.contains("access_token")) << c.name;
    } else {
      EXPECT_EQ(status, 400) << c.name;
      EXPECT_EQ(reply["error"], c.error) << c.name;
    }
  }
}

TEST(SignIn, BadTokenRequests) {
  SignIn s;
  s.clock.Advance(1s);
  // Each row has one thing wrong: an unknown device code, a grant type of another flow, a missing
  // client_id. The clock stands still between them and two rows name the real device code, yet the
  // expected errors are about the request and not slow_down.
  struct Case {
    json body;
    const char* error;
  } cases[] = {
      {{{"client_id", "kmr-cli"},
        {"device_code", "nope"},
        {"grant_type", kGrant}},
       "invalid_grant"},
      {{{"client_id", "kmr-cli"},
        {"device_code", s.code["device_code"]},
        {"grant_type", "password"}},
       "unsupported_grant_type"},
      {{{"device_code", s.code["device_code"]}, {"grant_type", kGrant}},
       "invalid_client"},
  };
  for (const auto& c : cases) {
    auto res = s.emu.Post("/api/auth/device/token", c.body);
    EXPECT_EQ(res->status, 400) << c.body;
    EXPECT_EQ(json::parse(res->body)["error"], c.error) << c.body;
  }
  // No sign-in has this user code, so there is nothing to approve.
  EXPECT_EQ(
      s.emu.Post("/_emulator/approve", {{"user_code", "ZZZZ-ZZZZ"}})->status,
      404);
}

} // namespace
} // namespace kmr::emulator
