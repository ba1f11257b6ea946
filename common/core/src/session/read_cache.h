#pragma once

// The session's cache of capsule-open answers with the policy engine built
// from each answer's policy module, kept for the "keyCacheTTL" seconds that
// the read context allows (absent or 0: never served again; negative:
// already stale). Entries age on a monotonic clock, so a change of the
// system clock neither revives nor kills them.
//
// Key: (domain id, capsule id, read-context name exactly as sent). Capsules
// sealed under one reused create answer share a capsule id, so within one
// bundle they are opened by one service call and share one engine.
//
// Not thread-safe: its owner, the session, serves one operation at a time.
// The engines are shared with opened bundles and used under their own lock.
// Every engine it builds keeps its decisions in the one DecisionCache of the
// read cache, so the session's decisions stay within one byte budget.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "apis/configuration.h"
#include "base/lru_cache.h"
#include "models/capsule_open_request.h"
#include "models/capsule_open_response.h"
#include "session/access.h"
#include "session/error.h"
#include "session/policy_engine.h"
#include "session/secrets.h"

namespace virelantix::session {

struct ReadCacheKey {
  std::string domain_id;
  std::string capsule_id;
  std::string read_context;
  friend bool operator==(const ReadCacheKey&, const ReadCacheKey&) = default;
};

struct ReadCacheKeyHash {
  size_t operator()(const ReadCacheKey& k) const;
};

struct ReadCacheValue {
  models::CapsuleOpenResponse response;
  PolicyEngineHandle policy_engine;
  std::chrono::steady_clock::time_point expires_at;
  // Keeps the answer's decryption key remembered while the entry lives.
  SecretRegistry::Hold key_hold;
};

// What opening one capsule gives: the answer and the engine of its policy.
struct OpenedAnswer {
  models::CapsuleOpenResponse response;
  PolicyEngineHandle policy_engine;
};

class ReadCache {
 public:
  // Capacity 0 turns the cache off: every open goes to the service. Error
  // answers are scrubbed of `secrets` (when given) before they are cut, and
  // each entry holds its decryption key there.
  explicit ReadCache(size_t capacity, std::shared_ptr<SecretRegistry> secrets = nullptr);

  // The open answer for one capsule, from the cache while its entry lasts,
  // else from the service (domain_open_capsule through service_call, which
  // asks once more when the refusal came after the token ran out) with a
  // newly built engine. Nothing when the service refused the capsule
  // (status 401); nothing is cached then. Errors:
  //   OPAError "domain_open_capsule timed out"
  //   APIError "open request failed (<status>): <body>" (cause Integrity
  //     when a 400 names the key data the bundle carries)
  //   APIError "unknown error opening capsule: <client error>"
  //   Base64Error "Failed to decode policy bundle: <reason>"
  //   OPAError from building the engine (PolicyEngine::create)
  SessionResult<std::optional<OpenedAnswer>> open_capsule(
      const ServiceAccess& access, const std::string& domain_id, const std::string& capsule_id,
      const std::string& read_context, const models::CapsuleOpenRequest& request);

  bool enabled() const { return cache_.has_value(); }
  size_t size() const { return cache_ ? cache_->size() : 0; }
  const DecisionCache& decisions() const { return *decisions_; }

  // The clock that entries age on; tests replace it.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  void set_clock(Clock clock) { clock_ = std::move(clock); }

 private:
  std::optional<base::LruCache<ReadCacheKey, ReadCacheValue, ReadCacheKeyHash>> cache_;
  std::shared_ptr<DecisionCache> decisions_ = std::make_shared<DecisionCache>();
  std::shared_ptr<SecretRegistry> secrets_;
  Clock clock_ = [] { return std::chrono::steady_clock::now(); };
};

}  // namespace virelantix::session
