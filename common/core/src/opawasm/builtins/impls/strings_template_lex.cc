// Lexing a template: text between actions and the tokens inside them (see
// strings_template_internal.h).

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/try.h"
#include "opawasm/builtins/impls/strings_template_internal.h"
#include "opawasm/builtins/types.h"

namespace virelantix::opawasm::builtins::impls::strings::template_internal {

// Every lexer message carries Go's prefix with a 1-based line, so a failure on the third line
// reads "template: template:3: unclosed action".
ChainedError Lexer::error_at(size_t pos, std::string_view what) const {
  return ChainedError("template: template:" + std::to_string(line(pos)) + ": " + std::string(what));
}

size_t Lexer::line(size_t pos) const {
  return 1 + static_cast<size_t>(
                 std::count(src_.begin(), src_.begin() + std::min(pos, src_.size()), '\n'));
}

// `trim_after_previous` comes from the previous action's " -}}". It is cleared here once applied,
// so it trims only this one text. When no "{{" remains, the rest of the source becomes the text,
// `at_` moves to the end and false is returned.
bool Lexer::next_text(std::string& text, bool& trim_after_previous) {
  const size_t open = src_.find("{{", at_);
  std::string_view chunk =
      src_.substr(at_, open == std::string_view::npos ? std::string_view::npos : open - at_);
  if (trim_after_previous) {
    while (!chunk.empty() && space(chunk.front())) chunk.remove_prefix(1);
    trim_after_previous = false;
  }
  if (open == std::string_view::npos) {
    text = std::string(chunk);
    at_ = src_.size();
    return false;
  }
  // After skipping "{{", a "-" counts as a trim marker only when whitespace follows it. So
  // "{{-3}}" leaves `at_` on the "-", and next_token lexes -3 as a number.
  at_ = open + 2;
  // "{{- " trims the text before; "{{-3}}" is a number.
  if (at_ + 1 < src_.size() && src_[at_] == '-' && space(src_[at_ + 1])) {
    while (!chunk.empty() && space(chunk.back())) chunk.remove_suffix(1);
    // Consumes the "-" and exactly one whitespace byte; any further whitespace is skipped later by
    // next_token.
    at_ += 2;
  }
  text = std::string(chunk);
  return true;
}

Result<bool> Lexer::skip_comment(size_t pos) {
  if (!src_.substr(at_).starts_with("/*")) return false;
  const size_t close = src_.find("*/", at_ + 2);
  if (close == std::string_view::npos) return tl::unexpected(error_at(pos, "unclosed comment"));
  at_ = close + 2;
  // The trimming close is recorded in `trim_next_` rather than applied here, because the text it
  // trims has not been read yet.
  if (src_.substr(at_).starts_with(" -}}")) {
    at_ += 4;
    trim_next_ = true;
  } else if (src_.substr(at_).starts_with("}}")) {
    at_ += 2;
  } else {
    return tl::unexpected(error_at(pos, "comment ends before closing delimiter"));
  }
  return true;
}

Result<Lexer::Token> Lexer::next_token() {
  // When whitespace is directly followed by "-}}", the loop consumes only that one byte and stops.
  // `at_` then rests on the "-", and the check below finds whitespace just before it.
  while (at_ < src_.size() && space(src_[at_])) {
    // " -}}" closes with a trim.
    if (src_.substr(at_).starts_with(" -}}") || src_.substr(at_).starts_with("\t-}}") ||
        src_.substr(at_).starts_with("\n-}}") || src_.substr(at_).starts_with("\r-}}")) {
      ++at_;
      break;
    }
    ++at_;
  }
  const size_t pos = at_;
  if (at_ >= src_.size()) return tl::unexpected(error_at(pos, "unclosed action"));
  // "-}}" closes with a trim only when whitespace precedes it. Otherwise the "-" falls through to
  // number() further down.
  if (src_.substr(at_).starts_with("-}}") && at_ > 0 && space(src_[at_ - 1])) {
    at_ += 3;
    trim_next_ = true;
    return Token{Token::kEnd, "", pos};
  }
  if (src_.substr(at_).starts_with("}}")) {
    at_ += 2;
    return Token{Token::kEnd, "", pos};
  }
  const char c = src_[at_];
  // Bytes of 0x80 and above count as word characters, so identifiers and field names written in
  // UTF-8 stay in one token.
  const auto word_char = [](char ch) {
    return ch == '_' || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
           (ch >= '0' && ch <= '9') || static_cast<unsigned char>(ch) >= 0x80;
  };
  if (c == '|') return ++at_, Token{Token::kPipe, "|", pos};
  if (c == '(') return ++at_, Token{Token::kOpen, "(", pos};
  if (c == ')') return ++at_, Token{Token::kClose, ")", pos};
  if (c == ',') return ++at_, Token{Token::kComma, ",", pos};
  if (c == '=') return ++at_, Token{Token::kAssign, "=", pos};
  if (c == ':' && at_ + 1 < src_.size() && src_[at_ + 1] == '=')
    return at_ += 2, Token{Token::kDeclare, ":=", pos};
  // A "." is the dot itself when no letter, underscore or non-ASCII byte follows it. The exception
  // is a following digit, where ".5" is lexed as a number.
  if (c == '.' && (at_ + 1 >= src_.size() || !word_char(src_[at_ + 1]) ||
                   (src_[at_ + 1] >= '0' && src_[at_ + 1] <= '9'))) {
    if (at_ + 1 < src_.size() && src_[at_ + 1] >= '0' && src_[at_ + 1] <= '9') return number(pos);
    return ++at_, Token{Token::kDot, ".", pos};
  }
  // Field and variable tokens hold the whole chain without its leading "." or "$". So ".a.b" gives
  // text "a.b", "$x.a" gives "x.a", and a bare "$" gives "". The chain stops at a "." that is
  // followed by a digit.
  if (c == '.' || c == '$') {
    ++at_;
    while (at_ < src_.size() && word_char(src_[at_])) ++at_;
    // A chain: ".a.b", "$x.a".
    while (at_ + 1 < src_.size() && src_[at_] == '.' && word_char(src_[at_ + 1]) &&
           !(src_[at_ + 1] >= '0' && src_[at_ + 1] <= '9')) {
      ++at_;
      while (at_ < src_.size() && word_char(src_[at_])) ++at_;
    }
    return Token{c == '.' ? Token::kField : Token::kVariable,
                 std::string(src_.substr(pos + 1, at_ - pos - 1)), pos};
  }
  if (c == '"' || c == '`') return string_token(pos);
  if (c == '\'') return char_token(pos);
  // A leading sign starts a number, so "-" and "+" that are not part of a trim close arrive here.
  if ((c >= '0' && c <= '9') || c == '-' || c == '+') return number(pos);
  if (word_char(c)) {
    while (at_ < src_.size() && word_char(src_[at_])) ++at_;
    return Token{Token::kIdentifier, std::string(src_.substr(pos, at_ - pos)), pos};
  }
  return tl::unexpected(error_at(pos, "unexpected \"" + std::string(1, c) + "\" in command"));
}

// Takes a loose run of digits, letters, ".", "_", a leading sign, and a sign right after e, E, p
// or P. The text is returned unchecked. For example, "1e-5}}" yields "1e-5", stopping at "}".
Result<Lexer::Token> Lexer::number(size_t pos) {
  while (at_ < src_.size()) {
    const char ch = src_[at_];
    const bool sign_after_exp = (ch == '+' || ch == '-') && at_ > pos &&
                                (src_[at_ - 1] == 'e' || src_[at_ - 1] == 'E' ||
                                 src_[at_ - 1] == 'p' || src_[at_ - 1] == 'P');
    if ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
        ch == '.' || ch == '_' || (at_ == pos && (ch == '+' || ch == '-')) || sign_after_exp) {
      ++at_;
    } else {
      break;
    }
  }
  return Token{Token::kNumber, std::string(src_.substr(pos, at_ - pos)), pos};
}

// Double-quoted strings decode escapes and end with an error at a newline. Backquoted strings copy
// every byte, backslashes and newlines included, up to the next backquote.
Result<Lexer::Token> Lexer::string_token(size_t pos) {
  const char quote = src_[at_++];
  std::string out;
  while (true) {
    if (at_ >= src_.size()) return tl::unexpected(error_at(pos, "unterminated quoted string"));
    const char ch = src_[at_++];
    if (ch == quote) break;
    if (quote == '"' && ch == '\n')
      return tl::unexpected(error_at(pos, "unterminated quoted string"));
    if (quote == '`' || ch != '\\') {
      out += ch;
      continue;
    }
    VLX_TRY(escape(out, pos));
  }
  return Token{Token::kString, std::move(out), pos};
}

// Finds the closing quote first, stepping over the byte after each backslash and stopping at a
// newline. The body must then be exactly one escape or one well-formed UTF-8 sequence. The token
// text is the code point in decimal, so 'a' gives "97".
Result<Lexer::Token> Lexer::char_token(size_t pos) {
  size_t k = at_ + 1;
  while (k < src_.size() && src_[k] != '\'') {
    if (src_[k] == '\\') ++k;
    if (k < src_.size() && src_[k] == '\n') break;
    ++k;
  }
  if (k >= src_.size() || src_[k] != '\'')
    return tl::unexpected(error_at(pos, "unterminated character constant"));
  const std::string_view whole = src_.substr(at_, k + 1 - at_);
  const auto malformed = [&] {
    return tl::unexpected(error_at(pos, "malformed character constant: " + std::string(whole)));
  };
  const size_t body = at_ + 1;
  UChar32 c = -1;
  if (body < k && src_[body] == '\\') {
    std::string out;
    at_ = body + 1;
    if (!escape(out, pos) || at_ != k) return malformed();
    int32_t n = 0;
    U8_NEXT(out.data(), n, static_cast<int32_t>(out.size()), c);
    // A one-byte escape result is taken as that byte's value even when it is not valid UTF-8
    // alone, so '\xff' gives 255.
    if (out.size() == 1) c = static_cast<unsigned char>(out[0]);
    if (c < 0 || static_cast<size_t>(n) != out.size()) return malformed();
  } else if (body < k) {
    int32_t n = static_cast<int32_t>(body);
    U8_NEXT(src_.data(), n, static_cast<int32_t>(k), c);
    if (c < 0 || static_cast<size_t>(n) != k) return malformed();
  } else {
    return malformed();
  }
  at_ = k + 1;
  return Token{Token::kChar, std::to_string(c), pos};
}

// `at_` is just past the backslash on entry. The escape's bytes are consumed and its value is
// appended; bad escapes fail with Go's "invalid syntax".
Result<void> Lexer::escape(std::string& out, size_t pos) {
  if (at_ >= src_.size()) return tl::unexpected(error_at(pos, "unterminated quoted string"));
  const char e = src_[at_++];
  // Reads exactly `n` hex digits and advances `at_` only on success. Too few bytes or a non-hex
  // byte yields nothing.
  const auto hex_digits = [&](int n) -> std::optional<uint32_t> {
    if (at_ + static_cast<size_t>(n) > src_.size()) return std::nullopt;
    uint32_t v = 0;
    for (int k = 0; k < n; ++k) {
      const char h = src_[at_ + static_cast<size_t>(k)];
      int d = (h >= '0' && h <= '9')   ? h - '0'
              : (h >= 'a' && h <= 'f') ? h - 'a' + 10
              : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                       : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    at_ += static_cast<size_t>(n);
    return v;
  };
  const auto put_rune = [&](uint32_t r) -> Result<void> {
    if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF))
      return tl::unexpected(error_at(pos, "invalid syntax"));
    char buf[4];
    int32_t n = 0;
    UBool err = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, static_cast<UChar32>(r), err);
    (void)err;  // the rune was checked above
    out.append(buf, static_cast<size_t>(n));
    return {};
  };
  switch (e) {
    case 'a':
      out += '\a';
      return {};
    case 'b':
      out += '\b';
      return {};
    case 'f':
      out += '\f';
      return {};
    case 'n':
      out += '\n';
      return {};
    case 'r':
      out += '\r';
      return {};
    case 't':
      out += '\t';
      return {};
    case 'v':
      out += '\v';
      return {};
    case '\\':
    case '\'':
    case '"':
      out += e;
      return {};
    // \x appends one raw byte rather than a code point, so "\xff" adds the single byte 0xff.
    case 'x': {
      auto v = hex_digits(2);
      if (!v) return tl::unexpected(error_at(pos, "invalid syntax"));
      out += static_cast<char>(*v);
      return {};
    }
    case 'u':
    case 'U': {
      auto v = hex_digits(e == 'u' ? 4 : 8);
      if (!v) return tl::unexpected(error_at(pos, "invalid syntax"));
      return put_rune(*v);
    }
    default:
      // An octal escape takes exactly three digits and must not exceed 255. For example, "\101" is
      // 1*64+0*8+1 = 65 and appends 'A', while "\400" gives 256 and fails.
      if (e >= '0' && e <= '7' && at_ + 1 < src_.size()) {
        uint32_t v = static_cast<uint32_t>(e - '0');
        for (int k = 0; k < 2; ++k) {
          const char o = src_[at_];
          if (o < '0' || o > '7') return tl::unexpected(error_at(pos, "invalid syntax"));
          v = v * 8 + static_cast<uint32_t>(o - '0');
          ++at_;
        }
        if (v > 255) return tl::unexpected(error_at(pos, "invalid syntax"));
        out += static_cast<char>(v);
        return {};
      }
      return tl::unexpected(error_at(pos, "invalid syntax"));
  }
}

}  // namespace virelantix::opawasm::builtins::impls::strings::template_internal
