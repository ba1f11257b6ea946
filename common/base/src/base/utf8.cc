/*
 * Classifies the unit at the start of a byte text, and builds validation, lossy decoding, code
 * point encoding and clipping on top of that. check, is_valid and append_lossy each walk a text by
 * the length of every unit that next_unit returns, which is always at least 1, so their loops end.
 * error_text renders what check found.
 */
#include "base/utf8.h"

namespace virelantix::base::utf8 {
namespace {

bool in_range(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

}  // namespace

Unit next_unit(std::string_view bytes) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char b = at(0);
  if (b < 0x80) return {Unit::Kind::kValid, 1};
  std::size_t width = 0;
  // The bytes that fall to the final else (80..C1 and F5..FF) cannot start a sequence, so each is
  // a stretch of one byte.
  if (in_range(b, 0xc2, 0xdf))
    width = 2;
  else if (in_range(b, 0xe0, 0xef))
    width = 3;
  else if (in_range(b, 0xf0, 0xf4))
    width = 4;
  else
    return {Unit::Kind::kIllFormed, 1};
  // The second byte's range depends on the lead byte; it excludes overlong
  // forms, surrogates and code points above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xbf;
  if (b == 0xe0)
    lo = 0xa0;
  else if (b == 0xed)
    hi = 0x9f;
  else if (b == 0xf0)
    lo = 0x90;
  else if (b == 0xf4)
    hi = 0x8f;
  // k counts the bytes accepted so far. A missing byte k makes a truncated unit of k bytes. A byte
  // k out of range makes an ill-formed unit of k bytes, and that byte then starts the next unit.
  // For E0 80, 80 is below A0, so the unit is one byte. For E0 A0 "a", "a" fails at k=2, so the
  // unit is two bytes.
  for (std::size_t k = 1; k < width; ++k) {
    if (k >= bytes.size()) return {Unit::Kind::kTruncated, k};
    const bool fits = k == 1 ? in_range(at(k), lo, hi) : in_range(at(k), 0x80, 0xbf);
    if (!fits) return {Unit::Kind::kIllFormed, k};
  }
  return {Unit::Kind::kValid, width};
}

Check check(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Unit u = next_unit(bytes.substr(i));
    switch (u.kind) {
      case Unit::Kind::kValid:
        i += u.length;
        break;
      // valid_up_to is where the failing unit starts. A truncated unit can only come at the end of
      // the text, hence error_len 0 for it.
      case Unit::Kind::kIllFormed:
        return {false, i, u.length};
      case Unit::Kind::kTruncated:
        return {false, i, 0};
    }
  }
  return {true, bytes.size(), 0};
}

bool is_valid(std::string_view bytes) {
  // ASCII runs are the common case in the texts this checks.
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Unit u = next_unit(bytes.substr(i));
    if (u.kind != Unit::Kind::kValid) return false;
    i += u.length;
  }
  return true;
}

std::string error_text(const Check& check) {
  if (check.error_len == 0)
    return "incomplete utf-8 byte sequence from index " + std::to_string(check.valid_up_to);
  return "invalid utf-8 sequence of " + std::to_string(check.error_len) + " bytes from index " +
         std::to_string(check.valid_up_to);
}

void append_lossy(std::string& out, std::string_view bytes) {
  // Only a lower bound: one replacement takes three bytes, which is more than the one-byte stretch
  // it may stand for.
  out.reserve(out.size() + bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Unit u = next_unit(bytes.substr(i));
    if (u.kind == Unit::Kind::kValid) {
      out.append(bytes.substr(i, u.length));
    } else {
      out.append(kReplacement);
    }
    i += u.length;
  }
}

std::string lossy(std::string_view bytes) {
  std::string out;
  append_lossy(out, bytes);
  return out;
}

void append_code_point(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // For 0xE9: 0xE9 >> 6 is 3, giving C3, and 0xE9 & 0x3F is 0x29, giving A9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string clip(std::string_view text, std::size_t limit, std::size_t full_size) {
  if (text.size() <= limit) return std::string(text);
  // text[limit] exists because the text is longer than limit. For "ab\xC3\xA9" with limit 3,
  // text[3] is a continuation byte, so cut ends at 2 and "ab" is kept. FF and other
  // non-continuation bytes stop the step back.
  std::size_t cut = limit;
  // Step back over continuation bytes so that no character is split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += clip_marker(full_size == std::string_view::npos ? text.size() : full_size);
  return out;
}

std::string clip_marker(std::size_t full_size) {
  return "... (" + std::to_string(full_size) + " bytes in all)";
}

}  // namespace virelantix::base::utf8
