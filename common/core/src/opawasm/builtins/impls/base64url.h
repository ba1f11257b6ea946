#pragma once

#include <string>

namespace virelantix::opawasm::builtins::impls::base64url {

// "base64url.encode_no_pad": the bytes of `x` in the URL-safe Base64 alphabet
// (RFC 4648 section 5, "-" and "_" for 62 and 63), without "=" padding.
std::string encode_no_pad(std::string x);

}  // namespace virelantix::opawasm::builtins::impls::base64url
