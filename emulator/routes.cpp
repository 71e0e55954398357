/*
 * Binds URL patterns to handlers and wraps them in the steps they share. A request first passes
 * the wrapper made by `on`, which reads the body for methods other than GET; `serve` then journals
 * it, applies scripted faults and calls the handler, and the reply is encoded last. Control routes
 * go straight from the wrapper to their handler. Journal, faults, stopper and service come from
 * the one RouteContext, and the wrappers capture `this`, so the Routes object must outlive the
 * servers' use of them.
 */
#include "emulator/routes.h"

#include "emulator/http_util.h"
#include "emulator/ids.h"

#include <cctype>

namespace kmr::emulator {
namespace {

std::string lower(std::string text) {
  for (char& c : text) {
    // tolower is undefined for negative values other than EOF, which a plain char may hold.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

} // namespace

// httplib takes the first pattern that matches, in the order of registration, so the catch-all
// fallback has to come last on each server.
void Routes::Install(httplib::Server& api, httplib::Server* uploads) {
  installControl(api);
  installDashboard(api);
  installApi(api);
  installStreams(api);
  installSites(api);
  installFallback(api, "api");
  if (uploads != nullptr) {
    on(
        *uploads, "uploads", "PUT", R"(/upload/([^/]+))",
        [this](const auto& req, auto& res) { putFile(req, res, true); },
        Kind::Upload);
    installFallback(*uploads, "uploads");
  }
}

void Routes::on(httplib::Server& server, const std::string& listener,
                std::string_view method, const std::string& pattern,
                Handler handler, Kind kind) {
  // The lambda outlives this call inside the server, hence the copies of listener and handler.
  auto run = [this, listener, kind, handler = std::move(handler)](
                 const httplib::Request& req, httplib::Response& res) {
    if (kind == Kind::Control) {
      handler(req, res);
    } else {
      serve(listener, req, res, handler);
    }
    encodeReply(req, res);
  };
  if (method == "GET") {
    server.Get(pattern, run);
    return;
  }
  // The library would wait for the end of the connection to read a body
  // sent without Content-Length (a POST without body, for one); HTTP says
  // such a request has no body, so the handlers read bodies themselves.
  auto reading = [this, kind, run](const httplib::Request& req,
                                   httplib::Response& res,
                                   const httplib::ContentReader& reader) {
    // Counted before the body is read, so a slow upload is in flight while its bytes arrive;
    // Finish ends the count on return and on an exception alike.
    Journal* upload = kind == Kind::Upload ? &c_.journal : nullptr;
    if (upload != nullptr) {
      upload->UploadStarted();
    }
    struct Finish {
      Journal* journal;
      ~Finish() {
        if (journal != nullptr) {
          journal->UploadFinished();
        }
      }
    } finish{upload};
    httplib::Request full = req;
    if (req.has_header("Content-Length") ||
        req.get_header_value("Transfer-Encoding").find("chunked") !=
            std::string::npos) {
      reader([&full](const char* data, std::size_t size) {
        full.body.append(data, size);
        return true;
      });
    }
    // What the library does for the bodies it reads: form fields become
    // parameters (the approval page posts a form).
    if (req.get_header_value("Content-Type")
            .starts_with("application/x-www-form-urlencoded")) {
      httplib::detail::parse_query_text(full.body, full.params);
    }
    run(full, res);
  };
  if (method == "POST") {
    server.Post(pattern, reading);
  } else if (method == "PUT") {
    server.Put(pattern, reading);
  } else if (method == "PATCH") {
    server.Patch(pattern, reading);
  } else {
    server.Delete(pattern, reading);
  }
}

void Routes::serve(const std::string& listener, const httplib::Request& req,
                   httplib::Response& res, const Handler& handler) {
  if (req.path.starts_with("/_emulator/")) {
    handler(req, res); // an unknown control route: not the service's business
    return;
  }
  JournalEntry entry;
  entry.listener = listener;
  entry.method = req.method;
  entry.target = req.target;
  for (const auto& [name, value] : req.headers) {
    // The library adds these itself; they were not sent by the client.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" ||
        name == "LOCAL_ADDR" || name == "LOCAL_PORT") {
      continue;
    }
    entry.headers.emplace_back(lower(name), value);
  }
  entry.bodyLength = req.body.size();
  entry.bodySha256 = sha256Hex(req.body);
  entry.timeMs = unixMs();
  entry.peer = req.remote_addr + ":" + std::to_string(req.remote_port);
  // Recorded before the faults run, so a hung request is in the journal already; seq lets the
  // status be added at the end.
  auto seq = c_.journal.Record(std::move(entry));

  auto faults = c_.faults.ForRequest(req.method, req.path);
  if (faults.hang) {
    c_.stopper.WaitForStop();
  }
  // A delay cut short by the stop gets the 503; one that runs its course goes on to the scripted
  // reply or the handler, so a delay combines with either.
  if (faults.hang ||
      (faults.delay.count() > 0 && c_.stopper.WaitFor(faults.delay))) {
    replyError(res, 503, "the emulator is stopping");
  } else if (faults.reply) {
    res.status = faults.reply->status;
    if (faults.reply->body) {
      res.set_content(*faults.reply->body, "text/plain");
    } else {
      replyError(res, faults.reply->status,
                 faults.reply->error.empty() ? "scripted fault"
                                             : faults.reply->error);
    }
  } else {
    handler(req, res);
  }
  // httplib keeps -1 until a status is set and then sends 200, so the journal notes 200.
  c_.journal.SetStatus(seq, res.status == -1 ? 200 : res.status);
}

// Goes through `on` as a Plain route, so unmatched requests are journaled and can meet faults too,
// except those under /_emulator/.
void Routes::installFallback(httplib::Server& server,
                             const std::string& listener) {
  for (auto method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    on(server, listener, method, ".*", [](const auto& req, auto& res) {
      replyError(res, 404, "no route for " + req.method + " " + req.path);
    });
  }
}

bool Routes::authorized(const httplib::Request& req, httplib::Response& res) {
  auto key = bearerToken(req);
  if (key.empty() || !c_.auth.CheckKey(key)) {
    replyError(res, 401, "missing or invalid API key");
    return false;
  }
  return true;
}

void Routes::installSites(httplib::Server& api) {
  on(api, "api", "GET", R"(/d/([^/]+)(/.*)?)",
     [this](const auto& req, auto& res) { serveSite(req, res, false); });
  on(api, "api", "GET", R"(/p/([^/]+)(/.*)?)",
     [this](const auto& req, auto& res) { serveSite(req, res, true); });
}

void Routes::serveSite(const httplib::Request& req, httplib::Response& res,
                       bool byProject) {
  std::string name = req.matches[1];
  // Group 2 is empty for "/d/abc" and "/" for "/d/abc/", which is how the redirect below tells
  // them apart.
  std::string path = req.matches[2];
  bool plainName = !name.empty();
  // The name is copied into the Location header, so a redirect is given just to names of letters,
  // digits and hyphens; others go on to the lookup.
  for (char c : name) {
    plainName =
        plainName && (std::isalnum(static_cast<unsigned char>(c)) || c == '-');
  }
  if (path.empty() && plainName) {
    // Relative links of the page resolve against the directory.
    res.set_redirect((byProject ? "/p/" : "/d/") + name + "/", 301);
    return;
  }
  auto page = byProject ? c_.service.ServeProject(name, path)
                        : c_.service.ServeDeployment(name, path);
  if (!page) {
    replyFailure(res, page.error());
    return;
  }
  res.status = 200;
  res.set_content(*page->body, page->type);
}

} // namespace kmr::emulator
