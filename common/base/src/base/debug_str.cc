/*
 * Builds the quoted debug form of a text and two bounded variants of it. escape_next is the one
 * step they all share: it decodes one UTF-8 sequence with ICU, appends either its escape or its
 * raw bytes, and returns the next index. The callers differ only in when they stop: at the end, at
 * a byte limit with a length marker, or at a budget whose fitting input bytes they count.
 */
#include "base/debug_str.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>

#include "base/utf8.h"

namespace virelantix::base {
namespace {

// Printable means: assigned, and neither a control, format, surrogate,
// private-use, line/paragraph separator nor a space other than U+0020.
bool is_printable(UChar32 c) {
  // U+0020 is a space separator, which the switch would refuse, so it is let through first.
  if (c == 0x20) return true;
  switch (u_charType(c)) {
    case U_UNASSIGNED:
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_unicode_escape(std::string& out, UChar32 c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
  out += buf;
}

// Appends the escaped form of the character at `i` (one UTF-8 sequence, or
// one ill-formed byte) and returns the index after it.
int32_t escape_next(std::string& out, std::string_view text, int32_t i) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  const int32_t start = i;
  UChar32 c;
  U8_NEXT(s, i, n, c);
  if (c < 0) {
    append_unicode_escape(out, 0xFFFD);
    return i;
  }
  switch (c) {
    case '\\':
      out += "\\\\";
      return i;
    case '"':
      out += "\\\"";
      return i;
    case '\t':
      out += "\\t";
      return i;
    case '\r':
      out += "\\r";
      return i;
    case '\n':
      out += "\\n";
      return i;
    case 0:
      out += "\\0";
      return i;
    default:
      break;
  }
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) || !is_printable(c)) {
    append_unicode_escape(out, c);
  } else {
    out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
  }
  return i;
}

}  // namespace

void append_debug_str(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  const int32_t n = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < n;) i = escape_next(out, text, i);
  out.push_back('"');
}

std::string debug_str_within(std::string_view text, std::size_t limit) {
  std::string out = "\"";
  // The length of `out` after the last character whose form still fits
  // together with the closing quote.
  std::size_t fits = out.size();
  const int32_t n = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < n;) {
    i = escape_next(out, text, i);
    // The +1 keeps room for the closing quote. On overflow, out is cut back to the last whole
    // character that fit and the loop stops there, so "abcd" at limit 5 keeps "abc before the
    // marker.
    if (out.size() + 1 > limit) {
      out.resize(fits);
      out += utf8::clip_marker(text.size());
      out.push_back('"');
      return out;
    }
    fits = out.size();
  }
  out.push_back('"');
  return out;
}

std::size_t debug_str_fit(std::string_view text, std::size_t budget) {
  std::string piece;
  std::size_t used = 0;
  const int32_t n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < n) {
    piece.clear();
    const int32_t next = escape_next(piece, text, i);
    // Each character's escaped form is built in scratch first, so the check can stop before that
    // character. The returned index counts input bytes, so "\x01a" at budget 5 gives 1.
    if (used + piece.size() > budget) break;
    used += piece.size();
    i = next;
  }
  return static_cast<std::size_t>(i);
}

std::string debug_str(std::string_view text) {
  std::string out;
  append_debug_str(out, text);
  return out;
}

std::string char_literal(std::string_view text) {
  int32_t len = 0;
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), len,
          static_cast<int32_t>(std::min<std::size_t>(text.size(), 4)), c);
  std::string inner;
  if (c == '\'') {
    inner = "\\'";
  } else if (c == '"') {
    inner = "\"";
  } else {
    inner = debug_str(text.substr(0, static_cast<std::size_t>(len)));
    inner = inner.substr(1, inner.size() - 2);
  }
  return "'" + inner + "'";
}

}  // namespace virelantix::base
