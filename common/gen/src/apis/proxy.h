#pragma once

// Proxy selection from the process environment, done by this client rather
// than by libcurl because libcurl ignores upper-case HTTP_PROXY and we must
// also apply the CGI rule below.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace virelantix::apis {

// The proxy settings of the environment. For each setting the lower-case
// variable wins over the upper-case one; an empty value counts as unset.
// Upper-case HTTP_PROXY is ignored when REQUEST_METHOD is set: in a CGI
// program an incoming "Proxy:" request header arrives as HTTP_PROXY, and
// honouring it would hand the outgoing traffic to whoever sent the request.
struct ProxyEnv {
  std::optional<std::string> http_proxy;   // http_proxy / HTTP_PROXY
  std::optional<std::string> https_proxy;  // https_proxy / HTTPS_PROXY
  std::optional<std::string> all_proxy;    // all_proxy / ALL_PROXY
  std::optional<std::string> no_proxy;     // no_proxy / NO_PROXY

  using Getenv = std::function<std::optional<std::string>(const char* name)>;
  static ProxyEnv from(const Getenv& getenv);
  static ProxyEnv from_process_environment();

  // The proxy URL for a request to `scheme`://`host` ("http" or "https",
  // host as in the URL, IPv6 literals with or without brackets), or nothing
  // for a direct connection.
  std::optional<std::string> select(std::string_view scheme, std::string_view host) const;
};

// Whether `host` is excluded from proxying by the NO_PROXY list: entries
// separated by commas or white space; "*" excludes every host; a domain
// entry (a leading "." or "*." is ignored) excludes itself and its
// subdomains; an IP entry excludes that address, and an entry with a
// "/prefix" the addresses of that network; a ":port" on an entry is ignored.
// Host names compare case-insensitively.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

}  // namespace virelantix::apis
