// The ls, logs and promote commands run as a user would: the built kmr, a
// home with saved credentials, a linked project directory and a fake service.
#include "testing/fake_server.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kmr::cli {
namespace {

// Tests pass this id with no deployment listing behind it: an id in this full form goes straight
// into the request path, while a short id is first looked up in the project's list.
const std::string kFullID = "01HZXAMPLEFULLDEPLOYMENT01"; // 26 characters
const std::string kOtherID = "01HZXAMPLEFULLDEPLOYMENT02";

const char* kDeployments = R"([
  {"id":"01HZXAMPLEFULLDEPLOYMENT01","short_id":"ab12cd","target":"production",
   "status":"ready","url":"https://site-ab12cd.example"},
  {"id":"01HZXAMPLEFULLDEPLOYMENT02","short_id":"Ab12cd","target":"preview",
   "status":"building-for-a-while","url":"https://site-\u00e9t\u00e9.example"},
  {"id":"01HZXAMPLEFULLDEPLOYMENT03","short_id":"ab12cd","target":"preview",
   "status":"error","url":""}
])";

class CommandTest : public ::testing::Test {
protected:
  // A skip in SetUp keeps the test body from running, so without KMR nothing is launched with an
  // empty program path. The project id holds a slash on purpose, to show that it is escaped in
  // request paths.
  void SetUp() override {
    const char* kmr = std::getenv("KMR");
    if (kmr == nullptr || *kmr == '\0') {
      GTEST_SKIP() << "KMR is not set to the built kmr";
    }
    kmr_ = kmr;
    project_ = home_.path() / "site";
    home_.write("site/.kelmora/project.json",
                R"({"project_id":"proj/1","slug":"site"})");
  }

  // Starts the fake service and saves credentials pointing at it.
  void serve() {
    // The server starts first because its address is written into the credentials. That address is
    // saved with a trailing slash, yet the requests are expected at "/v1/..." with a single one.
    server_.start();
    home_.write(".config/kelmora/auth.json",
                R"({"api_url":")" + server_.url() +
                    R"(/","auth_url":"x","key":"k1"})");
  }

  testing::ProcessResult kmr(const std::vector<std::string>& args,
                             const std::filesystem::path& dir = {}) {
    // TZ is fixed so that the clock times printed before log lines don't depend on the machine. An
    // empty `dir` means the linked project.
    return testing::runProcess(kmr_, args,
                               {"HOME=" + home_.path().string(), "TZ=UTC0"},
                               dir.empty() ? project_ : dir);
  }

  // The route is matched against the decoded path, where "proj%2F1" has become "proj/1"; hence the
  // extra "/1" in the pattern. `body` is captured by value because the handler runs after this
  // function has returned.
  void listDeployments(const std::string& body) {
    server_.raw().Get(R"(/v1/projects/[^/]+/1/deployments)",
                      [body](const httplib::Request&, httplib::Response& res) {
                        res.set_content(body, "application/json");
                      });
  }

  std::string kmr_;
  testing::TempDir home_;
  std::filesystem::path project_;
  testing::FakeServer server_;
};

TEST_F(CommandTest, ListPrintsAnAlignedTable) {
  listDeployments(kDeployments);
  serve();
  // Each column is as wide as its longest cell plus two spaces: "building-for-a-while" has 20
  // characters, so URL starts 22 after STATUS. The last row has an empty URL but keeps the padding
  // after "error".
  const std::string want =
      "ID      TARGET      STATUS                URL\n"
      "ab12cd  production  ready                 https://site-ab12cd.example\n"
      "Ab12cd  preview     building-for-a-while  "
      "https://site-\xC3\xA9t\xC3\xA9.example\n"
      "ab12cd  preview     error                 \n";
  // Extra words after `ls`, even ones that look like flags, change nothing in the output.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"ls"}, {"ls", "extra", "--words"}}) {
    auto got = kmr(args);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, want);
    EXPECT_EQ(got.err, "");
  }
  auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  // This is the target as sent, before decoding: the slash inside the project id must stay %2F, or
  // the id would split into two path segments.
  EXPECT_EQ(requests[0].target, "/v1/projects/proj%2F1/deployments");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer k1");
}

TEST_F(CommandTest, ListOfNoDeploymentsIsTheHeader) {
  for (const char* body : {"[]", "null"}) {
    // Each body gets its own server, and the credentials are rewritten to point at it. A JSON null
    // must list like an empty array.
    testing::FakeServer server;
    server.raw().Get(".*",
                     [body](const httplib::Request&, httplib::Response& res) {
                       res.set_content(body, "application/json");
                     });
    server.start();
    home_.write(".config/kelmora/auth.json",
                R"({"api_url":")" + server.url() + R"(","key":"k1"})");
    auto got = kmr({"ls"});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "ID  TARGET  STATUS  URL\n") << body;
  }
}

// One failing call. `inProject` picks the working directory: the linked project, or the home
// directory above it, which has no link file.
struct ErrorCase {
  const char* name;
  std::vector<std::string> args;
  bool inProject;
  std::string wantErr;
};

TEST_F(CommandTest, ErrorsGoToTheErrorLine) {
  listDeployments(kDeployments);
  server_.raw().Get(".*/runtime-logs",
                    [](const httplib::Request&, httplib::Response& res) {
                      res.status = 404;
                    });
  serve();
  // The flag parser's listing goes to standard error ahead of the error line. For a bad value the
  // message therefore appears twice: once before the listing and once after "error: ".
  const std::string logsListing =
      "Usage of logs:\n"
      "  -runtime\n"
      "    \tshow what the running application prints, instead of the build "
      "log\n"
      "  -tail int\n"
      "    \twith --runtime: how many recent lines to start with (default "
      "100)\n";
  const std::string logsUsage =
      "error: usage: kmr logs [--runtime [--tail N]] <deployment id>\n";
  const std::string promoteUsage =
      "error: usage: kmr promote <deployment id>\n";
  // Parsing stops at the first word that is not a flag, so "ab12cd --runtime" leaves two words and
  // fails as a usage error. `promote` parses no flags, so "--help" is looked up as a short id and
  // not found.
  const ErrorCase cases[] = {
      {"ls outside a project",
       {"ls"},
       false,
       "error: this directory is not linked; run `kmr link` first\n"},
      {"logs without id", {"logs"}, true, logsUsage},
      {"flags stop at the id",
       {"logs", "ab12cd", "--runtime"},
       true,
       logsUsage},
      {"logs help",
       {"logs", "-h"},
       true,
       logsListing + "error: flag: help requested\n"},
      {"logs bad tail",
       {"logs", "--tail", "ten", "ab12cd"},
       true,
       "invalid value \"ten\" for flag -tail: parse error\n" + logsListing +
           "error: invalid value \"ten\" for flag -tail: parse error\n"},
      {"unknown short id",
       {"logs", "zz"},
       true,
       "error: no deployment \"zz\" in this project\n"},
      {"short id outside a project",
       {"logs", "ab12cd"},
       false,
       "error: pass the full deployment id, or run this inside a linked "
       "project\n"},
      {"runtime log not found",
       {"logs", "--runtime", kFullID},
       false,
       "error: api error 404: 404 Not Found\n"},
      {"promote without id", {"promote"}, true, promoteUsage},
      {"promote with two ids", {"promote", "a", "b"}, true, promoteUsage},
      {"promote takes no flags",
       {"promote", "--help"},
       true,
       "error: no deployment \"--help\" in this project\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = kmr(c.args, c.inProject ? project_ : home_.path());
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.wantErr);
  }
}

// serve() is not called, so no credentials exist. A wrong call must still report its usage, and
// only a well-formed one gets as far as the login error.
TEST_F(CommandTest, ArgumentsAreCheckedBeforeCredentials) {
  struct {
    std::vector<std::string> args;
    const char* wantErr;
  } cases[] = {
      {{"logs"},
       "error: usage: kmr logs [--runtime [--tail N]] <deployment id>\n"},
      {{"promote"}, "error: usage: kmr promote <deployment id>\n"},
      {{"logs", kFullID}, "error: not logged in; run `kmr login`\n"},
      {{"promote", kFullID}, "error: not logged in; run `kmr login`\n"},
      {{"ls"}, "error: not logged in; run `kmr login`\n"},
  };
  for (const auto& c : cases) {
    auto got = kmr(c.args);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, c.wantErr);
  }
}

TEST_F(CommandTest, LogsFollowsTheBuildOfAShortId) {
  listDeployments(kDeployments);
  // Only the first deployment's log has a route, so resolving ab12cd to the third entry would fail
  // here. The time is in milliseconds: 1700000000123 is 22:13:20.123 in UTC.
  server_.raw().Get("/v1/deployments/" + kFullID + "/logs",
                    [](const httplib::Request&, httplib::Response& res) {
                      res.set_content(
                          "event: log\ndata: {\"t\":1700000000123,\"s\":"
                          "\"stdout\",\"m\":\"npm run build\"}\nid: 1\n\n"
                          "event: end\ndata: {\"status\":\"error\"}\n\n",
                          "text/event-stream");
                    });
  serve();
  // The first of two deployments with the short id; a failed build still
  // ends the command well.
  auto got = kmr({"logs", "--tail=5", "ab12cd"});
  EXPECT_EQ(got.status, 0) << got.err;
  // The end event prints nothing, and `--tail` without `--runtime` is accepted without effect.
  EXPECT_EQ(got.out, "22:13:20.123  npm run build\n");
  EXPECT_EQ(got.err, "");
}

TEST_F(CommandTest, RuntimeLogsAskForTheTail) {
  server_.raw().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 403;
  });
  serve();
  // The tail accepts a hexadecimal number: 0x10 is sent as tail=16.
  auto got = kmr({"logs", "--runtime", "--tail", "0x10", kFullID});
  EXPECT_EQ(got.status, 1);
  auto requests = server_.requests();
  // A single request means that the full id needed no listing and that the 403 was not retried.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target,
            "/v1/deployments/" + kFullID + "/runtime-logs?tail=16");
  EXPECT_EQ(requests[0].header("Accept"), "text/event-stream");
}

TEST_F(CommandTest, PromoteShowsTheShortIdTheServiceReturned) {
  listDeployments(kDeployments);
  // The reply's short id differs from the one typed, so the printed Zz9 can only come from the
  // reply. Only the second deployment has a promote route, so a match that ignored case would pick
  // the first and fail.
  server_.raw().Post("/v1/deployments/" + kOtherID + "/promote",
                     [](const httplib::Request&, httplib::Response& res) {
                       res.set_content(R"({"id":"x","short_id":"Zz9"})",
                                       "application/json");
                     });
  serve();
  auto got = kmr({"promote", "Ab12cd"}); // short ids are case-sensitive
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "Production now points at Zz9\n");
  auto requests = server_.requests();
  // The first request is the listing that resolves the short id, the second the promotion. The
  // POST has no body and so must not announce a content type.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_FALSE(requests[1].hasHeader("Content-Type"));
}

} // namespace
} // namespace kmr::cli
