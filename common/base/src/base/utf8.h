#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF. Every check, decoder and writer in
// the engine reads bytes through this one module, so that all of them agree on
// what is well formed and on how ill-formed bytes are replaced.
namespace virelantix::base::utf8 {

// The unit that starts a byte text: a well-formed sequence, or an ill-formed
// stretch that counts as one character when replaced. An ill-formed stretch
// is the maximal subpart of a sequence (Unicode 3.9, "U+FFFD substitution of
// maximal subparts"): the longest prefix that could still begin a well-formed
// sequence, or one byte when none can. So E0 80 is two stretches of one byte,
// while E0 A0 followed by "a" is one stretch of two.
struct Unit {
  enum class Kind {
    kValid,      // a well-formed sequence of 1 to 4 bytes
    kIllFormed,  // 1 to 3 bytes that no continuation can make well formed
    kTruncated,  // 1 to 3 bytes, well formed so far, cut off by the end of the text
  };
  Kind kind = Kind::kValid;
  std::size_t length = 0;
};

// The unit at the start of `bytes`, which must not be empty.
Unit next_unit(std::string_view bytes);

// Outcome of checking bytes as UTF-8. `valid_up_to` counts the leading bytes
// that form well-formed sequences; `error_len` is 0 when the text ends inside
// a sequence that is well formed so far, and otherwise the length (1 to 3) of
// the ill-formed stretch at `valid_up_to`.
struct Check {
  bool ok = true;
  std::size_t valid_up_to = 0;
  std::size_t error_len = 0;
};

Check check(std::string_view bytes);

// True when every byte of `bytes` belongs to a well-formed sequence.
bool is_valid(std::string_view bytes);

// The failure text of a check that is not ok: "incomplete utf-8 byte sequence
// from index i" or "invalid utf-8 sequence of n bytes from index i".
std::string error_text(const Check& check);

// `bytes` read as UTF-8 with every ill-formed or truncated stretch replaced
// by one U+FFFD, the same result as Python's
// bytes.decode("utf-8", errors="replace").
std::string lossy(std::string_view bytes);

// Appends lossy(bytes) to `out`.
void append_lossy(std::string& out, std::string_view bytes);

// Appends the UTF-8 form of `cp`, which must be a Unicode scalar value (at
// most U+10FFFF, not a surrogate).
void append_code_point(std::string& out, char32_t cp);

// `text` unchanged when it is at most `limit` bytes; otherwise its first
// bytes up to that limit, stepping back so that no sequence is split,
// followed by "... (N bytes in all)", N being `full_size` when given (the
// length of the text that `text` begins) and else text.size(). For text that
// another party chose and a message quotes: it cannot grow the message
// without bound, and the reader still learns how long it was.
std::string clip(std::string_view text, std::size_t limit,
                 std::size_t full_size = std::string_view::npos);

// What clip puts after the kept bytes: "... (N bytes in all)".
std::string clip_marker(std::size_t full_size);

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace virelantix::base::utf8
