#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::json {

// One JSON Patch operation. `from` is used by move and copy only, `value` by
// add, replace and test only.
struct PatchOperation {
  enum class Op { kAdd, kRemove, kReplace, kMove, kCopy, kTest };
  Op op = Op::kAdd;
  std::string path;
  std::string from;
  nlohmann::json value;
};

// A JSON Patch document: a JSON array of operation objects, each with "op"
// (exactly "add", "remove", "replace", "move", "copy" or "test") and the
// members that operation needs ("path"; "from" for move and copy; "value" for
// add, replace and test). Other members are ignored.
struct PatchDocument {
  std::vector<PatchOperation> operations;

  static Result<PatchDocument> from_json(const nlohmann::json& j);
};

// A JSON value read from the argument's text with every number kept as it
// was spelled (the module writes a number from a Rego literal as the literal
// was written, and the reference writes it back unchanged). Nested at most
// builtins::json_io::kMaxDepth deep.
struct SpelledValue {
  enum class Kind { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  std::string text;  // a number's spelling, or a string's decoded bytes
  // An array's elements, or an object's member values under `keys` (the
  // same positions, sorted by key bytes).
  std::vector<SpelledValue> items;
  std::vector<std::string> keys;

  static Result<SpelledValue> from_json_text(std::string_view text);

  // Compact JSON text as the reference's encoder writes it (see
  // marshal_with_options).
  std::string go_json_text() const;
};

// "json.marshal_with_options": `x` as JSON text the way the reference's
// encoder writes it (object keys in byte order; "<", ">", "&", U+2028 and
// U+2029 written as six-character escapes). `opts` may hold "pretty" (a
// boolean), "indent" (a string, default one tab) and "prefix" (a string,
// default none); giving either string implies pretty unless "pretty" says
// otherwise. Pretty output
// puts every member and element on its own line, prefix first, indented by
// depth, and starts with the prefix too. Other keys or kinds fail.
Result<std::string> marshal_with_options(SpelledValue x, nlohmann::json opts);

// "json.verify_schema": [true, null] when `schema` (an object, or a string
// holding JSON) is a JSON Schema of draft 4, 6 or 7 that compiles, else
// [false, "jsonschema: <why>"]. The draft is the one "$schema" names; without
// one, draft 7, or draft 4 when the schema uses boolean exclusiveMinimum or
// exclusiveMaximum. References outside the schema are never fetched.
std::tuple<bool, nlohmann::json> verify_schema(nlohmann::json schema);

// Objects a built-in keeps for the rest of one evaluation (the evaluation
// context's object cache).
using ObjectCache = std::unordered_map<std::string, std::shared_ptr<void>>;

// "json.match_schema": [valid, errors] for `document` against `schema`, each
// an object or a string holding JSON. Every error is an object with "error"
// ("<field>: <desc>"), "type" (such as "invalid_type", "required"), "field"
// (the member path joined by ".", "(Root)" for the document itself) and
// "desc", in the reference validator's words. A schema that does not compile
// or an operand of another kind fails the call. Each distinct schema is
// compiled once per evaluation: the validator is kept in `cache` (when given)
// until the evaluation ends.
Result<std::tuple<bool, nlohmann::json>> match_schema_cached(ObjectCache* cache,
                                                             nlohmann::json document,
                                                             nlohmann::json schema);

template <class Ctx>
Result<std::tuple<bool, nlohmann::json>> match_schema(Ctx& ctx, nlohmann::json document,
                                                      nlohmann::json schema) {
  return match_schema_cached(&ctx.object_cache, std::move(document), std::move(schema));
}

// "json.patch": `object` with the operations of `patch` applied in order.
// A patch that cannot be applied fails the call (no partial result is ever
// returned); the message names the failing operation by its index.
Result<nlohmann::json> patch(nlohmann::json object, PatchDocument patch);

}  // namespace virelantix::opawasm::builtins::impls::json
