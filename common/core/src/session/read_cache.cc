#include "session/read_cache.h"

#include <nlohmann/json.hpp>

#include "apis/operations.h"
#include "apis/status.h"
#include "base/base64.h"
#include "base/hash.h"
#include "base/try.h"
#include "session/mod.h"

namespace virelantix::session {
namespace {

// Whether a 400 refusal of an open request, quoted as `body` in its
// message, is about the key data the bundle carries: the invalid-request
// record ({"field", "message"}, or the array of the two) naming one of the
// request's two fields copied from the capsule's header, "encryptedDek" or
// "keyID". Only an altered (or foreign) header gives that answer. A body
// the message cut is no record (its marker follows the cut).
bool refuses_bundle_key(std::string_view body) {
  const auto record = nlohmann::json::parse(body.begin(), body.end(), nullptr,
                                            /*allow_exceptions=*/false);
  // The record as an object, or as the array of its two fields in order.
  const nlohmann::json* field = nullptr;
  const nlohmann::json* text = nullptr;
  if (record.is_object()) {
    const auto f = record.find("field");
    const auto m = record.find("message");
    if (f == record.end() || m == record.end()) return false;
    field = &*f;
    text = &*m;
  } else if (record.is_array() && record.size() == 2) {
    field = &record[0];
    text = &record[1];
  } else {
    return false;
  }
  return field->is_string() && text->is_string() &&
         (*field == "encryptedDek" || *field == "keyID");
}

}  // namespace

size_t ReadCacheKeyHash::operator()(const ReadCacheKey& k) const {
  std::hash<std::string> h;
  size_t seed = h(k.domain_id);
  for (const std::string* part : {&k.capsule_id, &k.read_context})
    seed = base::hash_combine(seed, h(*part));
  return seed;
}

ReadCache::ReadCache(size_t capacity, std::shared_ptr<SecretRegistry> secrets)
    : secrets_(std::move(secrets)) {
  if (capacity > 0) cache_.emplace(capacity);
}

SessionResult<std::optional<OpenedAnswer>> ReadCache::open_capsule(
    const ServiceAccess& access, const std::string& domain_id, const std::string& capsule_id,
    const std::string& read_context, const models::CapsuleOpenRequest& request) {
  ReadCacheKey key{domain_id, capsule_id, read_context};
  if (cache_) {
    if (const ReadCacheValue* hit = cache_->get(key)) {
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
              if (response->status == 401) return std::optional<models::CapsuleOpenResponse>();
              const std::string before =
                  "open request failed (" + apis::status_text(response->status) + "): ";
              QuotedBody quoted;
              quoted.before = before;
              quoted.body = response->content;
              SessionError refused =
                  quote_in_error(SessionError::Kind::APIError, quoted, secrets_.get());
              // Every other refusal, 5xx, 401 or 429 stays a service failure.
              const std::string_view message = refused.message();
              if (response->status == 400 && message.starts_with(before) &&
                  refuses_bundle_key(message.substr(before.size()))) {
                refused = std::move(refused).with_cause(SessionError::Cause::Integrity);
              }
              return tl::unexpected(std::move(refused));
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
    const int64_t ttl = answer->read_context_configuration.key_cache_ttl.value_or(0);
    cache_->put(std::move(key),
                ReadCacheValue{*answer, handle, clock_() + std::chrono::seconds(ttl),
                               secrets_ ? secrets_->hold_data_key(answer->decryption_key)
                                        : SecretRegistry::Hold()});
  }
  return OpenedAnswer{std::move(*answer), std::move(handle)};
}

}  // namespace virelantix::session
