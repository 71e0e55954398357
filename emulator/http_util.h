#pragma once

#include "emulator/service.h"

#include <cstdint>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Small pieces shared by the route handlers.
namespace kmr::emulator {

void replyJson(httplib::Response& res, int status, const nlohmann::json& body);
// For small records whose members go out in the order written.
void replyRecord(httplib::Response& res, int status,
                 const nlohmann::ordered_json& body);
// {"error": message} and, when given, "missing".
void replyError(httplib::Response& res, int status, std::string_view message,
                const std::vector<std::string>& missing = {});
void replyFailure(httplib::Response& res, const Failure& failure);

// The request body as a JSON object. With `requireJsonType` the request must
// say "application/json". Otherwise replies 400 (or 415) and gives nothing.
std::optional<nlohmann::json> jsonBody(const httplib::Request& req,
                                       httplib::Response& res,
                                       bool requireJsonType = true);

// The list of content hashes in `body[name]`; replies 400 and gives nothing
// unless it is an array of 64-digit lowercase hex strings.
std::optional<std::vector<std::string>>
hashList(const nlohmann::json& body, const char* name, httplib::Response& res);

// The token of an "Authorization: Bearer <token>" header, or "".
std::string bearerToken(const httplib::Request& req);

// The query parameter `name` as an integer of 0 or more: nothing when absent;
// replies 400 and sets `bad` when it is not such a number.
std::optional<std::int64_t> countParam(const httplib::Request& req,
                                       const char* name, httplib::Response& res,
                                       bool& bad);

// `text` with &, <, >, " and ' escaped for HTML.
std::string htmlEscape(std::string_view text);

} // namespace kmr::emulator
