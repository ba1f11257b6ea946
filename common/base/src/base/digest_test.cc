/*
 * Checks sha256 against known answers and the empty input, comparing each digest as lower-case
 * hex.
 */
#include "base/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace virelantix::base {
namespace {

// Writes each byte high nibble first, so the expected values read as the usual 64-character
// lower-case form.
std::string hex(const std::array<std::uint8_t, 32>& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : d) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::array<std::uint8_t, 32> sha256_of(std::string_view text) {
  // The text is viewed as bytes without copying, so the digest is taken over exactly the literal's
  // bytes.
  return sha256({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

TEST(Digest, Sha256KnownAnswers) {
  struct Case {
    std::string_view input;
    std::string_view digest;
  };
  // FIPS 180-2 examples, and the empty input (a null data pointer).
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(sha256_of(c.input)), c.digest) << c.input;
}

}  // namespace
}  // namespace virelantix::base
