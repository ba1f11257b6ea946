#include "models/operation.h"

namespace virelantix::models {

void write_json(JsonWriter& w, Operation) { w.string("read"); }

}  // namespace virelantix::models
