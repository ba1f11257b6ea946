/*
 * Each GraphQL built-in here takes its arguments and returns the error "not implemented", whatever
 * they hold.
 */
#include "opawasm/builtins/impls/graphql.h"

namespace virelantix::opawasm::builtins::impls::graphql {

Result<bool> is_valid(std::string, std::string) { return fail("not implemented"); }

Result<std::tuple<nlohmann::json, nlohmann::json>> parse(std::string, std::string) {
  return fail("not implemented");
}

// The tuple result types only match the declarations; none of these functions ever builds a value.
Result<std::tuple<bool, nlohmann::json, nlohmann::json>> parse_and_verify(std::string,
                                                                          std::string) {
  return fail("not implemented");
}

Result<nlohmann::json> parse_query(std::string) { return fail("not implemented"); }

Result<nlohmann::json> parse_schema(std::string) { return fail("not implemented"); }

Result<bool> schema_is_valid(nlohmann::json) { return fail("not implemented"); }

}  // namespace virelantix::opawasm::builtins::impls::graphql
