// Projects, storage, deployments and the deployed sites, through HTTP.
#include "emulator/test_helpers.h"

#include <thread>

namespace kmr::emulator {
namespace {

using testing::json;
using testing::Running;

// Stores `contents` through the API and returns its hash.
std::string upload(const Running& emu, const std::string& key,
                   const std::string& contents) {
  // The address of a stored file is the digest of its own bytes, so a PUT under that hash must be
  // answered with 200. A failed upload is only recorded: the hash is still returned and the
  // calling test goes on.
  auto hash = sha256Hex(contents);
  auto res = emu.Client()->Put("/v1/files/" + hash, Running::headers(key),
                               contents, "application/octet-stream");
  EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no reply");
  return hash;
}

// Computes the manifest entry from the bytes alone and talks to no server, so a test can also
// describe contents that were never uploaded and see how the server answers. For "stored" the size
// is 6.
json entry(const std::string& contents, const std::string& type) {
  return {
      {"h", sha256Hex(contents)}, {"size", contents.size()}, {"type", type}};
}

// A running emulator with one issued key and one project, the common start of the deployment
// tests. The project is named "Site", so its production address is /p/site/.
struct Site {
  explicit Site(Options options = testing::quickOptions())
      : emu(std::move(options)), key(emu.Key()) {
    // EXPECT rather than ASSERT, because a fatal gtest assertion returns from the function and
    // cannot be used in a constructor.
    auto res = emu.Post("/v1/projects", {{"name", "Site"}}, key);
    EXPECT_EQ(res->status, 201);
    project = json::parse(res->body)["id"];
  }
  httplib::Result Deploy(const json& body) const {
    return emu.Post("/v1/projects/" + project + "/deployments", body, key);
  }
  // Members are initialised in the order declared here: emu must stay ahead of key, whose
  // initialiser calls it, and project is filled in last, by a request that needs both.
  Running emu;
  std::string key;
  std::string project;
};

// Calls each route once without a key and once with one that has the right prefix but was never
// issued. Project p and deployment d do not exist and "x" does not match its hash, so a 401 here,
// rather than 404 or 400, shows that the key is checked before anything else about the request.
TEST(Api, EveryCallNeedsAnIssuedKey) {
  Running emu;
  auto client = emu.Client();
  std::string hash(64, 'a');
  for (const std::string key :
       {"", "kmr_0000000000000000000000000000000000000000"}) {
    auto headers = Running::headers(key);
    httplib::Result results[] = {
        client->Post("/v1/projects", headers, R"({"name":"x"})",
                     "application/json"),
        client->Get("/v1/projects/p/deployments", headers),
        client->Post("/v1/projects/p/deployments", headers, "{}",
                     "application/json"),
        client->Post("/v1/deployments/d/promote", headers, "",
                     "application/json"),
        client->Post("/v1/files/missing", headers, "{}", "application/json"),
        client->Post("/v1/files/upload-urls", headers, "{}",
                     "application/json"),
        client->Put("/v1/files/" + hash, headers, "x",
                    "application/octet-stream"),
        client->Get("/v1/deployments/d/logs", headers),
        client->Get("/v1/deployments/d/runtime-logs", headers),
    };
    for (auto& res : results) {
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 401) << key;
      EXPECT_EQ(json::parse(res->body)["error"], "missing or invalid API key");
    }
  }
}

// Slugs are lower case, a run of other characters becomes one hyphen, and none is left at the end.
// "MY--APP!" therefore reduces to "my-app", which the first two cases have already led to, and
// gets the suffix -3.
TEST(Api, ProjectSlugsAreDerivedAndUnique) {
  Running emu;
  auto key = emu.Key();
  struct Case {
    const char* name;
    const char* slug;
  } cases[] = {{"My App", "my-app"},
               {"my app", "my-app-2"},
               {"MY--APP!", "my-app-3"},
               {"Other", "other"}};
  // The order of the cases matters: each suffix counts the projects created before it in this same
  // emulator.
  for (const auto& c : cases) {
    auto res = emu.Post("/v1/projects", {{"name", c.name}}, key);
    ASSERT_EQ(res->status, 201);
    auto project = json::parse(res->body);
    EXPECT_EQ(project["slug"], c.slug);
    EXPECT_EQ(project["name"], c.name);
    EXPECT_FALSE(project["id"].get<std::string>().empty());
  }
}

// Forty creates of one name from four threads. The slugs stay distinct only if the server finds a
// free slug and claims it in one step; otherwise two requests could both settle on the same
// suffix.
TEST(Api, ConcurrentCreatesKeepEverySlugDistinct) {
  Running emu;
  auto key = emu.Key();
  std::vector<std::string> slugs(40);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto res = emu.Post("/v1/projects", {{"name", "same"}}, key);
        // Each thread writes its own ten slots, for example t = 2 and i = 3 gives slot 23, so the
        // vector needs no lock. A failed create leaves an empty string.
        slugs[static_cast<std::size_t>(t * 10 + i)] =
            res && res->status == 201 ? json::parse(res->body)["slug"] : "";
      }
    });
  }
  // The slots may be read only after every writer has finished.
  for (auto& t : threads) {
    t.join();
  }
  std::set<std::string> distinct(slugs.begin(), slugs.end());
  // A single empty slot would still count as one of 40 distinct values, so the size alone is not
  // enough. Finding both "same" and "same-40" shows that the numbering ran to its end.
  EXPECT_EQ(distinct.size(), 40U);
  EXPECT_TRUE(distinct.contains("same") && distinct.contains("same-40"));
}

// Broken JSON, a body that is no object, and members of the wrong type or form are all 400. The
// 415 case carries a valid body, so only its content type can be the reason.
TEST(Api, BadRequestBodies) {
  Running emu;
  auto key = emu.Key();
  auto client = emu.Client();
  auto headers = Running::headers(key);
  struct Case {
    const char* path;
    const char* body;
    const char* type;
    int status;
  } cases[] = {
      {"/v1/projects", "{\"name\":", "application/json", 400},
      {"/v1/projects", "[]", "application/json", 400},
      {"/v1/projects", "{\"name\":3}", "application/json", 400},
      {"/v1/projects", "{\"name\":\"\"}", "application/json", 400},
      {"/v1/projects", "{\"name\":\"x\"}", "text/plain", 415},
      {"/v1/files/missing", "{\"hashes\":[\"abc\"]}", "application/json", 400},
      {"/v1/files/missing", "{\"hashes\":null}", "application/json", 400},
      {"/v1/files/upload-urls", "{\"hashes\":[1]}", "application/json", 400},
  };
  for (const auto& c : cases) {
    auto res = client->Post(c.path, headers, c.body, c.type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.path << " " << c.body;
    // Refusals must be JSON with an "error" member too, so that a client can read them all in the
    // same way.
    EXPECT_TRUE(json::parse(res->body).contains("error")) << res->body;
  }
}

TEST(Api, StorageAnswersMissingInRequestOrderAndChecksUploads) {
  Running emu;
  auto key = emu.Key();
  auto a = sha256Hex("a"), b = sha256Hex("b"), c = sha256Hex("c");
  // Only b is stored. The checks below rely on a and c being absent until the end of the test.
  upload(emu, key, "b");
  auto missing = emu.Post("/v1/files/missing", {{"hashes", {c, b, a}}}, key);
  EXPECT_EQ(json::parse(missing->body), (json{{"missing", {c, a}}}));

  // By default the upload addresses are relative to the API itself, in an object keyed by hash.
  auto urls = emu.Post("/v1/files/upload-urls", {{"hashes", {a, c}}}, key);
  EXPECT_EQ(json::parse(urls->body),
            (json{{"urls",
                   {{a, {{"url", "/v1/files/" + a}}},
                    {c, {{"url", "/v1/files/" + c}}}}}}));

  auto client = emu.Client();
  auto headers = Running::headers(key);
  // The body must hash to the name in the path; otherwise storage would hold contents under a
  // false address.
  auto wrong = client->Put("/v1/files/" + a, headers, "not a",
                           "application/octet-stream");
  EXPECT_EQ(wrong->status, 400);
  auto badHash =
      client->Put("/v1/files/xyz", headers, "a", "application/octet-stream");
  EXPECT_EQ(badHash->status, 400);
  // Sent in chunks, without a length.
  auto chunked = client->Put(
      "/v1/files/" + a, headers,
      [](std::size_t, httplib::DataSink& sink) {
        // The single byte "a" is the right content for this hash, so the missing length is the
        // only ground for the 400.
        sink.write("a", 1);
        sink.done();
        return true;
      },
      "application/octet-stream");
  EXPECT_EQ(chunked->status, 400);
  // None of the refused uploads may have left a file behind: a is still reported missing.
  missing = emu.Post("/v1/files/missing", {{"hashes", {a}}}, key);
  EXPECT_EQ(json::parse(missing->body)["missing"], json({a}));
}

// With absoluteUploads the URLs point to a second listener and carry their own permission. The
// test takes one URL apart, alters one part at a time to see it refused, then uses it unchanged.
TEST(Api, AbsoluteUploadUrlsAreSignedAndNeedNoKey) {
  auto options = testing::quickOptions();
  options.absoluteUploads = true;
  Running emu(options);
  auto key = emu.Key();
  auto hash = sha256Hex("hello");
  auto urls = emu.Post("/v1/files/upload-urls", {{"hashes", {hash}}}, key);
  std::string url = json::parse(urls->body)["urls"][hash]["url"];
  // http://127.0.0.1:PORT/upload/HASH?expires=SECONDS&signature=HEX
  auto slash = url.find('/', std::string("http://").size());
  ASSERT_NE(slash, std::string::npos) << url;
  std::string base = url.substr(0, slash);
  std::string path = url.substr(slash);
  ASSERT_TRUE(base.starts_with("http://127.0.0.1:")) << url;
  // The host is the same, so it is the port that must differ from that of the API.
  ASSERT_NE(base, emu.url());
  std::string prefix = "/upload/" + hash + "?expires=";
  auto signature = path.find("&signature=");
  ASSERT_TRUE(path.starts_with(prefix) && signature != std::string::npos)
      << url;
  EXPECT_TRUE(testing::allOf(
      path.substr(prefix.size(), signature - prefix.size()), "0123456789"));
  // The value is 64 characters long and nothing follows it: with the 11 of "&signature=" the rest
  // of the path measures 75.
  EXPECT_EQ(path.size() - signature, std::string("&signature=").size() + 64);
  auto uploads = emu.Client(base);
  auto tampered = path;
  // Always a real change: a final 0 becomes 1, and any other digit becomes 0.
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  EXPECT_EQ(uploads->Put(tampered, "hello", "application/octet-stream")->status,
            403);
  auto otherHash = path;
  // Swaps the hash but keeps the signature. The body "x" fits the new hash, so only a signature
  // that covers the hash can lead to this 403.
  otherHash.replace(std::string("/upload/").size(), 64, sha256Hex("x"));
  EXPECT_EQ(uploads->Put(otherHash, "x", "application/octet-stream")->status,
            403);
  // The URL is good here and the body wrong, hence 400 and not 403. The next PUT shows that a
  // refused body does not use up the URL.
  EXPECT_EQ(uploads->Put(path, "hellO", "application/octet-stream")->status,
            400);
  EXPECT_EQ(uploads->Put(path, "hello", "application/octet-stream")->status,
            200);
  auto missing = emu.Post("/v1/files/missing", {{"hashes", {hash}}}, key);
  EXPECT_EQ(json::parse(missing->body)["missing"], json::array());
  auto journal = emu.Journal()["requests"];
  // The last entry is the POST to the missing list just above, so the accepted PUT is the one
  // before it.
  const json& put = journal[journal.size() - 2];
  EXPECT_EQ(put["method"], "PUT");
  EXPECT_EQ(put["listener"], "uploads");
  EXPECT_EQ(put["status"], 200);
  // No key was sent, so the signature alone let the upload through.
  EXPECT_FALSE(put["headers"].contains("authorization"));
}

// Each 400 case breaks one rule of the request: exactly one of files and source, a known target,
// at least one file, no unknown members, absolute paths without "..", a hex hash, a whole size,
// and a size equal to that of the stored contents, which is 6 and not 7.
TEST(Api, DeploymentCreateChecksTheManifest) {
  Site s;
  upload(s.emu, s.key, "stored");
  auto stored = entry("stored", "text/plain");
  auto unstored = entry("unstored", "text/plain");
  struct Case {
    json body;
    int status;
  } cases[] = {
      {{{"files", {{"/a", stored}}},
        {"source", {{"/a", stored}}},
        {"target", "preview"}},
       400},
      {{{"target", "preview"}}, 400},
      {{{"files", {{"/a", stored}}}, {"target", "staging"}}, 400},
      {{{"files", json::object()}, {"target", "preview"}}, 400},
      {{{"files", {{"/a", stored}}}, {"target", "preview"}, {"extra", 1}}, 400},
      {{{"files", {{"a", stored}}}, {"target", "preview"}}, 400},
      {{{"files", {{"/x/../a", stored}}}, {"target", "preview"}}, 400},
      {{{"files", {{"/a", {{"h", "nothex"}, {"size", 6}, {"type", "t"}}}}},
        {"target", "preview"}},
       400},
      {{{"files", {{"/a", {{"h", stored["h"]}, {"size", 6.5}, {"type", "t"}}}}},
        {"target", "preview"}},
       400},
      {{{"files", {{"/a", {{"h", stored["h"]}, {"size", 7}, {"type", "t"}}}}},
        {"target", "preview"}},
       400},
      {{{"files", {{"/a", stored}, {"/b", unstored}, {"/c", unstored}}},
        {"target", "preview"}},
       422},
      {{{"files", {{"/a", stored}}}, {"target", "preview"}}, 201},
  };
  for (const auto& c : cases) {
    auto res = s.Deploy(c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.body;
    // The manifest is well formed here but names contents that are not stored, which is 422 rather
    // than 400. /b and /c share one hash, and it is listed once.
    if (c.status == 422) {
      EXPECT_EQ(json::parse(res->body)["missing"], json({unstored["h"]}));
    }
  }
  // The body is the one accepted above, so the 404 can only be about the project.
  auto unknown =
      s.emu.Post("/v1/projects/prj_nope/deployments",
                 {{"files", {{"/a", stored}}}, {"target", "preview"}}, s.key);
  EXPECT_EQ(unknown->status, 404);
}

TEST(Api, PrebuiltDeploymentIsServedListedAndPromoted) {
  Site s;
  // Two uploads are enough for the three files below, since /index.html and /docs/index.html name
  // the same contents.
  upload(s.emu, s.key, "<h1>home</h1>");
  upload(s.emu, s.key, "body{}");
  json files = {
      {"/index.html", entry("<h1>home</h1>", "text/html; charset=utf-8")},
      {"/docs/index.html", entry("<h1>home</h1>", "text/html; charset=utf-8")},
      {"/style.css", entry("body{}", "text/css")}};
  auto first =
      json::parse(s.Deploy({{"files", files}, {"target", "preview"}})->body);
  auto second =
      json::parse(s.Deploy({{"files", files}, {"target", "preview"}})->body);
  std::string id = first["id"], shortId = first["short_id"];
  EXPECT_EQ(id.size(), 26U);
  EXPECT_TRUE(testing::allOf(id, testing::kCrockford)) << id;
  EXPECT_EQ(shortId.size(), 7U);
  // Lower-case digits and letters without i, l, o and u.
  EXPECT_TRUE(testing::allOf(shortId, "0123456789abcdefghjkmnpqrstvwxyz"))
      << shortId;
  EXPECT_EQ(first["status"], "ready");
  EXPECT_EQ(first["target"], "preview");
  EXPECT_EQ(first["url"],
            s.emu.url() + "/d/" + first["short_id"].get<std::string>() + "/");

  auto list = json::parse(
      s.emu.Get("/v1/projects/" + s.project + "/deployments", s.key)->body);
  ASSERT_EQ(list.size(), 2U);
  EXPECT_EQ(list[0]["id"], second["id"]); // newest first
  EXPECT_EQ(list[1]["id"], first["id"]);

  auto site = s.emu.Client();
  std::string base = "/d/" + first["short_id"].get<std::string>();
  // A directory is served through its index.html with or without the final slash, and the type is
  // the one given in the manifest. For the 404 cases only the status is compared.
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string type;
  } cases[] = {
      {base + "/", 200, "<h1>home</h1>", "text/html; charset=utf-8"},
      {base + "/style.css", 200, "body{}", "text/css"},
      {base + "/docs/", 200, "<h1>home</h1>", "text/html; charset=utf-8"},
      {base + "/docs", 200, "<h1>home</h1>", "text/html; charset=utf-8"},
      {base + "/nope.txt", 404, "", ""},
      {"/d/zzzzzzz/", 404, "", ""},
      {"/p/site/", 404, "", ""}, // nothing in production yet
  };
  for (const auto& c : cases) {
    auto res = site->Get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(res->body, c.body) << c.path;
      EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.path;
    }
  }
  // The root of a site does need its slash: from /d/ID a browser would resolve a relative link
  // such as style.css to /d/style.css, outside the deployment.
  auto redirect = site->Get(base);
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(redirect->get_header_value("Location"), base + "/");

  auto promoted = s.emu.Client()->Post(
      "/v1/deployments/" + first["id"].get<std::string>() + "/promote",
      Running::headers(s.key));
  ASSERT_EQ(promoted->status, 200) << promoted->body;
  // Promotion changes the target of the same deployment and makes no new one, so the id stays.
  EXPECT_EQ(json::parse(promoted->body)["target"], "production");
  EXPECT_EQ(json::parse(promoted->body)["id"], first["id"]);
  // The production address answered 404 in the cases above, so this check has to come after the
  // promotion.
  EXPECT_EQ(site->Get("/p/site/style.css")->body, "body{}");
  auto unknown =
      s.emu.Client()->Post("/v1/deployments/01ZZZZZZZZZZZZZZZZZZZZZZZZ/promote",
                           Running::headers(s.key));
  EXPECT_EQ(unknown->status, 404);
}

TEST(Api, APostWithoutLengthHasNoBody) {
  // HTTP gives such a request no body, so the reply must come at once
  // rather than after the server has waited for a body until its read
  // time-out. The client library always sends a length, so this one is
  // written by hand.
  Site s;
  auto reply = testing::rawExchange(
      s.emu.url(),
      "POST /v1/deployments/01ZZZZZZZZZZZZZZZZZZZZZZZZ/promote HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\nAuthorization: Bearer " +
          s.key + "\r\nConnection: close\r\n\r\n");
  // The key is valid and the deployment unknown, so a 404 shows that the request got through to
  // the lookup without a body.
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 404")) << reply;
  auto journal = s.emu.Journal()["requests"];
  // Confirms that the request really arrived without a length; otherwise the test would prove
  // nothing.
  EXPECT_FALSE(journal.back()["headers"].contains("content-length"));
}

TEST(Api, UnknownRoutesAnswerJson) {
  Running emu;
  auto res = emu.Get("/v2/anything");
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(json::parse(res->body)["error"], "no route for GET /v2/anything");
}

TEST(Api, LargeJsonRepliesAreGzippedOnlyWhenGzipIsAccepted) {
  Running emu;
  auto key = emu.Key();
  json hashes = json::array();
  // A hundred hashes make a reply of about 6,700 bytes. Nothing is stored in this emulator, so the
  // missing list repeats the request.
  for (int i = 0; i < 100; ++i) {
    hashes.push_back(sha256Hex(std::to_string(i)));
  }
  const json many{{"hashes", hashes}};
  const json one{{"hashes", {hashes[0]}}};
  // The head of the reply to a POST of `body` to the missing list, sent
  // with `accept` as Accept-Encoding (none when empty).
  auto head = [&](const json& body, const std::string& accept) {
    std::string text = body.dump();
    // Sent by hand so that Accept-Encoding is exactly the text of the case, or absent altogether.
    auto reply = testing::rawExchange(
        emu.url(),
        "POST /v1/files/missing HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Authorization: Bearer " +
            key + "\r\nContent-Type: application/json\r\n" +
            (accept.empty() ? "" : "Accept-Encoding: " + accept + "\r\n") +
            "Content-Length: " + std::to_string(text.size()) +
            "\r\nConnection: close\r\n\r\n" + text);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply.substr(0, 200);
    // Keeps the line break of the last header, so every header can be searched for together with
    // its ending.
    return reply.substr(0, reply.find("\r\n\r\n") + 2);
  };
  struct Case {
    std::string accept;
    bool gzipped;
  };
  // Names match in any letter case, "*" covers gzip, and a weight of zero, written 0 or 0.0, is a
  // refusal even though the word gzip is there.
  for (const auto& c : std::vector<Case>{{"gzip", true},
                                         {"br, gzip, deflate", true},
                                         {"deflate, GZIP;q=0.5", true},
                                         {"*", true},
                                         {"", false},
                                         {"br", false},
                                         {"deflate", false},
                                         {"gzip;q=0", false},
                                         {"br, gzip; q=0.0", false}}) {
    auto got = head(many, c.accept);
    EXPECT_EQ(got.find("Content-Encoding: gzip\r\n") != std::string::npos,
              c.gzipped)
        << c.accept << "\n"
        << got;
    // Never brotli, the library's own choice for a client that offers it.
    EXPECT_EQ(got.find("Content-Encoding: br"), std::string::npos) << got;
    // Needed on uncompressed replies too, or a cache could hand one client's form to a client that
    // asked for another.
    EXPECT_NE(got.find("Vary: Accept-Encoding\r\n"), std::string::npos);
  }
  // A small reply is not worth compressing.
  EXPECT_EQ(head(one, "gzip").find("Content-Encoding"), std::string::npos);

  // Decoded, the compressed reply is the list itself.
  auto client = emu.Client();
  auto headers = Running::headers(key);
  headers.emplace("Accept-Encoding", "gzip");
  auto res = client->Post("/v1/files/missing", headers, many.dump(),
                          "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Encoding"), "gzip");
  EXPECT_EQ(json::parse(res->body), (json{{"missing", hashes}}));
}

} // namespace
} // namespace kmr::emulator
