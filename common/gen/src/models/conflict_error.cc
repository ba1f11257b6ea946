/*
 * Reads a conflict error from JSON via json::read_record and renders it for debugging with
 * json::debug_record, which labels the fields by their C++ names, not the JSON keys.
 */
#include "models/conflict_error.h"

#include "models/json_io.h"

namespace virelantix::models {

json::Read read_json(json::In& in, ConflictError& out) {
  return json::read_record(
      in, "ConflictError",
      {json::field("resourceType", out.resource_type), json::field("identifier", out.identifier),
       json::field("message", out.message)});
}

std::string debug_form(const ConflictError& value) {
  return json::debug_record("ConflictError", {{"resource_type", value.resource_type},
                                              {"identifier", value.identifier},
                                              {"message", value.message}});
}

}  // namespace virelantix::models
