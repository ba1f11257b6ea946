/*
 * Operation has only Read, so the value is ignored and "read" is always written.
 */
#include "models/operation.h"

#include "models/json_io.h"

namespace virelantix::models {

void write_json(JsonWriter& w, Operation) { w.string("read"); }

}  // namespace virelantix::models
