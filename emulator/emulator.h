#pragma once

#include "emulator/auth.h"
#include "emulator/faults.h"
#include "emulator/journal.h"
#include "emulator/service.h"
#include "emulator/stopper.h"
#include "emulator/tls.h"

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

// The local emulator of the service: one listener for the API, the
// dashboard, the deployed sites and the test control API, and with
// `absoluteUploads` a second one for signed upload URLs.
namespace kmr::emulator {

struct Options {
  int port = 0; // 0: a free port
  bool tls = false;
  std::string caFile;  // where main writes the CA certificate (with tls)
  std::string urlFile; // where main writes the base URL
  // The host name in the URLs the emulator hands out (it always listens on
  // 127.0.0.1); "localhost" for TLS clients that match no IP address.
  std::string urlHost = "127.0.0.1";
  bool autoApprove = false;
  bool absoluteUploads = false;
  std::string dataDir; // empty: everything in memory
  std::chrono::milliseconds buildTime{600};
  std::chrono::milliseconds runtimeInterval{500};
  // The clock of sign-in expiry and polling speed; tests replace it.
  SteadyNow now = [] { return std::chrono::steady_clock::now(); };
};

class Routes;

class Emulator {
public:
  explicit Emulator(Options options);
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Binds the listeners on 127.0.0.1, loads the data directory and starts
  // serving. Fails with a readable reason.
  std::expected<void, std::string> Start();
  // Stops serving: waiting handlers and streams end, builds stop. Safe to
  // call more than once.
  void Stop();

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  const std::string& BaseUrl() const { return baseUrl_; }
  // The CA certificate (PEM) that clients trust with tls; else empty.
  const std::string& CaPem() const { return caPem_; }

private:
  struct Listener;
  std::expected<std::unique_ptr<Listener>, std::string> listen(int port);

  Options options_;
  std::optional<Certificates> certificates_;
  std::string caPem_;
  std::string baseUrl_;
  std::string uploadsUrl_;
  std::unique_ptr<Listener> api_;
  std::unique_ptr<Listener> uploads_;
  Stopper stopper_;
  Journal journal_;
  Faults faults_;
  std::unique_ptr<Auth> auth_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<Routes> routes_;
  bool stopped_ = false;
};

} // namespace kmr::emulator
