#include "platform/http_batch.h"
#include "testing/fake_server.h"
#include "testing/gate.h"
#include "testing/http_helpers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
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
