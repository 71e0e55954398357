/*
 * Turns mime.types text into pairs of extension and type. The text is cut into lines and each line
 * into blank-separated views of it; the pairs copy those views, so the result outlives the text.
 * The file reader hands the first readable file to that parser.
 */
#include "platform/text/mime_types.h"

#include "platform/fs/files.h"

#include <utility>

namespace kmr::platform::mime {

namespace {

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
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

std::vector<Registration> parseMimeTypes(std::string_view text) {
  std::vector<Registration> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    text.remove_prefix(end == text.npos ? text.size() : end + 1);
    auto parts = fields(line);
    // A type alone registers nothing. front() is valid because fields() returns no empty views.
    if (parts.size() < 2 || parts[0].front() == '#') {
      continue;
    }
    for (std::size_t i = 1; i < parts.size(); ++i) {
      // Only a leading '#' counts: "a#b" stays an extension.
      if (parts[i].front() == '#') {
        break; // the rest of the line is a comment
      }
      std::string extension = "." + std::string(parts[i]);
      out.push_back(Registration{std::move(extension), std::string(parts[0])});
    }
  }
  return out;
}

std::vector<Registration>
readRegistrations(std::span<const std::string_view> files) {
  for (auto file : files) {
    if (auto text = os::readFile(file)) {
      // Ends the search even when this file yields no registrations.
      return parseMimeTypes(*text);
    }
  }
  return {};
}

} // namespace kmr::platform::mime
