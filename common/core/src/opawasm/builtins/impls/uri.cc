/*
 * Reads URI references the way Go's url.Parse does. parse_uri splits off the fragment at the first
 * "#". parse_reference rejects control characters, takes the scheme with scheme_of, splits off the
 * query at the first "?", and passes any "//" authority to parse_authority and parse_host. Every
 * component goes through unescape with a Mode that sets which escapes and raw bytes it accepts.
 * escape uses the same should_escape rules to re-encode the path, so raw_path can be set from the
 * written path. is_valid and parse are the public entry points, and parse also splits the host
 * into hostname and port.
 */
#include "opawasm/builtins/impls/uri.h"

#include <arpa/inet.h>

#include <cctype>
#include <string_view>

#include "base/try.h"
#include "opawasm/builtins/impls/go_text.h"

namespace virelantix::opawasm::builtins::impls::uri {
namespace {

// The components that percent-escapes are read and written for.
enum class Mode { kPath, kHost, kZone, kUserPassword, kFragment };

bool is_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_hex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Callers check is_hex first, so any byte that is neither a digit nor a lower-case letter is taken
// as an upper-case hex letter.
unsigned char unhex(unsigned char c) {
  if (c <= '9') return c - '0';
  if (c >= 'a') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Whether `c` must be escaped in the component `mode` (Go's shouldEscape).
bool should_escape(unsigned char c, Mode mode) {
  // The order of these checks matters: host and zone accept sub-delimiters and brackets before the
  // shared unreserved and reserved rules run, so "$" returns false for a host and does not reach
  // the switch below.
  if (is_alnum(c)) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    if (std::string_view("!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  }
  if (c == '-' || c == '_' || c == '.' || c == '~') return false;
  // Reserved characters are kept or escaped per mode: a path escapes only "?", userinfo escapes
  // "@", "/", "?" and ":", and a fragment keeps them all; host and zone already returned for most
  // of these and fall to the default, which escapes "/", "?" and "@".
  if (std::string_view("$&+,/:;=?@").find(static_cast<char>(c)) != std::string_view::npos) {
    switch (mode) {
      case Mode::kPath:
        return c == '?';
      case Mode::kUserPassword:
        return c == '@' || c == '/' || c == '?' || c == ':';
      case Mode::kFragment:
        return false;
      default:
        break;
    }
  }
  // Everything else, spaces and bytes of 0x80 and above included, is escaped, apart from these
  // four marks in a fragment; in a path, " " becomes "%20".
  if (mode == Mode::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

// Validates the whole text before decoding anything, so a failing text yields no partial output,
// and a text with no "%" comes back unchanged.
Result<std::string> unescape(std::string_view s, Mode mode) {
  bool any = false;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      any = true;
      // A "%" needs two hex digits after it; "a%zzb" fails quoting "%zz", and a trailing "%4"
      // fails quoting just "%4".
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2]))
        return fail("invalid URL escape " + go_text::quote(s.substr(i, 3)));
      // In a host only non-ASCII bytes may be escaped, and "%25" (a percent
      // sign, which starts an IPv6 zone).
      if (mode == Mode::kHost && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25")
        return fail("invalid URL escape " + go_text::quote(s.substr(i, 3)));
      // After a zone's leading "%25", an escape may stand only for a space or a byte that a host
      // leaves unescaped; "%65" passes, while "%2F" fails because a host escapes "/".
      if (mode == Mode::kZone) {
        // Rebuilds the byte with the high digit first: "%65" gives 6*16+5 = 0x65.
        const auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && should_escape(v, Mode::kHost))
          return fail("invalid URL escape " + go_text::quote(s.substr(i, 3)));
      }
      i += 3;
    } else {
      // Raw ASCII in a host or zone must be a byte a host leaves unescaped, so "a b" fails on the
      // space; bytes of 0x80 and above pass, which lets a raw UTF-8 name like "é.com" through.
      if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && should_escape(c, mode))
        return fail("invalid character " + go_text::quote(s.substr(i, 1)) + " in host name");
      ++i;
    }
  }
  if (!any) return std::string(s);
  std::string out;
  out.reserve(s.size());
  // Second pass: every "%" was already checked to have two hex digits after it, so s[i + 2] is in
  // range.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Writes each byte that should_escape marks as "%" plus two upper-case hex digits and copies the
// rest; parse_reference compares the output for the decoded path with the written path.
std::string escape(std::string_view s, Mode mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (should_escape(c, mode)) {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// "" or ":" and ASCII digits.
bool valid_optional_port(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

// Only letters, digits and these marks may appear; "%" passes here and its escapes are checked
// later by unescape, while a space or "<" fails at once.
bool valid_userinfo(std::string_view s) {
  for (char c : s) {
    if (is_alnum(static_cast<unsigned char>(c))) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// What Go's netip.ParseAddr says of the text inside the brackets of an IP
// literal: nothing for an IPv6 address (with an optional zone), "is4" for an
// IPv4 one, or its complaint.
Result<bool> ip_literal_is_ipv4(std::string_view s) {
  const auto complaint = [&](std::string_view why) {
    return fail("ParseAddr(" + go_text::quote(s) + "): " + std::string(why));
  };
  const size_t first = s.find_first_of(".:%");
  if (first == std::string_view::npos) return complaint("unable to parse IP");
  // inet_pton needs a NUL-terminated copy, which is also cut at the zone below.
  std::string text(s);
  if (s[first] == '%') return complaint("missing IPv6 address");
  unsigned char buf[16];
  if (s[first] == '.') {
    if (inet_pton(AF_INET, text.c_str(), buf) != 1) return complaint("unable to parse IP");
    return true;
  }
  // The zone is only checked for being non-empty, then cut off before inet_pton runs, so
  // "fe80::1%en0" is parsed as "fe80::1".
  if (const size_t zone = text.find('%'); zone != std::string::npos) {
    if (zone + 1 == text.size()) return complaint("zone must be a non-empty string");
    text.resize(zone);
  }
  if (inet_pton(AF_INET6, text.c_str(), buf) != 1) return complaint("unable to parse IP");
  return false;
}

// host[:port] of an authority, unescaped (Go's parseHost).
Result<std::string> parse_host(std::string_view scheme, std::string_view host) {
  // The last "[" must be absent or the first byte: "a[b]" has it at index 1 and fails as an
  // invalid IP-literal.
  const size_t open = host.rfind('[');
  if (open != std::string_view::npos && open > 0) return fail("invalid IP-literal");
  if (open == 0) {
    // Whatever follows the last "]" must be an optional port, so "[::1]x" fails with "x" quoted.
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    const std::string_view colon_port = host.substr(close + 1);
    if (!valid_optional_port(colon_port))
      return fail("invalid port " + go_text::quote(colon_port) + " after host");
    VLX_ASSIGN_OR_RETURN(std::string port, unescape(colon_port, Mode::kHost));
    const std::string_view name = host.substr(1, close - 1);
    std::string unescaped;
    // The zone starts at the first "%25" inside the brackets and is unescaped under the stricter
    // zone rules, its "%25" becoming "%": "fe80::1%25en0" gives "fe80::1" plus "%en0".
    if (const size_t zone = name.find("%25"); zone != std::string_view::npos) {
      VLX_ASSIGN_OR_RETURN(std::string part, unescape(name.substr(0, zone), Mode::kHost));
      VLX_ASSIGN_OR_RETURN(std::string zone_part, unescape(name.substr(zone), Mode::kZone));
      unescaped = part + zone_part;
    } else {
      VLX_ASSIGN_OR_RETURN(unescaped, unescape(name, Mode::kHost));
    }
    auto is4 = ip_literal_is_ipv4(unescaped);
    if (!is4) return fail("invalid host: " + is4.error().message());
    if (*is4) return fail("invalid IP-literal");
    // The brackets and the ":port" stay on the returned host; parse splits them off later.
    return "[" + unescaped + "]" + port;
  }
  if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    // A second colon: http and https take the port from the first colon (and
    // so refuse the host); other schemes take it from the last.
    if (scheme != "http" && scheme != "https") colon = host.rfind(':');
    // For "h:80:90", http checks ":80:90" and fails, while ftp checks ":90" and keeps "h:80:90"
    // whole for parse to split at its last colon.
    const std::string_view colon_port = host.substr(colon);
    if (!valid_optional_port(colon_port))
      return fail("invalid port " + go_text::quote(colon_port) + " after host");
  }
  // The whole host is unescaped in host mode, port included, so an escaped ASCII byte as in
  // "exa%6dple" fails here.
  return unescape(host, Mode::kHost);
}

Result<std::string> parse_authority(std::string_view scheme, std::string_view authority) {
  // The last "@" ends the userinfo, so the userinfo may itself hold "@". The host is parsed first,
  // so its errors come before userinfo errors.
  const size_t at = authority.rfind('@');
  VLX_ASSIGN_OR_RETURN(
      std::string host,
      parse_host(scheme, at == std::string_view::npos ? authority : authority.substr(at + 1)));
  if (at == std::string_view::npos) return host;
  // Userinfo is checked but never returned: user and password, split at the first ":", must each
  // unescape under userinfo rules, so "u:p%zz" fails.
  const std::string_view userinfo = authority.substr(0, at);
  if (!valid_userinfo(userinfo)) return fail("net/url: invalid userinfo");
  const size_t colon = userinfo.find(':');
  VLX_TRY(unescape(userinfo.substr(0, colon), Mode::kUserPassword));
  if (colon != std::string_view::npos)
    VLX_TRY(unescape(userinfo.substr(colon + 1), Mode::kUserPassword));
  return host;
}

// Empty members stand for absent parts, which parse leaves out; host keeps its brackets and
// ":port".
struct Parts {
  std::string scheme, host, path, raw_path, raw_query, fragment;
};

// Go's getScheme: a letter, then letters, digits, "+", "-" or ".", then ":".
Result<std::string_view> scheme_of(std::string_view raw, std::string_view& rest) {
  rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    // A digit, "+", "-" or "." may follow a letter but cannot start a scheme, so "1a:b" has no
    // scheme.
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::string_view();
      continue;
    }
    // A colon at index 0 is an error, as in ":foo"; later, it ends the scheme, so "rel:path" gives
    // "rel" with rest "path".
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      rest = raw.substr(i + 1);
      return raw.substr(0, i);
    }
    return std::string_view();
  }
  return std::string_view();
}

// Go's parse(rawURL, viaRequest = false), the text before any "#".
Result<Parts> parse_reference(std::string_view raw) {
  Parts out;
  for (char c : raw) {
    // Bytes below 0x20 and 0x7F are refused anywhere before the fragment, such as the tab in
    // "a\tb".
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return fail("net/url: invalid control character in URL");
  }
  if (raw == "*") {
    out.path = "*";
    out.raw_path = "*";
    return out;
  }
  std::string_view rest;
  VLX_ASSIGN_OR_RETURN(std::string_view scheme, scheme_of(raw, rest));
  out.scheme = std::string(scheme);
  for (char& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  // The query starts at the first "?", so later ones stay in it: "/?a?b" gives raw_query "a?b".
  const size_t question = rest.find('?');
  if (question != std::string_view::npos && question + 1 == rest.size()) {
    rest.remove_suffix(1);  // a lone "?" at the end: an empty query
  } else if (question != std::string_view::npos) {
    out.raw_query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  if (!rest.starts_with('/')) {
    if (!out.scheme.empty()) return out;  // opaque: scheme:opaque
    // A relative path's first segment cannot hold a colon.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos)
      return fail("first path segment in URL cannot contain colon");
  }
  // An authority follows "//", unless there is no scheme and the text starts with "///", as in
  // "///p", which stays a path; the authority ends at the next "/", and with no "/" the path is
  // empty.
  if ((!out.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    VLX_ASSIGN_OR_RETURN(out.host, parse_authority(out.scheme, authority));
  }
  // raw_path keeps the written form only when escaping the decoded path does not give it back:
  // "/a%20b" re-escapes to itself, so raw_path is "/a b", while "/a%2fb" decodes to "/a/b", which
  // re-escapes unchanged, so raw_path stays "/a%2fb".
  VLX_ASSIGN_OR_RETURN(out.path, unescape(rest, Mode::kPath));
  out.raw_path = escape(out.path, Mode::kPath) == rest ? out.path : std::string(rest);
  return out;
}

Result<Parts> parse_uri(std::string_view raw) {
  // Only the first "#" splits; errors before it quote just that part, while fragment errors quote
  // the whole text.
  const size_t hash = raw.find('#');
  const std::string_view before = raw.substr(0, hash);
  auto parts = parse_reference(before);
  if (!parts) return fail("parse " + go_text::quote(before) + ": " + parts.error().message());
  // An absent or empty fragment leaves Parts as parsed.
  if (hash == std::string_view::npos || hash + 1 == raw.size()) return parts;
  auto fragment = unescape(raw.substr(hash + 1), Mode::kFragment);
  if (!fragment) return fail("parse " + go_text::quote(raw) + ": " + fragment.error().message());
  parts->fragment = std::move(*fragment);
  return parts;
}

}  // namespace

// The empty text is not valid here, though parse accepts it and returns an empty object.
bool is_valid(nlohmann::json uri) {
  if (!uri.is_string()) return false;
  const auto& text = uri.get_ref<const std::string&>();
  return !text.empty() && parse_uri(text).has_value();
}

Result<std::map<std::string, std::string>> parse(std::string uri) {
  auto parts = parse_uri(uri);
  if (!parts) return fail("uri.parse: " + parts.error().message());
  std::map<std::string, std::string> out;
  // Empty values get no key, so absent parts never appear in the result.
  const auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) out[key] = v;
  };
  put("scheme", parts->scheme);
  // Go's Hostname and Port: the port is what follows the last colon when
  // that is all digits; brackets around the host are dropped.
  std::string_view host = parts->host;
  std::string_view port;
  // "[::1]" alone has ":1]" after its last colon and is not split; "h:" gives host "h" and an
  // empty port, which is left out.
  if (const size_t colon = host.rfind(':');
      colon != std::string_view::npos && valid_optional_port(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  put("hostname", std::string(host));
  put("port", std::string(port));
  put("path", parts->path);
  // raw_path is listed only together with a non-empty path.
  if (!parts->path.empty()) put("raw_path", parts->raw_path);
  put("raw_query", parts->raw_query);
  put("fragment", parts->fragment);
  return out;
}

}  // namespace virelantix::opawasm::builtins::impls::uri
