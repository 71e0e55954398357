#include "manifest/content_types.h"

#include "platform/text.h"

#include <utility>

namespace kmr::manifest {

namespace {

using Pair = std::pair<std::string_view, std::string_view>;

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

TypeTable::TypeTable() {
  for (const auto& [extension, type] : kBuiltin) {
    types_.emplace(extension, type);
  }
}

TypeTable::TypeTable(
    std::span<const platform::mime::Registration> registrations)
    : TypeTable() {
  for (const auto& registration : registrations) {
    types_[registration.extension] = registration.type;
    types_[platform::text::toLower(registration.extension)] = registration.type;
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
  return "";
}

std::string_view extensionOf(std::string_view path) {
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
  if (std::string type = table.lookup(extension); !type.empty()) {
    return type;
  }
  return "application/octet-stream";
}

std::string ContentType(std::string_view path) {
  // Built once, on first use; C++ makes the initialisation thread-safe.
  static const TypeTable system(platform::mime::systemRegistrations());
  return contentTypeWith(system, path);
}

} // namespace kmr::manifest
