// A minimal HTTP server for the log benchmark: every GET is answered with
// the same event stream of N "log" events (built once, at start) and a final
// "end" event, sent in 64 KiB chunks as fast as the socket takes them.
//
//   logs_server LINES   prints the port it listens on (127.0.0.1), then serves
//                       connections one after another until killed.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::string buildStream(long lines) {
  std::string body;
  body.reserve(static_cast<std::size_t>(lines) * 120);
  const long long start = 1700000000000LL;
  char event[256];
  for (long i = 1; i <= lines; ++i) {
    int n = std::snprintf(
        event, sizeof event,
        "event: log\ndata: {\"t\":%lld,\"s\":\"stdout\",\"m\":\"[%ld/%ld] "
        "compiling src/components/Widget%ld.tsx\"}\nid: %ld\n\n",
        start + i / 3, i, lines, i % 977, i);
    body.append(event, static_cast<std::size_t>(n));
  }
  body += "event: end\ndata: {\"status\":\"ready\"}\n\n";
  return body;
}

bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void serve(int fd, const std::string& body) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      return;
    }
    head.append(buf, static_cast<std::size_t>(n));
  }
  const char* reply =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
      "Cache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n";
  if (!sendAll(fd, reply, std::strlen(reply))) {
    return;
  }
  const std::size_t chunk = 64 * 1024;
  std::string piece;
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    std::size_t size = std::min(chunk, body.size() - at);
    char size_line[32];
    int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", size);
    piece.assign(size_line, static_cast<std::size_t>(n));
    piece.append(body, at, size);
    piece += "\r\n";
    if (!sendAll(fd, piece.data(), piece.size())) {
      return;
    }
  }
  sendAll(fd, "0\r\n\r\n", 5);
}

} // namespace

int main(int argc, char** argv) {
  long lines = argc > 1 ? std::atol(argv[1]) : 1000000;
  std::string body = buildStream(lines);
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("logs_server");
    return 1;
  }
  std::printf("%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) {
      continue;
    }
    serve(fd, body);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
}
