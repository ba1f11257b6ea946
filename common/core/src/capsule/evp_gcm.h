#pragma once

// The OpenSSL calls of AES-256-GCM that sealing, opening and the stretched
// GCM share. Private to this folder's sources: OpenSSL shows in no header of
// the subsystem's interface.

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>

#include "capsule/aead.h"

namespace virelantix::capsule::internal {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
// Freeing a context cleanses its key schedule.
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Sets the context `ctx` (not null) up for AES-256-GCM under the
// kKeySize-byte `key` and the kNonceSize-byte `nonce`, to encrypt or to
// decrypt.
inline bool gcm_init(EVP_CIPHER_CTX* ctx, std::span<const uint8_t> key, const uint8_t* nonce,
                     bool encrypt) {
  const int enc = encrypt ? 1 : 0;
  return EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
         EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce, enc) == 1;
}

// Feeds `n` bytes from `in` to the context, writing as many to `out` (which
// may be `in`); with a null `out` they are associated data. EVP takes int
// lengths: larger inputs go through in chunks.
inline bool cipher_update(EVP_CIPHER_CTX* ctx, const uint8_t* in, size_t n, uint8_t* out) {
  constexpr size_t kChunk = size_t{1} << 30;
  int out_len = 0;
  for (size_t done = 0; done < n;) {
    const size_t k = std::min(n - done, kChunk);
    if (EVP_CipherUpdate(ctx, out == nullptr ? nullptr : out + done, &out_len, in + done,
                         static_cast<int>(k)) != 1) {
      return false;
    }
    done += k;
  }
  return true;
}

// Ends an encrypting context's message and writes its kTagSize-byte tag.
inline bool gcm_get_tag(EVP_CIPHER_CTX* ctx, uint8_t* tag) {
  uint8_t none[kTagSize];
  int out_len = 0;
  return EVP_EncryptFinal_ex(ctx, none, &out_len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
}

}  // namespace virelantix::capsule::internal
