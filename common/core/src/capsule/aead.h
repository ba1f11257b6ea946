#pragma once

// The key object in which the service delivers data and decryption keys:
//   AEADCiphertext = [typed, ciphertext]
//   AEADTypedObject = [major_type, algorithm, attributes]
// with major type 7 and algorithm 2 required; `ciphertext` holds the key.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "capsule/cbor.h"
#include "capsule/parallel.h"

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
// ignored. The key length is not checked here (sealing checks it).
tl::expected<AEADCiphertext, std::string> deserialize_ciphertext(std::span<const uint8_t> bytes);

// ---------------------------------------------------------------- GCM in stretches
//
// AES-256-GCM with a 96-bit nonce N encrypts data block i (from 0) under the
// counter block N || [i + 2]_32 and authenticates
//   S   = GHASH_H(A || 0-pad || C || 0-pad || [8 len(A)]_64 || [8 len(C)]_64)
//   tag = E_K(N || [1]_32) xor S,        H = E_K(0^128),
// where GHASH_H(X_1 .. X_m) = X_1 H^m + X_2 H^(m-1) + ... + X_m H in
// GF(2^128). Both halves split at 16-byte boundaries of the message, so one
// message can be sealed or opened as stretches on several threads with the
// exact bytes and tag of one pass:
//   - a stretch at byte offset o is AES-256-CTR from N || [o/16 + 2]_32
//     (the 32-bit counter never wraps below GCM's own length limit, so a
//     full 128-bit increment gives the same blocks);
//   - its GHASH partial comes from OpenSSL's GCM run over the stretch's
//     ciphertext as associated data only (its own fast GHASH): that run's
//     tag is E_K(J0) xor (G H + [8 len]_64 || 0^64) H where G is the
//     stretch's GHASH on its own; the combining step removes the two known
//     terms and joins the stretches by Horner's rule,
//       S = (..((P_A H^k_1 + P_1) H^k_2 + P_2)..) + L H,  P = G H,
//     k_c being stretch c's block count and L the real length block.
// The multiplications of the combining step run in constant time: H and the
// partials are secret.

// AES-256-GCM's key, nonce and tag lengths in bytes.
inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
// The most message bytes GCM allows (2^32 - 2 blocks).
inline constexpr uint64_t kGcmMaxMessage = ((uint64_t{1} << 32) - 2) * 16;

// What a stretch hands to the combining step: OpenSSL's tag over its
// ciphertext, and its length. Secret; wiped by its destructor.
struct GcmPartial {
  std::array<uint8_t, kTagSize> raw{};
  uint64_t length = 0;
  GcmPartial() = default;
  GcmPartial(const GcmPartial&) = default;
  GcmPartial& operator=(const GcmPartial&) = default;
  ~GcmPartial();
};

// One stretch of a GCM message: the counter mode and GHASH halves for the
// bytes from `offset` on. Its key schedules are wiped when it ends. Only
// `start` allocates.
class GcmStretch {
 public:
  GcmStretch();
  ~GcmStretch();
  GcmStretch(const GcmStretch&) = delete;
  GcmStretch& operator=(const GcmStretch&) = delete;

  // `key` is kKeySize bytes; `offset` is a multiple of 16 and the stretch
  // ends at or before kGcmMaxMessage.
  bool start(std::span<const uint8_t> key, const uint8_t* nonce, uint64_t offset);
  // The stretch's next `n` bytes, `in` to `out` (which may be the same
  // place). Every piece but the stretch's last is a multiple of 16 bytes.
  bool seal(const uint8_t* in, uint8_t* out, size_t n);
  bool open(const uint8_t* in, uint8_t* out, size_t n);
  bool finish(GcmPartial& out);

 private:
  struct Contexts;
  std::unique_ptr<Contexts> ctx_;
  uint64_t length_ = 0;
};

// The tag of the message whose stretches, in order, gave `stretches`, with
// associated data `aad`.
bool gcm_tag(std::span<const uint8_t> key, const uint8_t* nonce, std::span<const uint8_t> aad,
             std::span<const GcmPartial> stretches, uint8_t* tag);

// Where `n` bytes split into (at most) `count` stretches of whole blocks: the
// offsets of their starts, then n.
std::vector<uint64_t> gcm_stretch_bounds(uint64_t n, size_t count);

// Seals `n` bytes from `in` to `out` (may be the same place) in `stretches`
// stretches run on `runner`, writing the tag; the bytes and tag are those of
// one pass of AES-256-GCM. A message beyond GCM's limit is refused.
bool gcm_seal(std::span<const uint8_t> key, const uint8_t* nonce, std::span<const uint8_t> aad,
              const uint8_t* in, uint8_t* out, size_t n, uint8_t* tag, const Runner& runner,
              size_t stretches);
// Opens likewise and checks `tag` in constant time. On failure `out` holds
// bytes that must not be used.
bool gcm_open(std::span<const uint8_t> key, const uint8_t* nonce, std::span<const uint8_t> aad,
              const uint8_t* in, uint8_t* out, size_t n, const uint8_t* tag, const Runner& runner,
              size_t stretches);

}  // namespace virelantix::capsule
