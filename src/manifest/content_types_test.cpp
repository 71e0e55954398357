#include "manifest/content_types.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace kmr::manifest {
namespace {

using platform::mime::Registration;

std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return text;
}

TEST(ContentTypes, ExtensionOfTheLastElement) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/b.txt", ".txt"}, {"archive.tar.gz", ".gz"},
      {"Makefile", ""},    {"release-1.2/README", ""},
      {"name.", "."},      {".htaccess", ".htaccess"},
      {"dir.d/x.Y", ".Y"}, {"", ""},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(extensionOf(path), want) << path;
  }
}

TEST(ContentTypes, AcceptedRegistrations) {
  struct Case {
    std::string extension;
    std::string type;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {".png", "image/png", "image/png"},
      {".PNG", "Image/PNG", "Image/PNG"}, // non-text types are kept as written
      {".txt", "text/plain", "text/plain; charset=utf-8"},
      {".htm", "text/HTML", "text/html; charset=utf-8"},
      {".csv", "text/csv; charset=latin1", "text/csv; charset=latin1"},
      {".md", "text/markdown;variant=GFM",
       "text/markdown; charset=utf-8; variant=GFM"},
      {".q", "text/x;note=\"a b\"", "text/x; charset=utf-8; note=\"a b\""},
      {".T", "Text/plain", "Text/plain"}, // the "text/" test is exact
      {".js", "text/plain", std::nullopt},
      {".js", "text/plain; charset=utf-8", std::nullopt},
      {".js", "text/javascript", "text/javascript; charset=utf-8"},
      {".mjs", "text/plain", "text/plain; charset=utf-8"},
      {".x", "image", std::nullopt},
      {".x", "image/", std::nullopt},
      {".x", "/png", std::nullopt},
      {".x", "image/png extra", std::nullopt},
      {".x", "text/plain;charset", std::nullopt},
      {".x", "text/plain;a=1;a=2", std::nullopt},
      {".x", "text/plain;a=\"open", std::nullopt},
      {".x", "image/png;", "image/png;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extension + " " + c.type);
    EXPECT_EQ(acceptedType(c.extension, c.type), c.want);
  }
}

// The fixed web types are the service's contract: they are answered before
// any table, whatever the built-in list or the system says, in any letter
// case.
TEST(ContentTypes, FixedWebTypesComeFirst) {
  const std::pair<std::string, std::string> fixed[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "application/javascript"},
      {".mjs", "application/javascript"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  std::vector<Registration> others;
  for (const auto& [extension, type] : fixed) {
    others.push_back({extension, "application/x-other"});
    others.push_back({upper(extension), "application/x-other"});
  }
  const TypeTable builtin;
  const TypeTable registered(others);
  for (const auto& [extension, want] : fixed) {
    for (const std::string& name :
         {"dir/file" + extension, "FILE" + upper(extension)}) {
      EXPECT_EQ(contentTypeWith(builtin, name), want) << name;
      EXPECT_EQ(contentTypeWith(registered, name), want) << name;
    }
  }
}

// A few entries of the built-in list: what it answers when the system knows
// nothing, in any letter case, text types with their charset.
TEST(ContentTypes, BuiltInListWithoutTheSystem) {
  const std::pair<std::string, std::string> cases[] = {
      {"photo.jpg", "image/jpeg"},
      {"PHOTO.JPG", "image/jpeg"},
      {"logo.Png", "image/png"},
      {"doc.pdf", "application/pdf"},
      {"data.csv", "text/csv; charset=utf-8"},
      {"feed.xml", "text/xml; charset=utf-8"},
      {"clip.webm", "audio/webm"},
      {"app.exe", "application/octet-stream"},
  };
  const TypeTable builtin;
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(contentTypeWith(builtin, path), want) << path;
  }
}

// The system's registrations pass the same rules on their way into the
// table: a type that is no media type leaves the entry as it was, and a text
// type gains charset=utf-8.
TEST(ContentTypes, RegistrationsAreJudgedBeforeTheyOverlay) {
  const std::vector<Registration> registrations = {
      {".png", "not a type"},               // ignored: the built-in entry stays
      {".md", "text/markdown"},             // new, with the charset default
      {".csv", "text/csv; charset=latin1"}, // its own charset kept
      {".bad", "image/"},                   // ignored: nothing known
  };
  const TypeTable table(registrations);
  const std::pair<std::string, std::string> cases[] = {
      {"logo.png", "image/png"},
      {"README.md", "text/markdown; charset=utf-8"},
      {"data.csv", "text/csv; charset=latin1"},
      {"x.bad", "application/octet-stream"},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(contentTypeWith(table, path), want) << path;
  }
}

TEST(ContentTypes, FallBackToOctetStream) {
  const TypeTable builtin;
  for (const char* path : {"Makefile", "release-1.2/README", "name.",
                           ".htaccess", "x.unregistered"}) {
    EXPECT_EQ(contentTypeWith(builtin, path), "application/octet-stream")
        << path;
  }
}

TEST(ContentTypes, RegistrationsOverlayTheBuiltInListButNotTheFixedTable) {
  const std::vector<Registration> registrations = {
      {".webm", "video/webm"},             // replaces a built-in entry
      {".Foo", "application/x-foo"},       // new; kept as registered too
      {".html", "text/plain"},             // the fixed table still wins
      {".htaccess", "text/x-apache-conf"}, // a name that is all extension
      {".webm", "video/x-later"},          // the later registration wins
  };
  const TypeTable table(registrations);
  const std::pair<std::string, std::string> cases[] = {
      {"clip.webm", "video/x-later"},
      {"clip.WEBM", "video/x-later"},
      {"a.Foo", "application/x-foo"},
      {"a.FOO", "application/x-foo"},
      {"a.foo", "application/x-foo"},
      {"index.html", "text/html; charset=utf-8"},
      {".htaccess", "text/x-apache-conf; charset=utf-8"},
      {"logo.PNG", "image/png"},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(contentTypeWith(table, path), want) << path;
  }
}

TEST(ContentTypes, SystemTableKeepsTheFixedAnswers) {
  EXPECT_EQ(ContentType("INDEX.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(ContentType("app.js"), "application/javascript");
  EXPECT_EQ(ContentType("x.kmr-unregistered"), "application/octet-stream");
  EXPECT_EQ(ContentType("Makefile"), "application/octet-stream");
}

} // namespace
} // namespace kmr::manifest
