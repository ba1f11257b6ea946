#pragma once

#include <cstddef>

namespace virelantix::session {

// Placeholder until the cache lands.
class ReadCache {
 public:
  explicit ReadCache(size_t capacity) : capacity_(capacity) {}

 private:
  size_t capacity_;
};

}  // namespace virelantix::session
