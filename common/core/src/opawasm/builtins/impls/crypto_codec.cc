// Base64 and PEM as the reference host reads them (see crypto_internal.h).

#include <openssl/crypto.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "opawasm/builtins/impls/crypto_internal.h"

namespace virelantix::opawasm::builtins::impls::crypto::internal {
namespace {

constexpr uint8_t kInvalid = 0xff;

constexpr std::array<uint8_t, 256> symbol_values(Alphabet alphabet) {
  std::array<uint8_t, 256> map{};
  for (auto& v : map) v = kInvalid;
  for (int i = 0; i < 26; ++i) {
    map['A' + i] = static_cast<uint8_t>(i);
    map['a' + i] = static_cast<uint8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) map['0' + i] = static_cast<uint8_t>(52 + i);
  map[alphabet == Alphabet::kStandard ? '+' : '-'] = 62;
  map[alphabet == Alphabet::kStandard ? '/' : '_'] = 63;
  return map;
}

constexpr std::array<uint8_t, 256> kStandardValues = symbol_values(Alphabet::kStandard);
constexpr std::array<uint8_t, 256> kUrlValues = symbol_values(Alphabet::kUrl);

bool is_line_break(char c) { return c == '\n' || c == '\r'; }

tl::unexpected<ChainedError> illegal_at(std::size_t offset) {
  return fail("illegal base64 data at input byte " + std::to_string(offset));
}

// A line up to (not including) its "\n", with a "\r" before the "\n" and any
// blanks and tabs at its end dropped; `rest` is what follows the "\n", and
// `consumed` how many bytes the line took, "\n" included.
struct Line {
  std::string_view text;
  std::string_view rest;
  std::size_t consumed;
};

Line get_line(std::string_view data) {
  std::size_t i = data.find('\n');
  std::size_t next;
  if (i == std::string_view::npos) {
    i = data.size();
    next = i;
  } else {
    next = i + 1;
    if (i > 0 && data[i - 1] == '\r') --i;
  }
  std::string_view line = data.substr(0, i);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return {line, data.substr(next), next};
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

}  // namespace

Result<std::string> base64_decode(std::string_view text, Alphabet alphabet) {
  const auto& values = alphabet == Alphabet::kStandard ? kStandardValues : kUrlValues;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::size_t si = 0;
  const std::size_t n = text.size();
  for (;;) {
    // One group of up to four symbols; line breaks inside it are skipped.
    std::array<uint8_t, 4> group{};
    int have = 0;
    bool padded = false;
    while (have < 4) {
      if (si == n) {
        if (have == 0) return out;
        // The text ends inside a group: padding was required.
        return illegal_at(si - static_cast<std::size_t>(have));
      }
      const char c = text[si++];
      const uint8_t v = values[static_cast<unsigned char>(c)];
      if (v != kInvalid) {
        group[have++] = v;
        continue;
      }
      if (is_line_break(c)) continue;
      if (c != '=' || have < 2) return illegal_at(si - 1);
      if (have == 2) {
        // "==" closes a group of two symbols; the first "=" is consumed.
        while (si < n && is_line_break(text[si])) ++si;
        if (si == n) return illegal_at(n);
        if (text[si] != '=') return illegal_at(si - 1);
        ++si;
      }
      while (si < n && is_line_break(text[si])) ++si;
      if (si < n) return illegal_at(si);  // anything after the padding
      padded = true;
      break;
    }
    const uint32_t bits = uint32_t{group[0]} << 18 | uint32_t{group[1]} << 12 |
                          uint32_t{group[2]} << 6 | uint32_t{group[3]};
    out += static_cast<char>(bits >> 16);
    if (have >= 3) out += static_cast<char>(bits >> 8 & 0xff);
    if (have == 4) out += static_cast<char>(bits & 0xff);
    if (padded) return out;
  }
}

Result<std::string> base64url_decode(std::string_view text) {
  if (ends_with(text, "=")) return base64_decode(text, Alphabet::kUrl);
  switch (text.size() % 4) {
    case 0:
      return base64_decode(text, Alphabet::kUrl);
    case 2:
      return base64_decode(std::string(text) + "==", Alphabet::kUrl);
    case 3:
      return base64_decode(std::string(text) + "=", Alphabet::kUrl);
    default:
      return fail("illegal base64url string");
  }
}

std::string base64_encode(std::string_view bytes) { return base::base64_encode(bytes); }

std::string base64url_encode(std::string_view bytes) {
  std::string out = base::base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// The search runs from END line to END line, each time taking the last BEGIN
// line before the END, so repeated BEGIN lines without an END are passed over
// and the whole text is read once.
std::optional<PemBlock> pem_decode(std::string_view data, std::string_view* rest) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kEnd = "\n-----END ";
  static constexpr std::string_view kDashes = "-----";
  *rest = data;
  std::string_view cur = data;
  // Offsets into `cur`; they may pass below zero while a candidate is taken
  // apart, which rules that candidate out.
  int64_t end_trailer = 0;
  for (;;) {
    if (end_trailer < 0 || end_trailer > static_cast<int64_t>(cur.size())) return std::nullopt;
    cur.remove_prefix(static_cast<std::size_t>(end_trailer));

    const std::size_t end_at = cur.find(kEnd);
    if (end_at == std::string_view::npos) return std::nullopt;
    int64_t end_index = static_cast<int64_t>(end_at);
    end_trailer = end_index + static_cast<int64_t>(kEnd.size());
    const std::size_t begin_at = cur.substr(0, end_at).rfind(kBegin);
    if (begin_at == std::string_view::npos || (begin_at > 0 && cur[begin_at - 1] != '\n')) continue;
    const int64_t skip = static_cast<int64_t>(begin_at + kBegin.size());
    cur.remove_prefix(static_cast<std::size_t>(skip));
    end_index -= skip;
    end_trailer -= skip;

    Line type_line = get_line(cur);
    cur = type_line.rest;
    end_index -= static_cast<int64_t>(type_line.consumed);
    end_trailer -= static_cast<int64_t>(type_line.consumed);
    if (!ends_with(type_line.text, kDashes)) continue;
    const std::string_view type = type_line.text.substr(0, type_line.text.size() - kDashes.size());

    bool has_headers = false;
    bool truncated = false;
    for (;;) {
      if (cur.empty()) {
        truncated = true;
        break;
      }
      Line line = get_line(cur);
      if (line.text.find(':') == std::string_view::npos) break;
      has_headers = true;
      cur = line.rest;
      end_index -= static_cast<int64_t>(line.consumed);
      end_trailer -= static_cast<int64_t>(line.consumed);
    }
    if (truncated) return std::nullopt;
    if (has_headers && end_index < 0) continue;
    if (end_trailer < 0 || end_trailer > static_cast<int64_t>(cur.size())) continue;

    // After "-----END " the same type, five dashes, then only blanks.
    std::string_view trailer = cur.substr(static_cast<std::size_t>(end_trailer));
    const std::size_t trailer_len = type.size() + kDashes.size();
    if (trailer.size() < trailer_len) continue;
    const std::string_view rest_of_end_line = trailer.substr(trailer_len);
    trailer = trailer.substr(0, trailer_len);
    if (!starts_with(trailer, type) || !ends_with(trailer, kDashes)) continue;
    if (!get_line(rest_of_end_line).text.empty()) continue;

    PemBlock block{std::string(type), std::string()};
    if (end_index > 0) {
      std::string body;
      body.reserve(static_cast<std::size_t>(end_index));
      for (char c : cur.substr(0, static_cast<std::size_t>(end_index)))
        if (c != ' ' && c != '\t') body += c;
      auto decoded = base64_decode(body, Alphabet::kStandard);
      if (!decoded) continue;
      block.bytes = std::move(*decoded);
    }
    // The END marker may have been matched without its leading newline (an
    // empty body), hence one byte less than the marker.
    *rest = get_line(cur.substr(static_cast<std::size_t>(end_index + kEnd.size() - 1))).rest;
    return block;
  }
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace virelantix::opawasm::builtins::impls::crypto::internal
