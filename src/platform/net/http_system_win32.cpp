#include "platform/net/http_system.h"

#include "platform/fs/files.h"
#include "platform/text/wide_text.h"

#include <algorithm>
#include <curl/curl.h>
#include <map>
#include <mutex>
#include <string>
#include <windows.h>
#include <winhttp.h>

namespace kmr::platform::http {

namespace {

using win32::narrow;
using win32::widen;

// An automatic configuration script is fetched and run by the system; a
// script server that does not answer must not hold a command for long.
constexpr int kScriptTimeoutMillis = 10000;

std::string takeText(LPWSTR text) {
  std::string out = text != nullptr ? narrow(text) : std::string();
  if (text != nullptr) {
    GlobalFree(text);
  }
  return out;
}

// What the automatic configuration (a script's address, or detection on the
// network) gives for `url`: a named proxy, or nothing (no proxy, or the
// system could not evaluate it).
std::optional<SystemProxy> automaticProxy(std::string_view url,
                                          const wchar_t* scriptURL) {
  HINTERNET session =
      WinHttpOpen(L"kmr", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                  WINHTTP_NO_PROXY_BYPASS, 0);
  if (session == nullptr) {
    return std::nullopt;
  }
  WinHttpSetTimeouts(session, kScriptTimeoutMillis, kScriptTimeoutMillis,
                     kScriptTimeoutMillis, kScriptTimeoutMillis);
  WINHTTP_AUTOPROXY_OPTIONS options{};
  if (scriptURL != nullptr) {
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = scriptURL;
  } else {
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags =
        WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  // The script's server may want the user's logon, as the proxy may.
  options.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info{};
  std::optional<SystemProxy> found;
  if (WinHttpGetProxyForUrl(session, widen(url).c_str(), &options, &info)) {
    std::string proxies = takeText(info.lpszProxy);
    std::string bypass = takeText(info.lpszProxyBypass);
    if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY &&
        !proxies.empty()) {
      found = SystemProxy{std::move(proxies), std::move(bypass)};
    }
  }
  WinHttpCloseHandle(session);
  return found;
}

// The current user's settings (Internet Options, or set by policy): the
// automatic configuration first where it names a proxy, else the static
// proxy and its bypass list.
std::optional<SystemProxy> lookUp(std::string_view url) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) {
    return std::nullopt;
  }
  std::optional<SystemProxy> found;
  if (config.lpszAutoConfigUrl != nullptr || config.fAutoDetect) {
    found = automaticProxy(url, config.lpszAutoConfigUrl);
  }
  std::string proxies = takeText(config.lpszProxy);
  std::string bypass = takeText(config.lpszProxyBypass);
  (void)takeText(config.lpszAutoConfigUrl);
  if (!found && !proxies.empty()) {
    found = SystemProxy{std::move(proxies), std::move(bypass)};
  }
  return found;
}

// "https://host:port" of `url`: what an automatic configuration decides by.
std::string originOf(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) {
    return std::string(url);
  }
  auto end = url.find_first_of("/?#", scheme + 3);
  return std::string(url.substr(0, end));
}

} // namespace

std::optional<SystemProxy> systemProxy(std::string_view url) {
  // A deploy makes thousands of requests to one host: the system is asked
  // once per origin.
  static std::mutex mutex;
  static std::map<std::string, std::optional<SystemProxy>, std::less<>> known;
  const std::string origin = originOf(url);
  std::lock_guard lock(mutex);
  auto found = known.find(origin);
  if (found == known.end()) {
    found = known.emplace(origin, lookUp(origin + "/")).first;
  }
  return found->second;
}

long systemTlsOptions() { return CURLSSLOPT_REVOKE_BEST_EFFORT; }

void setTrustFile(CURL* easy, const std::string& path) {
  const bool ascii = std::ranges::all_of(
      path, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    // A CA file is a few hundred kilobytes at most.
    constexpr std::size_t kMaxTrustFileBytes = 16 * 1024 * 1024;
    if (auto pem = os::readFile(path, kMaxTrustFileBytes)) {
      curl_blob blob{pem->data(), pem->size(), CURL_BLOB_COPY};
      curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
      curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &blob);
      return;
    }
  }
  curl_easy_setopt(easy, CURLOPT_CAINFO, path.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, path.c_str());
}

} // namespace kmr::platform::http
