#include "opawasm/builtins/impls/object.h"

#include <algorithm>
#include <vector>

#include "opawasm/builtins/value_order.h"

namespace virelantix::opawasm::builtins::impls::object {
namespace {

using nlohmann::json;

// Compares values of both operands, sets apart from arrays.
class Values {
 public:
  Values(const value_text::Value& a, const value_text::Value& b)
      : sets_([&a, &b](const json& n) -> const json* {
          return a.is_set(n) || b.is_set(n) ? &n : nullptr;
        }) {}

  bool is_set(const json& v) const { return sets_(v) != nullptr; }
  bool is_array(const json& v) const { return v.is_array() && !is_set(v); }
  bool equal(const json& a, const json& b) const {
    return value_order::compare(a, b, &sets_) == 0;
  }
  int compare(const json& a, const json& b) const { return value_order::compare(a, b, &sets_); }

 private:
  value_order::SetElements sets_;
};

// Whether `sub` runs contiguously somewhere in `super` (the empty array runs
// everywhere). A Knuth-Morris-Pratt search, so hostile arrays cost at most
// |super| + |sub| element comparisons.
bool array_subset(const Values& values, const json& super, const json& sub) {
  const size_t m = sub.size();
  if (m == 0) return true;
  if (m > super.size()) return false;
  // fallback[k]: length of the longest proper border of sub[0..k].
  std::vector<size_t> fallback(m, 0);
  for (size_t k = 1, len = 0; k < m;) {
    if (values.equal(sub[k], sub[len])) {
      fallback[k++] = ++len;
    } else if (len > 0) {
      len = fallback[len - 1];
    } else {
      fallback[k++] = 0;
    }
  }
  for (size_t i = 0, matched = 0; i < super.size();) {
    if (values.equal(super[i], sub[matched])) {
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

// Whether `set` (its elements sorted) holds `v`.
bool contains(const Values& values, const json& set, const json& v) {
  const auto it = std::lower_bound(set.begin(), set.end(), v, [&](const json& e, const json& x) {
    return values.compare(e, x) < 0;
  });
  return it != set.end() && values.equal(*it, v);
}

bool set_subset(const Values& values, const json& super, const json& sub) {
  for (const json& e : sub)
    if (!contains(values, super, e)) return false;
  return true;
}

// The reference counts the array's elements that the set holds, repeats
// included, and answers true once the count reaches the set's size while
// elements remain to be looked at.
bool array_set_subset(const Values& values, const json& super, const json& sub) {
  size_t unmatched = sub.size();
  for (const json& e : super) {
    if (contains(values, sub, e)) --unmatched;
    if (unmatched == 0) return true;
  }
  return false;
}

bool object_subset(const Values& values, const json& super, const json& sub) {
  for (const auto& [key, sub_value] : sub.items()) {
    auto it = super.find(key);
    if (it == super.end()) return false;
    if (values.equal(*it, sub_value)) continue;
    if (it->is_object() && sub_value.is_object()) {
      if (!object_subset(values, *it, sub_value)) return false;
    } else if (values.is_set(*it) && values.is_set(sub_value)) {
      if (!set_subset(values, *it, sub_value)) return false;
    } else if (values.is_array(*it) && values.is_array(sub_value)) {
      if (!array_subset(values, *it, sub_value)) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<bool> subset(value_text::Value super, value_text::Value sub) {
  const Values values(super, sub);
  const json& a = super.json();
  const json& b = sub.json();
  if (a.is_object() && b.is_object()) return object_subset(values, a, b);
  if (values.is_set(a) && values.is_set(b)) return set_subset(values, a, b);
  if (values.is_array(a) && values.is_array(b)) return array_subset(values, a, b);
  if (values.is_array(a) && values.is_set(b)) return array_set_subset(values, a, b);
  return fail(
      "object.subset: both arguments object.subset must be of the same type or array and set");
}

Result<nlohmann::json> union_n(nlohmann::json::array_t) { return fail("not implemented"); }

}  // namespace virelantix::opawasm::builtins::impls::object
