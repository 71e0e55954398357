#pragma once

#include "emulator/auth.h"
#include "emulator/faults.h"
#include "emulator/journal.h"
#include "emulator/service.h"
#include "emulator/stopper.h"

#include <functional>
#include <httplib.h>
#include <string>

// The handlers of every exchange. Each handler of the service's own routes
// runs inside `serve`, which journals the request and applies the scripted
// faults first; the control routes under /_emulator/ bypass both.
namespace kmr::emulator {

struct RouteContext {
  std::string baseUrl;
  std::string uploadsUrl; // empty: upload URLs are relative
  std::string signingKey; // signs absolute upload URLs
  Auth& auth;
  Service& service;
  Journal& journal;
  Faults& faults;
  Stopper& stopper;
};

class Routes {
public:
  explicit Routes(RouteContext context) : c_(std::move(context)) {}

  // Registers everything on `api`, and the upload route on `uploads` when
  // given.
  void Install(httplib::Server& api, httplib::Server* uploads);

private:
  using Handler =
      std::function<void(const httplib::Request&, httplib::Response&)>;

  enum class Kind { Plain, Upload, Control };
  // Registers `handler` for `method` and `pattern` on `server`. Plain and
  // upload routes are journaled and subject to faults; an upload counts as
  // in flight from its headers to its reply; control routes bypass both.
  void on(httplib::Server& server, const std::string& listener,
          std::string_view method, const std::string& pattern, Handler handler,
          Kind kind = Kind::Plain);
  void serve(const std::string& listener, const httplib::Request& req,
             httplib::Response& res, const Handler& handler);
  void installDashboard(httplib::Server& api);
  void installApi(httplib::Server& api);
  void installStreams(httplib::Server& api);
  void installSites(httplib::Server& api);
  void installControl(httplib::Server& api);
  void installFallback(httplib::Server& server, const std::string& listener);

  // Replies 401 and returns false unless the request carries an issued key.
  bool authorized(const httplib::Request& req, httplib::Response& res);

  // dashboard
  void deviceCode(const httplib::Request& req, httplib::Response& res);
  void deviceToken(const httplib::Request& req, httplib::Response& res);
  void createKey(const httplib::Request& req, httplib::Response& res);
  void devicePage(const httplib::Request& req, httplib::Response& res);
  void deviceDecision(const httplib::Request& req, httplib::Response& res,
                      bool approve);
  // API
  void createProject(const httplib::Request& req, httplib::Response& res);
  void listDeployments(const httplib::Request& req, httplib::Response& res);
  void createDeployment(const httplib::Request& req, httplib::Response& res);
  void promote(const httplib::Request& req, httplib::Response& res);
  void missingFiles(const httplib::Request& req, httplib::Response& res);
  void uploadUrls(const httplib::Request& req, httplib::Response& res);
  void putFile(const httplib::Request& req, httplib::Response& res,
               bool signedUrl);
  // streams
  void buildLogs(const httplib::Request& req, httplib::Response& res);
  void runtimeLogs(const httplib::Request& req, httplib::Response& res);
  // sites
  void serveSite(const httplib::Request& req, httplib::Response& res,
                 bool byProject);

  RouteContext c_;
};

} // namespace kmr::emulator
