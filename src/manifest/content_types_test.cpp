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

// What the service is told for a file, with no registration of the system
// and with one for every extension below: the web types the service relies
// on (HTML, scripts, styles, JSON, SVG, text, WebAssembly) win over any
// registration, in any letter case; the rest of the built-in list yields to
// the system's registrations.
TEST(ContentTypes, WebTypesWinOverRegistrations) {
  struct Case {
    std::string path;
    std::string want; // without registrations
    bool fixed;       // the same whatever the system registers
  };
  const Case cases[] = {
      {"INDEX.HTML", "text/html; charset=utf-8", true},
      {"docs/old.htm", "text/html; charset=utf-8", true},
      // Not the JavaScript type of the built-in list.
      {"app.js", "application/javascript", true},
      {"lib/mod.MJS", "application/javascript", true},
      {"site.Css", "text/css; charset=utf-8", true},
      {"data.json", "application/json", true},
      {"logo.svg", "image/svg+xml", true},
      {"notes.txt", "text/plain; charset=utf-8", true},
      {"main.wasm", "application/wasm", true},
      {"logo.PNG", "image/png", false},
      {"photo.jpeg", "image/jpeg", false},
      {"archive.tar.gz", "application/gzip", false},
      {"doc.pdf", "application/pdf", false},
      {"data.csv", "text/csv; charset=utf-8", false},
      {"feed.xml", "text/xml; charset=utf-8", false},
      {"clip.webm", "audio/webm", false}, // audio, not video
      {"app.exe", "application/octet-stream", false},
      {"page.shtml", "text/html; charset=utf-8", false},
  };
  std::vector<Registration> everything;
  for (const auto& c : cases) {
    const std::string extension(extensionOf(c.path));
    everything.push_back({extension, "application/x-other"});
    everything.push_back({upper(extension), "application/x-other"});
  }
  const TypeTable builtin;
  const TypeTable registered(everything);
  for (const auto& c : cases) {
    EXPECT_EQ(contentTypeWith(builtin, c.path), c.want) << c.path;
    EXPECT_EQ(contentTypeWith(registered, c.path),
              c.fixed ? c.want : "application/x-other")
        << c.path;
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
