#pragma once

#include <string>

namespace virelantix::models {

// One cell of a tagging-hook call: its content as text and the column's name as "path".
struct DataTaggingHookInputRecordsInnerElementsInner {
  std::string content;  // "content"
  std::string path;     // "path"
};

}  // namespace virelantix::models
