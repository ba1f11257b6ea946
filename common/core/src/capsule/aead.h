#pragma once

// AES-256-GCM, sealed or opened in stretches on several threads with the
// bytes and tag of one pass. Not part of the subsystem's interface: the
// capsule codecs use it, and other layers see only its lengths (Nonce).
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

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "capsule/parallel.h"

namespace virelantix::capsule {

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

// A whole message, sized first and written into the caller's span: a
// sealed message is the ciphertext followed by the kTagSize-byte tag.
constexpr uint64_t gcm_sealed_size(uint64_t plaintext_size) { return plaintext_size + kTagSize; }
constexpr uint64_t gcm_opened_size(uint64_t sealed_size) {
  return sealed_size < kTagSize ? 0 : sealed_size - kTagSize;
}

// Seals `plaintext` into the first gcm_sealed_size(plaintext.size()) bytes
// of `out` in `stretches` stretches run on `runner`; `out` may begin where
// `plaintext` does, but overlap it no other way. Returns the bytes written,
// or nothing when the key is not kKeySize bytes, the message is beyond
// GCM's limit, `out` is too short or the cipher fails.
[[nodiscard]] std::optional<size_t> gcm_seal(std::span<const uint8_t> key, const uint8_t* nonce,
                                             std::span<const uint8_t> aad,
                                             std::span<const uint8_t> plaintext,
                                             std::span<uint8_t> out, const Runner& runner,
                                             size_t stretches);
// Opens `sealed` into the first gcm_opened_size(sealed.size()) bytes of
// `out` likewise, checking the tag in constant time, and returns the bytes
// written. On any failure it returns nothing and those bytes of `out` are
// zero: counter mode writes plaintext before the tag is known, and none of
// a damaged message is left to be read.
//
// With `fill`, the bytes of `sealed` are not at hand yet: each thread calls
// fill(at, len) for the bytes [at, at + len) of the ciphertext just before
// it opens them (pieces of at most kGcmFillPiece bytes, in order within a
// stretch), so that a message read from a file into its place is opened
// while what was read is still in cache. The tag's bytes must be in place
// before the call. A fill that returns false fails the open.
using GcmFill = std::function<bool(uint64_t at, size_t len)>;
inline constexpr size_t kGcmFillPiece = size_t{256} << 10;
[[nodiscard]] std::optional<size_t> gcm_open(std::span<const uint8_t> key, const uint8_t* nonce,
                                             std::span<const uint8_t> aad,
                                             std::span<const uint8_t> sealed,
                                             std::span<uint8_t> out, const Runner& runner,
                                             size_t stretches, const GcmFill& fill = {});

}  // namespace virelantix::capsule
