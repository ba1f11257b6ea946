#include "opawasm/builtins/impls/strings.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string_view>

#include "base/try.h"
#include "opawasm/builtins/impls/go_text.h"
#include "opawasm/builtins/impls/text_search.h"
#include "opawasm/builtins/work.h"

namespace virelantix::opawasm::builtins::impls::strings {
namespace {

// OPA's names of value kinds, as its operand messages write them: the JSON
// library's, but for numbers kept as their text (held as binary values).
const char* kind(const nlohmann::json& v) {
  return v.is_binary() || v.is_discarded() ? "number" : v.type_name();
}

// The texts of a text or of an array of texts, for operand `pos`.
Result<std::vector<std::string>> texts(std::string_view name, const nlohmann::json& v, int pos) {
  const std::string operand = std::string(name) + ": operand " + std::to_string(pos) + " must be ";
  if (v.is_string()) return std::vector<std::string>{v.get<std::string>()};
  if (!v.is_array()) return fail(operand + "one of {string, set, array} but got " + kind(v));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string())
      return fail(operand + "array of strings but got array containing " + kind(e));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Whether some text starts with some prefix. A text that starts with a prefix
// sorts at or after it, before any text that does not, so each prefix needs
// one binary search over the sorted texts.
bool any_starts_with_any(std::vector<std::string> strs, const std::vector<std::string>& prefixes) {
  std::sort(strs.begin(), strs.end());
  for (const std::string& p : prefixes) {
    auto it = std::lower_bound(strs.begin(), strs.end(), p);
    if (it != strs.end() && it->starts_with(p)) return true;
  }
  return false;
}

Result<bool> any_affix_match(std::string_view name, const nlohmann::json& search,
                             const nlohmann::json& base, bool suffix) {
  auto strs = texts(name, search, 1);
  if (!strs) return tl::unexpected(std::move(strs.error()));
  auto bases = texts(name, base, 2);
  if (!bases) return tl::unexpected(std::move(bases.error()));
  if (suffix) {
    // Byte-reversed, so that endings become beginnings.
    for (auto& s : *strs) std::reverse(s.begin(), s.end());
    for (auto& b : *bases) std::reverse(b.begin(), b.end());
  }
  return any_starts_with_any(std::move(*strs), *bases);
}

size_t characters(std::string_view s) {
  size_t n = 0;
  for (int32_t i = 0; i < static_cast<int32_t>(s.size()); ++n) U8_FWD_1(s.data(), i, s.size());
  return n;
}

// Go's strings.SplitN: at most `limit` parts (all when negative), the last
// holding the rest; an empty separator cuts between characters.
Result<std::vector<std::string>> split_go(std::string_view s, std::string_view sep, int64_t limit) {
  std::vector<std::string> out;
  if (limit == 0) return out;
  const auto room = [&] { return limit < 0 || static_cast<int64_t>(out.size()) < limit - 1; };
  if (sep.empty()) {
    int32_t i = 0;
    const auto n = static_cast<int32_t>(s.size());
    while (i < n && room()) {
      const int32_t start = i;
      U8_FWD_1(s.data(), i, n);
      out.emplace_back(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
      VLX_TRY(work::take(out.back().size() + work::kItemOverhead));
    }
    if (i < n) out.emplace_back(s.substr(static_cast<size_t>(i)));
    return out;
  }
  size_t from = 0;
  while (room()) {
    const size_t at = text_search::find(s, sep, from);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(from, at - from));
    VLX_TRY(work::take(out.back().size() + work::kItemOverhead));
    from = at + sep.size();
  }
  out.emplace_back(s.substr(from));
  return out;
}

}  // namespace

Result<bool> any_prefix_match(nlohmann::json search, nlohmann::json base) {
  return any_affix_match("strings.any_prefix_match", search, base, false);
}

Result<bool> any_suffix_match(nlohmann::json search, nlohmann::json base) {
  return any_affix_match("strings.any_suffix_match", search, base, true);
}

int64_t count(std::string search, std::string substring) {
  if (substring.empty()) return static_cast<int64_t>(characters(search)) + 1;
  int64_t n = 0;
  for (size_t at = text_search::find(search, substring); at != std::string_view::npos;
       at = text_search::find(search, substring, at + substring.size()))
    ++n;
  return n;
}

Result<std::vector<std::string>> split_n(std::string value, std::string delimiter,
                                         nlohmann::json count) {
  VLX_ASSIGN_OR_RETURN(const int64_t n, go_text::int_operand("strings.split_n", 3, count));
  if (n >= 0) {
    // The first n parts: what a split into n + 1 parts leaves before its rest.
    VLX_ASSIGN_OR_RETURN(
        std::vector<std::string> parts,
        split_go(value, delimiter, n == std::numeric_limits<int64_t>::max() ? -1 : n + 1));
    if (static_cast<int64_t>(parts.size()) > n) parts.resize(static_cast<size_t>(n));
    return parts;
  }
  VLX_ASSIGN_OR_RETURN(std::vector<std::string> parts, split_go(value, delimiter, -1));
  const uint64_t last = static_cast<uint64_t>(-(n + 1)) + 1;  // -n, also for INT64_MIN
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(last, parts.size()));
  parts.erase(parts.begin(), parts.end() - static_cast<std::ptrdiff_t>(keep));
  return parts;
}

}  // namespace virelantix::opawasm::builtins::impls::strings
