#pragma once

// The key object in which the service delivers data and decryption keys:
//   AEADCiphertext = [typed, ciphertext]
//   AEADTypedObject = [major_type, algorithm, attributes]
// with major type 7 and algorithm 2 required; `ciphertext` holds the key.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <tl/expected.hpp>

#include "capsule/cbor.h"

namespace virelantix::capsule {

struct AEADTypedObject {
  uint8_t major_type = 0;
  uint8_t algorithm = 0;
  // Kept but never consulted.
  std::map<std::string, CborValue> attributes;
};

struct AEADCiphertext {
  AEADTypedObject typed;
  Bytes ciphertext;
};

inline constexpr uint8_t kKeyObjectMajorType = 7;
inline constexpr uint8_t kKeyObjectAlgorithm = 2;

// Reads one key object from the start of `bytes`; bytes after it are
// ignored. The key length is not checked here (sealing checks it). The key
// bytes of a refused object are wiped before they are dropped.
tl::expected<AEADCiphertext, std::string> deserialize_ciphertext(std::span<const uint8_t> bytes);

}  // namespace virelantix::capsule
