#pragma once

#include <httplib.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kmr::testing {

// One request as the fake server received it.
struct RecordedRequest {
  std::string method;
  // The request target up to "?", exactly as sent (not percent-decoded).
  std::string path;
  // The whole request target, query included, exactly as sent.
  std::string target;
  // The header fields the client sent (names compare case-insensitively).
  httplib::Headers headers;
  // The body, as read for a handler registered without a content reader;
  // empty while the handler is still running.
  std::string body;
  // The client's port: requests sharing a connection share it.
  int remotePort = -1;

  // The first value of header `name`, or "" when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

// A blank HTTP server for tests, in this process, on 127.0.0.1 and a free
// port, serving on a thread of its own. Program it through raw() before
// start(); it records every request it receives, routed or not.
//
//   FakeServer server;
//   server.raw().Post("/x", [](const httplib::Request&, httplib::Response& res)
//   {
//     res.set_content("{}", "application/json");
//   });
//   server.start();
//   ... request server.url() + "/x" ...
//   EXPECT_EQ(server.requests().at(0).method, "POST");
//
// A handler that blocks must be released before the server is destroyed:
// stopping waits for every handler to return. The server's pre- and
// post-routing handlers do the recording; do not replace them.
class FakeServer {
public:
  FakeServer();
  ~FakeServer(); // stops the server
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // The server to program with handlers (Get, Post, Put, ...).
  httplib::Server& raw() { return server_; }

  // Binds a free port and starts serving; returns once requests are served.
  // Aborts the test binary (via a thrown exception) when no port is free.
  void start();
  // Stops serving and waits for the serving thread. Idempotent.
  void stop();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string url() const;

  // Every request received so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  // The number of distinct client ports seen, that is of connections used.
  std::size_t connectionCount() const;

private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
  int listenFd_ = -1;

  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  // Requests whose handler has not finished, by the address of the server's
  // request object, so that the body can be filled in afterwards.
  std::map<const httplib::Request*, std::size_t> pending_;
};

} // namespace kmr::testing
