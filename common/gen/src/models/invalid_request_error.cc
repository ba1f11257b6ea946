/*
 * Reads the invalid-request error body, requiring a string "field" and a string "message" (object
 * keys in any order, or a two-element array in that order), and renders its debug form.
 */
#include "models/invalid_request_error.h"

#include "models/json_io.h"

namespace virelantix::models {

json::Read read_json(json::In& in, InvalidRequestError& out) {
  return json::read_record(in, "InvalidRequestError",
                           {json::field("field", out.field), json::field("message", out.message)});
}

std::string debug_form(const InvalidRequestError& value) {
  return json::debug_record("InvalidRequestError",
                            {{"field", value.field}, {"message", value.message}});
}

}  // namespace virelantix::models
