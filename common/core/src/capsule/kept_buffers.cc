#include <algorithm>
#include <mutex>
#include <vector>

#include "capsule/capsule.h"

namespace virelantix::capsule {

namespace {

class KeptBuffers {
 public:
  static KeptBuffers& instance() {
    // Never destroyed: buffers may come back while the process exits.
    static KeptBuffers* const buffers = new KeptBuffers;
    return *buffers;
  }

  // The free buffer with the most room, or a new one.
  std::shared_ptr<Bytes> take() {
    std::unique_ptr<Bytes> buffer;
    if (std::unique_lock lock(mutex_, std::try_to_lock); lock.owns_lock() && !free_.empty()) {
      auto largest = std::max_element(free_.begin(), free_.end(), [](const auto& a, const auto& b) {
        return a->capacity() < b->capacity();
      });
      buffer = std::move(*largest);
      free_.erase(largest);
      held_ -= buffer->capacity();
    }
    if (!buffer) buffer = std::make_unique<Bytes>();
    return {buffer.release(), [](Bytes* b) { instance().give_back(b); }};
  }

 private:
  // Keeps the buffer if the free ones have room for it, once smaller free
  // buffers are let go for it where that makes room: a larger buffer serves
  // every capsule a smaller one does (the last, short capsule of a table
  // would otherwise hold room that the table's next read needs for one of
  // its full-size capsules).
  void give_back(Bytes* b) noexcept {
    std::unique_ptr<Bytes> buffer(b);
    const size_t size = buffer->capacity();
    if (size == 0) return;
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    if (held_ + size > kKeptBuffers) {
      size_t smaller = 0;
      for (const auto& kept : free_) smaller += kept->capacity() < size ? kept->capacity() : 0;
      if (held_ - smaller + size > kKeptBuffers) return;
      std::sort(free_.begin(), free_.end(),
                [](const auto& x, const auto& y) { return x->capacity() < y->capacity(); });
      size_t dropped = 0;
      while (held_ + size > kKeptBuffers) held_ -= free_[dropped++]->capacity();
      free_.erase(free_.begin(), free_.begin() + static_cast<std::ptrdiff_t>(dropped));
    }
    try {
      free_.push_back(std::move(buffer));
      held_ += size;
    } catch (...) {
      // Out of memory: the buffer is freed.
    }
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<Bytes>> free_;
  size_t held_ = 0;  // the free buffers' capacity
};

}  // namespace

std::shared_ptr<Bytes> kept_buffer(uint64_t size) {
  if (size > kKeptBuffers) return std::make_shared<Bytes>();
  std::shared_ptr<Bytes> buffer = KeptBuffers::instance().take();
  if (buffer->capacity() < size) {
    constexpr uint64_t kStep = uint64_t{1} << 20;
    const uint64_t room =
        std::min<uint64_t>(kKeptBuffers, (size + size / 32 + kStep - 1) / kStep * kStep);
    buffer->clear();
    buffer->reserve(static_cast<size_t>(room));
  }
  return buffer;
}

}  // namespace virelantix::capsule
