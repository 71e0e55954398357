#include "platform/net/http_system.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace kmr::platform::http {
namespace {

// Schannel refuses a certificate whose revocation status it cannot learn
// (a TLS-inspecting proxy, blocked lists, a private CA naming none) unless
// asked to check as far as it can.
TEST(HttpSystem, RevocationIsCheckedBestEffort) {
  EXPECT_NE(systemTlsOptions() & CURLSSLOPT_REVOKE_BEST_EFFORT, 0);
  EXPECT_EQ(systemTlsOptions() & CURLSSLOPT_NO_REVOKE, 0);
}

// A proxy from the system settings may ask for the user's own logon: the
// libcurl of the build must speak Negotiate and NTLM through SSPI.
TEST(HttpSystem, LibcurlCanUseTheLogonCredentials) {
  const auto* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  EXPECT_NE(info->features & CURL_VERSION_SSPI, 0);
  EXPECT_NE(info->features & CURL_VERSION_SPNEGO, 0);
  EXPECT_NE(info->features & CURL_VERSION_NTLM, 0);
}

// Wine keeps no proxy in its Internet settings: the lookup runs through the
// system's calls and names none, twice the same (the second from memory).
TEST(HttpSystem, SystemProxyLookupRuns) {
  auto first = systemProxy("https://api.kelmora.test/v1/projects");
  auto second = systemProxy("https://api.kelmora.test/v1/other");
  EXPECT_EQ(first.has_value(), second.has_value());
  if (first && second) {
    EXPECT_EQ(first->proxies, second->proxies);
  }
}

} // namespace
} // namespace kmr::platform::http
