#include "platform/net/http_batch.h"
#include "testing/fake_server.h"
#include "testing/gate.h"
#include "testing/http_helpers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kmr::platform::http {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;

using kmr::testing::Gate;
using kmr::testing::NoProxyEnv;

// Counts the requests inside their handler at once.
class InFlight {
public:
  void enter() {
    int now = ++count_;
    int seen = most_.load();
    while (now > seen && !most_.compare_exchange_weak(seen, now)) {
    }
  }
  void leave() { --count_; }
  int now() const { return count_.load(); }
  int most() const { return most_.load(); }

private:
  std::atomic<int> count_{0};
  std::atomic<int> most_{0};
};

// An exchange that keeps its reply body and its number.
struct Numbered final : Exchange {
  int number = 0;
  std::string body;
};

// `count` PUTs of "body N" to `base` + "/N", numbered from 0, in order.
NextExchange numberedPuts(const std::string& base, int count, int& given) {
  return [&base, count, &given]() -> std::unique_ptr<Exchange> {
    if (given == count) {
      return nullptr;
    }
    auto exchange = std::make_unique<Numbered>();
    exchange->number = given++;
    exchange->request.method = "PUT";
    exchange->request.url = base + "/" + std::to_string(exchange->number);
    exchange->request.body = "body " + std::to_string(exchange->number);
    exchange->onData = [body = &exchange->body](std::string_view piece) {
      body->append(piece);
      return true;
    };
    return exchange;
  };
}

struct Outcome {
  int number;
  std::string text; // the reply body, or the error's message
};

// Keeps the outcome of every exchange handed back; `more` says whether to go
// on.
ExchangeDone keepOutcomes(std::vector<Outcome>& outcomes,
                          std::function<bool(const Outcome&)> more) {
  return [&outcomes, more](std::unique_ptr<Exchange> exchange,
                           Result<Response> reply) {
    auto& numbered = static_cast<Numbered&>(*exchange);
    outcomes.push_back(
        {numbered.number, reply ? numbered.body : reply.error().message()});
    return more(outcomes.back());
  };
}

TEST(HttpBatch, RunsEveryRequestWithinTheLimitOverKeptConnections) {
  NoProxyEnv noProxy;
  FakeServer server;
  InFlight inFlight;
  server.raw().Put(R"(/put/\d+)",
                   [&](const httplib::Request& req, httplib::Response& res) {
                     inFlight.enter();
                     std::this_thread::sleep_for(2ms);
                     inFlight.leave();
                     res.set_content("got " + req.body, "text/plain");
                   });
  server.start();
  const std::string base = server.url() + "/put";
  Client client(10s);
  int given = 0;
  std::vector<Outcome> outcomes;

  runBatch(client, Context(), 4, numberedPuts(base, 60, given),
           keepOutcomes(outcomes, [](const Outcome&) { return true; }));

  ASSERT_EQ(outcomes.size(), 60u);
  std::vector<bool> seen(60);
  for (const auto& outcome : outcomes) {
    EXPECT_EQ(outcome.text, "got body " + std::to_string(outcome.number));
    seen.at(static_cast<std::size_t>(outcome.number)) = true;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 60);
  // Never more than the limit at once (and more than one: they overlap).
  EXPECT_LE(inFlight.most(), 4);
  EXPECT_GE(inFlight.most(), 2);
  EXPECT_LE(server.connectionCount(), 4u);
  // Started in the order given: the fifth starts only once one of the first
  // four has its reply, so whatever reaches the server first is one of those
  // four (which of them, and the order of later ones, is up to the race).
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 60u);
  const std::vector<std::string> firstFour = {"/put/0", "/put/1", "/put/2",
                                              "/put/3"};
  EXPECT_NE(std::find(firstFour.begin(), firstFour.end(), requests[0].path),
            firstFour.end())
      << requests[0].path;
}

// When `done` says stop, the exchanges still in flight end at once, unheard,
// and nothing further starts.
TEST(HttpBatch, StoppingAbortsWhatIsInFlight) {
  NoProxyEnv noProxy;
  FakeServer server;
  Gate gate;
  InFlight inFlight;
  server.raw().Put(R"(/put/\d+)",
                   [&](const httplib::Request& req, httplib::Response& res) {
                     if (req.path == "/put/3") {
                       // Fails once the others are held.
                       while (inFlight.now() < 3) {
                         std::this_thread::sleep_for(1ms);
                       }
                       res.status = 500;
                       return;
                     }
                     inFlight.enter();
                     gate.wait();
                     inFlight.leave();
                   });
  server.start();
  const std::string base = server.url() + "/put";
  Client client(10s);
  int given = 0;
  std::vector<Outcome> outcomes;

  auto started = std::chrono::steady_clock::now();
  runBatch(client, Context(), 4, numberedPuts(base, 10, given),
           keepOutcomes(outcomes, [](const Outcome&) { return false; }));
  auto elapsed = std::chrono::steady_clock::now() - started;
  gate.open();

  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].number, 3);
  EXPECT_EQ(given, 4);
  EXPECT_LT(elapsed, 5s);
}

// Cancelling ends every exchange in flight with the cause, in the order they
// started; later ones fail the same way without reaching the server.
TEST(HttpBatch, CancellationEndsEveryExchangeInStartOrder) {
  NoProxyEnv noProxy;
  FakeServer server;
  Gate gate;
  InFlight inFlight;
  server.raw().Put(R"(/put/\d+)",
                   [&](const httplib::Request&, httplib::Response&) {
                     inFlight.enter();
                     gate.wait();
                     inFlight.leave();
                   });
  server.start();
  const std::string base = server.url() + "/put";
  Client client(10s);
  Context ctx;
  std::thread canceller([&] {
    while (inFlight.now() < 3) {
      std::this_thread::sleep_for(1ms);
    }
    ctx.cancel(Error("interrupt signal received"));
  });
  int given = 0;
  std::vector<Outcome> outcomes;
  std::chrono::steady_clock::time_point firstBack;
  auto done = keepOutcomes(outcomes, [&](const Outcome&) {
    if (firstBack == std::chrono::steady_clock::time_point()) {
      firstBack = std::chrono::steady_clock::now();
    }
    return true;
  });

  runBatch(client, ctx, 3, numberedPuts(base, 5, given), done);
  auto finished = std::chrono::steady_clock::now();
  canceller.join();
  gate.open();

  ASSERT_EQ(outcomes.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(outcomes[static_cast<std::size_t>(i)].number, i);
    EXPECT_EQ(outcomes[static_cast<std::size_t>(i)].text,
              "Put \"" + base + "/" + std::to_string(i) +
                  "\": interrupt signal received");
  }
  EXPECT_LT(finished - firstBack, 100ms);
  EXPECT_EQ(server.requests().size(), 3u);
}

} // namespace
} // namespace kmr::platform::http

namespace kmr::platform::http {
namespace {

// A hand-written HTTP/1.1 server that keeps connections open and answers
// each request with 200, except the requests whose number (counted across
// connections from 1) `resets` picks: of those it reads the head only, then
// resets the connection, as a server does that ends a connection while a
// request is on its way. Of those `cutsReply` picks it reads the whole
// request, sends the status line of its reply, then resets the connection.
// It keeps the method and body of every request it read whole, and counts
// connections.
class ResettingServer {
public:
  explicit ResettingServer(
      std::function<bool(int)> resets,
      std::function<bool(int)> cutsReply = [](int) { return false; })
      : resets_(std::move(resets)), cutsReply_(std::move(cutsReply)) {
    const auto listener = testing::listenOnLoopback(16, "ResettingServer");
    fd_ = listener.fd;
    port_ = listener.port;
    if (port_ != 0) {
      acceptor_ = std::thread([this] { acceptAll(); });
    }
  }
  ~ResettingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (acceptor_.joinable()) {
      acceptor_.join();
    }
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
  std::string url(int n) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/put/" +
           std::to_string(n);
  }
  // "PUT /put/1" and the body of each request read whole, in order.
  std::vector<std::pair<std::string, std::string>> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  int heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }
  int connections() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(connections_.size());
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
  // Reads until `got` holds `size` bytes; false when the peer went.
  static bool fill(int conn, std::string& got, std::size_t size) {
    char buf[65536];
    while (got.size() < size) {
      ssize_t n = ::read(conn, buf, sizeof(buf));
      if (n <= 0) {
        return false;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  void serve(int conn) {
    std::string got;
    while (true) {
      auto headEnd = got.find("\r\n\r\n");
      while (headEnd == std::string::npos) {
        if (!fill(conn, got, got.size() + 1)) {
          return finish(conn);
        }
        headEnd = got.find("\r\n\r\n");
      }
      int number = 0;
      {
        std::lock_guard lock(mu_);
        number = ++heads_;
      }
      if (resets_(number)) {
        linger off{1, 0}; // close with a reset, not an orderly end
        ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &off, sizeof(off));
        return finish(conn);
      }
      std::size_t length = 0;
      auto at = got.find("Content-Length: ");
      if (at != std::string::npos && at < headEnd) {
        length = std::stoul(got.substr(at + 16));
      }
      if (!fill(conn, got, headEnd + 4 + length)) {
        return finish(conn);
      }
      std::string line = got.substr(0, got.find(" HTTP/1.1"));
      {
        std::lock_guard lock(mu_);
        received_.emplace_back(line, got.substr(headEnd + 4, length));
      }
      got.erase(0, headEnd + 4 + length);
      if (cutsReply_(number)) {
        // The status line is read before the reset that follows it (curl
        // takes an orderly end right after it for a whole reply).
        const std::string status = "HTTP/1.1 200 OK\r\n";
        (void)::write(conn, status.data(), status.size());
        linger off{1, 0};
        ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &off, sizeof(off));
        return finish(conn);
      }
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      (void)::write(conn, reply.data(), reply.size());
    }
  }
  void finish(int conn) {
    // Under the lock, so that the destructor never shuts a reused number.
    std::lock_guard lock(mu_);
    std::erase(open_, conn);
    ::close(conn);
  }

  std::function<bool(int)> resets_;
  std::function<bool(int)> cutsReply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> connections_;
  std::vector<int> open_;
  std::vector<std::pair<std::string, std::string>> received_;
  int heads_ = 0;
};

// Bodies large enough that the reset meets the upload still sending.
std::string bigBody(int n) {
  return std::string(4 * 1024 * 1024, static_cast<char>('a' + n));
}

// An upload of `text` to `url` whose body is read again from the start only
// through `rewind`, as an upload of a file is.
std::unique_ptr<Exchange> rewindableUpload(int number, const std::string& url,
                                           std::shared_ptr<std::string> text,
                                           const std::string& method = "PUT") {
  auto exchange = std::make_unique<Numbered>();
  exchange->number = number;
  exchange->request.method = method;
  exchange->request.url = url;
  auto offset = std::make_shared<std::size_t>(0);
  StreamBody body;
  body.length = static_cast<std::int64_t>(text->size());
  body.read = [text, offset](char* buffer, std::size_t size) {
    std::size_t n = std::min(size, text->size() - *offset);
    std::copy_n(text->data() + *offset, n, buffer);
    *offset += n;
    return static_cast<std::int64_t>(n);
  };
  body.rewind = [offset] {
    *offset = 0;
    return true;
  };
  exchange->request.body = std::move(body);
  exchange->onData = [reply = &exchange->body](std::string_view piece) {
    reply->append(piece);
    return true;
  };
  return exchange;
}

TEST(HttpBatchRepeat, UploadOnAConnectionEndedUnderItIsSentAgainWhole) {
  NoProxyEnv noProxy;
  ResettingServer server([](int n) { return n == 2; });
  Client client(60s);
  std::vector<std::shared_ptr<std::string>> bodies;
  int given = 0;
  auto next = [&]() -> std::unique_ptr<Exchange> {
    if (given == 3) {
      return nullptr;
    }
    bodies.push_back(std::make_shared<std::string>(bigBody(given)));
    auto exchange = rewindableUpload(given, server.url(given), bodies.back());
    ++given;
    return exchange;
  };
  std::vector<Outcome> outcomes;

  // One at a time: the second upload goes on the first one's kept connection.
  runBatch(client, Context(), 1, next,
           keepOutcomes(outcomes, [](const Outcome&) { return true; }));

  ASSERT_EQ(outcomes.size(), 3u);
  for (const auto& outcome : outcomes) {
    EXPECT_EQ(outcome.text, "ok") << outcome.number;
  }
  auto received = server.received();
  ASSERT_EQ(received.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const auto& [line, body] = received[static_cast<std::size_t>(i)];
    EXPECT_EQ(line, "PUT /put/" + std::to_string(i));
    EXPECT_TRUE(body == bigBody(i)) << "body " << i << " differs";
  }
  EXPECT_EQ(server.heads(), 4); // the reset one, then once more
  EXPECT_GE(server.connections(), 2);
}

TEST(HttpBatchRepeat, PostOnAConnectionEndedUnderItIsNeverSentAgain) {
  NoProxyEnv noProxy;
  ResettingServer server([](int n) { return n == 2; });
  Client client(60s);
  int given = 0;
  auto next = [&]() -> std::unique_ptr<Exchange> {
    if (given == 3) {
      return nullptr;
    }
    auto exchange = std::make_unique<Numbered>();
    exchange->number = given;
    exchange->request.method = given == 1 ? "POST" : "PUT";
    exchange->request.url = server.url(given);
    exchange->request.body = bigBody(given);
    ++given;
    return exchange;
  };
  std::vector<Outcome> outcomes;

  runBatch(client, Context(), 1, next,
           keepOutcomes(outcomes, [](const Outcome&) { return true; }));

  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_TRUE(outcomes[1].text.starts_with("Post \"" + server.url(1) + "\": "))
      << outcomes[1].text;
  EXPECT_EQ(server.heads(), 3); // the POST reached the server once
  auto received = server.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].first, "PUT /put/0");
  EXPECT_EQ(received[1].first, "PUT /put/2");
}

// curl itself sends a request again only when it went on a kept connection;
// an upload whose new connection ends under it is sent again by the batch.
TEST(HttpBatchRepeat, UploadOnANewConnectionEndedUnderItIsSentAgainOnAnother) {
  NoProxyEnv noProxy;
  ResettingServer server([](int n) { return n == 1; });
  Client client(60s);
  auto text = std::make_shared<std::string>(bigBody(0));
  bool given = false;
  auto next = [&]() -> std::unique_ptr<Exchange> {
    if (given) {
      return nullptr;
    }
    given = true;
    return rewindableUpload(0, server.url(0), text);
  };
  std::vector<Outcome> outcomes;

  runBatch(client, Context(), 4, next,
           keepOutcomes(outcomes, [](const Outcome&) { return true; }));

  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].text, "ok");
  auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].first, "PUT /put/0");
  EXPECT_TRUE(received[0].second == *text) << "the body differs";
  EXPECT_EQ(server.heads(), 2);
  EXPECT_EQ(server.connections(), 2);
}

// A content-addressed upload may be sent again at any point before its
// reply is whole: its reply cut after the status line, it is sent once more;
// a POST so cut is not.
TEST(HttpBatchRepeat, UploadWhoseReplyIsCutAfterItsStatusLineIsSentAgain) {
  NoProxyEnv noProxy;
  ResettingServer server([](int) { return false; },
                         [](int n) { return n == 1 || n == 3; });
  Client client(60s);
  auto text = std::make_shared<std::string>("body");
  int given = 0;
  auto next = [&]() -> std::unique_ptr<Exchange> {
    if (given == 2) {
      return nullptr;
    }
    auto exchange = rewindableUpload(given, server.url(given), text,
                                     given == 0 ? "PUT" : "POST");
    ++given;
    return exchange;
  };
  std::vector<Outcome> outcomes;

  runBatch(client, Context(), 1, next,
           keepOutcomes(outcomes, [](const Outcome&) { return true; }));

  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].text, "ok");
  EXPECT_TRUE(outcomes[1].text.starts_with("Post \"" + server.url(1) + "\": "))
      << outcomes[1].text;
  auto received = server.received();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].first, "PUT /put/0");
  EXPECT_EQ(received[1].first, "PUT /put/0");
  EXPECT_EQ(received[2].first, "POST /put/1");
}

TEST(HttpBatchRepeat, AnUploadIsSentAgainTwiceAtMostAndAPostNever) {
  NoProxyEnv noProxy;
  ResettingServer server([](int) { return true; });
  Client client(60s);
  auto text = std::make_shared<std::string>("body");
  int given = 0;
  auto next = [&]() -> std::unique_ptr<Exchange> {
    if (given == 2) {
      return nullptr;
    }
    auto exchange = rewindableUpload(given, server.url(given), text,
                                     given == 0 ? "PUT" : "POST");
    ++given;
    return exchange;
  };
  std::vector<Outcome> outcomes;

  runBatch(client, Context(), 1, next,
           keepOutcomes(outcomes, [](const Outcome&) { return true; }));

  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_TRUE(outcomes[0].text.starts_with("Put \"" + server.url(0) + "\": "))
      << outcomes[0].text;
  EXPECT_TRUE(outcomes[1].text.starts_with("Post \"" + server.url(1) + "\": "))
      << outcomes[1].text;
  EXPECT_TRUE(server.received().empty());
  // The PUT three times (once and twice more), the POST once.
  EXPECT_EQ(server.heads(), 4);
  EXPECT_EQ(server.connections(), 4);
}

} // namespace
} // namespace kmr::platform::http
