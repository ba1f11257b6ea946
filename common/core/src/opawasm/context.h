#pragma once

// The evaluation context: the state that built-in functions may consult while
// one policy evaluation runs (its start instant, a random source and a value
// cache that lives for one evaluation).
//
// The runtime, its built-in table and the built-in adapters are templates over
// the context type; `EvaluationContext` is the compile-time interface such a
// type satisfies. Nothing dispatches through a virtual table. `DefaultContext`
// is the one implementation the engine uses.
//
// Locking: a context holds no lock of its own. It is reached only while the
// owner of the runtime's built-in table holds that table's context mutex, so a
// built-in that takes the context reads and changes it freely.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "base/try.h"
#include "opawasm/builtins/json_io.h"
#include "opawasm/error.h"

namespace virelantix::opawasm {

// A UTC instant with nanosecond resolution.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

namespace internal {

// Compact JSON text of any value nlohmann can convert; a value that cannot be
// converted or written (e.g. a string that is not UTF-8) is an error value.
// A JSON value is written as it is, without a copy, its raw numbers with all
// their digits (builtins/json_io.h).
template <class K>
Result<std::string> compact_json_text(const K& key) {
  try {
    if constexpr (std::is_same_v<K, nlohmann::json>) {
      return builtins::json_io::dump(key);
    } else {
      return nlohmann::json(key).dump();
    }
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace internal

// The interface of an evaluation context. The cache operations are generic in
// their key and value types; the concept checks them with the key and value
// types that the built-ins actually use (a ("rand", text, bound) key and a
// signed 64-bit value).
template <class C>
concept EvaluationContext = requires(C& c, const C& cc,
                                     const std::tuple<std::string, std::string, int64_t>& key,
                                     int64_t value) {
  { c.evaluation_start() } -> std::same_as<void>;
  { cc.now() } -> std::same_as<UtcTime>;
  requires std::uniform_random_bit_generator<std::remove_reference_t<decltype(cc.get_rng())>>;
  { cc.template cache_get<int64_t>(key) } -> std::same_as<Result<std::optional<int64_t>>>;
  { c.cache_set(key, value) } -> std::same_as<Result<void>>;
};

class DefaultContext {
 public:
  // The per-thread generator handed out by get_rng().
  using Rng = std::mt19937_64;

  // Empty cache, clock at the Unix epoch.
  DefaultContext() = default;

  // Drops every cached value, clears the record of clock and generator use,
  // and stamps the evaluation's start from the system clock. Called once per
  // evaluation, before the module runs.
  void evaluation_start() {
    if (!value_cache.empty()) value_cache.clear();
    if (!object_cache.empty()) object_cache.clear();
    used_clock_or_rng_ = false;
    evaluation_clock =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }

  // The start instant of the current evaluation; never reads the clock, so
  // every built-in call within one evaluation sees the same instant.
  UtcTime now() const {
    used_clock_or_rng_ = true;
    return evaluation_clock;
  }

  // The calling thread's generator, seeded once per thread from the operating
  // system.
  Rng& get_rng() const {
    used_clock_or_rng_ = true;
    thread_local Rng rng = [] {
      std::random_device rd;
      std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
      return Rng(seq);
    }();
    return rng;
  }

  // Looks `key` up by its compact JSON text. Absent (or a stored null) gives
  // no value; a stored value that does not read as V is an error, and the
  // entry stays as it is.
  template <class V, class K>
  Result<std::optional<V>> cache_get(const K& key) const {
    VLX_ASSIGN_OR_RETURN(std::string text, internal::compact_json_text(key));
    auto it = value_cache.find(text);
    if (it == value_cache.end() || it->second.is_null()) return std::optional<V>{};
    try {
      return std::optional<V>(it->second.template get<V>());
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  }

  // Stores `value` under the compact JSON text of `key`, replacing any value
  // stored there. On failure the cache is unchanged.
  template <class K, class V>
  Result<void> cache_set(const K& key, const V& value) {
    VLX_ASSIGN_OR_RETURN(std::string text, internal::compact_json_text(key));
    nlohmann::json converted;
    try {
      converted = value;
    } catch (const std::exception& e) {
      return fail(e.what());
    }
    value_cache.insert_or_assign(std::move(text), std::move(converted));
    return {};
  }

  // True when the evaluation under way has asked for the instant (now()) or
  // the generator (get_rng()), as "time.now_ns" and "rand.intn" do: its
  // result then depends on when it ran or on chance, and must not be reused
  // for a later evaluation of the same input.
  bool used_clock_or_rng() const { return used_clock_or_rng_; }

  // Compact JSON key text to cached value; emptied at every evaluation start.
  std::unordered_map<std::string, nlohmann::json> value_cache;
  // Objects that a built-in builds from its arguments and reuses for the
  // rest of the evaluation (a compiled JSON Schema). Each key starts with the
  // owning built-in's name, so that no owner reads another's object as its
  // own type; each owner bounds what it keeps. Emptied with the value cache.
  std::unordered_map<std::string, std::shared_ptr<void>> object_cache;
  // Start instant of the current evaluation (the epoch before the first).
  UtcTime evaluation_clock{};

 private:
  mutable bool used_clock_or_rng_ = false;
};

static_assert(EvaluationContext<DefaultContext>);

}  // namespace virelantix::opawasm
