#include "session/write_cache.h"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

#include "apis/operations.h"
#include "base/hash.h"
#include "base/try.h"
#include "session/mod.h"

namespace virelantix::session {

using base::hash_combine;

size_t WriteCacheKeyHash::operator()(const WriteCacheKey& key) const {
  std::hash<std::string_view> text;
  size_t h = text(key.domain_id);
  h = hash_combine(h, text(key.write_context));
  h = hash_combine(h, key.tags.size());
  for (const auto& tag : key.tags) {
    h = hash_combine(h, static_cast<size_t>(tag.type));
    h = hash_combine(h, text(tag.name));
    h = hash_combine(h, text(tag.value));
  }
  return h;
}

bool WriteCacheValue::increment_nonce() {
  for (size_t i = nonce.size(); i-- > 0;) {
    if (++nonce[i] != 0) return false;
  }
  return true;
}

WriteCache::WriteCache(size_t capacity, std::shared_ptr<SecretRegistry> secrets)
    : enabled_(capacity > 0), secrets_(std::move(secrets)), cache_(capacity), owner_(::getpid()) {}

std::vector<WriteCacheTag> WriteCache::tag_key(const std::vector<models::Tag>& tags) {
  std::vector<WriteCacheTag> key;
  key.reserve(tags.size());
  for (const auto& tag : tags) key.push_back({tag.type, tag.name, tag.value});
  std::sort(key.begin(), key.end());
  return key;
}

void WriteCache::claim_for_this_process() {
  const pid_t pid = ::getpid();
  if (pid == owner_) return;
  // The parent may still seal under these answers and nonces.
  cache_.take_all();
  owner_ = pid;
}

size_t WriteCache::size() {
  claim_for_this_process();
  return cache_.size();
}

std::shared_ptr<WriteCacheValue> WriteCache::peek(const WriteCacheKey& key) {
  claim_for_this_process();
  const auto* entry = cache_.peek(key);
  return entry ? *entry : nullptr;
}

SessionResult<std::pair<models::CapsuleCreateResponse, capsule::Nonce>> WriteCache::create_capsule(
    const apis::Configuration& configuration, const std::string& domain_id,
    const std::string& write_context, const std::vector<models::Tag>& tags) {
  claim_for_this_process();
  WriteCacheKey key{domain_id, write_context, tag_key(tags)};

  if (enabled_) {
    if (auto* found = cache_.get(key)) {
      std::shared_ptr<WriteCacheValue> entry = *found;
      {
        std::lock_guard lock(entry->lock);
        if (entry->expires_at > std::chrono::steady_clock::now() && !entry->increment_nonce()) {
          return std::pair{entry->response, entry->nonce};
        }
      }
      cache_.remove(key);
    }
  }

  VLX_ASSIGN_OR_RETURN(
      models::CapsuleCreateResponse created,
      with_timeout(
          "domain_create_capsule", kServiceCallLimit,
          [&](const apis::CallOptions& options) -> SessionResult<models::CapsuleCreateResponse> {
            auto answer = apis::domain_create_capsule(configuration, domain_id, write_context,
                                                      nlohmann::json::object(), options);
            if (!answer) {
              return tl::unexpected(
                  SessionError::opa("failed to create capsule: " + answer.error().text()));
            }
            return std::move(*answer);
          }));

  if (enabled_) {
    auto entry = std::make_shared<WriteCacheValue>();
    entry->response = created;
    const auto ttl = created.write_context_configuration.key_reuse_ttl.value_or(0);
    entry->expires_at = std::chrono::steady_clock::now() + std::chrono::seconds(ttl);
    if (secrets_) entry->key_hold = secrets_->hold_data_key(created.data_key);
    cache_.put(std::move(key), std::move(entry));
  }
  return std::pair{std::move(created), capsule::Nonce{}};
}

}  // namespace virelantix::session
