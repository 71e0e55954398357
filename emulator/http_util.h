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

// Sends the body of `res` the way a server configured for compressed JSON
// does (gzip at its fastest level, for JSON of 1 KiB or more): compressed
// when `req` accepts gzip, as it is otherwise. Every other body goes out as
// it is; the HTTP library would compress it by rules of its own, with brotli
// at its slowest level for any client that offers it (minutes for a large
// reply). Replies without a body (streams, 204) are left alone.
void encodeReply(const httplib::Request& req, httplib::Response& res);

// `text` with &, <, >, " and ' escaped for HTML.
std::string htmlEscape(std::string_view text);

} // namespace kmr::emulator
