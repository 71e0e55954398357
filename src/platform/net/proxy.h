#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Which proxy a request goes through, decided from the environment and, where
// the system keeps one (Windows), the user's system proxy settings. Plain
// text rules only: the HTTP layer applies the choice and the system lookup
// lives in the OS files (http_system_*.cpp).
namespace kmr::platform::http {

// Reads an environment variable: its value, or nothing when it is unset.
using EnvReader = std::function<std::optional<std::string>(std::string_view)>;

// A proxy set in the system's settings: a list of proxies as the system
// writes it ("host:port", or "https=host:port;http=host:port") and the hosts
// reached without it ("*.corp.example;<local>").
struct SystemProxy {
  std::string proxies;
  std::string bypass;
};

// Where one request goes. An empty `url` means straight to the host.
struct ProxyRoute {
  std::string url;
  // Where the proxy came from, for messages: the variable as spelt in the
  // environment ("HTTPS_PROXY"), or "the system settings".
  std::string source;
  // The proxy may ask the user to authenticate with the logon's own
  // credentials (Negotiate or NTLM): a proxy from the system settings.
  bool systemCredentials = false;
};

// The proxy variable for a request of `scheme` ("https" or "http") that is
// set and not empty, first of https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY
// (for "http": http_proxy, all_proxy, ALL_PROXY; never HTTP_PROXY, which
// under CGI holds a request's "Proxy:" header): its name and value.
std::optional<std::pair<std::string, std::string>>
proxyVariable(std::string_view scheme, const EnvReader& env);

// Whether `host` (a name, an IPv4 address, or an IPv6 address in brackets
// or not) is left out by a no_proxy list: entries separated by commas or
// blanks; "*" leaves out every host; a name matches itself and its
// subdomains (a leading or trailing dot ignored, letter case too); an
// address matches an address or a range in CIDR form.
bool noProxyMatches(std::string_view host, std::string_view list);

// Whether `host` is left out by a system bypass list: entries separated by
// ";", "," or blanks, "*" matching any run of characters, letter case
// ignored, and "<local>" matching names without a dot.
bool systemBypassMatches(std::string_view host, std::string_view list);

// The proxy that a system proxy list names for `scheme`: the entry
// "scheme=host:port" for it, else an entry without "=" (for every scheme);
// "" when none applies. A proxy without a scheme of its own gets "http://".
std::string systemProxyFor(std::string_view scheme, std::string_view list);

// Whether `host` is this machine's loopback: any address of 127.0.0.0/8,
// ::1 and ::ffff:127.0.0.0/104 (in brackets or not, in any IPv6 spelling),
// "localhost" and the names below it.
bool isLoopback(std::string_view host);

// Chooses the route of a request of `scheme` to `host`. Loopback hosts and
// hosts of the no_proxy (or NO_PROXY) list go straight; then the proxy
// variable for the scheme wins; without one, the system proxy (asked only
// then, through `system`) unless its bypass list leaves the host out.
ProxyRoute
chooseProxy(std::string_view scheme, std::string_view host,
            const EnvReader& env,
            const std::function<std::optional<SystemProxy>()>& system);

// `proxy` without its user information: "http://***@host:port" for
// "http://user:secret@host:port". Everything up to the last "@" before the
// host is taken for user information, so that a password holding "@", ":" or
// "/" (which no parser reads right) never shows.
std::string redactedProxy(std::string_view proxy);

// The host and port of `proxy` for messages ("127.0.0.1:3128"), without
// scheme, user information or path; without a port, the one the HTTP layer
// uses then (443 for an https:// proxy, 1080 for the others).
std::string proxyAddress(std::string_view proxy);

// `text` with every copy of `proxy`, and of its user information, replaced
// by the redacted form.
std::string withoutProxySecrets(std::string_view text, std::string_view proxy);

} // namespace kmr::platform::http
