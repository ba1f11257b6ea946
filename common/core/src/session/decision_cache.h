#pragma once

// The decisions that the policy engines of one session have taken, kept by
// the policy input text that decided them, within a byte budget.
//
// Each engine keeps its decisions in its own Partition, least recently used
// first out. Limits:
//   - per engine: `bytes_per_engine` bytes (and `entries_per_engine`
//     decisions, unbounded unless set);
//   - per session (every Partition of one DecisionCache): `bytes_per_session`;
//   - an input text of `max_key_bytes` bytes or more is never kept.
// A decision is charged the length of its input text plus kEntryOverhead.
// Keeping a decision first evicts the engine's own least recently used
// decisions until the engine is within its limits, then the least recently
// used decisions of the whole session, whichever engine they belong to,
// until the session is within its budget. So bytes() never exceeds
// `bytes_per_session`, and an engine that has not been used for a while
// gives its room to the ones in use.
//
// Each input text is stored once: the index holds views of the texts in the
// entries. A Partition's decisions go when the Partition (its engine) goes.
//
// Thread-safe: engines of one session are used on different threads at once
// (each under its own lock). The cache's lock is held only for the
// in-memory steps of one lookup or insertion, never while a policy runs.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace virelantix::session {

enum class PolicyDecision : uint8_t;

// By default only bytes bound the cache: a read whose spans cycle through
// many distinct inputs keeps them all while they fit, instead of falling off
// a cliff at a fixed count.
struct DecisionCacheLimits {
  size_t entries_per_engine = std::numeric_limits<size_t>::max();
  size_t bytes_per_engine = size_t{4} << 20;
  size_t bytes_per_session = size_t{32} << 20;
  size_t max_key_bytes = size_t{64} << 10;
};

class DecisionCache {
 public:
  using Limits = DecisionCacheLimits;

  // What one kept decision costs beyond its input text: its two list nodes,
  // its index node and bucket, and the allocator's rounding and headers of
  // those and of the text's own block (64-bit libstdc++ with glibc).
  static constexpr size_t kEntryOverhead = 192;

  class Partition;

  explicit DecisionCache(Limits limits = {});
  ~DecisionCache();
  DecisionCache(const DecisionCache&) = delete;
  DecisionCache& operator=(const DecisionCache&) = delete;

  // A new, empty share for one engine; it keeps `cache` alive.
  static Partition partition(std::shared_ptr<DecisionCache> cache);

  const Limits& limits() const { return limits_; }
  // Over every partition.
  size_t size() const;
  size_t bytes() const;

 private:
  struct Entry;
  struct Shard;

  std::optional<PolicyDecision> get(Shard& shard, std::string_view key);
  bool put(Shard& shard, std::string key, PolicyDecision decision);
  void drop(Shard& shard);
  // With mutex_ held: removes the least recently used entry of `shard`, or
  // of the session when `shard` is null.
  void evict_last(Shard* shard);

  const Limits limits_;
  mutable std::mutex mutex_;
  struct Order;
  std::unique_ptr<Order> order_;  // every entry, most recently used first
  size_t size_ = 0;
  size_t bytes_ = 0;
};

// One engine's decisions. Used by one thread at a time (under its engine's
// lock); movable, not copyable.
class DecisionCache::Partition {
 public:
  Partition(Partition&&) noexcept;
  Partition& operator=(Partition&&) noexcept;
  ~Partition();

  // The decision kept for `key`, now the most recently used.
  std::optional<PolicyDecision> get(std::string_view key);
  // Keeps `decision` for `key` (replacing an earlier one), evicting as the
  // limits require. False when the key alone is too long to keep.
  bool put(std::string key, PolicyDecision decision);

  size_t size() const;
  size_t bytes() const;

 private:
  friend class DecisionCache;
  Partition(std::shared_ptr<DecisionCache> cache, std::unique_ptr<Shard> shard);

  std::shared_ptr<DecisionCache> cache_;
  std::unique_ptr<Shard> shard_;
};

}  // namespace virelantix::session
