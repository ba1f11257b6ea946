#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <tuple>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::graphql {

// GraphQL documents: not offered by this engine. Each function below accepts
// its arguments like any built-in and then fails with "not implemented".

// "graphql.is_valid"
Result<bool> is_valid(std::string query, std::string schema);
// "graphql.parse"
Result<std::tuple<nlohmann::json, nlohmann::json>> parse(std::string query, std::string schema);
// "graphql.parse_and_verify"
Result<std::tuple<bool, nlohmann::json, nlohmann::json>> parse_and_verify(std::string query,
                                                                          std::string schema);
// "graphql.parse_query"
Result<nlohmann::json> parse_query(std::string query);
// "graphql.parse_schema"
Result<nlohmann::json> parse_schema(std::string schema);
// "graphql.schema_is_valid": the schema as a text or as its parsed object
Result<bool> schema_is_valid(nlohmann::json schema);

}  // namespace virelantix::opawasm::builtins::impls::graphql
