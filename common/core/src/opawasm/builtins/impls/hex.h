#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::hex {

// "hex.encode": every byte of `x` as two lower-case hexadecimal digits, high
// half first.
std::string encode(std::string x);

// "hex.decode": the text whose bytes `x` spells in hexadecimal (either case).
// Fails with "Odd number of digits", "Invalid character 'c' at position n" or
// a UTF-8 text when the decoded bytes are not well-formed UTF-8.
Result<std::string> decode(std::string x);

namespace internal {

// Value of one hexadecimal digit ("0"-"9", "a"-"f", "A"-"F"), or -1.
int digit_value(unsigned char c);

// The whole character that starts `text` (one UTF-8 sequence, or one byte
// when the bytes there are not UTF-8) as a character literal: between single
// quotes, escaped like a debug form except that the single quote is escaped
// and the double quote is not. `text` must not be empty.
std::string char_literal(std::string_view text);

// Outcome of checking bytes as UTF-8 (RFC 3629). `valid_up_to` counts the
// leading bytes that form complete well-formed sequences; `error_len` is 0
// when the data ends inside a sequence that is well formed so far, and
// otherwise the length (1 to 3) of the ill-formed stretch at `valid_up_to`.
struct Utf8Check {
  bool ok = true;
  std::size_t valid_up_to = 0;
  std::size_t error_len = 0;
};

Utf8Check check_utf8(std::string_view bytes);

// The failure text of a check that is not ok: "incomplete utf-8 byte sequence
// from index i" or "invalid utf-8 sequence of n bytes from index i".
std::string utf8_error_text(const Utf8Check& check);

// `bytes` read as UTF-8 with every ill-formed stretch replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace internal
}  // namespace virelantix::opawasm::builtins::impls::hex
