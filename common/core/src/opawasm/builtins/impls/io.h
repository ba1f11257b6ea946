#pragma once

// JSON Web Tokens in JWS compact form: HEADER "." PAYLOAD "." SIGNATURE,
// each segment Base64url (padding optional), HEADER and PAYLOAD JSON objects.
// The signing input is the first two segments as they stand in the token,
// joined by ".". A header with "enc" is an encrypted token, which is refused.
//
// Results and refusals follow the policy compiler's own host: malformed
// tokens and keys fail the call, while a signature that does not verify, or
// a claim outside the constraints, gives false (or [false, {}, {}]). Every
// error starts with the built-in's name and ": "; none quotes token, key or
// secret text.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>

#include "opawasm/builtins/impls/json.h"
#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::io::jwt {

using Json = nlohmann::json;

// "io.jwt.decode": [header, payload, signature as lower-case hexadecimal],
// without checking the signature. A header "cty": "JWT" marks a nested
// token: the payload (with any surrounding quotes removed) is decoded in
// turn and its result returned.
Result<std::tuple<Json, Json, std::string>> decode(std::string jwt);

// "io.jwt.decode_verify": [true, header, payload] when the signature verifies
// under the constraints' key and every constraint holds, else
// [false, {}, {}]. Constraints (any other member fails the call):
//   "cert"   PEM certificate or public key, JSON Web Key or key set
//   "secret" HMAC key text; exactly one of "cert" and "secret" is required
//   "alg"    the header's "alg" must equal it
//   "iss"    the payload's "iss" must equal it
//   "aud"    the payload's "aud" (a text, or a list holding it) must match;
//            a token with "aud" and no "aud" constraint does not verify
//   "time"   the instant to check "exp" and "nbf" against, in nanoseconds;
//            without it, the evaluation's clock (as "time.now_ns" reads it)
// A header "cty": "JWT" (any case) nests a token in the payload, which is
// verified with the same constraints. "exp" and "nbf" are seconds; a token
// is valid from "nbf" included to "exp" excluded, compared exactly as
// decimals with the instant divided by 10^9 as a 64-bit float.
template <class Ctx>
Result<std::tuple<bool, Json, Json>> decode_verify(Ctx& ctx, std::string jwt,
                                                   Json::object_t constraints);

// decode_verify with the clock as a function, called only when the
// constraints give no "time".
// The secret in `constraints` is wiped before it returns.
Result<std::tuple<bool, Json, Json>> decode_verify_with_clock(
    std::string jwt, Json::object_t& constraints, const std::function<int64_t()>& now_ns);

template <class Ctx>
Result<std::tuple<bool, Json, Json>> decode_verify(Ctx& ctx, std::string jwt,
                                                   Json::object_t constraints) {
  return decode_verify_with_clock(std::move(jwt), constraints,
                                  [&ctx] { return ctx.now().time_since_epoch().count(); });
}

// "io.jwt.verify_hs256" / "_hs384" / "_hs512": whether the signature is the
// HMAC of the signing input under `secret` (compared in constant time). The
// header is not read.
Result<bool> verify_hs256(std::string jwt, std::string secret);
Result<bool> verify_hs384(std::string jwt, std::string secret);
Result<bool> verify_hs512(std::string jwt, std::string secret);

// The public-key checks. `certificate` holds the keys (PEM certificate or
// public key, JSON Web Key or key set). A key whose "kid" equals the
// header's is the only one tried; otherwise every key whose "alg" is absent
// or equals the header's. Each built-in checks with its own algorithm, so a
// token signed with another one does not verify.
Result<bool> verify_rs256(std::string jwt, std::string certificate);  // RSASSA-PKCS1-v1_5
Result<bool> verify_rs384(std::string jwt, std::string certificate);
Result<bool> verify_rs512(std::string jwt, std::string certificate);
Result<bool> verify_ps256(std::string jwt, std::string certificate);  // RSASSA-PSS
Result<bool> verify_ps384(std::string jwt, std::string certificate);
Result<bool> verify_ps512(std::string jwt, std::string certificate);
Result<bool> verify_es256(std::string jwt, std::string certificate);  // ECDSA, r || s
Result<bool> verify_es384(std::string jwt, std::string certificate);
Result<bool> verify_es512(std::string jwt, std::string certificate);
Result<bool> verify_eddsa(std::string jwt, std::string certificate);  // Ed25519

// "io.jwt.encode_sign_raw": a compact token of the header and payload texts
// exactly as given, signed with the first key of the JSON Web Key (set)
// `key` under the header's "alg" (RS*, PS*, ES*, HS*, EdDSA). The header must
// be a JSON object naming the algorithm; when its "typ" is "JWT" or absent
// (or not a text), the payload must be JSON text. ES* and PS* signatures are
// randomised; the others are the same on every call.
Result<std::string> encode_sign_raw(std::string headers, std::string payload, std::string key);

// "io.jwt.encode_sign": encode_sign_raw of the three values written as the
// reference's encoder writes them (compact, keys in byte order, numbers as
// spelled, "<", ">", "&", U+2028 and U+2029 escaped).
Result<std::string> encode_sign(impls::json::SpelledValue headers, impls::json::SpelledValue payload,
                                impls::json::SpelledValue key);

}  // namespace virelantix::opawasm::builtins::impls::io::jwt
