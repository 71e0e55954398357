#include "client/upload.h"
#include "platform/system/sha256.h"
#include "platform/text/json.h"
#include "platform/text/text.h"
#include "testing/fake_server.h"
#include "testing/gate.h"
#include "testing/temp_dir.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace kmr::client {
namespace {

using namespace std::chrono_literals;
using kmr::testing::FakeServer;
using kmr::testing::RecordedRequest;
using kmr::testing::TempDir;

constexpr const char* kKey = "secret-key";

using kmr::testing::Gate;

// A fake upload service: answers the URL request with "/put/<hash>" (or
// whatever `urlFor` gives; "" leaves the hash out) and counts the PUTs that
// are in their handler at once. A PUT waits in its handler while `hold`
// runs, so a test can keep uploads in flight. The server is the last member,
// so it stops (waiting for its handlers) before the rest goes away.
class UploadService {
public:
  explicit UploadService(const std::string& prefix = "") {
    server_.raw().Post(
        prefix + "/v1/files/upload-urls",
        [this](const httplib::Request& req, httplib::Response& res) {
          answerURLs(req, res);
        });
    server_.raw().Put(
        R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
          enter();
          int status = statusFor ? statusFor(req.path) : 200;
          if (hold) {
            hold(req.path);
          }
          leave();
          res.status = status;
          if (status >= 300) {
            res.set_content(R"({"error":"disk full"})", "application/json");
          }
        });
  }
  ~UploadService() {
    gate.open();
    server_.stop();
  }

  void start() { server_.start(); }
  std::string url() const { return server_.url(); }
  const FakeServer& server() const { return server_; }

  std::function<std::string(const std::string& hash)> urlFor =
      [](const std::string& hash) { return "/put/" + hash; };
  std::function<int(const std::string& path)> statusFor;
  std::function<void(const std::string& path)> hold;
  // When set, the whole URL reply as text, in place of urlFor's.
  std::function<std::string()> urlReply;
  Gate gate;

  int highWater() const { return highWater_.load(); }

  // The PUT requests received, in order of arrival.
  std::vector<RecordedRequest> puts() const {
    std::vector<RecordedRequest> out;
    for (auto& req : server_.requests()) {
      if (req.method == "PUT") {
        out.push_back(req);
      }
    }
    return out;
  }

private:
  void answerURLs(const httplib::Request& req, httplib::Response& res) {
    if (urlReply) {
      res.set_content(urlReply(), "application/json");
      return;
    }
    auto urls = nlohmann::json::object();
    const auto body = nlohmann::json::parse(req.body);
    for (const auto& hash : body["hashes"]) {
      std::string url = urlFor(hash.get<std::string>());
      if (!url.empty()) {
        urls[hash.get<std::string>()] = {{"url", url}};
      }
    }
    res.set_content(nlohmann::json{{"urls", urls}}.dump(), "application/json");
  }
  void enter() {
    int now = ++inFlight_;
    int seen = highWater_.load();
    while (now > seen && !highWater_.compare_exchange_weak(seen, now)) {
    }
  }
  void leave() { --inFlight_; }

  std::atomic<int> inFlight_{0};
  std::atomic<int> highWater_{0};
  FakeServer server_;
};

// The contents of file number `i` of writeFiles, and their name.
std::string contentsOf(int i) { return "contents of " + std::to_string(i); }
std::string hashOf(int i) { return platform::sha256Hex(contentsOf(i)); }

// `count` files named f0, f1, ... holding contentsOf(0), contentsOf(1), ...,
// under their hashes.
struct Files {
  std::vector<std::string> hashes;
  PathMap paths;
};
Files writeFiles(const TempDir& dir, int count) {
  Files files;
  for (int i = 0; i < count; ++i) {
    files.hashes.push_back(hashOf(i));
    files.paths[hashOf(i)] =
        dir.write("f" + std::to_string(i), contentsOf(i)).string();
  }
  return files;
}

Client clientFor(const std::string& baseURL, std::int64_t parallel) {
  Client c = NewClient(baseURL, kKey);
  c.Parallel = parallel;
  return c;
}

TEST(Upload, NeverMoreThanParallelInFlight) {
  UploadService service;
  // Each PUT waits until 16 are in flight at once (or a while), then a
  // little longer, so that a 17th upload started alongside would be counted.
  std::mutex mu;
  std::condition_variable cv;
  service.hold = [&](const std::string&) {
    {
      std::unique_lock lock(mu);
      cv.notify_all();
      cv.wait_for(lock, 2s, [&] { return service.highWater() >= 16; });
    }
    std::this_thread::sleep_for(20ms);
  };
  service.start();
  TempDir dir;
  Files files = writeFiles(dir, 40);

  Client c = clientFor(service.url(), 16);
  ASSERT_TRUE(upload(c, platform::Context(), files.hashes, files.paths));

  EXPECT_EQ(service.highWater(), 16);
  std::set<std::string> paths;
  for (const auto& put : service.puts()) {
    paths.insert(put.path);
  }
  EXPECT_EQ(paths.size(), 40u);
}

TEST(Upload, ParallelOfZeroOrLessRunsOneAtATime) {
  for (std::int64_t parallel : {0, -1, -16}) {
    SCOPED_TRACE(parallel);
    UploadService service;
    service.hold = [](const std::string&) { std::this_thread::sleep_for(5ms); };
    service.start();
    TempDir dir;
    Files files = writeFiles(dir, 6);

    Client c = clientFor(service.url(), parallel);
    ASSERT_TRUE(upload(c, platform::Context(), files.hashes, files.paths));
    EXPECT_EQ(service.highWater(), 1);
    EXPECT_EQ(service.puts().size(), 6u);
  }
}

TEST(Upload, StopsAtAHashWithoutURL) {
  UploadService service;
  service.urlFor = [](const std::string& hash) {
    return hash == hashOf(2) ? std::string() : "/put/" + hash;
  };
  service.start();
  TempDir dir;
  Files files = writeFiles(dir, 5);

  auto sent = upload(clientFor(service.url(), 16), platform::Context(),
                     files.hashes, files.paths);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(),
            "server returned no upload URL for " + hashOf(2));
  for (const auto& put : service.puts()) {
    EXPECT_TRUE(put.path == "/put/" + hashOf(0) ||
                put.path == "/put/" + hashOf(1))
        << put.path;
  }
}

TEST(Upload, ForbiddenAtAbsoluteURL) {
  UploadService service;
  service.urlFor = [&](const std::string& hash) {
    return service.url() + "/bucket/" + hash;
  };
  service.statusFor = [](const std::string&) { return 403; };
  service.start();
  TempDir dir;
  Files files = writeFiles(dir, 1);

  auto sent = upload(clientFor(service.url(), 16), platform::Context(),
                     files.hashes, files.paths);
  ASSERT_FALSE(sent);
  // The reply body is not looked at: the status text is the message.
  EXPECT_EQ(sent.error().message(), "uploading " + files.paths[hashOf(0)] +
                                        ": api error 403: 403 Forbidden");
  const auto* api = sent.error().find<APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 403);
  EXPECT_TRUE(api->Missing.empty());
}

TEST(Upload, DuplicateHashesUploadedTwice) {
  UploadService service;
  service.start();
  TempDir dir;
  Files files = writeFiles(dir, 2);

  ASSERT_TRUE(upload(clientFor(service.url(), 16), platform::Context(),
                     {hashOf(1), hashOf(0), hashOf(1)}, files.paths));
  auto puts = service.puts();
  EXPECT_EQ(
      std::count_if(puts.begin(), puts.end(),
                    [](auto& p) { return p.path == "/put/" + hashOf(1); }),
      2);
  EXPECT_EQ(puts.size(), 3u);
}

TEST(Upload, EmptyHashListStillAsksForURLs) {
  UploadService service;
  service.start();

  ASSERT_TRUE(
      upload(clientFor(service.url(), 16), platform::Context(), {}, {}));
  auto requests = service.server().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"hashes":[]})");
}

// What reaches the server for a relative and an absolute upload URL.
TEST(Upload, HeadersOfRelativeAndAbsoluteURLs) {
  struct Case {
    const char* name;
    bool absolute;
    const char* contents;
  };
  const Case cases[] = {
      {"relative", false, "body { color: red }\n"},
      {"absolute", true, "body { color: red }\n"},
      {"relative empty file", false, ""},
      {"absolute empty file", true, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The API lives under a path prefix; relative URLs go below it.
    UploadService service("/api");
    service.urlFor = [&](const std::string& hash) {
      return tc.absolute ? service.url() + "/bucket/" + hash : "/put/" + hash;
    };
    service.start();
    TempDir dir;
    const std::string hash = platform::sha256Hex(tc.contents);
    PathMap paths{{hash, dir.write("site.css", tc.contents).string()}};

    ASSERT_TRUE(upload(clientFor(service.url() + "/api", 16),
                       platform::Context(), {hash}, paths));
    auto puts = service.puts();
    ASSERT_EQ(puts.size(), 1u);
    const auto& put = puts[0];
    EXPECT_EQ(put.body, tc.contents);
    EXPECT_EQ(put.header("Content-Length"),
              std::to_string(std::string_view(tc.contents).size()));
    EXPECT_FALSE(put.hasHeader("Transfer-Encoding"));
    EXPECT_EQ(put.header("Content-Type"), "application/octet-stream");
    if (tc.absolute) {
      EXPECT_EQ(put.path, "/bucket/" + hash);
      EXPECT_FALSE(put.hasHeader("Authorization"));
      EXPECT_FALSE(put.hasHeader("User-Agent"));
    } else {
      EXPECT_EQ(put.path, "/api/put/" + hash);
      EXPECT_EQ(put.header("Authorization"), std::string("Bearer ") + kKey);
      EXPECT_FALSE(put.header("User-Agent").empty());
    }
  }
}

// A relative URL that would move the request, key and all, to another host
// or port fails that upload; nothing reaches either server.
TEST(Upload, RelativeURLNeverLeavesTheAPIHost) {
  FakeServer elsewhere;
  elsewhere.raw().Put(".*", [](const httplib::Request&, httplib::Response&) {});
  elsewhere.start();
  const std::string other = std::to_string(elsewhere.port());
  const std::string cases[] = {
      "@127.0.0.1:" + other + "/steal",
      ":" + other + "/steal",
      ".evil.example/steal",
  };
  for (const auto& relative : cases) {
    SCOPED_TRACE(relative);
    UploadService service;
    service.urlFor = [&](const std::string&) { return relative; };
    service.start();
    TempDir dir;
    PathMap paths{{"h", dir.write("a.txt", "contents").string()}};

    auto sent =
        upload(clientFor(service.url(), 16), platform::Context(), {"h"}, paths);

    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "uploading " + paths["h"] +
                                          ": upload URL " +
                                          platform::text::quote(relative) +
                                          " leads away from the API host");
    EXPECT_TRUE(service.puts().empty());
  }
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(Upload, URLRequestFailureUploadsNothing) {
  FakeServer server;
  server.raw().Post("/v1/files/upload-urls", [](const httplib::Request&,
                                                httplib::Response& res) {
    res.status = 401;
    res.set_content(R"({"error":"bad key"})", "application/json");
  });
  server.start();
  TempDir dir;
  Files files = writeFiles(dir, 3);

  auto sent = upload(clientFor(server.url(), 16), platform::Context(),
                     files.hashes, files.paths);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "api error 401: bad key");
  EXPECT_EQ(server.requests().size(), 1u);
}

// A URL reply is read as it is parsed, not into a document, with a
// document's rules: the same type errors, a name given twice counting with
// its later value, members and hashes nobody asked for passed over.
TEST(Upload, URLRepliesOfEveryShape) {
  TempDir dir;
  const Files files = writeFiles(dir, 2);
  const std::string h0 = files.hashes[0];
  const std::string h1 = files.hashes[1];
  auto entry = [](const std::string& hash, const std::string& url) {
    return "\"" + hash + "\":{\"url\":\"" + url + "\"}";
  };
  const std::string both =
      entry(h0, "/put/" + h0) + "," + entry(h1, "/put/" + h1);
  const std::string huge(2 * 1024 * 1024, 'x');
  struct Case {
    const char* name;
    std::string reply;
    std::string error; // empty: both files go to /put/<hash>
  };
  const Case cases[] = {
      {"an array", "[]",
       "json: cannot unmarshal array into value of type uploadURLs"},
      {"a number", "7",
       "json: cannot unmarshal number into value of type uploadURLs"},
      {"urls an array", R"({"urls":[]})",
       "json: cannot unmarshal array into uploadURLs.urls of type "
       "map[string]uploadURL"},
      {"urls a bool", R"({"urls":true})",
       "json: cannot unmarshal boolean into uploadURLs.urls of type "
       "map[string]uploadURL"},
      {"an entry a number", "{\"urls\":{\"" + h0 + "\":5}}",
       "json: cannot unmarshal number into value of type uploadURL"},
      {"a url a number", "{\"urls\":{\"" + h0 + "\":{\"url\":7}}}",
       "json: cannot unmarshal number into field \"uploadURL.url\" of type "
       "string"},
      {"a url an object", "{\"urls\":{\"" + h0 + "\":{\"url\":{}}}}",
       "json: cannot unmarshal object into field \"uploadURL.url\" of type "
       "string"},
      // Syntax errors: as the document reader words them.
      {"cut short", "{\"urls\":{" + both, "syntax"},
      {"cut in a string", "{\"urls\":{\"" + h0.substr(0, 9), "syntax"},
      {"a stray byte", "{\"urls\":{" + both + "}x", "syntax"},
      {"empty", "", "syntax"},
      {"all there", "{\"urls\":{" + both + "}}", ""},
      {"an entry named twice",
       "{\"urls\":{" + entry(h0, "/wrong") + "," + both + "}}", ""},
      {"a url named twice",
       "{\"urls\":{\"" + h0 + "\":{\"url\":\"/wrong\",\"url\":\"/put/" + h0 +
           "\"}," + entry(h1, "/put/" + h1) + "}}",
       ""},
      {"urls named twice: the later counts",
       "{\"urls\":{" + both + "},\"urls\":{" + entry(h1, "/put/" + h1) + "}}",
       "server returned no upload URL for " + h0},
      {"hashes not asked for and other members",
       "{\"x\":{\"urls\":5},\"urls\":{" + entry(std::string(64, 'f'), "/x") +
           ",\"" + h0 + "\":{\"y\":{\"url\":\"/wrong\"},\"url\":\"/put/" + h0 +
           "\"}," + entry(h1, "/put/" + h1) + "},\"z\":[1,{}]}",
       ""},
      {"names in another case",
       "{\"URLS\":{\"" + h0 + "\":{\"Url\":\"/put/" + h0 + "\"}," +
           entry(h1, "/put/" + h1) + "}}",
       ""},
      {"the exact name wins over another case",
       "{\"urls\":{\"" + h0 + "\":{\"url\":\"/put/" + h0 +
           "\",\"URL\":\"/wrong\"}," + entry(h1, "/put/" + h1) +
           "},\"Urls\":{}}",
       ""},
      {"no urls", R"({"other":1})", "server returned no upload URL for " + h0},
      // URLs of every length are kept whole: one longer than the blocks the
      // texts are kept in is reported in full.
      {"long URLs",
       "{\"urls\":{" + entry(h0, "/put/" + h0 + "?" + std::string(300, 'q')) +
           "," + entry(h1, "/put/" + h1 + "?" + std::string(5000, 'q')) + "}}",
       ""},
      {"a URL that is its hash and more",
       "{\"urls\":{" + entry(h0, h0 + "/" + h0) + "," +
           both.substr(both.find(',') + 1) + "}}",
       "uploading " + files.paths.at(h0) + ": upload URL \"" + h0 + "/" + h0 +
           "\" leads away from the API host"},
      {"a URL of 2 MiB",
       "{\"urls\":{" + entry(h0, "@other:1/" + huge) + "," +
           entry(h1, "/put/" + h1) + "}}",
       "uploading " + files.paths.at(h0) + ": upload URL \"@other:1/" + huge +
           "\" leads away from the API host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploadService service;
    service.urlReply = [&] { return c.reply; };
    service.start();
    auto sent = upload(clientFor(service.url(), 1), platform::Context(),
                       files.hashes, files.paths);
    std::string error = c.error;
    if (error == "syntax") {
      auto document = platform::json::parseFirst(c.reply);
      ASSERT_FALSE(document);
      error = document.error().message();
    }
    if (error.empty()) {
      ASSERT_TRUE(sent) << sent.error().message();
      std::vector<std::string> paths;
      for (const auto& put : service.puts()) {
        paths.push_back(put.path);
      }
      std::sort(paths.begin(), paths.end());
      EXPECT_EQ(paths, (std::vector<std::string>{"/put/" + std::min(h0, h1),
                                                 "/put/" + std::max(h0, h1)}));
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().message(), error);
      EXPECT_TRUE(service.puts().empty());
    }
  }
}

// A URL reply for hundreds of thousands of hashes is read, where a document
// of it would pass the decoder's memory bound.
TEST(Upload, URLReplyForManyHashesIsRead) {
  std::vector<std::string> hashes;
  const int count = 400000;
  std::string reply = R"({"urls":{)";
  for (int i = 0; i < count; ++i) {
    hashes.push_back(fmt::format("{:064x}", i));
    if (i > 0) { // the first is left out: the run stops there, decoded
      if (i > 1) {
        reply += ',';
      }
      reply +=
          "\"" + hashes.back() + R"(":{"url":"/put/)" + hashes.back() + "\"}";
    }
  }
  reply += "}}";
  // What reading it as a document came to:
  auto document = platform::json::parseFirst(reply);
  ASSERT_FALSE(document);
  EXPECT_EQ(document.error().message(), "json: value too large to decode");
  UploadService service;
  service.urlReply = [&] { return reply; };
  service.start();
  auto sent =
      upload(clientFor(service.url(), 4), platform::Context(), hashes, {});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(),
            "server returned no upload URL for " + hashes[0]);
  EXPECT_TRUE(service.puts().empty());
}

TEST(Upload, HashWithoutLocalFileFailsToOpen) {
  UploadService service;
  service.start();

  auto sent =
      upload(clientFor(service.url(), 16), platform::Context(), {"h0"}, {});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(),
            "uploading : open : no such file or directory");
  EXPECT_TRUE(service.puts().empty());
}

// The first failure cancels the uploads still in flight: the run ends long
// before the held PUTs would have been answered.
TEST(Upload, FirstFailureCancelsTheRest) {
  UploadService service;
  service.statusFor = [](const std::string& path) {
    return path == "/put/" + hashOf(2) ? 500 : 200;
  };
  service.hold = [&](const std::string& path) {
    if (path != "/put/" + hashOf(2)) {
      service.gate.wait();
    }
  };
  service.start();
  TempDir dir;
  Files files = writeFiles(dir, 5);
  std::swap(files.hashes[2], files.hashes[4]); // h2 starts last

  auto started = std::chrono::steady_clock::now();
  auto sent = upload(clientFor(service.url(), 16), platform::Context(),
                     files.hashes, files.paths);
  auto elapsed = std::chrono::steady_clock::now() - started;
  service.gate.open();

  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "uploading " + files.paths[hashOf(2)] +
                                        ": api error 500: disk full");
  EXPECT_NE(sent.error().find<APIError>(), nullptr);
  EXPECT_LT(elapsed, 5s);
}

// An interrupt while uploads are held in flight ends the run promptly with
// one error naming the cause; every worker has ended when upload returns.
TEST(Upload, CancellingTheCallerEndsTheRun) {
  UploadService service;
  service.hold = [&](const std::string&) { service.gate.wait(); };
  service.start();
  TempDir dir;
  Files files = writeFiles(dir, 40);

  platform::Context ctx;
  Client c = clientFor(service.url(), 16);
  auto run = std::async(std::launch::async, [&] {
    return upload(c, ctx, files.hashes, files.paths);
  });
  // Wait until the slots are full, then interrupt.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (service.highWater() < 16 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  auto cancelled = std::chrono::steady_clock::now();
  ctx.cancel(platform::Error("interrupt signal received"));
  auto sent = run.get();
  auto elapsed = std::chrono::steady_clock::now() - cancelled;
  service.gate.open();

  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().message().starts_with("uploading "))
      << sent.error().message();
  EXPECT_TRUE(sent.error().message().ends_with("interrupt signal received"))
      << sent.error().message();
  EXPECT_LT(elapsed, 1s);
}

// A file is opened only when its upload starts: a run of many files keeps
// no more open than it has uploads in flight.
TEST(Upload, OpensAFileOnlyWhenItsUploadStarts) {
  TempDir dir;
  const std::string root = dir.path().string();
  auto openHere = [&] {
    int count = 0;
    for (const auto& fd :
         std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      auto target = std::filesystem::read_symlink(fd.path(), ec);
      count += !ec && target.string().starts_with(root);
    }
    return count;
  };
  // The files are counted while the server holds three uploads at once:
  // then no upload can end, so kmr cannot be closing or opening files, and
  // the count is exact (files that changed while /proc/self/fd was read
  // could be counted twice). Each held upload has its file open; an
  // upload's file opened before its turn would make more.
  UploadService service;
  std::mutex mutex;
  std::condition_variable counted;
  int held = 0;
  int openWhileHeld = -1;
  service.hold = [&](const std::string&) {
    std::unique_lock lock(mutex);
    if (openWhileHeld >= 0) {
      return;
    }
    if (++held == 3) {
      openWhileHeld = openHere();
      counted.notify_all();
      return;
    }
    counted.wait_for(lock, std::chrono::seconds(10),
                     [&] { return openWhileHeld >= 0; });
  };
  service.start();
  Files files = writeFiles(dir, 30);

  ASSERT_TRUE(upload(clientFor(service.url(), 3), platform::Context(),
                     files.hashes, files.paths));
  EXPECT_EQ(service.puts().size(), 30u);
  EXPECT_EQ(openWhileHeld, 3);
  EXPECT_EQ(openHere(), 0);
}

// The observer hears of every byte sent and every upload that succeeded,
// and of nothing after a failure.
TEST(Upload, TellsTheObserverOfBytesAndFiles) {
  class Counting final : public UploadObserver {
  public:
    void bytesSent(std::int64_t n) override { bytes += n; }
    void fileUploaded() override { ++files; }
    std::int64_t bytes = 0;
    int files = 0;
  };
  UploadService service;
  service.start();
  TempDir dir;
  Files files = writeFiles(dir, 12);
  std::int64_t total = 0;
  for (const auto& [hash, path] : files.paths) {
    total += static_cast<std::int64_t>(std::filesystem::file_size(path));
  }

  Counting counting;
  ASSERT_TRUE(upload(clientFor(service.url(), 4), platform::Context(),
                     files.hashes, files.paths, &counting));
  EXPECT_EQ(counting.bytes, total);
  EXPECT_EQ(counting.files, 12);

  service.statusFor = [](const std::string&) { return 500; };
  Counting failing;
  ASSERT_FALSE(upload(clientFor(service.url(), 4), platform::Context(),
                      files.hashes, files.paths, &failing));
  EXPECT_EQ(failing.files, 0);
}

// A file whose bytes are no longer those its hash names (rewritten after it
// was hashed, or a wrong entry in the hash cache) fails its upload with an
// error naming it, and the server never receives its whole body: the read
// that would complete it is held back. Relative and absolute URLs alike.
TEST(Upload, ChangedFileNeverReachesTheServerWhole) {
  const std::string big(3 * 1024 * 1024 + 7, 'x');
  struct Case {
    const char* name;
    std::string hashed; // the contents the hash names
    std::string onDisk; // the contents when uploaded
  };
  const Case cases[] = {
      {"same size", "hello world\n", "HELLO WORLD\n"},
      {"grew", "short\n", "short\nand longer\n"},
      {"shrank", "and longer\n", "and\n"},
      {"emptied", "something\n", ""},
      {"large, last byte changed", big, big.substr(0, big.size() - 1) + "y"},
      {"large, grew by one byte", big, big + "x"},
  };
  for (bool absolute : {false, true}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(tc.name) + (absolute ? ", absolute" : ""));
      UploadService service;
      service.urlFor = [&](const std::string& hash) {
        return absolute ? service.url() + "/bucket/" + hash : "/put/" + hash;
      };
      service.start();
      TempDir dir;
      const std::string hash = platform::sha256Hex(tc.hashed);
      PathMap paths{{hash, dir.write("site.css", tc.onDisk).string()}};

      auto sent = upload(clientFor(service.url(), 16), platform::Context(),
                         {hash}, paths);

      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().message(), "uploading " + paths[hash] + ": " +
                                            paths[hash] +
                                            " changed while it was uploaded");
      for (const auto& put : service.puts()) {
        EXPECT_LT(put.body.size(), tc.onDisk.size());
      }
    }
  }
}

} // namespace
} // namespace kmr::client
