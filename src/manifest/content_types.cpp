/*
 * Chooses the content type of a path in three steps: a fixed list, then a table, then a general
 * default. The table starts from the built-in list and is overlaid with registrations, each of
 * which is first parsed and, for some text types, rewritten. The parsing helpers take their
 * string_view by reference and consume it from the front, so each call starts where the one before
 * stopped. The table of the system's registrations is built once and shared by later calls.
 */
#include "manifest/content_types.h"

#include "platform/text/text.h"

#include <map>
#include <utility>

namespace kmr::manifest {

namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// Accepts 0x21 to 0x7E without the separators, so blanks, control characters and bytes from 0x80
// up end a token.
bool isTokenChar(char c) {
  constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
  const auto byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte < 0x7F && kSpecials.find(c) == kSpecials.npos;
}

// The longest run of token characters at the front of `text`, removed from
// it.
std::string_view takeToken(std::string_view& text) {
  // When the first character is no token character, the result is empty and `text` stays as it
  // was; the callers treat that as a syntax error.
  std::size_t n = 0;
  while (n < text.size() && isTokenChar(text[n])) {
    ++n;
  }
  auto token = text.substr(0, n);
  text.remove_prefix(n);
  return token;
}

void skipBlanks(std::string_view& text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
}

// A parameter value: a token, or a quoted string with backslash escapes.
std::optional<std::string> takeValue(std::string_view& text) {
  if (text.empty() || text.front() != '"') {
    auto token = takeToken(text);
    if (token.empty()) {
      return std::nullopt;
    }
    return std::string(token);
  }
  // The scan starts behind the opening quote, and `text` moves on only once the closing quote is
  // found.
  std::string value;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '"') {
      text.remove_prefix(i + 1);
      return value;
    }
    // Stepping over the backslash appends the next character unseen by the quote test, so `"a\"b"`
    // yields `a"b` instead of ending early.
    if (text[i] == '\\' && i + 1 < text.size()) {
      ++i;
    }
    value += text[i];
  }
  return std::nullopt; // no closing quote
}

// The map sorts parameters by name, which gives format() its order; the order they were written in
// is lost.
struct MediaType {
  std::string type;                          // "type/subtype", lower-cased
  std::map<std::string, std::string> params; // names lower-cased
};

// "type/subtype" followed by "; name=value" parameters; trailing ";" allowed.
std::optional<MediaType> parseMediaType(std::string_view text) {
  text = platform::text::trimSpace(text);
  MediaType media;
  auto major = takeToken(text);
  // The slash must follow at once: "image /png" fails because the blank ends the token.
  if (major.empty() || text.empty() || text.front() != '/') {
    return std::nullopt;
  }
  text.remove_prefix(1);
  auto minor = takeToken(text);
  if (minor.empty()) {
    return std::nullopt;
  }
  media.type =
      platform::text::toLower(std::string(major) + "/" + std::string(minor));
  // Each round consumes one "; name=value". The text may end before or after a semicolon, but
  // anything other than a semicolon behind a value or the subtype is an error, as in "image/png
  // extra".
  for (;;) {
    skipBlanks(text);
    if (text.empty()) {
      return media;
    }
    if (text.front() != ';') {
      return std::nullopt;
    }
    text.remove_prefix(1);
    skipBlanks(text);
    if (text.empty()) {
      return media;
    }
    auto name = takeToken(text);
    // No blank may stand on either side of the equals sign: "a =1" fails here, and "a= 1" fails in
    // takeValue() with an empty token.
    if (name.empty() || text.empty() || text.front() != '=') {
      return std::nullopt;
    }
    text.remove_prefix(1);
    auto value = takeValue(text);
    if (!value) {
      return std::nullopt;
    }
    // Names are lower-cased before the insertion, so "A=1;a=2" counts as a repeat; emplace() then
    // reports false.
    if (!media.params.emplace(platform::text::toLower(name), std::move(*value))
             .second) {
      return std::nullopt; // the same parameter twice
    }
  }
}

// "type/subtype; a=1; b=2", parameters in name order, values quoted when
// they are not tokens.
std::string format(const MediaType& media) {
  std::string out = media.type;
  for (const auto& [name, value] : media.params) {
    out += "; ";
    out += name;
    out += '=';
    // An empty value is no token and has to be written as `""`, since takeValue() rejects a
    // missing value.
    bool token = !value.empty();
    for (char c : value) {
      token = token && isTokenChar(c);
    }
    if (token) {
      out += value;
      continue;
    }
    out += '"';
    // Puts back the backslashes that takeValue() removed, so the output parses to the same value.
    for (char c : value) {
      if (c == '"' || c == '\\') {
        out += '\\';
      }
      out += c;
    }
    out += '"';
  }
  return out;
}

// Answered before any table, by lower-cased extension: the service serves
// these exactly so, whatever the system has registered.
constexpr Pair kFixed[] = {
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

// The built-in list the table starts from. Its first nine extensions are
// also in kFixed, which answers them first, so their values here never reach
// a manifest.
constexpr Pair kBuiltin[] = {
    {".css", "text/css; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},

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
    {".pptx", "application/"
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

} // namespace

std::optional<std::string> acceptedType(std::string_view extension,
                                        std::string_view type) {
  auto media = parseMediaType(type);
  if (!media) {
    return std::nullopt;
  }
  // A registry that calls scripts plain text must not make browsers refuse
  // them.
  if (extension == ".js" &&
      (type == "text/plain" || type == "text/plain; charset=utf-8")) {
    return std::nullopt;
  }
  // The prefix test reads the type as registered, not the lower-cased copy: "Text/plain" is
  // returned unchanged. When a charset is added, format() rebuilds the whole text, so
  // "text/markdown;variant=GFM" becomes "text/markdown; charset=utf-8; variant=GFM".
  if (type.starts_with("text/") && !media->params.contains("charset")) {
    media->params.emplace("charset", "utf-8");
    return format(*media);
  }
  return std::string(type);
}

TypeTable::TypeTable() {
  for (const auto& [extension, type] : kBuiltin) {
    types_.emplace(extension, type);
  }
}

TypeTable::TypeTable(
    std::span<const platform::mime::Registration> registrations)
    : TypeTable() {
  for (const auto& registration : registrations) {
    auto type = acceptedType(registration.extension, registration.type);
    if (!type) {
      continue;
    }
    // Assignment replaces a built-in or earlier entry, so the last accepted registration wins.
    // Both spellings are stored because lookup() tries the given one first: after ".Foo", "a.Foo"
    // matches directly and "a.FOO" through ".foo". The copy has to come before the move, which
    // gives up the string.
    types_[registration.extension] = *type;
    types_[platform::text::toLower(registration.extension)] = std::move(*type);
  }
}

std::string TypeTable::lookup(std::string_view extension) const {
  if (auto it = types_.find(std::string(extension)); it != types_.end()) {
    return it->second;
  }
  if (auto it = types_.find(platform::text::toLower(extension));
      it != types_.end()) {
    return it->second;
  }
  // No stored type is empty, since an accepted one has a type and a subtype, so "" can stand for
  // unknown.
  return "";
}

std::string_view extensionOf(std::string_view path) {
  // Walks back from the end and stops at a slash, so "release-1.2/README" never reaches the dot of
  // its directory. `i` is one past the character looked at, which lets the unsigned index stop at
  // 0 without wrapping. The result is a view into `path` and must not outlive its characters.
  for (std::size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') {
      return path.substr(i - 1);
    }
  }
  return "";
}

std::string contentTypeWith(const TypeTable& table, std::string_view path) {
  const std::string_view extension = extensionOf(path);
  const std::string lower = platform::text::toLower(extension);
  for (const auto& [fixed, type] : kFixed) {
    if (lower == fixed) {
      return std::string(type);
    }
  }
  // The table gets the extension as spelled in the path, not `lower`, because an entry in that
  // exact spelling takes precedence.
  if (std::string type = table.lookup(extension); !type.empty()) {
    return type;
  }
  return "application/octet-stream";
}

// The table is const after its construction, so concurrent calls can read it without a lock.
// Registrations that change after the first call have no effect on this process.
std::string ContentType(std::string_view path) {
  // Built once, on first use; C++ makes the initialisation thread-safe.
  static const TypeTable system(platform::mime::systemRegistrations());
  return contentTypeWith(system, path);
}

} // namespace kmr::manifest
