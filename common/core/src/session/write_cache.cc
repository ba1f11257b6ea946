/*
 * Hands out capsule create answers, reusing one per (domain id, write context, sorted tags) key
 * until its keyReuseTTL runs out, each paired with the next nonce of its data key. create_capsule
 * first claims the cache for the calling process. It then returns a live cached entry, or removes
 * an expired one. Otherwise it asks the service, refuses a bad capsule id and stores the answer
 * with its expiry and a hold on its data key.
 */
#include "session/write_cache.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

#include "apis/operations.h"
#include "base/base64.h"
#include "base/debug_str.h"
#include "base/hash.h"
#include "base/try.h"
#include "capsule/common.h"
#include "capsule/key_object.h"
#include "session/mod.h"

namespace virelantix::session {

using base::hash_combine;

// Hashes exactly the fields operator== compares; because tag_key has already sorted the tags,
// lists that differ only in order hash alike.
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

namespace {

// The identity of the answer's data key; nothing when "dataKey" is not a
// key object (sealing reports that).
std::optional<DataKeyId> data_key_of(const models::CapsuleCreateResponse& response) {
  // Both decoded buffers are wiped before returning, also when base64 decoding or key-object
  // parsing fails and the id stays empty.
  std::vector<uint8_t> key_object;
  base::Base64DecodeError ignored;
  std::optional<DataKeyId> id;
  if (base::base64_decode(response.data_key, key_object, ignored)) {
    if (auto key = capsule::deserialize_ciphertext(key_object)) {
      id = data_key_id(key->ciphertext);
      OPENSSL_cleanse(key->ciphertext.data(), key->ciphertext.size());
    }
  }
  OPENSSL_cleanse(key_object.data(), key_object.size());
  return id;
}

capsule::Nonce nonce_for(const std::optional<DataKeyId>& key) {
  return key ? next_nonce(*key) : capsule::Nonce{};
}

}  // namespace

WriteCache::WriteCache(size_t capacity, std::shared_ptr<SecretRegistry> secrets)
    : enabled_(capacity > 0), secrets_(std::move(secrets)), cache_(capacity), owner_(::getpid()) {}

// The defaulted operator<=> orders by type, then name, then value; duplicates stay, so [a=1, a=1]
// and [a=1] are different keys.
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
    const ServiceAccess& access, const std::string& domain_id, const std::string& write_context,
    const std::vector<models::Tag>& tags) {
  claim_for_this_process();
  WriteCacheKey key{domain_id, write_context, tag_key(tags)};

  if (enabled_) {
    // get, unlike peek, counts as a use, so a hit moves the key to the most recent place in the
    // LRU order.
    if (auto* found = cache_.get(key)) {
      std::shared_ptr<WriteCacheValue> entry = *found;
      // The comparison is strict: an entry stored with TTL 0 has expires_at equal to its storing
      // time and is already expired at the next lookup.
      if (entry->expires_at > std::chrono::steady_clock::now()) {
        return std::pair{entry->response, nonce_for(entry->data_key)};
      }
      cache_.remove(key);
    }
  }

  VLX_ASSIGN_OR_RETURN(
      models::CapsuleCreateResponse created,
      service_call(
          "domain_create_capsule", access,
          [&](const apis::Configuration& configuration, const apis::CallOptions& options) {
            return apis::domain_create_capsule(configuration, domain_id, write_context,
                                               nlohmann::json::object(), options);
          },
          [](auto answer) -> SessionResult<models::CapsuleCreateResponse> {
            if (!answer) {
              return tl::unexpected(
                  SessionError::opa("failed to create capsule: " + answer.error().text()));
            }
            return std::move(*answer);
          }));

  // Checked before anything is cached, so a refused answer is neither kept nor given a nonce.
  if (auto fault = capsule::capsule_id_fault(created.id)) {
    return tl::unexpected(SessionError::api(
        "Invalid capsule ID received: " + base::debug_str(clip_remote_text(created.id)) + ": " +
        *fault));
  }

  std::optional<DataKeyId> data_key = data_key_of(created);
  if (enabled_) {
    auto entry = std::make_shared<WriteCacheValue>();
    entry->response = created;
    entry->data_key = data_key;
    // An absent, zero or negative TTL still stores the entry, but already expired: TTL -5 puts
    // expires_at 5 seconds before now, so the next lookup removes it and creates anew.
    const auto ttl = created.write_context_configuration.key_reuse_ttl.value_or(0);
    entry->expires_at = std::chrono::steady_clock::now() + std::chrono::seconds(ttl);
    if (secrets_) entry->key_hold = secrets_->hold_data_key(created.data_key);
    cache_.put(std::move(key), std::move(entry));
  }
  return std::pair{std::move(created), nonce_for(data_key)};
}

}  // namespace virelantix::session
