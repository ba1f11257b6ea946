#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::crypto {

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

// Certificate parsing is not offered: each of these fails with
// "not implemented".
namespace x509 {

Result<std::tuple<bool, std::vector<nlohmann::json::object_t>>> parse_and_verify_certificates(
    std::string certs);
Result<nlohmann::json::object_t> parse_certificate_request(std::string csr);
Result<std::vector<nlohmann::json::object_t>> parse_certificates(std::string certs);
Result<nlohmann::json::object_t> parse_rsa_private_key(std::string pem);

}  // namespace x509
}  // namespace virelantix::opawasm::builtins::impls::crypto
