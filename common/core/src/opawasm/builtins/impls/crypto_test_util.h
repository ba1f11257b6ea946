/*
 * Builds keys, certificates and signed tokens with OpenSSL so that tests have real inputs for the
 * token and key built-ins. make_rsa_key and make_key create Pkey values. public_pem, private_pem
 * and jwk render a key, and bn_param turns a key's big numbers into bytes. make_cert builds and
 * signs an X509 for a subject key, with cert_pem and cert_der to render it. sign produces raw JWS
 * signature bytes, and token joins base64url header, payload and signature. Every OpenSSL failure
 * is routed through check, which throws, and make_cert numbers its certificates from one static
 * counter shared by all calls.
 */
#pragma once

// Test support for the token and key built-ins: keys made with OpenSSL at
// test time, their PEM and JSON Web Key forms, self-signed certificates, and
// tokens signed with any of the JWS algorithms.

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "opawasm/builtins/impls/crypto_internal.h"

namespace virelantix::opawasm::builtins::impls::crypto::test_support {

using internal::Pkey;

// Callers chain several OpenSSL calls with && into one check, so the first call that fails skips
// the rest and throws std::runtime_error with "OpenSSL failed: " and the step's label.
inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL failed: ") + what);
}

// An RSA key of `bits` bits with public exponent `e`.
inline Pkey make_rsa_key(unsigned bits, unsigned long long e) {
  // The unique_ptr frees the generation context on every exit, including when check throws.
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
  // The exponent goes in as a BIGNUM; by OpenSSL's set1 convention the context takes its own copy,
  // so exp is still freed here after generation.
  BIGNUM* exp = BN_new();
  BN_set_word(exp, e);
  EVP_PKEY* k = nullptr;
  check(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) == 1 &&
            EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exp) == 1 &&
            EVP_PKEY_keygen(ctx.get(), &k) == 1,
        "RSA key generation");
  BN_free(exp);
  return internal::own(k);
}

// "RSA" with a size in bits, "EC" with a curve name ("P-256"), or "ED25519".
inline Pkey make_key(const char* type, std::size_t rsa_bits = 2048, const char* curve = "P-256") {
  EVP_PKEY* k = nullptr;
  // EVP_PKEY_Q_keygen reads a type-specific extra argument: a size_t bit count for "RSA" and a
  // curve name for "EC". Any other type, such as "ED25519", is passed with no extra argument.
  if (std::string_view(type) == "RSA") {
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", rsa_bits);
  } else if (std::string_view(type) == "EC") {
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
  } else {
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  }
  check(k != nullptr, "key generation");
  return internal::own(k);
}

// Copies the memory BIO's bytes into a string and frees the BIO, so each caller hands over
// ownership of the BIO it created.
inline std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

inline std::string public_pem(const Pkey& key) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_PUBKEY(bio, key.get()) == 1, "PEM public key");
  return bio_text(bio);
}

// PKCS#8 ("PRIVATE KEY"), or the traditional form ("RSA PRIVATE KEY",
// "EC PRIVATE KEY") when `traditional`.
inline std::string private_pem(const Pkey& key, bool traditional = false) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase are given, so the PEM is unencrypted. traditional picks the
  // algorithm-specific block instead of PKCS#8.
  const int ok =
      traditional ? PEM_write_bio_PrivateKey_traditional(bio, key.get(), nullptr, nullptr, 0,
                                                         nullptr, nullptr)
                  : PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  check(ok == 1, "PEM private key");
  return bio_text(bio);
}

// Reads one big-number parameter as minimal big-endian bytes, then left-pads with zeros up to
// pad_to. For example, a P-256 coordinate of 31 significant bytes with pad_to 32 gains one leading
// zero byte. With pad_to 0, or a longer value, nothing is added.
inline std::string bn_param(const Pkey& key, const char* name, std::size_t pad_to = 0) {
  BIGNUM* bn = nullptr;
  check(EVP_PKEY_get_bn_param(key.get(), name, &bn) == 1, name);
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  if (out.size() < pad_to) out.insert(0, pad_to - out.size(), '\0');
  return out;
}

// The public JSON Web Key of `key`; the private members are added for
// `with_private` ("d", and for RSA the primes and CRT values too).
inline nlohmann::json jwk(const Pkey& key, bool with_private = false) {
  using internal::base64url_encode;
  nlohmann::json j;
  // Three branches: RSA, EC, and a default that writes every other key type as an Ed25519 OKP key.
  switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_RSA:
      j = {{"kty", "RSA"},
           {"n", base64url_encode(bn_param(key, OSSL_PKEY_PARAM_RSA_N))},
           {"e", base64url_encode(bn_param(key, OSSL_PKEY_PARAM_RSA_E))}};
      if (with_private) {
        j["d"] = base64url_encode(bn_param(key, OSSL_PKEY_PARAM_RSA_D));
        j["p"] = base64url_encode(bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR1));
        j["q"] = base64url_encode(bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR2));
        j["dp"] = base64url_encode(bn_param(key, OSSL_PKEY_PARAM_RSA_EXPONENT1));
        j["dq"] = base64url_encode(bn_param(key, OSSL_PKEY_PARAM_RSA_EXPONENT2));
        j["qi"] = base64url_encode(bn_param(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
      }
      break;
    case EVP_PKEY_EC: {
      // Coordinate size in bytes is the rounded-up field size: P-256 gives (256+7)/8 = 32 and
      // P-521 gives (521+7)/8 = 66, so JWK coordinates keep their leading zeros.
      const std::size_t size = static_cast<std::size_t>(EVP_PKEY_get_bits(key.get()) + 7) / 8;
      char group[32] = {0};
      check(EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group,
                                           sizeof group, nullptr) == 1,
            "group");
      const std::string g = group;
      // Maps OpenSSL group names to JWK curve names; any group other than prime256v1 or secp384r1
      // is written as "P-521".
      const char* crv = g == "prime256v1" ? "P-256" : g == "secp384r1" ? "P-384" : "P-521";
      j = {{"kty", "EC"},
           {"crv", crv},
           {"x", base64url_encode(bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, size))},
           {"y", base64url_encode(bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, size))}};
      if (with_private) j["d"] = base64url_encode(bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, size));
      break;
    }
    default: {
      // The 64-byte buffer holds the raw key, and len is updated by each call to the length
      // actually written.
      unsigned char raw[64];
      std::size_t len = sizeof raw;
      check(EVP_PKEY_get_raw_public_key(key.get(), raw, &len) == 1, "raw public key");
      j = {{"kty", "OKP"},
           {"crv", "Ed25519"},
           {"x", base64url_encode(std::string(reinterpret_cast<char*>(raw), len))}};
      if (with_private) {
        // len must be reset to the buffer size because the public-key call left it at the public
        // key's length.
        len = sizeof raw;
        check(EVP_PKEY_get_raw_private_key(key.get(), raw, &len) == 1, "raw private key");
        j["d"] = base64url_encode(std::string(reinterpret_cast<char*>(raw), len));
      }
    }
  }
  return j;
}

// Deleter that lets Cert own an X509 and free it with X509_free.
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using Cert = std::unique_ptr<X509, X509Free>;

// A certificate for `subject_key` with common name `cn`, signed by
// `issuer_key` under `issuer` (self-signed when `issuer` is null). `ca` adds
// basic constraints CA:TRUE; `dns` a DNS subject alternative name.
inline Cert make_cert(const Pkey& subject_key, const std::string& cn, const Pkey& issuer_key,
                      X509* issuer = nullptr, bool ca = false, const std::string& dns = "",
                      long not_before_days = -1, long not_after_days = 30) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // X.509 versions are zero-based, so 2 marks a version 3 certificate, which the extensions below
  // require.
  X509_set_version(cert.get(), 2);
  // Shared by all calls in the process: the first certificate gets serial 1001, the next 1002, and
  // so on.
  static long serial = 1000;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
  // Offsets are in days turned into seconds (86400 per day). The defaults give a window from one
  // day ago to thirty days ahead, so a fresh certificate is already valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after_days * 86400);
  X509_set_pubkey(cert.get(), subject_key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // With no issuer the issuer name is the certificate's own subject, which makes it self-signed;
  // otherwise it copies the issuer certificate's subject.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Extension values that refer to the issuer are resolved against issuer, or against the
  // certificate itself when it is self-signed.
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  // Each extension is built from OpenSSL's configuration text and appended at the end.
  // X509_add_ext stores its own copy, so the local one is freed.
  auto add = [&](const char* ext_name, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_nconf(nullptr, &ctx, ext_name, value.c_str());
    check(ext != nullptr, ext_name);
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  };
  // Basic constraints are always present: critical CA:TRUE for a CA, plain CA:FALSE otherwise.
  add("basicConstraints", ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (ca) add("keyUsage", "critical,keyCertSign,cRLSign");
  if (!dns.empty()) add("subjectAltName", "DNS:" + dns);
  const int id = EVP_PKEY_get_base_id(issuer_key.get());
  // The digest follows the signing (issuer) key. Ed25519 signs with no separate digest and must be
  // given null; every other key type uses SHA-256.
  const EVP_MD* md = id == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  check(X509_sign(cert.get(), issuer_key.get(), md) > 0, "X509_sign");
  return cert;
}

inline std::string cert_pem(const Cert& cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_X509(bio, cert.get()) == 1, "PEM certificate");
  return bio_text(bio);
}

inline std::string cert_der(const Cert& cert) {
  // With *der null, i2d_X509 allocates the output buffer itself, which is released with
  // OPENSSL_free after copying.
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert.get(), &der);
  check(len > 0, "DER certificate");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

// The JWS signature of `input` under `alg` ("HS256" ... "EdDSA"); `secret`
// serves the HS algorithms, `key` the others.
inline std::string sign(std::string_view alg, const Pkey& key, std::string_view input,
                        const std::string& secret = "") {
  // The digest comes from the characters after the two-letter family, e.g. "ES384" gives "384" and
  // SHA-384. Anything other than 256 or 384 picks SHA-512, including "DSA" from "EdDSA", where the
  // digest is then not used.
  const std::string bits(alg.substr(2));
  const EVP_MD* md = bits == "256" ? EVP_sha256() : bits == "384" ? EVP_sha384() : EVP_sha512();
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  // HMAC algorithms sign with secret and ignore key. The MAC length depends on the digest: 32, 48
  // or 64 bytes.
  if (alg.substr(0, 2) == "HS") {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(md, secret.data(), static_cast<int>(secret.size()), in, input.size(), mac, &len);
    return std::string(reinterpret_cast<char*>(mac), len);
  }
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  const bool eddsa = alg == "EdDSA";
  // EdDSA must be initialised without a digest; RS, PS and ES pass the digest chosen above.
  check(EVP_DigestSignInit(ctx.get(), &pctx, eddsa ? nullptr : md, nullptr, key.get()) == 1,
        "sign init");
  // PSS uses a salt as long as the digest, e.g. 32 bytes for PS256.
  if (alg.substr(0, 2) == "PS") {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  }
  std::size_t len = 0;
  // The first call only reports the maximum size; the second signs. The resize below trims to the
  // actual length, which varies for DER-encoded ECDSA signatures.
  check(EVP_DigestSign(ctx.get(), nullptr, &len, in, input.size()) == 1, "sign size");
  std::string sig(len, '\0');
  check(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in,
                       input.size()) == 1,
        "sign");
  sig.resize(len);
  // RS, PS and EdDSA signatures are already in JWS form; ECDSA's DER SEQUENCE of r and s must be
  // rewritten.
  if (alg.substr(0, 2) != "ES") return sig;
  // DER (r, s) to r || s, each as long as the curve's order.
  const std::size_t size = static_cast<std::size_t>(EVP_PKEY_get_bits(key.get()) + 7) / 8;
  const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
  ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
  check(es != nullptr, "ECDSA signature");
  // r and s are each left-padded to the curve size, so P-256 gives 32 + 32 = 64 bytes and P-521
  // gives 66 + 66 = 132.
  std::string out(2 * size, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(out.data()),
               static_cast<int>(size));
  BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(out.data()) + size,
               static_cast<int>(size));
  ECDSA_SIG_free(es);
  return out;
}

// A compact token: the header and payload texts as given, signed with
// `alg` (which the header need not name).
inline std::string token(const std::string& header, const std::string& payload,
                         std::string_view alg, const Pkey& key, const std::string& secret = "") {
  using internal::base64url_encode;
  // The signature covers the ASCII text base64url(header) "." base64url(payload); the header is
  // not checked against alg.
  const std::string input = base64url_encode(header) + "." + base64url_encode(payload);
  return input + "." + base64url_encode(sign(alg, key, input, secret));
}

}  // namespace virelantix::opawasm::builtins::impls::crypto::test_support
