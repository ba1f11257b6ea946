/*
 * Reads the authentication answer, requiring a string "token" from an object or a one-element
 * array.
 */
#include "models/domain_authenticate_response.h"

#include "models/json_io.h"

namespace virelantix::models {

json::Read read_json(json::In& in, DomainAuthenticateResponse& out) {
  return json::read_record(in, "DomainAuthenticateResponse", {json::field("token", out.token)});
}

}  // namespace virelantix::models
