#include "testing/fake_server.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <sys/socket.h>

namespace kmr::testing {

namespace {

// cpp-httplib's own defaults stall tests: 8 worker threads (an idle
// keep-alive connection holds one), 5 requests per connection, Nagle on
// reused connections and a listen backlog of 5.
constexpr std::size_t kWorkerThreads = 48;
constexpr std::size_t kKeepAliveMaxCount = 100000;
constexpr int kListenBacklog = 512;

// httplib adds the connection's addresses as pseudo header fields.
bool isPseudoHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" ||
         name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

} // namespace

std::string RecordedRequest::header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? std::string() : it->second;
}

bool RecordedRequest::hasHeader(std::string_view name) const {
  return headers.find(std::string(name)) != headers.end();
}

FakeServer::FakeServer() {
  server_.new_task_queue = [] {
    return new httplib::ThreadPool(kWorkerThreads);
  };
  server_.set_tcp_nodelay(true);
  server_.set_keep_alive_max_count(kKeepAliveMaxCount);
  // Only SO_REUSEADDR: httplib's default SO_REUSEPORT would let two servers
  // share a port.
  server_.set_socket_options([this](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    listenFd_ = sock;
  });

  // The pre-routing handler sees each request as it arrives, before its body
  // is read; the post-routing handler runs after the handler and before the
  // reply is written, so the body is recorded before the client can see the
  // reply.
  server_.set_pre_routing_handler(
      [this](const httplib::Request& req, httplib::Response&) {
        RecordedRequest rec;
        rec.method = req.method;
        rec.target = req.target;
        rec.path = req.target.substr(0, req.target.find('?'));
        for (const auto& [name, value] : req.headers) {
          if (!isPseudoHeader(name)) {
            rec.headers.emplace(name, value);
          }
        }
        rec.remotePort = req.remote_port;
        std::lock_guard lock(mu_);
        pending_[&req] = requests_.size();
        requests_.push_back(std::move(rec));
        return httplib::Server::HandlerResponse::Unhandled;
      });
  server_.set_post_routing_handler(
      [this](const httplib::Request& req, httplib::Response&) {
        std::lock_guard lock(mu_);
        auto it = pending_.find(&req);
        if (it != pending_.end()) {
          requests_[it->second].body = req.body;
          pending_.erase(it);
        }
      });
}

FakeServer::~FakeServer() { stop(); }

void FakeServer::start() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    throw std::runtime_error("FakeServer: cannot bind 127.0.0.1");
  }
  // Linux raises the backlog of a listening socket in place.
  ::listen(listenFd_, kListenBacklog);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, ended] {
    server_.listen_after_bind();
    *ended = true;
  });
  // stop() is ignored until the server runs.
  while (!server_.is_running() && !*ended) {
    std::this_thread::yield();
  }
}

void FakeServer::stop() {
  if (!thread_.joinable()) {
    return;
  }
  server_.stop();
  thread_.join();
}

std::string FakeServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakeServer::connectionCount() const {
  std::lock_guard lock(mu_);
  std::vector<int> ports;
  for (const auto& rec : requests_) {
    ports.push_back(rec.remotePort);
  }
  std::sort(ports.begin(), ports.end());
  return static_cast<std::size_t>(std::unique(ports.begin(), ports.end()) -
                                  ports.begin());
}

} // namespace kmr::testing
