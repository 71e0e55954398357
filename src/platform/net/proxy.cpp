#include "platform/net/proxy.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <vector>

namespace kmr::platform::http {

namespace {

// Hosts that never go through a proxy: a proxy could not reach this
// machine's own loopback anyway.
constexpr std::string_view kLoopback = "127.0.0.1,localhost,::1";
constexpr std::string_view kSystemSource = "the system settings";

char lowerChar(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool equalNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerChar(x) == lowerChar(y);
         });
}

// The pieces of `list` between any of `separators`, empty ones dropped.
std::vector<std::string_view> split(std::string_view list,
                                    std::string_view separators) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    auto end = list.find_first_of(separators, start);
    if (end == std::string_view::npos) {
      end = list.size();
    }
    if (end > start) {
      out.push_back(list.substr(start, end - start));
    }
    start = end + 1;
  }
  return out;
}

std::optional<std::uint32_t> parseIPv4(std::string_view text) {
  std::uint32_t value = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    if (i >= text.size() ||
        !std::isdigit(static_cast<unsigned char>(text[i]))) {
      return std::nullopt;
    }
    unsigned part = 0;
    std::size_t digits = 0;
    while (i < text.size() &&
           std::isdigit(static_cast<unsigned char>(text[i]))) {
      part = part * 10 + static_cast<unsigned>(text[i] - '0');
      if (++digits > 3 || part > 255) {
        return std::nullopt;
      }
      ++i;
    }
    value = (value << 8) | part;
    if (++parts < 4) {
      if (i >= text.size() || text[i] != '.') {
        return std::nullopt;
      }
      ++i;
    }
  }
  if (i != text.size()) {
    return std::nullopt;
  }
  return value;
}

// `token` ("10.0.0.0/8" or "10.1.2.3") against the address `host`.
bool ipv4Matches(std::uint32_t host, std::string_view token) {
  unsigned bits = 32;
  if (auto slash = token.find('/'); slash != std::string_view::npos) {
    bits = 0;
    for (char c : token.substr(slash + 1)) {
      if (!std::isdigit(static_cast<unsigned char>(c)) || bits > 32) {
        return false;
      }
      bits = bits * 10 + static_cast<unsigned>(c - '0');
    }
    token = token.substr(0, slash);
    if (bits > 32) {
      return false;
    }
  }
  auto net = parseIPv4(token);
  if (!net) {
    return false;
  }
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (host & mask) == (*net & mask);
}

// A name against one no_proxy entry: the name itself or a subdomain.
bool nameMatches(std::string_view name, std::string_view token) {
  if (!token.empty() && token.back() == '.') {
    token.remove_suffix(1);
  }
  if (!token.empty() && token.front() == '.') {
    token.remove_prefix(1);
  }
  if (token.empty() || token.size() > name.size()) {
    return false;
  }
  if (token.size() == name.size()) {
    return equalNoCase(token, name);
  }
  return name[name.size() - token.size() - 1] == '.' &&
         equalNoCase(token, name.substr(name.size() - token.size()));
}

// `text` against a pattern where "*" stands for any run of characters.
bool wildcardMatches(std::string_view text, std::string_view pattern) {
  std::size_t t = 0, p = 0, starP = std::string_view::npos, starT = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starT = t;
    } else if (p < pattern.size() &&
               lowerChar(pattern[p]) == lowerChar(text[t])) {
      ++p;
      ++t;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') {
    ++p;
  }
  return p == pattern.size();
}

// The host of `proxy` as written, with its port: what follows the scheme
// and the user information, up to a path.
std::string_view hostPart(std::string_view proxy) {
  auto schemeEnd = proxy.find("://");
  std::string_view rest =
      schemeEnd == std::string_view::npos ? proxy : proxy.substr(schemeEnd + 3);
  // The last "@" is the end of the user information, whatever it holds.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    rest = rest.substr(at + 1);
  }
  return rest.substr(0, rest.find_first_of("/?#"));
}

} // namespace

std::optional<std::pair<std::string, std::string>>
proxyVariable(std::string_view scheme, const EnvReader& env) {
  static constexpr std::array<std::string_view, 4> kHttps = {
      "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  static constexpr std::array<std::string_view, 4> kHttp = {
      "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  for (std::string_view name : scheme == "https" ? kHttps : kHttp) {
    if (auto value = env(name); value && !value->empty()) {
      return std::pair{std::string(name), std::move(*value)};
    }
  }
  return std::nullopt;
}

bool noProxyMatches(std::string_view host, std::string_view list) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) {
    return false;
  }
  const auto address = parseIPv4(host);
  const bool ipv6 = host.find(':') != std::string_view::npos;
  if (!address && !ipv6 && host.back() == '.') {
    host.remove_suffix(1);
  }
  for (std::string_view token : split(list, ", \t")) {
    if (token == "*") {
      return true;
    }
    if (address) {
      if (ipv4Matches(*address, token)) {
        return true;
      }
    } else if (ipv6) {
      if (token.size() >= 2 && token.front() == '[' && token.back() == ']') {
        token = token.substr(1, token.size() - 2);
      }
      if (equalNoCase(token, host)) {
        return true;
      }
    } else if (nameMatches(host, token)) {
      return true;
    }
  }
  return false;
}

bool systemBypassMatches(std::string_view host, std::string_view list) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  for (std::string_view entry : split(list, ";, \t\r\n")) {
    if (equalNoCase(entry, "<local>")) {
      if (host.find('.') == std::string_view::npos &&
          host.find(':') == std::string_view::npos) {
        return true;
      }
      continue;
    }
    // An entry may name a scheme ("https://*.corp") that every request of
    // ours has anyway; the host is what counts.
    if (auto scheme = entry.find("://"); scheme != std::string_view::npos) {
      entry = entry.substr(scheme + 3);
    }
    if (wildcardMatches(host, entry)) {
      return true;
    }
  }
  return false;
}

std::string systemProxyFor(std::string_view scheme, std::string_view list) {
  std::string_view any;
  for (std::string_view entry : split(list, "; \t\r\n")) {
    auto equals = entry.find('=');
    if (equals == std::string_view::npos) {
      if (any.empty()) {
        any = entry;
      }
      continue;
    }
    if (equalNoCase(entry.substr(0, equals), scheme)) {
      any = entry.substr(equals + 1);
      break;
    }
  }
  if (any.empty()) {
    return "";
  }
  return any.find("://") == std::string_view::npos
             ? "http://" + std::string(any)
             : std::string(any);
}

ProxyRoute
chooseProxy(std::string_view scheme, std::string_view host,
            const EnvReader& env,
            const std::function<std::optional<SystemProxy>()>& system) {
  if (noProxyMatches(host, kLoopback)) {
    return {};
  }
  auto noProxy = env("no_proxy");
  if (!noProxy || noProxy->empty()) {
    noProxy = env("NO_PROXY");
  }
  if (noProxy && noProxyMatches(host, *noProxy)) {
    return {};
  }
  if (auto variable = proxyVariable(scheme, env)) {
    return {std::move(variable->second), std::move(variable->first), false};
  }
  if (!system) {
    return {};
  }
  auto settings = system();
  if (!settings || systemBypassMatches(host, settings->bypass)) {
    return {};
  }
  std::string proxy = systemProxyFor(scheme, settings->proxies);
  if (proxy.empty()) {
    return {};
  }
  return {std::move(proxy), std::string(kSystemSource), true};
}

std::string redactedProxy(std::string_view proxy) {
  auto schemeEnd = proxy.find("://");
  std::size_t start = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
  auto at = proxy.rfind('@');
  if (at == std::string_view::npos || at < start) {
    return std::string(proxy);
  }
  return std::string(proxy.substr(0, start)) + "***" +
         std::string(proxy.substr(at));
}

std::string proxyAddress(std::string_view proxy) {
  std::string_view host = hostPart(proxy);
  auto close = host.rfind(']');
  auto colon = host.rfind(':');
  const bool hasPort = colon != std::string_view::npos &&
                       (close == std::string_view::npos || colon > close) &&
                       (host.front() == '[' || host.find(':') == colon);
  if (hasPort) {
    return std::string(host);
  }
  const bool https =
      proxy.size() >= 8 && equalNoCase(proxy.substr(0, 8), "https://");
  return std::string(host) + (https ? ":443" : ":1080");
}

std::string withoutProxySecrets(std::string_view text, std::string_view proxy) {
  std::string out(text);
  const std::string shown = redactedProxy(proxy);
  if (proxy.empty() || shown == proxy) {
    return out;
  }
  auto replaceAll = [&out](std::string_view from, std::string_view to) {
    if (from.empty()) {
      return;
    }
    for (auto at = out.find(from); at != std::string::npos;
         at = out.find(from, at + to.size())) {
      out.replace(at, from.size(), to);
    }
  };
  replaceAll(proxy, shown);
  // The user information alone, as a message may quote it without the rest.
  auto schemeEnd = proxy.find("://");
  std::size_t start = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
  std::string_view userInfo = proxy.substr(start, proxy.rfind('@') - start);
  replaceAll(userInfo, "***");
  // And its password, should a message show it apart from the user name;
  // a very short one would mangle the message instead.
  if (auto colon = userInfo.find(':');
      colon != std::string_view::npos && userInfo.size() - colon > 4) {
    replaceAll(userInfo.substr(colon + 1), "***");
  }
  return out;
}

} // namespace kmr::platform::http
