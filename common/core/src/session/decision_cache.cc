/*
 * Implements the decision cache's bookkeeping. Each Partition owns a Shard whose list keeps its
 * entries most recently used first and whose map finds them by a view of their key. The shared
 * Order list links every entry of every shard in session-wide recency. Each lookup, insertion and
 * eviction runs under the cache's one mutex and updates both lists together, so the shard and
 * cache totals stay in step. Destroying or move-assigning a Partition calls drop, which unlinks
 * its entries from the session order and subtracts their totals.
 */
#include "session/decision_cache.h"

#include <list>
#include <unordered_map>
#include <utility>

namespace virelantix::session {

// An entry lives in its shard's list (which owns it) and is linked from the
// session's list; the shard's index maps a view of `key` to it.
struct DecisionCache::Entry {
  std::string key;
  PolicyDecision decision;
  // Back-pointer used when the session order evicts this entry, to reach the shard whose index,
  // list and byte count must shrink.
  Shard* shard;
  // This entry's node in the session order, so it can be spliced or erased there without a search.
  std::list<Entry*>::iterator in_session;
};

struct DecisionCache::Shard {
  std::list<Entry> entries;  // most recently used first
  // The keys are views into Entry::key. List nodes never move, so a view stays valid until its
  // entry is erased, and evict_last erases the map entry before the list node.
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index;
  size_t bytes = 0;
};

struct DecisionCache::Order {
  std::list<Entry*> entries;  // most recently used first
};

namespace {

// A 100-byte key costs 100 + 192 = 292 bytes.
size_t charge(const std::string& key) { return key.size() + DecisionCache::kEntryOverhead; }

}  // namespace

DecisionCache::DecisionCache(Limits limits) : limits_(limits), order_(std::make_unique<Order>()) {}

DecisionCache::~DecisionCache() = default;

DecisionCache::Partition DecisionCache::partition(std::shared_ptr<DecisionCache> cache) {
  return Partition(std::move(cache), std::make_unique<Shard>());
}

size_t DecisionCache::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

size_t DecisionCache::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::optional<PolicyDecision> DecisionCache::get(Shard& shard, std::string_view key) {
  std::lock_guard lock(mutex_);
  auto found = shard.index.find(key);
  if (found == shard.index.end()) return std::nullopt;
  auto entry = found->second;
  // splice relinks the node without copying it, so the index's iterator and key view stay valid.
  shard.entries.splice(shard.entries.begin(), shard.entries, entry);
  order_->entries.splice(order_->entries.begin(), order_->entries, entry->in_session);
  return entry->decision;
}

void DecisionCache::evict_last(Shard* shard) {
  // Precondition: the chosen list is nonempty, which put's loops check before each call.
  Entry& last = shard ? shard->entries.back() : *order_->entries.back();
  Shard& owner = *last.shard;
  const size_t cost = charge(last.key);
  // The cost is read first, because erasing the node frees the string that both the cost and the
  // index key come from.
  auto found = owner.index.find(last.key);
  const auto node = found->second;
  owner.index.erase(found);
  order_->entries.erase(node->in_session);
  owner.entries.erase(node);
  owner.bytes -= cost;
  bytes_ -= cost;
  --size_;
}

bool DecisionCache::put(Shard& shard, std::string key, PolicyDecision decision) {
  const size_t cost = charge(key);
  // This is checked before the lock and before any eviction, so a refused key evicts nothing. With
  // max_key_bytes 1024, a 1023-byte key passes and a 1024-byte one is refused.
  if (key.size() >= limits_.max_key_bytes || limits_.entries_per_engine == 0 ||
      cost > limits_.bytes_per_engine || cost > limits_.bytes_per_session)
    return false;
  std::lock_guard lock(mutex_);
  // A replaced decision keeps its key, so its charge is unchanged and nothing is evicted.
  if (auto found = shard.index.find(key); found != shard.index.end()) {
    auto entry = found->second;
    entry->decision = decision;
    shard.entries.splice(shard.entries.begin(), shard.entries, entry);
    order_->entries.splice(order_->entries.begin(), order_->entries, entry->in_session);
    return true;
  }
  // Engine limits are enforced first, then the session budget, which may evict from this shard or
  // from any other. Both loops stop on an empty list, but by then the earlier checks guarantee the
  // new entry fits.
  while (!shard.entries.empty() && (shard.entries.size() >= limits_.entries_per_engine ||
                                    shard.bytes + cost > limits_.bytes_per_engine))
    evict_last(&shard);
  while (!order_->entries.empty() && bytes_ + cost > limits_.bytes_per_session) evict_last(nullptr);

  shard.entries.push_front(Entry{std::move(key), decision, &shard, {}});
  Entry& entry = shard.entries.front();
  order_->entries.push_front(&entry);
  entry.in_session = order_->entries.begin();
  // The view is made from the stored key, since the parameter was moved from.
  shard.index.emplace(std::string_view(entry.key), shard.entries.begin());
  shard.bytes += cost;
  bytes_ += cost;
  ++size_;
  return true;
}

void DecisionCache::drop(Shard& shard) {
  std::lock_guard lock(mutex_);
  // Only the session-order links are removed here. The shard's own list and index go with the
  // Shard.
  for (const Entry& entry : shard.entries) order_->entries.erase(entry.in_session);
  bytes_ -= shard.bytes;
  size_ -= shard.entries.size();
  // The shard itself is freed by its Partition, outside the lock.
}

// ---------------------------------------------------------------- Partition

DecisionCache::Partition::Partition(std::shared_ptr<DecisionCache> cache,
                                    std::unique_ptr<Shard> shard)
    : cache_(std::move(cache)), shard_(std::move(shard)) {}

DecisionCache::Partition::Partition(Partition&&) noexcept = default;

DecisionCache::Partition& DecisionCache::Partition::operator=(Partition&& other) noexcept {
  if (this != &other) {
    // The current shard is dropped from its own cache before cache_ is replaced.
    if (shard_) cache_->drop(*shard_);
    cache_ = std::move(other.cache_);
    shard_ = std::move(other.shard_);
  }
  return *this;
}

DecisionCache::Partition::~Partition() {
  // A moved-from Partition has a null shard_ and drops nothing.
  if (shard_) cache_->drop(*shard_);
}

std::optional<PolicyDecision> DecisionCache::Partition::get(std::string_view key) {
  return cache_->get(*shard_, key);
}

bool DecisionCache::Partition::put(std::string key, PolicyDecision decision) {
  return cache_->put(*shard_, std::move(key), decision);
}

size_t DecisionCache::Partition::size() const {
  // The lock is needed because another Partition's put can evict from this shard through the
  // session order.
  std::lock_guard lock(cache_->mutex_);
  return shard_->entries.size();
}

size_t DecisionCache::Partition::bytes() const {
  std::lock_guard lock(cache_->mutex_);
  return shard_->bytes;
}

}  // namespace virelantix::session
