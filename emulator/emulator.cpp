#include "emulator/emulator.h"

#include "emulator/ids.h"
#include "emulator/routes.h"

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>

namespace kmr::emulator {
namespace {

// Streams and idle keep-alive connections each hold a thread of the pool.
constexpr std::size_t kThreads = 64;
constexpr int kBacklog = 512;

// For the errors the HTTP library answers by itself (a request it could
// not parse, a path it has no route for).
const char* reasonOf(int status) {
  switch (status) {
  case 400:
    return "Bad Request";
  case 404:
    return "Not Found";
  case 413:
    return "Payload Too Large";
  case 414:
    return "URI Too Long";
  case 416:
    return "Range Not Satisfiable";
  default:
    return "Request Failed";
  }
}

} // namespace

// One bound socket and the thread that serves it.
struct Emulator::Listener {
  std::unique_ptr<httplib::Server> server;
  int socket = -1;
  int port = 0;
  std::thread thread;
  std::atomic<bool> returned{false};

  void Run() {
    thread = std::thread([this] {
      server->listen_after_bind();
      returned = true;
    });
  }

  void Stop() {
    if (!thread.joinable()) {
      return;
    }
    // stop() is lost when it comes before the server has begun to listen.
    while (!server->is_running() && !returned) {
      std::this_thread::yield();
    }
    server->stop();
    thread.join();
  }
};

Emulator::Emulator(Options options) : options_(std::move(options)) {}

Emulator::~Emulator() { Stop(); }

std::expected<std::unique_ptr<Emulator::Listener>, std::string>
Emulator::listen(int port) {
  auto listener = std::make_unique<Listener>();
  if (certificates_) {
    listener->server = std::make_unique<httplib::SSLServer>(
        certificates_->leaf.get(), certificates_->leafKey.get());
  } else {
    listener->server = std::make_unique<httplib::Server>();
  }
  auto& server = *listener->server;
  if (!server.is_valid()) {
    return std::unexpected("cannot set up the TLS server");
  }
  // The library's defaults stall tests: a small pool, Nagle's delay on
  // reused connections, five requests per connection, a backlog of five.
  server.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(100000);
  // A front server waits a minute for a slow peer (nginx's handshake,
  // header, body and send time-outs) and keeps an idle connection 75 s. The
  // library's 5 s dropped the TLS handshake of a kmr.exe that Wine started
  // slowly on a busy machine, and closed the kept connections a slow client
  // left idle for a moment, so that it needed new ones.
  server.set_read_timeout(60, 0);
  server.set_write_timeout(60, 0);
  server.set_keep_alive_timeout(75);
  int* socket = &listener->socket;
  // Replaces the default options, which include SO_REUSEPORT: two emulators
  // must never share a port.
  server.set_socket_options([socket](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    *socket = sock;
  });
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) {
        // A handler's own body (sent through a provider once encoded)
        // stays.
        if (!res.body.empty() || res.content_length_ > 0) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        nlohmann::json body{
            {"error", fmt::format("{} {}", res.status, reasonOf(res.status))}};
        res.set_content(body.dump(), "application/json");
        return httplib::Server::HandlerResponse::Handled;
      }));
  if (port == 0) {
    listener->port = server.bind_to_any_port("127.0.0.1");
  } else if (server.bind_to_port("127.0.0.1", port)) {
    listener->port = port;
  }
  if (listener->port <= 0) {
    return std::unexpected(fmt::format("cannot listen on 127.0.0.1:{}", port));
  }
  // Raising the backlog of a listening socket takes effect at once.
  ::listen(listener->socket, kBacklog);
  return listener;
}

std::expected<void, std::string> Emulator::Start() {
  if (options_.tls) {
    auto certificates = makeCertificates();
    if (!certificates) {
      return std::unexpected(certificates.error());
    }
    caPem_ = certificates->caPem;
    certificates_ = std::move(*certificates);
  }
  auto scheme = options_.tls ? "https" : "http";
  auto api = listen(options_.port);
  if (!api) {
    return std::unexpected(api.error());
  }
  api_ = std::move(*api);
  baseUrl_ = fmt::format("{}://{}:{}", scheme, options_.urlHost, api_->port);
  if (options_.absoluteUploads) {
    auto uploads = listen(0);
    if (!uploads) {
      return std::unexpected(uploads.error());
    }
    uploads_ = std::move(*uploads);
    uploadsUrl_ =
        fmt::format("{}://{}:{}", scheme, options_.urlHost, uploads_->port);
  }

  std::filesystem::path dataDir = options_.dataDir;
  auth_ =
      std::make_unique<Auth>(options_.now, options_.autoApprove,
                             dataDir.empty() ? dataDir : dataDir / "keys.json");
  service_ = std::make_unique<Service>(Service::Config{
      baseUrl_, options_.buildTime, options_.runtimeInterval, dataDir});
  if (auto loaded = service_->Load(); !loaded) {
    return std::unexpected(loaded.error());
  }
  if (auto loaded = auth_->Load(); !loaded) {
    return std::unexpected(loaded.error());
  }
  routes_ = std::make_unique<Routes>(
      RouteContext{baseUrl_, uploadsUrl_, randomHex(32), *auth_, *service_,
                   journal_, faults_, stopper_});
  routes_->Install(*api_->server, uploads_ ? uploads_->server.get() : nullptr);
  api_->Run();
  if (uploads_) {
    uploads_->Run();
  }
  return {};
}

void Emulator::Stop() {
  if (stopped_) {
    return;
  }
  stopped_ = true;
  // Waiting handlers and streams first, so the servers' threads can finish.
  stopper_.Stop();
  if (service_) {
    service_->Stop();
  }
  if (api_) {
    api_->Stop();
  }
  if (uploads_) {
    uploads_->Stop();
  }
}

} // namespace kmr::emulator
