#pragma once

// Texts as Go writes them into the error messages that OPA's built-ins
// return, which these built-ins repeat.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::go_text {

// Go's strconv.Quote (the %q verb): in double quotes, with \" \\ \a \b \f \n
// \r \t \v, \xNN for other control bytes and for bytes that are not UTF-8,
// \uNNNN or \UNNNNNNNN for characters that are not printable (not a letter,
// mark, number, punctuation or symbol, nor the ASCII space).
std::string quote(std::string_view s);

// strconv's quoting with `quote_char` as the quote ('"' for Quote, '\'' for
// QuoteRune): only that quote is escaped; with `ascii_only` (QuoteToASCII)
// every character beyond ASCII is escaped too.
std::string quote_with(std::string_view s, char quote_char, bool ascii_only);

// strconv.IsPrint: a letter, mark, number, punctuation or symbol, or the
// ASCII space.
bool is_print(char32_t c);

// An integer operand as the reference's built-ins read one: any number
// without a fraction, 3.0 as well as 3, within the signed 64-bit range.
// Otherwise "<name>: operand <pos> must be integer number but got
// floating-point number", or "... must be number but got <kind>".
Result<int64_t> int_operand(std::string_view name, int pos, const nlohmann::json& v);

}  // namespace virelantix::opawasm::builtins::impls::go_text
