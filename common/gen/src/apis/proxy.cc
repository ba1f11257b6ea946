/*
 * Decides whether a request goes through a proxy, and which one. ProxyEnv::from reads the
 * variables once through a supplied lookup. select checks the host against NO_PROXY first, then
 * picks the scheme's proxy or ALL_PROXY. NO_PROXY matching splits the list into entries and tests
 * each against the host. The host is lower-cased, stripped of brackets and trailing dots, and
 * parsed as an IP address only once for all entries.
 */
#include "apis/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "apis/ascii.h"

namespace virelantix::apis {

namespace {

using internal::ascii_lower;
using internal::trim_ows;

std::string_view strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

// An IP address in network byte order; family 0 when `text` is none.
struct Ip {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
  size_t size() const { return family == AF_INET ? 4 : 16; }
};

Ip parse_ip(std::string_view text) {
  Ip ip;
  // Text over 64 characters is treated as no address, without calling inet_pton on a copy of it.
  if (text.size() > 64) return ip;
  std::string s(text);
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
  } else if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
  }
  return ip;
}

bool in_network(const Ip& host, const Ip& net, unsigned prefix) {
  if (host.family != net.family || prefix > host.size() * 8) return false;
  for (unsigned bit = 0; bit < prefix; ++bit) {
    unsigned mask = 0x80u >> (bit % 8);
    if ((host.bytes[bit / 8] & mask) != (net.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

bool entry_matches(std::string_view entry, const std::string& host, const Ip& host_ip) {
  if (entry == "*") return true;
  // "[v6]:port", "v4:port" and "name:port" lose their port; a bare IPv6
  // literal has several colons and keeps them.
  if (!entry.empty() && entry.front() == '[') {
    auto close = entry.find(']');
    entry = close == std::string_view::npos ? entry : entry.substr(1, close - 1);
  } else if (auto colon = entry.find(':'); colon != std::string_view::npos &&
                                           entry.find(':', colon + 1) == std::string_view::npos) {
    entry = entry.substr(0, colon);
  }
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    const Ip net = parse_ip(entry.substr(0, slash));
    const std::string_view digits = entry.substr(slash + 1);
    if (net.family == 0 || host_ip.family == 0 || digits.empty() || digits.size() > 3) return false;
    unsigned prefix = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      prefix = prefix * 10 + unsigned(c - '0');
    }
    return in_network(host_ip, net, prefix);
  }
  if (const Ip ip = parse_ip(entry); ip.family != 0) {
    return host_ip.family == ip.family &&
           std::memcmp(host_ip.bytes.data(), ip.bytes.data(), ip.size()) == 0;
  }
  if (entry.substr(0, 2) == "*.") entry.remove_prefix(2);
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  if (entry.empty()) return false;
  const std::string domain = ascii_lower(entry);
  // A suffix match needs a dot just before it, so "example.com" covers "api.example.com" but not
  // "badexample.com".
  if (host == domain) return true;
  return host.size() > domain.size() &&
         host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
         host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

bool no_proxy_matches(std::string_view no_proxy, std::string_view host) {
  std::string h = ascii_lower(strip_brackets(host));
  while (!h.empty() && h.back() == '.') h.pop_back();  // "example.com." is "example.com"
  const Ip host_ip = parse_ip(h);
  size_t start = 0;
  // The "<=" lets the entry after the last separator be read. An empty list or ",," yields only
  // empty entries, which are skipped.
  while (start <= no_proxy.size()) {
    size_t end = no_proxy.find_first_of(", \t", start);
    if (end == std::string_view::npos) end = no_proxy.size();
    const std::string_view entry = trim_ows(no_proxy.substr(start, end - start));
    if (!entry.empty() && entry_matches(entry, h, host_ip)) return true;
    start = end + 1;
  }
  return false;
}

ProxyEnv ProxyEnv::from(const Getenv& getenv) {
  auto get = [&](const char* name) -> std::optional<std::string> {
    auto v = getenv(name);
    // An empty value counts as unset, so the upper-case variable is tried next.
    if (v && v->empty()) return std::nullopt;
    return v;
  };
  auto either = [&](const char* lower_name, const char* upper_name) {
    auto v = get(lower_name);
    return v ? v : get(upper_name);
  };
  ProxyEnv env;
  env.http_proxy = get("http_proxy");
  // REQUEST_METHOD is looked up without the empty-value rule, so even an empty REQUEST_METHOD
  // blocks HTTP_PROXY. The lower-case http_proxy still applies.
  if (!env.http_proxy && !getenv("REQUEST_METHOD")) env.http_proxy = get("HTTP_PROXY");
  env.https_proxy = either("https_proxy", "HTTPS_PROXY");
  env.all_proxy = either("all_proxy", "ALL_PROXY");
  env.no_proxy = either("no_proxy", "NO_PROXY");
  return env;
}

ProxyEnv ProxyEnv::from_process_environment() {
  return from([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

std::optional<std::string> ProxyEnv::select(std::string_view scheme, std::string_view host) const {
  // NO_PROXY is checked before the scheme, so an excluded host goes direct even when ALL_PROXY is
  // set.
  if (no_proxy && no_proxy_matches(*no_proxy, host)) return std::nullopt;
  const std::string s = ascii_lower(scheme);
  if (s == "http" && http_proxy) return http_proxy;
  if (s == "https" && https_proxy) return https_proxy;
  // Any other scheme, or http or https without its own variable, falls back to ALL_PROXY, which
  // may itself be unset.
  return all_proxy;
}

}  // namespace virelantix::apis
