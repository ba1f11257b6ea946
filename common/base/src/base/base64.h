#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace virelantix::base {

// Standard Base64 (RFC 4648 section 4: "+", "/", "=" padding).
//
// Encoding always pads. Decoding is strict: the length must be a multiple of
// four, padding may only close the text (at most two "="), no whitespace or
// other byte outside the alphabet is accepted, and the bits that padding
// leaves over must be zero, so every byte string has exactly one accepted
// text. A refused text yields nothing and a short reason.
std::string base64_encode(std::span<const uint8_t> bytes);
inline std::string base64_encode(std::string_view bytes) {
  return base64_encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

struct Base64DecodeError {
  // "Invalid byte 42, offset 3.", "Invalid last symbol 66, offset 5.",
  // "Invalid padding" or "Invalid input length".
  std::string message;
};

// On failure returns false and fills `error`; `out` is then unspecified.
bool base64_decode(std::string_view text, std::vector<uint8_t>& out, Base64DecodeError& error);

// Lower-case hexadecimal of the bytes.
std::string hex_lower(std::span<const uint8_t> bytes);

}  // namespace virelantix::base
