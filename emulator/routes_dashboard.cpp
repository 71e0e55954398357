// The dashboard's side of the sign-in: the device code and token endpoints,
// key creation, and the small approval page at the verification address.
#include "emulator/http_util.h"
#include "emulator/routes.h"

#include <fmt/format.h>

namespace kmr::emulator {
namespace {

// The device grant's identifier from RFC 8628. deviceToken compares it exactly, so no other grant
// type is accepted.
constexpr std::string_view kGrantType =
    "urn:ietf:params:oauth:grant-type:device_code";

// An absent member and one that is not a string both give the empty string, so callers need a
// single empty() test. For example, {"client_id": 5} is refused just like {}.
std::string stringOr(const nlohmann::json& body, const char* name) {
  auto it = body.find(name);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

// The title is escaped here, but inner goes into the page as it is, because it carries markup.
// Callers must run htmlEscape on request text before putting it into inner.
void replyPage(httplib::Response& res, int status, std::string_view title,
               std::string_view inner) {
  res.status = status;
  res.set_content(fmt::format("<!doctype html>\n<html><head><meta "
                              "charset=\"utf-8\"><title>{0}</title></head>\n"
                              "<body><h1>{0}</h1>\n{1}\n</body></html>\n",
                              htmlEscape(title), inner),
                  "text/html; charset=utf-8");
}

} // namespace

// None of these handlers calls authorized(), because a client signing in has no API key yet.
// createKey asks for the access token from deviceToken instead.
void Routes::installDashboard(httplib::Server& api) {
  on(api, "api", "POST", "/api/auth/device/code",
     [this](const auto& req, auto& res) { deviceCode(req, res); });
  on(api, "api", "POST", "/api/auth/device/token",
     [this](const auto& req, auto& res) { deviceToken(req, res); });
  on(api, "api", "POST", "/api/auth/api-key/create",
     [this](const auto& req, auto& res) { createKey(req, res); });
  on(api, "api", "GET", "/device",
     [this](const auto& req, auto& res) { devicePage(req, res); });
  on(api, "api", "POST", "/device/approve",
     [this](const auto& req, auto& res) { deviceDecision(req, res, true); });
  on(api, "api", "POST", "/device/deny",
     [this](const auto& req, auto& res) { deviceDecision(req, res, false); });
}

// Starts a sign-in that continues on two sides. The client keeps device_code and polls deviceToken
// with it, while the user takes user_code to the page and decides there. c_.auth links the two.
void Routes::deviceCode(const httplib::Request& req, httplib::Response& res) {
  auto body = jsonBody(req, res);
  if (!body) {
    return;
  }
  // The client id only has to be a non-empty string; its value is not used further.
  if (stringOr(*body, "client_id").empty()) {
    replyError(res, 400, "invalid_request");
    return;
  }
  auto grant = c_.auth.StartDevice();
  auto page = c_.baseUrl + "/device";
  // The ordered JSON type keeps the fields in the order written here. The complete address carries
  // the code as ?code=, the parameter devicePage reads, so opening it skips the form for typing
  // the code.
  replyRecord(res, 200,
              nlohmann::ordered_json{{"device_code", grant.deviceCode},
                                     {"user_code", grant.userCode},
                                     {"verification_uri", page},
                                     {"verification_uri_complete",
                                      page + "?code=" + grant.userCode},
                                     {"expires_in", grant.expiresIn.count()},
                                     {"interval", grant.interval.count()}});
}

// The request's form is checked before PollToken, so a malformed poll never reaches the sign-in
// state. A missing device_code is passed on as an empty string and answered with whatever error
// PollToken gives.
void Routes::deviceToken(const httplib::Request& req, httplib::Response& res) {
  auto body = jsonBody(req, res);
  if (!body) {
    return;
  }
  if (stringOr(*body, "grant_type") != kGrantType) {
    replyError(res, 400, "unsupported_grant_type");
    return;
  }
  if (stringOr(*body, "client_id").empty()) {
    replyError(res, 400, "invalid_client");
    return;
  }
  // As the device grant has it: the pending and error states answer 400
  // with the word in "error".
  auto token = c_.auth.PollToken(stringOr(*body, "device_code"));
  if (!token) {
    replyError(res, 400, token.error());
    return;
  }
  replyJson(res, 200, {{"access_token", *token}, {"token_type", "Bearer"}});
}

// The order of checks sets the reply: a request with no token gets 401 even if its body is bad
// too, and a bad name gets 400 before the token is looked up.
void Routes::createKey(const httplib::Request& req, httplib::Response& res) {
  auto token = bearerToken(req);
  if (token.empty()) {
    replyError(res, 401, "an access token is required");
    return;
  }
  auto body = jsonBody(req, res);
  if (!body) {
    return;
  }
  auto name = stringOr(*body, "name");
  if (name.empty()) {
    replyError(res, 400, "\"name\" must be a non-empty string");
    return;
  }
  // The token is spent only by a request that is otherwise sound.
  auto key = c_.auth.CreateKey(token, name);
  if (!key) {
    replyError(res, 401, "the access token is unknown or already used");
    return;
  }
  replyJson(res, 200, {{"key", *key}});
}

// Shows one of three pages: a form asking for the code when none is given, a 404 when no sign-in
// waits for it, or the code with its two buttons. The first form uses GET on the same path, so
// submitting it comes back here with code set.
void Routes::devicePage(const httplib::Request& req, httplib::Response& res) {
  auto code = req.get_param_value("code");
  if (code.empty()) {
    replyPage(res, 200, "Sign in to Kelmora",
              "<form method=\"get\" action=\"/device\"><label>Code: <input "
              "name=\"code\" autofocus></label> <button>Continue</button>"
              "</form>");
    return;
  }
  if (!c_.auth.IsPending(code)) {
    // The code comes from the address, and replyPage does not escape inner, so it is escaped here.
    replyPage(res, 404, "Unknown code",
              fmt::format("<p>No sign-in is waiting for the code "
                          "<code>{}</code>; it may have expired.</p>",
                          htmlEscape(code)));
    return;
  }
  // Each button is a form of its own that posts the code in a hidden field, so deviceDecision
  // needs nothing remembered from this page. The action and label are fixed texts from the calls
  // below; only the code needs escaping.
  auto form = [&](std::string_view action, std::string_view label) {
    return fmt::format("<form method=\"post\" action=\"/device/{}\" "
                       "style=\"display:inline\"><input type=\"hidden\" "
                       "name=\"user_code\" value=\"{}\"><button>{}</button>"
                       "</form>",
                       action, htmlEscape(code), label);
  };
  replyPage(res, 200, "Sign in to Kelmora",
            fmt::format("<p>Check that your terminal shows this code:</p>\n"
                        "<p style=\"font-size:2em\"><code>{}</code></p>\n{} {}",
                        htmlEscape(code), form("approve", "Approve"),
                        form("deny", "Deny")));
}

// Serves both buttons, with approve fixed at registration. The HTTP library parses a URL-encoded
// form body into the request's parameters, which is why user_code is read like a query parameter.
void Routes::deviceDecision(const httplib::Request& req, httplib::Response& res,
                            bool approve) {
  auto code = req.get_param_value("user_code");
  // The page may have been open for a while, so its earlier IsPending check proves nothing now.
  // Decide's own result settles whether the decision counted.
  if (!c_.auth.Decide(code, approve)) {
    replyPage(res, 404, "Unknown code",
              "<p>No sign-in is waiting for this code; it may have expired "
              "or been decided already.</p>");
    return;
  }
  // This page only informs the user. The terminal learns the outcome from its next poll of
  // deviceToken.
  replyPage(res, 200, approve ? "Signed in" : "Sign-in denied",
            approve ? "<p>You can return to your terminal.</p>"
                    : "<p>The terminal will report that the sign-in was "
                      "denied.</p>");
}

} // namespace kmr::emulator
