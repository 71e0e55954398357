/*
 * Tests the project and deployment calls against a local fake server that gives one canned reply.
 * Each call is checked from both sides where it matters: the record or error the caller gets, and
 * the method, path, headers and body the server recorded. The short id tests also switch the
 * process to a temporary directory, because the project link is looked up in the current one.
 */
#include "client/config.h"
#include "client/projects.h"
#include "testing/fake_server.h"
#include "testing/temp_dir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kmr::client {
namespace {

// A service that answers every request with one fixed reply.
class Service {
public:
  // The handler copies status and body, since it is called long after the constructor's arguments
  // are gone. Both routes are registered before the server starts, and the client is built last
  // from the server's address.
  Service(int status, std::string body) {
    auto handler = [status, body](const httplib::Request&,
                                  httplib::Response& res) {
      res.status = status;
      // An empty body sets no content and no content type, which lets a test play a bare status
      // reply.
      if (!body.empty()) {
        res.set_content(body, "application/json");
      }
    };
    server_.raw().Get(".*", handler);
    server_.raw().Post(".*", handler);
    server_.start();
    client_ = NewClient(server_.url(), "kmr_key");
  }

  const Client& client() const { return client_; }
  std::vector<testing::RecordedRequest> requests() const {
    return server_.requests();
  }

private:
  testing::FakeServer server_;
  Client client_;
};

// Both ids have the full 26 characters. The first entry has a created_at key that no Deployment
// field reads, so decoding has to pass over unknown keys.
const char* kTwoDeployments =
    R"([{"id":"01J0000000000000000000000A","short_id":"abc","target":"production",)"
    R"("status":"ready","url":"https://a.test","created_at":"x"},)"
    R"({"id":"01J0000000000000000000000B","short_id":"def","target":"preview",)"
    R"("status":"building","url":""}])";

TEST(PathSegment, EscapesAllButUnreservedAndSubDelimiters) {
  struct Case {
    std::string id;
    std::string want;
  };
  // The slash matters most: left as it is, it would split the id into two path segments. A percent
  // sign is escaped too, as %25, so an id that already looks escaped is not taken as such.
  // Escaping goes byte by byte, so the two UTF-8 bytes c3 a9 give %C3%A9.
  const Case cases[] = {
      {"prj_01J-x.y~z", "prj_01J-x.y~z"},
      {"a$b&c+d:e=f@g", "a$b&c+d:e=f@g"},
      {"a/b", "a%2Fb"},
      {"a b?c;d,e", "a%20b%3Fc%3Bd%2Ce"},
      {"%#\"'", "%25%23%22%27"},
      {"\xc3\xa9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathSegment(c.id), c.want) << c.id;
  }
}

TEST(CreateProject, PostsTheNameAndReadsTheProject) {
  Service service(
      201, R"({"id":"prj_1","slug":"my-site","name":"my <site>","extra":1})");
  auto project =
      CreateProject(service.client(), platform::Context(), "my <site>");
  ASSERT_TRUE(project) << project.error().message();
  EXPECT_EQ(project->ID, "prj_1");
  EXPECT_EQ(project->Slug, "my-site");
  EXPECT_EQ(project->Name, "my <site>");

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/projects");
  EXPECT_EQ(requests[0].body, R"({"name":"my \u003csite\u003e"})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer kmr_key");
}

TEST(CreateProject, ServiceErrorIsAnAPIError) {
  Service service(409, R"({"error":"name taken"})");
  auto project = CreateProject(service.client(), platform::Context(), "x");
  ASSERT_FALSE(project);
  // For these calls the message takes the error field of the reply, and the APIError inside keeps
  // the status for callers that branch on it.
  EXPECT_EQ(project.error().message(), "api error 409: name taken");
  const auto* apiError = project.error().find<APIError>();
  ASSERT_NE(apiError, nullptr);
  EXPECT_EQ(apiError->Status, 409);
}

TEST(ListDeployments, KeepsTheServiceOrder) {
  Service service(200, kTwoDeployments);
  auto list = ListDeployments(service.client(), platform::Context(), "prj_1");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  const auto& first = (*list)[0];
  EXPECT_EQ(first.ID, "01J0000000000000000000000A");
  EXPECT_EQ(first.ShortID, "abc");
  EXPECT_EQ(first.Target, "production");
  EXPECT_EQ(first.Status, "ready");
  EXPECT_EQ(first.URL, "https://a.test");
  EXPECT_EQ((*list)[1].ShortID, "def");
  EXPECT_EQ((*list)[1].Status, "building");
  EXPECT_EQ((*list)[1].URL, "");
}

TEST(ListDeployments, ReplyShapes) {
  struct Case {
    const char* body;
    bool ok;
    std::size_t size;
  };
  // The status is 200 throughout, so a failure comes from the reply body. A null list counts as
  // empty, while a null entry inside a list still gives one empty record, hence size 1. An object
  // in place of the list, a string in place of an entry, an empty body and a number as id are
  // errors.
  const Case cases[] = {
      {"[]", true, 0},
      {"null", true, 0},
      {"[null]", true, 1},
      {"{}", false, 0},
      {R"(["x"])", false, 0},
      {"", false, 0},
      {R"([{"id":5}])", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Service service(200, c.body);
    auto list = ListDeployments(service.client(), platform::Context(), "p");
    ASSERT_EQ(list.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(list->size(), c.size);
    }
  }
}

TEST(ListDeployments, EscapesTheProjectID) {
  struct Case {
    const char* id;
    const char* target;
  };
  const Case cases[] = {
      {"prj_1", "/v1/projects/prj_1/deployments"},
      {"team/site", "/v1/projects/team%2Fsite/deployments"},
      {"a:b@c", "/v1/projects/a:b@c/deployments"},
      {"a b?", "/v1/projects/a%20b%3F/deployments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Service service(200, "[]");
    ASSERT_TRUE(ListDeployments(service.client(), platform::Context(), c.id));
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, c.target);
    // A GET without a body must not announce a content type.
    EXPECT_FALSE(requests[0].hasHeader("Content-Type"));
  }
}

TEST(Promote, PostsWithoutBodyAndReadsTheDeployment) {
  // The reply leaves out url, and the promotion still succeeds: a missing field is no decoding
  // error.
  Service service(200, R"({"id":"01J0000000000000000000000A","short_id":"abc",)"
                       R"("target":"production","status":"ready"})");
  auto promoted = Promote(service.client(), platform::Context(),
                          "01J00000000000000000/0000A");
  ASSERT_TRUE(promoted) << promoted.error().message();
  EXPECT_EQ(promoted->ShortID, "abc");
  EXPECT_EQ(promoted->Target, "production");
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // The id was given with a slash in it, which has to arrive as %2F so that /promote stays the
  // next segment.
  EXPECT_EQ(requests[0].target,
            "/v1/deployments/01J00000000000000000%2F0000A/promote");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_FALSE(requests[0].hasHeader("Content-Type"));
}

// Runs each test in a fresh current directory, linked or not.
class ResolveDeploymentTest : public ::testing::Test {
protected:
  // The current directory belongs to the whole process, so it is saved here and put back in
  // TearDown; otherwise later tests would run in this test's directory.
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override { std::filesystem::current_path(previous_); }

  // The linked project id holds a slash on purpose, so the lookup tests also show that an id read
  // from the link is escaped. A failed assertion here leaves only this helper, not the calling
  // test.
  void link() { ASSERT_TRUE(WriteLink(".", "prj/1", "site")); }

  testing::TempDir dir_;

private:
  std::filesystem::path previous_;
};

TEST_F(ResolveDeploymentTest, FullIDNeedsNoLookup) {
  // The service answers 500, so a lookup would turn into an error; the empty request list confirms
  // that none was tried.
  Service service(500, "");
  const std::string full = "01J0000000000000000000000Z";
  auto id = ResolveDeployment(service.client(), platform::Context(), full);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, full);
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(ResolveDeploymentTest, ShortIDOutsideALinkedProject) {
  Service service(200, kTwoDeployments);
  dir_.write(".kelmora/project.json", "{broken");
  // Lengths 25 and 27 sit on either side of the full 26, so both are treated as short ids. Each
  // fails at the link, before any request is sent.
  for (std::string typed :
       {std::string("abc"), std::string(25, 'a'), std::string(27, 'a')}) {
    SCOPED_TRACE(typed);
    auto id = ResolveDeployment(service.client(), platform::Context(), typed);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(),
              "pass the full deployment id, or run this inside a linked "
              "project");
  }
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(ResolveDeploymentTest, ShortIDLookedUpInTheLinkedProject) {
  link();
  // Two entries share the short id abc, and the first in the service's order wins. The entry ABD
  // is there to show that matching is case-sensitive: typing abd finds nothing.
  const char* duplicates =
      R"([{"id":"first","short_id":"abc"},{"id":"second","short_id":"abc"},)"
      R"({"id":"upper","short_id":"ABD"}])";
  struct Case {
    const char* typed;
    const char* want;      // the full id, or
    const char* wantError; // the failure
  };
  const Case cases[] = {
      {"abc", "first", ""},
      {"ABD", "upper", ""},
      {"abd", "", "no deployment \"abd\" in this project"},
      {"ab\"c", "", "no deployment \"ab\\\"c\" in this project"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    Service service(200, duplicates);
    auto id = ResolveDeployment(service.client(), platform::Context(), c.typed);
    // An empty wantError marks a case that should succeed.
    if (*c.wantError == 0) {
      ASSERT_TRUE(id) << id.error().message();
      EXPECT_EQ(*id, c.want);
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().message(), c.wantError);
    }
    // Checked for hits and misses alike: the list is fetched once, and a miss causes no second
    // attempt.
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/projects/prj%2F1/deployments");
  }
}

TEST_F(ResolveDeploymentTest, ListFailureIsPassedOn) {
  link();
  Service service(404, R"({"error":"project not found"})");
  auto id = ResolveDeployment(service.client(), platform::Context(), "abc");
  ASSERT_FALSE(id);
  // The service's error comes through unchanged instead of turning into a "no deployment" message,
  // so a caller can tell a failed lookup from an unknown id.
  EXPECT_EQ(id.error().message(), "api error 404: project not found");
  EXPECT_NE(id.error().find<APIError>(), nullptr);
}

} // namespace
} // namespace kmr::client
