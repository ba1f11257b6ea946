#pragma once

// The domain session: the engine's connection to one domain of the
// data-protection service, and the two roads through it.
//
//   write: Session::encapsulate_to_bytes / encapsulate_to_local_file
//          -> Session::bundle -> per capsule: write cache (create or reuse a
//          create answer) -> data-tagging hooks -> seal -> seal report
//   read:  Session::from_raw / from_file -> Session::open -> per capsule:
//          read cache (open answer + compiled policy) -> unseal ->
//          SessionCapsule::read_all (policy decision per span)
//
// Every operation runs on the calling thread and blocks until it is done;
// each service call but authentication has a limit of 15 seconds, and
// authentication one of 60 seconds (session/mod.h). One session serves one
// operation at a time: callers serialise their use (the Python binding holds
// the interpreter lock for the whole call). The only work that may outlive a
// call is a deferred seal report, which the session finishes before it is
// destroyed.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apis/configuration.h"
#include "base/lru_cache.h"
#include "capsule/bundle.h"
#include "capsule/capsule.h"
#include "capsule/common.h"
#include "models/tag.h"
#include "session/access.h"
#include "session/error.h"
#include "session/secrets.h"

namespace virelantix::session {

class ReadCache;
class WriteCache;
class SealCache;
class SessionCapsule;

// Service root used when VIRELANTIX_API_URL is unset or not valid Unicode.
inline constexpr std::string_view kDefaultServiceUrl = "https://api.virelantix.io";

// Prefix of the names of tags that the engine itself gives.
inline constexpr std::string_view RESERVED_TAG_PREFIX = "virelantix.io";

// The options of one write.
struct EncapsulateConfig {
  std::string write_context_name;
  std::string extra;
  // One peer domain (by nickname) that receives all data; wins over
  // `subdomain_from`.
  std::optional<std::string> subdomain;
  // Name of the column whose cell names, row by row, the peer domain.
  std::optional<std::string> subdomain_from;
  // Whether a missing peer domain may be created; absent counts as false.
  std::optional<bool> create_subdomains;
  // Buffer and merge the seal reports of capsules that share a create answer.
  bool defer_seal = false;
};

// The capsule ids of one bundle in bundle order, the extras capsule's first.
// Capsules sealed under one reused create answer share an id.
struct EncapsulateMetadata {
  std::vector<std::string> ids;
};

using Columns = std::vector<capsule::Column>;
using Row = std::vector<capsule::DataElement>;
using Rows = std::vector<Row>;
using ServiceTags = std::vector<models::Tag>;

// The validity window of a bearer token, in Unix seconds (both bounds
// inclusive).
struct TokenWindow {
  int64_t not_valid_before = 0;
  int64_t not_valid_after = 0;
};

// Reads the window from a bearer token: standard padded base64 (canonical)
// of one CBOR map with the required keys "AEAD", "Encrypted", "KeyID",
// "Nonce", "NotValidAfter", "NotValidBefore" and "DomainID" (see
// session.cc). Nothing when the token cannot be read.
std::optional<TokenWindow> decode_token_window(std::string_view token);

// Whether `now` lies inside the window (whole-second bounds, inclusive, the
// clock at full precision).
bool token_window_contains(const TokenWindow& window, std::chrono::system_clock::time_point now);

// Whether the configuration's bearer token can be read and its window holds
// now.
bool bearer_token_valid(const apis::Configuration& configuration);

// Authenticates to `domain_id` with the configuration's API key and puts the
// new bearer token into the configuration (left as it was on failure). The
// session and the bundles it opened (which hold copies of its settings) renew
// their tokens with it; its errors are those of Session::authenticate,
// scrubbed of the secrets in `secrets`. On success `token_hold` holds the new
// token in `secrets` instead of the old one.
SessionResult<void> authenticate_configuration(
    apis::Configuration& configuration, const std::string& domain_id,
    const std::optional<std::string>& identity_provider_name, SecretRegistry& secrets,
    SecretRegistry::Hold& token_hold);

class Session {
 public:
  // Reads VIRELANTIX_API_KEY (required) and VIRELANTIX_API_URL (optional),
  // builds the connection settings and the caches, and authenticates.
  static SessionResult<std::unique_ptr<Session>> create(std::string domain_id);
  // The service root that create uses: VIRELANTIX_API_URL when it is set and
  // valid UTF-8, else the production service.
  static std::string service_url_from_environment();
  // Reads VIRELANTIX_API_KEY with create's checks and failures and builds a
  // session for `domain_id` at `service_url` (the root, without "/v1"),
  // without authenticating: the caller authenticates when it needs to.
  static SessionResult<std::unique_ptr<Session>> from_environment_key(std::string domain_id,
                                                                      std::string service_url);

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Waits for deferred seal reports still in flight.
  ~Session();

  // Authenticates with the API key; on success the bearer token is the new
  // one, on failure it is left as it was.
  SessionResult<void> authenticate();
  // Whether the bearer token can be read and its window holds now.
  bool is_token_valid() const;
  // Authenticates when the token is not valid.
  SessionResult<void> ensure_token();
  // The session's settings for a service call: a call refused because the
  // token ran out on the way renews it here and is asked once more.
  ServiceAccess access() {
    return ServiceAccess(
        configuration_, Authenticator{domain_id_, identity_provider_name_, secrets_}, &token_hold_);
  }

  // ---- write. What the caller gives is checked whole before the first
  // service call (span bounds, the session's domain id, the subdomain column
  // and its nicknames, the file's folder), so such a fault creates and
  // reports no capsule.
  SessionResult<std::pair<capsule::Bytes, EncapsulateMetadata>> encapsulate_to_bytes(
      Columns columns, Rows rows, ServiceTags capsule_tags, EncapsulateConfig config);
  SessionResult<std::pair<uint64_t, EncapsulateMetadata>> encapsulate_to_local_file(
      Columns columns, Rows rows, ServiceTags capsule_tags, EncapsulateConfig config,
      const std::string& path);
  SessionResult<capsule::CapsuleBundle> bundle(Columns columns, Rows rows, ServiceTags capsule_tags,
                                               const EncapsulateConfig& config);
  SessionResult<capsule::CapsuleBundle> encapsulate(const std::string& domain_id, Columns columns,
                                                    Rows rows, ServiceTags capsule_tags,
                                                    const EncapsulateConfig& config);
  SessionResult<capsule::SealedCapsule> extras_capsule(const std::string& domain_id,
                                                       const EncapsulateConfig& config);
  SessionResult<capsule::SealedCapsule> create_capsule(const EncapsulateConfig& config,
                                                       const std::string& domain_id,
                                                       const std::string& write_context_name,
                                                       Columns columns, Rows rows,
                                                       ServiceTags capsule_tags);

  // ---- read: the opened bundle and the ids of the capsules the service
  // refused to open. The token is checked before every capsule; a refusal
  // (401) that comes back once the token has run out is no refusal: the
  // token is renewed and that capsule asked for once more (as every service
  // call of the session is). Capsule 0 must be an extras capsule, and all
  // data capsules must have the same column names (see open.cc).
  using Opened = std::pair<SessionCapsule, std::vector<std::string>>;
  SessionResult<Opened> from_raw(capsule::Bytes bytes, const std::string& read_context);
  SessionResult<Opened> from_file(const std::string& path, const std::string& read_context);
  SessionResult<Opened> open(capsule::CapsuleBundle bundle, const std::string& read_context);

  // ---- state
  const std::string& domain_id() const { return domain_id_; }
  const apis::Configuration& configuration() const { return configuration_; }
  apis::Configuration& configuration() { return configuration_; }
  const std::optional<std::string>& identity_provider_name() const {
    return identity_provider_name_;
  }
  ReadCache& read_cache() { return *read_cache_; }
  WriteCache& write_cache() { return *write_cache_; }
  SealCache& seal_cache() { return *seal_cache_; }
  base::LruCache<std::string, std::string>& subdomain_cache() { return subdomain_cache_; }
  // Secrets this session has seen; every error it returns is scrubbed of
  // them and cut to kMessageLimit.
  const std::shared_ptr<SecretRegistry>& secrets() const { return secrets_; }

  // Builds a session over given settings without reading the environment or
  // authenticating (tests and tools).
  static std::unique_ptr<Session> with_configuration(std::string domain_id,
                                                     apis::Configuration configuration);

 private:
  Session(std::string domain_id, apis::Configuration configuration);

  // Scrubs the known secrets from a failure before it leaves the session.
  template <class T>
  SessionResult<T> scrubbed(SessionResult<T> result) const {
    if (!result) secrets_->scrub(result.error());
    return result;
  }

  std::string domain_id_;
  std::optional<std::string> identity_provider_name_;
  apis::Configuration configuration_;
  std::shared_ptr<SecretRegistry> secrets_;
  // Keeps the bearer token of `configuration_` remembered.
  SecretRegistry::Hold token_hold_;
  std::unique_ptr<ReadCache> read_cache_;
  std::unique_ptr<WriteCache> write_cache_;
  base::LruCache<std::string, std::string> subdomain_cache_{100};
  std::unique_ptr<SealCache> seal_cache_;
};

}  // namespace virelantix::session
