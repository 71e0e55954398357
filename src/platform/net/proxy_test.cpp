#include "platform/net/proxy.h"

#include <gtest/gtest.h>
#include <map>
#include <string>

namespace kmr::platform::http {
namespace {

// An environment of the given variables only.
EnvReader envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](
             std::string_view name) -> std::optional<std::string> {
    auto found = vars.find(std::string(name));
    if (found == vars.end()) {
      return std::nullopt;
    }
    return found->second;
  };
}

struct RouteCase {
  const char* what;
  std::map<std::string, std::string> env;
  const char* scheme;
  const char* host;
  std::optional<SystemProxy> system;
  const char* wantURL;
  const char* wantSource;
};

TEST(Proxy, ChoosesTheRouteOfARequest) {
  const SystemProxy corp{"proxy.corp:8080", "*.intra.corp;<local>"};
  const RouteCase cases[] = {
      {"nothing set", {}, "https", "api.kelmora.test", std::nullopt, "", ""},
      {"upper case",
       {{"HTTPS_PROXY", "http://p:1"}},
       "https",
       "a.test",
       std::nullopt,
       "http://p:1",
       "HTTPS_PROXY"},
      {"lower case wins",
       {{"https_proxy", "http://low:1"}, {"HTTPS_PROXY", "http://up:1"}},
       "https",
       "a.test",
       std::nullopt,
       "http://low:1",
       "https_proxy"},
      {"empty is unset",
       {{"https_proxy", ""}, {"HTTPS_PROXY", "http://up:1"}},
       "https",
       "a.test",
       std::nullopt,
       "http://up:1",
       "HTTPS_PROXY"},
      {"all_proxy last",
       {{"all_proxy", "http://all:1"}},
       "https",
       "a.test",
       std::nullopt,
       "http://all:1",
       "all_proxy"},
      {"http uses its own",
       {{"HTTPS_PROXY", "http://s:1"}},
       "http",
       "a.test",
       std::nullopt,
       "",
       ""},
      {"HTTP_PROXY never for http",
       {{"HTTP_PROXY", "http://cgi:1"}},
       "http",
       "a.test",
       std::nullopt,
       "",
       ""},
      {"http_proxy for http",
       {{"HTTP_PROXY", "http://cgi:1"}, {"http_proxy", "http://p:1"}},
       "http",
       "a.test",
       std::nullopt,
       "http://p:1",
       "http_proxy"},
      {"ALL_PROXY for http",
       {{"HTTP_PROXY", "http://cgi:1"}, {"ALL_PROXY", "http://all:1"}},
       "http",
       "a.test",
       std::nullopt,
       "http://all:1",
       "ALL_PROXY"},
      {"loopback range never",
       {{"HTTPS_PROXY", "http://p:1"}},
       "https",
       "127.3.2.1",
       std::nullopt,
       "",
       ""},
      {"mapped loopback never",
       {{"http_proxy", "http://p:1"}},
       "http",
       "[::ffff:127.0.0.2]",
       std::nullopt,
       "",
       ""},
      {"loopback never",
       {{"HTTPS_PROXY", "http://p:1"}},
       "https",
       "127.0.0.1",
       std::nullopt,
       "",
       ""},
      {"localhost never",
       {{"HTTPS_PROXY", "http://p:1"}},
       "https",
       "localhost",
       std::nullopt,
       "",
       ""},
      {"NO_PROXY star",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}},
       "https",
       "a.test",
       std::nullopt,
       "",
       ""},
      {"no_proxy star among others",
       {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "example.com, *"}},
       "https",
       "a.test",
       std::nullopt,
       "",
       ""},
      {"no_proxy domain",
       {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", ".kelmora.test"}},
       "https",
       "api.kelmora.test",
       std::nullopt,
       "",
       ""},
      {"no_proxy other domain",
       {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "kelmora.test"}},
       "https",
       "api.notkelmora.test",
       std::nullopt,
       "http://p:1",
       "HTTPS_PROXY"},
      {"system when no variable",
       {},
       "https",
       "api.kelmora.test",
       corp,
       "http://proxy.corp:8080",
       "the system settings"},
      {"variable wins over system",
       {{"HTTPS_PROXY", "http://p:1"}},
       "https",
       "a.test",
       corp,
       "http://p:1",
       "HTTPS_PROXY"},
      {"system bypass wildcard", {}, "https", "git.intra.corp", corp, "", ""},
      {"system bypass local", {}, "https", "fileserver", corp, "", ""},
      {"no_proxy applies to system",
       {{"NO_PROXY", "*"}},
       "https",
       "a.test",
       corp,
       "",
       ""},
  };
  for (const auto& c : cases) {
    bool asked = false;
    auto route = chooseProxy(c.scheme, c.host, envOf(c.env), [&] {
      asked = true;
      return c.system;
    });
    EXPECT_EQ(route.url, c.wantURL) << c.what;
    EXPECT_EQ(route.source, c.wantSource) << c.what;
    EXPECT_EQ(route.systemCredentials,
              std::string_view(c.wantSource) == "the system settings")
        << c.what;
    // The system is asked only when no variable decides.
    if (proxyVariable(c.scheme, envOf(c.env))) {
      EXPECT_FALSE(asked) << c.what;
    }
  }
}

// Every spelling of the loopback goes straight; nothing else does.
TEST(Proxy, LoopbackIsAllOfItsRange) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.2", true},
      {"127.255.255.254", true},
      {"128.0.0.1", false},
      {"126.255.255.255", false},
      {"10.127.0.1", false},
      {"::1", true},
      {"[::1]", true},
      {"0:0:0:0:0:0:0:1", true},
      {"0000:0000:0000:0000:0000:0000:0000:0001", true},
      {"::ffff:127.0.0.1", true},
      {"[::ffff:127.9.8.7]", true},
      {"::FFFF:7f00:1", true},
      {"0:0:0:0:0:ffff:7f12:3456", true},
      {"::ffff:128.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"::127.0.0.1", false}, // IPv4-compatible, not mapped
      {"::2", false},
      {"::", false},
      {"1::1", false},
      {"fe80::1", false},
      {"::1:0", false},
      {":::1", false},
      {"::1::", false},
      {"localhost", true},
      {"LOCALHOST.", true},
      {"app.localhost", true},
      {"localhost.example", false},
      {"mylocalhost", false},
      {"127.0.0.1.example", false},
      {"", false},
  };
  for (const auto& [host, want] : cases) {
    EXPECT_EQ(isLoopback(host), want) << host;
  }
}

TEST(Proxy, NoProxyListMatchesAsCurlDoes) {
  struct Case {
    const char* host;
    const char* list;
    bool want;
  } cases[] = {
      {"api.kelmora.test", "*", true},
      {"api.kelmora.test", "a.test,*", true},
      {"api.kelmora.test", "a.test *", true},
      {"api.kelmora.test", "kelmora.test", true},
      {"API.Kelmora.TEST", ".kelmora.test", true},
      {"api.kelmora.test.", "kelmora.test.", true},
      {"xkelmora.test", "kelmora.test", false},
      {"kelmora.test", "api.kelmora.test", false},
      {"10.1.2.3", "10.0.0.0/8", true},
      {"11.1.2.3", "10.0.0.0/8", false},
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "10.1.2.4", false},
      {"10.1.2.3", "0.0.0.0/0", true},
      {"[::1]", "::1", true},
      {"::1", "[::1]", true},
      {"api.kelmora.test", "", false},
      {"", "*", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(noProxyMatches(c.host, c.list), c.want)
        << c.host << " in " << c.list;
  }
}

TEST(Proxy, SystemBypassList) {
  struct Case {
    const char* host;
    const char* list;
    bool want;
  } cases[] = {
      {"git.intra.corp", "*.intra.corp", true},
      {"intra.corp", "*.intra.corp", false},
      {"GIT.Intra.Corp", "*.intra.corp", true},
      {"fileserver", "<local>", true},
      {"file.server", "<local>", false},
      {"10.0.0.7", "10.*", true},
      {"api.kelmora.test", "a.corp; *.kelmora.test", true},
      {"api.kelmora.test", "https://*.kelmora.test", true},
      {"api.kelmora.test", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(systemBypassMatches(c.host, c.list), c.want)
        << c.host << " in " << c.list;
  }
}

TEST(Proxy, SystemProxyListForAScheme) {
  EXPECT_EQ(systemProxyFor("https", "proxy:8080"), "http://proxy:8080");
  EXPECT_EQ(systemProxyFor("https", "http=a:1;https=b:2"), "http://b:2");
  EXPECT_EQ(systemProxyFor("http", "http=a:1;https=b:2"), "http://a:1");
  EXPECT_EQ(systemProxyFor("https", "http=a:1"), "");
  EXPECT_EQ(systemProxyFor("https", "HTTPS=b:2 c:3"), "http://b:2");
  EXPECT_EQ(systemProxyFor("https", "https://secure:443"),
            "https://secure:443");
  EXPECT_EQ(systemProxyFor("https", ""), "");
}

TEST(Proxy, UserInformationIsNeverShown) {
  const std::string bad = "http://bob:p@ss:w/rd@127.0.0.1:3128";
  EXPECT_EQ(redactedProxy(bad), "http://***@127.0.0.1:3128");
  EXPECT_EQ(redactedProxy("http://127.0.0.1:3128"), "http://127.0.0.1:3128");
  EXPECT_EQ(redactedProxy("bob:secret@proxy:1"), "***@proxy:1");
  EXPECT_EQ(
      withoutProxySecrets("Unsupported proxy syntax in '" + bad + "'", bad),
      "Unsupported proxy syntax in 'http://***@127.0.0.1:3128'");
  const std::string plain = "http://alice:longsecret@proxy:3128";
  EXPECT_EQ(
      withoutProxySecrets("user alice:longsecret, pass longsecret", plain),
      "user ***, pass ***");
  EXPECT_EQ(withoutProxySecrets("nothing to hide", "http://proxy:1"),
            "nothing to hide");
}

TEST(Proxy, AddressForMessages) {
  EXPECT_EQ(proxyAddress("http://bob:p@ss:w/rd@127.0.0.1:3128"),
            "127.0.0.1:3128");
  EXPECT_EQ(proxyAddress("http://proxy.corp:8080/"), "proxy.corp:8080");
  EXPECT_EQ(proxyAddress("proxy.corp"), "proxy.corp:1080");
  EXPECT_EQ(proxyAddress("https://proxy.corp"), "proxy.corp:443");
  EXPECT_EQ(proxyAddress("http://[::1]:3128"), "[::1]:3128");
  EXPECT_EQ(proxyAddress("http://[::1]"), "[::1]:1080");
}

} // namespace
} // namespace kmr::platform::http
