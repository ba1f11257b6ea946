#include "session/error.h"

#include "base/debug_str.h"

namespace virelantix::session {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t utf8_sequence_length(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i)
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  return n;
}

// Maximal invalid subparts become U+FFFD.
// TODO(text primitives): use the shared UTF-8 module once it is in common/base.
std::string valid_utf8(std::string text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t n = utf8_sequence_length(std::string_view(text).substr(i));
    if (n == 0) break;
    i += n;
  }
  if (i == text.size()) return text;
  std::string out(text, 0, i);
  while (i < text.size()) {
    std::string_view rest = std::string_view(text).substr(i);
    size_t n = utf8_sequence_length(rest);
    if (n > 0) {
      out.append(rest.substr(0, n));
      i += n;
      continue;
    }
    // The maximal subpart: the longest prefix of a valid sequence.
    size_t sub = 1;
    for (size_t k = 2; k <= 4 && k <= rest.size(); ++k) {
      std::string probe(rest.substr(0, k));
      // Complete the probe with continuation bytes the lead allows.
      const unsigned char c = static_cast<unsigned char>(probe[0]);
      const unsigned char lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
      probe.resize(4, static_cast<char>(lo));
      if (utf8_sequence_length(probe) >= k) sub = k; else break;
    }
    out += "\xEF\xBF\xBD";
    i += sub;
  }
  return out;
}

}  // namespace

SessionError::SessionError(Kind kind, std::string message)
    : kind_(kind), message_(valid_utf8(std::move(message))) {}

std::string_view SessionError::kind_name(Kind kind) {
  switch (kind) {
    case Kind::Status400: return "Status400";
    case Kind::Status401: return "Status401";
    case Kind::Status404: return "Status404";
    case Kind::Status429: return "Status429";
    case Kind::APIError: return "APIError";
    case Kind::CapsuleError: return "CapsuleError";
    case Kind::Base64Error: return "Base64Error";
    case Kind::StreamReadFailure: return "StreamReadFailure";
    case Kind::OPAError: return "OPAError";
    case Kind::CBORError: return "CBORError";
    case Kind::Error: return "Error";
  }
  return "Error";
}

std::string SessionError::to_string() const {
  std::string out(kind_name(kind_));
  out += ": ";
  out += message_;
  return out;
}

std::string SessionError::debug_string() const {
  std::string out(kind_name(kind_));
  out += '(';
  base::append_debug_str(out, message_);
  out += ')';
  return out;
}

std::string clip_remote_text(std::string_view text) {
  if (text.size() <= kRemoteTextLimit) return std::string(text);
  size_t cut = kRemoteTextLimit;
  // Step back over continuation bytes so that no character is split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "... (";
  out += std::to_string(text.size());
  out += " bytes in all)";
  return out;
}

}  // namespace virelantix::session
