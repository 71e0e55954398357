/*
 * Runs the built kmr binary as a child process for `link` and `login`, and compares its exit
 * status, both output streams, the files it leaves and the requests that local fake servers
 * recorded. The fixture supplies a temporary home and a project directory; a test places
 * credentials or a link file there, starts kmr inside the project and then inspects the result.
 * Cases in a table share the fixture's directories, so what one case leaves on disk must be
 * cleared or put back before the next. Messages and JSON files are compared byte for byte.
 */
#include "cli/account_cmds.h"
#include "cli/commands.h"
#include "platform/fs/files.h"
#include "platform/system/os.h"
#include "testing/fake_server.h"
#include "testing/process.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace kmr::cli {
namespace {

namespace fs = std::filesystem;

// A file that cannot be read yields the error in its place, so a failed comparison shows the
// reason instead of an empty string.
std::string readText(const fs::path& path) {
  auto text = platform::os::readFile(path.string());
  return text ? *text : "(missing: " + text.error().message() + ")";
}

// Runs the built kmr with a home and a project directory of its own.
class AccountCommand : public ::testing::Test {
protected:
  // Makes neither .config nor .kelmora, so a test can tell whether kmr itself created them.
  void SetUp() override { fs::create_directory(project()); }

  // The last path component matters: `link` without --name takes the directory name, hence the
  // expected request body {"name":"site"}.
  fs::path project() const { return work_.path() / "site"; }
  fs::path credentials() const {
    return home_.path() / ".config" / "kelmora" / "auth.json";
  }
  fs::path linkFile() const { return project() / ".kelmora" / "project.json"; }

  // The URL is pasted into the JSON unescaped, so it must hold no quote or backslash.
  void saveCredentials(const std::string& apiURL) {
    home_.write(".config/kelmora/auth.json",
                R"({"api_url":")" + apiURL + R"(","key":"kmr_saved"})");
  }

  void writeLink(const std::string& text) {
    work_.write("site/.kelmora/project.json", text);
  }

  // Takes env by value because HOME is added to it. The project directory becomes the child's
  // working directory, which is where `link` looks for and writes its file.
  testing::ProcessResult kmr(const std::vector<std::string>& args,
                             std::vector<std::string> env = {}) {
    const char* binary = std::getenv("KMR");
    if (binary == nullptr) {
      // GoogleTest's fatal assertions need a function returning void, so this records a failure
      // and returns a default result; the caller's own checks still run.
      ADD_FAILURE() << "KMR must name the built kmr binary";
      return {};
    }
    env.push_back("HOME=" + home_.path().string());
    return testing::runProcess(binary, args, env, project());
  }

  testing::TempDir home_;
  testing::TempDir work_;
};

// One run of `link`: the state before it, the reply the service would give, and what must be seen
// afterwards.
struct LinkCase {
  const char* name;
  std::vector<std::string> args;
  std::optional<std::string> linkText; // the link file before, if any
  int replyStatus;
  std::string replyBody;
  int wantStatus;
  std::string wantOut;
  std::string wantErr;
  std::string wantRequestBody; // empty: no request expected
  // Empty means that the file must not exist at all.
  std::string wantLinkText;    // the link file after
};

TEST_F(AccountCommand, Link) {
  // The slug differs from the name, so the output and the link file show that the slug comes from
  // the reply and not from the name that was sent.
  const std::string created =
      R"({"id":"prj_9","slug":"site-x1","name":"site"})";
  // The saved form is indented, has no final newline and leaves out the name that the reply also
  // carries.
  const std::string newLink =
      "{\n  \"project_id\": \"prj_9\",\n  \"slug\": \"site-x1\"\n}";
  // Written compactly on purpose for the comparison: saving the same values again would produce
  // the indented form and be noticed.
  const std::string oldLink = R"({"project_id":"prj_1","slug":"old"})";
  // The already-linked cases still carry a 201 reply, so an unwanted request would succeed and
  // show up in the output, the record and the link file. With "{}" as the link, slug and ID are
  // both empty, which leaves two spaces before the parentheses.
  const LinkCase cases[] = {
      {"new project named after the directory",
       {},
       std::nullopt,
       201,
       created,
       0,
       "Linked to new project site-x1.\n",
       "",
       R"({"name":"site"})",
       newLink},
      {"name from the flag",
       {"--name", "My App"},
       std::nullopt,
       201,
       created,
       0,
       "Linked to new project site-x1.\n",
       "",
       R"({"name":"My App"})",
       newLink},
      {"already linked: the flag is ignored",
       {"--name", "other"},
       oldLink,
       201,
       created,
       0,
       "Already linked to old (prj_1).\n",
       "",
       "",
       oldLink},
      {"a link without fields still counts",
       {},
       "{}",
       201,
       created,
       0,
       "Already linked to  ().\n",
       "",
       "",
       "{}"},
      {"a damaged link is replaced",
       {},
       "{\"project_id\":",
       201,
       created,
       0,
       "Linked to new project site-x1.\n",
       "",
       R"({"name":"site"})",
       newLink},
      {"service error",
       {},
       std::nullopt,
       409,
       R"({"error":"project limit reached"})",
       1,
       "",
       "error: api error 409: project limit reached\n",
       R"({"name":"site"})",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts with an empty request record, so the counts below belong
    // to this run alone.
    testing::FakeServer service;
    service.raw().Post("/v1/projects",
                       [&](const httplib::Request&, httplib::Response& res) {
                         res.status = c.replyStatus;
                         res.set_content(c.replyBody, "application/json");
                       });
    service.start();
    // The added slash checks that a saved URL ending in one still reaches /v1/projects.
    saveCredentials(service.url() + "/");
    // A link left by the case before would turn this one into "Already linked".
    fs::remove_all(project() / ".kelmora");
    if (c.linkText) {
      writeLink(*c.linkText);
    }

    auto got = kmr([&] {
      std::vector<std::string> args{"link"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      return args;
    }());
    EXPECT_EQ(got.status, c.wantStatus);
    EXPECT_EQ(got.out, c.wantOut);
    EXPECT_EQ(got.err, c.wantErr);
    auto requests = service.requests();
    if (c.wantRequestBody.empty()) {
      EXPECT_TRUE(requests.empty());
    } else {
      // Exactly one request: a repeated call would create a second project. The check is fatal
      // because the next lines index the first element.
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].body, c.wantRequestBody);
      EXPECT_EQ(requests[0].header("Authorization"), "Bearer kmr_saved");
    }
    // After the 409 reply no link file may remain, although `link` prepares its place before it
    // asks for the project. The check says nothing about the .kelmora directory.
    if (c.wantLinkText.empty()) {
      EXPECT_FALSE(fs::exists(linkFile()));
    } else {
      EXPECT_EQ(readText(linkFile()), c.wantLinkText);
    }
  }
}

// Runs once without and once with a link file. Both must end the same way, because `link` opens
// the API client before it reads the link.
TEST_F(AccountCommand, LinkNeedsCredentialsEvenWhenLinked) {
  // The unlinked round has to come first, as nothing removes the link file between rounds.
  for (const char* linkText : {"", R"({"project_id":"p","slug":"s"})"}) {
    SCOPED_TRACE(linkText);
    if (*linkText != 0) {
      writeLink(linkText);
    }
    auto got = kmr({"link"});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "error: not logged in; run `kmr login`\n");
  }
}

// A project directory that cannot take the link file fails the link before
// a project is made: otherwise that project would stay unlinked, and the
// next link would make another.
TEST_F(AccountCommand, LinkThatCannotBeSavedMakesNoProject) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    // The text for standard error; status 1, empty standard output and no recorded request are
    // expected of all cases alike.
    std::string wantErr;
  };
  const Case cases[] = {
      {".kelmora is a file",
       [&] { work_.write("site/.kelmora", "not a directory"); },
       "error: mkdir .kelmora: not a directory\n"},
      {"the disk takes no more",
       [&] {
         // Writes past a few bytes fail as on a full disk (EFBIG rather
         // than ENOSPC), for kmr alone.
         std::signal(SIGXFSZ, SIG_IGN);
         // The child inherits both the ignored signal and the limit. With the signal's default
         // action kmr would be killed instead of seeing its write fail.
         rlimit small{};
         ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &small), 0);
         // The link this server's reply leads to would take 45 bytes and so fit into 64. The case
         // therefore passes only if kmr tries to grow the file past the limit before it asks for a
         // project.
         small.rlim_cur = 64; // the hard limit stays, so it can be undone
         ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
       },
       "error: write .kelmora/project.json: file too large\n"},
      {"a read-only directory",
       [&] {
         // Read and execute rights still let kmr work inside the directory and look up names
         // there; creating .kelmora is what fails.
         fs::permissions(project(),
                         fs::perms::owner_read | fs::perms::owner_exec);
       },
       "error: mkdir .kelmora: permission denied\n"},
  };
  // Taken before any case lowers the limit, so that it can be put back after each run.
  rlimit usual{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &usual), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name) == "a read-only directory" &&
        ::geteuid() == 0) {
      continue; // no directory is read-only to root
    }
    testing::FakeServer service;
    service.raw().Post("/v1/projects", [](const httplib::Request&,
                                          httplib::Response& res) {
      res.set_content(R"({"id":"prj_9","slug":"site"})", "application/json");
    });
    service.start();
    saveCredentials(service.url());
    // Also clears the plain file named .kelmora that the first case leaves; the next one needs a
    // directory there.
    fs::remove_all(project() / ".kelmora");
    // Comes after the credentials are saved, because the lowered file size limit holds for this
    // process's writes too. For the same reason the limit is restored as soon as kmr has ended.
    c.arrange();
    auto got = kmr({"link"});
    ::setrlimit(RLIMIT_FSIZE, &usual);
    // Restores write access before the next case has to change the directory, and before the
    // temporary tree is removed.
    fs::permissions(project(), fs::perms::owner_all);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.wantErr);
    // The point of the test: an error message alone would not show that no project was made.
    EXPECT_TRUE(service.requests().empty());
  }
}

// A dashboard that approves at the first poll.
class Dashboard {
public:
  // Only the first endpoint's status can be chosen; the token and key endpoints answer 200. The
  // handlers copy their parameters because they run long after the constructor has returned.
  explicit Dashboard(int deviceStatus,
                     std::string keyReply = R"({"key":"kmr_live_new"})") {
    server_.raw().Post(
        "/api/auth/device/code",
        [deviceStatus](const httplib::Request&, httplib::Response& res) {
          res.status = deviceStatus;
          // The prompt shows the complete address, which already contains the code. An interval of
          // one second keeps the wait between polls short.
          res.set_content(R"({"device_code":"dc","user_code":"QWER-TY12",)"
                          R"("verification_uri":"https://dash.test/device",)"
                          R"("verification_uri_complete":)"
                          R"("https://dash.test/device?code=QWER-TY12",)"
                          R"("expires_in":900,"interval":1})",
                          "application/json");
        });
    server_.raw().Post("/api/auth/device/token", [](const httplib::Request&,
                                                    httplib::Response& res) {
      res.set_content(R"({"access_token":"at_secret"})", "application/json");
    });
    server_.raw().Post(
        "/api/auth/api-key/create",
        [keyReply](const httplib::Request&, httplib::Response& res) {
          res.set_content(keyReply, "application/json");
        });
    server_.start();
  }
  std::string url() const { return server_.url(); }
  std::vector<testing::RecordedRequest> requests() const {
    return server_.requests();
  }

private:
  testing::FakeServer server_;
};

// Expected whenever the device code request succeeds, even if the login fails later, since the
// prompt is printed before approval.
const char* kPrompt = "Open https://dash.test/device?code=QWER-TY12\n"
                      "and confirm the code: QWER-TY12\n"
                      "\n"
                      "Waiting for approval...\n";

// Checks which endpoints are saved: a flag wins over its variable, and a variable wins over the
// default unless it is empty.
TEST_F(AccountCommand, LoginSavesWhatWasInForce) {
  Dashboard dashboard(200);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string wantAPI;
    std::string wantAuth;
  };
  // The first case saves every trailing slash as typed, though the dashboard is still reached
  // through such a URL. The second also shows that extra words after `login` are ignored.
  const Case cases[] = {
      {"flags as typed, slashes kept",
       {"login", "--api", "http://api.test//", "--auth", dashboard.url() + "/"},
       {"KMR_API_URL=http://ignored", "KMR_AUTH_URL=http://ignored"},
       "http://api.test//",
       dashboard.url() + "/"},
      {"an empty variable means the built-in endpoint",
       {"login", "extra", "words"},
       {"KMR_API_URL=", "KMR_AUTH_URL=" + dashboard.url()},
       std::string(kDefaultAPIURL),
       dashboard.url()},
  };
  // kmr runs on the same machine, so its key name must contain this host name.
  auto host = platform::os::hostName();
  ASSERT_TRUE(host);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With the old file gone, the contents and the permissions checked below both come from this
    // login.
    fs::remove(credentials());
    auto got = kmr(c.args, c.env);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, std::string(kPrompt) + "Logged in.\n");
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(readText(credentials()),
              "{\n  \"api_url\": \"" + c.wantAPI + "\",\n  \"auth_url\": \"" +
                  c.wantAuth + "\",\n  \"key\": \"kmr_live_new\"\n}");
    // Read and write for the owner, nothing for group or others, because the file holds the API
    // key.
    EXPECT_EQ(fs::status(credentials()).permissions(),
              static_cast<fs::perms>(0600));
  }
  auto requests = dashboard.requests();
  ASSERT_FALSE(requests.empty());
  // One dashboard serves both cases, so its record spans two logins. Creating the key is the last
  // request of a login, which makes back() the second login's key request.
  EXPECT_EQ(requests.back().body, "{\"name\":\"kmr cli on " + *host + "\"}");
}

// The 503 answers the very first request, so there is no code to show and standard output stays
// empty.
TEST_F(AccountCommand, FailedLoginKeepsOldCredentials) {
  Dashboard dashboard(503);
  const std::string old = R"({"api_url":"http://old","key":"kmr_old"})";
  home_.write(".config/kelmora/auth.json", old);
  auto got = kmr({"login", "--auth", dashboard.url()});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "error: could not start login (status 503): <nil>\n");
  EXPECT_EQ(readText(credentials()), old);
}

// A key that no request could carry is refused: nothing is written, not
// even the directory, and old credentials stay as they were.
TEST_F(AccountCommand, LoginWithAKeyHoldingAControlCharacterWritesNothing) {
  // Inside the raw string \r\n are JSON escapes, so the reply is valid JSON and the line break
  // appears only in the decoded key.
  Dashboard dashboard(200, R"({"key":"kmr_live\r\nX-Evil: 1"})");
  auto got = kmr({"login", "--auth", dashboard.url()});
  EXPECT_EQ(got.status, 1);
  // The key arrives after approval, so the prompt has already been printed when the login is
  // refused.
  EXPECT_EQ(got.out, kPrompt);
  EXPECT_EQ(got.err,
            "error: login failed: the API key holds a control character\n");
  // Two levels above auth.json is .config, so this covers that directory as well as kelmora inside
  // it.
  EXPECT_FALSE(fs::exists(credentials().parent_path().parent_path()));

  // The second run starts with a credentials file in place, which the refusal must neither
  // truncate nor replace.
  const std::string old = R"({"api_url":"http://old","key":"kmr_old"})";
  home_.write(".config/kelmora/auth.json", old);
  got = kmr({"login", "--auth", dashboard.url()});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(readText(credentials()), old);
}

} // namespace
} // namespace kmr::cli
