// The test control API under /_emulator/. The service never uses this
// prefix; these routes need no key and are neither journaled nor subject to
// faults.
#include "emulator/http_util.h"
#include "emulator/routes.h"

namespace kmr::emulator {

// Each handler captures this and runs later on a server thread, so the Routes object must outlive
// the server it registers with.
void Routes::installControl(httplib::Server& api) {
  using Request = httplib::Request;
  using Response = httplib::Response;
  // This helper exists only while installControl runs, so it may capture by reference. The
  // handlers passed through it live on in the server and must not.
  auto control = [&](std::string_view method, const std::string& path,
                     Handler handler) {
    on(api, "", method, path, std::move(handler), Kind::Control);
  };
  control("GET", "/_emulator/journal", [this](const Request&, Response& res) {
    replyJson(res, 200, c_.journal.ToJson());
  });
  control("POST", "/_emulator/journal/reset",
          [this](const Request&, Response& res) {
            c_.journal.Reset();
            // An empty object is passed explicitly because a default nlohmann value would be sent
            // as null.
            replyJson(res, 200, nlohmann::json::object());
          });
  control("GET", "/_emulator/faults", [this](const Request&, Response& res) {
    replyJson(res, 200, c_.faults.ToJson());
  });
  control("POST", "/_emulator/faults",
          [this](const Request& req, Response& res) {
            // With exceptions switched off, a syntax error yields a discarded value, which becomes
            // a 400 here instead of an exception escaping the handler. An empty body is a syntax
            // error too.
            auto description = nlohmann::json::parse(req.body, nullptr, false);
            if (description.is_discarded()) {
              replyError(res, 400, "malformed JSON in the request body");
              return;
            }
            if (auto added = c_.faults.Add(description); !added) {
              replyError(res, 400, added.error());
              return;
            }
            // The reply is the whole fault list after the addition, in the same form as GET
            // /_emulator/faults.
            replyJson(res, 200, c_.faults.ToJson());
          });
  control("POST", "/_emulator/faults/reset",
          [this](const Request&, Response& res) {
            c_.faults.Reset();
            replyJson(res, 200, c_.faults.ToJson());
          });
  control("POST", "/_emulator/storage/drop",
          [this](const Request& req, Response& res) {
            std::vector<std::string> hashes; // none named: drop everything
            if (!req.body.empty()) {
              auto body = jsonBody(req, res, false);
              if (!body) {
                return;
              }
              if (body->contains("hashes")) {
                auto list = hashList(*body, "hashes", res);
                if (!list) {
                  return;
                }
                // Drop takes an empty vector to mean everything, so an explicitly empty list has
                // to stop here. A body of {"hashes": []} drops 0, while {} or no body at all drops
                // the whole store.
                if (list->empty()) {
                  replyJson(res, 200, {{"dropped", 0}});
                  return;
                }
                hashes = std::move(*list);
              }
            }
            replyJson(res, 200, {{"dropped", c_.service.Blobs().Drop(hashes)}});
          });
  // approve, deny and expire take {"user_code": ...}
  auto decide = [this](auto act) {
    // The returned handler holds its own copy of act, since decide's parameter is gone by the time
    // a request arrives.
    return [this, act](const Request& req, Response& res) {
      auto body = jsonBody(req, res, false);
      if (!body) {
        return;
      }
      auto it = body->find("user_code");
      // A missing or non-string code becomes the empty string and goes through the same lookup, so
      // it gets the 404 rather than a separate 400.
      std::string code =
          it != body->end() && it->is_string() ? it->get<std::string>() : "";
      if (!act(code)) {
        replyError(res, 404, "no waiting sign-in has the code " + code);
        return;
      }
      replyJson(res, 200, nlohmann::json::object());
    };
  };
  // This calls the same Decide as the approval page, so a test can stand in for the user's click
  // and the client's polling sees the result.
  control("POST", "/_emulator/approve", decide([this](const std::string& code) {
            return c_.auth.Decide(code, true);
          }));
  control("POST", "/_emulator/deny", decide([this](const std::string& code) {
            return c_.auth.Decide(code, false);
          }));
  control("POST", "/_emulator/expire", decide([this](const std::string& code) {
            return c_.auth.Expire(code);
          }));
  control("POST", "/_emulator/keys", [this](const Request& req, Response& res) {
    std::string name = "issued by the control API";
    if (!req.body.empty()) {
      auto body = jsonBody(req, res, false);
      if (!body) {
        return;
      }
      // The body and its name are both optional. A name of the wrong type leaves the default in
      // place instead of failing the request.
      if (auto it = body->find("name"); it != body->end() && it->is_string()) {
        name = it->get<std::string>();
      }
    }
    // No access token is needed here, unlike /api/auth/api-key/create, so tests can skip the
    // device sign-in.
    replyJson(res, 200, {{"key", c_.auth.IssueKey(name)}});
  });
}

} // namespace kmr::emulator
