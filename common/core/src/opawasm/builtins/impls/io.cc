#include "opawasm/builtins/impls/io.h"

namespace virelantix::opawasm::builtins::impls::io::jwt {

Result<std::tuple<nlohmann::json, nlohmann::json, std::string>> decode(std::string) {
  return fail("not implemented");
}

Result<std::tuple<bool, nlohmann::json, nlohmann::json>> decode_verify(std::string,
                                                                       nlohmann::json::object_t) {
  return fail("not implemented");
}

Result<std::tuple<bool, nlohmann::json, nlohmann::json>> encode_sign(nlohmann::json, nlohmann::json,
                                                                     nlohmann::json) {
  return fail("not implemented");
}

Result<std::string> encode_sign_raw(std::string, std::string, std::string) {
  return fail("not implemented");
}

Result<bool> verify_es256(std::string, std::string) { return fail("not implemented"); }

Result<bool> verify_es384(std::string, std::string) { return fail("not implemented"); }

Result<bool> verify_es512(std::string, std::string) { return fail("not implemented"); }
Result<bool> verify_eddsa(std::string, std::string) { return fail("not implemented"); }

Result<bool> verify_hs256(std::string, std::string) { return fail("not implemented"); }

Result<bool> verify_hs384(std::string, std::string) { return fail("not implemented"); }

Result<bool> verify_hs512(std::string, std::string) { return fail("not implemented"); }

Result<bool> verify_ps256(std::string, std::string) { return fail("not implemented"); }

Result<bool> verify_ps384(std::string, std::string) { return fail("not implemented"); }

Result<bool> verify_ps512(std::string, std::string) { return fail("not implemented"); }

Result<bool> verify_rs256(std::string, std::string) { return fail("not implemented"); }

Result<bool> verify_rs384(std::string, std::string) { return fail("not implemented"); }

Result<bool> verify_rs512(std::string, std::string) { return fail("not implemented"); }

}  // namespace virelantix::opawasm::builtins::impls::io::jwt
