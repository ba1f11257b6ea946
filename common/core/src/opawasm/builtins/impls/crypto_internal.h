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

// --- Signing keys (crypto_keys.cc) --------------------------------------------

// A key that a token may be signed with, read from a JSON Web Key with its
// private members. Only what signing needs is kept; `secret` is wiped when
// the key goes.
struct SigningKey {
  enum class Kind { kRsa, kEc, kEd25519, kSecret, kPublicOnly, kOther };
  Kind kind = Kind::kOther;
  Pkey pkey;           // kRsa, kEc, kEd25519
  std::string secret;  // kSecret: the HMAC key bytes

  SigningKey() = default;
  SigningKey(SigningKey&&) = default;
  SigningKey& operator=(SigningKey&&) = default;
  ~SigningKey();
};

// The first key of a JSON Web Key or key set (every member of a set is read
// and must be well formed, as the reference reads the whole set):
//   "oct"  "k"
//   "RSA"  "n", "e", "d", "p", "q" ("dp", "dq", "qi" used when all three
//          are given)
//   "EC"   "crv" (P-256, P-384, P-521), "x", "y", "d"
//   "OKP"  "crv" Ed25519, "x", "d" (the 32-byte seed)
// A key without its private members reads as kPublicOnly, which signs
// nothing. No error quotes the text. An empty set fails with "no keys found
// in JWK set".
Result<SigningKey> signing_key_from_jwk(std::string_view text);

// The JWS signature of `signing_input` under `alg` (one of the token
// algorithms) with `key`, as the reference's signer makes it: HMAC; RSASSA
// PKCS #1 v1.5; RSASSA-PSS with MGF1 of the same hash and a salt as long as
// the hash; ECDSA as r || s, each as long as the key's curve (whatever curve
// the algorithm names); Ed25519. A key of the wrong type fails the call.
Result<std::string> sign_jws(const SigningKey& key, std::string_view alg,
                             std::string_view signing_input);

// --- DER (crypto_der.cc) -------------------------------------------------------

// ASN.1 tags as one identifier byte (class, constructed bit, number below
// 31; the high-number form is refused, as by the reference's reader).
namespace tag {
inline constexpr uint8_t kBoolean = 0x01;
inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kBitString = 0x03;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kNull = 0x05;
inline constexpr uint8_t kOid = 0x06;
inline constexpr uint8_t kUtf8String = 0x0c;
inline constexpr uint8_t kPrintableString = 0x13;
inline constexpr uint8_t kT61String = 0x14;
inline constexpr uint8_t kIa5String = 0x16;
inline constexpr uint8_t kUtcTime = 0x17;
inline constexpr uint8_t kGeneralizedTime = 0x18;
inline constexpr uint8_t kNumericString = 0x12;
inline constexpr uint8_t kBmpString = 0x1e;
inline constexpr uint8_t kSequence = 0x30;
inline constexpr uint8_t kSet = 0x31;
// [n] IMPLICIT, primitive and constructed.
constexpr uint8_t context(uint8_t n) { return static_cast<uint8_t>(0x80 | n); }
constexpr uint8_t context_constructed(uint8_t n) { return static_cast<uint8_t>(0xa0 | n); }
}  // namespace tag

// An object identifier's components.
using Oid = std::vector<int64_t>;

// A calendar instant with the UTC offset it was written with.
struct Time {
  int64_t year = 0;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  int offset_seconds = 0;  // east of UTC
  // RFC 3339 with nanoseconds, trailing zeros dropped, "Z" for UTC (the JSON
  // form of Go's time values).
  std::string rfc3339() const;
  // Seconds since the epoch (the offset applied).
  int64_t unix_seconds() const;
};

// A reader over DER bytes with the rules of Go's cryptobyte package, which
// the reference's certificate parser reads with: definite lengths in their
// shortest form, lengths below 2^32, and each read checks that the element is
// whole before it advances. A failed read reports false and may leave the
// reader anywhere.
class Der {
 public:
  Der() = default;
  explicit Der(std::string_view bytes) : s_(bytes) {}

  bool empty() const { return s_.empty(); }
  std::string_view bytes() const { return s_; }

  bool peek(uint8_t tag) const { return !s_.empty() && static_cast<uint8_t>(s_[0]) == tag; }
  // One element of any tag: its contents (and, for the _element forms, the
  // whole element with its header).
  bool read_any(Der* contents, uint8_t* tag);
  bool read_any_element(std::string_view* element, uint8_t* tag);
  bool read(uint8_t tag, Der* contents);
  bool read_element(uint8_t tag, std::string_view* element);
  // An element of `tag` if it comes next; `present` says whether it did.
  bool read_optional(uint8_t tag, Der* contents, bool* present);
  bool skip_optional(uint8_t tag);

  bool read_oid(Oid* out);  // components below 2^31
  bool read_boolean(bool* out);
  // The two's complement bytes of an INTEGER, minimal as DER requires.
  bool read_integer_bytes(uint8_t tag, std::string_view* out);
  bool read_int64(int64_t* out, uint8_t tag = tag::kInteger);
  // A BIT STRING: its bytes and the number of unused bits in the last one
  // (which must be zero bits).
  bool read_bit_string(std::string_view* bytes, int* unused_bits);
  bool read_utc_time(Time* out);
  bool read_generalized_time(Time* out);

 private:
  bool read_raw(Der* contents, std::string_view* element, uint8_t* tag);
  std::string_view s_;
};

// The contents of an OBJECT IDENTIFIER with components of any size, as
// dotted text ("2.5.29.17"); nothing when malformed.
std::optional<std::string> oid_text(std::string_view contents);

// Decimal text of a non-negative big-endian integer, or of a two's
// complement one when `is_signed`.
std::string decimal_text(std::string_view bytes, bool is_signed = true);

// --- JSON text (crypto_view.cc) ------------------------------------------------

// A writer of compact JSON text that takes numbers as text, so that integers
// of any size pass through. Strings that are not UTF-8 have each ill-formed
// part replaced with U+FFFD, as Go's encoder does.
class JsonOut {
 public:
  JsonOut& begin_object();
  JsonOut& end_object();
  JsonOut& begin_array();
  JsonOut& end_array();
  JsonOut& key(std::string_view k);
  JsonOut& string(std::string_view s);
  JsonOut& number(std::string_view text);
  JsonOut& integer(int64_t v);
  JsonOut& boolean(bool v);
  JsonOut& null();
  // Go's form of a byte string: padded standard Base64, or null when absent.
  JsonOut& bytes(std::string_view b) { return string(base64_encode(b)); }
  JsonOut& oid(const Oid& oid);
  // A list of texts, or null when there is none.
  JsonOut& strings(const std::vector<std::string>& list);
  JsonOut& raw(std::string_view json) { return item(), out_ += json, *this; }

  std::string take() { return std::move(out_); }

 private:
  JsonOut& item();
  std::string out_;
  std::vector<bool> has_items_;  // one per open container
  bool after_key_ = false;
};

// --- Certificates and keys in Go's JSON form (crypto_view.cc) --------------------

// A certificate parsed as the reference parses it, with its JSON form: every
// exported member of Go's x509.Certificate (plus "URIStrings" when asked).
// Parse errors are the reference's own texts ("x509: malformed certificate",
// ...). `der` must hold one certificate and may be followed by more bytes:
// `consumed` receives its length.
struct Certificate {
  std::string der;
  std::string json;               // without "URIStrings"
  std::vector<std::string> uris;  // the URIs as text, for "URIStrings"
  std::string spki;               // DER SubjectPublicKeyInfo
  int public_key_algorithm = 0;   // Go's PublicKeyAlgorithm number (0: unknown)
  bool is_ca = false;
  bool basic_constraints_valid = false;
  int signature_algorithm = 0;     // Go's SignatureAlgorithm number
  std::vector<int> ext_key_usage;  // Go's ExtKeyUsage numbers
  bool has_ext_key_usage = false;  // any EKU extension, known usages or not
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;  // raw 4 or 16 bytes each
  int64_t not_before = 0, not_after = 0;  // Unix seconds
};
Result<Certificate> parse_certificate(std::string_view der, std::size_t* consumed);

// Go's x509.ParsePKIXPublicKey rules on a DER SubjectPublicKeyInfo (with
// nothing after it): the key must be RSA, ECDSA on a curve the reference
// knows, Ed25519, X25519 or DSA, well formed. Errors are the reference's.
Result<void> check_pkix_public_key(std::string_view der);

// The certificate's JSON with "URIStrings" added (null when it has no URI).
std::string certificate_json_with_uri_strings(const Certificate& cert);

// Every certificate in `der`, one after another with nothing between.
Result<std::vector<Certificate>> parse_certificates_der(std::string_view der);

// A certificate request as the reference parses it, in the JSON form of Go's
// x509.CertificateRequest.
Result<std::string> certificate_request_json(std::string_view der);

// A private key read as the reference reads it ("RSA PRIVATE KEY": PKCS #1;
// "PRIVATE KEY": PKCS #8; "EC PRIVATE KEY": SEC 1).
struct PrivateKey {
  Pkey pkey;
  std::string go_json;   // Go's form of the key record
  std::string jwk_json;  // the JSON Web Key with its private members
};
enum class PrivateKeyFormat { kPkcs1, kPkcs8, kSec1 };
Result<PrivateKey> parse_private_key(std::string_view der, PrivateKeyFormat format);

// Whether a private key and a certificate's public key are one key pair.
bool same_public_key(EVP_PKEY* a, EVP_PKEY* b);

}  // namespace virelantix::opawasm::builtins::impls::crypto::internal
