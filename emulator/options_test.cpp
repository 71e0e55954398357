/*
 * Checks the command-line parser through its public function alone: one test sets each flag of the
 * table and reads back the Options, one pins defaults, and one pairs bad argument lists with the
 * exact error text. A reworded message in the parser therefore needs the same change here.
 */
#include "emulator/options.h"

#include <gtest/gtest.h>

namespace kmr::emulator {
namespace {

TEST(CommandLine, Accepted) {
  // Mixes "--name value" with "--name=value", so both ways of fetching a value are run.
  auto line = parseCommandLine({"--port", "8080", "--tls", "--ca-file=/tmp/ca",
                                "--url-file", "u", "--auto-approve",
                                "--absolute-uploads", "--data-dir", "d",
                                "--build-ms=0", "--runtime-interval-ms", "7",
                                "--url-host", "localhost"});
  ASSERT_TRUE(line) << line.error();
  const Options& o = line->options;
  EXPECT_EQ(o.port, 8080);
  EXPECT_TRUE(o.tls);
  EXPECT_EQ(o.caFile, "/tmp/ca");
  EXPECT_EQ(o.urlFile, "u");
  EXPECT_TRUE(o.autoApprove);
  EXPECT_TRUE(o.absoluteUploads);
  EXPECT_EQ(o.dataDir, "d");
  // Zero is allowed for the build time, whereas the runtime interval must be at least 1.
  EXPECT_EQ(o.buildTime.count(), 0);
  EXPECT_EQ(o.runtimeInterval.count(), 7);
  EXPECT_EQ(o.urlHost, "localhost");
  EXPECT_FALSE(line->help);
}

TEST(CommandLine, Defaults) {
  auto line = parseCommandLine({});
  ASSERT_TRUE(line);
  EXPECT_EQ(line->options.port, 0);
  EXPECT_FALSE(line->options.tls);
  EXPECT_EQ(line->options.buildTime.count(), 600);
  EXPECT_EQ(line->options.runtimeInterval.count(), 500);
  EXPECT_TRUE(parseCommandLine({"--help"})->help);
}

TEST(CommandLine, Rejected) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--nope"}, "unknown flag --nope"},
      {{"--port"}, "--port needs a value"},
      {{"--port", "-1"}, "--port wants a number of 0 or more, not -1"},
      {{"--port", "12x"}, "--port wants a number of 0 or more, not 12x"},
      {{"--port", "70000"}, "--port must be below 65536"},
      {{"--tls"}, "--tls needs --ca-file"},
      {{"--tls=yes", "--ca-file", "x"}, "--tls takes no value"},
      {{"--url-file="}, "--url-file needs a value"},
      {{"--runtime-interval-ms", "0"},
       "--runtime-interval-ms must be at least 1"},
      {{"stray"}, "unexpected argument stray"},
  };
  for (const auto& c : cases) {
    auto line = parseCommandLine(c.args);
    // Ends the test at the first accepted list, since error() may not be called on a result that
    // holds a value.
    ASSERT_FALSE(line) << c.args.front();
    EXPECT_EQ(line.error(), c.error);
  }
}

} // namespace
} // namespace kmr::emulator
