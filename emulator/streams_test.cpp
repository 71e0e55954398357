// The build log and runtime log streams, through HTTP.
#include "emulator/test_helpers.h"

#include <sstream>

namespace kmr::emulator {
namespace {

using testing::countEvents;
using testing::json;
using testing::Running;

struct Event {
  std::string name;
  std::string id;
  json data;
};

// A blank line completes an event, so one still unfinished when the stream broke off is not
// returned. Lines with other prefixes are skipped.
std::vector<Event> parseEvents(const std::string& text) {
  std::vector<Event> events;
  Event current;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) {
      events.push_back(current);
      // Without the reset, a status event would inherit the id of the log line before it.
      current = {};
    } else if (line.starts_with("event: ")) {
      current.name = line.substr(7);
    } else if (line.starts_with("id: ")) {
      current.id = line.substr(4);
    } else if (line.starts_with("data: ")) {
      // Each data line replaces the one before, so this relies on the JSON of an event being on a
      // single line.
      current.data = json::parse(line.substr(6));
    }
  }
  return events;
}

bool ended(const std::string& text) { return countEvents(text, "end") > 0; }

// A project with one stored page and one deployment of it.
struct Deployed {
  // The page is uploaded before Create, whose manifest refers to it by hash.
  explicit Deployed(bool source)
      : emu(testing::quickOptions()), key(emu.Key()) {
    project = json::parse(
        emu.Post("/v1/projects", {{"name", "app"}}, key)->body)["id"];
    emu.Client()->Put("/v1/files/" + sha256Hex("<p>"), Running::headers(key),
                      "<p>", "application/octet-stream");
    deployment = Create(source);
    id = deployment["id"];
  }
  // The same manifest goes under "source" for a deployment that has to be built, or under "files"
  // for one without a build. The size 3 is the length of "<p>".
  json Create(bool source) const {
    json manifest = {
        {"/index.html",
         {{"h", sha256Hex("<p>")}, {"size", 3}, {"type", "text/html"}}}};
    auto res = emu.Post(
        "/v1/projects/" + project + "/deployments",
        {{source ? "source" : "files", manifest}, {"target", "production"}},
        key);
    // EXPECT, since gtest's ASSERT macros can only be used in functions returning void.
    EXPECT_EQ(res->status, 201) << res->body;
    return json::parse(res->body);
  }
  // An empty deploymentId stands for the fixture's own deployment.
  std::string Stream(const std::string& query,
                     const std::function<bool(const std::string&)>& done,
                     httplib::Error* error = nullptr,
                     const std::string& deploymentId = "") const {
    return emu.Stream("/v1/deployments/" +
                          (deploymentId.empty() ? id : deploymentId) + query,
                      key, done, error);
  }
  // emu must stay declared before key: members are initialized in this order, and the key is
  // requested from the running emulator.
  Running emu;
  std::string key;
  std::string project;
  json deployment;
  std::string id;
};

TEST(BuildLog, SourceBuildFromQueuedToReady) {
  Deployed d(true);
  EXPECT_EQ(d.deployment["status"], "queued");
  // The stream replays from the first event, so "queued" is seen even if the build has moved on by
  // the time it connects.
  auto events = parseEvents(d.Stream("/logs", ended));
  std::vector<std::string> shape;
  for (const auto& e : events) {
    // Each event becomes one word, its name plus the line id or the status, such as "log1" or
    // "statusqueued", so one comparison checks both order and content.
    shape.push_back(e.name + (e.name == "log"
                                  ? e.id
                                  : e.data["status"].get<std::string>()));
    if (e.name == "log") {
      EXPECT_TRUE(e.data["t"].is_number_integer());
      EXPECT_EQ(e.data["s"], "stdout");
      EXPECT_TRUE(e.data["m"].is_string());
    }
  }
  EXPECT_EQ(shape, (std::vector<std::string>{"statusqueued", "statusbuilding",
                                             "log1", "log2", "log3", "log4",
                                             "statusready", "endready"}));
  auto list = json::parse(
      d.emu
          .Get("/v1/projects/" + d.deployment["project_id"].get<std::string>() +
                   "/deployments",
               d.key)
          ->body);
  EXPECT_EQ(list[0]["status"], "ready");
  EXPECT_EQ(d.emu.Client()->Get("/p/app/")->body,
            "<p>"); // production when ready
}

TEST(BuildLog, ReplaysAfterTheGivenId) {
  Deployed d(true);
  // Reading to the end first makes the next stream a pure replay of stored events.
  d.Stream("/logs", ended); // the build is over now
  auto events = parseEvents(d.Stream("/logs?from=2", ended));
  ASSERT_FALSE(events.empty());
  std::vector<std::string> ids;
  for (const auto& e : events) {
    if (e.name == "log") {
      ids.push_back(e.id);
    }
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"3", "4"}));
  EXPECT_EQ(events.back().name, "end");
  // An id beyond the last line skips all log lines, but the status and end events that follow them
  // still arrive.
  EXPECT_EQ(parseEvents(d.Stream("/logs?from=99", ended)).back().data["status"],
            "ready");
}

TEST(BuildLog, ScriptedBuildFailure) {
  Deployed d(false);
  // The fault is set before the next source deployment is created, so that build is the one to
  // fail.
  d.emu.Fault({{"kind", "fail_build"}});
  auto failing = d.Create(true)["id"].get<std::string>();
  auto events = parseEvents(d.Stream("/logs", ended, nullptr, failing));
  // This guards the index below: with fewer than three events, size() - 3 would wrap around.
  ASSERT_GE(events.size(), 3U);
  EXPECT_EQ(events.back().data["status"], "failed");
  // A failed build finishes with an error line, the status and the end event, so the error line is
  // third from last.
  EXPECT_EQ(events[events.size() - 3].data["s"], "stderr");
  auto promote = d.emu.Client()->Post("/v1/deployments/" + failing + "/promote",
                                      Running::headers(d.key));
  EXPECT_EQ(promote->status, 409);
  // One build only: the next one succeeds.
  auto next = d.Create(true)["id"].get<std::string>();
  auto after = parseEvents(d.Stream("/logs", ended, nullptr, next));
  EXPECT_EQ(after.back().data["status"], "ready");
}

TEST(BuildLog, DroppedAfterScriptedCountThenWhole) {
  Deployed d(true);
  d.emu.Fault(
      {{"kind", "drop_stream"}, {"path", "/v1/deployments/"}, {"after", 3}});
  httplib::Error error = httplib::Error::Success;
  auto dropped = d.Stream("/logs", ended, &error);
  EXPECT_EQ(parseEvents(dropped).size(), 3U);
  // The client also reports an error when its own callback stops the read. Having no end event
  // here shows that the callback did not stop at one.
  EXPECT_FALSE(ended(dropped));
  EXPECT_NE(error, httplib::Error::Success); // broken off, not finished
  // The fault is used up by the first stream, so this one runs to its end.
  EXPECT_TRUE(ended(d.Stream("/logs", ended)));
}

TEST(BuildLog, RefusedRequests) {
  Deployed d(true);
  auto client = d.emu.Client();
  auto accept = Running::headers(d.key);
  accept.emplace("Accept", "text/event-stream");
  struct Case {
    std::string path;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"/v1/deployments/" + d.id + "/logs", Running::headers(d.key), 406},
      {"/v1/deployments/" + d.id + "/logs?from=x", accept, 400},
      {"/v1/deployments/" + d.id + "/runtime-logs?tail=-1", accept, 400},
      {"/v1/deployments/01ZZZZZZZZZZZZZZZZZZZZZZZZ/logs", accept, 404},
      {"/v1/deployments/01ZZZZZZZZZZZZZZZZZZZZZZZZ/runtime-logs", accept, 404},
  };
  for (const auto& c : cases) {
    auto res = client->Get(c.path, c.headers);
    // Stops the test when there was no response at all, before res is dereferenced.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_TRUE(json::parse(res->body).contains("error"));
  }
}

// The ids of the log events of `text`, as numbers.
std::vector<int> logIds(const std::string& text) {
  std::vector<int> ids;
  for (const auto& e : parseEvents(text)) {
    if (e.name == "log") {
      // stoi throws on an empty id, so a log event without one fails the test.
      ids.push_back(std::stoi(e.id));
    }
  }
  return ids;
}

// Makes a stop condition for Stream. It uses >= because one chunk can carry several events and
// jump past the exact count. The lambda holds its own copy of count, so it stays valid after the
// return.
auto untilEvents(std::size_t count) {
  return [count](const std::string& text) {
    return static_cast<std::size_t>(countEvents(text, "log")) >= count;
  };
}

TEST(RuntimeLog, TailAndFromPickTheFirstLine) {
  Deployed d(false);
  // New lines only, without tail or from: wait until ten have been printed.
  auto live = logIds(d.Stream("/runtime-logs", [](const std::string& text) {
    auto ids = logIds(text);
    return !ids.empty() && ids.back() >= 10;
  }));
  ASSERT_FALSE(live.empty());
  // Consecutive numbers show that no line was lost or repeated between batches.
  for (std::size_t i = 1; i < live.size(); ++i) {
    EXPECT_EQ(live[i], live[i - 1] + 1);
  }

  auto tail = logIds(d.Stream("/runtime-logs?tail=3", untilEvents(3)));
  ASSERT_EQ(tail.size(), 3U);
  // With exactly ten lines printed, tail=3 starts at 10 - 3 + 1 = 8; more lines only raise that.
  EXPECT_GE(tail[0], 8); // at least ten lines exist
  EXPECT_EQ(tail[2], tail[0] + 2);

  EXPECT_EQ(logIds(d.Stream("/runtime-logs?tail=1000", untilEvents(1)))[0], 1);
  EXPECT_EQ(logIds(d.Stream("/runtime-logs?from=4", untilEvents(2))),
            (std::vector<int>{5, 6}));
  EXPECT_EQ(logIds(d.Stream("/runtime-logs?tail=2&from=6", untilEvents(1)))[0],
            7);

  auto first =
      parseEvents(d.Stream("/runtime-logs?tail=1000", untilEvents(1)))[0];
  EXPECT_EQ(first.data["m"], "Listening on port 8080");
  EXPECT_EQ(first.data["s"], "stdout");
}

TEST(RuntimeLog, DroppedAfterScriptedCount) {
  Deployed d(false);
  d.emu.Fault({{"kind", "drop_stream"},
               {"path", "/v1/deployments/" + d.id + "/runtime-logs"},
               {"after", 2}});
  // Waiting for five lines while the fault allows two means the count of 2 comes from the drop,
  // not from the stop condition.
  auto text = d.Stream("/runtime-logs?tail=100", untilEvents(5));
  EXPECT_EQ(countEvents(text, "log"), 2);
}

} // namespace
} // namespace kmr::emulator
