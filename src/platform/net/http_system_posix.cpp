#include "platform/net/http_system.h"

namespace kmr::platform::http {

// Proxies come from the environment only: there is no system-wide setting to
// ask on these systems.
std::optional<SystemProxy> systemProxy(std::string_view /*url*/) {
  return std::nullopt;
}

long systemTlsOptions() { return 0; }

void setTrustFile(CURL* easy, const std::string& path) {
  curl_easy_setopt(easy, CURLOPT_CAINFO, path.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, path.c_str());
}

} // namespace kmr::platform::http
