#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace virelantix::base {

// The debug form of a text: the text between double quotes, with backslash,
// double quote, tab, carriage return, line feed and NUL escaped as \\ \" \t
// \r \n \0, every character that extends a grapheme or is not printable
// written as \u{hex} (lower-case hex, no leading zeros), and everything else
// unchanged. A single quote is not escaped. Bytes that are not valid UTF-8 are
// shown as the replacement character's escape, \u{fffd}.
std::string debug_str(std::string_view text);

// Appends the debug form of `text` to `out`.
void append_debug_str(std::string& out, std::string_view text);

// The debug form of `text` when it is at most `limit` bytes long, quotes
// included. Otherwise the debug form of the longest prefix of whole
// characters that fits in `limit` bytes with both quotes, with
// "... (N bytes in all)" (N = text.size()) before the closing quote: text of
// any size, control bytes included (each of them takes five bytes), quoted
// in at most `limit` bytes plus that marker. `limit` is at least 2.
std::string debug_str_within(std::string_view text, std::size_t limit);

// The length of the longest prefix of whole characters of `text` whose
// escaped form (the debug form without its quotes) is at most `budget`
// bytes long.
std::size_t debug_str_fit(std::string_view text, std::size_t budget);

// The whole character that starts `text` (one UTF-8 sequence, or one byte
// when the bytes there are not UTF-8) as a character literal: between single
// quotes, escaped like a debug form except that the single quote is escaped
// and the double quote is not. `text` must not be empty.
std::string char_literal(std::string_view text);

}  // namespace virelantix::base
