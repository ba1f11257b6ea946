/*
 * Defers seal reports per (domain id, capsule id, create token) key: SealCache::seal either sends
 * a report at once through the invoker, or routes it to that key's LRU-cached
 * BufferedSealInternal. Each entry merges incoming reports into one pending report under its
 * mutex. consume starts a sender thread running drain only when no send is marked in progress.
 * drain takes the pending report out, sends it outside the lock, keeps the first failure and
 * counts later ones. complete, run by the destructor, joins the sender and drains what is left,
 * and the cache forgets entries that were created under another process id.
 */
#include "session/seal_cache.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "apis/operations.h"
#include "base/hash.h"
#include "base/saturating.h"
#include "base/try.h"
#include "session/mod.h"
#include "session/tagging.h"

namespace virelantix::session {
namespace {

// Hashes and compares through pointers, so the index below holds no tag copies; two pointers match
// when the tags they point to are equal.
struct TagPtrHash {
  size_t operator()(const models::Tag* t) const { return hash_tag(*t); }
};
struct TagPtrEq {
  bool operator()(const models::Tag* a, const models::Tag* b) const { return *a == *b; }
};

}  // namespace

SessionResult<void> invoke_request(const ServiceAccess& access, const std::string& domain_id,
                                   const std::string& capsule_id, const std::string& create_token,
                                   models::CapsuleSealRequest report,
                                   const SecretRegistry* secrets) {
  // The key's create token overwrites whatever token the report carried.
  report.create_token = create_token;
  return service_call(
      "domain_seal_capsule", access,
      [&](const apis::Configuration& configuration, const apis::CallOptions& options) {
        return apis::domain_seal_capsule(configuration, domain_id, capsule_id, report, options);
      },
      [&](auto sent) -> SessionResult<void> {
        // Only a failed call produces an error; a successful answer is discarded.
        if (!sent) {
          return tl::unexpected(client_error(SessionError::Kind::APIError, "invoke seal error: ",
                                             sent.error(), secrets));
        }
        return {};
      });
}

void merge_unique_tags(std::vector<models::TagSummaryUniqueTagsInner>& existing,
                       std::vector<models::TagSummaryUniqueTagsInner> incoming) {
  // Room for every append up front: the index points into the list.
  existing.reserve(existing.size() + incoming.size());
  std::unordered_map<const models::Tag*, size_t, TagPtrHash, TagPtrEq> first;
  first.reserve(existing.size() + incoming.size());
  // try_emplace keeps the first index when existing already holds equal tags, so merges go to the
  // earliest one: existing [A×2, A×3] plus incoming A×4 gives [A×6, A×3].
  for (size_t i = 0; i < existing.size(); ++i) first.try_emplace(&existing[i].tag, i);
  for (auto& entry : incoming) {
    auto it = first.find(&entry.tag);
    if (it != first.end()) {
      auto& target = existing[it->second].occurrences;
      target = base::saturating_add(target, entry.occurrences);
      continue;
    }
    existing.push_back(std::move(entry));
    // The appended entry is indexed too, so an equal tag later in the same incoming list adds to
    // it instead of being appended again.
    first.emplace(&existing.back().tag, existing.size() - 1);
  }
}

void merge_elided_tags(std::vector<models::TagSummaryElidedTagsInner>& existing,
                       std::vector<models::TagSummaryElidedTagsInner> incoming) {
  existing.reserve(existing.size() + incoming.size());
  // Keys are views of names stored in existing; the reserve above stops push_back from
  // reallocating and leaving them dangling.
  std::unordered_map<std::string_view, size_t> first;
  for (size_t i = 0; i < existing.size(); ++i) first.try_emplace(existing[i].tag_name, i);
  for (auto& entry : incoming) {
    auto it = first.find(entry.tag_name);
    if (it != first.end()) {
      auto& target = existing[it->second];
      // Example: existing {n, 3 unique, 10 occurrences} merged with incoming {n, 5, 7} gives {n,
      // 5, 17}: the distinct count takes the larger value, and occurrences are summed.
      target.num_unique_tags = std::max(target.num_unique_tags, entry.num_unique_tags);
      target.total_occurrences =
          base::saturating_add(target.total_occurrences, entry.total_occurrences);
      continue;
    }
    existing.push_back(std::move(entry));
    first.emplace(existing.back().tag_name, existing.size() - 1);
  }
}

// Mixes the three field hashes in a fixed order, covering the same fields as the defaulted ==.
size_t SealKeyHash::operator()(const SealKey& key) const {
  std::hash<std::string_view> text;
  size_t h = text(key.domain_id);
  h = base::hash_combine(h, text(key.capsule_id));
  return base::hash_combine(h, text(key.create_token));
}

// ---------------------------------------------------------------- entry

BufferedSealInternal::BufferedSealInternal(apis::Configuration configuration, SealKey key,
                                           SealInvoker invoker,
                                           std::shared_ptr<SecretRegistry> secrets,
                                           std::optional<Authenticator> authenticator)
    : configuration_(std::move(configuration)),
      authenticator_(std::move(authenticator)),
      key_(std::move(key)),
      invoker_(std::move(invoker)),
      secrets_(std::move(secrets)),
      token_hold_(secrets_ && configuration_.bearer_token
                      ? secrets_->hold_text(*configuration_.bearer_token)
                      : SecretRegistry::Hold()) {}

BufferedSealInternal::~BufferedSealInternal() {
  // The destructor cannot return an error, so a failure is scrubbed of registered secrets and
  // printed as one flushed line.
  auto done = complete();
  if (done) return;
  if (secrets_) secrets_->scrub(done.error());
  std::string line = "error handling tail seal event: " + done.error().to_string();
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Only the first failure is kept whole; later ones are only counted, for the suffix added when the
// failure is reported.
void BufferedSealInternal::record_failure(SessionError error) {
  std::lock_guard lock(mu_);
  if (failure_) {
    ++later_failures_;
  } else {
    failure_ = std::move(error);
  }
}

// Each pass takes the pending report under the lock and sends it outside the lock, so consume can
// merge new reports meanwhile. sending_ is cleared under the same lock that found nothing pending,
// so any consume that saw sending_ true has its report picked up.
void BufferedSealInternal::drain() {
  for (;;) {
    std::optional<models::CapsuleSealRequest> report;
    {
      std::lock_guard lock(mu_);
      if (!pending_) {
        sending_ = false;
        return;
      }
      report = std::exchange(pending_, std::nullopt);
    }
    SessionResult<void> sent;
    try {
      // Built for each send: with an authenticator, the access may renew configuration_ and move
      // token_hold_ to the new token.
      const ServiceAccess access =
          authenticator_ ? ServiceAccess(configuration_, *authenticator_, &token_hold_)
                         : ServiceAccess(std::as_const(configuration_));
      sent =
          invoker_(access, key_.domain_id, key_.capsule_id, key_.create_token, std::move(*report));
    } catch (const std::exception& e) {
      sent = tl::unexpected(SessionError::error(
          SessionError::Cause::Service,
          std::string("invoke seal error: the background send ended abnormally: ") + e.what()));
    } catch (...) {
      sent = tl::unexpected(
          SessionError::error(SessionError::Cause::Service,
                              "invoke seal error: the background send ended abnormally"));
    }
    if (!sent) record_failure(std::move(sent.error()));
  }
}

SessionResult<void> BufferedSealInternal::consume(models::CapsuleSealRequest& report) {
  std::optional<SessionError> earlier;
  bool start;
  {
    std::lock_guard lock(mu_);
    // With nothing pending, a fresh report takes this report's tags and size plus the key's create
    // token; other fields stay default.
    if (!pending_) {
      models::CapsuleSealRequest fresh;
      fresh.capsule_tags = std::move(report.capsule_tags);
      fresh.span_tags.unique_tags = std::move(report.span_tags.unique_tags);
      fresh.span_tags.elided_tags = std::move(report.span_tags.elided_tags);
      fresh.size = report.size;
      fresh.create_token = key_.create_token;
      pending_ = std::move(fresh);
    } else {
      // Otherwise the tag summaries follow the merge rules, capsule tags are appended with
      // duplicates kept, and sizes add with saturation.
      merge_unique_tags(pending_->span_tags.unique_tags, std::move(report.span_tags.unique_tags));
      merge_elided_tags(pending_->span_tags.elided_tags, std::move(report.span_tags.elided_tags));
      auto& tags = pending_->capsule_tags;
      tags.insert(tags.end(), std::make_move_iterator(report.capsule_tags.begin()),
                  std::make_move_iterator(report.capsule_tags.end()));
      pending_->size = base::saturating_add(pending_->size, report.size);
    }
    // The caller's report is left with empty lists rather than moved-from ones.
    report.capsule_tags.clear();
    report.span_tags.unique_tags.clear();
    report.span_tags.elided_tags.clear();
    if (failure_) {
      // A stored failure is handed out once and cleared. Example: one kept failure and two counted
      // ones add "(and 2 later seal reports of this capsule failed too)".
      earlier = std::exchange(failure_, std::nullopt);
      if (later_failures_ > 0) {
        earlier->message() += " (and " + std::to_string(later_failures_) +
                              " later seal reports of this capsule failed too)";
        later_failures_ = 0;
      }
    }
    // Only the call that turns sending_ from false to true starts a sender.
    start = !sending_;
    sending_ = true;
  }
  if (start) {
    // The previous sender has finished or is about to: it cleared
    // `sending_` as its last step.
    if (sender_.joinable()) sender_.join();
    try {
      sender_ = std::thread([this] { drain(); });
    } catch (const std::system_error&) {
      // drain returns only when nothing is pending, so this call blocks for the whole send.
      drain();  // no thread to be had: send here and now
    }
  }
  if (earlier) return tl::unexpected(std::move(*earlier));
  return {};
}

SessionResult<void> BufferedSealInternal::complete() {
  if (sender_.joinable()) sender_.join();
  {
    std::lock_guard lock(mu_);
    // Marks a send in progress before draining on this thread, so no consume starts a second
    // sender meanwhile; drain clears the flag when it finishes.
    sending_ = true;
  }
  drain();  // whatever is still pending
  std::lock_guard lock(mu_);
  if (!failure_) return {};
  // Reported the same way as in consume, with the count of later failures appended.
  SessionError error = std::move(*std::exchange(failure_, std::nullopt));
  if (later_failures_ > 0) {
    error.message() += " (and " + std::to_string(later_failures_) +
                       " later seal reports of this capsule failed too)";
    later_failures_ = 0;
  }
  return tl::unexpected(std::move(error));
}

// ---------------------------------------------------------------- cache

SealCache::SealCache(size_t capacity, std::shared_ptr<SecretRegistry> secrets, SealInvoker invoker)
    : enabled_(capacity > 0),
      secrets_(std::move(secrets)),
      invoker_(invoker
                   ? std::move(invoker)
                   : SealInvoker([secrets = secrets_](
                                     const ServiceAccess& access, const std::string& domain_id,
                                     const std::string& capsule_id, const std::string& create_token,
                                     models::CapsuleSealRequest report) {
                       // The lambda holds its own copy of the shared registry, so scrubbing keeps
                       // working as long as the invoker exists.
                       return invoke_request(access, domain_id, capsule_id, create_token,
                                             std::move(report), secrets.get());
                     })),
      cache_(capacity),
      owner_(::getpid()) {}

SealCache::~SealCache() {
  // Runs first, so a forked child releases the parent's entries instead of joining threads it does
  // not have.
  claim_for_this_process();
  // Least recently used first, each entry finishing its sends.
  auto entries = cache_.take_all();
  while (!entries.empty()) entries.pop_back();
}

void SealCache::claim_for_this_process() {
  const pid_t pid = ::getpid();
  // Still the creating process: the entries are this process's to send.
  if (pid == owner_) return;
  for (auto& [key, entry] : cache_.take_all()) {
    // Deliberately leaked: its sender thread exists only in the parent, so
    // it can be neither joined nor destroyed here, and its pending report
    // is the parent's to send.
    (void)entry.release();
  }
  owner_ = pid;
}

size_t SealCache::size() {
  claim_for_this_process();
  return cache_.size();
}

SessionResult<void> SealCache::seal(const ServiceAccess& access, const std::string& domain_id,
                                    const std::string& capsule_id, const std::string& create_token,
                                    models::CapsuleSealRequest& report, bool defer_seal) {
  claim_for_this_process();
  // A disabled cache or a non-deferred write sends directly, and the caller gets the send's own
  // result.
  if (!enabled_ || !defer_seal) {
    return invoker_(access, domain_id, capsule_id, create_token, std::move(report));
  }
  SealKey key{domain_id, capsule_id, create_token};
  // For a known key the report is merged even when an earlier failure is returned.
  if (Entry* found = cache_.get_mut(key)) return (*found)->consume(report);

  // The entry copies the settings and authenticator, so its background sends never touch the
  // caller's access.
  auto entry = std::make_unique<BufferedSealInternal>(access.configuration(), key, invoker_,
                                                      secrets_, access.authenticator());
  VLX_TRY(entry->consume(report));  // a new entry has no earlier failure to report
  // An evicted entry is dropped here, which waits for its sends.
  cache_.put(std::move(key), std::move(entry));
  return {};
}

}  // namespace virelantix::session
