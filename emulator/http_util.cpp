#include "emulator/http_util.h"

#include "emulator/ids.h"

#include <charconv>

namespace kmr::emulator {

void replyJson(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(
      body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
      "application/json");
}

void replyRecord(httplib::Response& res, int status,
                 const nlohmann::ordered_json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false,
                            nlohmann::ordered_json::error_handler_t::replace),
                  "application/json");
}

void replyError(httplib::Response& res, int status, std::string_view message,
                const std::vector<std::string>& missing) {
  nlohmann::json body{{"error", message}};
  if (!missing.empty()) {
    body["missing"] = missing;
  }
  replyJson(res, status, body);
}

void replyFailure(httplib::Response& res, const Failure& failure) {
  replyError(res, failure.status, failure.message, failure.missing);
}

std::optional<nlohmann::json> jsonBody(const httplib::Request& req,
                                       httplib::Response& res,
                                       bool requireJsonType) {
  if (requireJsonType &&
      req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
    replyError(res, 415,
               "the body must be JSON (Content-Type: application/json)");
    return std::nullopt;
  }
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  if (body.is_discarded()) {
    replyError(res, 400, "malformed JSON in the request body");
    return std::nullopt;
  }
  if (!body.is_object()) {
    replyError(res, 400, "the request body must be a JSON object");
    return std::nullopt;
  }
  return body;
}

std::optional<std::vector<std::string>>
hashList(const nlohmann::json& body, const char* name, httplib::Response& res) {
  auto it = body.find(name);
  if (it == body.end() || !it->is_array()) {
    replyError(res, 400,
               std::string("\"") + name + "\" must be an array of hashes");
    return std::nullopt;
  }
  std::vector<std::string> hashes;
  for (const auto& item : *it) {
    if (!item.is_string() || !isContentHash(item.get<std::string>())) {
      replyError(res, 400,
                 "bad hash " + item.dump() +
                     ": want 64 lowercase hex digits of a SHA-256");
      return std::nullopt;
    }
    hashes.push_back(item.get<std::string>());
  }
  return hashes;
}

std::string bearerToken(const httplib::Request& req) {
  auto value = req.get_header_value("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  if (value.size() <= kPrefix.size() || value.rfind(kPrefix, 0) != 0) {
    return "";
  }
  return value.substr(kPrefix.size());
}

std::optional<std::int64_t> countParam(const httplib::Request& req,
                                       const char* name, httplib::Response& res,
                                       bool& bad) {
  if (!req.has_param(name)) {
    return std::nullopt;
  }
  auto text = req.get_param_value(name);
  std::int64_t value = -1;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) {
    replyError(res, 400,
               std::string("\"") + name + "\" must be a number of 0 or more");
    bad = true;
    return std::nullopt;
  }
  return value;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    case '\'':
      out += "&#39;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

} // namespace kmr::emulator
