/*
 * Base64 encoding and strict decoding over one 64-symbol table, plus lower-case hex. Encoding
 * turns each three bytes into four 6-bit table indexes. Decoding first checks every symbol through
 * a reverse table built at compile time, then the length and padding. It then shifts six bits at a
 * time into an accumulator that releases a byte whenever eight bits are present.
 */
#include "base/base64.h"

#include <array>

namespace virelantix::base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside kAlphabet, '=' included, maps to -1.
constexpr std::array<int8_t, 256> make_reverse() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr std::array<int8_t, 256> kReverse = make_reverse();

}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // For example "foo" gives v = 0x666F6F, whose 6-bit groups 25, 38, 61 and 47 are "Zm9v".
    uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(bytes[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

bool base64_decode(std::string_view text, std::vector<uint8_t>& out, Base64DecodeError& error) {
  out.clear();
  // Count the closing padding first: it may only stand at the end.
  size_t pad = 0;
  while (pad < text.size() && pad < 3 && text[text.size() - 1 - pad] == '=') ++pad;
  // At most three '=' are stripped, so any other '=' stays in the body and is refused as an
  // invalid byte; "====" fails at offset 0 this way.
  const size_t body = text.size() - pad;
  for (size_t i = 0; i < body; ++i) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (kReverse[c] < 0) {
      error.message = "Invalid byte " + std::to_string(c) + ", offset " + std::to_string(i) + ".";
      return false;
    }
  }
  if (pad > 2 || text.size() % 4 != 0) {
    error.message = pad > 2 ? "Invalid padding" : "Invalid input length";
    return false;
  }
  out.reserve(body / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body; ++i) {
    // Across a group of four symbols, bits goes 6, 4, 2, 0 after each step, so acc never holds
    // more than 12 bits.
    acc = acc << 6 | uint32_t(kReverse[static_cast<uint8_t>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // A final group of one symbol can hold no byte; bits left over must be zero.
  if (body % 4 == 1) {
    error.message = "Invalid input length";
    return false;
  }
  // The bits a pad leaves over must be zero, so that each byte string has one text: "Zh==" leaves
  // 1 and is refused, while "Zg==" leaves 0 and decodes to "f".
  if (acc != 0) {
    error.message = "Invalid last symbol " + std::to_string(static_cast<uint8_t>(text[body - 1])) +
                    ", offset " + std::to_string(body - 1) + ".";
    return false;
  }
  return true;
}

std::string hex_lower(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace virelantix::base
