/*
 * Answers capsule opens from an LRU cache keyed by domain, capsule and read context. On a miss it
 * calls the service, decodes the base64 policy module and builds a shared policy engine that
 * writes into the cache's one DecisionCache. A lookup removes an expired entry, judged by the
 * replaceable clock. A new answer is stored with an expiry of now plus its TTL, together with a
 * hold on its decryption key. A 401 refusal gives an empty optional and is never stored.
 */
#include "session/read_cache.h"

#include "apis/operations.h"
#include "apis/status.h"
#include "base/base64.h"
#include "base/hash.h"
#include "base/try.h"
#include "session/mod.h"

namespace virelantix::session {

size_t ReadCacheKeyHash::operator()(const ReadCacheKey& k) const {
  std::hash<std::string> h;
  // The domain id seeds the hash, then the capsule id and the read context are combined into it in
  // that order.
  size_t seed = h(k.domain_id);
  for (const std::string* part : {&k.capsule_id, &k.read_context})
    seed = base::hash_combine(seed, h(*part));
  return seed;
}

ReadCache::ReadCache(size_t capacity, std::shared_ptr<SecretRegistry> secrets)
    : secrets_(std::move(secrets)) {
  // With capacity 0, cache_ stays empty, so every call goes to the service and builds a new
  // engine.
  if (capacity > 0) cache_.emplace(capacity);
}

SessionResult<std::optional<OpenedAnswer>> ReadCache::open_capsule(
    const ServiceAccess& access, const std::string& domain_id, const std::string& capsule_id,
    const std::string& read_context, const models::CapsuleOpenRequest& request) {
  ReadCacheKey key{domain_id, capsule_id, read_context};
  if (cache_) {
    if (const ReadCacheValue* hit = cache_->get(key)) {
      // The comparison is strict, so a TTL of 0 is never served again. With a TTL of 30, a lookup
      // 29 s later hits and one 31 s later misses.
      if (hit->expires_at > clock_()) {
        return OpenedAnswer{hit->response, hit->policy_engine};
      }
      cache_->remove(key);
    }
  }

  VLX_ASSIGN_OR_RETURN(
      auto answer,
      service_call(
          "domain_open_capsule", access,
          [&](const apis::Configuration& configuration, const apis::CallOptions& options) {
            return apis::domain_open_capsule(configuration, domain_id, capsule_id, read_context,
                                             request, options);
          },
          [&](auto r) -> SessionResult<std::optional<models::CapsuleOpenResponse>> {
            if (r) return std::optional<models::CapsuleOpenResponse>(std::move(*r));
            if (const auto* response = r.error().as_response_error()) {
              // A 401 is a refusal rather than an error: the caller gets an empty optional and
              // nothing is cached.
              if (response->status == 401) return std::optional<models::CapsuleOpenResponse>();
              const std::string before =
                  "open request failed (" + apis::status_text(response->status) + "): ";
              QuotedBody quoted;
              quoted.before = before;
              quoted.body = response->content;
              return tl::unexpected(
                  quote_in_error(SessionError::Kind::APIError, quoted, secrets_.get()));
            }
            return tl::unexpected(
                SessionError::api("unknown error opening capsule: " + r.error().text()));
          }));
  if (!answer) return std::optional<OpenedAnswer>();

  std::vector<uint8_t> module;
  base::Base64DecodeError b64_error;
  if (!base::base64_decode(answer->read_context_configuration.policy_assembly, module, b64_error)) {
    return tl::unexpected(
        SessionError::base64("Failed to decode policy bundle: " + b64_error.message));
  }
  VLX_ASSIGN_OR_RETURN(auto engine, PolicyEngine::create(module, decisions_));
  auto handle = std::make_shared<SharedPolicyEngine>(std::move(engine));

  if (cache_) {
    // An absent TTL counts as 0. A negative TTL gives an expiry already in the past, so such an
    // entry is stored but never served.
    const int64_t ttl = answer->read_context_configuration.key_cache_ttl.value_or(0);
    cache_->put(std::move(key),
                ReadCacheValue{*answer, handle, clock_() + std::chrono::seconds(ttl),
                               secrets_ ? secrets_->hold_data_key(answer->decryption_key)
                                        : SecretRegistry::Hold()});
  }
  return OpenedAnswer{std::move(*answer), std::move(handle)};
}

}  // namespace virelantix::session
