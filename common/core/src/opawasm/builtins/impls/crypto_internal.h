#pragma once

// Internals of the token and key built-ins: "io.jwt.*" (io.cc), the
// "crypto.x509.*" family, "crypto.parse_private_keys" and "crypto.hmac.equal"
// (crypto*.cc). Not for use outside these families.
//
// Semantics are those of the policy compiler's own Go host, which is the
// reference for every result and refusal here: its text codecs (padded Base64
// that skips line breaks, PEM blocks), its key readers (PEM certificates and
// public keys, JSON Web Keys and key sets), its signature checks, and the
// JSON form its language gives Go's certificate and key records.
//
// Keys, certificates and tokens come from policies and their inputs: every
// reader here checks each length before it reads, no loop runs longer than
// its input, and no error message quotes key, secret or token text.

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::crypto::internal {

// --- Text codecs (crypto_codec.cc) ------------------------------------------

enum class Alphabet {
  kStandard,  // RFC 4648 section 4: "+" and "/"
  kUrl,       // RFC 4648 section 5: "-" and "_"
};

// Padded Base64 as Go's encoding/base64 decodes it: "\r" and "\n" are skipped
// wherever they stand, the text must end on a whole group (with "=" padding),
// and the bits below the last symbol are ignored. The error names the offset
// of the first byte that cannot stand where it does:
// "illegal base64 data at input byte N".
Result<std::string> base64_decode(std::string_view text, Alphabet alphabet);

// A token segment: URL alphabet, the padding that RFC 7515 appendix C drops
// restored first (a text already ending in "=" is taken as it is). A length
// that no padding can complete fails with "illegal base64url string", which
// does not repeat the text.
Result<std::string> base64url_decode(std::string_view text);

// Padded standard Base64 of `bytes` (how Go writes a byte string in JSON).
std::string base64_encode(std::string_view bytes);

// Unpadded URL-alphabet Base64 of `bytes` (how a JSON Web Key writes numbers).
std::string base64url_encode(std::string_view bytes);

// One PEM block: the word after "-----BEGIN " and the bytes its Base64 body
// decodes to. Header lines ("Key: value") are accepted and dropped.
struct PemBlock {
  std::string type;
  std::string bytes;
};

// The first well-formed PEM block in `data`, as Go's encoding/pem finds it: a
// BEGIN line at the start of the text or of a line, the matching END line,
// nothing but blanks after it on its line, and a body that decodes. Blocks
// that fail any of these are skipped. `rest` receives the text after the
// block's END line (or all of `data` when there is no block).
std::optional<PemBlock> pem_decode(std::string_view data, std::string_view* rest);

// --- OpenSSL handles ---------------------------------------------------------

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::shared_ptr<EVP_PKEY>;
inline Pkey own(EVP_PKEY* p) { return Pkey(p, PkeyFree()); }

// --- Verification keys (crypto_keys.cc) --------------------------------------

// A key that a token may be checked against.
struct VerificationKey {
  enum class Kind {
    kRsa,
    kEc,  // on one of the curves P-224, P-256, P-384 or P-521
    kEd25519,
    kSecret,  // a JSON Web Key of type "oct": the bytes of an HMAC key
    kOther,   // a key no token algorithm can use (e.g. X25519, DSA)
  };
  Kind kind = Kind::kOther;
  Pkey pkey;           // every kind but kSecret and kOther
  std::string secret;  // kSecret only
  // A JSON Web Key that carries its private members. The fixed-algorithm
  // built-ins ("io.jwt.verify_rs256" and the like) take only public keys, as
  // the reference does; "io.jwt.decode_verify" takes either.
  bool is_private = false;
  std::string alg;  // "alg" of a JSON Web Key, empty when absent
  std::string kid;  // "kid" of a JSON Web Key, empty when absent
};

// The keys in `text`: one PEM block ("CERTIFICATE": its subject key; "PUBLIC
// KEY": that key) with nothing after it, or else a JSON Web Key or key set.
// Keys of a set whose "alg" no token algorithm names are left out. Errors:
// "extra data after a PEM certificate block", "failed to extract a Key from
// the PEM certificate", "failed to parse a PEM certificate: ...", "failed to
// parse a PEM public key: ...", "failed to parse a JWK key (set): ...".
Result<std::vector<VerificationKey>> keys_from_cert_or_jwk(std::string_view text);

// The algorithms that a token header or a key's "alg" may name.
bool is_token_algorithm(std::string_view alg);

// The signature checks of the fixed-algorithm built-ins, as the reference
// makes them: the key must be a public key of the scheme's type (false
// otherwise), PSS salts of any length are accepted, and an ECDSA signature is
// split into two halves of whatever length it has.
enum class Scheme { kRsaPkcs1, kRsaPss, kEcdsa, kEd25519 };
bool verify_fixed(const VerificationKey& key, Scheme scheme, const EVP_MD* md,
                  std::string_view signing_input, std::string_view signature);

// The signature check of "io.jwt.decode_verify" for the algorithm a token
// header names: HS*, RS*, PS* (salt as long as the hash), ES* (a signature of
// exactly twice the curve's size), EdDSA and Ed25519. Any other name ("none"
// among them), or a key of the wrong type, fails the check.
bool verify_jws(const VerificationKey& key, std::string_view alg, std::string_view signing_input,
                std::string_view signature);

// Constant-time equality of two byte strings of any lengths (a length
// difference is not hidden, as with HMAC comparisons everywhere).
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace virelantix::opawasm::builtins::impls::crypto::internal
