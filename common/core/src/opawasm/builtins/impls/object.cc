#include "opawasm/builtins/impls/object.h"

#include <vector>

namespace virelantix::opawasm::builtins::impls::object {
namespace {

// Whether `sub` runs contiguously somewhere in `super` (the empty array runs
// everywhere). A Knuth-Morris-Pratt search, so hostile arrays cost at most
// |super| + |sub| element comparisons.
bool array_subset(const nlohmann::json& super, const nlohmann::json& sub) {
  const size_t m = sub.size();
  if (m == 0) return true;
  if (m > super.size()) return false;
  // fallback[k]: length of the longest proper border of sub[0..k].
  std::vector<size_t> fallback(m, 0);
  for (size_t k = 1, len = 0; k < m;) {
    if (sub[k] == sub[len]) {
      fallback[k++] = ++len;
    } else if (len > 0) {
      len = fallback[len - 1];
    } else {
      fallback[k++] = 0;
    }
  }
  for (size_t i = 0, matched = 0; i < super.size();) {
    if (super[i] == sub[matched]) {
      ++i;
      if (++matched == m) return true;
    } else if (matched > 0) {
      matched = fallback[matched - 1];
    } else {
      ++i;
    }
  }
  return false;
}

bool object_subset(const nlohmann::json& super, const nlohmann::json& sub) {
  for (const auto& [key, sub_value] : sub.items()) {
    auto it = super.find(key);
    if (it == super.end()) return false;
    if (*it == sub_value) continue;
    if (it->is_object() && sub_value.is_object()) {
      if (!object_subset(*it, sub_value)) return false;
    } else if (it->is_array() && sub_value.is_array()) {
      if (!array_subset(*it, sub_value)) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<bool> subset(nlohmann::json super, nlohmann::json sub) {
  if (super.is_object() && sub.is_object()) return object_subset(super, sub);
  if (super.is_array() && sub.is_array()) return array_subset(super, sub);
  return fail(
      "object.subset: both arguments object.subset must be of the same type or array and set");
}

Result<nlohmann::json> union_n(nlohmann::json::array_t) { return fail("not implemented"); }

}  // namespace virelantix::opawasm::builtins::impls::object
