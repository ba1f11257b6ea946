/*
 * Computes SHA-256 with OpenSSL's one-shot EVP_Digest into a fixed 32-byte array.
 */
#include "base/digest.h"

#include <openssl/evp.h>

namespace virelantix::base {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> out{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha256(), nullptr);
  return out;
}

}  // namespace virelantix::base
