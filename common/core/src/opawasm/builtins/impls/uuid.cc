/*
 * Parses UUID text into its fields and formats random bytes as a version 4 UUID. parse calls
 * decode to get 16 bytes from one of the accepted layouts, then reads the version from the high
 * nibble of byte 6 and the variant from the top bits of byte 8. For versions 1 and 2 it also
 * unpacks the 60-bit timestamp, clock sequence and node bytes, and version 2 additionally reads a
 * 32-bit id and a domain byte. format_v4 overwrites the version and variant bits before writing
 * dashed lower-case text.
 */
#include "opawasm/builtins/impls/uuid.h"

#include <cctype>
#include <string_view>

namespace virelantix::opawasm::builtins::impls::uuid {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Accepts digits in either case and returns -1 for any other character, so callers reject with one
// sign test.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads s[i] and s[i + 1] as one byte. The caller must keep i + 1 in range, which decode's fixed
// lengths guarantee.
bool byte_at(std::string_view s, size_t i, uint8_t& out) {
  const int hi = hex_value(s[i]);
  const int lo = hex_value(s[i + 1]);
  if (hi < 0 || lo < 0) return false;
  out = static_cast<uint8_t>(hi << 4 | lo);
  return true;
}

// Accepts exactly 32 undashed digits, 36 dashed characters, the dashed form inside any two
// characters (38), or "urn:uuid:" in any case before it (45). Every other length returns nullopt
// before a digit is read.
std::optional<std::array<uint8_t, 16>> decode(std::string_view s) {
  std::array<uint8_t, 16> u{};
  if (s.size() == 32) {
    for (size_t i = 0; i < 16; ++i)
      if (!byte_at(s, 2 * i, u[i])) return std::nullopt;
    return u;
  }
  if (s.size() == 36 + 9) {
    // The prefix is copied so it can be lower-cased; the view itself is only narrowed.
    std::string prefix(s.substr(0, 9));
    for (char& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (prefix != "urn:uuid:") return std::nullopt;
    s.remove_prefix(9);
  } else if (s.size() == 36 + 2) {
    s = s.substr(1, 36);  // the two outer characters are not looked at
  } else if (s.size() != 36) {
    return std::nullopt;
  }
  // Only the four dash positions are checked. kAt then gives the offset of each byte's first
  // digit, skipping those dashes; for example byte 4 starts at 9, just past the dash at 8.
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
  static constexpr size_t kAt[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  for (size_t i = 0; i < 16; ++i)
    if (!byte_at(s, kAt[i], u[i])) return std::nullopt;
  return u;
}

// Tests the top bits of byte 8 in turn: 10xxxxxx, then 110xxxxx, then 111xxxxx. A leading 0 bit
// falls through to "Reserved".
const char* variant(uint8_t b) {
  if ((b & 0xc0) == 0x80) return "RFC4122";
  if ((b & 0xe0) == 0xc0) return "Microsoft";
  if ((b & 0xe0) == 0xe0) return "Future";
  return "Reserved";
}

// Multicast and locally-administered bits of the node's first byte.
const char* mac_variables(uint8_t b) {
  if ((b & 3) == 3) return "local:multicast";
  if ((b & 1) == 1) return "global:multicast";
  if ((b & 2) == 2) return "local:unicast";
  return "global:unicast";
}

uint32_t be32(const std::array<uint8_t, 16>& u, size_t at) {
  return uint32_t{u[at]} << 24 | uint32_t{u[at + 1]} << 16 | uint32_t{u[at + 2]} << 8 | u[at + 3];
}

// 100-nanosecond intervals between 1582-10-15 (the Gregorian reform, where
// UUID time starts) and the Unix epoch.
constexpr int64_t kGregorianToUnix100ns = int64_t{(2440587 - 2299160)} * 86400 * 10000000;

}  // namespace

std::optional<nlohmann::json::object_t> parse(std::string text) {
  auto u = decode(text);
  if (!u) return std::nullopt;
  // The version is the high nibble of byte 6, so "...-4000-..." gives 4 and "...-21ee-..." gives
  // 2.
  const int version = (*u)[6] >> 4;
  nlohmann::json::object_t out;
  out["version"] = version;
  out["variant"] = variant((*u)[8]);
  if (version == 1 || version == 2) {
    // Reassembles the 60-bit timestamp: bytes 0–3 are the low 32 bits, bytes 4–5 the next 16, and
    // bytes 6–7 with the version nibble masked off the top 12.
    int64_t t = be32(*u, 0);
    t |= int64_t{(*u)[4] << 8 | (*u)[5]} << 32;
    t |= int64_t{((*u)[6] << 8 | (*u)[7]) & 0xfff} << 48;
    // Times before 1970 make unix100 negative. C++ division and remainder truncate toward zero, so
    // seconds and remainder carry the same sign, and the unsigned products wrap consistently.
    const int64_t unix100 = t - kGregorianToUnix100ns;
    // Nanoseconds wrap around 64 bits as OPA's do (UUID time reaches back to
    // 1582, beyond what signed 64-bit nanoseconds hold).
    const uint64_t ns = static_cast<uint64_t>(unix100 / 10000000) * 1000000000u +
                        static_cast<uint64_t>((unix100 % 10000000) * 100);
    out["time"] = static_cast<int64_t>(ns);
    std::string node;
    for (size_t i = 10; i < 16; ++i) {
      if (i > 10) node += '-';
      node += kHex[(*u)[i] >> 4];
      node += kHex[(*u)[i] & 15];
    }
    out["nodeid"] = node;
    out["macvariables"] = mac_variables((*u)[10]);
    // The clock sequence is 14 bits: byte 8 without its two variant bits, followed by byte 9.
    out["clocksequence"] = ((*u)[8] << 8 | (*u)[9]) & 0x3fff;
    if (version == 2) {
      out["id"] = be32(*u, 0);
      // Byte 9 is read again here, so for version 2 the domain is also the clock sequence's low
      // byte.
      const uint8_t domain = (*u)[9];
      out["domain"] = domain == 0   ? std::string("Person")
                      : domain == 1 ? std::string("Group")
                      : domain == 2 ? std::string("Org")
                                    : "Domain" + std::to_string(domain);
    }
  }
  return out;
}

std::string format_v4(std::array<uint8_t, 16> b) {
  // Forces version 4 into byte 6's high nibble and the 10xxxxxx variant into byte 8. Every other
  // bit comes from the input, which is why all-ones gives "4fff" and "bfff".
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, giving the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

}  // namespace virelantix::opawasm::builtins::impls::uuid
