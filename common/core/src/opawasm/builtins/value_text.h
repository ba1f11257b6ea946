#pragma once

// A policy value as the module writes it for a built-in's argument
// ("opa_value_dump"): JSON, but for sets and object keys that are not
// strings, which JSON cannot hold:
//   {1, "a"}      a set (its elements in the module's hash order)
//   set()         the empty set ({} is the empty object)
//   {1: "a"}      an object with a key that is no string
// and ", " and ": " between the items. Every JSON text is such a text with the
// same meaning.
//
// Built-ins take JSON: a set reaches them as the array of its elements in the
// policy language's value order (builtins/value_order.h), as the language
// itself iterates a set, and a key that is no string as its compact JSON
// text. A parameter of type Value keeps the sets apart from the arrays.

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_set>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::value_text {

// `text` itself when it holds no set and no key that is no string, else its
// JSON form, written into `scratch`. Fails as json_io::parse does on a text
// that is neither.
Result<std::string_view> as_json(std::string_view text, std::string& scratch);

// The JSON form of a value text as as_json gives it, built: sets as sorted
// arrays, raw numbers (builtins/json_io.h) kept exactly. A text with no set
// but a set around all of it (an evaluation's result set of one) is read by
// the JSON reader alone, which gives up once `deadline` has passed.
Result<nlohmann::json> to_json(std::string_view text,
                               std::chrono::steady_clock::time_point deadline);

// An argument with its sets told apart from its arrays: `json()` is the
// argument's JSON form as above, and is_set says which of its arrays were
// sets. Reads any JSON text as well (with no sets).
class Value {
 public:
  static Result<Value> from_value_text(std::string_view text);

  const nlohmann::json& json() const { return *root_; }
  // `node` is `json()` or a value inside it.
  bool is_set(const nlohmann::json& node) const { return sets_.count(&node) != 0; }

 private:
  // The tree is never changed once read, so its nodes keep their addresses.
  std::unique_ptr<const nlohmann::json> root_;
  std::unordered_set<const nlohmann::json*> sets_;
};

}  // namespace virelantix::opawasm::builtins::value_text
