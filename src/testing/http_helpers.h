#pragma once

#include "testing/scoped_env.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Helpers of the HTTP layer's tests (POSIX only).
namespace kmr::testing {

// Keeps proxies of the developer's environment out of a test: every proxy
// variable, in both spellings, is removed for the object's lifetime.
class NoProxyEnv {
  ScopedEnv a_{"http_proxy", nullptr}, b_{"HTTP_PROXY", nullptr},
      c_{"https_proxy", nullptr}, d_{"HTTPS_PROXY", nullptr},
      e_{"all_proxy", nullptr}, f_{"ALL_PROXY", nullptr},
      g_{"no_proxy", nullptr}, h_{"NO_PROXY", nullptr};
};

// A listening socket on 127.0.0.1 and a free port, for the test servers
// that speak HTTP by hand; the caller closes `fd`.
struct LoopbackListener {
  int fd = -1;
  int port = 0; // 0 when listening failed (the test has failed then)
};

// Listens with room for `backlog` waiting connections; a failure fails the
// current test, naming `who`.
inline LoopbackListener listenOnLoopback(int backlog, const char* who) {
  LoopbackListener listener;
  listener.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  if (::bind(listener.fd, sa, len) != 0 ||
      ::listen(listener.fd, backlog) != 0 ||
      ::getsockname(listener.fd, sa, &len) != 0) {
    ADD_FAILURE() << who << " cannot listen";
    return listener;
  }
  listener.port = ntohs(addr.sin_port);
  return listener;
}

} // namespace kmr::testing
