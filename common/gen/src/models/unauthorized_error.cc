/*
 * Reads an UnauthorizedError through json::read_record, with message as its only key, and builds
 * its debug form from that same key.
 */
#include "models/unauthorized_error.h"

#include "models/json_io.h"

namespace virelantix::models {

json::Read read_json(json::In& in, UnauthorizedError& out) {
  return json::read_record(in, "UnauthorizedError", {json::field("message", out.message)});
}

std::string debug_form(const UnauthorizedError& value) {
  return json::debug_record("UnauthorizedError", {{"message", value.message}});
}

}  // namespace virelantix::models
