/*
 * Reads and shows a ResourceExhaustedError body. read_json binds its three camel-case JSON keys to
 * the struct's fields through read_record. debug_form gives the same three values under snake-case
 * names as a debug text.
 */
#include "models/resource_exhausted_error.h"

#include "models/json_io.h"

namespace virelantix::models {

json::Read read_json(json::In& in, ResourceExhaustedError& out) {
  return json::read_record(
      in, "ResourceExhaustedError",
      {json::field("resourceType", out.resource_type), json::field("identifier", out.identifier),
       json::field("message", out.message)});
}

// The debug names follow the C++ fields, not the JSON keys, so resourceType appears as
// resource_type.
std::string debug_form(const ResourceExhaustedError& value) {
  return json::debug_record("ResourceExhaustedError", {{"resource_type", value.resource_type},
                                                       {"identifier", value.identifier},
                                                       {"message", value.message}});
}

}  // namespace virelantix::models
