/*
 * Runs whole deploys of temporary directories against an HTTP server in the same process and
 * checks the result, the progress lines and the requests that arrived. A test sets `onMissing`,
 * `onDeploy` or `putStatus` on a `DeployService`, then calls `runDeploy`, which builds a client
 * for that server's address and takes the local or the remote variant. The server records requests
 * and its handlers keep uploaded bodies by hash, so order, bodies and stored contents can be
 * compared once the deploy has returned. Handlers run on server threads, hence the mutex around
 * the upload map and the atomic call counter. Expected hashes are computed with `sha256Hex` or
 * read from the manifest in the deployment request, not written out as literals.
 */
#include "client/deploy.h"
#include "platform/fs/files.h"
#include "platform/system/os.h"
#include "platform/system/sha256.h"
#include "platform/text/json.h"
#include "testing/fake_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kmr::client {
namespace {

using kmr::testing::FakeServer;
using kmr::testing::RecordedRequest;
using kmr::testing::TempDir;
using Value = nlohmann::json;

// An answer a test hands to the fake server. The order of the members matters, since tests fill
// them by position: `{422, text}` is a whole reply, and `{200, kDeployment, 20}` is one that stops
// after 20 bytes.
struct ApiReply {
  int status = 200;
  std::string body;
  // When set, the connection ends after this many bytes of the body (its
  // whole length stated).
  std::optional<std::size_t> cutAfter = std::nullopt;
};

// The reply for a created deployment. NothingMissingMakesTwoRequests compares its id, short id and
// URL literally, so a change here must be made there too.
const char* const kDeployment =
    R"({"id":"01J5ZQ6W3M8N0P2R4T6V8X0Y2A","short_id":"k3j9",)"
    R"("target":"preview","status":"queued","url":"https://k3j9.example.test"})";

// A fake API for deploys. By default every content is missing and the
// deployment is created; tests replace `onMissing` and `onDeploy`. Uploads go
// to "/put/<hash>" and are kept by hash. The server is the last member, so
// it stops before the rest goes away.
class DeployService {
public:
  // Registers the routes before the server starts. The handlers reach `onMissing` and `onDeploy`
  // through `this` at request time, so a test may replace them after construction, even between
  // two deploys. They are read without the lock, so replace them only while no deploy is running.
  DeployService() {
    server_.raw().Post("/v1/files/missing", [this](const httplib::Request& req,
                                                   httplib::Response& res) {
      answer(res, onMissing(parse(req.body)));
    });
    server_.raw().Post(
        "/v1/files/upload-urls",
        [this](const httplib::Request& req, httplib::Response& res) {
          Value urls = Value::object();
          const Value asked = parse(req.body);
          // `asked` is const, so `[]` cannot insert a member: the request must hold "hashes". The
          // reply maps each hash to an object, as in {"urls":{"<hash>":{"url":"/put/<hash>"}}}.
          // The path is relative and carries the hash, which lets the upload handler file the body
          // under it.
          for (const auto& hash : asked["hashes"]) {
            urls[hash.get<std::string>()] = {
                {"url", "/put/" + hash.get<std::string>()}};
          }
          answer(res, {200, Value{{"urls", urls}}.dump()});
        });
    server_.raw().Put("/put/(.*)", [this](const httplib::Request& req,
                                          httplib::Response& res) {
      // Uploads may arrive on several server threads at once, so the map is written under the
      // lock. The body is kept whatever `putStatus` says: `stored` tells what arrived, not what
      // was accepted.
      std::lock_guard lock(mu_);
      stored_[req.matches[1]] = req.body;
      res.status = putStatus;
    });
    // The pattern takes any project id, including one that holds a slash once decoded, such as
    // "team/site 1".
    server_.raw().Post(
        "/v1/projects/(.*)/deployments",
        [this](const httplib::Request& req, httplib::Response& res) {
          // The postfix increment passes 0 for the first creation request. The count belongs to
          // the service, so it goes on over several deploys against the same one.
          answer(res, onDeploy(deployCalls_++, parse(req.body)));
        });
    server_.start();
  }

  std::string url() const { return server_.url(); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // Returns a copy made under the lock, so the caller can walk it without holding the mutex.
  std::map<std::string, std::string> stored() const {
    std::lock_guard lock(mu_);
    return stored_;
  }

  // The requests other than uploads, as "METHOD path", and the uploads as
  // "PUT" (their order among themselves is not fixed).
  std::vector<std::string> sequence() const {
    std::vector<std::string> out;
    for (const auto& req : requests()) {
      out.push_back(req.method == "PUT" ? "PUT" : req.method + " " + req.path);
    }
    return out;
  }

  std::function<ApiReply(const Value&)> onMissing = [](const Value& body) {
    // The inner braces make a name and value pair, so this builds an object: hashes x and y come
    // back as {"missing":["x","y"]}.
    return ApiReply{200, Value{{"missing", body["hashes"]}}.dump()};
  };
  std::function<ApiReply(int call, const Value&)> onDeploy = [](int,
                                                                const Value&) {
    return ApiReply{200, kDeployment};
  };
  // The status for every upload; set it before the deploy begins, as the upload handler reads it
  // on a server thread.
  int putStatus = 200;

private:
  // With exceptions off, a body that is not JSON gives a discarded value instead of throwing
  // inside a server thread.
  static Value parse(const std::string& body) {
    return Value::parse(body, nullptr, /*allow_exceptions=*/false);
  }
  static void answer(httplib::Response& res, const ApiReply& reply) {
    res.status = reply.status;
    if (!reply.cutAfter) {
      res.set_content(reply.body, "application/json");
      return;
    }
    // States the length of the whole body while the provider owns just its first `cutAfter` bytes,
    // so the client sees the connection end too early. The prefix is copied into the lambda
    // because the provider runs after the handler has returned, when `reply` is gone.
    res.set_content_provider(
        reply.body.size(), "application/json",
        [body = reply.body.substr(0, *reply.cutAfter)](
            std::size_t offset, std::size_t, httplib::DataSink& sink) {
          // With a prefix of 20 bytes, the call at offset 0 writes all 20; the next, at offset 20,
          // finds nothing left and returns false, which makes the server drop the connection.
          if (offset < body.size()) {
            sink.write(body.data() + offset, body.size() - offset);
            return true;
          }
          return false; // the connection ends here
        });
  }

  // Mutable so that the const `stored` can lock it.
  mutable std::mutex mu_;
  std::map<std::string, std::string> stored_;
  std::atomic<int> deployCalls_{0};
  FakeServer server_;
};

// What one deploy gave back. The lines are owned strings, so they do not depend on the views
// passed to the callback.
struct Outcome {
  platform::Result<DeployResult> result;
  std::vector<std::string> progress;
};

// Deploys `dir` with a new client and no observer. The callback appends to a local vector without
// a lock, which relies on progress lines being delivered on the calling thread, as `Progress`
// promises.
Outcome runDeploy(const DeployService& service, const std::string& dir,
                  const std::string& projectID = "prj_1", bool remote = false,
                  const std::string& target = "preview") {
  Client c = NewClient(service.url(), "secret-key");
  std::vector<std::string> lines;
  Progress progress = [&](std::string_view line) { lines.emplace_back(line); };
  auto result =
      remote ? DeployRemote(c, platform::Context(), projectID, dir, target,
                            progress)
             : Deploy(c, platform::Context(), projectID, dir, target, progress);
  return {std::move(result), std::move(lines)};
}

// The "h" of every file of the deployment request's manifest, by path.
std::map<std::string, std::string> hashesByPath(const Value& body,
                                                const std::string& kind) {
  std::map<std::string, std::string> out;
  // `body` is const, so `kind` must name a member that is there: "files" for `Deploy`, "source"
  // for `DeployRemote`.
  for (const auto& [path, file] : body[kind].items()) {
    out[path] = file["h"].get<std::string>();
  }
  return out;
}

// An empty missing list skips the upload step altogether: no upload URLs are requested, and the
// creation follows directly. The "already stored" count is the distinct contents less the missing
// ones, here 3 - 0 = 3.
TEST(Deploy, NothingMissingMakesTwoRequests) {
  DeployService service;
  service.onMissing = [](const Value&) {
    return ApiReply{200, R"({"missing":[]})"};
  };
  TempDir dir;
  dir.write("index.html", "<h1>hi</h1>");
  dir.write("app.js", "console.log(1)");
  dir.write("css/site.css", "body{}");

  Outcome run = runDeploy(service, dir.path().string());
  ASSERT_TRUE(run.result) << run.result.error().message();
  EXPECT_EQ(service.sequence(),
            (std::vector<std::string>{"POST /v1/files/missing",
                                      "POST /v1/projects/prj_1/deployments"}));
  EXPECT_EQ(run.progress,
            (std::vector<std::string>{
                "hashed 3 files", "uploaded 0 new files, 3 already stored"}));
  EXPECT_EQ(run.result->Files, 3);
  EXPECT_EQ(run.result->Uploaded, 0);
  EXPECT_EQ(run.result->Deployment.ID, "01J5ZQ6W3M8N0P2R4T6V8X0Y2A");
  EXPECT_EQ(run.result->Deployment.ShortID, "k3j9");
  EXPECT_EQ(run.result->Deployment.URL, "https://k3j9.example.test");
}

// Three files share two contents. `Files` counts manifest entries and so is 3, while the hashes
// asked for, the uploads and `Uploaded` count contents and so are 2.
TEST(Deploy, EqualContentsAskedForAndUploadedOnce) {
  DeployService service;
  TempDir dir;
  dir.write("a.txt", "same");
  dir.write("sub/b.txt", "same");
  dir.write("c.txt", "other");

  Outcome run = runDeploy(service, dir.path().string());
  ASSERT_TRUE(run.result) << run.result.error().message();
  EXPECT_EQ(run.progress,
            (std::vector<std::string>{
                "hashed 3 files", "uploaded 2 new files, 0 already stored"}));
  EXPECT_EQ(run.result->Files, 3);
  EXPECT_EQ(run.result->Uploaded, 2);

  auto requests = service.requests();
  // Request 0 is the question which contents are missing. Its hashes are expected without repeats
  // and sorted, which makes the request independent of the order in which files were hashed.
  auto hashes = Value::parse(requests.at(0).body)["hashes"]
                    .get<std::vector<std::string>>();
  EXPECT_EQ(hashes.size(), 2u);
  EXPECT_TRUE(std::is_sorted(hashes.begin(), hashes.end()));

  // `stored` is ordered by hash, which says nothing about the bodies; a multiset compares them
  // regardless of that order and would still show a body stored under two hashes.
  std::multiset<std::string> bodies;
  for (const auto& [hash, body] : service.stored()) {
    bodies.insert(body);
  }
  EXPECT_EQ(bodies, (std::multiset<std::string>{"other", "same"}));
  auto sequence = service.sequence();
  EXPECT_EQ(std::count(sequence.begin(), sequence.end(), "PUT"), 2);
}

// What happens when creating the deployment is answered with 422.
TEST(Deploy, StorageMissingAtCreation) {
  // %A and %B stand for the hashes of a.txt and b.txt, which `onDeploy` fills in from the manifest
  // it receives.
  const std::string storageLacks =
      R"({"error":"storage incomplete","missing":["%A","%B"]})";
  struct Case {
    const char* name;
    // Answers by creation call, starting at 0. The failing cases end with a spare 200: one attempt
    // too many would succeed and so show up in both the result and the sequence, rather than run
    // off the end of the list.
    std::vector<ApiReply> deployReplies;
    const char* error; // "" for success
    std::vector<std::string> sequence;
    // Checked only when the deploy succeeds: 5 is the 3 contents of the first run plus the 2 sent
    // again.
    int uploaded;
  };
  const Case cases[] = {
      {"422 then created",
       {{422, storageLacks}, {200, kDeployment}},
       "",
       {"POST /v1/files/missing", "POST /v1/files/upload-urls", "PUT", "PUT",
        "PUT", "POST /v1/projects/prj_1/deployments",
        "POST /v1/files/upload-urls", "PUT", "PUT",
        "POST /v1/projects/prj_1/deployments"},
       5},
      {"422 twice is final",
       {{422, storageLacks}, {422, storageLacks}, {200, kDeployment}},
       "api error 422: storage incomplete",
       {"POST /v1/files/missing", "POST /v1/files/upload-urls", "PUT", "PUT",
        "PUT", "POST /v1/projects/prj_1/deployments",
        "POST /v1/files/upload-urls", "PUT", "PUT",
        "POST /v1/projects/prj_1/deployments"},
       0},
      {"422 without missing",
       {{422, R"({"error":"bad manifest"})"}, {200, kDeployment}},
       "api error 422: bad manifest",
       {"POST /v1/files/missing", "POST /v1/files/upload-urls", "PUT", "PUT",
        "PUT", "POST /v1/projects/prj_1/deployments"},
       0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    DeployService service;
    TempDir dir;
    dir.write("a.txt", "alpha");
    dir.write("b.txt", "beta");
    dir.write("c.txt", "gamma");
    std::vector<std::string> storageNamed;
    service.onDeploy = [&](int call, const Value& body) {
      auto hashes = hashesByPath(body, "files");
      // Assigned on each creation call and used again after the deploy, when the re-uploaded
      // contents are checked.
      storageNamed = {hashes["/a.txt"], hashes["/b.txt"]};
      ApiReply reply = tc.deployReplies.at(static_cast<std::size_t>(call));
      for (auto [mark, hash] : {std::pair{"%A", storageNamed[0]},
                                std::pair{"%B", storageNamed[1]}}) {
        // Both marks are two characters long, hence the 2 in `replace`. A reply without marks,
        // such as "bad manifest" or the created deployment, passes through as it is.
        auto pos = reply.body.find(mark);
        if (pos != std::string::npos) {
          reply.body.replace(pos, 2, hash);
        }
      }
      return reply;
    };

    Outcome run = runDeploy(service, dir.path().string());
    // Compared before the outcome is looked at, so the failing cases have their request order
    // checked as well.
    EXPECT_EQ(service.sequence(), tc.sequence);
    if (*tc.error != '\0') {
      ASSERT_FALSE(run.result);
      EXPECT_EQ(run.result.error().message(), tc.error);
      // The typed error must still be found in the result, so that callers can read the status and
      // need not search the message.
      const auto* api = run.result.error().find<APIError>();
      ASSERT_NE(api, nullptr);
      EXPECT_EQ(api->Status, 422);
      continue;
    }
    ASSERT_TRUE(run.result) << run.result.error().message();
    EXPECT_EQ(run.progress,
              (std::vector<std::string>{
                  "hashed 3 files", "uploaded 3 new files, 0 already stored",
                  "storage was missing 2 files; re-uploading"}));
    EXPECT_EQ(run.result->Uploaded, tc.uploaded);
    // The re-upload sends exactly the two contents the 422 named.
    auto requests = service.requests();
    std::map<std::string, std::string> contents{{storageNamed[0], "alpha"},
                                                {storageNamed[1], "beta"}};
    std::set<std::string> reuploaded;
    // The last four requests of a successful run are the second request for URLs, two uploads and
    // the creation. Of 10 requests, the URL request is number 6 counting from 0, the uploads are 7
    // and 8, and the creation is 9. The uploads may come in either order, so their paths are
    // gathered in a set.
    for (std::size_t i = requests.size() - 3; i < requests.size() - 1; ++i) {
      reuploaded.insert(requests[i].path);
      // Dropping the five characters of "/put/" leaves the hash, which is the key into `contents`.
      EXPECT_EQ(requests[i].body, contents[requests[i].path.substr(5)]);
    }
    EXPECT_EQ(reuploaded, (std::set<std::string>{"/put/" + storageNamed[0],
                                                 "/put/" + storageNamed[1]}));
    // The second request for URLs names just the two hashes from the 422, a.txt's before b.txt's,
    // and not the whole manifest again.
    EXPECT_EQ(requests[requests.size() - 4].body,
              R"({"hashes":[")" + storageNamed[0] + R"(",")" + storageNamed[1] +
                  R"("]})");
  }
}

// The two counts are of distinct contents, and each content is uploaded
// once, however often the service names it.
TEST(Deploy, RepeatedMissingHashesCountOnce) {
  TempDir dir;
  dir.write("a.txt", "one");
  dir.write("b.txt", "two");
  const std::string a = platform::sha256Hex("one");
  const std::string b = platform::sha256Hex("two");
  struct Case {
    std::vector<std::string> missing;
    std::string line;
    std::int64_t uploaded;
  };
  // Two distinct contents are deployed, so the two counts in a line add up to 2. For {a, a} there
  // is one distinct missing hash: 1 uploaded and 2 - 1 = 1 stored. Ten thousand times b comes to
  // the same, so neither count may grow with the length of the list.
  const Case cases[] = {
      {{a, a}, "uploaded 1 new files, 1 already stored", 1},
      {{b, a, b, a}, "uploaded 2 new files, 0 already stored", 2},
      {std::vector<std::string>(10000, b),
       "uploaded 1 new files, 1 already stored", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    DeployService service;
    service.onMissing = [&](const Value&) {
      return ApiReply{200, Value{{"missing", c.missing}}.dump()};
    };
    Outcome run = runDeploy(service, dir.path().string());
    ASSERT_TRUE(run.result) << run.result.error().message();
    EXPECT_EQ(run.progress,
              (std::vector<std::string>{"hashed 2 files", c.line}));
    EXPECT_EQ(run.result->Uploaded, c.uploaded);
    auto sequence = service.sequence();
    // `Uploaded` is the client's own count; the uploads that reached the server must agree with
    // it.
    EXPECT_EQ(std::count(sequence.begin(), sequence.end(), "PUT"), c.uploaded);
  }
}

// The service may only ask for contents of this deploy: a hash it names
// that is not in the manifest fails the deploy before any upload, naming
// that hash (quoted and shortened, since it comes from the service).
TEST(Deploy, MissingHashOutsideTheManifestFailsBeforeUpload) {
  TempDir dir;
  dir.write("a.txt", "one");
  const std::string a = platform::sha256Hex("one");
  // Has the form of a SHA-256 in hex, so only a lookup in the manifest can tell it from a real
  // one.
  const std::string other(64, 'f');
  struct Case {
    const char* name;
    std::vector<std::string> missing; // in the first reply
    std::vector<std::string> storage; // in a 422 (when not empty)
    std::string error;
    std::vector<std::string> sequence;
  };
  const std::vector<std::string> none;
  // The case with a known hash beside an unknown one expects no request for URLs: the whole list
  // is checked before the first upload. The quoted text is escaped, so the bytes 0x1b and 0x07
  // print as \x1b and \a, and it is limited, so a megabyte of "e" prints as 100 of them with "..."
  // after the closing quote.
  const Case cases[] = {
      {"alone",
       {other},
       none,
       "server asked for content \"" + other +
           "\", which is not among the files to deploy",
       {"POST /v1/files/missing"}},
      {"beside a known one",
       {a, other},
       none,
       "server asked for content \"" + other +
           "\", which is not among the files to deploy",
       {"POST /v1/files/missing"}},
      {"empty",
       {""},
       none,
       "server asked for content \"\", which is not among the files to "
       "deploy",
       {"POST /v1/files/missing"}},
      {"control characters",
       {"\x1b]52;c;eA==\x07"},
       none,
       "server asked for content \"\\x1b]52;c;eA==\\a\", which is not "
       "among the files to deploy",
       {"POST /v1/files/missing"}},
      {"one megabyte",
       {std::string(1 << 20, 'e')},
       none,
       "server asked for content \"" + std::string(100, 'e') +
           "\"..., which is not among the files to deploy",
       {"POST /v1/files/missing"}},
      {"after a 422",
       {},
       {other},
       "server asked for content \"" + other +
           "\", which is not among the files to deploy",
       {"POST /v1/files/missing", "POST /v1/projects/prj_1/deployments"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeployService service;
    service.onMissing = [&](const Value&) {
      return ApiReply{200, Value{{"missing", c.missing}}.dump()};
    };
    // Reached only by the last case, whose first reply names nothing missing, so that the deploy
    // goes straight to the creation. The others fail on the first reply.
    service.onDeploy = [&](int, const Value&) {
      return ApiReply{
          422, Value{{"error", "storage incomplete"}, {"missing", c.storage}}
                   .dump()};
    };
    Outcome run = runDeploy(service, dir.path().string());
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().message(), c.error);
    EXPECT_EQ(service.sequence(), c.sequence);
    EXPECT_TRUE(service.stored().empty());
  }
}

// The missing list is read as it is parsed, not into a document, with a
// document's rules and errors; the first type error of the list wins over a
// hash that is not among the files.
TEST(Deploy, MissingRepliesOfEveryShape) {
  TempDir dir;
  dir.write("a.txt", "one");
  dir.write("b.txt", "two");
  const std::string a = platform::sha256Hex("one");
  const std::string b = platform::sha256Hex("two");
  const std::string other(64, 'f');
  // Hashes are matched by exact case: the hash of a.txt in upper case counts as one outside the
  // manifest. The cast to unsigned char is needed because `toupper` is undefined for negative
  // values.
  std::string upper = a;
  for (char& ch : upper) {
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  auto notAmong = [](const std::string& hash) {
    return "server asked for content \"" + hash +
           "\", which is not among the files to deploy";
  };
  // Joins items that are already JSON text, so a case can mix types: `q(a)` gives a string, "1" a
  // number and "null" a null. A size above 1 means that something follows the opening bracket, so
  // a comma is due.
  auto list = [](std::initializer_list<std::string> items) {
    std::string out = "[";
    for (const auto& item : items) {
      out += (out.size() > 1 ? "," : "") + item;
    }
    return out + "]";
  };
  auto q = [](const std::string& text) { return "\"" + text + "\""; };
  struct Case {
    const char* name;
    std::string reply;
    std::string error; // "syntax": as the document reader says
    std::set<std::string> uploaded = {}; // on success
  };
  // A null reply, a null list and an absent list all mean that nothing is missing, but a null item
  // reads as the empty string and is refused. Of members with the same name the later one replaces
  // the earlier, and even the type error of a 5 goes with it. A name in another case is accepted,
  // but the exact name beats it in either order. "Cut short" keeps 20 characters of the list: the
  // bracket, the quote and 18 digits of the hash.
  const Case cases[] = {
      {"an array", "[]",
       "json: cannot unmarshal array into value of type missingReply"},
      {"a string", R"("x")",
       "json: cannot unmarshal string into value of type missingReply"},
      {"missing a number", R"({"missing":5})",
       "json: cannot unmarshal number into field \"missingReply.missing\" of "
       "type []string"},
      {"missing an object", R"({"missing":{"a":[]}})",
       "json: cannot unmarshal object into field \"missingReply.missing\" of "
       "type []string"},
      {"an item a number", "{\"missing\":" + list({q(a), "1"}) + "}",
       "json: cannot unmarshal number into field \"missingReply.missing\" of "
       "type string"},
      {"an item a list, after an unknown hash",
       "{\"missing\":" + list({q(other), "[\"x\"]"}) + "}",
       "json: cannot unmarshal array into field \"missingReply.missing\" of "
       "type string"},
      {"an unknown hash", "{\"missing\":" + list({q(a), q(other)}) + "}",
       notAmong(other)},
      {"upper case", "{\"missing\":" + list({q(upper)}) + "}", notAmong(upper)},
      {"a null item", "{\"missing\":" + list({q(a), "null"}) + "}",
       notAmong("")},
      {"cut short", "{\"missing\":" + list({q(a)}).substr(0, 20), "syntax"},
      {"a stray byte", R"({"missing":[]x)", "syntax"},
      {"nothing", "", "syntax"},
      {"null", "null", "", {}},
      {"no list", R"({"other":[1]})", "", {}},
      {"a null list", R"({"missing":null})", "", {}},
      {"named twice: the later counts",
       "{\"missing\":5,\"missing\":" + list({q(b), q(b), q(a)}) + "}",
       "",
       {a, b}},
      {"named twice, the same hash in both",
       "{\"missing\":" + list({q(a), q(a)}) + ",\"missing\":" + list({q(a)}) +
           "}",
       "",
       {a}},
      {"named twice, the later null",
       "{\"missing\":" + list({q(a)}) + ",\"missing\":null}",
       "",
       {}},
      {"named in another case", "{\"Missing\":" + list({q(a)}) + "}", "", {a}},
      {"the exact name wins over another case",
       "{\"missing\":" + list({q(a)}) + ",\"MISSING\":" + list({q(b)}) + "}",
       "",
       {a}},
      {"another case, then the exact name null",
       "{\"MISSING\":" + list({q(b)}) + ",\"missing\":null}",
       "",
       {}},
      {"a list inside another member",
       "{\"x\":{\"missing\":[5]},\"missing\":" + list({q(a)}) + ",\"y\":[[1]]}",
       "",
       {a}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeployService service;
    service.onMissing = [&](const Value&) { return ApiReply{200, c.reply}; };
    Outcome run = runDeploy(service, dir.path().string());
    std::string error = c.error;
    if (error == "syntax") {
      // The expected text comes from the document reader itself, so both ways of reading must
      // report the same syntax error for the same bytes.
      auto document = platform::json::parseFirst(c.reply);
      ASSERT_FALSE(document);
      error = document.error().message();
    }
    if (error.empty()) {
      ASSERT_TRUE(run.result) << run.result.error().message();
      // Compares the hashes stored and, below, their number, so a hash named more than once must
      // be counted once.
      std::set<std::string> stored;
      for (const auto& [hash, body] : service.stored()) {
        stored.insert(hash);
      }
      EXPECT_EQ(stored, c.uploaded);
      EXPECT_EQ(run.result->Uploaded,
                static_cast<std::int64_t>(c.uploaded.size()));
    } else {
      ASSERT_FALSE(run.result);
      EXPECT_EQ(run.result.error().message(), error);
      EXPECT_TRUE(service.stored().empty());
    }
  }
}

// The home directory, or one above it, is never deployed, however written;
// a project inside it is, but never with the credentials file in it.
TEST(Deploy, HomeDirectoryAndCredentialsStayHome) {
  TempDir root;
  const std::string base = root.path().string();
  root.write("home/you/.config/kelmora/auth.json", R"({"key":"secret-key"})");
  root.write("home/you/.bash_history", "history");
  root.write("home/you/site/index.html", "<p>hi</p>");
  // $HOME is set to the link `h`, not to the directory it leads to. The refusal must therefore
  // recognise the directory itself and not its spelling, while the message gives home as $HOME has
  // it.
  std::filesystem::create_symlink(root.path() / "home/you", root.path() / "h");
  testing::ScopedEnv home("HOME", base + "/h");
  const std::string refused = ": it is or contains the home directory " + base +
                              "/h; deploy a project directory instead";
  // The first two contain home; the other three are home itself, written plainly, with dots, and
  // through the link and back up with "..".
  for (const std::string& dir :
       {base, base + "/home", base + "/home/you", base + "/home/you/../you/.",
        base + "/h/site/.."}) {
    SCOPED_TRACE(dir);
    DeployService service;
    Outcome run = runDeploy(service, dir);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().message(),
              "refusing to deploy " + dir + refused);
    // The refusal comes before the walk: nothing is sent, and not even the "hashed" line is
    // reported.
    EXPECT_TRUE(service.requests().empty());
    EXPECT_TRUE(run.progress.empty());
  }

  // With $HOME pointing elsewhere, the home the system records for the user
  // still holds all that: it is refused alike, by its own name.
  // (Unless it holds the temporary $HOME, which is then named first.)
  if (auto account = platform::os::accountHomeDir();
      account && std::filesystem::is_directory(*account) &&
      !platform::os::holdsDir(*account, base + "/h").value_or(true)) {
    // Reached only when the account's home is known, is a directory and was found not to hold the
    // temporary $HOME. A check that fails counts as holding it, which skips this part.
    SCOPED_TRACE(*account);
    DeployService service;
    Outcome run = runDeploy(service, *account);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().message(),
              "refusing to deploy " + *account +
                  ": it is or contains the home directory " + *account +
                  "; deploy a project directory instead");
    EXPECT_TRUE(service.requests().empty());
  }

  // Inside home: deployed as ever, without the credentials however they
  // got there (a hard link to them, or the credentials file being a link to
  // a file of the project).
  std::filesystem::create_hard_link(root.path() /
                                        "home/you/.config/kelmora/auth.json",
                                    root.path() / "home/you/site/copy.json");
  root.write("home/you/site/keys/kmr.json", R"({"key":"other"})");
  DeployService service;
  Outcome run = runDeploy(service, base + "/home/you/site");
  ASSERT_TRUE(run.result) << run.result.error().message();
  // The site now has index.html, copy.json and keys/kmr.json. copy.json is a hard link to the
  // credentials, so it is left out and two files remain.
  EXPECT_EQ(run.progress.front(), "hashed 2 files");
  // The old file must go first, because a symlink cannot be created over an existing name.
  // copy.json keeps its data but is no longer the credentials file, so it is deployed now;
  // keys/kmr.json, where the credentials path leads from here on, is left out in its place.
  std::filesystem::remove(root.path() / "home/you/.config/kelmora/auth.json");
  std::filesystem::create_symlink(root.path() / "home/you/site/keys/kmr.json",
                                  root.path() /
                                      "home/you/.config/kelmora/auth.json");
  DeployService again;
  run = runDeploy(again, base + "/home/you/site");
  ASSERT_TRUE(run.result) << run.result.error().message();
  // The creation is the last request of a deploy that succeeded, and its body holds the manifest.
  const auto sent =
      hashesByPath(Value::parse(again.requests().back().body), "files");
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent.contains("/copy.json"));
  EXPECT_TRUE(sent.contains("/index.html"));
}

// Failures before anything reaches the service.
TEST(Deploy, LocalFailuresSendNothing) {
  TempDir root;
  std::filesystem::create_directories(root.path() / "empty");
  // The walk leaves out .env, so a directory with nothing else in it fails just like an empty one.
  root.write("secret-only/.env", "TOKEN=1");
  struct Case {
    std::string dir;
    std::string error;
  };
  const Case cases[] = {
      {(root.path() / "empty").string(),
       "no files to deploy in " + (root.path() / "empty").string()},
      {(root.path() / "secret-only").string(),
       "no files to deploy in " + (root.path() / "secret-only").string()},
      {(root.path() / "absent").string(),
       "reading " + (root.path() / "absent").string() + ": lstat " +
           (root.path() / "absent").string() + ": no such file or directory"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.dir);
    DeployService service;
    Outcome run = runDeploy(service, tc.dir);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().message(), tc.error);
    EXPECT_TRUE(service.requests().empty());
    EXPECT_TRUE(run.progress.empty());
  }
}

TEST(Deploy, RequestFailuresAreReturnedUnchanged) {
  TempDir dir;
  // The path is kept because an upload error names the local file, not the hash.
  auto file = dir.write("index.html", "<p>x</p>").string();
  {
    SCOPED_TRACE("missing-contents request");
    DeployService service;
    service.onMissing = [](const Value&) {
      return ApiReply{503, R"({"error":"maintenance"})"};
    };
    Outcome run = runDeploy(service, dir.path().string());
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().message(), "api error 503: maintenance");
    EXPECT_EQ(service.requests().size(), 1u);
  }
  {
    SCOPED_TRACE("upload");
    DeployService service;
    service.putStatus = 500;
    Outcome run = runDeploy(service, dir.path().string());
    ASSERT_FALSE(run.result);
    // The fake sends no error body with this status, so the message falls back to the status code
    // and its standard text.
    EXPECT_EQ(run.result.error().message(),
              "uploading " + file +
                  ": api error 500: 500 Internal Server Error");
    // A single PUT and no creation: the 500 is not tried again, and a failed upload ends the
    // deploy before a deployment could refer to a content that was not stored.
    EXPECT_EQ(service.sequence(),
              (std::vector<std::string>{"POST /v1/files/missing",
                                        "POST /v1/files/upload-urls", "PUT"}));
    // The "uploaded" line is reported only after the uploads have succeeded, so it must be absent
    // here.
    EXPECT_EQ(run.progress, std::vector<std::string>{"hashed 1 files"});
  }
}

// The two hash-list requests change nothing on the service: a reply cut
// short is asked for again. The deployment request may have been acted on:
// it is never sent again, and the error says how to look.
TEST(Deploy, CutRepliesAskedAgainOnlyWhereThatIsSafe) {
  TempDir dir;
  dir.write("index.html", "<p>x</p>");
  DeployService service;
  // Atomic because it is counted on server threads.
  std::atomic<int> missingCalls{0};
  service.onMissing = [&](const Value& body) {
    ApiReply reply{200, Value{{"missing", body["hashes"]}}.dump()};
    if (missingCalls++ == 0) {
      // Twelve bytes are exactly `{"missing":[`, so the client receives the start of a proper
      // reply and must notice that the rest did not come.
      reply.cutAfter = 12;
    }
    return reply;
  };
  service.onDeploy = [](int call, const Value&) {
    // Only the first creation reply is cut. If the request were sent again it would succeed, and
    // the expected failure below would not appear.
    return call == 0 ? ApiReply{200, kDeployment, 20}
                     : ApiReply{200, kDeployment};
  };
  Outcome run = runDeploy(service, dir.path().string());
  ASSERT_FALSE(run.result);
  const std::string message = run.result.error().message();
  const std::string head =
      "Post \"" + service.url() + "/v1/projects/prj_1/deployments\": ";
  const std::string tail =
      "; the deployment may have been created all the same: run `kmr ls` to "
      "see before deploying again";
  // The part between head and tail is the transport's own wording, so it only has to be there; its
  // text is not fixed.
  EXPECT_TRUE(message.starts_with(head) && message.ends_with(tail) &&
              message.size() > head.size() + tail.size())
      << message;
  EXPECT_EQ(service.sequence(),
            (std::vector<std::string>{"POST /v1/files/missing",
                                      "POST /v1/files/missing",
                                      "POST /v1/files/upload-urls", "PUT",
                                      "POST /v1/projects/prj_1/deployments"}));

  // A success that cannot be read: the deployment was made all the same.
  service.onDeploy = [](int, const Value&) { return ApiReply{200, "<html>"}; };
  // The service is used again, so its requests add up, and `missingCalls` is past 0: the hash
  // lists now arrive whole and the creation reply alone decides the outcome.
  run = runDeploy(service, dir.path().string());
  ASSERT_FALSE(run.result);
  EXPECT_TRUE(run.result.error().message().ends_with(tail))
      << run.result.error().message();

  // A reply the service gave whole is the service's answer: unchanged.
  service.onDeploy = [](int, const Value&) {
    return ApiReply{500, R"({"error":"down"})"};
  };
  run = runDeploy(service, dir.path().string());
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message(), "api error 500: down");
}

// The deployment request: the manifest under "files" or "source", then
// "target", paths in byte order; the project id escaped into the path.
TEST(Deploy, DeploymentRequestBody) {
  TempDir dir;
  // Written out of order and with mixed case: in byte order "A" (0x41) comes before "a" (0x61),
  // which gives /A.txt, /a/z.txt, /b.txt.
  dir.write("b.txt", "b");
  dir.write("A.txt", "a");
  dir.write("a/z.txt", "z");
  for (bool remote : {false, true}) {
    SCOPED_TRACE(remote);
    DeployService service;
    Outcome run = runDeploy(service, dir.path().string(), "team/site 1", remote,
                            "production");
    ASSERT_TRUE(run.result) << run.result.error().message();
    auto requests = service.requests();
    const auto& create = requests.back();
    // `target` holds the path as it was sent, still escaped: the slash in the id must be %2F, or
    // it would split the id into two path segments, and the space must be %20.
    EXPECT_EQ(create.target, "/v1/projects/team%2Fsite%201/deployments");
    const std::string kind = remote ? "source" : "files";
    // The raw text is examined because parsing sorts an object's members by name and would hide
    // the order in which they were sent.
    EXPECT_TRUE(create.body.starts_with("{\"" + kind + "\":{\"/A.txt\":{"))
        << create.body;
    EXPECT_TRUE(create.body.ends_with(R"(},"target":"production"})"))
        << create.body;
    // Exactly the manifest and "target", with no other member between them.
    EXPECT_EQ(Value::parse(create.body).size(), 2u);
    auto a = create.body.find("\"/A.txt\"");
    auto az = create.body.find("\"/a/z.txt\"");
    auto b = create.body.find("\"/b.txt\"");
    EXPECT_LT(a, az);
    EXPECT_LT(az, b);
    // `npos` is the largest value, so a missing /b.txt would pass the comparison above; a missing
    // /A.txt or /a/z.txt already fails one of the two.
    EXPECT_NE(b, std::string::npos);
  }
}

// A name that is not UTF-8 reaches the service with U+FFFD for each bad
// byte. Two names that would meet that way fail before any request, instead
// of one file being dropped by the service while the deploy succeeds.
TEST(Deploy, NamesThatMeetOnceSentAsUTF8) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string error; // "" when the deploy goes through
    std::vector<std::string> sentPaths;
  };
  // 0xE9 alone is not UTF-8 and is sent as EF BF BD. Names that are valid are not normalised, so
  // the composed C3 A9 and the "e" followed by CC 81 stay two files. In an error, bad bytes are
  // written as \xe9 and valid text as it is, which keeps the two names distinguishable.
  const Case cases[] = {
      {"one bad byte",
       {"caf\xE9.txt", "ok.txt"},
       "",
       {"/caf\xEF\xBF\xBD.txt", "/ok.txt"}},
      {"valid UTF-8 names that look alike",
       {"caf\xC3\xA9.txt", "cafe\xCC\x81.txt"},
       "",
       {"/cafe\xCC\x81.txt", "/caf\xC3\xA9.txt"}},
      {"two bad bytes meet",
       {"caf\xE8.txt", "caf\xE9.txt"},
       R"("/caf\xe8.txt" and "/caf\xe9.txt" would both be deployed as )"
       "\"/caf\xEF\xBF\xBD.txt\"; rename one of them",
       {}},
      {"a bad byte meets U+FFFD itself",
       {"caf\xE9.txt", "caf\xEF\xBF\xBD.txt"},
       R"("/caf\xe9.txt" and ")"
       "/caf\xEF\xBF\xBD.txt\" would both be deployed as "
       "\"/caf\xEF\xBF\xBD.txt\"; rename one of them",
       {}},
      {"directories meet",
       {"d\xFE/a.txt", "d\xFF/a.txt"},
       R"("/d\xfe/a.txt" and "/d\xff/a.txt" would both be deployed as )"
       "\"/d\xEF\xBF\xBD/a.txt\"; rename one of them",
       {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    for (const auto& file : tc.files) {
      // Each file contains its own name, so no two contents are equal and a clash can only come
      // from the paths.
      dir.write(file, file);
    }
    DeployService service;
    Outcome run = runDeploy(service, dir.path().string());
    if (!tc.error.empty()) {
      ASSERT_FALSE(run.result);
      EXPECT_EQ(run.result.error().message(), tc.error);
      EXPECT_TRUE(service.requests().empty());
      continue;
    }
    ASSERT_TRUE(run.result) << run.result.error().message();
    // The paths come out of a map in byte order, so `sentPaths` must be listed that way: "/cafe"
    // comes before "/caf" with C3, since 0x65 is less than 0xC3.
    std::vector<std::string> sent;
    for (const auto& [path, hash] :
         hashesByPath(Value::parse(service.requests().back().body), "files")) {
      sent.push_back(path);
    }
    EXPECT_EQ(sent, tc.sentPaths);
  }
}

} // namespace
} // namespace kmr::client
