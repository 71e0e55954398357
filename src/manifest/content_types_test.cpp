#include "manifest/content_types.h"

#include <gtest/gtest.h>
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

TEST(ContentTypes, FixedTableAndBuiltInList) {
  const std::pair<std::string, std::string> cases[] = {
      // Fixed web types, answered before any table.
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "application/javascript"},
      {".mjs", "application/javascript"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      // The built-in list.
      {".ai", "application/postscript"},
      {".eps", "application/postscript"},
      {".ps", "application/postscript"},
      {".apk", "application/vnd.android.package-archive"},
      {".apng", "image/apng"},
      {".avif", "image/avif"},
      {".bin", "application/octet-stream"},
      {".com", "application/octet-stream"},
      {".exe", "application/octet-stream"},
      {".bmp", "image/bmp"},
      {".csv", "text/csv; charset=utf-8"},
      {".doc", "application/msword"},
      {".docx", "application/"
                "vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".ehtml", "text/html; charset=utf-8"},
      {".shtml", "text/html; charset=utf-8"},
      {".eml", "message/rfc822"},
      {".flac", "audio/flac"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".ico", "image/vnd.microsoft.icon"},
      {".ics", "text/calendar; charset=utf-8"},
      {".jfif", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".pjp", "image/jpeg"},
      {".pjpeg", "image/jpeg"},
      {".m4a", "audio/mp4"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".oga", "audio/ogg"},
      {".ogg", "audio/ogg"},
      {".opus", "audio/ogg"},
      {".ogv", "video/ogg"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".ppt", "application/vnd.ms-powerpoint"},
      {".pptx",
       "application/"
       "vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".rdf", "application/rdf+xml"},
      {".rtf", "application/rtf"},
      {".text", "text/plain; charset=utf-8"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".vtt", "text/vtt; charset=utf-8"},
      {".wav", "audio/wav"},
      {".webm", "audio/webm"},
      {".webp", "image/webp"},
      {".xbl", "text/xml; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".xsl", "text/xml; charset=utf-8"},
      {".xbm", "image/x-xbitmap"},
      {".xht", "application/xhtml+xml"},
      {".xhtml", "application/xhtml+xml"},
      {".xls", "application/vnd.ms-excel"},
      {".xlsx",
       "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".zip", "application/zip"},
  };
  const TypeTable builtin;
  for (const auto& [extension, want] : cases) {
    // The case of the extension never matters.
    for (const std::string& name :
         {"dir/file" + extension, "FILE" + upper(extension)}) {
      EXPECT_EQ(contentTypeWith(builtin, name), want) << name;
    }
  }
  EXPECT_EQ(std::size(cases), 9u + 55u);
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
      {".htaccess", "text/x-apache-conf"},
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
