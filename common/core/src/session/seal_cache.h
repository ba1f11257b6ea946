#pragma once

// Seal reports: after a capsule is sealed the service is told
// (domain_seal_capsule) with the capsule tags, the span-tag summary, the
// ciphertext size and the create token.
//
// A report is sent at once, or, when the write defers sealing, merged with
// the other reports of its (domain id, capsule id, create token), which
// share one reused create answer, and sent by one background thread per
// such key. The cache holds 10 keys; the least recently used one is evicted
// when an eleventh arrives.
//
// No report is lost silently:
// - every send keeps its error. A failed deferred send is returned by the
//   next seal of that key (once: it does not fail later seals), or, when
//   the entry is dropped, printed as one line on standard output:
//   "error handling tail seal event: " + the error's text form;
// - dropping an entry (eviction, the cache's end) first sends what is
//   pending and waits for it, then reports the first error;
// - a background send that ends abnormally is an error like any other.
//
// In a child after fork() the parent's entries are forgotten unsent (the
// parent sends them), and their threads, which do not exist in the child,
// are never joined (the rules after fork(): session.h).
//
// An entry sends under its own copy of the settings, taken when it was made.
// When the service refuses a send because that copy's token ran out, the
// entry renews its copy itself (session/access.h) on its sending thread:
// the session's own token is never touched from there, and no call of the
// session waits for that authentication (60-second limit); only dropping
// the entry does, as it waits for every send.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apis/configuration.h"
#include "base/lru_cache.h"
#include "models/capsule_seal_request.h"
#include "session/access.h"
#include "session/error.h"
#include "session/secrets.h"

namespace virelantix::session {

// Sends one report: (settings, domain id, capsule id, create token,
// report).
using SealInvoker =
    std::function<SessionResult<void>(const ServiceAccess&, const std::string&, const std::string&,
                                      const std::string&, models::CapsuleSealRequest)>;

// Puts the create token into the report and calls domain_seal_capsule
// (service_call: 15-second limit, renewal of an expired token). A client
// error becomes APIError "invoke seal error: " + its debug form, an error
// answer scrubbed of `secrets` (when given) before it is cut.
SessionResult<void> invoke_request(const ServiceAccess& access, const std::string& domain_id,
                                   const std::string& capsule_id, const std::string& create_token,
                                   models::CapsuleSealRequest report,
                                   const SecretRegistry* secrets = nullptr);

// Merge rules of deferred reports, applied in incoming order. A unique tag
// equal (all five fields) to an existing one adds its occurrences to the
// first such entry, else it is appended; an elided name equal to an
// existing one takes the larger distinct count and adds its occurrences,
// else it is appended. Counts saturate instead of overflowing.
void merge_unique_tags(std::vector<models::TagSummaryUniqueTagsInner>& existing,
                       std::vector<models::TagSummaryUniqueTagsInner> incoming);
void merge_elided_tags(std::vector<models::TagSummaryElidedTagsInner>& existing,
                       std::vector<models::TagSummaryElidedTagsInner> incoming);

struct SealKey {
  std::string domain_id;
  std::string capsule_id;
  std::string create_token;
  friend bool operator==(const SealKey&, const SealKey&) = default;
};

struct SealKeyHash {
  size_t operator()(const SealKey& key) const;
};

// The deferred reports of one key: a pending merged report and at most one
// thread that sends it.
class BufferedSealInternal {
 public:
  // With an authenticator the entry renews its copy of the settings.
  BufferedSealInternal(apis::Configuration configuration, SealKey key, SealInvoker invoker,
                       std::shared_ptr<SecretRegistry> secrets,
                       std::optional<Authenticator> authenticator = std::nullopt);
  BufferedSealInternal(const BufferedSealInternal&) = delete;
  BufferedSealInternal& operator=(const BufferedSealInternal&) = delete;
  // complete(); a failure is printed (see above).
  ~BufferedSealInternal();

  // Merges the report (its lists are taken out) into the pending one and
  // makes sure a sender runs. Returns an earlier failed send of this key,
  // once; the incoming report is merged and sent regardless.
  SessionResult<void> consume(models::CapsuleSealRequest& report);
  // Waits for the sender, sends what is still pending, and returns the
  // first failure not yet reported.
  SessionResult<void> complete();

 private:
  // The sender: sends pending reports until none is left.
  void drain();
  void record_failure(SessionError error);

  // Used by the one thread that runs drain() at a time.
  apis::Configuration configuration_;
  const std::optional<Authenticator> authenticator_;
  const SealKey key_;
  const SealInvoker invoker_;
  const std::shared_ptr<SecretRegistry> secrets_;
  // Keeps the bearer token of `configuration_` remembered until the last
  // report is sent.
  // Moves to each token the sender renews to.
  SecretRegistry::Hold token_hold_;

  std::mutex mu_;
  std::optional<models::CapsuleSealRequest> pending_;  // guarded by mu_
  bool sending_ = false;                               // guarded by mu_
  std::optional<SessionError> failure_;                // guarded by mu_
  size_t later_failures_ = 0;                          // guarded by mu_
  std::thread sender_;                                 // touched only by the owner's thread
};

class SealCache {
 public:
  // Capacity 0 gives a cache that sends every report at once. `secrets`
  // scrubs the printed line; without an invoker, reports go through
  // invoke_request with `secrets`.
  explicit SealCache(size_t capacity, std::shared_ptr<SecretRegistry> secrets = nullptr,
                     SealInvoker invoker = nullptr);
  SealCache(const SealCache&) = delete;
  SealCache& operator=(const SealCache&) = delete;
  // Drops every entry (sending what is pending).
  ~SealCache();

  // Sends the report at once (not deferred, or a disabled cache) and
  // returns the send's result, or merges it into its key's entry. A new
  // entry copies the settings of `access` and its authenticator.
  SessionResult<void> seal(const ServiceAccess& access, const std::string& domain_id,
                           const std::string& capsule_id, const std::string& create_token,
                           models::CapsuleSealRequest& report, bool defer_seal);

  size_t size();

 private:
  using Entry = std::unique_ptr<BufferedSealInternal>;
  // Forgets, unsent and unjoined, entries that another process made.
  void claim_for_this_process();

  bool enabled_;
  std::shared_ptr<SecretRegistry> secrets_;
  SealInvoker invoker_;
  base::LruCache<SealKey, Entry, SealKeyHash> cache_;
  pid_t owner_;
};

}  // namespace virelantix::session
