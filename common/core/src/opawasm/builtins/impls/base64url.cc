/*
 * Encodes bytes as unpadded URL-safe Base64 in one pass. Each full group of three bytes becomes
 * four alphabet characters, and a final one or two bytes become two or three.
 */
#include "opawasm/builtins/impls/base64url.h"

#include <cstddef>
#include <cstdint>

namespace virelantix::opawasm::builtins::impls::base64url {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

std::string encode_no_pad(std::string x) {
  std::string out;
  // Reserves room for the full groups plus up to three more characters; for 5 bytes that is 4 + 3
  // = 7, all used by "Zm9vYmE".
  out.reserve((x.size() / 3) * 4 + 3);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(x[k]));
  };
  for (; i + 3 <= x.size(); i += 3) {
    const std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    out += kAlphabet[group >> 6 & 63];
    out += kAlphabet[group & 63];
  }
  // A final group of one byte gives two characters, of two bytes three; the
  // missing low bits are zero.
  const std::size_t rest = x.size() - i;
  if (rest > 0) {
    const std::uint32_t group = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    if (rest == 2) out += kAlphabet[group >> 6 & 63];
  }
  return out;
}

}  // namespace virelantix::opawasm::builtins::impls::base64url
