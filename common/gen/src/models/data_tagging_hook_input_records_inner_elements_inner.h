#pragma once

#include <string>

#include "models/json_record.h"

namespace virelantix::models {

// One cell of a tagging-hook call: its content as text and the column's name as "path".
struct DataTaggingHookInputRecordsInnerElementsInner {
  std::string content;  // "content"
  std::string path;     // "path"
};

void write_json(JsonWriter& w, const DataTaggingHookInputRecordsInnerElementsInner& value);

}  // namespace virelantix::models
