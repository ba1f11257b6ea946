#pragma once

#include <string>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::hex {

// "hex.encode": every byte of `x` as two lower-case hexadecimal digits, high
// half first.
std::string encode(std::string x);

// "hex.decode": the text whose bytes `x` spells in hexadecimal (either case).
// Fails with "Odd number of digits", "Invalid character 'c' at position n" or
// a UTF-8 text when the decoded bytes are not well-formed UTF-8.
Result<std::string> decode(std::string x);

}  // namespace virelantix::opawasm::builtins::impls::hex
