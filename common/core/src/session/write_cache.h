#pragma once

// Reuse of create answers (data-key reuse).
//
// A write context may let one create answer (capsule id, data key, create
// token) seal several capsules for "keyReuseTTL" seconds. The write cache
// keeps each answer under (domain id, write-context name, capsule tags) and
// hands it out again with the next nonce, so capsules sealed under one
// answer share its capsule id and data key but never a nonce.
//
// Invariants:
// - A (data key, nonce) pair is handed out at most once. The nonce is a
//   12-byte big-endian counter from zero; an entry whose counter would wrap
//   is dropped instead.
// - The key is structured: the tags enter it as sorted (type, name, value)
//   triples, so two different tag lists never share an answer. Source and
//   hook version are not part of it.
// - Expiry runs on the monotonic clock: a wall-clock step cannot extend
//   reuse.
// - The cache belongs to the process that filled it. In a child after
//   fork() it acts as empty, so parent and child never seal under one
//   (data key, nonce) pair.
//
// Used through the session, one operation at a time; each entry also has
// its own lock, held only for the expiry check and the nonce step.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "apis/configuration.h"
#include "base/lru_cache.h"
#include "capsule/capsule.h"
#include "models/capsule_create_response.h"
#include "models/tag.h"
#include "session/error.h"
#include "session/secrets.h"

namespace virelantix::session {

// One capsule tag as it enters the key.
struct WriteCacheTag {
  models::TagTypeField type;
  std::string name;
  std::string value;
  friend auto operator<=>(const WriteCacheTag&, const WriteCacheTag&) = default;
};

struct WriteCacheKey {
  std::string domain_id;
  // As passed in; capsule creation passes the domain-qualified name.
  std::string write_context;
  // Sorted; duplicates kept.
  std::vector<WriteCacheTag> tags;
  friend bool operator==(const WriteCacheKey&, const WriteCacheKey&) = default;
};

struct WriteCacheKeyHash {
  size_t operator()(const WriteCacheKey& key) const;
};

struct WriteCacheValue {
  models::CapsuleCreateResponse response;
  capsule::Nonce nonce{};
  std::chrono::steady_clock::time_point expires_at;
  std::mutex lock;
  // Keeps the answer's data key remembered while the entry lives.
  SecretRegistry::Hold key_hold;

  // Adds one to the big-endian nonce; true when it wrapped to zero.
  bool increment_nonce();
};

class WriteCache {
 public:
  // Capacity 0 gives a disabled cache: every call creates a capsule. Each
  // entry holds its data key in `secrets` (when given).
  explicit WriteCache(size_t capacity, std::shared_ptr<SecretRegistry> secrets = nullptr);

  // The key's tag part: (type, name, value) of every tag, sorted.
  static std::vector<WriteCacheTag> tag_key(const std::vector<models::Tag>& tags);

  // A create answer for (domain id, write context, tags) with its nonce:
  // a cached one with the next nonce while it lasts, else a new one from
  // domain_create_capsule (15-second limit) with nonce zero. A client error
  // becomes OPAError "failed to create capsule: " + its text.
  SessionResult<std::pair<models::CapsuleCreateResponse, capsule::Nonce>> create_capsule(
      const apis::Configuration& configuration, const std::string& domain_id,
      const std::string& write_context, const std::vector<models::Tag>& tags);

  size_t size();
  // The entry under `key`, without counting as a use (tests).
  std::shared_ptr<WriteCacheValue> peek(const WriteCacheKey& key);

 private:
  // Forgets entries that another process filled.
  void claim_for_this_process();

  bool enabled_;
  std::shared_ptr<SecretRegistry> secrets_;
  base::LruCache<WriteCacheKey, std::shared_ptr<WriteCacheValue>, WriteCacheKeyHash> cache_;
  pid_t owner_;
};

}  // namespace virelantix::session
