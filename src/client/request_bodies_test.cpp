/*
 * Checks the streamed request bodies against the same JSON built in one string, and their stated
 * lengths against its size. Two reference writers build that string, and a manifest of awkward
 * names and sizes feeds the larger deployment cases. Bodies are mostly read through
 * detail::readBody, which rewinds first and fails when the bytes do not add up to the stated
 * length; the last test calls read itself to choose the buffer sizes.
 */
#include "client/request_bodies.h"
#include "platform/text/json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <iterator>
#include <span>
#include <string>
#include <vector>

namespace kmr::client {
namespace {

namespace json = platform::json;

// The deployment body as it was written before bodies were streamed: all of
// it in one string. The streamed body must stay byte for byte this.
std::string wholeDeploymentBody(const manifest::Manifest& files,
                                std::string_view kind,
                                std::string_view target) {
  std::string body = "{";
  json::appendString(body, kind);
  body += ":{";
  bool first = true;
  for (const manifest::Manifest::Entry entry : files) {
    const std::string_view path = entry.path;
    // The reference takes the hash as the text in a File, the streamed writer from the digest, so
    // the two reach it by different ways.
    const manifest::File file = entry.file();
    if (!first) {
      body += ',';
    }
    first = false;
    json::appendString(body, path);
    body += R"(:{"h":)";
    json::appendString(body, file.Hash);
    body += R"(,"size":)";
    // The number is written by fmt here and by to_chars in the streamed body, so each checks the
    // other.
    fmt::format_to(std::back_inserter(body), "{}", file.Size);
    body += R"(,"type":)";
    json::appendString(body, file.Type);
    body += '}';
  }
  body += "},";
  json::appendString(body, "target");
  body += ':';
  json::appendString(body, target);
  body += '}';
  return body;
}

// The writer sets the commas itself, which gives an independent check on those HashListPieces
// places by hand.
std::string wholeHashListBody(const std::vector<std::string>& hashes) {
  std::string body;
  json::Writer writer(body);
  writer.beginObject().key("hashes").beginArray();
  for (const auto& hash : hashes) {
    writer.string(hash);
  }
  writer.endArray().endObject();
  return body;
}

// Names and types that need escapes of every kind, bytes that are no UTF-8,
// sizes of every width, and enough entries to span many read buffers.
manifest::Manifest trickyManifest() {
  manifest::Manifest files;
  // The result of digestOf is dereferenced at once, so each hash passed in must be 64 hex digits.
  auto add = [&](std::string_view path, const std::string& hash,
                 std::int64_t size, std::string_view type) {
    files.append(path, type).fill(*manifest::digestOf(hash), size);
  };
  const std::string hash(64, 'e');
  add("/a\"b\\c", hash, 0, "text/plain; charset=utf-8");
  add("/<script>&amp;", std::string(64, '0'), -1, "text/html");
  add("/ctl\x01\x1f\x7f\n\t", hash, 9223372036854775807, "");
  add("/bad\xff\xc3(utf8", "09af" + std::string(60, '1'), 12, "a\xe2\x80\xa8z");
  add("/sep\xe2\x80\xa8\xe2\x80\xa9", hash, 1, "\xf0\x9f\x98\x80");
  add("/ok/\xc3\xa9t\xc3\xa9.txt", hash, 1234567, "text/plain");
  // Entry 1 is /dir1/file00001.dat with a hash ending in 1eef (7919) and size 977. At over 120
  // bytes an entry the body comes to more than half a million bytes, far beyond readBody's buffer
  // of 4096.
  for (int i = 0; i < 5000; ++i) {
    add(fmt::format("/dir{}/file{:05}.dat", i % 7, i),
        fmt::format("{:064x}", i * 7919), i * 977,
        i % 2 ? "application/octet-stream" : "image/png");
  }
  files.seal();
  return files;
}

// The whole text of a streamed body.
std::string bodyText(const platform::http::StreamBody& body) {
  // gtest evaluates the streamed message only when the expectation fails, so error() is not called
  // on a good result.
  auto read = detail::readBody(body);
  EXPECT_TRUE(read) << read.error().message();
  return read ? *read : "";
}

TEST(RequestBodies, HashListKeepsOrderAndRepeats) {
  // The list is a temporary and the body only points into it. It lives to the end of the full
  // expression, and by then bodyText has read everything.
  EXPECT_EQ(bodyText(hashListBody(std::vector<std::string>{"bb", "aa", "bb"})),
            R"({"hashes":["bb","aa","bb"]})");
  EXPECT_EQ(bodyText(hashListBody(std::vector<std::string>{})),
            R"({"hashes":[]})");
  EXPECT_EQ(bodyText(hashListBody(std::span<const manifest::Digest>{})),
            R"({"hashes":[]})");
}

TEST(RequestBodies, DeploymentCarriesTheManifestUnderItsKind) {
  const std::string h1(64, '1');
  const std::string h2(64, '2');
  const std::string h3(64, '3');
  // Listed out of order on purpose of the check below: the body must give /A, /a<&>.html, /b.txt,
  // as A (0x41) sorts before a (0x61). The size 5000000000 does not fit in 32 bits.
  const manifest::Manifest manifest = {
      {"/b.txt", {h2, 5000000000, "text/plain; charset=utf-8"}},
      {"/a<&>.html", {h1, 0, "text/html; charset=utf-8"}},
      {"/A", {h3, 7, "application/octet-stream"}},
  };
  EXPECT_EQ(bodyText(deploymentBody(manifest, "files", "production")),
            "{\"files\":{"
            R"("/A":{"h":")" +
                h3 +
                R"(","size":7,"type":"application/octet-stream"},)"
                R"("/a\u003c\u0026\u003e.html":{"h":")" +
                h1 +
                R"(","size":0,)"
                R"("type":"text/html; charset=utf-8"},)"
                R"("/b.txt":{"h":")" +
                h2 +
                R"(","size":5000000000,)"
                R"("type":"text/plain; charset=utf-8"}},)"
                R"("target":"production"})");
  const manifest::Manifest none;
  // Without entries the head is followed directly by the tail, with no comma inside the braces.
  EXPECT_EQ(bodyText(deploymentBody(none, "source", "a\"<b")),
            R"({"source":{},"target":"a\"\u003cb"})");
}

TEST(RequestBodies, DeploymentBodyIsTheWholeWritersBytes) {
  const auto tricky = trickyManifest();
  const manifest::Manifest empty;
  const manifest::Manifest one = {{"/x", {std::string(64, 'a'), 1, "t"}}};
  struct Case {
    const manifest::Manifest* files;
    std::string kind;
    std::string target;
  };
  const std::vector<Case> cases = {{&tricky, "files", "production"},
                                   {&tricky, "source", "pre\"view<"},
                                   {&empty, "files", "preview"},
                                   {&one, "source", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.target);
    const std::string want = wholeDeploymentBody(*c.files, c.kind, c.target);
    const auto body = deploymentBody(*c.files, c.kind, c.target);
    EXPECT_EQ(body.length, static_cast<std::int64_t>(want.size()));
    // Read twice: a body sent anew after a redirect starts over.
    for (int pass = 0; pass < 2; ++pass) {
      auto got = detail::readBody(body);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, want);
    }
  }
}

TEST(RequestBodies, HashListBodyIsTheWriterBytes) {
  std::vector<std::string> many;
  // The 3000 texts make 3000 * 66 + 2999 commas + 13 = 201012 bytes, which readBody takes in 50
  // reads, the last of 308, and one more to see the end.
  for (int i = 0; i < 3000; ++i) {
    many.push_back(fmt::format("{:064x}", i * 7919));
  }
  const std::vector<std::vector<std::string>> cases = {
      {}, {"only"}, {"b", "a", "b", "<&>\"\\\n"}, many};
  for (const auto& hashes : cases) {
    SCOPED_TRACE(hashes.size());
    const std::string want = wholeHashListBody(hashes);
    const auto body = hashListBody(hashes);
    EXPECT_EQ(body.length, static_cast<std::int64_t>(want.size()));
    auto got = detail::readBody(body);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want);
  }
}

// The list of digests is the writer's list of their hash texts.
TEST(RequestBodies, DigestListBodyIsTheWriterBytesOfTheTexts) {
  std::vector<manifest::Digest> digests;
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) {
    // The term with i % 3 makes the values jump, 0, 252653054, 505306108 and then 23757, so a body
    // that sorted its digests would not match.
    texts.push_back(fmt::format("{:064x}", i * 7919 + (i % 3) * 0xf0f0f0f));
    digests.push_back(*manifest::digestOf(texts.back()));
  }
  const std::string want = wholeHashListBody(texts);
  const auto body = hashListBody(digests);
  EXPECT_EQ(body.length, static_cast<std::int64_t>(want.size()));
  auto got = detail::readBody(body);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, want);
}

// Read in pieces of odd sizes, as curl may ask, the bytes are the same.
TEST(RequestBodies, PiecesOfAnySizeJoinToTheBody) {
  const auto tricky = trickyManifest();
  const std::string want = wholeDeploymentBody(tricky, "files", "preview");
  // One byte a call leaves the rest of a piece pending again and again, while 65536 gathers
  // hundreds of pieces in one call.
  for (std::size_t piece : {1u, 7u, 4096u, 65536u}) {
    SCOPED_TRACE(piece);
    auto body = deploymentBody(tricky, "files", "preview");
    std::string got;
    std::vector<char> buffer(piece);
    while (static_cast<std::int64_t>(got.size()) < body.length) {
      const auto n = body.read(buffer.data(), buffer.size());
      // A 0 would keep the loop running forever and a -1 would become a huge size in the append,
      // so either ends the test.
      ASSERT_GT(n, 0);
      got.append(buffer.data(), static_cast<std::size_t>(n));
    }
    // Past the last byte read must report the end with 0, not a failure with -1.
    EXPECT_EQ(body.read(buffer.data(), buffer.size()), 0);
    EXPECT_EQ(got, want);
  }
}

} // namespace
} // namespace kmr::client
