// The journal and the scripted faults, through HTTP.
#include "emulator/test_helpers.h"

#include <future>
#include <thread>

namespace kmr::emulator {
namespace {

using namespace std::chrono_literals;
using testing::json;
using testing::Running;

// Key() and Journal() also talk to the emulator, but only the two service requests between them
// may appear, numbered from 1 in the order sent.
TEST(Journal, RecordsEachServiceRequest) {
  Running emu;
  auto key = emu.Key();
  emu.Post("/v1/projects", {{"name", "one"}}, key);
  // The project does not exist. The request is recorded all the same, with its 404 and with the
  // query string kept in the target.
  emu.Get("/v1/projects/prj_x/deployments?page=2", key);
  auto journal = emu.Journal();
  auto requests = journal["requests"];
  ASSERT_EQ(requests.size(), 2U); // control requests are left out

  const json& post = requests[0];
  // The compact form, 14 bytes. The recorded length and hash are of the bytes sent, so one space
  // after the colon would change both.
  std::string body = R"({"name":"one"})";
  EXPECT_EQ(post["seq"], 1);
  EXPECT_EQ(post["listener"], "api");
  EXPECT_EQ(post["method"], "POST");
  EXPECT_EQ(post["target"], "/v1/projects");
  EXPECT_EQ(post["headers"]["authorization"], "Bearer " + key);
  EXPECT_EQ(post["headers"]["content-type"], "application/json");
  EXPECT_EQ(post["body_length"], body.size());
  EXPECT_EQ(post["body_sha256"], sha256Hex(body));
  EXPECT_EQ(post["status"], 201);
  EXPECT_GT(post["time_ms"].get<std::int64_t>(), 0);

  const json& get = requests[1];
  EXPECT_EQ(get["seq"], 2);
  EXPECT_EQ(get["target"], "/v1/projects/prj_x/deployments?page=2");
  EXPECT_EQ(get["status"], 404);
  EXPECT_EQ(get["body_length"], 0);

  ASSERT_EQ(emu.Client()->Post("/_emulator/journal/reset")->status, 200);
  journal = emu.Journal();
  EXPECT_EQ(journal["requests"], json::array());
  // The reset and this reading came over HTTP too, so zero shows that control requests are left
  // out of this count as well.
  EXPECT_EQ(journal["connections"], 0);
}

TEST(Journal, CountsDistinctConnections) {
  Running emu;
  auto key = emu.Key();
  auto a = emu.Client();
  auto b = emu.Client();
  // With keep-alive the three requests of a client share one connection, which makes 2 for six
  // requests. Without it the client would close the connection after each request.
  a->set_keep_alive(true);
  b->set_keep_alive(true);
  for (int i = 0; i < 3; ++i) {
    a->Get("/v1/projects/p/deployments", Running::headers(key));
    b->Get("/v1/projects/p/deployments", Running::headers(key));
  }
  EXPECT_EQ(emu.Journal()["connections"], 2);
}

TEST(Journal, HighestNumberOfUploadsInFlight) {
  Running emu;
  auto key = emu.Key();
  // Gives 0 when no answer came at all, which is how an upload cut off by Stop() can end.
  auto put = [&](const std::string& contents) {
    auto res = emu.Client()->Put("/v1/files/" + sha256Hex(contents),
                                 Running::headers(key), contents,
                                 "application/octet-stream");
    return res ? res->status : 0;
  };
  // One after the other, so no two overlap and the maximum stays at 1 after three uploads.
  for (const char* contents : {"1", "2", "3"}) {
    EXPECT_EQ(put(contents), 200);
  }
  EXPECT_EQ(emu.Journal()["max_uploads_in_flight"], 1);

  // Uploads that never get an answer stay in flight: the maximum reaches
  // the number started, however the threads are scheduled.
  emu.Fault({{"kind", "hang"}, {"method", "PUT"}, {"count", 0}});
  std::vector<std::future<int>> uploads;
  for (int i = 0; i < 6; ++i) {
    // Needs real threads: a put blocks until the emulator stops, and a deferred call would not
    // even start before get(). The fault's count of 0 sets no limit, so all six hang.
    uploads.push_back(
        std::async(std::launch::async, put, "hanging " + std::to_string(i)));
  }
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // Ends as soon as the sixth upload has arrived; the 5 s only keep a failing run from looping
  // forever.
  while (emu.Journal()["max_uploads_in_flight"] != 6 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(emu.Journal()["max_uploads_in_flight"], 6);
  // Has to come before get(): the hanging requests end only when the emulator stops, so waiting
  // for them first would block the test.
  emu.Stop();
  for (auto& upload : uploads) {
    EXPECT_NE(upload.get(), 200);
  }
}

TEST(Faults, StatusForTheNextRequestsOfARoute) {
  Running emu;
  auto key = emu.Key();
  // Three faults armed by one call. They differ in method, path and count, so each request below
  // shows which one it picks.
  emu.Fault(json::array({
      {{"kind", "status"},
       {"method", "GET"},
       {"path", "/v1/files/"},
       {"status", 500}},
      {{"kind", "status"},
       {"method", "POST"},
       {"path", "/v1/files/missing"},
       {"status", 503},
       {"error", "busy"},
       {"count", 2}},
      {{"kind", "status"},
       {"path", "/v1/projects"},
       {"status", 502},
       {"body", "<html>"}},
  }));
  // POST to a path that also begins with "/v1/files/", the path of the GET fault, so only the
  // method keeps that fault from matching.
  auto missing = [&] {
    return emu.Post("/v1/files/missing", {{"hashes", json::array()}}, key);
  };
  // The fault with a count of 2 goes from 2 to 1 here and is removed by the second call, so the
  // third reaches the real handler.
  auto first = missing();
  EXPECT_EQ(first->status, 503);
  // "error" is wrapped in a JSON object, while the "body" of the projects fault below is sent as
  // it stands.
  EXPECT_EQ(json::parse(first->body), (json{{"error", "busy"}}));
  EXPECT_EQ(missing()->status, 503);
  EXPECT_EQ(missing()->status,
            200); // two uses only; the GET fault never matched

  auto project = emu.Post("/v1/projects", {{"name", "x"}}, key);
  EXPECT_EQ(project->status, 502);
  EXPECT_EQ(project->body, "<html>");
  // That fault gave no count and was good for one request, so the same call now succeeds.
  EXPECT_EQ(emu.Post("/v1/projects", {{"name", "x"}}, key)->status, 201);

  auto left =
      json::parse(emu.Client()->Get("/_emulator/faults")->body)["faults"];
  // Used-up faults leave the list; the GET fault was never matched and is still waiting.
  ASSERT_EQ(left.size(), 1U);
  EXPECT_EQ(left[0]["method"], "GET");
  EXPECT_EQ(emu.Client()->Post("/_emulator/faults/reset")->status, 200);
  EXPECT_EQ(json::parse(emu.Client()->Get("/_emulator/faults")->body)["faults"],
            json::array());
}

TEST(Faults, DelayAndHangEndWhenTheEmulatorStops) {
  struct Case {
    json fault;
  } cases[] = {
      {{{"kind", "delay"}, {"path", "/v1/projects"}, {"ms", 60000}}},
      {{{"kind", "hang"}, {"path", "/v1/projects"}}},
  };
  for (const auto& c : cases) {
    Running emu;
    auto key = emu.Key();
    emu.Fault(c.fault);
    // The thread uses `emu` and `key` by reference. The future is declared after them and, coming
    // from std::async, waits in its destructor, so the thread is done before they are destroyed.
    auto reply = std::async(std::launch::async, [&] {
      return emu.Post("/v1/projects", {{"name", "x"}}, key);
    });
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // The journal shows the request while it is still held back. Stopping before it arrived would
    // not test a waiting handler.
    while (emu.Journal()["requests"].empty() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    // Still unanswered 50 ms later, so the fault really holds the request.
    EXPECT_EQ(reply.wait_for(50ms), std::future_status::timeout) << c.fault;
    auto stopping = std::chrono::steady_clock::now();
    emu.Stop();
    ASSERT_EQ(reply.wait_for(5s), std::future_status::ready) << c.fault;
    // Far below the 60000 ms of the delay fault, so it is the stop that ended the wait and not the
    // delay running out.
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
    auto res = reply.get();
    // A waiting request may end with a closed connection or with a 503; both count as ended.
    EXPECT_TRUE(!res || res->status == 503) << c.fault;
  }
}

TEST(Faults, ShortDelayStillAnswers) {
  Running emu;
  auto key = emu.Key();
  // A count of 0 keeps the fault armed, so both requests below are delayed by 20 ms and then
  // handled normally.
  emu.Fault({{"kind", "delay"}, {"method", "POST"}, {"ms", 20}, {"count", 0}});
  EXPECT_EQ(emu.Post("/v1/projects", {{"name", "x"}}, key)->status, 201);
  EXPECT_EQ(emu.Post("/v1/projects", {{"name", "y"}}, key)->status, 201);
}

TEST(Faults, StorageFaultsAndDrop) {
  Running emu;
  auto key = emu.Key();
  auto project =
      json::parse(emu.Post("/v1/projects", {{"name", "s"}}, key)->body)["id"]
          .get<std::string>();
  auto a = sha256Hex("a"), b = sha256Hex("b");
  for (const char* contents : {"a", "b"}) {
    emu.Client()->Put("/v1/files/" + sha256Hex(contents), Running::headers(key),
                      contents, "application/octet-stream");
  }
  // Both files name contents uploaded above, one byte each, so this deployment is complete unless
  // a fault or a drop gets in the way.
  json deploy = {{"files",
                  {{"/a", {{"h", a}, {"size", 1}, {"type", "t"}}},
                   {"/b", {{"h", b}, {"size", 1}, {"type", "t"}}}}},
                 {"target", "preview"}};
  // Sends the same request each time, so a different outcome comes from the fault or the storage
  // and not from the input.
  auto create = [&] {
    return emu.Post("/v1/projects/" + project + "/deployments", deploy, key);
  };

  // A 422 naming what the test chose, once.
  emu.Fault({{"kind", "missing_on_create"}, {"hashes", {b}}});
  // Both contents are stored, so the 422 and the hash it names come from the fault alone.
  auto refused = create();
  EXPECT_EQ(refused->status, 422);
  EXPECT_EQ(json::parse(refused->body)["missing"], json({b}));
  // The fault is used up and the same request now succeeds. This deployment is kept to see below
  // what a drop does to it.
  auto served = json::parse(create()->body);
  EXPECT_EQ(served["status"], "ready");

  // An upload URL left out, once.
  emu.Fault({{"kind", "omit_upload_url"}, {"hash", a}});
  auto urls = json::parse(
      emu.Post("/v1/files/upload-urls", {{"hashes", {a, b}}}, key)->body);
  EXPECT_FALSE(urls["urls"].contains(a));
  EXPECT_TRUE(urls["urls"].contains(b));
  urls = json::parse(
      emu.Post("/v1/files/upload-urls", {{"hashes", {a, b}}}, key)->body);
  EXPECT_TRUE(urls["urls"].contains(a));

  // Dropped contents are missing again, and creating needs them back.
  auto dropped = emu.Post("/_emulator/storage/drop", {{"hashes", {a}}});
  EXPECT_EQ(json::parse(dropped->body)["dropped"], 1);
  auto missing = emu.Post("/v1/files/missing", {{"hashes", {a, b}}}, key);
  EXPECT_EQ(json::parse(missing->body)["missing"], json({a}));
  // The same 422 as under the fault, this time because the content is really gone.
  refused = create();
  EXPECT_EQ(refused->status, 422);
  EXPECT_EQ(json::parse(refused->body)["missing"], json({a}));
  // A deployment made before the drop loses the file as well, so sites are served from the storage
  // and hold no copy.
  EXPECT_EQ(emu.Client()
                ->Get("/d/" + served["short_id"].get<std::string>() + "/a")
                ->status,
            404);
  // Without a list of hashes everything goes. Only the content "b" was left, hence 1.
  dropped = emu.Client()->Post("/_emulator/storage/drop");
  EXPECT_EQ(json::parse(dropped->body)["dropped"], 1);
}

TEST(Faults, MalformedSpecsAreRefused) {
  Running emu;
  // The first row is not JSON at all; the others parse and break a rule for faults. In the last
  // one the first fault of the array is valid and the second is not, which must refuse both.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"{", "malformed JSON in the request body"},
      {"3", "a fault is a JSON object"},
      {R"({"kind":"explode"})",
       "\"kind\" must be one of status, delay, hang, "
       "drop_stream, missing_on_create, omit_upload_url, fail_build"},
      {R"({"kind":"status"})", "\"status\" must be an integer from 200 to 599"},
      {R"({"kind":"status","status":700})",
       "\"status\" must be an integer from 200 to 599"},
      {R"({"kind":"status","status":500,"colour":1})",
       "unknown member \"colour\" for status"},
      {R"({"kind":"delay"})", "\"ms\" must be an integer of 0 or more"},
      {R"({"kind":"hang","count":-1})",
       "\"count\" must be an integer of 0 or more"},
      {R"({"kind":"drop_stream","after":"2"})",
       "\"after\" must be an integer of 0 or more"},
      {R"({"kind":"missing_on_create","hashes":"a"})",
       "\"hashes\" must be an array of strings"},
      {R"({"kind":"omit_upload_url"})", "\"hash\" must be a string"},
      {R"([{"kind":"hang"},{"kind":"nope"}])",
       "\"kind\" must be one of status, delay, hang, "
       "drop_stream, missing_on_create, omit_upload_url, fail_build"},
  };
  for (const auto& c : cases) {
    // Posts the text as it is, since a JSON value could not hold the unfinished "{".
    auto res =
        emu.Client()->Post("/_emulator/faults", c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << c.body;
    EXPECT_EQ(json::parse(res->body)["error"], c.error) << c.body;
  }
  // Nothing of a refused array was added.
  EXPECT_EQ(json::parse(emu.Client()->Get("/_emulator/faults")->body)["faults"],
            json::array());
}

} // namespace
} // namespace kmr::emulator
