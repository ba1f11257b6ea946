/*
 * Checks the stretched AES-256-GCM seal and open against one pass of OpenSSL's AES-256-GCM. The
 * cases cover a known answer, random sizes across stretch counts both in place and out of place,
 * damage that must fail, output spans too short to be written, the bounds of stretches, and a
 * secret-free stack after the tag join. one_pass_seal and one_pass_open are the reference.
 * stretched_seal and stretched_open drive gcm_seal and gcm_open in place on a four-thread runner
 * and split ciphertext from tag.
 */
#include "capsule/aead.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pthread.h>

#include <cstring>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "capsule/test_util.h"

namespace virelantix::capsule {
namespace {

using testing::concat;
using testing::hex;
using testing::thread_runner;

struct Sealed {
  Bytes ciphertext;
  Bytes tag;
};

// One pass of OpenSSL's AES-256-GCM: the reference.
Sealed one_pass_seal(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& plain) {
  Sealed out{Bytes(plain.size()), Bytes(kTagSize)};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // GCM's Final writes no bytes, but EVP_EncryptFinal_ex still takes an output pointer.
  uint8_t none[16];
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()), 1);
  // Associated data goes in with a null output and must come before the plaintext, as GCM hashes A
  // before C.
  if (!aad.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())), 1);
  }
  if (!plain.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.ciphertext.data(), &len, plain.data(),
                                static_cast<int>(plain.size())),
              1);
  }
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, none, &len), 1);
  // The tag exists only after Final; 16 is kTagSize.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.tag.data()), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

bool one_pass_open(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Sealed& sealed) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes plain(sealed.ciphertext.size() + 16);
  // A copy, since the SET_TAG control takes a non-const pointer.
  Bytes tag = sealed.tag;
  int len = 0;
  // The && chain stops at the first failing call, and DecryptFinal returns 1 only when the tag
  // matches; the context is freed on every path.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
            (aad.empty() || EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(),
                                              static_cast<int>(aad.size())) == 1) &&
            (sealed.ciphertext.empty() ||
             EVP_DecryptUpdate(ctx, plain.data(), &len, sealed.ciphertext.data(),
                               static_cast<int>(sealed.ciphertext.size())) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx, plain.data(), &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

Sealed stretched_seal(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& plain,
                      size_t stretches) {
  // In place: the plaintext at the start of the buffer that takes the
  // sealed message.
  Bytes buf = plain;
  // The plaintext span starts at buf.data(), the same place as out: the one overlap gcm_seal
  // allows. The tag lands in the kTagSize bytes added here.
  buf.resize(gcm_sealed_size(plain.size()));
  EXPECT_EQ(gcm_seal(key, nonce.data(), aad, std::span(buf.data(), plain.size()), buf,
                     thread_runner(4), stretches),
            buf.size());
  // The sealed message is the ciphertext, then the last kTagSize bytes as the tag.
  return Sealed{Bytes(buf.begin(), buf.end() - kTagSize), Bytes(buf.end() - kTagSize, buf.end())};
}

// Opens in place; the plaintext is returned only when the tag holds.
std::optional<Bytes> stretched_open(const Bytes& key, const Bytes& nonce, const Bytes& aad,
                                    const Sealed& sealed, size_t stretches) {
  Bytes buf = concat({sealed.ciphertext, sealed.tag});
  const auto opened = gcm_open(key, nonce.data(), aad, buf, buf, thread_runner(4), stretches);
  // gcm_open zeroes every opened byte on failure, so the ciphertext part of buf must now be all
  // zeros.
  if (!opened) {
    // Nothing of a damaged message is left behind.
    EXPECT_EQ(Bytes(buf.begin(), buf.end() - kTagSize), Bytes(sealed.ciphertext.size(), 0));
    return std::nullopt;
  }
  EXPECT_EQ(*opened, sealed.ciphertext.size());
  buf.resize(*opened);
  return buf;
}

Bytes random_bytes(size_t n, uint32_t seed) {
  // A fixed seed makes the bytes the same on every run; SameBytesAsOnePass seeds with the size
  // itself.
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

TEST(GcmStretchTest, KnownAnswer) {
  // The AES-256 test case with a 96-bit IV and associated data from the
  // GCM submission's test vectors.
  const Bytes key = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const Bytes nonce = hex("cafebabefacedbaddecaf888");
  const Bytes plain =
      hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
          "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
  const Bytes aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const Bytes ciphertext =
      hex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
          "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662");
  const Bytes tag = hex("76fc6ece0f4e1768cddf8853bb2d551b");

  const Sealed reference = one_pass_seal(key, nonce, aad, plain);
  EXPECT_EQ(reference.ciphertext, ciphertext);
  EXPECT_EQ(reference.tag, tag);
  for (size_t stretches : {1, 2, 3, 4}) {
    SCOPED_TRACE(stretches);
    const Sealed sealed = stretched_seal(key, nonce, aad, plain, stretches);
    EXPECT_EQ(sealed.ciphertext, ciphertext);
    EXPECT_EQ(sealed.tag, tag);
    // Opens the published ciphertext and tag, not the stretched seal's output, so open is checked
    // on its own.
    EXPECT_EQ(stretched_open(key, nonce, aad, Sealed{ciphertext, tag}, stretches), plain);
  }
}

TEST(GcmStretchTest, SameBytesAsOnePass) {
  const Bytes key = random_bytes(32, 1);
  const Bytes nonce = random_bytes(12, 2);
  // Sizes cover empty, either side of 16 and 4096, and two sizes over a mebibyte whose odd tails
  // leave the last block partial.
  const size_t sizes[] = {0, 1, 15, 16, 17, 4095, 4096, (1 << 20) + 3, (5 << 20) + 7};
  for (size_t n : sizes) {
    const Bytes plain = random_bytes(n, static_cast<uint32_t>(n));
    for (const Bytes& aad : {Bytes{}, random_bytes(37, 3)}) {
      const Sealed reference = one_pass_seal(key, nonce, aad, plain);
      // Seven stretches exceed the block count of the small sizes; gcm_stretch_bounds then gives
      // fewer, as its {33, 7} case shows.
      for (size_t stretches : {1, 2, 3, 7}) {
        SCOPED_TRACE("size " + std::to_string(n) + ", aad " + std::to_string(aad.size()) +
                     ", stretches " + std::to_string(stretches));
        const Sealed sealed = stretched_seal(key, nonce, aad, plain, stretches);
        ASSERT_EQ(sealed.ciphertext, reference.ciphertext);
        ASSERT_EQ(sealed.tag, reference.tag);
        EXPECT_EQ(stretched_open(key, nonce, aad, reference, stretches), plain);

        // Out of place, the input untouched.
        const Bytes sealed_bytes = concat({reference.ciphertext, reference.tag});
        // sealed_bytes is const and separate from out, so this also opens out of place.
        Bytes out(gcm_opened_size(sealed_bytes.size()));
        EXPECT_EQ(gcm_open(key, nonce.data(), aad, sealed_bytes, out, thread_runner(3), stretches),
                  n);
        EXPECT_EQ(out, plain);
      }
    }
  }
}

TEST(GcmStretchTest, DamageFailsAsOnOnePass) {
  const Bytes key = random_bytes(32, 4);
  const Bytes nonce = random_bytes(12, 5);
  // At size zero only the tag and the associated data can be damaged.
  for (size_t n : {size_t{0}, size_t{17}, size_t{4096}, size_t{(1 << 20) + 3}}) {
    const Bytes plain = random_bytes(n, 6);
    const Bytes aad = random_bytes(20, 7);
    const Sealed good = one_pass_seal(key, nonce, aad, plain);
    struct Damage {
      const char* what;
      Sealed sealed;
      Bytes aad;
    };
    std::vector<Damage> damages;
    // Takes the bytes by value and flips their lowest bit, leaving the good copy intact.
    auto flipped = [](Bytes b, size_t at) {
      b[at] ^= 0x01;
      return b;
    };
    if (n > 0) {
      damages.push_back({"first ciphertext byte", {flipped(good.ciphertext, 0), good.tag}, aad});
      damages.push_back(
          {"middle ciphertext byte", {flipped(good.ciphertext, n / 2), good.tag}, aad});
      damages.push_back({"last ciphertext byte", {flipped(good.ciphertext, n - 1), good.tag}, aad});
    }
    damages.push_back({"tag byte", {good.ciphertext, flipped(good.tag, 15)}, aad});
    damages.push_back({"aad byte", good, flipped(aad, 3)});
    // Sealed with 20 bytes of associated data, opened with none: both the GHASH input and the
    // length block differ.
    damages.push_back({"aad left out", good, Bytes{}});
    for (const Damage& d : damages) {
      // The reference must reject each damage too, so every case is one that plain GCM catches.
      EXPECT_FALSE(one_pass_open(key, nonce, d.aad, d.sealed)) << d.what;
      for (size_t stretches : {1, 3, 7}) {
        EXPECT_EQ(stretched_open(key, nonce, d.aad, d.sealed, stretches), std::nullopt)
            << d.what << ", size " << n << ", stretches " << stretches;
      }
    }
  }
}

// GF(2^128) in GCM's bit order, as (bytes 0..7, bytes 8..15) big-endian:
// the plain definition, for the values the join must not leave behind.
std::pair<uint64_t, uint64_t> gf_product(std::pair<uint64_t, uint64_t> x,
                                         std::pair<uint64_t, uint64_t> y) {
  // Bit 0 is the top bit of byte 0, so x is scanned from its most significant bit. V shifts right
  // each step, and a bit shifted out folds back as 0xE1 in the top byte: GCM's reflected form of
  // x^128 + x^7 + x^2 + x + 1.
  uint64_t zh = 0, zl = 0, vh = y.first, vl = y.second;
  for (int i = 0; i < 128; ++i) {
    if ((i < 64 ? x.first >> (63 - i) : x.second >> (127 - i)) & 1) {
      zh ^= vh;
      zl ^= vl;
    }
    const bool carry = vl & 1;
    vl = (vl >> 1) | (vh << 63);
    vh = (vh >> 1) ^ (carry ? uint64_t{0xE1} << 56 : 0);
  }
  return {zh, zl};
}

// Reads a 16-byte block as two big-endian halves, the form gf_product takes.
std::pair<uint64_t, uint64_t> block_of(const uint8_t* p) {
  uint64_t hi = 0, lo = 0;
  for (int i = 0; i < 8; ++i) hi = (hi << 8) | p[i];
  for (int i = 8; i < 16; ++i) lo = (lo << 8) | p[i];
  return {hi, lo};
}

// The tag of stretches is joined from H = E_K(0^128) and E_K(J0): nothing
// from which either follows (H, a product of H with a public length block
// or a power of H, E_K(J0)) stays on the stack of the thread that joined
// them. The join runs on a thread whose stack is a buffer of this test's,
// read once the thread has ended.
TEST(GcmStretchTest, TheJoinLeavesNoSecretOnItsStack) {
  const Bytes key = random_bytes(32, 8);
  const Bytes nonce = random_bytes(12, 9);
  const Bytes plain = random_bytes(5000, 10);
  // Three stretches are sealed here on this thread; their partials are the join's only input apart
  // from key and nonce.
  const std::vector<uint64_t> bounds = gcm_stretch_bounds(plain.size(), 3);
  std::vector<GcmPartial> partials(bounds.size() - 1);
  Bytes out(plain.size());
  for (size_t i = 0; i + 1 < bounds.size(); ++i) {
    GcmStretch stretch;
    ASSERT_TRUE(stretch.start(key, nonce.data(), bounds[i]));
    ASSERT_TRUE(stretch.seal(plain.data() + bounds[i], out.data() + bounds[i],
                             static_cast<size_t>(bounds[i + 1] - bounds[i])));
    ASSERT_TRUE(stretch.finish(partials[i]));
  }

  // Passed through pthread's void* argument; tag and ok are read only after the thread is joined.
  struct Join {
    const Bytes* key;
    const Bytes* nonce;
    std::vector<GcmPartial>* partials;
    uint8_t tag[kTagSize];
    bool ok;
  } join{&key, &nonce, &partials, {}, false};
  // The dynamic loader binds a library function at its first call and saves
  // the caller's registers on the stack while it does (its doing, not the
  // join's): a first join here binds those the join calls.
  ASSERT_TRUE(gcm_tag(key, nonce.data(), {}, partials, join.tag));
  // Zero-filled, so any secret pattern found later was written by the join thread.
  std::vector<uint8_t> stack(size_t{1} << 20, 0);
  pthread_attr_t attr;
  ASSERT_EQ(::pthread_attr_init(&attr), 0);
  // The vector becomes the thread's stack and stays readable after the thread exits.
  ASSERT_EQ(::pthread_attr_setstack(&attr, stack.data(), stack.size()), 0);
  pthread_t thread;
  ASSERT_EQ(::pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  auto* j = static_cast<Join*>(arg);
                  j->ok = gcm_tag(*j->key, j->nonce->data(), {}, *j->partials, j->tag);
                  return nullptr;
                },
                &join),
            0);
  ASSERT_EQ(::pthread_join(thread, nullptr), 0);
  ::pthread_attr_destroy(&attr);
  ASSERT_TRUE(join.ok);
  // With empty associated data, the joined tag must equal one pass's tag.
  EXPECT_EQ(Bytes(join.tag, join.tag + kTagSize), one_pass_seal(key, nonce, {}, plain).tag);

  // H and E_K(J0) from one ECB call, as the join computes them.
  uint8_t blocks[32] = {};
  // The first block stays zero, giving H. The second becomes nonce || [1]_32, J0 for a 96-bit
  // nonce, giving E_K(J0).
  std::memcpy(blocks + 16, nonce.data(), kNonceSize);
  blocks[31] = 1;
  uint8_t enc[32];
  int len = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // ECB without padding encrypts the two blocks independently.
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  ASSERT_EQ(EVP_EncryptUpdate(ctx, enc, &len, blocks, sizeof blocks), 1);
  EVP_CIPHER_CTX_free(ctx);
  const auto h = block_of(enc);
  std::vector<std::pair<const char*, std::pair<uint64_t, uint64_t>>> secrets{
      {"H", h}, {"E_K(J0)", block_of(enc + 16)}};
  for (const GcmPartial& p : partials) {
    // A stretch's own length block puts 8 len in the high half and 0 in the low, as the combining
    // step removes it.
    secrets.push_back({"a stretch's length block times H", gf_product({p.length * 8, 0}, h)});
    // The field's one in GCM's bit order, raised by one factor of H per block of the stretch: a
    // 17-byte stretch has two blocks and gives H^2.
    std::pair<uint64_t, uint64_t> power{uint64_t{1} << 63, 0};
    for (uint64_t k = 0; k < (p.length + 15) / 16; ++k) power = gf_product(power, h);
    secrets.push_back({"a power of H", power});
  }
  // The real length block: len(A) = 0 above, 8 × 5000 = 40000 bits below.
  secrets.push_back({"the length block times H", gf_product({0, plain.size() * 8}, h)});
  // Each half as the word it is in memory, and as the bytes of the block.
  for (const auto& [what, value] : secrets) {
    for (const uint64_t half : {value.first, value.second}) {
      uint8_t be[8];
      // The half as it lies in the block's bytes, big-endian; &half is the same half as a native
      // word.
      for (int i = 0; i < 8; ++i) be[i] = static_cast<uint8_t>(half >> (56 - 8 * i));
      for (const void* pattern : {static_cast<const void*>(&half), static_cast<const void*>(be)}) {
        // memmem finds an 8-byte match at any alignment on the stack.
        EXPECT_EQ(::memmem(stack.data(), stack.size(), pattern, 8), nullptr) << what;
      }
    }
  }
}

// Every case must fail and leave out untouched: out is prefilled with 0xEE and compared
// afterwards.
TEST(GcmStretchTest, ShortSpansAreRefusedUnwritten) {
  const Bytes key = random_bytes(32, 11);
  const Bytes nonce = random_bytes(12, 12);
  const Bytes plain = random_bytes(100, 13);
  const Sealed reference = one_pass_seal(key, nonce, {}, plain);
  const Bytes sealed = concat({reference.ciphertext, reference.tag});
  struct Case {
    const char* what;
    bool seal;
    Bytes in;
    size_t out;
  };
  // Seal one byte short of plaintext plus tag; open into one byte less than the plaintext; open of
  // 15 bytes, shorter than a tag, where gcm_opened_size gives 0.
  const Case cases[] = {
      {"seal without room for the tag", true, plain, plain.size() + kTagSize - 1},
      {"open into too little", false, sealed, plain.size() - 1},
      {"open of less than a tag", false, Bytes(kTagSize - 1, 7), 64},
  };
  for (const Case& c : cases) {
    Bytes out(c.out, 0xEE);
    const auto written = c.seal ? gcm_seal(key, nonce.data(), {}, c.in, out, thread_runner(2), 2)
                                : gcm_open(key, nonce.data(), {}, c.in, out, thread_runner(2), 2);
    EXPECT_EQ(written, std::nullopt) << c.what;
    EXPECT_EQ(out, Bytes(c.out, 0xEE)) << c.what;
  }
}

TEST(GcmStretchTest, StretchBounds) {
  struct Case {
    uint64_t n;
    size_t count;
    std::vector<uint64_t> bounds;
  };
  // {0, 3} still gives one empty stretch. {1, 3} makes a partial block one stretch. {33, 7} caps
  // seven at three blocks, the last holding one byte. {80, 3} splits five blocks as 1, 2, 2. {100,
  // 0} treats a count of zero as one.
  const Case cases[] = {
      {0, 3, {0, 0}},       {1, 3, {0, 1}},           {33, 7, {0, 16, 32, 33}},
      {64, 2, {0, 32, 64}}, {80, 3, {0, 16, 48, 80}}, {100, 0, {0, 100}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gcm_stretch_bounds(c.n, c.count), c.bounds) << c.n << " in " << c.count;
  }
}

}  // namespace
}  // namespace virelantix::capsule
