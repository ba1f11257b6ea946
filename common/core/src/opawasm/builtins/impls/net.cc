#include "opawasm/builtins/impls/net.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/try.h"
#include "opawasm/builtins/impls/refused.h"
#include "opawasm/builtins/value_order.h"
#include "opawasm/builtins/work.h"

namespace virelantix::opawasm::builtins::impls::net {
namespace {

// An address as the reference implementation holds one: 16 bytes (IPv4 in
// its IPv4-mapped IPv6 form ::ffff:a.b.c.d), 4 bytes (a bare IPv4 address),
// or none. Masks use the same type. Which of the 4- and 16-byte forms a
// value has decides how masks apply and how it prints, so the operations
// below keep the reference's rules for both. The range bounds of
// net.cidr_merge may also hold 28 bytes (see range_of).
struct Ip {
  std::array<uint8_t, 28> b{};
  size_t len = 0;

  bool empty() const { return len == 0; }
  uint8_t operator[](size_t i) const { return b[i]; }
  uint8_t& operator[](size_t i) { return b[i]; }
};

constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool has_v4_prefix(const Ip& ip) {
  return ip.len == 16 && std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), ip.b.begin());
}

// The 4-byte form of an IPv4 (or IPv4-mapped) address; empty otherwise.
Ip to4(const Ip& ip) {
  if (ip.len == 4) return ip;
  Ip out;
  if (!has_v4_prefix(ip)) return out;
  out.len = 4;
  std::copy(ip.b.begin() + 12, ip.b.end(), out.b.begin());
  return out;
}

// Byte-wise comparison of the stored forms, shorter first on a common prefix.
int compare_bytes(const Ip& a, const Ip& b) {
  const size_t n = std::min(a.len, b.len);
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return a.len < b.len ? -1 : (a.len > b.len ? 1 : 0);
}

// Equal as addresses: a 4-byte and a 16-byte form of one IPv4 address match.
bool same_address(const Ip& a, const Ip& b) {
  if (a.len == b.len) return compare_bytes(a, b) == 0;
  const Ip a4 = to4(a), b4 = to4(b);
  return !a4.empty() && !b4.empty() && compare_bytes(a4, b4) == 0;
}

// --- Parsing ---------------------------------------------------------------

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four dotted decimal octets, no leading zeros, nothing else.
std::optional<std::array<uint8_t, 4>> parse_v4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t field = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    unsigned value = 0;
    while (i < s.size() && is_digit(s[i])) {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      if (value > 255) return std::nullopt;
      ++i;
    }
    const size_t digits = i - start;
    if (digits == 0 || (digits > 1 && s[start] == '0')) return std::nullopt;
    out[field++] = static_cast<uint8_t>(value);
    if (i == s.size()) break;
    if (s[i] != '.' || field == 4) return std::nullopt;
    ++i;
  }
  if (field != 4) return std::nullopt;
  return out;
}

// Up to eight hex groups of one to four digits, one "::" at most, and an
// IPv4 tail in place of the last two groups.
std::optional<std::array<uint8_t, 16>> parse_v6(std::string_view s) {
  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;
  size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return ip;
  }
  while (i < 16) {
    size_t off = 0;
    unsigned acc = 0;
    while (off < s.size()) {
      const int v = hex_value(s[off]);
      if (v < 0) break;
      acc = acc * 16 + static_cast<unsigned>(v);
      if (++off > 4) return std::nullopt;
    }
    if (off == 0) return std::nullopt;
    if (off < s.size() && s[off] == '.') {
      if ((ellipsis < 0 && i != 12) || i + 4 > 16) return std::nullopt;
      auto v4 = parse_v4(s);
      if (!v4) return std::nullopt;
      std::copy(v4->begin(), v4->end(), ip.begin() + static_cast<std::ptrdiff_t>(i));
      i += 4;
      s = {};
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = static_cast<int>(i);
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return std::nullopt;
  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;
    const size_t n = 16 - i;
    for (size_t j = i; j-- > static_cast<size_t>(ellipsis);) ip[j + n] = ip[j];
    for (size_t j = static_cast<size_t>(ellipsis); j < static_cast<size_t>(ellipsis) + n; ++j)
      ip[j] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;
  }
  return ip;
}

struct Addr {
  Ip ip;  // always the 16-byte form
  bool is4 = false;
};

std::optional<Addr> parse_addr(std::string_view s) {
  for (char c : s) {
    if (c == '.') {
      auto v4 = parse_v4(s);
      if (!v4) return std::nullopt;
      Addr a;
      a.is4 = true;
      a.ip.len = 16;
      std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), a.ip.b.begin());
      std::copy(v4->begin(), v4->end(), a.ip.b.begin() + 12);
      return a;
    }
    if (c == ':') {
      auto v6 = parse_v6(s);
      if (!v6) return std::nullopt;
      Addr a;
      a.ip.len = 16;
      std::copy(v6->begin(), v6->end(), a.ip.b.begin());
      return a;
    }
    if (c == '%') return std::nullopt;
  }
  return std::nullopt;
}

Ip cidr_mask(size_t ones, size_t bits) {
  Ip m;
  m.len = bits / 8;
  for (size_t i = 0; i < m.len; ++i) {
    const size_t take = ones >= 8 ? 8 : ones;
    m[i] = static_cast<uint8_t>(0xff00u >> take);
    ones -= take;
  }
  return m;
}

// The address with the mask applied. A 4-byte mask applies to the IPv4 part
// of a 16-byte IPv4-mapped address (giving 4 bytes), a 16-byte mask whose
// first 12 bytes are all ones to a 4-byte address; other length mismatches
// give nothing.
Ip apply_mask(Ip ip, Ip mask) {
  if (mask.len == 16 && ip.len == 4 &&
      std::all_of(mask.b.begin(), mask.b.begin() + 12, [](uint8_t v) { return v == 0xff; })) {
    Ip m4;
    m4.len = 4;
    std::copy(mask.b.begin() + 12, mask.b.end(), m4.b.begin());
    mask = m4;
  }
  if (mask.len == 4 && has_v4_prefix(ip)) ip = to4(ip);
  Ip out;
  if (mask.len != ip.len) return out;
  out.len = ip.len;
  for (size_t i = 0; i < ip.len; ++i) out[i] = ip[i] & mask[i];
  return out;
}

struct Network {
  Ip ip;
  Ip mask;
};

// "address/prefix": the address as parsed (16 bytes) and the network with
// the masked address. Prefix digits may carry leading zeros.
std::optional<std::pair<Ip, Network>> parse_cidr(std::string_view s) {
  const size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = parse_addr(s.substr(0, slash));
  if (!addr) return std::nullopt;
  const std::string_view digits = s.substr(slash + 1);
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  size_t n = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  const size_t bits = addr->is4 ? 32 : 128;
  if (n > bits) return std::nullopt;
  Network net;
  net.mask = cidr_mask(n, bits);
  net.ip = apply_mask(addr->ip, net.mask);
  return std::make_pair(addr->ip, net);
}

Result<std::pair<Ip, Network>> parse_cidr_or_fail(const std::string& s) {
  auto parsed = parse_cidr(s);
  if (!parsed) return fail("invalid CIDR address: " + s);
  return *parsed;
}

// The network's address and mask in matching lengths, or nothing.
std::optional<std::pair<Ip, Ip>> number_and_mask(const Network& n) {
  Ip ip = to4(n.ip);
  if (ip.empty()) {
    if (n.ip.len != 16) return std::nullopt;
    ip = n.ip;
  }
  Ip m = n.mask;
  if (m.len == 4) {
    if (ip.len != 4) return std::nullopt;
  } else if (m.len == 16) {
    if (ip.len == 4) {
      Ip m4;
      m4.len = 4;
      std::copy(m.b.begin() + 12, m.b.end(), m4.b.begin());
      m = m4;
    }
  } else {
    return std::nullopt;
  }
  return std::make_pair(ip, m);
}

bool contains(const Network& n, Ip ip) {
  auto nm = number_and_mask(n);
  if (!nm) return false;
  if (Ip x = to4(ip); !x.empty()) ip = x;
  const auto& [nn, m] = *nm;
  if (ip.len != nn.len) return false;
  for (size_t i = 0; i < ip.len; ++i)
    if ((nn[i] & m[i]) != (ip[i] & m[i])) return false;
  return true;
}

size_t leading_ones(const Ip& mask) {
  size_t n = 0;
  for (size_t i = 0; i < mask.len; ++i) {
    uint8_t v = mask[i];
    while (v & 0x80) {
      ++n;
      v = static_cast<uint8_t>(v << 1);
    }
    if (mask[i] != 0xff) break;
  }
  return n;
}

// --- Printing -------------------------------------------------------------

std::string ip_string(const Ip& ip) {
  if (ip.empty()) return "<nil>";
  if (Ip v4 = to4(ip); !v4.empty())
    return std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." + std::to_string(v4[2]) + "." +
           std::to_string(v4[3]);
  // The longest run of two or more zero groups (the first of equal runs)
  // becomes "::"; hex digits in lower case without leading zeros.
  std::array<unsigned, 8> g{};
  for (size_t i = 0; i < 8; ++i) g[i] = unsigned{ip[2 * i]} << 8 | ip[2 * i + 1];
  int zero_start = -1, zero_end = -1;
  for (int i = 0; i < 8; ++i) {
    int j = i;
    while (j < 8 && g[static_cast<size_t>(j)] == 0) ++j;
    if (j - i >= 2 && j - i > zero_end - zero_start) zero_start = i, zero_end = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == zero_start) {
      out += "::";
      i = zero_end - 1;
      continue;
    }
    if (i > 0 && i != zero_end) out += ':';
    const unsigned v = g[static_cast<size_t>(i)];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (v >> shift) & 0xf;
      if (d != 0 || started || shift == 0) {
        out += kHex[d];
        started = true;
      }
    }
  }
  return out;
}

// "address/prefix" with the network's address as stored (not re-masked).
std::string network_string(const Network& n) {
  auto nm = number_and_mask(n);
  if (!nm) return "<nil>";
  return ip_string(nm->first) + "/" + std::to_string(leading_ones(nm->second));
}

// --- net.cidr_contains ----------------------------------------------------

// The last address of the block, in the network address's own length.
Ip last_address(const Network& n) {
  Ip last = n.ip;
  const size_t len = std::min(n.ip.len, n.mask.len);
  for (size_t i = 0; i < len; ++i) last[i] = n.ip[i] | static_cast<uint8_t>(~n.mask[i]);
  return last;
}

bool plain_ipv6(const Network& n) {
  return n.ip.len == 16 && n.mask.len == 16 && to4(n.ip).empty();
}

Result<bool> cidr_contains(const std::string& cidr, const std::string& cidr_or_ip) {
  VLX_ASSIGN_OR_RETURN(auto a, parse_cidr_or_fail(cidr));
  const Network& outer = a.second;
  if (auto ip = parse_addr(cidr_or_ip)) return contains(outer, ip->ip);
  auto b = parse_cidr(cidr_or_ip);
  if (!b) return fail("not a valid textual representation of an IP address or CIDR: " + cidr_or_ip);
  const Network& inner = b->second;
  if (plain_ipv6(outer) && plain_ipv6(inner)) {
    const size_t outer_ones = leading_ones(outer.mask), inner_ones = leading_ones(inner.mask);
    return outer_ones <= inner_ones && same_address(outer.ip, apply_mask(inner.ip, outer.mask));
  }
  return contains(outer, inner.ip) && contains(outer, last_address(inner));
}

// One operand of "net.cidr_contains_matches" as (cidr term, index) pairs:
// an element's term is the element itself or an array element's first item.
Result<std::vector<std::pair<nlohmann::json, nlohmann::json>>> match_operand(
    int operand, const value_text::Value& value) {
  const nlohmann::json& v = value.json();
  std::vector<std::pair<nlohmann::json, nlohmann::json>> out;
  auto element = [&](const nlohmann::json& e) -> Result<nlohmann::json> {
    if (e.is_string()) return e;
    if (e.is_array() && !e.empty()) return e[0];
    return fail("net.cidr_contains_matches: operand " + std::to_string(operand) +
                ": element must be string or non-empty array");
  };
  if (v.is_string()) {
    out.emplace_back(v, v);
  } else if (v.is_array()) {
    const bool set = value.is_set(v);
    for (size_t i = 0; i < v.size(); ++i) {
      VLX_ASSIGN_OR_RETURN(nlohmann::json term, element(v[i]));
      out.emplace_back(std::move(term), set ? v[i] : nlohmann::json(i));
    }
  } else if (v.is_object()) {
    for (const auto& [k, e] : v.items()) {
      VLX_ASSIGN_OR_RETURN(nlohmann::json term, element(e));
      out.emplace_back(std::move(term), nlohmann::json(k));
    }
  }
  return out;
}

Result<bool> terms_contain(const nlohmann::json& cidr, const nlohmann::json& cidr_or_ip) {
  for (const nlohmann::json* t : {&cidr, &cidr_or_ip})
    if (!t->is_string())
      return fail("net.cidr_contains_matches: operand 1 must be string but got " +
                  std::string(t->type_name()));
  auto r =
      cidr_contains(cidr.get_ref<const std::string&>(), cidr_or_ip.get_ref<const std::string&>());
  if (!r) return fail("net.cidr_contains_matches: " + r.error().message());
  return *r;
}

// --- net.cidr_merge -------------------------------------------------------

// The classful mask that the reference gives an IPv4 address written
// without a prefix: /8 below 128, /16 below 192, /24 above.
Ip default_mask(const Ip& v4) {
  if (v4[0] < 0x80) return cidr_mask(8, 32);
  if (v4[0] < 0xc0) return cidr_mask(16, 32);
  return cidr_mask(24, 32);
}

Result<Network> merge_element(const nlohmann::json& e) {
  if (!e.is_string()) return fail("net.cidr_merge: element must be string");
  const std::string& s = e.get_ref<const std::string&>();
  if (auto addr = parse_addr(s)) {
    const Ip v4 = to4(addr->ip);
    if (v4.empty()) return fail("net.cidr_merge: IPv6 invalid: needs prefix length");
    return Network{addr->ip, default_mask(v4)};
  }
  auto parsed = parse_cidr(s);
  if (!parsed) return fail("net.cidr_merge: invalid CIDR address: " + s);
  return parsed->second;
}

// A block as an inclusive range of 16-byte addresses (IPv4 mapped), with the
// network it came from while it is unmerged.
struct Range {
  Ip first, last;
  std::optional<Network> network;
};

// The reference puts the IPv4-mapped prefix before every masked address
// that has an IPv4 form, also before one that is already mapped (a block
// such as ::ffff:1.2.3.4/126), which then has 28 bytes. Such bounds sort and
// merge by their bytes as they stand, as the reference's do.
Range range_of(const Network& n) {
  Range r;
  const Ip masked = apply_mask(n.ip, n.mask);
  r.first = masked;
  if (!to4(masked).empty()) {
    r.first.len = kV4InV6Prefix.size() + masked.len;
    std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), r.first.b.begin());
    std::copy(masked.b.begin(), masked.b.begin() + static_cast<std::ptrdiff_t>(masked.len),
              r.first.b.begin() + kV4InV6Prefix.size());
  }
  r.last = r.first;
  for (size_t i = 0; i < n.mask.len; ++i)
    r.last[16 - 1 - i] |= static_cast<uint8_t>(~n.mask[n.mask.len - 1 - i]);
  r.network = n;
  return r;
}

// The address before `ip`, within its family; 0.0.0.0 and :: stay.
Ip previous(const Ip& ip) {
  Ip out = ip;
  const size_t low = to4(ip).empty() ? 0 : 12;
  for (size_t i = ip.len; i-- > low;) {
    if (out[i]-- != 0) return out;
  }
  return ip;  // the family's first address
}

Ip next(const Ip& ip) {
  Ip out = ip;
  for (size_t i = 16; i-- > 0;)
    if (++out[i] != 0) break;
  return out;
}

// The fewest CIDRs that cover [first, last] exactly: from `first`, the
// largest aligned block that does not pass `last`, again and again.
std::vector<std::string> range_to_cidrs(Ip first, const Ip& last) {
  const bool v4 = !to4(first).empty();
  const size_t bits = v4 ? 32 : 128;
  std::vector<std::string> out;
  auto bit = [](const Ip& ip, size_t i) { return (ip[i / 8] >> (7 - i % 8)) & 1; };
  while (compare_bytes(first, last) <= 0) {
    // Host bits available at `first`: its trailing zero bits.
    size_t host = 0;
    while (host < bits && bit(first, 127 - host) == 0) ++host;
    // Shrink until the block's last address stays within `last`.
    while (true) {
      Ip end = first;
      for (size_t i = 0; i < host; ++i) end[(127 - i) / 8] |= static_cast<uint8_t>(1u << (i % 8));
      if (compare_bytes(end, last) <= 0) {
        out.push_back(ip_string(first) + "/" + std::to_string(bits - host));
        if (compare_bytes(end, last) == 0) return out;
        first = next(end);
        break;
      }
      --host;
    }
  }
  return out;
}

}  // namespace

bool cidr_is_valid(nlohmann::json cidr) {
  return cidr.is_string() && parse_cidr(cidr.get_ref<const std::string&>()).has_value();
}

Result<nlohmann::json> cidr_contains_matches(value_text::Value cidrs,
                                             value_text::Value cidrs_or_ips) {
  VLX_ASSIGN_OR_RETURN(auto outer, match_operand(1, cidrs));
  // The second operand is looked at only when the first has an element.
  if (outer.empty()) return nlohmann::json::array();
  VLX_ASSIGN_OR_RETURN(auto inner, match_operand(2, cidrs_or_ips));
  if (!outer.empty() && inner.size() > kMaxContainsChecks / outer.size())
    return fail("net.cidr_contains_matches: " + std::to_string(outer.size()) + " by " +
                std::to_string(inner.size()) + " operands need more than the " +
                std::to_string(kMaxContainsChecks) + " checks that one call may make");
  std::vector<nlohmann::json> pairs;
  for (const auto& [cidr, i] : outer) {
    for (const auto& [cidr_or_ip, j] : inner) {
      VLX_TRY(work::step());
      VLX_ASSIGN_OR_RETURN(bool inside, terms_contain(cidr, cidr_or_ip));
      if (inside) {
        pairs.push_back(nlohmann::json::array({i, j}));
        VLX_TRY(work::take(work::kItemOverhead));
      }
    }
  }
  return value_order::as_set(std::move(pairs));
}

Result<std::set<std::string>> cidr_expand(std::string cidr) {
  auto parsed = parse_cidr(cidr);
  if (!parsed) return fail("net.cidr_expand: invalid CIDR address: " + cidr);
  const Network& net = parsed->second;
  const size_t host_bits = net.mask.len * 8 - leading_ones(net.mask);
  if (host_bits > 20)
    return fail("net.cidr_expand: " + cidr + " holds 2^" + std::to_string(host_bits) +
                " addresses, more than the " + std::to_string(kMaxExpandedAddresses) +
                " that one call may list");
  std::set<std::string> out;
  // The block's first address in the network's own length; every address
  // of the block differs from it only in the low host bits.
  Ip ip = apply_mask(parsed->first, net.mask);
  const uint64_t count = uint64_t{1} << host_bits;
  for (uint64_t k = 0; k < count; ++k) {
    Ip a = ip;
    uint64_t carry = k;
    for (size_t i = a.len; i-- > 0 && carry != 0;) {
      const uint64_t sum = a[i] + (carry & 0xff);
      a[i] = static_cast<uint8_t>(sum);
      carry = (carry >> 8) + (sum >> 8);
    }
    auto [at, added] = out.insert(ip_string(a));
    VLX_TRY(work::take(at->size() + work::kItemOverhead));
  }
  return out;
}

Result<std::set<std::string>> cidr_merge(nlohmann::json addrs) {
  if (!addrs.is_array()) return fail("net.cidr_merge: operand must be an array");
  std::vector<Range> ranges;
  ranges.reserve(addrs.size());
  for (const auto& e : addrs) {
    VLX_TRY(work::step());
    VLX_ASSIGN_OR_RETURN(Network n, merge_element(e));
    ranges.push_back(range_of(n));
  }
  std::stable_sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
    if (int c = compare_bytes(a.last, b.last); c != 0) return c < 0;
    return compare_bytes(a.first, b.first) < 0;
  });
  // Fold each range into the one before it when they touch or overlap.
  for (size_t i = ranges.size(); i-- > 1;) {
    VLX_TRY(work::step());
    if (compare_bytes(previous(ranges[i].first), ranges[i - 1].last) <= 0) {
      Range merged;
      merged.first = compare_bytes(ranges[i - 1].first, ranges[i].first) < 0 ? ranges[i - 1].first
                                                                             : ranges[i].first;
      merged.last = ranges[i].last;
      ranges[i - 1] = merged;
      ranges.erase(ranges.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  std::set<std::string> out;
  for (Range& r : ranges) {
    if (r.network) {
      out.insert(network_string(*r.network));
      VLX_TRY(work::take(work::kItemOverhead));
    } else {
      // A merged range with a 28-byte bound is described by the 16 bytes
      // that hold its place in the order.
      r.first.len = std::min<size_t>(r.first.len, 16);
      r.last.len = std::min<size_t>(r.last.len, 16);
      for (auto& s : range_to_cidrs(r.first, r.last)) {
        out.insert(std::move(s));
        VLX_TRY(work::take(work::kItemOverhead));
      }
    }
  }
  return out;
}

Async<std::set<std::string>> lookup_ip_addr(std::string) {
  return Async<std::set<std::string>>::ready(
      tl::unexpected(refused("net.lookup_ip_addr", "makes no name lookup")));
}

}  // namespace virelantix::opawasm::builtins::impls::net
