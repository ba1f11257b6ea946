#pragma once

// Message digests over OpenSSL's EVP, for the engine's own hashing (data-key ids, module cache
// names). The policy built-ins keep their own, which follow the policy language's rules.

#include <array>
#include <cstdint>
#include <span>

namespace virelantix::base {

// The 32-byte SHA-256 digest of `bytes`.
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);

}  // namespace virelantix::base
