/*
 * Runs the built kmr binary as a child process and compares its exit status, standard output and
 * standard error with what a user should see. A real process is needed because a failed command
 * ends the process from within run() instead of returning to a caller. The expected usage and
 * listing texts are spelled out here, so a change to a command's flags or help must be repeated in
 * these constants. Every run goes through the fixture's kmr(), which supplies the directories and
 * environment.
 */
#include "cli/frame.h"
#include "client/version.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

namespace kmr::cli {
namespace {

const std::string kDeployListing =
    "Usage of deploy:\n"
    "  -prebuilt\n"
    "    \tupload DIR as-is instead of building it remotely\n"
    "  -prod\n"
    "    \tdeploy to production\n";

// The remark in parentheses belongs to the help text: a default added by the listing would have no
// colon and would be quoted. The flag's declared default is empty, so the listing adds nothing.
const std::string kLinkListing =
    "Usage of link:\n"
    "  -name string\n"
    "    \tproject name (default: directory name)\n";

// "(default 100)" has the form the listing appends for a nonzero number, so it changes with the
// flag's default.
const std::string kLogsListing =
    "Usage of logs:\n"
    "  -runtime\n"
    "    \tshow what the running application prints, instead of the build "
    "log\n"
    "  -tail int\n"
    "    \twith --runtime: how many recent lines to start with (default "
    "100)\n";

// The usage text users see, byte for byte: on the login line the
// description starts one column left of the others.
const std::string kUsage =
    "kmr - Kelmora CLI\n"
    "\n"
    "  kmr login [--api URL] [--auth URL]   sign in through the browser\n"
    "  kmr link  [--name NAME]               create or reuse a project for "
    "this directory\n"
    "  kmr deploy [--prod] [DIR]             upload the source in DIR "
    "(default .), build it remotely, print the URL\n"
    "  kmr deploy --prebuilt [--prod] DIR    upload DIR as-is "
    "(already-built static output)\n"
    "  kmr logs [--runtime] ID               stream the build log (or, with "
    "--runtime, what the app prints)\n"
    "  kmr promote ID                        point production at a ready "
    "deployment\n"
    "  kmr ls                                recent deployments of the linked "
    "project\n"
    "  kmr version                           print the version of this CLI\n";

// Runs the built kmr in an empty home directory (so no credentials exist)
// and an empty working directory.
class FrameProcess : public ::testing::Test {
protected:
  // Reports a missing KMR variable with ADD_FAILURE because the fatal ASSERT macros work only in
  // functions returning void. The early return then keeps the null pointer from being used as a
  // path.
  testing::ProcessResult kmr(const std::vector<std::string>& args) {
    const char* binary = std::getenv("KMR");
    if (binary == nullptr) {
      ADD_FAILURE() << "KMR must name the built kmr binary";
      return {};
    }
    return testing::runProcess(binary, args,
                               {"HOME=" + home_.path().string(),
                                "KMR_API_URL=http://127.0.0.1:9",
                                "KMR_AUTH_URL=http://127.0.0.1:9"},
                               work_.path());
  }

  // GoogleTest builds a new fixture for each test, so tests do not see each other's files. Runs
  // within one test share both directories.
  testing::TempDir home_;
  testing::TempDir work_;
};

TEST_F(FrameProcess, CommandWords) {
  const std::string& usage = kUsage;
  // The expected text comes from the test program's own call, so it and kmr must be built with the
  // same version information.
  const std::string version = client::VersionString() + "\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // An empty word is still a word: it passes the argument count check, matches no command and
  // reaches the usage text at the end of run(). Help and version words are answered before the
  // command table is searched, which is why whatever follows them is ignored.
  const std::vector<Case> cases = {
      {{}, 2, "", usage},
      {{"HELP"}, 2, "", usage}, // command words are case-sensitive
      {{""}, 2, "", usage},
      {{"--prod"}, 2, "", usage}, // there are no global options
      {{"deploys"}, 2, "", usage},
      {{"help"}, 0, usage, ""},
      {{"help", "extra", "words"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"--help", "deploy"}, 0, usage, ""},
      {{"-v"}, 0, version, ""},
      {{"version"}, 0, version, ""},
      {{"--version", "--nope"}, 0, version, ""},
  };
  for (const auto& c : cases) {
    const auto got = kmr(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(got.status, c.status) << label;
    EXPECT_EQ(got.out, c.out) << label;
    EXPECT_EQ(got.err, c.err) << label;
  }
}

// Every command the usage text names is one the frame runs: none of them
// gets the usage text back (without credentials they fail, or need more
// words, with one error line).
TEST_F(FrameProcess, EveryCommandOfTheUsageTextRuns) {
  std::vector<std::string> words;
  // The newline and two spaces keep the title line, which also starts with "kmr", from matching.
  const std::regex command("\n  kmr ([a-z]+)");
  for (auto it = std::sregex_iterator(kUsage.begin(), kUsage.end(), command);
       it != std::sregex_iterator(); ++it) {
    words.push_back((*it)[1]);
  }
  // Eight matches stand for seven commands, since "deploy" has two usage lines. The fixed count
  // also keeps the loop from passing on an empty list.
  ASSERT_EQ(words.size(), 8u) << kUsage;
  for (const std::string& word : words) {
    const auto got = kmr({word});
    // Status 2 would mean an unrecognised word here, as a bare command word gives the flag parser
    // nothing to reject.
    EXPECT_NE(got.status, 2) << word;
    EXPECT_EQ(got.err.find("kmr - Kelmora CLI"), std::string::npos)
        << word << ": " << got.err;
    EXPECT_EQ(got.out.find("kmr - Kelmora CLI"), std::string::npos)
        << word << ": " << got.out;
    if (word != "version") {
      EXPECT_TRUE(std::regex_match(got.err, std::regex("error: [^\n]+\n")))
          << word << ": " << got.err;
    }
  }
}

TEST_F(FrameProcess, VersionReportShape) {
  const auto got = kmr({"version"});
  // The part in parentheses is optional, and a build stamp may appear only after the hexadecimal
  // digits. Both "kmr dev linux/amd64" and "kmr 1.0 (ab12, built today) linux/amd64" would match.
  EXPECT_TRUE(std::regex_match(
      got.out, std::regex(R"(kmr \S+( \([0-9a-f]{1,8}(, built \S+)?\))? )"
                          R"([a-z0-9]+/[a-z0-9]+\n)")))
      << got.out;
}

TEST_F(FrameProcess, FlagErrorsAndHelpRequests) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // In both groups the parser writes the listing and returns an error; the frame then chooses the
  // ending. For "deploy -h" the attached FlagError gives status 0, so no error line follows. For
  // "logs -h" it gives none, so the frame prints the error line and ends with 1.
  const std::vector<Case> cases = {
      // Exit-on-error commands end inside the parser, before anything else.
      {{"deploy", "-h"}, 0, kDeployListing},
      {{"deploy", "--help=1", "dir"}, 0, kDeployListing},
      {{"deploy", "--nope"},
       2,
       "flag provided but not defined: -nope\n" + kDeployListing},
      {{"deploy", "---prod"}, 2, "bad flag syntax: ---prod\n" + kDeployListing},
      {{"deploy", "--prod=maybe"},
       2,
       "invalid boolean value \"maybe\" for -prod: parse error\n" +
           kDeployListing},
      {{"link", "--name"}, 2, "flag needs an argument: -name\n" + kLinkListing},
      {{"link", "-h"}, 0, kLinkListing},
      // Return-error commands report the parser's error once more.
      {{"logs", "-h"}, 1, kLogsListing + "error: flag: help requested\n"},
      {{"logs", "--tail", "ten", "ID"},
       1,
       "invalid value \"ten\" for flag -tail: parse error\n" + kLogsListing +
           "error: invalid value \"ten\" for flag -tail: parse error\n"},
  };
  for (const auto& c : cases) {
    const auto got = kmr(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(got.status, c.status) << label;
    // A listing goes to standard error even when it was asked for, unlike the usage text of "kmr
    // help".
    EXPECT_EQ(got.out, "") << label;
    EXPECT_EQ(got.err, c.err) << label;
  }
}

TEST_F(FrameProcess, FailedCommandPrintsOneErrorLine) {
  // Without saved credentials "ls" fails; its words are never looked at.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"ls"}, {"ls", "-h"}, {"ls", "--nope"}}) {
    // The entry for "ls" drops its words before calling the command, so "-h" reaches no flag
    // parser and all three runs must fail alike with status 1.
    const auto got = kmr(args);
    const std::string label = ::testing::PrintToString(args);
    EXPECT_EQ(got.status, 1) << label;
    EXPECT_EQ(got.out, "") << label;
    EXPECT_TRUE(std::regex_match(got.err, std::regex("error: [^\n]+\n")))
        << label << ": " << got.err;
  }
}

} // namespace
} // namespace kmr::cli
