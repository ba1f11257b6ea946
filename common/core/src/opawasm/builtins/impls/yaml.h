#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::yaml {

// The value that "yaml.marshal" writes: a JSON value whose mappings keep
// their entries in the order in which they were read.
struct Value {
  enum class Kind { kNull, kBool, kUnsigned, kSigned, kFloat, kString, kSequence, kMapping };

  Kind kind = Kind::kNull;
  bool boolean = false;
  uint64_t unsigned_value = 0;
  int64_t signed_value = 0;
  double float_value = 0;
  std::string string;
  std::vector<Value> sequence;
  std::vector<std::pair<std::string, Value>> mapping;

  // Declared here, defined below the class: defining them implicitly inside
  // the class makes some compilers instantiate the mapping's element type
  // while Value is still incomplete.
  Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  // From an already-parsed JSON value. Its objects have lost the member order
  // of their text (members come in byte order) and any duplicate member.
  static Result<Value> from_json(const nlohmann::json& j);

  // From the argument's JSON text: mappings follow the member order of the
  // text, and an object that names a member twice fails with a message
  // beginning "duplicate entry ". Numbers read as the JSON reader reads them
  // (unsigned, negative signed, or floating-point).
  static Result<Value> from_json_text(std::string_view text);
};

inline Value::Value() = default;
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;

// "yaml.is_valid": whether `x` is exactly one YAML document that reads
// without error and whose mappings have no two equal keys.
bool is_valid(std::string x);

// "yaml.marshal": `x` as one block-style YAML document without document
// markers: 2-space indentation, Unicode written as is, no line folding.
Result<std::string> marshal(Value x);

// "yaml.unmarshal": the JSON value of the one YAML document in `x`. Fails with
// the reader's message (syntax error, more than one document, unknown anchor,
// recursion or repetition limit, or a node that has no JSON value).
Result<nlohmann::json> unmarshal(std::string x);

}  // namespace virelantix::opawasm::builtins::impls::yaml
