/*
 * Tests proxy selection and NO_PROXY matching through tables of cases. env_of feeds ProxyEnv::from
 * from a map instead of the process environment, so each case sees exactly the variables it names
 * and nothing from the machine running the tests. Each failing expectation prints the case's
 * label, or its list and host, to show which row broke.
 */
#include "apis/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace virelantix::apis {
namespace {

ProxyEnv env_of(const std::map<std::string, std::string>& vars) {
  // A name absent from the map reads as unset. A name mapped to "" reaches from as an empty value,
  // which is how the "empty value is unset" case exercises that rule.
  return ProxyEnv::from([&](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

struct SelectCase {
  const char* what;
  std::map<std::string, std::string> vars;
  const char* scheme;
  const char* host;
  // std::nullopt means a direct connection is expected.
  std::optional<std::string> expected;
};

TEST(ProxyEnv, SelectsByScheme) {
  // The CGI rows pair HTTP_PROXY with REQUEST_METHOD and expect it to be skipped, while
  // http_proxy, HTTPS_PROXY and ALL_PROXY still apply. The last two rows show NO_PROXY overriding
  // a matching HTTPS_PROXY, and no_proxy winning over NO_PROXY even when only NO_PROXY would
  // exclude the host.
  const SelectCase cases[] = {
      {"nothing set", {}, "https", "api.example", std::nullopt},
      {"upper-case HTTP_PROXY", {{"HTTP_PROXY", "http://p:1"}}, "http", "h", "http://p:1"},
      {"lower-case wins",
       {{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}},
       "http",
       "h",
       "http://low:1"},
      {"http proxy not used for https", {{"HTTP_PROXY", "http://p:1"}}, "https", "h", std::nullopt},
      {"HTTPS_PROXY for https", {{"HTTPS_PROXY", "http://s:1"}}, "https", "h", "http://s:1"},
      {"https_proxy lower-case",
       {{"https_proxy", "http://s:2"}, {"HTTPS_PROXY", "http://s:1"}},
       "https",
       "h",
       "http://s:2"},
      {"ALL_PROXY fallback", {{"ALL_PROXY", "socks5://a:1"}}, "https", "h", "socks5://a:1"},
      {"all_proxy lower-case",
       {{"all_proxy", "http://a:2"}, {"ALL_PROXY", "http://a:1"}},
       "http",
       "h",
       "http://a:2"},
      {"scheme proxy before ALL_PROXY",
       {{"ALL_PROXY", "http://a:1"}, {"HTTPS_PROXY", "http://s:1"}},
       "https",
       "h",
       "http://s:1"},
      {"empty value is unset",
       {{"http_proxy", ""}, {"HTTP_PROXY", "http://up:1"}},
       "http",
       "h",
       "http://up:1"},
      {"CGI: HTTP_PROXY ignored",
       {{"HTTP_PROXY", "http://evil:1"}, {"REQUEST_METHOD", "GET"}},
       "http",
       "h",
       std::nullopt},
      {"CGI: falls back to ALL_PROXY",
       {{"HTTP_PROXY", "http://evil:1"}, {"REQUEST_METHOD", "GET"}, {"ALL_PROXY", "http://a:1"}},
       "http",
       "h",
       "http://a:1"},
      {"CGI: lower-case http_proxy still used",
       {{"http_proxy", "http://low:1"}, {"REQUEST_METHOD", "POST"}},
       "http",
       "h",
       "http://low:1"},
      {"CGI: HTTPS_PROXY still used",
       {{"HTTPS_PROXY", "http://s:1"}, {"REQUEST_METHOD", "GET"}},
       "https",
       "h",
       "http://s:1"},
      {"NO_PROXY excludes host",
       {{"HTTPS_PROXY", "http://s:1"}, {"NO_PROXY", "h"}},
       "https",
       "h",
       std::nullopt},
      {"no_proxy lower-case wins",
       {{"HTTPS_PROXY", "http://s:1"}, {"no_proxy", "other"}, {"NO_PROXY", "h"}},
       "https",
       "h",
       "http://s:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(env_of(c.vars).select(c.scheme, c.host), c.expected) << c.what;
  }
}

TEST(NoProxy, Matching) {
  struct Case {
    const char* list;
    const char* host;
    bool excluded;
  };
  // Rows cover the dot boundary of a domain suffix (badexample.com), case and trailing-dot
  // folding, comma and space separators, and port stripping. They also cover IPv4 and IPv6
  // networks, an out-of-range prefix (/33) and a list of separators only.
  const Case cases[] = {
      {"", "example.com", false},
      {"*", "anything.example", true},
      {"example.com", "example.com", true},
      {"example.com", "api.example.com", true},
      {"example.com", "badexample.com", false},
      {".example.com", "api.example.com", true},
      {".example.com", "example.com", true},
      {"*.example.com", "a.b.example.com", true},
      {"EXAMPLE.com", "Api.Example.COM", true},
      {"example.com", "example.com.", true},
      {"a.test, example.com ,b.test", "example.com", true},
      {"a.test b.test", "b.test", true},
      {"example.com:8443", "example.com", true},
      {"localhost", "127.0.0.1", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1:8080", "127.0.0.1", true},
      {"10.0.0.0/8", "10.20.30.40", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "ten.example", false},
      {"192.168.1.0/33", "192.168.1.1", false},
      {"::1", "[::1]", true},
      {"[::1]:443", "::1", true},
      {"fd00::/8", "[fd12::1]", true},
      {"fd00::/8", "[fe80::1]", false},
      {",,", "example.com", false},
  };
  // Hosts are passed as they appear in a URL, with brackets included for IPv6.
  for (const auto& c : cases) {
    EXPECT_EQ(no_proxy_matches(c.list, c.host), c.excluded) << c.list << " / " << c.host;
  }
}

}  // namespace
}  // namespace virelantix::apis
