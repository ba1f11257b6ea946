#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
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

// "json.patch": `object` with the operations of `patch` applied in order.
// A patch that cannot be applied fails the call (no partial result is ever
// returned); the message names the failing operation by its index.
Result<nlohmann::json> patch(nlohmann::json object, PatchDocument patch);

// Not offered: each fails with "not implemented".
// "json.marshal_with_options"
Result<std::string> marshal_with_options(nlohmann::json x, nlohmann::json::object_t opts);
// "json.match_schema": the document and the schema each as a text or a value
Result<std::tuple<bool, nlohmann::json::array_t>> match_schema(nlohmann::json document,
                                                               nlohmann::json schema);
// "json.verify_schema": [valid, null or the reason]
Result<std::tuple<bool, nlohmann::json>> verify_schema(nlohmann::json schema);

}  // namespace virelantix::opawasm::builtins::impls::json
