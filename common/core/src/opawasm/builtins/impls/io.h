#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <tuple>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::io::jwt {

// JSON Web Tokens: not offered by this engine. Each function below accepts
// its arguments like any built-in and then fails with "not implemented".

// "io.jwt.decode"
Result<std::tuple<nlohmann::json, nlohmann::json, std::string>> decode(std::string jwt);
// "io.jwt.decode_verify"
Result<std::tuple<bool, nlohmann::json, nlohmann::json>> decode_verify(
    std::string jwt, nlohmann::json::object_t constraints);
// "io.jwt.encode_sign"
Result<std::tuple<bool, nlohmann::json, nlohmann::json>> encode_sign(nlohmann::json headers,
                                                                     nlohmann::json payload,
                                                                     nlohmann::json key);
// "io.jwt.encode_sign_raw"
Result<std::string> encode_sign_raw(std::string headers, std::string payload, std::string key);
// "io.jwt.verify_es256"
Result<bool> verify_es256(std::string jwt, std::string certificate);
// "io.jwt.verify_es384"
Result<bool> verify_es384(std::string jwt, std::string certificate);
// "io.jwt.verify_es512"
Result<bool> verify_es512(std::string jwt, std::string certificate);
// "io.jwt.verify_eddsa"
Result<bool> verify_eddsa(std::string jwt, std::string certificate);
// "io.jwt.verify_hs256"
Result<bool> verify_hs256(std::string jwt, std::string secret);
// "io.jwt.verify_hs384"
Result<bool> verify_hs384(std::string jwt, std::string secret);
// "io.jwt.verify_hs512"
Result<bool> verify_hs512(std::string jwt, std::string secret);
// "io.jwt.verify_ps256"
Result<bool> verify_ps256(std::string jwt, std::string certificate);
// "io.jwt.verify_ps384"
Result<bool> verify_ps384(std::string jwt, std::string certificate);
// "io.jwt.verify_ps512"
Result<bool> verify_ps512(std::string jwt, std::string certificate);
// "io.jwt.verify_rs256"
Result<bool> verify_rs256(std::string jwt, std::string certificate);
// "io.jwt.verify_rs384"
Result<bool> verify_rs384(std::string jwt, std::string certificate);
// "io.jwt.verify_rs512"
Result<bool> verify_rs512(std::string jwt, std::string certificate);

}  // namespace virelantix::opawasm::builtins::impls::io::jwt
