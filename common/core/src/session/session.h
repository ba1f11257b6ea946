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
// Every operation blocks the calling thread until it is done, and makes its
// service calls, interrupt questions and progress reports there; its bulk
// work (unsealing, sealing, reading rows) may run on worker threads too
// (threads(), pool.h), never past the call's end, with the results one
// thread gives;
// each service call but authentication has a limit of 15 seconds, and
// authentication one of 60 seconds (session/mod.h). One session serves one
// operation at a time: callers serialise their use (the Python binding holds
// the interpreter lock for the whole call). The only work that may outlive a
// call is a deferred seal report, which the session finishes before it is
// destroyed.
//
// After fork(): the engine runs inside applications that fork, and a child
// inherits every lock as the fork found it and no thread but the forking
// one. Each owner of state that outlives a call keeps one rule:
//   - secret registries (secrets.h): a fork waits until no thread is inside
//     any registry, so the child never inherits a registry's lock taken;
//   - nonces (nonces.h): a fork waits for the process registry's lock; the
//     child forgets every key and counts under fresh random prefixes, so a
//     (data key, nonce) pair never repeats between parent and child;
//   - the write cache (write_cache.h): it belongs to the process that filled
//     it and acts as empty in a child, so no create answer is shared;
//   - the seal cache (seal_cache.h): a child forgets the parent's entries
//     unsent (the parent sends them) and never joins their threads;
//   - compiled modules (module_cache.h): a fork waits for the module set's
//     lock; a child leaves the parent's set alone and starts its own;
//   - peer aliases (peers.h): each process reseeds its generators, so a child
//     never repeats its parent's aliases;
//   - worker threads (pool.h): a fork waits for the pool pointer's lock; a
//     child leaves the parent's pool alone and starts its own.
// Above this layer, the Python binding refuses in a child a session that
// another thread was using at the fork (python/binding/src/guard.h).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "apis/configuration.h"
#include "base/lru_cache.h"
#include "capsule/bundle.h"
#include "capsule/capsule.h"
#include "capsule/common.h"
#include "session/access.h"
#include "session/error.h"
#include "session/pool.h"
#include "session/reader.h"
#include "session/secrets.h"
#include "session/types.h"

namespace virelantix::session {

class ReadCache;
class WriteCache;
class SealCache;
class SessionCapsule;
struct WriteRoad;

class Session {
 public:
  // Reads VIRELANTIX_API_KEY (required), VIRELANTIX_API_URL and
  // VIRELANTIX_THREADS (optional, see threads()), builds the connection settings and the caches,
  // and authenticates.
  static SessionResult<std::unique_ptr<Session>> create(std::string domain_id);
  // The service root that create uses: VIRELANTIX_API_URL when it is set and
  // valid UTF-8, else the production service.
  static std::string service_url_from_environment();
  // Reads VIRELANTIX_API_KEY and VIRELANTIX_THREADS with create's checks
  // and failures and builds a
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
  // reports no capsule. The cells come in contiguous storage, which the road
  // carries to the sealed capsule without a copy per cell.
  SessionResult<std::pair<capsule::Bytes, EncapsulateMetadata>> encapsulate_to_bytes(
      Columns columns, Cells cells, ServiceTags capsule_tags, EncapsulateConfig config);
  SessionResult<std::pair<uint64_t, EncapsulateMetadata>> encapsulate_to_local_file(
      Columns columns, Cells cells, ServiceTags capsule_tags, EncapsulateConfig config,
      const std::string& path);
  SessionResult<capsule::CapsuleBundle> bundle(Columns columns, Cells cells,
                                               ServiceTags capsule_tags,
                                               const EncapsulateConfig& config);

  // ---- write fed in batches, for tables that do not fit in memory. The
  // table comes from `next_rows`, one batch of rows per call (nothing: the
  // end), and each batch is sealed into one data capsule (one per run of a
  // per-row write; runs do not cross batches) under the write's options, as
  // `bundle` seals the whole table; the capsules go to `sink` in bundle
  // order, the extras capsule first, and are not kept. A table without rows
  // gives the capsules of `bundle` with no rows. Only the first batch is
  // checked before the first service call: a fault in a later batch, or a
  // failure of `next_rows` or `sink`, ends the write after the capsules
  // before it were created and reported. Returns the ids of the capsules
  // given to `sink`.
  using RowBatches = std::function<SessionResult<std::optional<Cells>>()>;
  using CapsuleSink = std::function<SessionResult<void>(capsule::SealedCapsule)>;
  SessionResult<EncapsulateMetadata> encapsulate_batches(Columns columns, ServiceTags capsule_tags,
                                                         const EncapsulateConfig& config,
                                                         const RowBatches& next_rows,
                                                         const CapsuleSink& sink);
  // The same for batches that may leave their rows where their owner holds
  // them: a batch with a `source` is encoded and sealed straight from it
  // (capsule::RowSource, whose span tags need no check), with no table in
  // between, unless the write needs one (the hooks a write context
  // requires, the runs of a per-row write), which is then made of it. A
  // source must stay readable until its capsule was given to `sink`.
  // With `target`, a data capsule sealed without compression is sealed
  // into the memory that `target` gives for it (given its header and the
  // ciphertext's length, before the seal), and the capsule given to `sink`
  // views that memory; an empty span from `target` leaves the capsule to a
  // buffer of its own.
  struct RowBatch {
    Cells cells;
    std::shared_ptr<const capsule::RowSource> source;
  };
  using SourceBatches = std::function<SessionResult<std::optional<RowBatch>>()>;
  using SealTarget =
      std::function<std::span<uint8_t>(const capsule::CapsuleHeader& header, uint64_t len)>;
  SessionResult<EncapsulateMetadata> encapsulate_sources(Columns columns, ServiceTags capsule_tags,
                                                         const EncapsulateConfig& config,
                                                         const SourceBatches& next_rows,
                                                         const CapsuleSink& sink,
                                                         const SealTarget& target = {});

  // ---- read: the opened bundle and the ids of the capsules the service
  // refused to open. The token is checked before every capsule; a refusal
  // (401) that comes back once the token has run out is no refusal: the
  // token is renewed and that capsule asked for once more (as every service
  // call of the session is). Capsule 0 must be an extras capsule, and all
  // data capsules must have the same column names (see open.cc).
  using Opened = std::pair<SessionCapsule, std::vector<std::string>>;
  SessionResult<Opened> from_raw(capsule::Bytes bytes, const std::string& read_context);
  // The same over immutable bytes that `keeper` keeps alive, which the
  // opened bundle views instead of copying (it holds the keeper).
  SessionResult<Opened> from_raw(std::span<const uint8_t> bytes, std::shared_ptr<const void> keeper,
                                 const std::string& read_context);
  SessionResult<Opened> from_file(const std::string& path, const std::string& read_context);
  SessionResult<Opened> open(capsule::CapsuleBundle bundle, const std::string& read_context);

  // ---- state
  // Threads one call may use for its bulk work, its own included (pool.h):
  // VIRELANTIX_THREADS when the session was built from the environment,
  // else the machine's cores; 1 keeps every call on the calling thread.
  // Results are the same for every setting.
  size_t threads() const { return threads_; }
  void set_threads(size_t threads);
  // The process's worker pool, `threads()` wide, for a caller's own bulk
  // work on what a call returned.
  capsule::Runner runner() const { return pool_runner(threads_); }
  const std::string& domain_id() const { return domain_id_; }
  const apis::Configuration& configuration() const { return configuration_; }
  apis::Configuration& configuration() { return configuration_; }
  ReadCache& read_cache() { return *read_cache_; }
  // Secrets this session has seen; every error it returns is scrubbed of
  // them and cut to kMessageLimit.
  const std::shared_ptr<SecretRegistry>& secrets() const { return secrets_; }

  // Builds a session over given settings without reading the environment or
  // authenticating (tests and tools).
  static std::unique_ptr<Session> with_configuration(std::string domain_id,
                                                     apis::Configuration configuration);

 private:
  Session(std::string domain_id, apis::Configuration configuration);

  // The steps of a write below `bundle` (encapsulate.cc), all under one
  // road: the extras capsule and one data capsule in `domain_id`, or either
  // of them alone; each starts under a valid token.
  WriteRoad write_road(const EncapsulateConfig& config);
  SessionResult<capsule::CapsuleBundle> encapsulate(const WriteRoad& road,
                                                    const std::string& domain_id, Columns columns,
                                                    Cells cells, ServiceTags capsule_tags);
  // The road of open, for capsules of which only the header and where the
  // ciphertext lies are set.
  SessionResult<Opened> open_bundle(std::vector<SessionCapsule::OpenedCapsule> capsules,
                                    const std::string& read_context);
  // open_bundle of a bundle imported from bytes (from_raw), or the
  // import's failure.
  SessionResult<Opened> open_imported(capsule::CapsuleResult<capsule::CapsuleBundle> bundle,
                                      const std::string& read_context);
  struct Opening;  // one capsule of a bundle being opened (open.cc)
  // Asks the service to open the capsule of `header` (the extras capsule
  // when `extras`), filling `opening` with its answer.
  SessionResult<void> ask_to_open(Opening& opening, const capsule::CapsuleHeader& header,
                                  bool extras, const std::string& read_context);
  SessionResult<capsule::SealedCapsule> extras_capsule(const WriteRoad& road,
                                                       const std::string& domain_id);
  SessionResult<capsule::SealedCapsule> capsule_in(const WriteRoad& road,
                                                   const std::string& domain_id, Columns columns,
                                                   Cells cells, ServiceTags capsule_tags,
                                                   const capsule::CapsuleBundle* into);

  struct BatchWrite;  // one write fed in batches (encapsulate.cc)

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
  size_t threads_;
};

}  // namespace virelantix::session
