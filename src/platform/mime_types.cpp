/*
 * Turns lines of the form "type/subtype ext ext ..." into pairs of a file extension and a media
 * type. readRegistrations picks the text, parseMimeTypes cuts it into lines and fields, and
 * acceptedType decides for each extension whether the type is kept and how it is spelled. The
 * small parsers beneath share one convention: they take a string_view by reference and cut what
 * they consumed off its front, so the order of calls in parseMediaType is the grammar. A malformed
 * type costs only its own line; later lines are still read.
 */
#include "platform/mime_types.h"

#include "platform/os.h"
#include "platform/text.h"

#include <map>

namespace kmr::platform::mime {

namespace {

bool isTokenChar(char c) {
  constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
  const auto byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte < 0x7F && kSpecials.find(c) == kSpecials.npos;
}

// The longest run of token characters at the front of `text`, removed from
// it.
std::string_view takeToken(std::string_view& text) {
  // With no token at the front the result is empty and `text` stays as it was; callers take that
  // as a syntax error.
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
  // An unquoted value needs at least one character, so "a=" fails, while a quoted one may be
  // empty.
  if (text.empty() || text.front() != '"') {
    auto token = takeToken(text);
    if (token.empty()) {
      return std::nullopt;
    }
    return std::string(token);
  }
  std::string value;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '"') {
      text.remove_prefix(i + 1);
      return value;
    }
    // The character after a backslash is taken literally, so an escaped quote does not end the
    // value.
    if (text[i] == '\\' && i + 1 < text.size()) {
      ++i;
    }
    value += text[i];
  }
  return std::nullopt; // no closing quote
}

struct MediaType {
  std::string type;                          // "type/subtype", lower-cased
  std::map<std::string, std::string> params; // names lower-cased
};

// "type/subtype" followed by "; name=value" parameters; trailing ";" allowed.
std::optional<MediaType> parseMediaType(std::string_view text) {
  text = text::trimSpace(text);
  MediaType media;
  auto major = takeToken(text);
  if (major.empty() || text.empty() || text.front() != '/') {
    return std::nullopt;
  }
  text.remove_prefix(1);
  auto minor = takeToken(text);
  if (minor.empty()) {
    return std::nullopt;
  }
  media.type = text::toLower(std::string(major) + "/" + std::string(minor));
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
    // No blanks are allowed around "=": in "a =1" the token stops at the blank and this test
    // fails.
    if (name.empty() || text.empty() || text.front() != '=') {
      return std::nullopt;
    }
    text.remove_prefix(1);
    auto value = takeValue(text);
    if (!value) {
      return std::nullopt;
    }
    // Names are lower-cased before the insert, so "A=1;a=2" counts as a duplicate too.
    if (!media.params.emplace(text::toLower(name), std::move(*value)).second) {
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
    // An empty value is no token; it is written as "" in quotes, which takeValue can read back.
    bool token = !value.empty();
    for (char c : value) {
      token = token && isTokenChar(c);
    }
    if (token) {
      out += value;
      continue;
    }
    out += '"';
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

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // '\r' counts as blank, so lines ending in "\r\n" leave no stray character on their last field.
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
  };
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) {
      ++i;
    }
    std::size_t start = i;
    while (i < line.size() && !blank(line[i])) {
      ++i;
    }
    if (i > start) {
      out.push_back(line.substr(start, i - start));
    }
  }
  return out;
}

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
  // The prefix test reads `type` as written, but the parameter lookup uses lower-cased names, so
  // "Charset=x" is found. Only this branch respells the type: "text/HTML" becomes "text/html;
  // charset=utf-8".
  if (type.starts_with("text/") && !media->params.contains("charset")) {
    media->params.emplace("charset", "utf-8");
    return format(*media);
  }
  return std::string(type);
}

std::vector<Registration> parseMimeTypes(std::string_view text) {
  std::vector<Registration> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    // The last line may lack a newline: `end` is then npos, and the whole rest is taken and
    // removed.
    text.remove_prefix(end == text.npos ? text.size() : end + 1);
    auto parts = fields(line);
    // The size test comes first because a blank line has no parts[0]. Fields are never empty, so
    // front() has a character to read.
    if (parts.size() < 2 || parts[0].front() == '#') {
      continue;
    }
    for (std::size_t i = 1; i < parts.size(); ++i) {
      if (parts[i].front() == '#') {
        break; // the rest of the line is a comment
      }
      std::string extension = "." + std::string(parts[i]);
      // Asked anew for each extension, since the answer can differ within one line: "text/plain js
      // txt" registers only ".txt".
      if (auto type = acceptedType(extension, parts[0])) {
        out.push_back(Registration{std::move(extension), std::move(*type)});
      }
    }
  }
  return out;
}

std::vector<Registration>
readRegistrations(std::span<const std::string_view> files) {
  // The first file that can be read decides, even if it yields no registrations; later files are
  // not merged in.
  for (auto file : files) {
    if (auto text = os::readFile(file)) {
      return parseMimeTypes(*text);
    }
  }
  return {};
}

} // namespace kmr::platform::mime
