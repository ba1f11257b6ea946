#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace virelantix::base {

// A map of fixed capacity that forgets its least recently used entry when a
// new key would exceed the capacity. `get` and `get_mut` count as a use;
// `peek` does not. Capacity 0 holds nothing. Not thread-safe: callers lock.
template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class LruCache {
 public:
  explicit LruCache(size_t capacity) : capacity_(capacity) {}

  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;
  LruCache(LruCache&&) = default;
  LruCache& operator=(LruCache&&) = default;

  size_t capacity() const { return capacity_; }
  size_t size() const { return index_.size(); }

  // The value under `key`, marked most recently used; nullptr when absent.
  const V* get(const K& key) { return get_mut(key); }
  V* get_mut(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }
  const V* peek(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }

  // Puts `value` under `key` as the most recently used entry. Returns the
  // entry that made room (the old value of `key`, or the evicted least
  // recently used entry), so that the caller decides when it is destroyed.
  std::optional<std::pair<K, V>> put(K key, V value) {
    if (capacity_ == 0) return std::pair<K, V>(std::move(key), std::move(value));
    auto it = index_.find(key);
    if (it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      std::pair<K, V> old(it->second->first, std::move(it->second->second));
      it->second->second = std::move(value);
      return old;
    }
    std::optional<std::pair<K, V>> evicted;
    if (index_.size() >= capacity_) {
      auto last = std::prev(order_.end());
      index_.erase(last->first);
      evicted.emplace(std::move(last->first), std::move(last->second));
      order_.erase(last);
    }
    order_.emplace_front(std::move(key), std::move(value));
    index_.emplace(order_.front().first, order_.begin());
    return evicted;
  }

  // Removes and returns the value under `key`.
  std::optional<V> remove(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    std::optional<V> value(std::move(it->second->second));
    order_.erase(it->second);
    index_.erase(it);
    return value;
  }

  // Removes every entry; the values are returned in most-recent-first order
  // so that their destruction can happen outside the caller's lock.
  std::list<std::pair<K, V>> take_all() {
    index_.clear();
    return std::exchange(order_, {});
  }

  // Visits entries from most to least recently used.
  template <class F>
  void for_each(F&& f) {
    for (auto& [k, v] : order_) f(k, v);
  }

 private:
  using Order = std::list<std::pair<K, V>>;
  size_t capacity_;
  Order order_;
  std::unordered_map<K, typename Order::iterator, Hash, Eq> index_;
};

}  // namespace virelantix::base
