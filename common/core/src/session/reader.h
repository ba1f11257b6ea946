#pragma once

// The opened bundle (SessionCapsule) and the reading of its capsules under
// their policies.
//
// read_all handles the capsules strictly one after another. For each it
// holds the capsule's policy engine lock from the first decision until its
// access-log entry has been sent, and never two locks at once; then, unless
// the read context turned logging off, it reports the read to the service
// ("domain_add_access_log_entry", 15-second limit) with the open token of
// that capsule and summaries of the allowed, redacted and tokenized tags.
// Entries sent before a failure stay sent. Before each report an expired
// bearer token (the copy taken at open time) is renewed with the API key,
// and a report refused because the token ran out on the way is sent once
// more under a renewed one (service_call).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apis/configuration.h"
#include "capsule/bundle.h"
#include "capsule/capsule.h"
#include "capsule/cells.h"
#include "capsule/common.h"
#include "models/tag_summary.h"
#include "session/error.h"
#include "session/policy_engine.h"
#include "session/pool.h"
#include "session/secrets.h"

namespace virelantix::session {

// What reading one capsule reports to the access log: summaries of the tags
// of returned records only, one per tag of each span, with their values as
// stored (counted by tag id, see TagCounts).
struct ProcessMetadata {
  models::TagSummary allowed_tags;    // spans decided Allow or NoMatch
  models::TagSummary redacted_tags;   // spans decided Redact
  models::TagSummary tokenized_tags;  // spans decided Tokenize
  int32_t returned_records = 0;
  int32_t filtered_records = 0;  // counts saturate at the largest int32
};

struct ProcessedCapsule {
  // The returned records, each cell's span tags anchored in its returned
  // bytes.
  capsule::CellTable cells;
  ProcessMetadata metadata;
};

// The tables a chunked read builds its chunks in, kept from one capsule of
// a read to the next (reader.cc).
struct ChunkRoom;

// Reads one opened capsule: every element of every row is cut into spans,
// decided and rebuilt; a record with a DenyRecord span is dropped (its later
// elements are not evaluated, and none of its tags is counted), a
// DenyCapsule span fails the read with CapsuleError "policy denied access to
// capsule", an element beyond the columns with CapsuleError "no column item
// at index <i>". Every returned span tag over a redacted or tokenized
// stretch has the value kRedactionMarker. With `collect_tags` false the
// three tag summaries of the metadata stay empty.
SessionResult<ProcessedCapsule> process_capsule(const capsule::Capsule& capsule,
                                                const std::shared_ptr<const SpanContext>& context,
                                                PolicyEngineEvaluator& evaluator,
                                                bool collect_tags = true);
// Threads for the rows of one capsule besides the caller's: each reads
// chunks of rows with an evaluator of its own, none shared with another
// thread or with the caller's.
struct ReadWorkers {
  std::span<PolicyEngineEvaluator* const> evaluators;
  size_t chunk_rows = 0;  // 0: chosen by the capsule's rows and the threads
};

// The same, appending the returned records to `out` (on failure `out` holds
// the records returned before it). With `keep_spans` false the records go
// to `out` without their span tags. With workers the rows are read in
// chunks side by side and joined in row order, with the result one thread
// gives: the same records, tags and counts, and the failure of the first
// row in order that fails. Decisions that may not be taken again (read the
// clock or drew a random number) are asked for each span, as on one
// thread. Only the calling thread asks its interrupt and progress scopes.
//
// With `empty_cell_mark`, a returned empty cell keeps each of its stored
// span tags of that name (over 0..0), with or without `keep_spans`. An
// empty element has no spans, so no policy decides such a tag and the
// access log does not count it: it marks the cell for the caller alone.
SessionResult<ProcessMetadata> process_capsule_into(
    const capsule::Capsule& capsule, const std::shared_ptr<const SpanContext>& context,
    PolicyEngineEvaluator& evaluator, bool collect_tags, capsule::CellTable& out,
    bool keep_spans = true, const ReadWorkers& workers = {},
    std::string_view empty_cell_mark = {});

class SessionCapsule {
 public:
  using ReadParameters = std::map<std::string, std::string>;

  // What one read returns, in this order.
  struct ReadResult {
    std::vector<capsule::CapsuleTag> capsule_tags;
    std::vector<capsule::Column> columns;
    // The returned records of every capsule in bundle order: each cell's
    // bytes and its span tags, anchored in those bytes.
    capsule::CellTable cells;

    // The nested forms, copied out: rows()[row][cell] the bytes,
    // span_tags()[row][cell] the span tags of each returned cell.
    std::vector<std::vector<capsule::Bytes>> rows() const;
    std::vector<std::vector<std::vector<capsule::SpanTag>>> span_tags() const;
  };

  // A data key kept while its capsule is opened; wiped when dropped.
  class Key {
   public:
    Key() = default;
    explicit Key(capsule::Bytes bytes) : bytes_(std::move(bytes)) {}
    Key(Key&& other) noexcept;
    Key& operator=(Key&& other) noexcept;
    ~Key();
    std::span<const uint8_t> bytes() const { return bytes_; }

   private:
    void wipe() noexcept;
    capsule::Bytes bytes_;
  };

  // Where a capsule's ciphertext lies: in a buffer (a bundle in memory), or
  // in a bundle file (capsule `index` of `file`), read from it when a read
  // needs it.
  struct Ciphertext {
    capsule::SharedBytes bytes;
    std::shared_ptr<const capsule::BundleFile> file;
    size_t index = 0;

    // The bytes: a view of `bytes`, or of `buffer` once read into it (a
    // large ciphertext in slices on `runner`, BundleFile::ciphertext).
    capsule::CapsuleResult<std::span<const uint8_t>> get(capsule::Bytes& buffer,
                                                         const capsule::Runner& runner = {}) const;
    // Their count, without reading them.
    uint64_t size() const;
    // The body decrypted into `plain` (capsule::decrypt_into); one in a
    // file is read a piece at a time, each piece decrypted as soon as it
    // is read (capsule::decrypt_filled).
    capsule::CapsuleResult<capsule::PlainBody> decrypt(std::span<const uint8_t> key,
                                                       const std::shared_ptr<capsule::Bytes>& plain,
                                                       const capsule::Runner& runner = {}) const;
  };

  // An opened data capsule with the engine of its read context's policy.
  // It holds no plaintext: the body was authenticated and decoded when it
  // was opened and dropped then; a read decrypts it again from where its
  // ciphertext lies, checking its tag first. Kept are what a read needs
  // besides the body, and the stored rows' shape to size its output.
  struct OpenedCapsule {
    PolicyEngineHandle engine;
    capsule::CapsuleHeader header;
    Ciphertext ciphertext;
    Key key;
    SecretRegistry::Hold key_hold;  // keeps the key's forms remembered
    // The stored capsule tags, then the open answer's.
    std::vector<capsule::CapsuleTag> capsule_tags;
    std::vector<capsule::Column> columns;
    std::string open_token;
    bool disable_read_logging = false;
    uint64_t rows = 0, cells = 0, data_bytes = 0, spans = 0;
    // The distinct span tags of its rows (a read numbers them as it meets
    // them, in tables sized for this many).
    uint64_t tags = 0;
  };

  // `domain_id` is the opening session's own domain, used to renew the
  // token; `configuration` a copy of its settings, bearer token included.
  SessionCapsule(std::string domain_id, apis::Configuration configuration,
                 std::vector<OpenedCapsule> capsules, std::string extra,
                 std::shared_ptr<SecretRegistry> secrets = nullptr,
                 std::optional<std::string> identity_provider_name = std::nullopt);
  SessionCapsule(SessionCapsule&&) noexcept;
  SessionCapsule& operator=(SessionCapsule&&) noexcept;
  ~SessionCapsule();

  // With `keep_spans` false the result's cells carry no span tags; the
  // decisions and the access log are the same. A returned cell carries its
  // capsule's and its column's tags as spans over it, so a read with them
  // keeps a record per cell and tag, which a caller that gives back only
  // the bytes does not need.
  // With `empty_cell_mark`, as process_capsule_into.
  SessionResult<ReadResult> read_all(ReadParameters read_parameters, bool keep_spans = true,
                                     std::string_view empty_cell_mark = {}) const;

  // A read taken one data capsule at a time, for a caller that hands the
  // records on as they come (a stream) instead of holding the whole table.
  // Each step reads the next capsule as read_all does (the same decisions,
  // drops, redactions, access-log entry, interrupt questions and failure
  // texts) and returns its records alone, with that capsule's tags and the
  // columns; progress is reported in the rows of the whole read to the
  // scope of the thread that takes the step, never decreasing from one
  // step to the next. The steps run to the end are read_all. A step that
  // fails ends the read: every later step returns nothing. The capsule
  // must outlive its steps, and a capsule's steps are taken one at a time
  // (a capsule serves one read at a time, as read_all). A step's records
  // view its capsule's decrypted plaintext (cells returned whole are not
  // copied), in a buffer that goes back to the process's pool (see
  // unseal_body) when they are dropped: a caller that drops them before
  // the next step reads in about one capsule's memory (two where a step
  // decrypts the next capsule while it reads its own, decrypt_ahead).
  class ReadSteps {
   public:
    // The next capsule's records; nothing once every capsule was read (or
    // a step failed). A bundle without data capsules gives one step with
    // no records and the read's columns (none). Nothing of the step runs on
    // once it returns, unless `settled` is false: the decryption of the
    // capsule after it may then still be under way on the pool (so that
    // the caller's own work on the records overlaps its end), until
    // settle(), the next step or the end of the steps waits for it. A
    // caller that may fork, or move the steps, settles first.
    SessionResult<std::optional<ReadResult>> next(bool settled = true);
    // With `behind`, a step left under way (`settled` false) may also leave
    // its capsule's access-log entry being sent while the caller goes on
    // (on a read of several threads), for a caller that hands out no record
    // before the steps end: the next step reads its capsule meanwhile, then
    // waits for the entry before it returns anything, and the end of the
    // steps waits for the last. A failure to log ends the steps with its
    // text, before any failure of the steps after it; the steps after a
    // failure to log send none. A caller that hands out each step's
    // records as it goes waits for the step's entry first (wait_logged).
    void log_behind(bool behind) { log_behind_ = behind; }
    // Waits for the access-log entry the last step left being sent, if
    // any: how it went. A failure ends the steps.
    SessionResult<void> wait_logged();
    // Waits for what the last step left under way.
    void settle();
    bool done() const { return done_; }
    // Rows stored in the bundle's data capsules (records returned may be
    // fewer: a policy drops some).
    uint64_t total_rows() const { return total_; }
    // The read's columns: the first data capsule's, known before the first
    // step.
    const std::vector<capsule::Column>& columns() const;
    // Hands a step's records back once the caller is done with them: their
    // plaintext's buffer goes back to the pool at once, and the next step
    // builds its records in the room of their table instead of in fresh
    // memory (kept until the steps are dropped).
    void recycle(ReadResult used);

   private:
    friend class SessionCapsule;
    ReadSteps(const SessionCapsule& owner, ReadParameters read_parameters, bool keep_spans,
              std::string empty_cell_mark);
    const SessionCapsule* owner_;
    ReadParameters read_parameters_;
    std::shared_ptr<const SpanContext> context_;
    bool keep_spans_;
    std::string empty_cell_mark_;
    size_t next_ = 0;     // the capsule the next step reads
    uint64_t first_ = 0;  // rows of the capsules before it
    uint64_t total_ = 0;
    bool done_ = false;
    // Starts decrypting capsule k on the pool, for its step to take from
    // ahead_; none when the read has one thread, when there is no capsule
    // k, or when the capsule before it has large cells.
    std::unique_ptr<PoolTask> decrypt_ahead(size_t k);
    // Starts sending capsule k's access-log entry (log_behind).
    void log_later(size_t k, ProcessMetadata metadata);
    // Waits for the entry log_later sent, if any: how it went.
    SessionResult<void> logged();
    // Ends the read after a failure: what was decrypted ahead is dropped
    // and every later step gives nothing.
    void end();
    bool log_behind_ = false;
    capsule::CellTable spare_;  // the room of records handed back
    std::shared_ptr<ChunkRoom> room_;
    // Capsule ahead_index_'s body, decrypted while the step before it read
    // (or why it did not decrypt): its step takes it instead of decrypting
    // it, and no thread of the read waits for that.
    std::optional<SessionResult<capsule::PlainBody>> ahead_;
    size_t ahead_index_ = 0;
    // The access-log entry being sent (log_later): its capsule, what it
    // reports, and how the sending went (none when it could not be sent on
    // the pool: logged() sends it then).
    struct Entry {
      size_t capsule = 0;
      ProcessMetadata metadata;
      std::optional<SessionResult<void>> sent;
    };
    std::optional<Entry> entry_;
    // Set when the caller's question (check_interrupt) asks to stop while
    // logged() waits for a worker's sending: the worker's call then stops.
    std::unique_ptr<std::atomic<bool>> stop_logging_ = std::make_unique<std::atomic<bool>>(false);
    // The sending of entry_; declared after what it uses.
    std::unique_ptr<PoolTask> logging_;
    // The decryption that fills ahead_, when a step left it under way;
    // declared last, so that it is waited for before anything it uses goes.
    std::unique_ptr<PoolTask> under_way_;
  };
  ReadSteps read_steps(ReadParameters read_parameters, bool keep_spans = true,
                       std::string empty_cell_mark = {}) const;

  // Threads a read may use, its own included (the opening session's
  // setting; 1 by default).
  void set_threads(size_t threads) { threads_ = threads; }
  // The process's worker pool, as wide as a read, for a caller's own bulk
  // work on what a read returned.
  capsule::Runner runner() const { return pool_runner(threads_); }
  std::string extra_data() const;
  // The header capsule id of each opened data capsule, in bundle order
  // (repeated when capsules share one).
  std::vector<std::string> capsule_ids() const;

  const std::string& domain_id() const { return domain_id_; }
  const std::vector<OpenedCapsule>& capsules() const { return capsules_; }

 private:
  // Reads capsule `k` into `out` (appended) and `capsule_tags` under
  // `context`, logs it and reports its rows, which follow `first` rows of
  // the read, as done; with `unlogged`, the access-log entry is left there
  // for the caller to send (the rows are reported first). The capsule is
  // decrypted again unless `unsealed` gives its decrypted body already;
  // `hand_back` lets the read give the kernel the pages of that body that no
  // returned record views (for a body that the output alone keeps, not a
  // buffer reused for the next capsule). `room` (may be null) gives a read
  // on several threads the tables of the capsule read before, and takes
  // them back.
  SessionResult<void> read_capsule(size_t k, const std::shared_ptr<const SpanContext>& context,
                                   const ReadParameters& read_parameters, bool keep_spans,
                                   std::string_view empty_cell_mark, uint64_t first,
                                   capsule::CellTable& out,
                                   std::vector<capsule::CapsuleTag>& capsule_tags,
                                   const capsule::PlainBody* unsealed = nullptr,
                                   bool hand_back = false, ChunkRoom* room = nullptr,
                                   std::optional<ProcessMetadata>* unlogged = nullptr) const;
  SessionResult<void> log_access(const OpenedCapsule& capsule,
                                 const ReadParameters& read_parameters,
                                 ProcessMetadata metadata) const;

  std::string domain_id_;
  std::vector<OpenedCapsule> capsules_;
  std::string extra_;
  std::shared_ptr<SecretRegistry> secrets_;
  std::optional<std::string> identity_provider_name_;
  // The settings change only when an expired token is renewed.
  struct Settings {
    std::mutex mutex;
    apis::Configuration configuration;
    // Keeps the bearer token of `configuration` remembered in `secrets_`.
    SecretRegistry::Hold token_hold;
  };
  std::unique_ptr<Settings> settings_;
  size_t threads_ = 1;
};

// Decrypts and decodes a capsule's body from where its ciphertext lies:
// read from its file when it lies there, decrypted with `key` and its tag
// checked before any byte is decoded. The bytes go to a buffer reused from
// capsule to capsule and from call to call (kept process-wide, a bounded
// number; one too large to keep gets a buffer of its own); the body's
// cells view it, and it is reused only once the body is dropped.
// With `kept` the body is for the caller to keep (a read's output views
// it): its plaintext gets a buffer of its own, the cells' bytes packed.
// Failures: unseal's, and FileIOError when the file no longer holds the
// ciphertext.
capsule::CapsuleResult<capsule::CapsuleBody> unseal_body(
    const SessionCapsule::Ciphertext& ciphertext, std::span<const uint8_t> key,
    const capsule::Runner& runner, bool kept = false);

// The same for a body that is checked and dropped (an opening): decrypted
// into a reused buffer, its tag checked, and decoded a run of rows at a
// time (capsule::check_body) without building its table; what a read needs
// of it is returned. The same failures and texts as unseal_body.
capsule::CapsuleResult<capsule::BodyShape> check_sealed_body(
    const SessionCapsule::Ciphertext& ciphertext, std::span<const uint8_t> key,
    const capsule::Runner& runner);

// What check_sealed_body does before it needs the key: the buffer the
// plaintext goes to, a large one sized with its fresh pages faulted in on
// the runner, and the ciphertext read into it when it lies in a file (or
// the failure to read it). An opening readies a body while the service is
// still being asked for its key.
struct ReadySealedBody {
  std::shared_ptr<capsule::Bytes> plain;
  capsule::CapsuleResult<std::span<const uint8_t>> sealed;
};
ReadySealedBody ready_sealed_body(const SessionCapsule::Ciphertext& ciphertext,
                                  const capsule::Runner& runner);

// check_sealed_body of a readied body. A large plaintext buffer that is
// not kept for reuse has its pages handed back on the runner before it is
// freed.
capsule::CapsuleResult<capsule::BodyShape> check_sealed_body(ReadySealedBody ready,
                                                             std::span<const uint8_t> key,
                                                             const capsule::Runner& runner);

}  // namespace virelantix::session
