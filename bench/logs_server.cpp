// A minimal HTTP server for the log benchmark: every GET is answered with
// the same event stream of N "log" events (built once, at start) and a final
// "end" event, sent in 64 KiB chunks as fast as the socket takes them.
//
// The stream varies like a real build log, so that no single shape is what
// gets measured: the members of each event's data come in any of their six
// orders, the "id: " line comes first, in the middle or last, messages run
// from empty to a few hundred bytes (escaped quotes, tabs, colour sequences,
// raw UTF-8), stderr lines sit among stdout ones, times advance by uneven
// steps, and a "retry" line, a "status" event and keep-alive comments appear
// as a service sends them. The same LINES always give the same bytes.
//
//   logs_server LINES          prints the port it listens on (127.0.0.1),
//                              then serves connections one after another
//                              until killed.
//   logs_server LINES --print  writes the stream itself to standard output.
#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// splitmix64: small, fast and the same everywhere.
class Random {
public:
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }

private:
  std::uint64_t state_ = 20240601;
};

const char* const kWords[] = {
    "src",      "components", "Widget", "index",   "utils", "server",
    "handlers", "api",        "lib",    "styles",  "pages", "routes",
    "shared",   "hooks",      "store",  "helpers", "auth",  "models"};

// A JSON-escaped message of the kinds build tools print.
std::string message(Random& r, long i, long lines) {
  auto word = [&r] { return kWords[r.below(sizeof kWords / sizeof *kWords)]; };
  std::string m;
  switch (r.below(10)) {
  case 0:
    return m; // a blank line
  case 1:
    m = "\\u001b[32minfo\\u001b[39m resolving ";
    m += word();
    m += "@";
    m += std::to_string(r.below(20)) + "." + std::to_string(r.below(40));
    return m;
  case 2:
    m = "warning: unused variable \\\"";
    m += word();
    m += "\\\" in src/";
    m += word();
    m += "/" + std::string(word()) + ".ts:" + std::to_string(r.below(400));
    return m;
  case 3:
    m = "\\tat ";
    m += word();
    m += ".<anonymous> (/app/node_modules/";
    m += word();
    m += "/index.js:" + std::to_string(r.below(900)) + ":" +
         std::to_string(r.below(80)) + ")";
    return m;
  case 4:
    m = "  \xE2\x9C\x93 built ";
    m += word();
    m += " in " + std::to_string(r.below(2000)) + "ms";
    return m;
  case 5: {
    // A long line: a bundler's list of chunks.
    m = "chunk";
    const unsigned parts = 3 + r.below(15);
    for (unsigned p = 0; p < parts; ++p) {
      m += " dist/";
      m += word();
      m += "-" + std::to_string(r.next() % 100000) + ".js";
    }
    return m;
  }
  default:
    m = "[" + std::to_string(i) + "/" + std::to_string(lines) + "] compiling ";
    const unsigned depth = 1 + r.below(5);
    for (unsigned d = 0; d < depth; ++d) {
      m += word();
      m += '/';
    }
    m += word();
    m += std::to_string(i % 977) + ".tsx";
    return m;
  }
}

std::string buildStream(long lines) {
  Random r;
  std::string body;
  body.reserve(static_cast<std::size_t>(lines) * 140);
  body += "retry: 3000\n\nevent: status\ndata: {\"status\":\"building\"}\n\n";
  long long t = 1700000000000LL;
  for (long i = 1; i <= lines; ++i) {
    if (i % 5000 == 0) {
      body += ": keep-alive\n\n";
    }
    t += r.below(25);
    const std::string fields[3] = {"\"t\":" + std::to_string(t),
                                   r.below(7) == 0 ? "\"s\":\"stderr\""
                                                   : "\"s\":\"stdout\"",
                                   "\"m\":\"" + message(r, i, lines) + "\""};
    int order[3] = {0, 1, 2};
    for (unsigned k = r.below(6); k > 0; --k) {
      std::next_permutation(order, order + 3);
    }
    const std::string data = "data: {" + fields[order[0]] + "," +
                             fields[order[1]] + "," + fields[order[2]] + "}\n";
    const std::string id = "id: " + std::to_string(i) + "\n";
    switch (r.below(3)) {
    case 0:
      body += id + "event: log\n" + data;
      break;
    case 1:
      body += "event: log\n" + id + data;
      break;
    default:
      body += "event: log\n" + data + id;
      break;
    }
    body += '\n';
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
    char sizeLine[32];
    int n = std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", size);
    piece.assign(sizeLine, static_cast<std::size_t>(n));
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
  if (argc > 2 && std::string_view(argv[2]) == "--print") {
    std::fwrite(body.data(), 1, body.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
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
