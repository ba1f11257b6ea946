// Verification keys from PEM or JSON Web Keys, and the signature checks of
// the token built-ins (see crypto_internal.h).

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/try.h"
#include "opawasm/builtins/impls/crypto_internal.h"
#include "opawasm/builtins/json_io.h"

namespace virelantix::opawasm::builtins::impls::crypto::internal {
namespace {

using json = nlohmann::json;

// Deleter for the unique_ptr below, so a BIGNUM built from decoded bytes is freed on every return
// path, including the early fail() returns.
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Frees a key context made by EVP_PKEY_CTX_new_from_name or _from_pkey. It is not used for the
// context that EVP_DigestVerifyInit and EVP_DigestSignInit hand back, which belongs to its digest
// context.
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Deleter for digest contexts. When a context is freed, the key context OpenSSL attached to it
// during DigestSign or DigestVerify init goes with it.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Frees a parameter builder; the BIGNUMs pushed into it stay owned by their own holders.
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
// Frees the parameter array that OSSL_PARAM_BLD_to_param allocates, once the key has been built
// from it.
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
// Frees an ECDSA_SIG together with the r and s it took over through ECDSA_SIG_set0 or
// d2i_ECDSA_SIG.
struct EcdsaSigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};

// OpenSSL takes unsigned bytes; this only reinterprets the pointer and copies nothing, so the view
// must outlive the call that uses it.
const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The curves whose keys the reference accepts, by OpenSSL group name.
bool is_named_nist_curve(std::string_view group) {
  // Both spellings are listed because a key's group name may come back as the NIST name or as
  // OpenSSL's own, depending on how the key was made. An empty name matches none of them.
  return group == "P-224" || group == "P-256" || group == "P-384" || group == "P-521" ||
         group == "secp224r1" || group == "prime256v1" || group == "secp384r1" ||
         group == "secp521r1";
}

// Returns an empty string when the key has no group name or the name does not fit the 64-byte
// buffer. is_named_nist_curve then refuses the empty name.
std::string group_name(EVP_PKEY* pkey) {
  char name[64] = {0};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) !=
      1)
    return {};
  return std::string(name, len);
}

// Classifies a public key read from a SubjectPublicKeyInfo the way Go's
// x509.ParsePKIXPublicKey sorts it; nothing for the algorithms it refuses.
Result<VerificationKey> key_from_pkey(Pkey pkey) {
  // A key of an algorithm the reference accepts but no token uses (X25519, DSA) is kept as kOther
  // with its pkey set. It is returned, not refused, so a PEM key of that type reads without error
  // and later fails every check.
  VerificationKey key;
  switch (EVP_PKEY_get_base_id(pkey.get())) {
    case EVP_PKEY_RSA:
      key.kind = VerificationKey::Kind::kRsa;
      break;
    case EVP_PKEY_EC:
      if (!is_named_nist_curve(group_name(pkey.get())))
        return fail("x509: unsupported elliptic curve");
      key.kind = VerificationKey::Kind::kEc;
      break;
    case EVP_PKEY_ED25519:
      key.kind = VerificationKey::Kind::kEd25519;
      break;
    case EVP_PKEY_X25519:
    case EVP_PKEY_DSA:
      key.kind = VerificationKey::Kind::kOther;
      break;
    default:
      return fail("x509: unknown public key algorithm");
  }
  key.pkey = std::move(pkey);
  return key;
}

// A key that Go's ParsePKIXPublicKey accepts, as OpenSSL reads it.
Result<VerificationKey> key_from_spki(std::string_view der) {
  // The reference's structural rules run first, so their error texts win over anything OpenSSL
  // would report.
  VLX_TRY(check_pkix_public_key(der));
  const unsigned char* p = bytes_of(der);
  // d2i_PUBKEY advances p, but only `raw` is used afterwards. A key that passed the reference's
  // rules but that OpenSSL cannot load becomes an empty kOther key.
  EVP_PKEY* raw = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (raw == nullptr) return VerificationKey{};  // a key no token algorithm can use
  return key_from_pkey(own(raw));
}

Result<VerificationKey> key_from_certificate(std::string_view der) {
  std::size_t consumed = 0;
  // A PEM certificate block must hold exactly one certificate. For example, a 900-byte body whose
  // certificate ends at byte 880 reports consumed = 880 and fails as "x509: trailing data".
  VLX_ASSIGN_OR_RETURN(Certificate cert, parse_certificate(der, &consumed));
  if (consumed != der.size()) return fail("x509: trailing data");
  // A subject key of an algorithm the reference does not know checks
  // nothing, but is no error.
  if (cert.public_key_algorithm == 0) return VerificationKey{};
  // The subject key is loaded again from the certificate's own SubjectPublicKeyInfo bytes, so the
  // classification in key_from_pkey is the same as for a PEM public key.
  const unsigned char* p = bytes_of(cert.spki);
  EVP_PKEY* raw = d2i_PUBKEY(nullptr, &p, static_cast<long>(cert.spki.size()));
  if (raw == nullptr) return VerificationKey{};
  return key_from_pkey(own(raw));
}

// --- JSON Web Keys ----------------------------------------------------------

// Key members are Base64 of either alphabet, with or without padding.
Result<std::string> jwk_bytes(const json& key, const char* member) {
  // Each failure names only the member, never its value, since "k" and "d" hold secrets.
  auto it = key.find(member);
  if (it == key.end()) return fail(std::string("missing required member \"") + member + "\"");
  if (!it->is_string()) return fail(std::string("member \"") + member + "\" is not a string");
  std::string text = it->get<std::string>();
  while (!text.empty() && text.back() == '=') text.pop_back();
  // Any "+" or "/" selects the standard alphabet; otherwise the URL alphabet is used. A text that
  // mixes both alphabets then fails to decode under the chosen one.
  const bool standard = text.find_first_of("+/") != std::string::npos;
  switch (text.size() % 4) {
    case 2:
      text += "==";
      break;
    case 3:
      text += "=";
      break;
    case 1:
      return fail(std::string("member \"") + member + "\" is not Base64");
    default:
      break;
  }
  // The decoder's own error is dropped because it names a byte offset; the caller gets only the
  // member name.
  auto bytes = base64_decode(text, standard ? Alphabet::kStandard : Alphabet::kUrl);
  if (!bytes) return fail(std::string("member \"") + member + "\" is not Base64");
  return std::move(*bytes);
}

// Builds a public-only key (EVP_PKEY_PUBLIC_KEY selection) of the named OpenSSL type from the
// pushed parameters. `raw` is owned only once the build succeeds.
Result<Pkey> pkey_from_params(const char* type, OSSL_PARAM_BLD* bld) {
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1 || raw == nullptr)
    return fail("invalid key parameters");
  return own(raw);
}

// Reads an RSA public key from a JWK's "n" and "e" as unsigned big-endian integers. Modulus size
// and exponent range are not checked here; verify_rsa checks them at each verification.
Result<Pkey> rsa_public(const json& key) {
  VLX_ASSIGN_OR_RETURN(std::string n, jwk_bytes(key, "n"));
  VLX_ASSIGN_OR_RETURN(std::string e, jwk_bytes(key, "e"));
  // Empty or zero values are refused here, so later checks can rely on both n and e being at least
  // 1.
  if (n.empty() || e.empty()) return fail("invalid RSA key");
  Bn bn_n(BN_bin2bn(bytes_of(n), static_cast<int>(n.size()), nullptr));
  Bn bn_e(BN_bin2bn(bytes_of(e), static_cast<int>(e.size()), nullptr));
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bn_n || !bn_e || !bld || BN_is_zero(bn_n.get()) || BN_is_zero(bn_e.get()) ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1)
    return fail("invalid RSA key");
  return pkey_from_params("RSA", bld.get());
}

// Only P-256, P-384 and P-521 are read from a JWK; P-224, which certificates may carry, is not.
Result<Pkey> ec_public(const json& key) {
  auto crv = key.find("crv");
  if (crv == key.end() || !crv->is_string()) return fail("missing required member \"crv\"");
  const std::string& name = crv->get_ref<const std::string&>();
  std::size_t size = 0;
  // The sizes are the byte lengths of each curve's field: 256/8 = 32, 384/8 = 48, and ceil(521/8)
  // = 66.
  if (name == "P-256") size = 32;
  if (name == "P-384") size = 48;
  if (name == "P-521") size = 66;
  if (size == 0) return fail("unsupported elliptic curve");
  VLX_ASSIGN_OR_RETURN(std::string x, jwk_bytes(key, "x"));
  VLX_ASSIGN_OR_RETURN(std::string y, jwk_bytes(key, "y"));
  // Coordinates shorter than the field are left-padded, as big integers.
  if (x.size() > size || y.size() > size) return fail("invalid EC public key");
  // The uncompressed point form is 0x04 || X || Y, so P-256 gives 1 + 32 + 32 = 65 bytes.
  std::string point(1, '\x04');
  point += std::string(size - x.size(), '\0') + x;
  point += std::string(size - y.size(), '\0') + y;
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, name.c_str(), 0) !=
          1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1)
    return fail("invalid EC public key");
  auto pkey = pkey_from_params("EC", bld.get());
  if (!pkey) return fail("invalid EC public key");
  // A point off the curve is refused here, not left to fail every check.
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey->get(), nullptr));
  if (!check || EVP_PKEY_public_check_quick(check.get()) != 1)
    return fail("invalid EC public key: point is not on the curve");
  return pkey;
}

Result<VerificationKey> key_from_jwk(const json& jwk) {
  // Produces one verification key from a parsed JWK object. The type-specific reader supplies the
  // pkey or secret, and "alg" and "kid" are copied when they are strings.
  if (!jwk.is_object()) return fail("a key is not a JSON object");
  VerificationKey key;
  auto kty = jwk.find("kty");
  if (kty == jwk.end() || !kty->is_string()) return fail("missing required member \"kty\"");
  const std::string& type = kty->get_ref<const std::string&>();
  // Only the presence of "d" is tested, not its value or form. For "oct" keys this is reset below,
  // because an HMAC key has no separate private part.
  key.is_private = jwk.contains("d");
  if (type == "RSA") {
    VLX_ASSIGN_OR_RETURN(key.pkey, rsa_public(jwk));
    key.kind = VerificationKey::Kind::kRsa;
  } else if (type == "EC") {
    VLX_ASSIGN_OR_RETURN(key.pkey, ec_public(jwk));
    key.kind = VerificationKey::Kind::kEc;
  } else if (type == "OKP") {
    auto crv = jwk.find("crv");
    if (crv == jwk.end() || !crv->is_string()) return fail("missing required member \"crv\"");
    VLX_ASSIGN_OR_RETURN(std::string x, jwk_bytes(jwk, "x"));
    int id = 0;
    // Only Ed25519 can check a token. An X25519 key is still read and length-checked, then kept as
    // kOther.
    if (*crv == "Ed25519") id = EVP_PKEY_ED25519;
    if (*crv == "X25519") id = EVP_PKEY_X25519;
    if (id == 0) return fail("unsupported OKP curve");
    if (x.size() != 32) return fail("invalid OKP public key");
    EVP_PKEY* raw = EVP_PKEY_new_raw_public_key(id, nullptr, bytes_of(x), x.size());
    if (raw == nullptr) return fail("invalid OKP public key");
    key.pkey = own(raw);
    key.kind =
        id == EVP_PKEY_ED25519 ? VerificationKey::Kind::kEd25519 : VerificationKey::Kind::kOther;
  } else if (type == "oct") {
    VLX_ASSIGN_OR_RETURN(key.secret, jwk_bytes(jwk, "k"));
    key.kind = VerificationKey::Kind::kSecret;
    key.is_private = false;
  } else {
    return fail("invalid key type");
  }
  // A non-string "alg" or "kid" fails the whole key, and in a set the whole set. member[0] tells
  // the two member names apart.
  for (const char* member : {"alg", "kid"}) {
    auto it = jwk.find(member);
    if (it == jwk.end()) continue;
    if (!it->is_string()) return fail(std::string("member \"") + member + "\" is not a string");
    (member[0] == 'a' ? key.alg : key.kid) = it->get<std::string>();
  }
  return key;
}

// A key set holds at most this many keys, as the reference's JWK reader
// allows.
constexpr std::size_t kMaxKeysInSet = 1000;

Result<std::vector<VerificationKey>> keys_from_jwk_text(std::string_view text) {
  // The reader's own messages would quote the text, which may be a secret.
  auto parsed = json_io::parse(text);
  if (!parsed) return fail("the text is neither PEM nor JSON");
  const json& doc = *parsed;
  std::vector<VerificationKey> keys;
  // An object with a "keys" member is always read as a set, even if it also carries "kty".
  if (doc.is_object() && doc.contains("keys")) {
    const json& set = doc["keys"];
    if (!set.is_array()) return fail("\"keys\" is not an array");
    // The count is checked before any member is read, so a set of 1001 keys fails without decoding
    // one.
    if (set.size() > kMaxKeysInSet)
      return fail("too many keys in the set (at most " + std::to_string(kMaxKeysInSet) + ")");
    for (const json& member : set) {
      // A malformed member fails the whole set, not just itself.
      VLX_ASSIGN_OR_RETURN(VerificationKey key, key_from_jwk(member));
      // Keys for algorithms no token can name are of no use here.
      if (!key.alg.empty() && !is_token_algorithm(key.alg)) continue;
      keys.push_back(std::move(key));
    }
    return keys;
  }
  VLX_ASSIGN_OR_RETURN(VerificationKey key, key_from_jwk(doc));
  // A single key whose "alg" no token can use yields an empty list rather than an error.
  if (key.alg.empty() || is_token_algorithm(key.alg)) keys.push_back(std::move(key));
  return keys;
}

// --- Signature checks -------------------------------------------------------

const EVP_MD* md_for_bits(int bits) {
  // Maps the digits of an algorithm name to its hash. Any other width gives nullptr, which every
  // caller treats as an unknown algorithm.
  switch (bits) {
    case 256:
      return EVP_sha256();
    case 384:
      return EVP_sha384();
    case 512:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

// One-shot hash of `input` into `out`, used to prehash the signing input for ECDSA verification.
// The buffer is EVP_MAX_MD_SIZE so any listed digest fits.
bool digest(const EVP_MD* md, std::string_view input, std::string& out) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), buf, &len, md, nullptr) != 1) return false;
  out.assign(reinterpret_cast<const char*>(buf), len);
  return true;
}

// RSA keys below this size fail every check, as they do in the reference.
constexpr int kMinRsaBits = 1024;

// The public exponent must lie in [2, 2^31 - 1], as in the reference: a
// larger one (which a key set may carry) would make each check as costly as
// signing.
bool rsa_exponent_accepted(EVP_PKEY* pkey) {
  // EVP_PKEY_get_bn_param allocates a fresh BIGNUM, which is freed below on the success path.
  BIGNUM* e = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e) != 1) return false;
  // Accepts 2 through 2^31 - 1. 65537 has 17 bits and passes; 2^31 has 32 bits and fails; 0 and 1
  // fail by the explicit tests.
  const bool ok = BN_num_bits(e) <= 31 && !BN_is_zero(e) && !BN_is_one(e);
  BN_free(e);
  return ok;
}

bool verify_rsa(EVP_PKEY* pkey, bool pss, int pss_salt, const EVP_MD* md, std::string_view input,
                std::string_view signature) {
  // Size and exponent are checked on each call because a JWK-read key has had neither checked when
  // it was built.
  if (EVP_PKEY_get_bits(pkey) < kMinRsaBits || !rsa_exponent_accepted(pkey)) return false;
  // A signature must be exactly as long as the modulus.
  if (signature.size() != static_cast<std::size_t>(EVP_PKEY_get_size(pkey))) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx belongs to ctx after this call and is freed with it. The padding settings below must come
  // after init and before the verify.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, pkey) != 1) return false;
  if (pss) {
    // MGF1 uses the same hash as the message. pss_salt is RSA_PSS_SALTLEN_AUTO from verify_fixed
    // (any salt length) or RSA_PSS_SALTLEN_DIGEST from verify_jws (salt as long as the hash).
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, pss_salt) != 1)
      return false;
  } else if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), bytes_of(signature), signature.size(), bytes_of(input),
                          input.size()) == 1;
}

// An ECDSA signature as JWS writes it: r and s, big-endian, one after the
// other; `half` is the length of r.
bool verify_ecdsa(EVP_PKEY* pkey, const EVP_MD* md, std::string_view input,
                  std::string_view signature, std::size_t half) {
  // OpenSSL verifies ECDSA on a DER-encoded signature over a digest, so the input is hashed here
  // and r || s is re-encoded below.
  std::string hash;
  if (!digest(md, input, hash)) return false;
  std::unique_ptr<ECDSA_SIG, EcdsaSigFree> sig(ECDSA_SIG_new());
  // half = 32 on a 64-byte signature gives r from bytes 0–31 and s from 32–63. With an odd length
  // such as 65 and half = 32, s takes the extra byte.
  BIGNUM* r = BN_bin2bn(bytes_of(signature), static_cast<int>(half), nullptr);
  BIGNUM* s =
      BN_bin2bn(bytes_of(signature) + half, static_cast<int>(signature.size() - half), nullptr);
  // ECDSA_SIG_set0 takes r and s only when it succeeds, so they are freed by hand only on this
  // failure path.
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char* der = nullptr;
  // i2d_ECDSA_SIG allocates the DER buffer because `der` starts as nullptr. That buffer is then
  // owned by der_owner.
  const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_len <= 0) return false;
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> der_owner(
      der, [](unsigned char* p) { OPENSSL_free(p); });
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return false;
  return EVP_PKEY_verify(ctx.get(), der, static_cast<std::size_t>(der_len), bytes_of(hash),
                         hash.size()) == 1;
}

// Ed25519 hashes internally, so the digest argument is nullptr and the whole signing input is
// passed in one call.
bool verify_ed25519(EVP_PKEY* pkey, std::string_view input, std::string_view signature) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey) != 1) return false;
  return EVP_DigestVerify(ctx.get(), bytes_of(signature), signature.size(), bytes_of(input),
                          input.size()) == 1;
}

bool verify_hmac(const std::string& secret, const EVP_MD* md, std::string_view input,
                 std::string_view signature) {
  // An empty secret never verifies, whatever the signature.
  if (secret.empty()) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(md, secret.data(), static_cast<int>(secret.size()), bytes_of(input), input.size(), mac,
           &len) == nullptr)
    return false;
  // A MAC of the wrong length is refused by equal_constant_time, so a truncated signature fails.
  // The MAC buffer is wiped on the way out.
  const bool ok =
      equal_constant_time(std::string_view(reinterpret_cast<const char*>(mac), len), signature);
  OPENSSL_cleanse(mac, sizeof mac);
  return ok;
}

// --- Signing keys -------------------------------------------------------------

// Decoded private members are wiped when they leave scope.
struct SecretBytes {
  // The destructor wipes the decoded bytes before std::string frees them, on every path including
  // early fail() returns.
  std::string bytes;
  ~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct BnClearFree {
  // BN_clear_free zeroes the number before freeing it, so private values such as d, p and q do not
  // remain in freed memory.
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
using SecretBn = std::unique_ptr<BIGNUM, BnClearFree>;

// Decodes one JWK member into a BIGNUM. The temporary byte copy is wiped when this returns,
// leaving the value only in the BIGNUM.
Result<SecretBn> private_bn(const json& key, const char* member) {
  SecretBytes b;
  VLX_ASSIGN_OR_RETURN(b.bytes, jwk_bytes(key, member));
  SecretBn bn(BN_bin2bn(bytes_of(b.bytes), static_cast<int>(b.bytes.size()), nullptr));
  if (!bn) return fail("out of memory");
  return bn;
}

// Same as pkey_from_params but with the EVP_PKEY_KEYPAIR selection, so the private parts pushed
// into the builder become part of the key.
Result<Pkey> private_pkey_from_params(const char* type, OSSL_PARAM_BLD* bld) {
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  const bool ok = params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
                  EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) == 1 &&
                  raw != nullptr;
  if (!ok) return fail("invalid key parameters");
  return own(raw);
}

Result<Pkey> rsa_private(const json& key) {
  // Checked in the reference's order.
  for (const char* m : {"d", "q", "p", "n", "e"})
    if (!key.contains(m)) return fail(std::string("missing \"") + m + "\" value");
  VLX_ASSIGN_OR_RETURN(SecretBn n, private_bn(key, "n"));
  VLX_ASSIGN_OR_RETURN(SecretBn e, private_bn(key, "e"));
  VLX_ASSIGN_OR_RETURN(SecretBn d, private_bn(key, "d"));
  // p and q are decoded, and must be valid Base64, even when the CRT members are absent and they
  // are never pushed.
  VLX_ASSIGN_OR_RETURN(SecretBn p, private_bn(key, "p"));
  VLX_ASSIGN_OR_RETURN(SecretBn q, private_bn(key, "q"));
  if (BN_is_zero(n.get()) || BN_is_zero(e.get())) return fail("invalid RSA key");
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) != 1)
    return fail("invalid RSA key");
  // The CRT form needs the factors with their exponents and coefficient;
  // without them the key signs with n and d alone, to the same signature.
  SecretBn dp, dq, qi;
  // dp, dq and qi are used only when all three are present. If only some are given, none is
  // decoded and the key is built from n, e and d.
  if (key.contains("dp") && key.contains("dq") && key.contains("qi")) {
    VLX_ASSIGN_OR_RETURN(dp, private_bn(key, "dp"));
    VLX_ASSIGN_OR_RETURN(dq, private_bn(key, "dq"));
    VLX_ASSIGN_OR_RETURN(qi, private_bn(key, "qi"));
    if (OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qi.get()) != 1)
      return fail("invalid RSA key");
  }
  auto pkey = private_pkey_from_params("RSA", bld.get());
  if (!pkey) return fail("invalid RSA private key");
  return pkey;
}

Result<Pkey> ec_private(const json& key) {
  // Presence is checked in this order before any value is decoded, so the missing-member error
  // matches the reference.
  if (!key.contains("crv")) return fail("missing \"crv\" field");
  for (const char* m : {"x", "y", "d"})
    if (!key.contains(m)) return fail(std::string("missing \"") + m + "\" field");
  // The public point is read and checked as for verification.
  VLX_ASSIGN_OR_RETURN(Pkey pub, ec_public(key));
  // The group is read back from the checked public key in OpenSSL's own spelling. The point is
  // reused as OpenSSL encoded it.
  const std::string group = group_name(pub.get());
  // 1 + 2 * 66 = 133 bytes is the uncompressed P-521 point, the largest of the three curves
  // ec_public accepts.
  unsigned char point[1 + 2 * 66];
  std::size_t point_len = 0;
  if (EVP_PKEY_get_octet_string_param(pub.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                      &point_len) != 1)
    return fail("invalid EC public key");
  VLX_ASSIGN_OR_RETURN(SecretBn d, private_bn(key, "d"));
  // A zero scalar is refused here. Other values of d are not compared with the point in this
  // function.
  if (BN_is_zero(d.get())) return fail("invalid EC private key");
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group.c_str(), 0) !=
          1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, point_len) !=
          1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1)
    return fail("invalid EC private key");
  auto pkey = private_pkey_from_params("EC", bld.get());
  if (!pkey) return fail("invalid EC private key");
  return pkey;
}

Result<Pkey> ed25519_private(const json& key) {
  // x is checked for length only. The key is built from the seed alone, and OpenSSL derives its
  // public half.
  VLX_ASSIGN_OR_RETURN(std::string x, jwk_bytes(key, "x"));
  if (x.size() != 32) return fail("invalid OKP public key");
  SecretBytes seed;
  VLX_ASSIGN_OR_RETURN(seed.bytes, jwk_bytes(key, "d"));
  if (seed.bytes.size() != 32) return fail("invalid OKP private key size");
  EVP_PKEY* raw =
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes_of(seed.bytes), 32);
  if (raw == nullptr) return fail("invalid OKP private key");
  return own(raw);
}

// Reads one JWK object as a SigningKey. Keys with "d" are built with their private parts; keys
// without it are read in full and marked kPublicOnly, so a malformed public key still fails the
// set.
Result<SigningKey> signing_key_from_object(const json& jwk) {
  if (!jwk.is_object()) return fail("a key is not a JSON object");
  auto kty = jwk.find("kty");
  if (kty == jwk.end() || !kty->is_string()) return fail("missing required member \"kty\"");
  const std::string& type = kty->get_ref<const std::string&>();
  SigningKey key;
  const bool is_private = jwk.contains("d");
  if (type == "oct") {
    // For "oct" the secret is the key in every case; "d" plays no part.
    VLX_ASSIGN_OR_RETURN(key.secret, jwk_bytes(jwk, "k"));
    key.kind = SigningKey::Kind::kSecret;
  } else if (type == "RSA") {
    if (is_private) {
      VLX_ASSIGN_OR_RETURN(key.pkey, rsa_private(jwk));
      key.kind = SigningKey::Kind::kRsa;
    } else {
      VLX_TRY(rsa_public(jwk));
      key.kind = SigningKey::Kind::kPublicOnly;
    }
  } else if (type == "EC") {
    if (is_private) {
      VLX_ASSIGN_OR_RETURN(key.pkey, ec_private(jwk));
      key.kind = SigningKey::Kind::kEc;
    } else {
      VLX_TRY(ec_public(jwk));
      key.kind = SigningKey::Kind::kPublicOnly;
    }
  } else if (type == "OKP") {
    auto crv = jwk.find("crv");
    if (crv == jwk.end() || !crv->is_string()) return fail("missing required member \"crv\"");
    if (*crv == "Ed25519") {
      if (is_private) {
        VLX_ASSIGN_OR_RETURN(key.pkey, ed25519_private(jwk));
        key.kind = SigningKey::Kind::kEd25519;
      } else {
        VLX_TRY(jwk_bytes(jwk, "x"));
        key.kind = SigningKey::Kind::kPublicOnly;
      }
    } else if (*crv == "X25519") {
      VLX_TRY(jwk_bytes(jwk, "x"));
      // The X25519 key is only length-free Base64-checked through "x"; no pkey is built for it.
      key.kind = SigningKey::Kind::kOther;  // a key agreement key signs nothing
    } else {
      return fail("unsupported OKP curve");
    }
  } else {
    return fail("invalid key type");
  }
  // "alg" and "kid" are type-checked so that bad members fail as they do for verification keys,
  // but neither is stored, since signing takes its algorithm from the caller.
  for (const char* member : {"alg", "kid"}) {
    auto it = jwk.find(member);
    if (it != jwk.end() && !it->is_string())
      return fail(std::string("member \"") + member + "\" is not a string");
  }
  return key;
}

// --- Signing -------------------------------------------------------------------

Result<std::string> digest_sign(EVP_PKEY* pkey, const EVP_MD* md, std::string_view input,
                                bool pss) {
  // Signs with `md` as the message hash. md is nullptr for Ed25519, which hashes internally.
  MdCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, pkey) != 1)
    return fail("failed to sign the token");
  // PSS uses MGF1 with the message hash and a salt exactly as long as that hash, e.g. 32 bytes for
  // PS256.
  if (pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
              EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) != 1 ||
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1))
    return fail("failed to sign the token");
  std::size_t len = 0;
  // The first call with a null buffer only sizes the signature. The second writes it, and resize
  // keeps the length actually produced, since DER ECDSA signatures vary in length.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, bytes_of(input), input.size()) != 1)
    return fail("failed to sign the token");
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     bytes_of(input), input.size()) != 1)
    return fail("failed to sign the token");
  sig.resize(len);
  return sig;
}

// An ECDSA signature from OpenSSL's DER form to JWS's r || s, each padded to
// the byte length of the key's curve.
Result<std::string> ecdsa_sign(EVP_PKEY* pkey, const EVP_MD* md, std::string_view input) {
  // OpenSSL returns DER; it is parsed back into r and s so each can be written at fixed width.
  VLX_ASSIGN_OR_RETURN(std::string der, digest_sign(pkey, md, input, false));
  const unsigned char* p = bytes_of(der);
  std::unique_ptr<ECDSA_SIG, EcdsaSigFree> sig(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) return fail("failed to sign the token");
  // The width comes from the key's curve, not from the algorithm. P-521 gives (521 + 7) / 8 = 66,
  // so a 132-byte signature; ES256 with a P-384 key gives 96 bytes.
  const int size = (EVP_PKEY_get_bits(pkey) + 7) / 8;
  std::string out(static_cast<std::size_t>(2 * size), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // BN_bn2binpad left-pads each value to `size` bytes. It returns -1 when a value does not fit,
  // which fails the call.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), o, size) != size ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), o + size, size) != size)
    return fail("failed to sign the token");
  return out;
}

}  // namespace

// Wipes the HMAC secret before the string frees it. Moved-from keys hold an empty or moved string
// and wipe nothing harmful.
SigningKey::~SigningKey() { OPENSSL_cleanse(secret.data(), secret.size()); }

// Parses the text once, wipes every string in the document when this function returns, and returns
// the first key of a set or the single key.
Result<SigningKey> signing_key_from_jwk(std::string_view text) {
  // The reader's own messages would quote the text, which holds a secret.
  auto parsed = json_io::parse(text);
  if (!parsed) return fail("failed to parse a JWK key (set): the text is not JSON");
  // Wiped with the private members it holds once the keys are made.
  struct WipeDoc {
    json& doc;
    ~WipeDoc() {
      // Uses an explicit stack instead of recursion, so deeply nested input does not deepen the
      // call stack. Object members and array items are both visited.
      std::vector<json*> stack{&doc};
      while (!stack.empty()) {
        json* j = stack.back();
        stack.pop_back();
        if (j->is_string()) {
          std::string& s = j->get_ref<std::string&>();
          OPENSSL_cleanse(s.data(), s.size());
        } else if (j->is_structured()) {
          for (auto& e : *j) stack.push_back(&e);
        }
      }
    }
  } wipe{*parsed};
  const json& doc = *parsed;
  // Prefixes each member error with the family's message. The member errors never quote key text.
  auto failed = [](const ChainedError& e) {
    return fail("failed to parse a JWK key (set): " + e.message());
  };
  if (doc.is_object() && doc.contains("keys")) {
    const json& set = doc["keys"];
    if (!set.is_array()) return fail("failed to parse a JWK key (set): \"keys\" is not an array");
    if (set.size() > kMaxKeysInSet)
      return fail("failed to parse a JWK key (set): too many keys in the set (at most " +
                  std::to_string(kMaxKeysInSet) + ")");
    // An empty set is refused before the loop, so `first` is always set when the loop finishes
    // without failing.
    if (set.empty()) return fail("no keys found in JWK set");
    std::optional<SigningKey> first;
    // Every member is read and must succeed, as the reference reads the whole set, but only the
    // first is kept.
    for (const json& member : set) {
      auto key = signing_key_from_object(member);
      if (!key) return failed(key.error());
      if (!first) first = std::move(*key);
    }
    return std::move(*first);
  }
  auto key = signing_key_from_object(doc);
  if (!key) return failed(key.error());
  return key;
}

Result<std::string> sign_jws(const SigningKey& key, std::string_view alg,
                             std::string_view signing_input) {
  using Kind = SigningKey::Kind;
  // For "RS256" the family is "RS" and the hash is SHA-256. A name that is not 5 characters, or
  // whose last three characters are not 256, 384 or 512, gets no hash.
  const std::string_view family = alg.substr(0, 2);
  const EVP_MD* md = alg.size() == 5 ? md_for_bits(alg.substr(2) == "256"   ? 256
                                                   : alg.substr(2) == "384" ? 384
                                                   : alg.substr(2) == "512" ? 512
                                                                            : 0)
                                     : nullptr;
  auto wrong_key = [&](const char* needed) {
    return fail("failed to sign the token: " + std::string(alg) + " needs " + needed);
  };
  // "EdDSA" is also 5 characters but its suffix "DSA" gives no hash, so it has to be handled
  // before the md check. "Ed25519" is not accepted for signing.
  if (alg == "EdDSA") {
    if (key.kind != Kind::kEd25519) return wrong_key("an Ed25519 private key");
    return digest_sign(key.pkey.get(), nullptr, signing_input, false);
  }
  if (md == nullptr) return fail("unknown JWS algorithm: " + std::string(alg));
  if (family == "HS") {
    if (key.kind != Kind::kSecret) return wrong_key("a symmetric key");
    // An empty secret signs nothing, matching verify_hmac, which refuses an empty secret.
    if (key.secret.empty()) return fail("failed to sign the token: missing key");
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (HMAC(md, key.secret.data(), static_cast<int>(key.secret.size()), bytes_of(signing_input),
             signing_input.size(), mac, &len) == nullptr)
      return fail("failed to sign the token");
    std::string out(reinterpret_cast<const char*>(mac), len);
    // The MAC is copied out and the stack buffer is wiped before returning.
    OPENSSL_cleanse(mac, sizeof mac);
    return out;
  }
  if (family == "RS" || family == "PS") {
    if (key.kind != Kind::kRsa) return wrong_key("an RSA private key");
    // As the reference's runtime does, keys below 1024 bits sign nothing.
    if (EVP_PKEY_get_bits(key.pkey.get()) < kMinRsaBits)
      return fail("failed to sign the token: RSA keys below " + std::to_string(kMinRsaBits) +
                  " bits are insecure");
    return digest_sign(key.pkey.get(), md, signing_input, family == "PS");
  }
  if (family == "ES") {
    if (key.kind != Kind::kEc) return wrong_key("an EC private key");
    return ecdsa_sign(key.pkey.get(), md, signing_input);
  }
  // Reached by names with a valid hash suffix but an unknown family, such as "XX256".
  return fail("unknown JWS algorithm: " + std::string(alg));
}

// The 13 names a token header or a key's "alg" may carry. "Ed25519" is not among them, though
// verify_jws accepts it as a header algorithm.
bool is_token_algorithm(std::string_view alg) {
  static constexpr std::array<std::string_view, 13> kAlgorithms = {
      "RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "ES256",
      "ES384", "ES512", "HS256", "HS384", "HS512", "EdDSA"};
  for (std::string_view a : kAlgorithms)
    if (a == alg) return true;
  return false;
}

Result<std::vector<VerificationKey>> keys_from_cert_or_jwk(std::string_view text) {
  std::string_view rest;
  // Any well-formed PEM block makes the text PEM. JSON is tried only when pem_decode finds no
  // block at all.
  if (auto block = pem_decode(text, &rest)) {
    // Anything after the block's END line fails the call, including a second block.
    if (!rest.empty()) return fail("extra data after a PEM certificate block");
    if (block->type == "CERTIFICATE") {
      auto key = key_from_certificate(block->bytes);
      if (!key) return fail("failed to parse a PEM certificate: " + key.error().message());
      return std::vector<VerificationKey>{std::move(*key)};
    }
    if (block->type == "PUBLIC KEY") {
      auto key = key_from_spki(block->bytes);
      if (!key) return fail("failed to parse a PEM public key: " + key.error().message());
      return std::vector<VerificationKey>{std::move(*key)};
    }
    // Block types other than CERTIFICATE and PUBLIC KEY, such as a private key block, fail with
    // this fixed text.
    return fail("failed to extract a Key from the PEM certificate");
  }
  auto keys = keys_from_jwk_text(text);
  if (!keys) return fail("failed to parse a JWK key (set): " + keys.error().message());
  return keys;
}

bool verify_fixed(const VerificationKey& key, Scheme scheme, const EVP_MD* md,
                  std::string_view signing_input, std::string_view signature) {
  // The fixed-algorithm built-ins refuse a JWK that carries "d", even when its public part would
  // verify.
  if (key.is_private) return false;
  switch (scheme) {
    case Scheme::kRsaPkcs1:
    case Scheme::kRsaPss:
      if (key.kind != VerificationKey::Kind::kRsa) return false;
      // RSA_PSS_SALTLEN_AUTO lets a PSS signature carry a salt of any length.
      return verify_rsa(key.pkey.get(), scheme == Scheme::kRsaPss, RSA_PSS_SALTLEN_AUTO, md,
                        signing_input, signature);
    case Scheme::kEcdsa:
      if (key.kind != VerificationKey::Kind::kEc) return false;
      // The signature is split in the middle whatever its length, without checking it against the
      // curve size.
      return verify_ecdsa(key.pkey.get(), md, signing_input, signature, signature.size() / 2);
    case Scheme::kEd25519:
      if (key.kind != VerificationKey::Kind::kEd25519) return false;
      return verify_ed25519(key.pkey.get(), signing_input, signature);
  }
  return false;
}

bool verify_jws(const VerificationKey& key, std::string_view alg, std::string_view signing_input,
                std::string_view signature) {
  // Both names select the same Ed25519 check. Private JWKs are accepted here, unlike in
  // verify_fixed.
  if (alg == "EdDSA" || alg == "Ed25519") {
    return key.kind == VerificationKey::Kind::kEd25519 &&
           verify_ed25519(key.pkey.get(), signing_input, signature);
  }
  if (alg.size() != 5) return false;
  const std::string_view family = alg.substr(0, 2);
  const EVP_MD* md = md_for_bits(alg.substr(2) == "256"   ? 256
                                 : alg.substr(2) == "384" ? 384
                                 : alg.substr(2) == "512" ? 512
                                                          : 0);
  if (md == nullptr) return false;
  // A secret key checks HS* only. An asymmetric key named by an HS algorithm fails here, before
  // any MAC is computed.
  if (family == "HS") {
    return key.kind == VerificationKey::Kind::kSecret &&
           verify_hmac(key.secret, md, signing_input, signature);
  }
  if (family == "RS" || family == "PS") {
    return key.kind == VerificationKey::Kind::kRsa &&
           verify_rsa(key.pkey.get(), family == "PS", RSA_PSS_SALTLEN_DIGEST, md, signing_input,
                      signature);
  }
  if (family == "ES") {
    if (key.kind != VerificationKey::Kind::kEc) return false;
    // r and s each take the whole byte length of the curve's order.
    const std::size_t size = static_cast<std::size_t>(EVP_PKEY_get_bits(key.pkey.get()) + 7) / 8;
    if (signature.size() != 2 * size) return false;
    return verify_ecdsa(key.pkey.get(), md, signing_input, signature, size);
  }
  return false;
}

}  // namespace virelantix::opawasm::builtins::impls::crypto::internal
