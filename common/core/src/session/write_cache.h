#pragma once

// Reuse of create answers (data-key reuse).
//
// A write context may let one create answer (capsule id, data key, create
// token) seal several capsules for "keyReuseTTL" seconds. The write cache
// keeps each answer under (domain id, write-context name, capsule tags) and
// hands it out again, so capsules sealed under one answer share its capsule
// id and data key.
//
// Invariants:
// - Nonces are counted per data key for the whole process (session/nonces.h),
//   whichever answer brought the key: a (data key, nonce) pair is handed out
//   at most once, also when the service hands one key out twice.
// - An answer whose capsule id could not be written into a bundle is
//   refused and not kept: otherwise its capsule would be sealed and
//   reported, and the write would fail only at the export.
// - The key is structured: the tags enter it as sorted (type, name, value)
//   triples, so two different tag lists never share an answer. Source and
//   hook version are not part of it.
// - Expiry runs on the monotonic clock: a wall-clock step cannot extend
//   reuse.
// - The cache belongs to the process that filled it. In a child after
//   fork() it acts as empty, so parent and child never share an answer
//   (their nonces are kept apart by session/nonces.h; the rules after
//   fork(): session.h).
//
// Used through the session, one operation at a time. An entry does not
// change once it is made.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apis/configuration.h"
#include "base/lru_cache.h"
#include "capsule/capsule.h"
#include "models/capsule_create_response.h"
#include "models/tag.h"
#include "session/access.h"
#include "session/error.h"
#include "session/nonces.h"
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
  // Nothing when "dataKey" is not a key object: sealing refuses it before
  // any nonce is used.
  std::optional<DataKeyId> data_key;
  std::chrono::steady_clock::time_point expires_at;
  // Keeps the answer's data key remembered while the entry lives.
  SecretRegistry::Hold key_hold;
};

class WriteCache {
 public:
  // Capacity 0 gives a disabled cache: every call creates a capsule. Each
  // entry holds its data key in `secrets` (when given).
  explicit WriteCache(size_t capacity, std::shared_ptr<SecretRegistry> secrets = nullptr);

  // The key's tag part: (type, name, value) of every tag, sorted.
  static std::vector<WriteCacheTag> tag_key(const std::vector<models::Tag>& tags);

  // A create answer for (domain id, write context, tags) with the next
  // nonce of its data key: a cached answer while it lasts, else a new one
  // from domain_create_capsule (service_call). A client error becomes
  // OPAError "failed to create capsule: " + its text; a capsule id that is
  // not "ca-" + 22 base58 characters, APIError "Invalid capsule ID
  // received: ...".
  SessionResult<std::pair<models::CapsuleCreateResponse, capsule::Nonce>> create_capsule(
      const ServiceAccess& access, const std::string& domain_id, const std::string& write_context,
      const std::vector<models::Tag>& tags);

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
