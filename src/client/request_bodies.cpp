#include "client/request_bodies.h"

#include "platform/json.h"

#include <fmt/format.h>
#include <iterator>

namespace kmr::client {

namespace json = platform::json;

std::string hashListBody(const std::vector<std::string>& hashes) {
  std::string body;
  json::Writer writer(body);
  writer.beginObject().key("hashes").beginArray();
  for (const auto& hash : hashes) {
    writer.string(hash);
  }
  writer.endArray().endObject();
  return body;
}

// "files" and "source" both sort before "target", so the members stand in
// byte order.
std::string deploymentBody(const manifest::Manifest& files,
                           std::string_view kind, std::string_view target) {
  std::string body = "{";
  json::appendString(body, kind);
  body += ":{";
  bool first = true;
  for (const auto& [path, file] : files) {
    if (!first) {
      body += ',';
    }
    first = false;
    json::appendString(body, path);
    body += R"(:{"h":)";
    json::appendString(body, file.Hash);
    body += R"(,"size":)";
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

} // namespace kmr::client
