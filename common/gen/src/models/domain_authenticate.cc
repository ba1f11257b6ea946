/*
 * Writes the authentication request body as a JSON object holding only the "token" string.
 */
#include "models/domain_authenticate.h"

#include "models/json_io.h"

namespace virelantix::models {

void write_json(JsonWriter& w, const DomainAuthenticate& value) {
  w.begin_object();
  w.member("token", value.token);
  w.end_object();
}

}  // namespace virelantix::models
