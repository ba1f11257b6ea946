#pragma once

// Policy decisions on the read road.
//
// A data element is cut into spans at the boundaries of the tags that apply
// to it (generate_spans); each span's policy input is decided by the compiled
// policy of the capsule's open answer (PolicyEngine), and the element is
// rebuilt from the decisions (enforce_policies).
//
// Policy input of one span, as handed to the module at the entrypoint
// "virelantix/result" (compact JSON, members in byte order, so that equal
// inputs always give the same text, which also keys the decision cache):
//   [{"domainIdentity":{},"readParameters":{name:value...},"tags":{name:value...}}]
// Expected output: [{"result":[[decision text...]]}]; the span's decision is
// the first text other than "NoMatch".
//
// Tag activation over an element of L bytes:
//   - the capsule tags, then the column's tags, apply from byte 0 to the end;
//   - a span tag applies from its start (inclusive) to its end (exclusive);
//     one with start >= end applies nowhere;
//   - in the "tags" member a span tag wins over a capsule or column tag of
//     the same name, a column tag over a capsule tag, and of two span tags
//     the one that started later;
//   - the end of a span tag ends that tag alone, never an equal tag that
//     applies elsewhere (an equal capsule or column tag stays active).
// So the same bytes get the same decision whether a span tag starts at 0 or
// at 1, and data stays tagged after an equal span tag ends.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capsule/common.h"
#include "session/decision_cache.h"
#include "session/error.h"
#include "session/module_cache.h"

namespace virelantix::opawasm::policy {
class Policy;
}

namespace virelantix::session {

// ---------------------------------------------------------------- decisions

enum class PolicyDecision : uint8_t { Allow, Redact, Tokenize, DenyRecord, DenyCapsule, NoMatch };

// "Allow", "Redact", "Tokenize", "DenyRecord", "DenyCapsule", "NoMatch".
std::string_view to_string(PolicyDecision decision);

// The decision named exactly (case-sensitive) by `text`; otherwise
// SessionError::OPAError "unknown policy type " + text (clipped).
SessionResult<PolicyDecision> policy_decision_from_str(std::string_view text);

// The first decision in `texts` other than NoMatch (NoMatch when there is
// none). Texts after that first decision are never looked at; an unknown
// text before it is an error.
SessionResult<PolicyDecision> policy_decision_from_str_vec(const std::vector<std::string>& texts);

// ---------------------------------------------------------------- spans

using StringMap = std::map<std::string, std::string>;

// The part of the policy input that is the same for every span of one read:
// the caller's read parameters and the domain identity (always empty as the
// reader calls it), with their JSON text written once.
class SpanContext {
 public:
  static std::shared_ptr<const SpanContext> create(StringMap read_parameters,
                                                   StringMap domain_identity = {});

  const StringMap& read_parameters() const { return read_parameters_; }
  const StringMap& domain_identity() const { return domain_identity_; }
  // `[{"domainIdentity":{...},"readParameters":{...},"tags":`
  const std::string& input_prefix() const { return input_prefix_; }

 private:
  SpanContext() = default;
  StringMap read_parameters_;
  StringMap domain_identity_;
  std::string input_prefix_;
};

// A stretch [start, end) of one element with the tags active over it.
struct Span {
  // Active tags in activation order (capsule tags, column tags, span tags).
  std::vector<capsule::CapsuleTag> tags;
  // The "tags" member of the policy input: name to value, later activations
  // winning.
  StringMap input_tags;
  std::shared_ptr<const SpanContext> context;
  uint64_t start = 0;
  uint64_t end = 0;

  // The policy input as the module receives it (see the top of this file).
  std::string input_text() const;
};

std::vector<Span> generate_spans(const std::vector<capsule::SpanTag>& span_tags,
                                 const std::vector<capsule::CapsuleTag>& column_tags,
                                 const std::vector<capsule::CapsuleTag>& capsule_tags,
                                 const std::shared_ptr<const SpanContext>& context,
                                 uint64_t length);

// The policy input text of a span whose "tags" member is `tags`.
std::string policy_input_text(const SpanContext& context, const StringMap& tags);

// ---------------------------------------------------------------- spans by tag ids

// The distinct tags of one capsule, each named by a small id (its position in
// the table), deduplicated by full identity: name, type, value, source and
// hook version. Each distinct name also gets an id, so that the tag that
// wins a name in a policy input is found without comparing texts.
class TagTable {
 public:
  TagTable();
  ~TagTable();
  TagTable(TagTable&&) noexcept;
  TagTable& operator=(TagTable&&) noexcept;

  uint32_t intern(const capsule::CapsuleTag& tag);
  std::optional<uint32_t> find(const capsule::CapsuleTag& tag) const;
  // Room for `n` tags: while the table holds no more, interning one (under
  // the caller's lock) moves nothing, so that other threads may read the
  // tags of ids they were given meanwhile.
  void reserve(size_t n) {
    tags_.reserve(n);
    names_of_.reserve(n);
  }
  size_t capacity() const { return std::min(tags_.capacity(), names_of_.capacity()); }
  const capsule::CapsuleTag& tag(uint32_t id) const { return *tags_[id]; }
  uint32_t name_of(uint32_t id) const { return names_of_[id]; }
  size_t size() const { return tags_.size(); }
  size_t names() const { return name_count_; }

 private:
  struct Index;
  std::unique_ptr<Index> index_;
  std::vector<const capsule::CapsuleTag*> tags_;  // owned by index_, stable
  std::vector<uint32_t> names_of_;
  size_t name_count_ = 0;
};

// A stretch [start, end) of one element; its active tag ids, in activation
// order, are `ids[first, first + count)` of the IdSpans that holds it.
struct IdSpan {
  uint64_t start = 0;
  uint64_t end = 0;
  uint32_t first = 0;
  uint32_t count = 0;
};

// The spans of one element, cut exactly as generate_spans cuts them, with
// tag ids in place of tags. Its vectors are kept between elements so that a
// read allocates only while they grow.
struct IdSpans {
  static constexpr uint32_t kFromBase = UINT32_MAX;
  std::vector<IdSpan> spans;
  std::vector<uint32_t> ids;
  // Per entry of `ids`, the index of the span tag it is the id of, or
  // kFromBase for a capsule or column tag: the cuts depend on the span
  // tags' ranges alone, so an element whose span tags differ only in their
  // ids has these spans with its ids put in (retag_id_spans).
  std::vector<uint32_t> from;
};

// A span tag of one element as an id and its range.
struct IdSpanTag {
  uint32_t id = 0;
  uint64_t start = 0;
  uint64_t end = 0;
  friend bool operator==(const IdSpanTag&, const IdSpanTag&) = default;
};

// Scratch of generate_id_spans, reused across elements.
struct SpanScratch {
  struct Event {
    uint64_t position;
    uint32_t starts;  // 0: the tag ends here, 1: it starts here (ends first)
    uint32_t index;   // of the span tag in its element
  };
  struct Activation {
    uint32_t id;
    uint32_t index;  // of the span tag; kBase for capsule and column tags
  };
  std::vector<Event> events;
  std::vector<Activation> active;
};

// `base` holds the ids of the capsule tags, then the column's tags.
void generate_id_spans(std::span<const IdSpanTag> span_tags, std::span<const uint32_t> base,
                       uint64_t length, SpanScratch& scratch, IdSpans& out);

// Puts the ids of `span_tags` into `spans`, which generate_id_spans made for
// span tags of the same ranges in the same order.
void retag_id_spans(std::span<const IdSpanTag> span_tags, IdSpans& spans);

// ---------------------------------------------------------------- evaluation

// Where enforcement gets its decisions from: one per span, in span order,
// or the first error.
class PolicyEngineEvaluator {
 public:
  virtual ~PolicyEngineEvaluator() = default;
  virtual SessionResult<std::vector<PolicyDecision>> evaluate(const std::vector<Span>& spans) = 0;

  // The decision on the policy input of `context` with the "tags" member
  // `tags`. `reusable` says whether the same input may take this decision
  // again without asking: false when the decision read the clock or drew a
  // random number. By default one span is handed to evaluate() and the
  // decision is not reusable.
  struct InputDecision {
    PolicyDecision decision;
    bool reusable = false;
  };
  virtual SessionResult<InputDecision> decide(const std::shared_ptr<const SpanContext>& context,
                                              const StringMap& tags);
};

// Counters of one engine, for benchmarks and tests.
struct PolicyEngineStats {
  uint64_t evaluations = 0;  // runs of the module
  uint64_t cache_hits = 0;   // decisions served from the decision cache
  uint64_t uncacheable = 0;  // evaluations that read the clock or drew a random number,
                             // or whose input was too long to keep
};

// The compiled policy of one open answer with its own instance and its share
// of a DecisionCache. Not thread-safe: holders share it through a
// PolicyEngineHandle and use it under its lock.
class PolicyEngine final : public PolicyEngineEvaluator {
 public:
  // Inputs of this length or longer are decided but not cached: a large tag
  // value active over many spans would otherwise be held once per cached
  // input, far more memory than the capsule that carries it.
  static constexpr size_t kMaxCachedInputBytes = DecisionCache::Limits{}.max_key_bytes;
  static constexpr std::string_view kEntrypoint = "virelantix/result";

  // Instantiates the module given in binary form, compiled or loaded by the
  // module cache (session/module_cache.h); each engine gets its own
  // instance. Its decisions are kept in `decisions` (the session's) or,
  // when none is given, in a cache of its own with the default limits.
  // Failures are SessionError::OPAError "engine: ...", "failed to load
  // bundle: ...", "runtime: ..." or "policy: ...".
  static SessionResult<std::unique_ptr<PolicyEngine>> create(
      std::span<const uint8_t> module, std::shared_ptr<DecisionCache> decisions = nullptr);

  ~PolicyEngine() override;
  PolicyEngine(const PolicyEngine&) = delete;
  PolicyEngine& operator=(const PolicyEngine&) = delete;

  // The span's decision, from the decision cache or from the module. A
  // decision whose evaluation read the clock or drew a random number is not
  // cached; neither is a failure.
  SessionResult<PolicyDecision> evaluate_span(const Span& span);
  SessionResult<std::vector<PolicyDecision>> evaluate(const std::vector<Span>& spans) override;
  SessionResult<InputDecision> decide(const std::shared_ptr<const SpanContext>& context,
                                      const StringMap& tags) override;

  // Decides the policy input text (see the top of this file) directly.
  SessionResult<PolicyDecision> evaluate_input(std::string input_text);

  // Another engine of the same compiled module, with an instance of its
  // own and its own share of the same decision cache, for another thread.
  // Failures as for create.
  SessionResult<std::unique_ptr<PolicyEngine>> sibling() const;

  const PolicyEngineStats& stats() const { return stats_; }
  const DecisionCache::Partition& decisions() const { return decisions_; }

 private:
  PolicyEngine(CompiledModule compiled, std::shared_ptr<DecisionCache> cache,
               std::unique_ptr<opawasm::policy::Policy> policy);
  static SessionResult<std::unique_ptr<PolicyEngine>> instantiate(
      CompiledModule compiled, std::shared_ptr<DecisionCache> cache);
  SessionResult<InputDecision> decide_text(std::string input_text);

  CompiledModule compiled_;
  std::shared_ptr<DecisionCache> cache_;
  std::unique_ptr<opawasm::policy::Policy> policy_;
  DecisionCache::Partition decisions_;
  PolicyEngineStats stats_;
};

// A policy engine shared by the read cache and the opened bundles; used only
// with `mutex` held.
struct SharedPolicyEngine {
  explicit SharedPolicyEngine(std::unique_ptr<PolicyEngine> e) : engine(std::move(e)) {}
  std::mutex mutex;
  std::unique_ptr<PolicyEngine> engine;
  // Siblings of `engine` for the worker threads of a read, made when a read
  // first needs them and kept for the next (each used by one thread at a
  // time, while `mutex` is held by the read).
  std::vector<std::unique_ptr<PolicyEngine>> siblings;
};
using PolicyEngineHandle = std::shared_ptr<SharedPolicyEngine>;

// Reads the module's output into one decision; see the top of this file for
// the expected shape. Errors are SessionError::OPAError.
SessionResult<PolicyDecision> decision_from_output(const nlohmann::json& output);

// How many modules this process has compiled (misses of the module cache in
// memory and on disk), for benchmarks and tests.
uint64_t policy_module_compiles();

// ---------------------------------------------------------------- enforcement

struct EnforcedElement {
  capsule::Bytes data;
  // One pair per tag of each span, in span order and then tag order, each
  // tag anchored in `data`.
  std::vector<std::pair<PolicyDecision, capsule::SpanTag>> tagged;
  // DenyRecord, DenyCapsule, or NoMatch when nothing was denied. On a denial
  // `data` is empty and `tagged` holds the pairs of the spans before it.
  PolicyDecision record = PolicyDecision::NoMatch;
};

// The text that stands for a run of hidden (redacted or tokenized) stretches.
inline constexpr std::string_view kRedactionMarker = "{redacted}";

// Rebuilds `data` from the decisions on `spans`: allowed and unmatched
// stretches are copied; a run of redacted or tokenized stretches becomes one
// kRedactionMarker (no tokenization service exists, and a tokenized stretch
// must never come back in the clear); a deny decision stops the element.
SessionResult<EnforcedElement> enforce_policies(std::span<const uint8_t> data,
                                                std::vector<Span> spans,
                                                PolicyEngineEvaluator& evaluator);

}  // namespace virelantix::session
