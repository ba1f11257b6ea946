#pragma once

#include <optional>
#include <string>
#include <string_view>

// Numbers to and from text, independent of the process locale: the engine
// runs inside a Python process whose locale any caller may have set, and a
// decimal comma must never change what a number reads as.
namespace virelantix::base {

// Value of one hexadecimal digit ("0"-"9", "a"-"f", "A"-"F"), or -1.
int hex_digit_value(unsigned char c);

// The decimal digits of `v`, without sign or leading zeros ("0" for zero).
std::string decimal_text(unsigned __int128 v);

// The whole of `text` read as a double by strtod in the C locale, correctly
// rounded; nothing when `text` starts with white space, a part of it is left
// over, or the value is beyond the range of a double (an infinity or a NaN is
// never returned; a value too small for a double reads as zero or a subnormal).
// strtod also takes forms such as "inf" or "0x1p3": callers check their
// grammar first.
std::optional<double> read_c_double(std::string_view text);

}  // namespace virelantix::base
