/*
 * Reads and shows a ResourceNotFoundError body. read_json binds the three camel-case JSON keys to
 * the struct's fields through read_record. debug_form lists the same values under snake-case names
 * for debug output.
 */
#include "models/resource_not_found_error.h"

#include "models/json_io.h"

namespace virelantix::models {

json::Read read_json(json::In& in, ResourceNotFoundError& out) {
  return json::read_record(
      in, "ResourceNotFoundError",
      {json::field("resourceType", out.resource_type), json::field("identifier", out.identifier),
       json::field("message", out.message)});
}

// Debug names are the C++ field names, unlike the JSON keys read above.
std::string debug_form(const ResourceNotFoundError& value) {
  return json::debug_record("ResourceNotFoundError", {{"resource_type", value.resource_type},
                                                      {"identifier", value.identifier},
                                                      {"message", value.message}});
}

}  // namespace virelantix::models
