#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::crypto {

// A result that this family writes as JSON text itself: Go's records hold
// integers of any size, which the generic JSON value cannot (see
// builtins/types.h).
struct JsonText {
  std::string text;
  const std::string& json_text() const { return text; }
};

// Message digests of the UTF-8 bytes of `x`, as lower-case hexadecimal text.
namespace digest {

std::string md5(std::string x);     // "crypto.md5": 32 digits
std::string sha1(std::string x);    // "crypto.sha1": 40 digits
std::string sha256(std::string x);  // "crypto.sha256": 64 digits

}  // namespace digest

// HMAC (RFC 2104) of the message `x` under `key`, as lower-case hexadecimal
// text of the hash's full length. Keys of every length are accepted, so no
// pair of texts fails. The key is wiped from memory after use and is never
// recorded in any diagnostic or error text.
namespace hmac {

Result<std::string> md5(std::string x, std::string key);
Result<std::string> sha1(std::string x, std::string key);
Result<std::string> sha256(std::string x, std::string key);
Result<std::string> sha512(std::string x, std::string key);

// "crypto.hmac.equal": whether two MACs are the same bytes, compared in time
// that does not depend on where they differ.
bool equal(std::string mac1, std::string mac2);

}  // namespace hmac

// Certificates, certificate requests and keys, in the JSON form the
// reference gives Go's records (x509.Certificate, x509.CertificateRequest,
// tls.Certificate, the key records and JSON Web Keys). Input is PEM, or
// standard Base64 of PEM or DER. Errors name what is malformed and never
// quote key text.
namespace x509 {

// "crypto.x509.parse_certificates": every certificate, with "URIStrings".
Result<JsonText> parse_certificates(std::string certs);

// "crypto.x509.parse_and_verify_certificates": [true, chain] when the last
// certificate verifies up to the first through the ones between (leaf first
// in the chain, with "URIStrings"), for server authentication at the
// evaluation's clock; [false, []] otherwise, malformed input included.
template <class Ctx>
Result<JsonText> parse_and_verify_certificates(Ctx& ctx, std::string certs);

// "crypto.x509.parse_and_verify_certificates_with_options": the same with
// options "DNSName", "CurrentTime" (nanoseconds), "MaxConstraintComparisons"
// and "KeyUsages" (names such as "KeyUsageClientAuth"); the chain is given
// without "URIStrings". Any other option fails the call.
template <class Ctx>
Result<JsonText> parse_and_verify_certificates_with_options(Ctx& ctx, std::string certs,
                                                            nlohmann::json::object_t options);

// The two above with the clock as a function, called only when the
// options give no "CurrentTime".
Result<JsonText> verify_certificates(const std::string& certs,
                                     const nlohmann::json::object_t* options,
                                     const std::function<int64_t()>& now_ns);

template <class Ctx>
Result<JsonText> parse_and_verify_certificates(Ctx& ctx, std::string certs) {
  return verify_certificates(certs, nullptr,
                             [&ctx] { return ctx.now().time_since_epoch().count(); });
}

template <class Ctx>
Result<JsonText> parse_and_verify_certificates_with_options(Ctx& ctx, std::string certs,
                                                            nlohmann::json::object_t options) {
  return verify_certificates(certs, &options,
                             [&ctx] { return ctx.now().time_since_epoch().count(); });
}

// "crypto.x509.parse_certificate_request": the request of a PEM block
// "CERTIFICATE REQUEST", or of Base64 DER.
Result<JsonText> parse_certificate_request(std::string csr);

// "crypto.x509.parse_keypair": the certificates and the private key as a
// TLS key pair; the key must belong to the first certificate.
Result<JsonText> parse_keypair(std::string cert, std::string key);

// "crypto.x509.parse_rsa_private_key": the first private key (RSA, EC or
// Ed25519) as a JSON Web Key with its private members; null without one.
Result<JsonText> parse_rsa_private_key(std::string pem);

}  // namespace x509

// "crypto.parse_private_keys": every private key in Go's key records; []
// without one, null for an empty text.
Result<JsonText> parse_private_keys(std::string keys);
}  // namespace virelantix::opawasm::builtins::impls::crypto
