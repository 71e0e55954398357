#pragma once

// Test helpers: an emulator running in the test process, reached through
// HTTP on loopback like any other client would reach it.

#include "emulator/emulator.h"
#include "emulator/ids.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <httplib.h>
#include <memory>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace kmr::emulator::testing {

using nlohmann::json;

// A steady clock that moves only when told to.
class ManualClock {
public:
  SteadyNow Function() {
    return [this] {
      return std::chrono::steady_clock::time_point(
          std::chrono::milliseconds(nowMs_.load()));
    };
  }
  void Advance(std::chrono::milliseconds by) { nowMs_ += by.count(); }

private:
  std::atomic<std::int64_t> nowMs_{3'600'000};
};

// A fresh directory, removed with its contents at scope exit.
class ScratchDir {
public:
  ScratchDir()
      : path_(std::filesystem::temp_directory_path() /
              ("kelmora-emulator-test-" + randomHex(6))) {
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

// Short build and runtime intervals keep the stream tests quick.
inline Options quickOptions() {
  Options options;
  options.buildTime = std::chrono::milliseconds(50);
  options.runtimeInterval = std::chrono::milliseconds(20);
  return options;
}

class Running {
public:
  explicit Running(Options options = quickOptions())
      : emulator_(std::move(options)) {
    auto started = emulator_.Start();
    if (!started) {
      ADD_FAILURE() << "emulator did not start: " << started.error();
    }
    if (!emulator_.CaPem().empty()) {
      caFile_ = scratch_.path() / "ca.pem";
      std::ofstream(caFile_) << emulator_.CaPem();
    }
  }

  const std::string& url() const { return emulator_.BaseUrl(); }
  void Stop() { emulator_.Stop(); }

  // A client of `base` (the emulator's own URL by default) that trusts the
  // emulator's CA and gives up on a silent server after five seconds.
  std::unique_ptr<httplib::Client> Client(std::string base = "") const {
    auto client =
        std::make_unique<httplib::Client>(base.empty() ? url() : base);
    client->set_read_timeout(5, 0);
    client->set_connection_timeout(5, 0);
    if (!caFile_.empty()) {
      client->set_ca_cert_path(caFile_.string());
    }
    return client;
  }

  // An API key from the control API.
  std::string Key() const {
    auto res = Client()->Post("/_emulator/keys");
    EXPECT_TRUE(res && res->status == 200);
    return res ? json::parse(res->body).value("key", "") : "";
  }

  // POSTs `body` as JSON with `key` as bearer (none when empty).
  httplib::Result Post(const std::string& path, const json& body,
                       const std::string& key = "") const {
    return Client()->Post(path, headers(key), body.dump(), "application/json");
  }
  httplib::Result Get(const std::string& path,
                      const std::string& key = "") const {
    return Client()->Get(path, headers(key));
  }

  // Reads the event stream at `path` until `done` holds for the text read so
  // far, the server ends it, or five seconds pass. Returns the text.
  std::string Stream(const std::string& path, const std::string& key,
                     const std::function<bool(const std::string&)>& done,
                     httplib::Error* error = nullptr) const {
    std::string text;
    auto client = Client();
    auto headersWithAccept = headers(key);
    headersWithAccept.emplace("Accept", "text/event-stream");
    auto start = std::chrono::steady_clock::now();
    auto res = client->Get(
        path, headersWithAccept, [&](const char* data, std::size_t size) {
          text.append(data, size);
          return !done(text) && std::chrono::steady_clock::now() - start <
                                    std::chrono::seconds(5);
        });
    if (error != nullptr) {
      *error = res.error();
    }
    return text;
  }

  json Journal() const {
    auto res = Client()->Get("/_emulator/journal");
    EXPECT_TRUE(res && res->status == 200);
    return res ? json::parse(res->body) : json();
  }

  void Fault(const json& description) const {
    auto res = Client()->Post("/_emulator/faults", description.dump(),
                              "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
  }

  static httplib::Headers headers(const std::string& key) {
    httplib::Headers h;
    if (!key.empty()) {
      h.emplace("Authorization", "Bearer " + key);
    }
    return h;
  }

private:
  ScratchDir scratch_;
  std::filesystem::path caFile_;
  Emulator emulator_;
};

// Sends `request` as is to the plain-HTTP emulator at `url` and returns what
// comes back until the server closes the connection or two seconds of
// silence pass.
inline std::string rawExchange(const std::string& url,
                               const std::string& request) {
  auto port = std::stoi(url.substr(url.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), 0) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      reply.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

// True when every character of `text` is one of `allowed`. (The tests use
// this rather than std::regex, which GCC 12 warns about under the
// sanitizers.)
inline bool allOf(std::string_view text, std::string_view allowed) {
  return text.find_first_not_of(allowed) == std::string_view::npos;
}

constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::string_view kConsonants = "BCDFGHJKLMNPQRSTVWXZ";

inline bool isUserCode(const std::string& code) {
  return code.size() == 9 && code[4] == '-' &&
         allOf(code.substr(0, 4) + code.substr(5), kConsonants);
}

// The number of "event:" lines of `name` in an event stream text.
inline int countEvents(const std::string& text, const std::string& name) {
  int count = 0;
  auto needle = "event: " + name + "\n";
  for (auto pos = text.find(needle); pos != std::string::npos;
       pos = text.find(needle, pos + 1)) {
    ++count;
  }
  return count;
}

} // namespace kmr::emulator::testing
