/*
 * Reads a Mode from JSON text by passing read_enum the accepted names "sync" and "async", in the
 * order of Mode's enumerators.
 */
#include "models/mode.h"

#include "models/json_io.h"

namespace virelantix::models {

json::Read read_json(json::In& in, Mode& out) {
  return json::read_enum(in, {"sync", "async"}, out);
}

}  // namespace virelantix::models
