/*
 * Reads the generic error body, requiring "traceID" then "message" as strings, and renders its
 * debug form under the member names trace_id and message.
 */
#include "models/error.h"

#include "models/json_io.h"

namespace virelantix::models {

json::Read read_json(json::In& in, Error& out) {
  return json::read_record(
      in, "Error", {json::field("traceID", out.trace_id), json::field("message", out.message)});
}

std::string debug_form(const Error& value) {
  return json::debug_record("Error", {{"trace_id", value.trace_id}, {"message", value.message}});
}

}  // namespace virelantix::models
