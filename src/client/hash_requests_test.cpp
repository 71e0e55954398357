#include "client/hash_requests.h"
#include "client/upload.h"
#include "platform/net/http.h"
#include "platform/system/sha256.h"
#include "platform/text/json.h"
#include "testing/fake_server.h"
#include "testing/temp_dir.h"

#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kmr::client {
namespace {

using kmr::testing::FakeServer;
constexpr std::size_t kMiB = 1024 * 1024;

// The texts of a reply {"<name>": [<text>, ...]}, read as events.
struct ListedTexts final : platform::json::Events {
  std::vector<std::string> texts;
  int depth = 0;
  bool value(platform::json::Kind kind, std::string_view text) override {
    if (depth == 2 && kind == platform::json::Kind::string) {
      texts.emplace_back(text);
    }
    return true;
  }
  bool beginObject() override { return ++depth, true; }
  bool key(std::string_view /*name*/) override { return true; }
  bool endObject() override { return --depth, true; }
  bool beginArray() override { return ++depth, true; }
  bool endArray() override { return --depth, true; }
};

TEST(HashRequests, ReplyLimitGrowsWithTheHashesSent) {
  const std::size_t fixed = platform::http::kMaxReplyBytes;
  EXPECT_EQ(hashReplyLimit(0, kMissingReplyPerHash), fixed);
  EXPECT_EQ(hashReplyLimit(1, kMissingReplyPerHash), fixed + kMiB);
  EXPECT_EQ(hashReplyLimit(8192, 128), fixed + kMiB);
  EXPECT_EQ(hashReplyLimit(8193, 128), fixed + 2 * kMiB);
  // A million hashes: the missing list (about 67 MB) and a million signed
  // URLs fit.
  EXPECT_GE(hashReplyLimit(1000000, kMissingReplyPerHash), 100 * kMiB);
  EXPECT_GE(hashReplyLimit(1000000, kUploadURLReplyPerHash), 2000000000u);
  // No overflow, however many.
  EXPECT_GE(hashReplyLimit(SIZE_MAX / 2, kUploadURLReplyPerHash), SIZE_MAX / 2);
}

// Replies to a hash list may pass the fixed limit of every reply as far as
// the list justifies, and no further.
TEST(HashRequests, ReplyBoundedByTheHashesSent) {
  // 300,000 hashes: the reply naming them all missing is about 20 MB; with
  // 16 MB of white space it passes the fixed 32 MiB limit.
  std::vector<std::string> many;
  many.reserve(300000);
  for (std::size_t i = 0; i < 300000; ++i) {
    many.push_back(fmt::format("{:064x}", i));
  }
  const std::vector<std::string> one = {many.front()};
  const std::string padding(16 * kMiB, ' ');
  const std::string oversized(34 * kMiB, ' ');

  FakeServer server;
  std::string reply;
  bool chunked = false; // sent in pieces of 1 MiB, no length stated
  server.raw().Post("/v1/files/missing", [&](const httplib::Request&,
                                             httplib::Response& res) {
    if (!chunked) {
      res.set_content(reply, "application/json");
      return;
    }
    res.set_chunked_content_provider(
        "application/json", [&](std::size_t offset, httplib::DataSink& sink) {
          if (offset < reply.size()) {
            sink.write(reply.data() + offset,
                       std::min(kMiB, reply.size() - offset));
          } else {
            sink.done();
          }
          return true;
        });
  });
  server.start();
  Client c = NewClient(server.url(), "key");

  auto missingList = [](const std::vector<std::string>& hashes) {
    std::string text = R"({"missing":[)";
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      text += i == 0 ? "\"" : ",\"";
      text += hashes[i];
      text += '"';
    }
    return text + "]}";
  };
  struct Case {
    std::string name;
    const std::vector<std::string>* sent;
    std::string reply;
    std::string error; // empty: the reply is read
  };
  const std::string listed = missingList(many);
  const std::string cut =
      "Post \"" + server.url() + "/v1/files/missing\": reply body larger than ";
  const std::vector<Case> cases = {
      {"all missing, padded past 32 MiB", &many, padding + missingList(many),
       ""},
      {"one hash, 34 MiB answer", &one, oversized + missingList(one),
       cut + "33 MiB"},
      {"many hashes, more than they justify", &many,
       std::string(hashReplyLimit(many.size(), kMissingReplyPerHash) + 1, ' ') +
           "{}",
       cut + fmt::format("{} MiB",
                         hashReplyLimit(many.size(), kMissingReplyPerHash) /
                             kMiB)},
      // The reply is parsed as it arrives, and the parse ends at its first
      // error; the rest is still counted against the limit.
      {"one hash, broken at once, 34 MiB answer", &one, "{]" + oversized,
       cut + "33 MiB"},
      {"one hash, a bad byte cut short, 34 MiB answer", &one,
       missingList(one) + "\xe2\x82" + oversized, cut + "33 MiB"},
      {"all missing, bad bytes, a syntax error past 32 MiB", &many,
       padding + "{\"x\":\"\xff\xe2\x82\"," +
           listed.substr(1, listed.size() - 2) + " x}",
       "invalid character 'x' after object key:value pair"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    reply = t.reply;
    ListedTexts texts;
    auto sent =
        postHashList(c, platform::Context(), "/v1/files/missing", *t.sent,
                     kMissingReplyPerHash, [&]() -> platform::json::Events& {
                       return texts = ListedTexts{};
                     });
    const std::vector<std::string>& missing = texts.texts;
    if (t.error.empty()) {
      ASSERT_TRUE(sent) << sent.error().message();
      EXPECT_EQ(missing, *t.sent);
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().message(), t.error);
      // A reply whose stated length passes the limit is not parsed at all
      // (a syntax error comes after the events before it).
      if (t.error.starts_with(cut)) {
        EXPECT_TRUE(missing.empty());
      }
    }
  }
  // Without a stated length the reply is parsed as it arrives; its first
  // error ends the parse, but the rest is still read and counted, so a
  // reply past its limit fails as such, as when replies were read whole.
  chunked = true;
  for (const auto& t : cases) {
    if (t.reply.size() > 64 * kMiB) {
      continue; // the limit of pieces is seen with the smaller ones
    }
    SCOPED_TRACE("chunked: " + t.name);
    reply = t.reply;
    ListedTexts texts;
    auto sent =
        postHashList(c, platform::Context(), "/v1/files/missing", *t.sent,
                     kMissingReplyPerHash, [&]() -> platform::json::Events& {
                       return texts = ListedTexts{};
                     });
    if (t.error.empty()) {
      ASSERT_TRUE(sent) << sent.error().message();
      EXPECT_EQ(texts.texts, *t.sent);
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().message(), t.error);
    }
  }
  chunked = false;
  // The request itself: the hashes in their order, stated length.
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().header("Content-Type"), "application/json");
  EXPECT_EQ(requests.back().header("Authorization"), "Bearer key");
  EXPECT_FALSE(requests.back().hasHeader("Transfer-Encoding"));
}

// The upload-URL reply too may pass 32 MiB for a hash list that justifies
// it; past its own limit the run fails before anything is uploaded.
TEST(HashRequests, UploadURLReplyBoundedByTheHashesSent) {
  kmr::testing::TempDir dir;
  dir.write("a.txt", "contents");
  const std::string hash = platform::sha256Hex("contents");
  const std::string urls = R"({"urls":{")" + hash + R"(":{"url":"/put/a"}}})";
  FakeServer server;
  std::string reply;
  server.raw().Post("/v1/files/upload-urls",
                    [&](const httplib::Request&, httplib::Response& res) {
                      res.set_content(reply, "application/json");
                    });
  server.raw().Put("/put/a",
                   [](const httplib::Request&, httplib::Response&) {});
  server.start();
  Client c = NewClient(server.url(), "key");
  const PathMap paths = {{hash, (dir.path() / "a.txt").string()}};

  reply = std::string(32 * kMiB + 512 * 1024, ' ') + urls;
  auto sent = upload(c, platform::Context(), {hash}, paths);
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests().back().body, "contents");

  reply = std::string(33 * kMiB, ' ') + urls;
  sent = upload(c, platform::Context(), {hash}, paths);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(),
            "Post \"" + server.url() +
                "/v1/files/upload-urls\": reply body larger than 33 MiB");
  EXPECT_EQ(server.requests().size(), 3u);
}

// Every other reply keeps the fixed limit, however large the request.
TEST(HashRequests, OtherRepliesKeepTheFixedLimit) {
  FakeServer server;
  const std::string big(33 * kMiB, ' ');
  server.raw().Get("/v1/projects",
                   [&](const httplib::Request&, httplib::Response& res) {
                     res.set_content(big + "{}", "application/json");
                   });
  server.start();
  Client c = NewClient(server.url(), "key");
  auto sent = c.do_(
      platform::Context(), "GET", "/v1/projects", nullptr,
      [](const platform::json::Value&) -> platform::Status { return {}; });
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(),
            "Get \"" + server.url() +
                "/v1/projects\": reply body larger than 32 MiB");
}

} // namespace
} // namespace kmr::client
