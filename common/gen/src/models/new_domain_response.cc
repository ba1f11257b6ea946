/*
 * Reads a domain-creation answer through read_record under the name NewDomainResponse, binding the
 * "id" and "apiKey" keys to the struct's two fields.
 */
#include "models/new_domain_response.h"

#include "models/json_io.h"

namespace virelantix::models {

json::Read read_json(json::In& in, NewDomainResponse& out) {
  return json::read_record(in, "NewDomainResponse",
                           {json::field("id", out.id), json::field("apiKey", out.api_key)});
}

}  // namespace virelantix::models
