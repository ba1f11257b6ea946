#include "capsule/aead.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "capsule/evp_gcm.h"

namespace virelantix::capsule {

namespace {

// An element of GF(2^128) in GCM's bit order: bit 0 of the field element is
// the most significant bit of the block's first byte; `hi` holds bytes 0..7
// big-endian, `lo` bytes 8..15.
struct Gf128 {
  uint64_t hi = 0;
  uint64_t lo = 0;
};

Gf128 load_block(const uint8_t* p) {
  Gf128 x;
  for (int i = 0; i < 8; ++i) x.hi = (x.hi << 8) | p[i];
  for (int i = 8; i < 16; ++i) x.lo = (x.lo << 8) | p[i];
  return x;
}

void store_block(const Gf128& x, uint8_t* p) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(x.hi >> (56 - 8 * i));
  for (int i = 0; i < 8; ++i) p[8 + i] = static_cast<uint8_t>(x.lo >> (56 - 8 * i));
}

void wipe(Gf128& x) { OPENSSL_cleanse(&x, sizeof x); }

// out = X * Y by the shift-and-add algorithm of GCM's definition, without
// a branch or a table lookup that depends on either operand: every step
// selects with masks. `out` may be `x` or `y`. The products are secret (a
// product with a known factor reveals the other): each is written only
// into `out`, which its caller wipes, and the working values are wiped here.
void gf_mul(const Gf128& x, const Gf128& y, Gf128& out) {
  Gf128 z;
  Gf128 v = y;
  for (int i = 0; i < 128; ++i) {
    const uint64_t bit = (i < 64 ? x.hi >> (63 - i) : x.lo >> (127 - i)) & 1;
    const uint64_t take = uint64_t{0} - bit;
    z.hi ^= v.hi & take;
    z.lo ^= v.lo & take;
    // V * x: a right shift in this bit order, reduced by
    // R = 11100001 || 0^120 when a bit falls off the end.
    const uint64_t reduce = uint64_t{0} - (v.lo & 1);
    v.lo = (v.lo >> 1) | (v.hi << 63);
    v.hi = (v.hi >> 1) ^ (uint64_t{0xE1} << 56 & reduce);
  }
  out = z;  // written last: `out` may be `x`, which the loop reads
  wipe(z);
  wipe(v);
}

// out = H^e; the exponent (a block count) is public.
void gf_pow(const Gf128& h, uint64_t e, Gf128& out) {
  Gf128 result{uint64_t{1} << 63, 0};  // the field's one
  Gf128 base = h;
  for (; e != 0; e >>= 1) {
    if (e & 1) gf_mul(result, base, result);
    gf_mul(base, base, base);
  }
  out = result;
  wipe(result);
  wipe(base);
}

// A stretch's pieces: counter mode and GHASH take turns on this many bytes
// at most, so that the second reads what the first left in cache.
constexpr size_t kPiece = 64 * 1024;
static_assert(kGcmFillPiece % 16 == 0, "every piece of a stretch but its last is whole blocks");

}  // namespace

using internal::cipher_update;
using internal::CipherCtx;
using internal::gcm_get_tag;
using internal::gcm_init;

GcmPartial::~GcmPartial() { OPENSSL_cleanse(raw.data(), raw.size()); }

struct GcmStretch::Contexts {
  CipherCtx ctr{EVP_CIPHER_CTX_new()};
  CipherCtx ghash{EVP_CIPHER_CTX_new()};
};

GcmStretch::GcmStretch() : ctx_(std::make_unique<Contexts>()) {}
GcmStretch::~GcmStretch() = default;

bool GcmStretch::start(std::span<const uint8_t> key, const uint8_t* nonce, uint64_t offset) {
  // The counter block of the stretch's first block must not wrap.
  if (offset % 16 != 0 || offset / 16 + 2 > 0xFFFFFFFFull || key.size() != kKeySize || !ctx_->ctr) {
    return false;
  }
  uint8_t counter[16];
  std::memcpy(counter, nonce, kNonceSize);
  const uint32_t block = static_cast<uint32_t>(offset / 16 + 2);
  for (int i = 0; i < 4; ++i) counter[12 + i] = static_cast<uint8_t>(block >> (24 - 8 * i));
  length_ = 0;
  return EVP_EncryptInit_ex(ctx_->ctr.get(), EVP_aes_256_ctr(), nullptr, key.data(), counter) ==
             1 &&
         ctx_->ghash != nullptr && gcm_init(ctx_->ghash.get(), key, nonce, true);
}

bool GcmStretch::seal(const uint8_t* in, uint8_t* out, size_t n) {
  int out_len = 0;
  for (size_t done = 0; done < n;) {
    const size_t k = std::min(n - done, kPiece);
    if (EVP_EncryptUpdate(ctx_->ctr.get(), out + done, &out_len, in + done, static_cast<int>(k)) !=
            1 ||
        !cipher_update(ctx_->ghash.get(), out + done, k, nullptr)) {
      return false;
    }
    done += k;
  }
  length_ += n;
  return true;
}

bool GcmStretch::open(const uint8_t* in, uint8_t* out, size_t n) {
  int out_len = 0;
  for (size_t done = 0; done < n;) {
    const size_t k = std::min(n - done, kPiece);
    if (!cipher_update(ctx_->ghash.get(), in + done, k, nullptr) ||
        EVP_EncryptUpdate(ctx_->ctr.get(), out + done, &out_len, in + done, static_cast<int>(k)) !=
            1) {
      return false;
    }
    done += k;
  }
  length_ += n;
  return true;
}

bool GcmStretch::finish(GcmPartial& out) {
  out.length = length_;
  return gcm_get_tag(ctx_->ghash.get(), out.raw.data());
}

bool gcm_tag(std::span<const uint8_t> key, const uint8_t* nonce, std::span<const uint8_t> aad,
             std::span<const GcmPartial> stretches, uint8_t* tag) {
  if (key.size() != kKeySize) return false;
  // H = E_K(0^128) and E_K(J0), one ECB call.
  uint8_t blocks[32] = {};
  std::memcpy(blocks + 16, nonce, kNonceSize);
  blocks[31] = 1;
  uint8_t enc[32];
  CipherCtx ecb(EVP_CIPHER_CTX_new());
  int out_len = 0;
  bool ok =
      ecb && EVP_EncryptInit_ex(ecb.get(), EVP_aes_256_ecb(), nullptr, key.data(), nullptr) == 1 &&
      EVP_CIPHER_CTX_set_padding(ecb.get(), 0) == 1 &&
      EVP_EncryptUpdate(ecb.get(), enc, &out_len, blocks, sizeof blocks) == 1 && out_len == 32;
  GcmPartial aad_partial;
  if (ok && !aad.empty()) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    ok = ctx != nullptr && gcm_init(ctx.get(), key, nonce, true) &&
         cipher_update(ctx.get(), aad.data(), aad.size(), nullptr) &&
         gcm_get_tag(ctx.get(), aad_partial.raw.data());
    aad_partial.length = aad.size();
  }
  if (!ok) {
    OPENSSL_cleanse(enc, sizeof enc);
    return false;
  }
  // Every value below is secret: H and E_K(J0) themselves, and anything
  // made from them, also with a public factor (a length block times H gives
  // H). Each is a named local, wiped before it goes out of scope.
  Gf128 h = load_block(enc);
  Gf128 ek_j0 = load_block(enc + 16);
  OPENSSL_cleanse(enc, sizeof enc);
  Gf128 length_term;
  // A stretch's P = G H: its run's tag without E_K(J0) and without its own
  // length block's term.
  auto partial = [&](const GcmPartial& p, Gf128& out) {
    gf_mul(Gf128{p.length * 8, 0}, h, length_term);
    out = load_block(p.raw.data());
    out.hi ^= ek_j0.hi ^ length_term.hi;
    out.lo ^= ek_j0.lo ^ length_term.lo;
  };
  Gf128 acc;
  Gf128 term;
  if (!aad.empty()) partial(aad_partial, acc);
  uint64_t message = 0;
  uint64_t power_of = 0;  // the exponent `power` holds; 0 before the first
  Gf128 power;
  for (const GcmPartial& p : stretches) {
    const uint64_t k = (p.length + 15) / 16;
    if (k != power_of || power_of == 0) {
      gf_pow(h, k, power);
      power_of = k;
    }
    partial(p, term);
    gf_mul(acc, power, acc);
    acc.hi ^= term.hi;
    acc.lo ^= term.lo;
    message += p.length;
  }
  // S = acc + L H, and the tag E_K(J0) + S.
  gf_mul(Gf128{uint64_t{aad.size()} * 8, message * 8}, h, length_term);
  acc.hi ^= length_term.hi ^ ek_j0.hi;
  acc.lo ^= length_term.lo ^ ek_j0.lo;
  store_block(acc, tag);
  wipe(h);
  wipe(ek_j0);
  wipe(length_term);
  wipe(acc);
  wipe(term);
  wipe(power);
  return true;
}

std::vector<uint64_t> gcm_stretch_bounds(uint64_t n, size_t count) {
  const uint64_t blocks = (n + 15) / 16;
  const uint64_t k = std::clamp<uint64_t>(count, 1, std::max<uint64_t>(blocks, 1));
  std::vector<uint64_t> bounds(k + 1);
  // blocks * i stays far below 2^64 for any message GCM allows.
  for (uint64_t i = 0; i < k; ++i) bounds[i] = blocks * i / k * 16;
  bounds[k] = n;
  return bounds;
}

namespace {

template <class Step>
bool run_stretches(std::span<const uint8_t> key, const uint8_t* nonce, std::span<const uint8_t> aad,
                   size_t n, uint8_t* tag, const Runner& runner, size_t stretches, Step step) {
  if (n > kGcmMaxMessage || key.size() != kKeySize) return false;
  const std::vector<uint64_t> bounds = gcm_stretch_bounds(n, stretches);
  const size_t k = bounds.size() - 1;
  std::vector<GcmPartial> partials(k);
  // Set up here, so that the threads that run them allocate nothing.
  std::unique_ptr<GcmStretch[]> runs(new GcmStretch[k]);
  for (size_t i = 0; i < k; ++i) {
    if (!runs[i].start(key, nonce, bounds[i])) return false;
  }
  std::vector<uint8_t> ok(k, 0);
  runner(k, [&](size_t i) {
    ok[i] = step(runs[i], bounds[i], static_cast<size_t>(bounds[i + 1] - bounds[i])) &&
            runs[i].finish(partials[i]);
  });
  if (std::find(ok.begin(), ok.end(), 0) != ok.end()) return false;
  return gcm_tag(key, nonce, aad, partials, tag);
}

}  // namespace

std::optional<size_t> gcm_seal(std::span<const uint8_t> key, const uint8_t* nonce,
                               std::span<const uint8_t> aad, std::span<const uint8_t> plaintext,
                               std::span<uint8_t> out, const Runner& runner, size_t stretches) {
  const size_t n = plaintext.size();
  if (out.size() < gcm_sealed_size(n)) return std::nullopt;
  const uint8_t* in = plaintext.data();
  uint8_t* to = out.data();
  if (!run_stretches(
          key, nonce, aad, n, to + n, runner, stretches,
          [&](GcmStretch& s, uint64_t at, size_t len) { return s.seal(in + at, to + at, len); })) {
    return std::nullopt;
  }
  return n + kTagSize;
}

std::optional<size_t> gcm_open(std::span<const uint8_t> key, const uint8_t* nonce,
                               std::span<const uint8_t> aad, std::span<const uint8_t> sealed,
                               std::span<uint8_t> out, const Runner& runner, size_t stretches,
                               const GcmFill& fill) {
  if (sealed.size() < kTagSize) return std::nullopt;
  const size_t n = sealed.size() - kTagSize;
  if (out.size() < n) return std::nullopt;
  const uint8_t* in = sealed.data();
  uint8_t* to = out.data();
  uint8_t expected[kTagSize];
  const bool ok =
      run_stretches(key, nonce, aad, n, expected, runner, stretches,
                    [&](GcmStretch& s, uint64_t at, size_t len) {
                      if (!fill) return s.open(in + at, to + at, len);
                      for (size_t done = 0; done < len;) {
                        const size_t k = std::min(len - done, kGcmFillPiece);
                        if (!fill(at + done, k) || !s.open(in + at + done, to + at + done, k)) {
                          return false;
                        }
                        done += k;
                      }
                      return true;
                    }) &&
      CRYPTO_memcmp(expected, in + n, kTagSize) == 0;
  OPENSSL_cleanse(expected, sizeof expected);
  if (!ok) {
    OPENSSL_cleanse(to, n);
    return std::nullopt;
  }
  return n;
}

}  // namespace virelantix::capsule
