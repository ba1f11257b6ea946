#pragma once

// ASCII-only text helpers for protocol tokens (header names, charset labels,
// host names), which compare case-insensitively in ASCII only.

#include <string>
#include <string_view>

namespace virelantix::apis::internal {

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Without leading and trailing spaces and tabs (HTTP's optional white space).
inline std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace virelantix::apis::internal
