#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::urlquery {

// The value of one name in the argument of "urlquery.encode_object": a single
// text or a list of texts. Read from JSON by trying a string first, then an
// array whose elements are all strings.
struct OneOrMany {
  std::variant<std::string, std::vector<std::string>> value;

  static Result<OneOrMany> from_json(const nlohmann::json& j);
};

// The argument of "urlquery.encode_object": names in ascending byte order.
struct QueryObject {
  std::map<std::string, OneOrMany> entries;

  static Result<QueryObject> from_json(const nlohmann::json& j);
};

// "urlquery.decode": percent-decoding of `x` ("+" stays "+"); fails with a
// UTF-8 text when the decoded bytes are not well-formed UTF-8.
Result<std::string> decode(std::string x);

// "urlquery.decode_object": an application/x-www-form-urlencoded query parsed
// into each name's values in order of occurrence. Never fails; ill-formed
// UTF-8 becomes U+FFFD.
std::map<std::string, std::vector<std::string>> decode_object(std::string x);

// "urlquery.encode": `x` serialised as an application/x-www-form-urlencoded
// component.
std::string encode(std::string x);

// "urlquery.encode_object": name=value pairs joined by "&", names in byte
// order, each of a name's texts in list order.
std::string encode_object(QueryObject x);

}  // namespace virelantix::opawasm::builtins::impls::urlquery
