#include "platform/net/http.h"
#include "platform/text/text.h"
#include "testing/fake_server.h"
#include "testing/gate.h"
#include "testing/http_helpers.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kmr::platform::http {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;

using kmr::testing::Gate;
using kmr::testing::NoProxyEnv;
using kmr::testing::ScopedEnv;

// Signals once the server has a request in hand.
class Arrival {
public:
  void arrived() {
    std::lock_guard lock(mu_);
    arrived_ = true;
    cv_.notify_all();
  }
  bool waitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return arrived_; });
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false;
};

// A one-connection server that answers with fixed bytes, for replies that
// cpp-httplib will not produce (odd status lines, truncated bodies).
class RawServer {
public:
  explicit RawServer(std::string reply) : reply_(std::move(reply)) {
    const auto listener = testing::listenOnLoopback(4, "RawServer");
    fd_ = listener.fd;
    port_ = listener.port;
    if (port_ == 0) {
      return;
    }
    thread_ = std::thread([this] { serveOne(); });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) {
      thread_.join();
    }
    ::close(fd_);
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/raw";
  }

private:
  void serveOne() {
    int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) {
      return;
    }
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(conn, buf, sizeof(buf));
      if (n <= 0) {
        break;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
    (void)::write(conn, reply_.data(), reply_.size());
    ::close(conn);
  }

  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

Request makeRequest(std::string method, std::string url) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

// A streamed body over `text`, handed out in pieces of at most `piece` bytes.
StreamBody streamOf(std::shared_ptr<std::string> text, std::size_t piece,
                    bool canRewind) {
  auto offset = std::make_shared<std::size_t>(0);
  StreamBody body;
  body.length = static_cast<std::int64_t>(text->size());
  body.read = [text, offset, piece](char* buffer, std::size_t size) {
    std::size_t n = std::min({size, piece, text->size() - *offset});
    std::copy_n(text->data() + *offset, n, buffer);
    *offset += n;
    return static_cast<std::int64_t>(n);
  };
  if (canRewind) {
    body.rewind = [offset] {
      *offset = 0;
      return true;
    };
  }
  return body;
}

TEST(HttpHeaders, SetReplacesEveryFieldOfTheNameIgnoringCase) {
  Headers h;
  h.set("Content-Type", "text/plain");
  h.set("X-One", "1");
  h.set("content-type", "application/json");
  ASSERT_NE(h.get("CONTENT-TYPE"), nullptr);
  EXPECT_EQ(*h.get("CONTENT-TYPE"), "application/json");
  ASSERT_EQ(h.fields().size(), 2u);
  EXPECT_EQ(h.fields()[0].name, "X-One");
  EXPECT_EQ(h.get("Missing"), nullptr);
}

TEST(HttpReasonPhrase, KnownAndUnknownCodes) {
  EXPECT_EQ(reasonPhrase(200), "OK");
  EXPECT_EQ(reasonPhrase(404), "Not Found");
  EXPECT_EQ(reasonPhrase(422), "Unprocessable Entity");
  EXPECT_EQ(reasonPhrase(503), "Service Unavailable");
  EXPECT_EQ(reasonPhrase(599), "");
}

TEST(HttpRequest, SendsExactlyWhatWasAsked) {
  NoProxyEnv env;
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::function<void(Request&)> prepare;
    std::string body;
    std::optional<std::string> contentLength;
    std::optional<std::string> contentType;
  };
  auto payload = std::make_shared<std::string>(100000, 'x');
  for (std::size_t i = 0; i < payload->size(); ++i) {
    (*payload)[i] = static_cast<char>('a' + i % 26);
  }
  std::vector<Case> cases = {
      {"get", "GET", "/v1/things?tail=10&from=a%2Bb", [](Request&) {}, "",
       std::nullopt, std::nullopt},
      {"post json", "POST", "/v1/files/missing",
       [](Request& r) {
         r.body = std::string(R"({"hashes":["a"]})");
         r.headers.set("Content-Type", "application/json");
       },
       R"({"hashes":["a"]})", "16", "application/json"},
      {"post bytes without type", "POST", "/p",
       [](Request& r) { r.body = std::string("abc"); }, "abc", "3",
       std::nullopt},
      {"post without body", "POST", "/promote", [](Request&) {}, "", "0",
       std::nullopt},
      {"put from memory", "PUT", "/m",
       [](Request& r) { r.body = std::string("hello"); }, "hello", "5",
       std::nullopt},
      {"put streamed", "PUT", "/s",
       [&](Request& r) {
         r.body = streamOf(payload, 777, false);
         r.headers.set("Content-Type", "application/octet-stream");
       },
       *payload, "100000", "application/octet-stream"},
      {"put streamed empty", "PUT", "/e",
       [](Request& r) {
         r.body = streamOf(std::make_shared<std::string>(), 10, false);
       },
       "", "0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    auto reply = [](const httplib::Request&, httplib::Response& res) {
      res.set_content("done", "text/plain");
    };
    server.raw().Get(".*", reply);
    server.raw().Post(".*", reply);
    server.raw().Put(".*", reply);
    server.start();
    Client client(5s);
    Request request = makeRequest(c.method, server.url() + c.target);
    request.headers.set("Authorization", "Bearer k");
    c.prepare(request);

    auto response = client.perform(Context(), request);

    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "done");
    auto got = server.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, c.method);
    EXPECT_EQ(got[0].target, c.target);
    EXPECT_EQ(got[0].body, c.body);
    EXPECT_EQ(got[0].header("Authorization"), "Bearer k");
    EXPECT_FALSE(got[0].hasHeader("Expect"));
    EXPECT_FALSE(got[0].hasHeader("Accept"));
    EXPECT_FALSE(got[0].hasHeader("Transfer-Encoding"));
    EXPECT_FALSE(got[0].hasHeader("User-Agent"));
    EXPECT_EQ(got[0].hasHeader("Content-Length"), c.contentLength.has_value());
    if (c.contentLength) {
      EXPECT_EQ(got[0].header("Content-Length"), *c.contentLength);
    }
    EXPECT_EQ(got[0].hasHeader("Content-Type"), c.contentType.has_value());
    if (c.contentType) {
      EXPECT_EQ(got[0].header("Content-Type"), *c.contentType);
    }
  }
}

TEST(HttpReply, StatusTextAndHeadersAsReceived) {
  NoProxyEnv env;
  struct Case {
    std::string statusLine;
    int status;
    std::string statusText;
  };
  std::vector<Case> cases = {
      {"HTTP/1.1 404 Not Found", 404, "404 Not Found"},
      {"HTTP/1.1 200 Fine Thanks", 200, "200 Fine Thanks"},
      {"HTTP/1.1 500", 500, "500 Internal Server Error"},
      {"HTTP/1.1 422 ", 422, "422 Unprocessable Entity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statusLine);
    RawServer server(c.statusLine +
                     "\r\nX-Thing: one\r\nx-thing: two\r\nContent-Length: "
                     "5\r\n\r\nhello");
    auto response =
        Client(5s).perform(Context(), makeRequest("GET", server.url()));
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->statusText, c.statusText);
    EXPECT_EQ(response->body, "hello");
    ASSERT_NE(response->headers.get("x-THING"), nullptr);
    EXPECT_EQ(*response->headers.get("x-THING"), "one");
  }
}

TEST(HttpReply, TruncatedBodyIsAnError) {
  NoProxyEnv env;
  RawServer server(
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this much");
  auto response =
      Client(5s).perform(Context(), makeRequest("GET", server.url()));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(),
            "Get \"" + server.url() + "\": unexpected EOF");
}

TEST(HttpStream, HeadThenPiecesInOrder) {
  NoProxyEnv env;
  FakeServer server;
  server.raw().Get(
      "/events", [](const httplib::Request&, httplib::Response& res) {
        res.status = 201;
        res.set_header("X-Kind", "events");
        auto n = std::make_shared<int>(0);
        res.set_chunked_content_provider(
            "text/event-stream", [n](std::size_t, httplib::DataSink& sink) {
              std::string piece = "line " + std::to_string(*n) + "\n";
              sink.write(piece.data(), piece.size());
              if (++*n == 5) {
                sink.done();
              }
              return true;
            });
      });
  server.start();

  std::vector<std::string> calls;
  std::string data;
  auto response = Client(0ms).stream(
      Context(), makeRequest("GET", server.url() + "/events"),
      [&](const Response& head) {
        calls.push_back("head " + head.statusText + " " +
                        *head.headers.get("X-Kind"));
        return true;
      },
      [&](std::string_view piece) {
        if (calls.back() != "data") {
          calls.push_back("data");
        }
        data.append(piece);
        return true;
      });

  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 201);
  EXPECT_TRUE(response->body.empty());
  EXPECT_EQ(calls,
            (std::vector<std::string>{"head 201 Created events", "data"}));
  EXPECT_EQ(data, "line 0\nline 1\nline 2\nline 3\nline 4\n");
}

// A server that streams until the client hangs up.
void endlessStream(FakeServer& server) {
  server.raw().Get("/endless", [](const httplib::Request&,
                                  httplib::Response& res) {
    res.set_chunked_content_provider("text/plain",
                                     [](std::size_t, httplib::DataSink& sink) {
                                       std::this_thread::sleep_for(1ms);
                                       return sink.write("tick\n", 5);
                                     });
  });
}

TEST(HttpStream, CallerStopsEarlyWithoutError) {
  NoProxyEnv env;
  FakeServer server;
  endlessStream(server);
  server.raw().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1 << 20, 'b'), "text/plain");
  });
  server.start();
  Client client(0ms);

  int pieces = 0;
  auto stopped = client.stream(
      Context(), makeRequest("GET", server.url() + "/endless"),
      [](const Response&) { return true; },
      [&](std::string_view) { return ++pieces < 3; });
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(pieces, 3);

  bool dataSeen = false;
  auto headOnly = client.stream(
      Context(), makeRequest("GET", server.url() + "/big"),
      [](const Response& head) { return head.status != 200; },
      [&](std::string_view) { return dataSeen = true; });
  ASSERT_TRUE(headOnly) << headOnly.error().message();
  EXPECT_EQ(headOnly->status, 200);
  EXPECT_FALSE(dataSeen);
}

TEST(HttpStream, UnwantedSmallReplyKeepsTheConnection) {
  NoProxyEnv env;
  FakeServer server;
  server.raw().Put("/u", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ok":true})", "application/json");
  });
  server.start();
  Client client(5s);
  for (int i = 0; i < 3; ++i) {
    Request request = makeRequest("PUT", server.url() + "/u");
    request.body = std::string("data");
    bool dataSeen = false;
    auto response = client.stream(
        Context(), request, [](const Response&) { return false; },
        [&](std::string_view) { return dataSeen = true; });
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_FALSE(dataSeen);
  }
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.connectionCount(), 1u);
}

// Runs `request` on a thread, cancels `ctx` with `cause` once the server holds
// the request, and returns the result and the time from cancel to return.
std::pair<Result<Response>, std::chrono::steady_clock::duration>
cancelInFlight(const Client& client, const Request& request, Arrival& arrival,
               std::optional<Error> cause) {
  Context ctx;
  std::optional<Result<Response>> result;
  std::chrono::steady_clock::time_point returned;
  std::thread worker([&] {
    result = client.perform(ctx, request);
    returned = std::chrono::steady_clock::now();
  });
  EXPECT_TRUE(arrival.waitFor(5s));
  auto cancelled = std::chrono::steady_clock::now();
  if (cause) {
    ctx.cancel(*cause);
  } else {
    ctx.cancel();
  }
  worker.join();
  return {std::move(*result), returned - cancelled};
}

TEST(HttpCancel, SilentServerEndsAtOnceWithTheCause) {
  NoProxyEnv env;
  FakeServer server;
  Gate gate;
  Arrival arrival;
  server.raw().Post("/v1/files/missing",
                    [&](const httplib::Request&, httplib::Response&) {
                      arrival.arrived();
                      gate.wait();
                    });
  server.start();
  Client client(0ms);
  Request request = makeRequest("POST", server.url() + "/v1/files/missing");
  request.body = std::string("{}");

  auto [result, elapsed] = cancelInFlight(client, request, arrival,
                                          Error("interrupt signal received"));

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "Post \"" + server.url() +
                "/v1/files/missing\": interrupt signal received");
  EXPECT_LT(elapsed, 100ms);
  gate.open();
}

TEST(HttpCancel, BlockedBodyReadEndsWithContextCanceled) {
  NoProxyEnv env;
  FakeServer server;
  Gate gate;
  Arrival arrival;
  server.raw().Get("/logs", [&](const httplib::Request&,
                                httplib::Response& res) {
    res.set_chunked_content_provider(
        "text/event-stream", [&](std::size_t offset, httplib::DataSink& sink) {
          if (offset == 0) {
            sink.write("first\n", 6);
            arrival.arrived();
            return true;
          }
          gate.wait();
          return false;
        });
  });
  server.start();

  auto [result, elapsed] =
      cancelInFlight(Client(0ms), makeRequest("GET", server.url() + "/logs"),
                     arrival, std::nullopt);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "Get \"" + server.url() + "/logs\": context canceled");
  EXPECT_LT(elapsed, 100ms);
  gate.open();
}

TEST(HttpCancel, AlreadyCancelledContextSendsNothing) {
  NoProxyEnv env;
  FakeServer server;
  server.start();
  Context ctx;
  ctx.cancel(Error("interrupt signal received"));
  auto result =
      Client(0ms).perform(ctx, makeRequest("GET", server.url() + "/x"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "Get \"" + server.url() + "/x\": interrupt signal received");
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpTimeout, NamesTheClientTimeout) {
  NoProxyEnv env;
  FakeServer server;
  Gate gate;
  server.raw().Get("/silent", [&](const httplib::Request&, httplib::Response&) {
    gate.wait();
  });
  server.raw().Get(
      "/slow-body", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "text/plain", [&](std::size_t offset, httplib::DataSink& sink) {
              if (offset == 0) {
                sink.write("start\n", 6);
                return true;
              }
              gate.wait();
              return false;
            });
      });
  server.start();
  Client client(200ms);

  auto silent =
      client.perform(Context(), makeRequest("GET", server.url() + "/silent"));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(),
            "Get \"" + server.url() +
                "/silent\": context deadline exceeded (Client.Timeout exceeded "
                "while awaiting headers)");

  auto slow = client.perform(Context(),
                             makeRequest("GET", server.url() + "/slow-body"));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(),
            "Get \"" + server.url() +
                "/slow-body\": context deadline exceeded (Client.Timeout or "
                "context cancellation while reading body)");
  gate.open();
}

TEST(HttpConnections, ReusedSequentiallyAndAcrossThreads) {
  NoProxyEnv env;
  FakeServer server;
  server.raw().Put("/c",
                   [](const httplib::Request& req, httplib::Response& res) {
                     res.set_content(req.body, "text/plain");
                   });
  server.start();
  Client client(10s);
  auto put = [&](const std::string& text) {
    Request request = makeRequest("PUT", server.url() + "/c");
    request.body = streamOf(std::make_shared<std::string>(text), 64, false);
    return client.perform(Context(), request);
  };

  for (int i = 0; i < 5; ++i) {
    auto r = put("seq" + std::to_string(i));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "seq" + std::to_string(i));
  }
  EXPECT_EQ(server.connectionCount(), 1u);

  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string text = std::to_string(t) + "/" + std::to_string(i);
        auto r = put(text);
        if (!r || r->body != text) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(server.requests().size(), 165u);
  EXPECT_LE(server.connectionCount(), 16u);
}

TEST(HttpRedirect, AuthorizationOnlyToTheSameHostAndPort) {
  NoProxyEnv env;
  FakeServer origin;
  FakeServer other;
  auto ok = [](const httplib::Request&, httplib::Response& res) {
    res.set_content("arrived", "text/plain");
  };
  std::string location; // set by each case before its request
  origin.raw().Get("/start",
                   [&](const httplib::Request&, httplib::Response& res) {
                     res.set_redirect(location, 307);
                   });
  origin.raw().Get("/target", ok);
  other.raw().Get("/target", ok);
  origin.start();
  other.start();
  struct Case {
    std::string name;
    FakeServer* landing;
    std::string location;
    bool keepsAuthorization;
  };
  std::vector<Case> cases = {
      {"same host", &origin, origin.url() + "/target", true},
      {"relative", &origin, "/target", true},
      {"other port", &other, other.url() + "/target", false},
      {"other host name", &origin,
       "http://localhost:" + std::to_string(origin.port()) + "/target", false},
  };
  Client client(5s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    location = c.location;
    std::size_t before = c.landing->requests().size();
    Request request = makeRequest("GET", origin.url() + "/start");
    request.headers.set("Authorization", "Bearer secret");
    auto response = client.perform(Context(), request);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->body, "arrived");
    auto got = c.landing->requests();
    ASSERT_GT(got.size(), before);
    EXPECT_EQ(got.back().path, "/target");
    EXPECT_EQ(got.back().hasHeader("Authorization"), c.keepsAuthorization);
  }
}

TEST(HttpRedirect, StreamedBodyIsSentAgainWhenItCanRewind) {
  NoProxyEnv env;
  FakeServer server;
  server.raw().Put("/first",
                   [](const httplib::Request&, httplib::Response& res) {
                     res.set_redirect("/second", 307);
                   });
  server.raw().Put(
      "/second", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(std::to_string(req.body.size()), "text/plain");
      });
  server.start();
  auto text = std::make_shared<std::string>(300000, 'r');
  Client client(5s);

  Request rewinding = makeRequest("PUT", server.url() + "/first");
  rewinding.body = streamOf(text, 4096, true);
  auto ok = client.perform(Context(), rewinding);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->body, "300000");
  EXPECT_EQ(server.requests().back().body, *text);

  Request oneShot = makeRequest("PUT", server.url() + "/first");
  oneShot.body = streamOf(text, 4096, false);
  auto failed = client.perform(Context(), oneShot);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("Put \"" + server.url() +
                                                   "/first\": "));
}

TEST(HttpRequest, StreamedBodyFailures) {
  NoProxyEnv env;
  FakeServer server;
  server.raw().Put("/f", [](const httplib::Request&, httplib::Response&) {});
  server.start();
  struct Case {
    std::string name;
    std::function<std::int64_t(char*, std::size_t)> read;
    std::string cause;
  };
  std::vector<Case> cases = {
      {"read error", [](char*, std::size_t) -> std::int64_t { return -1; },
       "error reading the request body"},
      {"short body",
       [sent = false](char* buffer, std::size_t) mutable -> std::int64_t {
         if (sent) {
           return 0;
         }
         sent = true;
         std::copy_n("abcd", 4, buffer);
         return 4;
       },
       "http: ContentLength=10 with Body length 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = makeRequest("PUT", server.url() + "/f");
    request.body = StreamBody{c.read, 10};
    auto result = Client(5s).perform(Context(), request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "Put \"" + server.url() + "/f\": " + c.cause);
  }
}

TEST(HttpErrors, TransportFailuresNameMethodAndURL) {
  NoProxyEnv env;
  int closedPort = 0;
  {
    FakeServer gone;
    gone.start();
    closedPort = gone.port();
  }
  struct Case {
    std::string method;
    std::string url;
    std::string prefix; // the whole message when `exact`
    bool exact;
  };
  std::string refused =
      "http://127.0.0.1:" + std::to_string(closedPort) + "/v1";
  std::vector<Case> cases = {
      {"GET", refused, "Get \"" + refused + "\": ", false},
      {"DELETE", refused, "Delete \"" + refused + "\": ", false},
      {"POST", "example.com/v1/projects",
       "Post \"example.com/v1/projects\": unsupported protocol scheme \"\"",
       true},
      {"GET", "", "Get \"\": unsupported protocol scheme \"\"", true},
      {"GET", "ftp://example.com/x",
       "Get \"ftp://example.com/x\": unsupported protocol scheme \"ftp\"",
       true},
      {"GET", "http://user:pw@127.0.0.1:" + std::to_string(closedPort) + "/",
       "Get \"http://user:***@127.0.0.1:" + std::to_string(closedPort) +
           "/\": ",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto result = Client(5s).perform(Context(), makeRequest(c.method, c.url));
    ASSERT_FALSE(result);
    const std::string& message = result.error().message();
    if (c.exact) {
      EXPECT_EQ(message, c.prefix);
    } else {
      EXPECT_TRUE(message.starts_with(c.prefix)) << message;
      EXPECT_GT(message.size(), c.prefix.size()) << message;
    }
  }
}

TEST(HttpProxy, TakenFromTheEnvironmentButNeverForLoopback) {
  FakeServer proxy;
  FakeServer direct;
  auto answer = [](const char* who) {
    return [who](const httplib::Request&, httplib::Response& res) {
      res.set_content(who, "text/plain");
    };
  };
  proxy.raw().Get(".*", answer("proxy"));
  direct.raw().Get(".*", answer("direct"));
  proxy.start();
  direct.start();
  std::string port = std::to_string(direct.port());
  struct Case {
    std::string name;
    std::vector<std::pair<const char*, std::string>> env;
    std::string url;
    std::string answeredBy;
  };
  std::vector<Case> cases = {
      {"lower case",
       {{"http_proxy", proxy.url()}},
       "http://example.invalid/a",
       "proxy"},
      // Under CGI, HTTP_PROXY holds a request's "Proxy:" header.
      {"upper case never for http",
       {{"HTTP_PROXY", proxy.url()}},
       "http://example.invalid/a",
       "none"},
      {"all_proxy",
       {{"ALL_PROXY", proxy.url()}},
       "http://example.invalid/a",
       "proxy"},
      {"https proxy unused for http",
       {{"https_proxy", "http://127.0.0.1:1"}},
       "http://127.0.0.1:" + port + "/a",
       "direct"},
      {"loopback address",
       {{"http_proxy", proxy.url()}},
       "http://127.0.0.1:" + port + "/a",
       "direct"},
      {"localhost",
       {{"http_proxy", proxy.url()}},
       "http://localhost:" + port + "/a",
       "direct"},
      {"no_proxy",
       {{"http_proxy", proxy.url()}, {"no_proxy", "example.invalid"}},
       "http://example.invalid/a",
       "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NoProxyEnv clean;
    std::vector<std::unique_ptr<ScopedEnv>> vars;
    for (const auto& [name, value] : c.env) {
      vars.push_back(std::make_unique<ScopedEnv>(name, value));
    }
    std::size_t proxied = proxy.requests().size();
    auto result = Client(5s).perform(Context(), makeRequest("GET", c.url));
    if (c.answeredBy == "none") {
      // Sent directly to a name that cannot resolve.
      EXPECT_FALSE(result);
      EXPECT_EQ(proxy.requests().size(), proxied);
      continue;
    }
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->body, c.answeredBy);
    if (c.answeredBy == "proxy") {
      EXPECT_EQ(proxy.requests().back().target, c.url);
    }
  }
}

} // namespace
} // namespace kmr::platform::http

namespace kmr::platform::http {
namespace {

// A hand-written HTTP/1.1 server on any number of connections, for a peer
// that misbehaves between requests: it answers the first request it receives
// with 200 and keeps that connection open, closes the connection of the
// second without any reply, and answers every later one with 200. It keeps
// the request line of each request.
class DroppingServer {
public:
  DroppingServer() {
    const auto listener = testing::listenOnLoopback(16, "DroppingServer");
    fd_ = listener.fd;
    port_ = listener.port;
    if (port_ == 0) {
      return;
    }
    acceptor_ = std::thread([this] { acceptAll(); });
  }
  ~DroppingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int conn : open_) {
        ::shutdown(conn, SHUT_RDWR);
      }
    }
    for (auto& t : connections_) {
      t.join();
    }
    ::close(fd_);
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::vector<std::string> requestLines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

private:
  void acceptAll() {
    while (true) {
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) {
        return;
      }
      std::lock_guard lock(mu_);
      open_.push_back(conn);
      connections_.emplace_back([this, conn] { serve(conn); });
    }
  }
  void serve(int conn) {
    std::string got;
    char buf[4096];
    while (true) {
      auto headEnd = got.find("\r\n\r\n");
      if (headEnd == std::string::npos) {
        ssize_t n = ::read(conn, buf, sizeof(buf));
        if (n <= 0) {
          break;
        }
        got.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      std::size_t length = 0;
      auto at = got.find("Content-Length: ");
      if (at != std::string::npos && at < headEnd) {
        length = std::stoul(got.substr(at + 16));
      }
      while (got.size() < headEnd + 4 + length) {
        ssize_t n = ::read(conn, buf, sizeof(buf));
        if (n <= 0) {
          break;
        }
        got.append(buf, static_cast<std::size_t>(n));
      }
      std::size_t seen = 0;
      {
        std::lock_guard lock(mu_);
        lines_.push_back(got.substr(0, got.find("\r\n")));
        seen = lines_.size();
      }
      got.erase(0, headEnd + 4 + length);
      if (seen == 2) {
        break; // read, then dropped without a reply
      }
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
      (void)::write(conn, reply.data(), reply.size());
    }
    // Under the lock, so that the destructor never shuts a reused number.
    std::lock_guard lock(mu_);
    std::erase(open_, conn);
    ::close(conn);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> connections_;
  std::vector<int> open_;
  std::vector<std::string> lines_;
};

TEST(HttpNoResend, RequestOnADroppedConnectionReachesTheServiceOnce) {
  NoProxyEnv env;
  struct Case {
    std::string method;
    std::optional<std::string> body;
  };
  std::vector<Case> cases = {
      {"POST", std::string(R"({"target":"production"})")},
      {"POST", std::nullopt}, // promote: no body
      {"PATCH", std::string("{}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + (c.body ? " with body" : " without body"));
    DroppingServer server;
    Client client(5s);
    // A first request leaves a kept connection behind.
    auto warm = client.perform(Context(), makeRequest("GET", server.url("/")));
    ASSERT_TRUE(warm) << warm.error().message();

    Request request = makeRequest(c.method, server.url("/v1/deployments"));
    if (c.body) {
      request.body = *c.body;
    }
    auto result = client.perform(Context(), request);

    ASSERT_FALSE(result) << "the request was answered after a resend";
    const std::string prefix = (c.method == "POST" ? "Post" : "Patch") +
                               std::string(" \"") +
                               server.url("/v1/deployments") + "\": ";
    EXPECT_TRUE(result.error().message().starts_with(prefix))
        << result.error().message();
    EXPECT_GT(result.error().message().size(), prefix.size());
    auto lines = server.requestLines();
    EXPECT_EQ(std::ranges::count(lines, c.method + " /v1/deployments HTTP/1.1"),
              1);
  }
}

TEST(HttpRequest, ControlCharactersNeverReachTheWire) {
  NoProxyEnv env;
  FakeServer server;
  server.raw().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  server.start();
  using namespace std::string_literals;
  struct Case {
    std::string name;
    std::string path;       // appended to the server's URL
    std::string headerName; // set with headerValue
    std::string headerValue;
    std::string cause; // after `Get "<url>": `
  };
  const std::string key = "Bearer secret-key";
  std::vector<Case> cases = {
      {"CR LF in a value", "/x", "Authorization", key + "\r\nX-Injected: 1",
       "invalid header field value for \"Authorization\""},
      {"LF and a second Host", "/x", "Authorization", key + "\nHost: evil",
       "invalid header field value for \"Authorization\""},
      {"NUL in a value", "/x", "Authorization", key + "\0tail"s,
       "invalid header field value for \"Authorization\""},
      {"escape in a value", "/x", "User-Agent", "kmr\x1b[2J",
       "invalid header field value for \"User-Agent\""},
      {"tab in a value", "/x", "Authorization", key + "\t",
       "invalid header field value for \"Authorization\""},
      {"DEL in a value", "/x", "Authorization", key + "\x7f",
       "invalid header field value for \"Authorization\""},
      {"CR LF in a name", "/x", "X-A\r\nX-B", "1",
       "invalid header field name \"X-A\\r\\nX-B\""},
      {"space in a name", "/x", "X A", "1",
       "invalid header field name \"X A\""},
      {"CR LF in the URL", "/x\r\nX-Injected: 1", "Authorization", key,
       "invalid control character in URL"},
      {"NUL in the URL", "/x\0/steal"s, "Authorization", key,
       "invalid control character in URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = makeRequest("GET", server.url() + c.path);
    request.headers.set(c.headerName, c.headerValue);

    auto result = Client(5s).perform(Context(), request);

    ASSERT_FALSE(result);
    const std::string& message = result.error().message();
    EXPECT_EQ(message, "Get " + text::quote(request.url) + ": " + c.cause);
    EXPECT_EQ(message.find("secret-key"), std::string::npos);
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST(HttpRequest, InvalidMethodIsRefused) {
  auto result = Client(5s).perform(
      Context(), makeRequest("GET /x HTTP/1.1\r\nX:", "http://127.0.0.1:1/"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "invalid method \"GET /x HTTP/1.1\\r\\nX:\"");
}

TEST(HttpProxy, ControlCharactersInTheEnvironmentAreRefused) {
  NoProxyEnv env;
  FakeServer server;
  server.start();
  // The proxy would carry the request to the server's port.
  const std::string port = std::to_string(server.port());
  ScopedEnv proxy("http_proxy",
                  "http://127.0.0.1:" + port + "\r\nX-Injected: 1");
  auto result = Client(5s).perform(
      Context(), makeRequest("GET", "http://example.invalid/x"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "Get \"http://example.invalid/x\": invalid control character in "
            "the proxy settings");
  EXPECT_TRUE(server.requests().empty());
}

// A request may set a reply limit of its own; the error names it.
TEST(HttpReply, RequestSetsItsOwnLimit) {
  NoProxyEnv env;
  FakeServer server;
  server.raw().Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(2 * 1024 * 1024, 'a'), "text/plain");
  });
  server.start();
  struct Case {
    std::size_t limit;
    std::string error; // empty: the body is read
  };
  const std::vector<Case> cases = {
      {2 * 1024 * 1024, ""}, {1024 * 1024, "1 MiB"}, {1000, "1000 bytes"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    Request request = makeRequest("GET", server.url() + "/x");
    request.maxReplyBytes = c.limit;
    auto result = Client(30s).perform(Context(), request);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(result->body.size(), c.limit);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Get \"" + server.url() +
                                            "/x\": reply body larger than " +
                                            c.error);
    EXPECT_NE(result.error().find<ReplyTooLarge>(), nullptr);
  }
}

TEST(HttpReply, BodyPastTheLimitFailsAndIsNotHeld) {
  NoProxyEnv env;
  // Declared before the server, so that it outlives the handlers that copy
  // it: the client may give up on a reply while a handler still runs.
  const std::string atLimit(kMaxReplyBytes, 'a');
  FakeServer server;
  server.raw().Get("/exact",
                   [&](const httplib::Request&, httplib::Response& res) {
                     res.set_content(atLimit, "text/plain");
                   });
  server.raw().Get("/declared",
                   [&](const httplib::Request&, httplib::Response& res) {
                     res.set_content(atLimit + "b", "text/plain");
                   });
  // No length stated, and no end: the body only stops when the client does.
  server.raw().Get(
      "/endless", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "application/json", [](std::size_t, httplib::DataSink& sink) {
              static const std::string padding = "[]" + std::string(65536, ' ');
              return sink.write(padding.data(), padding.size());
            });
      });
  server.start();
  struct Case {
    std::string path;
    bool fits;
  };
  std::vector<Case> cases = {
      {"/exact", true}, {"/declared", false}, {"/endless", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = Client(30s).perform(
        Context(), makeRequest("GET", server.url() + c.path));
    if (c.fits) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(result->body.size(), kMaxReplyBytes);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "Get \"" + server.url() + c.path +
                  "\": reply body larger than 32 MiB");
    const auto* cut = result.error().find<ReplyTooLarge>();
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(cut->head.status, 200);
    EXPECT_TRUE(cut->head.body.empty());
  }
}

TEST(HttpReply, ManyHeaderLinesKeepTheFirstOfEachName) {
  NoProxyEnv env;
  // About 300 KB of distinct header lines, near the most curl accepts.
  std::string head = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 11000; ++i) {
    head += "X-Field-" + std::to_string(i) + ": value " + std::to_string(i) +
            "\r\n";
  }
  head += "x-field-7: later\r\nContent-Length: 2\r\n\r\n{}";
  ASSERT_GT(head.size(), 270000u);
  RawServer server(head);

  auto response =
      Client(30s).perform(Context(), makeRequest("GET", server.url()));

  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->body, "{}");
  EXPECT_EQ(response->headers.fields().size(), 11001u);
  ASSERT_NE(response->headers.get("X-FIELD-7"), nullptr);
  EXPECT_EQ(*response->headers.get("X-FIELD-7"), "value 7");
  ASSERT_NE(response->headers.get("x-field-10999"), nullptr);
  EXPECT_EQ(*response->headers.get("x-field-10999"), "value 10999");
}

TEST(HttpHeaders, InsertKeepsTheFirstAndSetMovesToTheEnd) {
  Headers h;
  EXPECT_TRUE(h.insert("A", "1"));
  EXPECT_TRUE(h.insert("B", "2"));
  EXPECT_FALSE(h.insert("a", "3"));
  EXPECT_TRUE(h.insert("C", "4"));
  h.set("b", "5");
  ASSERT_EQ(h.fields().size(), 3u);
  EXPECT_EQ(h.fields()[0].name, "A");
  EXPECT_EQ(h.fields()[0].value, "1");
  EXPECT_EQ(h.fields()[1].name, "C");
  EXPECT_EQ(h.fields()[2].name, "b");
  EXPECT_EQ(*h.get("B"), "5");
  EXPECT_EQ(*h.get("c"), "4");
  EXPECT_EQ(*h.get("a"), "1");
}

TEST(HttpOrigin, LeavesOrigin) {
  struct Case {
    std::string base;
    std::string url;
    bool leaves;
  };
  std::vector<Case> cases = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/put/h", false},
      {"http://127.0.0.1:8080/api", "http://127.0.0.1:8080/api@127.0.0.1:9/x",
       false},
      {"https://api.example", "https://API.example:443/x?y#z", false},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080@127.0.0.1:9/steal",
       true},
      {"http://127.0.0.1", "http://127.0.0.1@127.0.0.1/steal", true},
      {"https://api.example", "https://api.example.evil.example/x", true},
      {"https://api.example", "https://api.example:444/x", true},
      {"https://api.example", "http://api.example/x", true},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080:9/x", true},
      {"not a url", "not a url@evil/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " -> " + c.url);
    EXPECT_EQ(leavesOrigin(c.base, c.url), c.leaves);
  }
}

} // namespace
} // namespace kmr::platform::http

namespace kmr::platform::http {
namespace {

// A port with nothing listening on it (the listener is closed again).
int closedPort() {
  auto listener = testing::listenOnLoopback(1, "closedPort");
  ::close(listener.fd);
  return listener.port;
}

TEST(HttpProxyErrors, NameTheProxyAndHideItsPassword) {
  NoProxyEnv env;
  RawServer wantsCredentials(
      "HTTP/1.1 407 Proxy Authentication Required\r\n"
      "Proxy-Authenticate: Basic realm=\"corp\"\r\nContent-Length: 0\r\n\r\n");
  const std::string wantsAt = wantsCredentials.url().substr(
      7, wantsCredentials.url().size() - 7 - 4); // 127.0.0.1:port
  const std::string down = "127.0.0.1:" + std::to_string(closedPort());
  struct Case {
    const char* what;
    const char* variable;
    std::string proxy;
    std::string url;
    std::string cause; // the exact cause, or its start when `whole` is false
    std::string suffix;
  };
  const std::vector<Case> cases = {
      {"down", "https_proxy", "http://" + down, "https://api.kelmora.test/x",
       "", " (through the proxy " + down + " from https_proxy)"},
      {"down, upper case", "HTTPS_PROXY", "http://" + down,
       "https://api.kelmora.test/x", "",
       " (through the proxy " + down + " from HTTPS_PROXY)"},
      {"down, plain http", "http_proxy", "http://" + down,
       "http://api.kelmora.test/x", "",
       " (through the proxy " + down + " from http_proxy)"},
      {"wants credentials", "HTTPS_PROXY", "http://" + wantsAt,
       "https://api.kelmora.test/x",
       "CONNECT tunnel failed, response 407: the proxy asks for credentials",
       " (through the proxy " + wantsAt + " from HTTPS_PROXY)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv proxy(c.variable, c.proxy);
    auto result = Client(30s).perform(Context(), makeRequest("GET", c.url));
    ASSERT_FALSE(result);
    const std::string& message = result.error().message();
    const std::string start =
        (c.url.starts_with("https") ? "Get \"" : "Get \"") + c.url + "\": ";
    EXPECT_TRUE(message.starts_with(start + c.cause)) << message;
    EXPECT_TRUE(message.ends_with(c.suffix)) << message;
    if (!c.cause.empty()) {
      EXPECT_EQ(message, start + c.cause + c.suffix);
    }
  }
}

TEST(HttpProxyErrors, UnparsableProxyURLNeverShowsItsPassword) {
  NoProxyEnv env;
  for (const char* proxy : {"http://bob:p@ss:w/rd@127.0.0.1:3128",
                            "http://bob:hunter2@[127.0.0.1:3128",
                            "http://bob:p@ss word@127.0.0.1:3128"}) {
    SCOPED_TRACE(proxy);
    ScopedEnv variable("HTTPS_PROXY", proxy);
    auto result = Client(5s).perform(
        Context(), makeRequest("GET", "https://api.kelmora.test/x"));
    ASSERT_FALSE(result);
    const std::string& message = result.error().message();
    for (const char* secret : {"p@ss", "w/rd", "hunter2", "ss word"}) {
      EXPECT_EQ(message.find(secret), std::string::npos) << message;
    }
    EXPECT_TRUE(message.starts_with("Get \"https://api.kelmora.test/x\": "))
        << message;
  }
}

TEST(HttpConnectTimeout, SaysWhatItWaitedFor) {
  NoProxyEnv env;
  ScopedEnv shortened("KMR_TEST_CONNECT_TIMEOUT_MS", "300");
  // Takes connections (the system completes them) and never answers.
  auto silent = testing::listenOnLoopback(16, "silent peer");
  const std::string at = "127.0.0.1:" + std::to_string(silent.port);
  struct Case {
    const char* what;
    std::optional<std::string> proxy;
    std::string url;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a proxy that never answers CONNECT", "http://" + at,
       "https://api.kelmora.test/x",
       "Get \"https://api.kelmora.test/x\": connect timed out after 300 ms: "
       "the proxy opened no tunnel to api.kelmora.test:443 (through the "
       "proxy " +
           at + " from HTTPS_PROXY)"},
      {"a TLS proxy that never answers its handshake", "https://" + at,
       "https://api.kelmora.test/x",
       "Get \"https://api.kelmora.test/x\": connect timed out after 300 ms: "
       "no TLS handshake with the proxy (through the proxy " +
           at + " from HTTPS_PROXY)"},
      {"a server that never answers the TLS handshake", std::nullopt,
       "https://" + at + "/x",
       "Get \"https://" + at + "/x\": connect timed out after 300 ms: " +
           "no TLS handshake with " + at},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<ScopedEnv> proxy;
    if (c.proxy) {
      proxy.emplace("HTTPS_PROXY", *c.proxy);
    }
    // The whole request may last far longer: the connect time-out ends it.
    auto result = Client(120s).perform(Context(), makeRequest("GET", c.url));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.want);
  }
  ::close(silent.fd);
}

// A compressed reply that does not decode is named for what it is, not by
// curl's words for a write that failed.
TEST(HttpEncoding, ReplyThatDoesNotDecodeIsNamed) {
  NoProxyEnv env;
  // {"a":1} compressed.
  const std::string gzip("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\x4a"
                         "\x54\xb2\x32\xac\x05\x00\xaf\xac\x1b\x56\x07\x00\x00"
                         "\x00",
                         27);
  const std::string deflate(
      "\x78\x9c\xab\x56\x4a\x54\xb2\x32\xac\x05\x00\x08\x2a\x02\x09", 15);
  struct Case {
    const char* what;
    const char* encoding;
    std::string body;
    const char* want; // "" for the decoded body
  };
  const Case cases[] = {
      {"gzip", "gzip", gzip, ""},
      {"gzip with trailing junk", "gzip", gzip + "JUNK",
       "reply body is not valid gzip"},
      {"gzip damaged", "gzip",
       gzip.substr(0, 12) + "\xff\xff" + gzip.substr(14),
       "reply body is not valid gzip"},
      {"not gzip at all", "gzip", "{\"a\":1}", "reply body is not valid gzip"},
      {"deflate", "deflate", deflate, ""},
      {"deflate damaged", "deflate", deflate.substr(0, 1) + "\xff\xff\xff\xff",
       "reply body is not valid deflate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawServer server(fmt::format("HTTP/1.1 200 OK\r\nContent-Encoding: "
                                 "{}\r\nContent-Length: {}\r\n\r\n",
                                 c.encoding, c.body.size()) +
                     c.body);
    auto reply =
        Client(5s).perform(Context(), makeRequest("GET", server.url()));
    if (std::string_view(c.want).empty()) {
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ(reply->body, "{\"a\":1}");
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().message(),
                "Get \"" + server.url() + "\": " + c.want);
    }
  }
}

TEST(HttpEncoding, ApiRepliesComeCompressedAndTheLimitCountsDecodedBytes) {
  NoProxyEnv env;
  FakeServer server;
  // The fake server's HTTP library compresses JSON for a client that
  // accepts gzip.
  const std::string json = "[" + std::string(100000, ' ') + "]";
  const std::string huge(kMaxReplyBytes + 1, ' ');
  const std::string bomb(16 * 1024 * 1024, ' ');
  server.raw().Get("/json",
                   [&](const httplib::Request&, httplib::Response& res) {
                     res.set_content(json, "application/json");
                   });
  server.raw().Get("/huge",
                   [&](const httplib::Request&, httplib::Response& res) {
                     res.set_content(huge, "application/json");
                   });
  server.raw().Get("/bomb",
                   [&](const httplib::Request&, httplib::Response& res) {
                     res.set_content(bomb, "application/json");
                   });
  server.raw().Put("/up", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  server.start();
  Client client(60s);

  auto reply =
      client.perform(Context(), makeRequest("GET", server.url() + "/json"));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(server.requests().back().header("Accept-Encoding"),
            "gzip, deflate");
  ASSERT_NE(reply->headers.get("Content-Encoding"), nullptr);
  EXPECT_EQ(*reply->headers.get("Content-Encoding"), "gzip");
  EXPECT_EQ(reply->body, json); // decoded

  // Past the limit once decoded: the usual error, nothing of the body kept.
  auto tooLarge =
      client.perform(Context(), makeRequest("GET", server.url() + "/huge"));
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().message(),
            "Get \"" + server.url() + "/huge\": reply body larger than 32 MiB");
  // A reply far smaller on the wire than the limit, far larger decoded.
  Request small = makeRequest("GET", server.url() + "/bomb");
  small.maxReplyBytes = 64 * 1024;
  auto inflated = client.perform(Context(), small);
  ASSERT_FALSE(inflated);
  EXPECT_EQ(inflated.error().message(), "Get \"" + server.url() +
                                            "/bomb\": reply body larger than "
                                            "65536 bytes");
  const auto* head = inflated.error().find<ReplyTooLarge>();
  ASSERT_NE(head, nullptr);
  ASSERT_NE(head->head.headers.get("Content-Length"), nullptr);
  EXPECT_LT(std::stoul(*head->head.headers.get("Content-Length")),
            small.maxReplyBytes);
  EXPECT_TRUE(head->head.body.empty());

  // Uploads and long replies are sent as they are asked for.
  Request upload = makeRequest("PUT", server.url() + "/up");
  upload.body = streamOf(std::make_shared<std::string>("bytes"), 5, true);
  ASSERT_TRUE(client.perform(Context(), upload));
  EXPECT_FALSE(server.requests().back().hasHeader("Accept-Encoding"));

  Request stream = makeRequest("GET", server.url() + "/json");
  stream.longReply = true;
  ASSERT_TRUE(client.perform(Context(), stream));
  EXPECT_FALSE(server.requests().back().hasHeader("Accept-Encoding"));
}

} // namespace
} // namespace kmr::platform::http
