#pragma once

// Substring search in time linear in the text, whatever the texts: policy
// arguments may be built to make a naive search quadratic ("aaa…a" searched
// for "aa…ab").

#include <string.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace virelantix::opawasm::builtins::impls::text_search {

// The first occurrence of `needle` in `text` at or after `from`, or npos.
// glibc's memmem is a two-way search: linear time, constant space.
inline size_t find(std::string_view text, std::string_view needle, size_t from = 0) {
  if (from > text.size()) return std::string_view::npos;
  if (needle.empty()) return from;
  const void* at = memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
  return at == nullptr ? std::string_view::npos
                       : static_cast<size_t>(static_cast<const char*>(at) - text.data());
}

// Calls found(offset) for every occurrence of the non-empty `needle` in
// `text`, overlapping ones included, in order (Knuth-Morris-Pratt: one pass
// over the text, a table of four bytes per needle byte).
template <class F>
void each_occurrence(std::string_view text, std::string_view needle, F&& found) {
  const size_t m = needle.size();
  std::vector<uint32_t> border(m, 0);  // border[i]: longest proper border of needle[0..i]
  for (size_t i = 1, k = 0; i < m; ++i) {
    while (k > 0 && needle[i] != needle[k]) k = border[k - 1];
    if (needle[i] == needle[k]) ++k;
    border[i] = static_cast<uint32_t>(k);
  }
  for (size_t i = 0, k = 0; i < text.size(); ++i) {
    while (k > 0 && text[i] != needle[k]) k = border[k - 1];
    if (text[i] == needle[k]) ++k;
    if (k == m) {
      found(i + 1 - m);
      k = border[k - 1];
    }
  }
}

}  // namespace virelantix::opawasm::builtins::impls::text_search
