/*
 * Decides which proxy, if any, a request goes through, and prepares proxy strings for connecting
 * and for messages. The choice runs through a fixed order: loopback hosts go direct, then the
 * no_proxy list is asked, then the proxy variables, and last the system settings with their own
 * bypass list. The address parsers report malformed text as "no value", which the matchers turn
 * into "no match" instead of an error. Further functions take a proxy string and add a default
 * port or hide its user information.
 */
#include "platform/net/proxy.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <span>
#include <vector>

namespace kmr::platform::http {

namespace {

constexpr std::string_view kSystemSource = "the system settings";

// std::tolower is undefined for negative values other than EOF, and a plain char above 127 may be
// negative, hence the cast.
char lowerChar(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// The sizes are compared first because this form of std::equal reads as many characters from `b`
// as `a` has.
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
  // The pass with `start` equal to the size adds nothing and moves `start` past the end, which
  // stops the loop. For "a, b" split at comma and space, the empty piece between the two
  // separators is dropped.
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
      // Tested after each digit, so `part` cannot overflow however long the run of digits is.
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

// The 16 bytes of the IPv6 address `text` (hex groups separated by ":", at
// most one "::", perhaps ending in a dotted IPv4 address), or nothing.
std::optional<std::array<std::uint8_t, 16>> parseIPv6(std::string_view text) {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;         // bytes written
  std::optional<std::size_t> gap; // where "::" stands, in bytes
  std::size_t i = 0;
  if (text.starts_with("::")) {
    gap = 0;
    i = 2;
  }
  while (i < text.size()) {
    if (filled == 16) {
      return std::nullopt;
    }
    // A dotted IPv4 address ends the text.
    const auto next = text.find(':', i);
    // The group reaches to the next ":" or to the end of the text; substr accepts npos as a
    // length.
    const auto group = text.substr(
        i, next == std::string_view::npos ? std::string_view::npos : next - i);
    if (next == std::string_view::npos &&
        group.find('.') != std::string_view::npos) {
      const auto v4 = parseIPv4(group);
      // The dotted address fills four bytes, so no more than 12 may be taken already.
      if (!v4 || filled > 12) {
        return std::nullopt;
      }
      for (int shift = 24; shift >= 0; shift -= 8) {
        bytes[filled++] = static_cast<std::uint8_t>(*v4 >> shift);
      }
      i = text.size();
      break;
    }
    if (group.empty() || group.size() > 4) {
      return std::nullopt;
    }
    unsigned value = 0;
    for (char c : group) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) {
        return std::nullopt;
      }
      value = value * 16 +
              static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c))
                                        ? c - '0'
                                        : lowerChar(c) - 'a' + 10);
    }
    // A group is two bytes, high byte first: "1" is stored as 0, 1. Short groups therefore need no
    // padding in the text.
    bytes[filled++] = static_cast<std::uint8_t>(value >> 8);
    bytes[filled++] = static_cast<std::uint8_t>(value);
    if (next == std::string_view::npos) {
      i = text.size();
    } else if (text.substr(next).starts_with("::")) {
      if (gap) {
        return std::nullopt;
      }
      // Later groups are still written straight after the earlier ones; the gap is opened once the
      // whole text is read.
      gap = filled;
      i = next + 2;
    } else {
      i = next + 1;
      if (i == text.size()) {
        return std::nullopt; // a trailing single ":"
      }
    }
  }
  // For "fe80::1" the gap is at 2 and 4 bytes are filled, so bytes 2 and 3 move to 14 and 15, and
  // bytes 2 to 13 become zero. The move runs backward because the two ranges can overlap.
  if (gap) {
    if (filled == 16) {
      return std::nullopt; // "::" stands for at least one group
    }
    // Move what follows the gap to the end.
    std::move_backward(bytes.begin() + static_cast<std::ptrdiff_t>(*gap),
                       bytes.begin() + static_cast<std::ptrdiff_t>(filled),
                       bytes.end());
    // This also clears the places the moved bytes came from.
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(*gap),
              bytes.end() - static_cast<std::ptrdiff_t>(filled - *gap), 0);
  } else if (filled != 16) {
    return std::nullopt;
  }
  return bytes;
}

// `token` ("10.0.0.0/8" or "10.1.2.3") against the address `host`.
bool ipv4Matches(std::uint32_t host, std::string_view token) {
  unsigned bits = 32;
  if (auto slash = token.find('/'); slash != std::string_view::npos) {
    bits = 0;
    for (char c : token.substr(slash + 1)) {
      // `bits` is tested before it grows, so it stays at 329 or less and cannot overflow. A last
      // digit that takes it past 32 is caught after the loop.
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
  // One dot at either end is ignored: ".example.com" and "example.com." both act like
  // "example.com", and so match the bare name too.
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
  // `starP` is the last "*" seen and `starT` the place in the text where its run ends. On a
  // mismatch the star takes one more character and matching resumes behind it. With "*.corp" and
  // "a.b.corp", the first dot fails at "b", so the run grows until it is "a.b". Earlier stars
  // never need another try.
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
  // The text is used up, so what is left of the pattern must be stars, which may stand for
  // nothing.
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

// Returns the name and value of the first variable that is set and not empty, so an empty one is
// passed over and does not switch proxies off. The order of the arrays is the precedence. Any
// scheme but exactly "https" uses the shorter list.
std::optional<std::pair<std::string, std::string>>
proxyVariable(std::string_view scheme, const EnvReader& env) {
  static constexpr std::array<std::string_view, 4> kHttps = {
      "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  // Never HTTP_PROXY: a CGI program finds a request's "Proxy:" header there,
  // so whoever sends the request would choose the proxy (curl ignores it
  // too).
  static constexpr std::array<std::string_view, 3> kHttp = {
      "http_proxy", "all_proxy", "ALL_PROXY"};
  const auto names = scheme == "https"
                         ? std::span<const std::string_view>(kHttps)
                         : std::span<const std::string_view>(kHttp);
  for (std::string_view name : names) {
    if (auto value = env(name); value && !value->empty()) {
      return std::pair{std::string(name), std::move(*value)};
    }
  }
  return std::nullopt;
}

// The form of the host decides how entries are compared: an IPv4 address by number and prefix, an
// IPv6 address as text without regard to case, anything else as a name or parent domain. A "*"
// entry matches any host that is not empty.
bool noProxyMatches(std::string_view host, std::string_view list) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) {
    return false;
  }
  const auto address = parseIPv4(host);
  const bool ipv6 = host.find(':') != std::string_view::npos;
  // A fully qualified "example.com." is compared as "example.com"; nameMatches trims the entry but
  // not the host.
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
      // "<local>" means a plain name such as "intranet". The colon test keeps IPv6 addresses,
      // which may have no dot, from counting as one.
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
      // An entry with nothing after the "=" also ends the search and drops a plain entry found
      // before it, so the result is empty.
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

bool isLoopback(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (auto v4 = parseIPv4(host)) {
    return (*v4 >> 24) == 127;
  }
  if (auto v6 = parseIPv6(host)) {
    const auto& b = *v6;
    const bool leadingZeros =
        std::all_of(b.begin(), b.begin() + 10, [](auto x) { return x == 0; });
    // ::1, and ::ffff:127.x.x.x (IPv4-mapped).
    return (leadingZeros && b[10] == 0 && b[11] == 0 && b[12] == 0 &&
            b[13] == 0 && b[14] == 0 && b[15] == 1) ||
           (leadingZeros && b[10] == 0xFF && b[11] == 0xFF && b[12] == 127);
  }
  if (!host.empty() && host.back() == '.') {
    host.remove_suffix(1);
  }
  return nameMatches(host, "localhost");
}

// An empty route means a direct connection. `system` may be empty, and is called only when no
// earlier step has settled the matter.
ProxyRoute
chooseProxy(std::string_view scheme, std::string_view host,
            const EnvReader& env,
            const std::function<std::optional<SystemProxy>()>& system) {
  // A proxy could not reach this machine's own loopback anyway.
  if (isLoopback(host)) {
    return {};
  }
  auto noProxy = env("no_proxy");
  // The upper-case list is a fallback for a missing or empty one; the two are not merged.
  if (!noProxy || noProxy->empty()) {
    noProxy = env("NO_PROXY");
  }
  if (noProxy && noProxyMatches(host, *noProxy)) {
    return {};
  }
  if (auto variable = proxyVariable(scheme, env)) {
    // The pair holds name then value, while the route takes the value first and then the name as
    // its source. The flag is true only for a proxy from the system settings.
    return {std::move(variable->second), std::move(variable->first), false};
  }
  if (!system) {
    return {};
  }
  auto settings = system();
  // This bypass list governs the system's proxy alone; a proxy from a variable has already been
  // returned.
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
  // A colon counts as a port mark after a closing bracket, or when it is the sole colon:
  // "[::1]:3128" has a port, "[::1]" has none. host.front() is reached only once a colon is found,
  // so the host is not empty there.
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
  // Past this check the proxy has an "@" at or after `start`, which the length of `userInfo` below
  // relies on.
  if (proxy.empty() || shown == proxy) {
    return out;
  }
  auto replaceAll = [&out](std::string_view from, std::string_view to) {
    if (from.empty()) {
      return;
    }
    // The search resumes behind the inserted text. Otherwise a `from` of "*" would be found again
    // inside "***" without end.
    for (auto at = out.find(from); at != std::string::npos;
         at = out.find(from, at + to.size())) {
      out.replace(at, from.size(), to);
    }
  };
  // The whole proxy goes first, while it still stands intact in the message; replacing its parts
  // earlier would keep this from matching.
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
    // The difference counts the colon, so passwords of four characters or more are replaced:
    // "u:abcd" gives 6 - 1 = 5, "u:abc" only 4.
    replaceAll(userInfo.substr(colon + 1), "***");
  }
  return out;
}

} // namespace kmr::platform::http
