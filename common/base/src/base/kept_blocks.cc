#include "base/kept_blocks.h"

#include <sys/mman.h>

#include <cstdint>
#include <map>
#include <mutex>

#include "base/pages.h"

namespace virelantix::base {

namespace {

// A block is a private anonymous mapping whose first kHead bytes hold its
// length; the caller's bytes follow.
constexpr size_t kHead = 64;

struct Mapping {
  void* start = nullptr;
  size_t length = 0;
};

class Blocks {
 public:
  static Blocks& instance() {
    // Never destroyed: blocks may come back while the process exits.
    static Blocks* const blocks = new Blocks;
    return *blocks;
  }

  // A free mapping of `length` bytes or more but at most twice that, the
  // smallest there is; none when none fits or the lock is taken.
  Mapping take(size_t length) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return {};
    const auto found = free_.lower_bound(length);
    if (found == free_.end() || found->first / 2 > length) return {};
    const Mapping m{found->second, found->first};
    free_.erase(found);
    held_ -= m.length;
    return m;
  }

  // Keeps `m` when there is room for it; false when the caller must unmap it.
  bool keep(Mapping m) noexcept {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || m.length > kKeptBlocks - held_) return false;
    try {
      free_.emplace(m.length, m.start);
    } catch (...) {
      return false;
    }
    held_ += m.length;
    return true;
  }

  size_t held() noexcept {
    std::unique_lock lock(mutex_, std::try_to_lock);
    return lock.owns_lock() ? held_ : 0;
  }

 private:
  std::mutex mutex_;
  std::multimap<size_t, void*> free_;  // by length
  size_t held_ = 0;
};

}  // namespace

void* take_block(size_t bytes) noexcept {
  const size_t page = page_size();
  if (bytes > SIZE_MAX - kHead - page) return nullptr;
  const size_t length = (bytes + kHead + page - 1) / page * page;
  Mapping m = Blocks::instance().take(length);
  if (m.start == nullptr) {
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    m = Mapping{p, length};
  }
  *static_cast<size_t*>(m.start) = m.length;
  return static_cast<uint8_t*>(m.start) + kHead;
}

void give_block(void* p) noexcept {
  if (p == nullptr) return;
  void* start = static_cast<uint8_t*>(p) - kHead;
  const Mapping m{start, *static_cast<const size_t*>(start)};
  if (!Blocks::instance().keep(m)) ::munmap(m.start, m.length);
}

size_t kept_block_bytes() noexcept { return Blocks::instance().held(); }

}  // namespace virelantix::base
