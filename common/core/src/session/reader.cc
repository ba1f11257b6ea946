#include "session/reader.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

#include "apis/operations.h"
#include "base/hash.h"
#include "base/linear_probe.h"
#include "base/pages.h"
#include "base/saturating.h"
#include "base/try.h"
#include "models/add_capsule_log_entry_request.h"
#include "session/interrupt.h"
#include "session/mod.h"
#include "session/pool.h"
#include "session/progress.h"
#include "session/tagging.h"
#include "session/token.h"

namespace virelantix::session {

namespace {

// A span's decision key: the sorted ids of the tags that make up its policy
// input (of the active tags, the last activated of each name), with its
// hash.
struct DecisionKey {
  std::span<const uint32_t> ids;
  uint64_t hash = 0;

  static uint64_t hash_of(std::span<const uint32_t> ids) {
    base::WordHash h(ids.size());
    for (const uint32_t id : ids) h.add(id);
    return h.done();
  }
  // The key as bytes, for the sets that hold keys seldom asked for.
  std::string text() const {
    return {reinterpret_cast<const char*>(ids.data()), ids.size() * sizeof(uint32_t)};
  }
  // What keeping it costs against a byte budget: as much as a cached input
  // of its length.
  size_t cost() const { return ids.size() * sizeof(uint32_t) + DecisionCache::kEntryOverhead; }
};

// Decisions by key in one open-addressed table: a lookup hashes the ids
// once and compares them in place, with no string built and no node per
// entry (a read asks once per span, most often for a key it holds).
class DecisionMap {
 public:
  std::optional<PolicyDecision> find(const DecisionKey& key) const {
    if (slots_.empty()) return std::nullopt;
    const Slot& s = slots_[slot_of(key)];
    if (s.at == kEmpty) return std::nullopt;
    return s.decision;
  }
  // Keeps `decision` for `key` unless the key is held; whether it was not.
  bool insert(const DecisionKey& key, PolicyDecision decision) {
    if (base::must_grow(size_, slots_.size())) grow();
    const size_t i = slot_of(key);
    if (slots_[i].at != kEmpty) return false;
    slots_[i] = Slot{key.hash, static_cast<uint32_t>(ids_.size()),
                     static_cast<uint32_t>(key.ids.size()), decision};
    ids_.insert(ids_.end(), key.ids.begin(), key.ids.end());
    ++size_;
    return true;
  }
  void clear() {
    for (Slot& s : slots_) s.at = kEmpty;
    ids_.clear();
    size_ = 0;
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    uint64_t hash = 0;
    uint32_t at = kEmpty;  // where the key's ids begin in ids_
    uint32_t size = 0;
    PolicyDecision decision{};
  };
  // The slot that holds `key`, or the empty one where it would go.
  size_t slot_of(const DecisionKey& key) const {
    return base::probe(key.hash, slots_.size(), [&](size_t i) {
      const Slot& s = slots_[i];
      return s.at == kEmpty || (s.hash == key.hash && equal(s, key.ids));
    });
  }
  bool equal(const Slot& s, std::span<const uint32_t> ids) const {
    return s.size == ids.size() &&
           std::equal(ids.begin(), ids.end(), ids_.begin() + static_cast<ptrdiff_t>(s.at));
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(base::grown_slots(old.size(), 64), Slot{});
    for (const Slot& s : old) {
      if (s.at == kEmpty) continue;
      slots_[base::probe(s.hash, slots_.size(), [this](size_t i) {
        return slots_[i].at == kEmpty;
      })] = s;
    }
  }

  std::vector<Slot> slots_;  // a power of two of them, at most half used
  std::vector<uint32_t> ids_;
  size_t size_ = 0;
};

// The reusable decisions of one capsule's read on several threads, shared
// by their ReadDecisions under one lock: a decision taken on one thread is
// not asked for again on another. A thread that misses a key another is
// deciding waits for that answer (the policy runs without the lock held);
// when the answer may not be shared (it read the clock or drew a random
// number, or the evaluation failed) each thread decides for itself, as it
// does when the wait reaches its bound. Bounded like ReadDecisions.
class SharedDecisions {
 public:
  struct Found {
    std::optional<PolicyDecision> decision;
    bool claimed = false;  // the caller decides `key` and must call settle
    bool busy = false;     // another thread decides `key` now (without `wait`)
  };
  // Without `wait`, a key that another thread is deciding is answered
  // `busy` at once.
  Found find_or_claim(const DecisionKey& key, bool wait = true) {
    std::unique_lock lock(mutex_);
    if (auto found = kept_.find(key)) return {found, false};
    const std::string text = key.text();
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    for (;;) {
      if (unshared_.contains(text)) return {};
      if (deciding_.insert(text).second) return {std::nullopt, true};
      if (!wait) return {std::nullopt, false, true};
      if (answered_.wait_until(lock, deadline) == std::cv_status::timeout) return {};
      if (auto found = kept_.find(key)) return {found, false};
    }
  }
  // Ends the claim on `key`: with its decision when it may be shared,
  // `shareable` false when it may not, neither when deciding failed.
  void settle(const DecisionKey& key, std::optional<PolicyDecision> decision, bool shareable) {
    {
      std::lock_guard lock(mutex_);
      const std::string text = key.text();
      deciding_.erase(text);
      if (decision || !shareable) {
        if (bytes_ + key.cost() > DecisionCacheLimits{}.bytes_per_engine) {
          kept_.clear();
          unshared_.clear();
          bytes_ = 0;
        }
        const bool added = decision ? kept_.insert(key, *decision) : unshared_.insert(text).second;
        if (added) bytes_ += key.cost();
      }
    }
    answered_.notify_all();
  }

  // A claim that find_or_claim gave, settled once: by `settle`, or as a
  // failed decision when it goes out of scope unsettled (the policy threw),
  // so that the threads waiting for the key stop waiting and one of them
  // decides it.
  class Claim {
   public:
    Claim() = default;
    Claim(SharedDecisions& shared, const DecisionKey& key) : shared_(&shared), key_(&key) {}
    Claim(Claim&& other) noexcept
        : shared_(std::exchange(other.shared_, nullptr)), key_(other.key_) {}
    Claim& operator=(Claim&& other) noexcept {
      release();
      shared_ = std::exchange(other.shared_, nullptr);
      key_ = other.key_;
      return *this;
    }
    ~Claim() { release(); }

    void settle(std::optional<PolicyDecision> decision, bool shareable) {
      if (SharedDecisions* shared = std::exchange(shared_, nullptr)) {
        shared->settle(*key_, decision, shareable);
      }
    }

   private:
    void release() noexcept {
      try {
        settle(std::nullopt, true);
      } catch (...) {
        // Out of memory while unwinding: the waiters fall back on their
        // bound and decide for themselves.
      }
    }
    SharedDecisions* shared_ = nullptr;
    const DecisionKey* key_ = nullptr;
  };

 private:
  // Longer than deciding one input takes; past it a waiting thread decides
  // for itself (the same answer, only the work is done twice).
  static constexpr auto kWaitBound = std::chrono::seconds(2);

  std::mutex mutex_;
  std::condition_variable answered_;
  DecisionMap kept_;
  std::unordered_set<std::string> unshared_;  // keys whose decisions are never kept
  std::unordered_set<std::string> deciding_;  // keys a thread is deciding now
  size_t bytes_ = 0;
};

// The decisions of one capsule's read, by DecisionKey. Equal keys give
// equal "tags" members and so equal inputs under the read's one context;
// the input text is written only when a key is seen for the first time.
// Decisions that may not be taken again (they read the clock or drew a
// random number) are never kept. Held within the byte budget of one
// engine's share of the decision cache: on reaching it the kept decisions
// are dropped and collected again.
class ReadDecisions {
 public:
  ReadDecisions(const TagTable& table, std::shared_ptr<const SpanContext> context,
                PolicyEngineEvaluator& evaluator, SharedDecisions* shared = nullptr)
      : table_(table), context_(std::move(context)), evaluator_(evaluator), shared_(shared) {}

  // The decision on `span` of `spans`; `reusable` is cleared when it may not
  // be taken again without asking. With `busy`, a key that another thread
  // is deciding sets *busy and returns NoMatch at once instead of waiting
  // for its answer (the caller asks again).
  SessionResult<PolicyDecision> decide(const IdSpans& spans, const IdSpan& span, bool& reusable,
                                       bool* busy = nullptr) {
    DecisionKey key;
    if (auto found = held(spans, span, key)) return *found;
    SharedDecisions::Claim claim;
    if (shared_ != nullptr) {
      auto found = shared_->find_or_claim(key, busy == nullptr);
      if (found.busy) {
        *busy = true;
        return PolicyDecision::NoMatch;
      }
      if (found.decision) {
        keep(key, *found.decision);
        return *found.decision;
      }
      if (found.claimed) claim = SharedDecisions::Claim(*shared_, key);
    }
    auto decided = ask(std::move(claim));
    if (!decided) return tl::unexpected(std::move(decided.error()));
    if (!decided->reusable) {
      reusable = false;
      return decided->decision;
    }
    keep(key, decided->decision);
    return decided->decision;
  }

  // Decides `span` of `spans` ahead of its read when no thread has yet:
  // a key held here or by the other threads, or that another thread is
  // deciding, is left as it is. What it decides is kept as decide keeps
  // it. A failure, or a policy that throws, leaves nothing (the read meets
  // the span again and fails there, in order); a decision that may not be
  // taken again is dropped (the read asks again where the span occurs).
  void decide_ahead(const IdSpans& spans, const IdSpan& span) noexcept {
    if (shared_ == nullptr) return;
    try {
      DecisionKey key;
      if (held(spans, span, key)) return;
      auto found = shared_->find_or_claim(key, false);
      if (found.decision) {
        keep(key, *found.decision);
        return;
      }
      if (!found.claimed) return;
      auto decided = ask(SharedDecisions::Claim(*shared_, key));
      if (decided && decided->reusable) keep(key, decided->decision);
    } catch (...) {
      // Left to the read, which asks again.
    }
  }

 private:
  static constexpr size_t kBudget = DecisionCacheLimits{}.bytes_per_engine;

  // The decision held here for `span` of `spans`, if any; else none, with
  // `key` the span's key. A span of no tag or of one has the key of no id
  // or of that one, held by that id: found without building the key.
  std::optional<PolicyDecision> held(const IdSpans& spans, const IdSpan& span, DecisionKey& key) {
    if (span.count <= 1) {
      if (auto found = kept_single({spans.ids.data() + span.first, span.count})) return found;
    }
    key = key_of(spans, span);
    return touched_.size() <= 1 ? kept_single(touched_) : kept_.find(key);
  }

  // The key of `span`: the sorted ids of the span's tags that win by name
  // (the last activated of each name), left in touched_, which the key
  // views.
  DecisionKey key_of(const IdSpans& spans, const IdSpan& span) {
    ++stamp_;
    touched_.clear();
    for (uint32_t k = 0; k < span.count; ++k) {
      const uint32_t id = spans.ids[span.first + k];
      const uint32_t name = table_.name_of(id);
      // Sized by the names met: the table may gain tags on other threads.
      if (name >= stamps_.size()) {
        stamps_.resize(name + 1, 0);
        winners_.resize(name + 1, 0);
      }
      if (stamps_[name] != stamp_) {
        stamps_[name] = stamp_;
        touched_.push_back(name);
      }
      winners_[name] = id;
    }
    for (uint32_t& name : touched_) name = winners_[name];
    std::sort(touched_.begin(), touched_.end());
    // Keys of no id or one are kept by that id, without hashing.
    return DecisionKey{touched_, DecisionKey::hash_of(touched_)};
  }

  // The policy's answer for the tags of touched_, the claim on their key
  // settled with it.
  SessionResult<PolicyEngineEvaluator::InputDecision> ask(SharedDecisions::Claim claim) {
    StringMap tags;
    for (uint32_t id : touched_) {
      const auto& tag = table_.tag(id);
      tags.insert_or_assign(tag.name, tag.value);
    }
    auto decided = evaluator_.decide(context_, tags);
    claim.settle(decided && decided->reusable ? std::optional(decided->decision) : std::nullopt,
                 !decided || decided->reusable);
    return decided;
  }

  void keep(const DecisionKey& key, PolicyDecision decision) {
    if (bytes_ + key.cost() > kBudget) {
      kept_.clear();
      std::fill(single_.begin(), single_.end(), kNoDecision);
      bytes_ = 0;
    }
    if (key.ids.size() <= 1) {
      const size_t slot = single_slot(key.ids);
      if (slot >= single_.size())
        single_.resize(std::max(slot + 1, 2 * single_.size()), kNoDecision);
      single_[slot] = static_cast<uint8_t>(decision);
    } else {
      kept_.insert(key, decision);
    }
    bytes_ += key.cost();
  }

  const TagTable& table_;
  std::shared_ptr<const SpanContext> context_;
  PolicyEngineEvaluator& evaluator_;
  SharedDecisions* shared_;
  DecisionMap kept_;
  // The decisions of keys of one id, at 1 + that id, and of the empty key,
  // at 0; kNoDecision where none is kept. Charged against the budget as
  // kept_'s keys are.
  static constexpr uint8_t kNoDecision = UINT8_MAX;
  std::vector<uint8_t> single_;
  static size_t single_slot(std::span<const uint32_t> ids) {
    return ids.empty() ? 0 : size_t{ids[0]} + 1;
  }
  // The kept decision of a key of no id or one.
  std::optional<PolicyDecision> kept_single(std::span<const uint32_t> ids) const {
    const size_t slot = single_slot(ids);
    if (slot >= single_.size() || single_[slot] == kNoDecision) return std::nullopt;
    return static_cast<PolicyDecision>(single_[slot]);
  }
  size_t bytes_ = 0;
  // Scratch: per name id the stamp of the last span that used it and its
  // winning tag id there.
  std::vector<uint64_t> stamps_;
  std::vector<uint32_t> winners_;
  uint64_t stamp_ = 0;
  std::vector<uint32_t> touched_;
};

// The last element read in one column: its layout (span tag ids and ranges,
// length), its spans and their decisions. An element with the same span
// tags has the same spans but for the last one when that one reaches the
// element's end (it starts at `tail`, the last boundary of the span tags,
// and holds the base tags alone): with that span present both times, or
// absent both times, only its end moves, and when every decision was
// reusable the decisions are the same.
struct ColumnState {
  std::vector<uint32_t> base;  // ids of the capsule tags, then the column's
  bool laid_out = false;
  bool reusable = false;
  std::vector<IdSpanTag> tags;
  uint64_t tail = 0;  // the greatest end of a span tag that is ever active, else 0
  uint64_t length = 0;
  IdSpans spans;
  std::vector<PolicyDecision> decisions;
  bool hides = false;  // a decision hides or denies a stretch
  // For the access-log counts: whether every id of these spans was counted
  // already under its decision (a row with this layout and these decisions
  // was returned), and the returned rows since then whose counts of this
  // column are still to be added. Ids counted once keep their place in the
  // order of first occurrence, so adding them later changes nothing.
  bool counted = false;
  bool deferred = false;  // this column's cell of the current row is among `pending`
  uint64_t pending = 0;
};

}  // namespace

namespace {

// The ids of one capsule's distinct tags, shared by the threads of its
// read: its capsule and column tags first, then the span tags of its rows
// as the read meets them. The table has room for every tag the capsule was
// opened with, so that interning one (under the lock) never moves what
// other threads read meanwhile; the order in which threads meet tags gives
// their ids, which nothing returned depends on (outputs and summaries
// order tags by their first occurrence in row order).
struct CapsuleIds {
  TagTable table;
  std::vector<std::vector<uint32_t>> bases;  // per column: capsule tags, then the column's
  std::string mark;                          // the empty cell mark's name, if any
  std::mutex mutex;

  CapsuleIds(std::span<const capsule::CapsuleTag> capsule_tags,
             std::span<const capsule::Column> columns, uint64_t body_tags,
             std::string_view empty_cell_mark)
      : mark(empty_cell_mark) {
    uint64_t room = capsule_tags.size() + body_tags;
    for (const auto& column : columns) room += column.tags.size();
    table.reserve(static_cast<size_t>(room));
    std::vector<uint32_t> capsule_ids;
    capsule_ids.reserve(capsule_tags.size());
    for (const auto& t : capsule_tags) capsule_ids.push_back(table.intern(t));
    bases.resize(columns.size());
    for (size_t c = 0; c < columns.size(); ++c) {
      bases[c] = capsule_ids;
      for (const auto& t : columns[c].tags) bases[c].push_back(table.intern(t));
    }
  }

  // Enough for every id the read gives (slots by id may be sized once).
  size_t capacity() const { return table.capacity(); }

  // The id of `tag`, interned when it is new; none when the table has no
  // room left for it (more distinct tags than the capsule was opened with).
  std::optional<uint32_t> intern(const capsule::CapsuleTag& tag) {
    std::lock_guard lock(mutex);
    if (auto found = table.find(tag)) return found;
    if (table.size() >= table.capacity()) return std::nullopt;
    return table.intern(tag);
  }
  // The id of `tag` when it has one.
  std::optional<uint32_t> find(const capsule::CapsuleTag& tag) {
    std::lock_guard lock(mutex);
    return table.find(tag);
  }
};

// The failure of a read whose decrypted body does not decode as it did
// when it was opened (its tag held, so it cannot happen short of a fault):
// as a failure to unseal it.
SessionError body_failure(std::string_view what) {
  return SessionError::capsule(
      SessionError::Cause::Integrity,
      "Failed to unseal capsule: " +
          capsule::CapsuleError(capsule::CapsuleError::Kind::CBORDecodeError, std::string(what))
              .to_string());
}

// The ids in CapsuleIds of the tags of one table of rows (its TagList), by
// the table's own tag ids, and whether a returned empty cell keeps each.
// Extended as the table's list grows: a table that takes one run of rows
// after another keeps its tags.
struct TagMap {
  std::vector<uint32_t> ids;
  std::vector<uint8_t> marks;
  bool any_mark = false;

  SessionResult<void> sync(const capsule::TagList& list, CapsuleIds& capsule_ids) {
    for (size_t t = ids.size(); t < list.size(); ++t) {
      const capsule::CapsuleTag& tag = list[static_cast<uint32_t>(t)];
      const auto id = capsule_ids.intern(tag);
      if (!id) return tl::unexpected(body_failure("more distinct tags than when opened"));
      add(tag, *id, capsule_ids);
    }
    return {};
  }
  // As sync, but with the tags the capsule's ids hold already: false, with
  // nothing added to them, when a tag is not among them.
  bool sync_known(const capsule::TagList& list, CapsuleIds& capsule_ids) {
    for (size_t t = ids.size(); t < list.size(); ++t) {
      const capsule::CapsuleTag& tag = list[static_cast<uint32_t>(t)];
      const auto id = capsule_ids.find(tag);
      if (!id) return false;
      add(tag, *id, capsule_ids);
    }
    return true;
  }

 private:
  void add(const capsule::CapsuleTag& tag, uint32_t id, const CapsuleIds& capsule_ids) {
    ids.push_back(id);
    const bool marked = !capsule_ids.mark.empty() && tag.name == capsule_ids.mark;
    marks.push_back(marked ? 1 : 0);
    any_mark = any_mark || marked;
  }
};

// The access-log counts of returned rows, by id in CapsuleIds::table.
struct RowTotals {
  TagCounts allowed, redacted, tokenized;
  uint64_t returned = 0;
};

// The id in `tags` of `tag` as a read returns it. A tag's value may quote
// the stretch it marks (tagging hooks often put the matched text there):
// over a hidden stretch the caller gets the marker instead. The access log
// keeps the real value.
uint32_t intern_shown(capsule::TagList& tags, const capsule::CapsuleTag& tag, bool hidden) {
  if (!hidden) return tags.intern(tag);
  return tags.intern(capsule::CapsuleTag{tag.name, tag.tag_type, std::string(kRedactionMarker),
                                         tag.source, tag.hook_version});
}

// A returned span tag's tag before it has an id in the output, for a chunk
// read apart: its id in CapsuleIds::table, doubled, plus one over a hidden
// stretch.
uint32_t shown_key(uint32_t id, bool hidden) { return 2 * id + (hidden ? 1 : 0); }

// Reads rows of one capsule, appending the returned records to an output
// table (without their span tags unless `keep_spans`) and counting them.
// Returned span tags name their tags by ids of the output's list, interned
// as they first occur; or, with `first_shown`, by their shown_key, each key
// appended to `first_shown` as it first occurs (the order in which the
// output's ids would have been interned), for the caller to give them ids
// when it joins the output to its own.
class RowReader {
 public:
  RowReader(const CapsuleIds& ids, ReadDecisions& decisions, bool collect_tags, bool keep_spans,
            capsule::CellTable& out, RowTotals& totals, std::vector<uint32_t>* first_shown)
      : ids_(ids),
        decisions_(decisions),
        collect_tags_(collect_tags),
        keep_spans_(keep_spans),
        out_(out),
        totals_(totals),
        first_shown_(first_shown),
        columns_(ids.bases.size()),
        out_ids_(2 * ids.capacity(), kUnset) {
    for (size_t c = 0; c < columns_.size(); ++c) columns_[c].base = ids.bases[c];
  }

  // Counts the rows from `row` of the capsule on, as if the rows before it
  // had been read by this reader: its questions come at the same rows.
  void start_at(uint64_t row) {
    rows_seen_ = row;
    const uint64_t next_mark = ((row + 1) / kInterruptRows + 1) * kInterruptRows - 1;
    until_check_ = static_cast<size_t>(next_mark - row + 1);
  }

  // Reads rows [first_row, end_row) of `cells`, whose tags `map` names. On
  // the calling thread (`caller`) it asks the interrupt and progress scopes
  // every kInterruptRows rows, counted over every call (the rows of one
  // capsule may come in several tables, one after another); otherwise it
  // asks `abandon` instead and ends early, without a failure, when that
  // says so.
  SessionResult<void> read(const capsule::CellTable& cells, const TagMap& map, size_t first_row,
                           size_t end_row, bool caller, const std::function<bool()>& abandon) {
    cells_ = &cells;
    map_ = &map;
    // Elements returned whole can be views when the output views the
    // same buffer as the rows (a body decrypted for the output).
    out_shares_ =
        out_.shared_buffer() != nullptr && out_.shared_buffer() == cells.shared_buffer();
    fast_cells_ = out_shares_ && !keep_spans_;
    no_spans_ = cells.span_count() == 0;
    auto read = read_rows(first_row, end_row, caller, abandon);
    // The counts held back are added whichever way the rows ended: the
    // totals are whole whenever a call returns.
    for (ColumnState& column : columns_) add_pending(column);
    return read;
  }

 private:
  static constexpr uint32_t kUnset = UINT32_MAX;

  SessionResult<void> read_rows(size_t first_row, size_t end_row, bool caller,
                                const std::function<bool()>& abandon) {
    for (size_t r = first_row; r < end_row; ++r) {
      // Rows that take_whole would return cell by cell, taken in bulk up to
      // the row before the next question.
      if (fast_cells_ && until_check_ > 1) {
        const size_t taken = take_whole_rows(r, std::min(end_row, r + until_check_ - 1));
        until_check_ -= taken;
        rows_seen_ += taken;
        r += taken;
        if (r == end_row) break;
      }
      if (--until_check_ == 0) {
        if (caller) {
          VLX_TRY(check_interrupt());
          VLX_TRY(report_rows(rows_seen_));
        } else if (abandon && abandon()) {
          return {};
        }
        until_check_ = kInterruptRows;
      }
      ++rows_seen_;
      row_ = r;
      end_row_ = end_row;
      VLX_TRY(read_row(r));
    }
    return {};
  }

  // Adds the counts `column` held back, for the spans and decisions it
  // holds now: called before either changes.
  void add_pending(ColumnState& column) {
    if (column.pending == 0) return;
    const int64_t n = static_cast<int64_t>(column.pending);
    column.pending = 0;
    const auto& tiles = column.spans.spans;
    for (size_t k = 0; k < tiles.size(); ++k) {
      const PolicyDecision decision = column.decisions[k];
      TagCounts& counts = decision == PolicyDecision::Redact     ? totals_.redacted
                          : decision == PolicyDecision::Tokenize ? totals_.tokenized
                                                                 : totals_.allowed;
      for (uint32_t m = 0; m < tiles[k].count; ++m)
        counts.add(column.spans.ids[tiles[k].first + m], n);
    }
  }
  // Before the column's spans or decisions change.
  void unsettle(ColumnState& column) {
    add_pending(column);
    column.counted = false;
  }

  // Row r, returned or dropped whole. A row's tags are counted only once the
  // row is returned: a later cell may still drop it.
  SessionResult<void> read_row(size_t r) {
    const capsule::CellTable::Mark mark = out_.mark();
    out_.begin_row();
    row_allowed_.clear();
    row_redacted_.clear();
    row_tokenized_.clear();
    const size_t first = cells_->row_begin(r);
    for (size_t cell = first; cell < cells_->row_end(r); ++cell) {
      const size_t i = cell - first;
      if (i >= columns_.size()) {
        return tl::unexpected(
            SessionError::capsule(SessionError::Cause::Bundle,
                                  "no column item at index " + std::to_string(i)));
      }
      ColumnState& column = columns_[i];
      const std::span<const uint8_t> data = cells_->data(cell);
      if (fast_cells_ && take_whole(column, cell, data)) continue;
      lay_out(column, cell, data.size());
      if (!column.reusable) VLX_TRY(decide(column));
      // A column whose ids were all counted under these decisions has its
      // counts held back (a returned row adds the same ones again).
      column.deferred = collect_tags_ && column.counted;
      VLX_ASSIGN_OR_RETURN(const PolicyDecision record, rebuild(column, cell, data));
      if (record == PolicyDecision::DenyRecord) {
        out_.rollback(mark);
        return {};
      }
      if (record == PolicyDecision::DenyCapsule) {
        return tl::unexpected(SessionError::capsule(SessionError::Cause::Policy,
                                                          "policy denied access to capsule"));
      }
    }
    ++totals_.returned;
    for (uint32_t id : row_allowed_) totals_.allowed.add(id);
    for (uint32_t id : row_redacted_) totals_.redacted.add(id);
    for (uint32_t id : row_tokenized_) totals_.tokenized.add(id);
    if (collect_tags_) {
      // Every cell of the returned row was rebuilt whole: a column either
      // held its counts back or has now counted each of its ids.
      const size_t width = cells_->row_end(r) - first;
      for (size_t i = 0; i < width; ++i) {
        ColumnState& column = columns_[i];
        if (column.deferred) {
          ++column.pending;
        } else {
          column.counted = true;
        }
      }
    }
    return {};
  }

  // The cell when it is of the most common kind, without the general road:
  // non-empty and without span tags, in a column whose last cell was laid
  // out alike (one stretch from 0, decided for good, nothing hidden, its ids
  // counted already). It is then returned whole as a view of its bytes, its
  // counts held back, and its column is left as the general road leaves it.
  // False, with nothing changed, for any other cell.
  bool take_whole(ColumnState& column, size_t cell, std::span<const uint8_t> data) {
    if (!ready_whole(column) || data.empty() || (!no_spans_ && !cells_->spans(cell).empty())) {
      return false;
    }
    const std::optional<size_t> view = cells_->shared_offset(cell);
    if (!view) return false;
    column.spans.spans[0].end = data.size();
    column.length = data.size();
    column.deferred = collect_tags_;
    out_.add_cell_view(*view, data.size());
    return true;
  }

  // Whether the column was left so that take_whole takes its next cell when
  // that is non-empty, without span tags and a view.
  bool ready_whole(const ColumnState& column) const {
    return column.laid_out && column.reusable && !column.hides && column.tags.empty() &&
           column.tail == 0 && column.length != 0 && column.spans.spans.size() == 1 &&
           column.spans.spans[0].start == 0 && (!collect_tags_ || column.counted);
  }

  // Rows [first, end) while each is one that take_whole returns whole, cell
  // after cell, every column being ready for it: appended to the output in
  // one pass, and the columns left as take_whole leaves them. The rows
  // taken (none when a column is not ready).
  size_t take_whole_rows(size_t first, size_t end) {
    for (const ColumnState& column : columns_) {
      if (!ready_whole(column)) return 0;
    }
    const size_t taken = out_.append_whole_views(*cells_, first, end, columns_.size());
    if (taken == 0) return 0;
    const size_t last = cells_->row_begin(first + taken - 1);
    for (size_t i = 0; i < columns_.size(); ++i) {
      ColumnState& column = columns_[i];
      const uint64_t length = cells_->data(last + i).size();
      column.spans.spans[0].end = length;
      column.length = length;
      column.deferred = collect_tags_;
      if (collect_tags_) column.pending += taken;
    }
    totals_.returned += taken;
    return taken;
  }

  // The spans of the element in `cell`, of `length` bytes. Span tags of the
  // same ranges cut the element alike: when only their ids changed, the
  // last element's spans take the new ids.
  void lay_out(ColumnState& column, size_t cell, uint64_t length) {
    const std::span<const capsule::CellSpan> spans = cells_->spans(cell);
    // Most often the column's last span tags again (or none again): only
    // the last span's end moves, when it reaches the element's end.
    if (column.laid_out && column.tags.size() == spans.size() &&
        (column.tail < length) == (column.tail < column.length)) {
      size_t k = 0;
      for (; k < spans.size(); ++k) {
        const IdSpanTag& was = column.tags[k];
        const capsule::CellSpan& now = spans[k];
        if (was.start != now.start || was.end != now.end || was.id != map_->ids[now.tag]) break;
      }
      if (k == spans.size()) {
        if (column.tail < length) column.spans.spans.back().end = length;
        column.length = length;
        return;
      }
    }
    unsettle(column);
    cell_tags_.clear();
    for (const capsule::CellSpan& t : cells_->spans(cell))
      cell_tags_.push_back({map_->ids[t.tag], t.start, t.end});
    bool same_ranges = column.laid_out && column.tags.size() == cell_tags_.size() &&
                       (column.tail < length) == (column.tail < column.length);
    bool same_ids = true;
    for (size_t k = 0; same_ranges && k < cell_tags_.size(); ++k) {
      const IdSpanTag& was = column.tags[k];
      const IdSpanTag& now = cell_tags_[k];
      same_ranges = was.start == now.start && was.end == now.end;
      same_ids = same_ids && was.id == now.id;
    }
    if (same_ranges) {
      if (!same_ids) {
        column.tags.swap(cell_tags_);
        retag_id_spans(column.tags, column.spans);
        column.reusable = false;
      }
      if (column.tail < length) column.spans.spans.back().end = length;
      column.length = length;
      return;
    }
    column.tags.swap(cell_tags_);
    column.length = length;
    generate_id_spans(column.tags, column.base, length, scratch_, column.spans);
    column.tail = 0;
    for (const IdSpanTag& t : column.tags) {
      if (t.start < t.end) column.tail = std::max(column.tail, t.end);
    }
    column.laid_out = true;
    column.reusable = false;
  }

  // Every span is decided before any is enforced, so a failing decision
  // fails the read even after a denied stretch.
  SessionResult<void> decide(ColumnState& column) {
    unsettle(column);
    column.decisions.clear();
    bool reusable = true;
    for (const IdSpan& span : column.spans.spans) {
      bool busy = false;
      auto decided = decisions_.decide(column.spans, span, reusable, ahead_ ? nullptr : &busy);
      if (busy) {
        decide_ahead();
        decided = decisions_.decide(column.spans, span, reusable);
      }
      if (!decided) {
        column.laid_out = false;
        return tl::unexpected(std::move(decided.error()));
      }
      column.decisions.push_back(*decided);
    }
    column.reusable = reusable;
    column.hides =
        std::any_of(column.decisions.begin(), column.decisions.end(), [](PolicyDecision d) {
          return d != PolicyDecision::Allow && d != PolicyDecision::NoMatch;
        });
    return {};
  }

  // Called where another thread is deciding a key that this read needs now.
  // Threads that read alike rows meet their keys in the same order, and
  // waiting for each other's answers they fall into step: one decides while
  // the others wait, key after key. Instead, once per reader, this thread
  // decides the keys of the rows it has yet to read (from the current one
  // to the end of the call's rows) that no thread holds or is deciding,
  // laid out as the read lays them out, so that the threads share the keys
  // out. Only decisions are taken: nothing is counted or returned, and the
  // read then meets every span as before, most of them decided.
  void decide_ahead() {
    ahead_ = true;
    std::vector<ColumnState> columns(columns_.size());
    for (size_t c = 0; c < columns.size(); ++c) columns[c].base = columns_[c].base;
    for (size_t r = row_; r < end_row_; ++r) {
      const size_t first = cells_->row_begin(r);
      const size_t end = std::min(cells_->row_end(r), first + columns.size());
      for (size_t cell = first; cell < end; ++cell) {
        ColumnState& column = columns[cell - first];
        lay_out(column, cell, cells_->data(cell).size());
        // Laid out as the last cell of the column: decided already.
        if (column.reusable) continue;
        for (const IdSpan& span : column.spans.spans) decisions_.decide_ahead(column.spans, span);
        column.reusable = true;
      }
    }
  }

  // Rebuilds the element: allowed and unmatched stretches are copied, a run
  // of hidden ones becomes one marker, a denial stops it (and is returned).
  // An element returned whole (every stretch allowed, the stretches tiling
  // it) is a view of the element when the output shares its buffer. `data`:
  // the element's bytes.
  SessionResult<PolicyDecision> rebuild(const ColumnState& column, size_t cell,
                                        std::span<const uint8_t> data) {
    const uint64_t length = data.size();
    const auto& tiles = column.spans.spans;
    const bool whole = !column.hides && (tiles.empty() ? length == 0 : tiles.back().end == length);
    std::optional<size_t> view;
    if (whole && out_shares_) view = cells_->shared_offset(cell);
    if (view) {
      out_.add_cell_view(*view, length);
      if (!keep_spans_ && (!collect_tags_ || column.deferred) && length != 0) {
        // Every stretch allowed or unmatched, nothing to copy or note: only
        // the stretches' bounds are checked, as below.
        for (const IdSpan& span : tiles) {
          if (span.start > span.end || span.end > length) return out_of_bounds(span, length);
        }
        return PolicyDecision::NoMatch;
      }
    } else {
      out_.add_cell({});
    }
    uint64_t size = 0;
    bool hidden = false;
    for (size_t k = 0; k < tiles.size(); ++k) {
      const IdSpan& span = tiles[k];
      const PolicyDecision decision = column.decisions[k];
      const uint64_t before = size;
      if (decision == PolicyDecision::DenyRecord || decision == PolicyDecision::DenyCapsule) {
        return decision;
      }
      if (decision == PolicyDecision::Redact || decision == PolicyDecision::Tokenize) {
        if (!hidden) {
          out_.extend_last_cell(
              {reinterpret_cast<const uint8_t*>(kRedactionMarker.data()), kRedactionMarker.size()});
          size += kRedactionMarker.size();
        }
        hidden = true;
      } else {
        hidden = false;
        if (span.start > span.end || span.end > length) return out_of_bounds(span, length);
        if (!view) out_.extend_last_cell(data.subspan(span.start, span.end - span.start));
        size += span.end - span.start;
      }
      note_tags(column.spans, span, decision, hidden, before, size, column.deferred);
    }
    if (length == 0 && map_->any_mark) {
      for (const capsule::CellSpan& t : cells_->spans(cell)) {
        if (map_->marks[t.tag] != 0) out_.add_span(out_id(map_->ids[t.tag], false), 0, 0);
      }
    }
    return PolicyDecision::NoMatch;
  }

  static tl::unexpected<SessionError> out_of_bounds(const IdSpan& span, uint64_t length) {
    return tl::unexpected(SessionError::opa(
        "Span is out of bounds. Data element: [0:" + std::to_string(length) + "], span: [" +
        std::to_string(span.start) + ":" + std::to_string(span.end) + "]"));
  }

  // The span's tags: counted for the row, and kept on the element's
  // returned stretch [before, size).
  void note_tags(const IdSpans& spans, const IdSpan& span, PolicyDecision decision, bool hidden,
                 uint64_t before, uint64_t size, bool deferred) {
    if (!keep_spans_ && (!collect_tags_ || deferred)) return;
    for (uint32_t n = 0; n < span.count; ++n) {
      const uint32_t id = spans.ids[span.first + n];
      if (collect_tags_ && !deferred) {
        (decision == PolicyDecision::Redact     ? row_redacted_
         : decision == PolicyDecision::Tokenize ? row_tokenized_
                                                : row_allowed_)
            .push_back(id);
      }
      if (keep_spans_) out_.add_span(out_id(id, hidden), before, size);
    }
  }

  // The id in the output (or key) of this capsule's tag `id`, as stored or
  // with the marker value over a hidden stretch; found once per tag.
  uint32_t out_id(uint32_t id, bool hidden) {
    const uint32_t key = shown_key(id, hidden);
    uint32_t& slot = out_ids_[key];
    if (slot == kUnset) {
      if (first_shown_ != nullptr) {
        first_shown_->push_back(key);
        slot = key;
      } else {
        slot = intern_shown(out_.tags(), ids_.table.tag(id), hidden);
      }
    }
    return slot;
  }

  const capsule::CellTable* cells_ = nullptr;
  const TagMap* map_ = nullptr;
  const CapsuleIds& ids_;
  ReadDecisions& decisions_;
  const bool collect_tags_, keep_spans_;
  capsule::CellTable& out_;
  RowTotals& totals_;
  std::vector<uint32_t>* first_shown_;
  std::vector<ColumnState> columns_;
  std::vector<uint32_t> out_ids_;  // by shown_key
  bool out_shares_ = false;
  bool fast_cells_ = false;  // cells may be taken by take_whole
  bool no_spans_ = false;    // the rows read hold no span tag
  size_t until_check_ = kInterruptRows;
  uint64_t rows_seen_ = 0;
  size_t row_ = 0, end_row_ = 0;  // the row being read, and the end of the call's rows
  bool ahead_ = false;            // decide_ahead has run
  SpanScratch scratch_;
  std::vector<IdSpanTag> cell_tags_;
  std::vector<uint32_t> row_allowed_, row_redacted_, row_tokenized_;
};

// Rows per chunk of a read on several threads: enough chunks for the
// threads to share the work evenly (several each, so that one slow chunk
// does not hold the others up), each of enough cells to amortise its own
// decisions and tag lookups. A read of at most kChunkedReadMin cells is one
// chunk: the other threads' policy instances would cost more than they
// save. Every chunk under way holds tables of its own, two chunks to a
// thread, so a larger read's chunks may be half that size: on eight
// threads, chunks of kChunkedReadMin cells held tens of MB besides the
// output.
size_t chunk_rows_for(size_t rows, size_t cells, size_t threads) {
  constexpr size_t kChunkedReadMin = 16 * 1024;
  constexpr size_t kMinChunkCells = kChunkedReadMin / 2;
  if (rows == 0) return 0;
  if (cells <= kChunkedReadMin) return rows;
  const size_t target = std::max(kMinChunkCells, (cells + threads * 16 - 1) / (threads * 16));
  const size_t per_row = std::max<size_t>(1, cells / rows);
  return std::max<size_t>(1, target / per_row);
}

// Whether a read of `rows` rows holding `cells` cells, given `threads`
// threads, is cut into several chunks: only then are the other threads'
// policy instances and a table of plain (shareable) pages worth having.
bool reads_in_chunks(size_t rows, size_t cells, size_t threads) {
  return threads > 1 && chunk_rows_for(rows, cells, threads) < rows;
}

// Room for the returned bytes of `count` cells holding `bytes` bytes and
// `spans` span tags: a cell returns at most its own bytes plus one marker
// per run of hidden stretches, and its stretches (cut at the ends of its
// span tags) make at most one run more than it has span tags. Reserved
// (never written) room costs address space only, while a buffer that
// outgrows its reservation is held twice as it moves.
size_t own_bound(uint64_t bytes, size_t count, size_t spans) {
  return static_cast<size_t>(bytes + kRedactionMarker.size() * (uint64_t{count} + spans));
}

// The slots of chunks under way in a chunked read on `threads` threads
// (the window of run_in_order).
size_t chunk_window(size_t threads) { return 2 * threads; }

// Where the rows of each chunk of a chunked read come from.
class ChunkFeed {
 public:
  // Rows [first, end) of `table`, whose tags `map` names; or, with
  // `again`, none: the chunk's rows are read again on the calling thread,
  // from the first chunk not taken on (see accept).
  struct Rows {
    const capsule::CellTable* table = nullptr;
    const TagMap* map = nullptr;
    size_t first = 0, end = 0;
    bool again = false;
  };
  virtual ~ChunkFeed() = default;
  // The chunks of a read of `rows` rows, `chunk_rows` to a chunk.
  virtual size_t chunks(size_t rows, size_t chunk_rows) const {
    return chunk_rows == 0 ? 0 : (rows + chunk_rows - 1) / chunk_rows;
  }
  // On the calling thread, in order, as chunk k (made) is taken: whether
  // its rows are the body's next ones. A chunk refused is not taken, and
  // the read of chunks ends there.
  virtual bool accept(size_t /*k*/) { return true; }
  // Whether accept(k) would accept chunk k, now; changes nothing.
  virtual bool follows(size_t /*k*/) const { return true; }
  // On the calling thread, chunk after chunk, before chunk k is made.
  virtual SessionResult<void> begin(size_t /*k*/) { return {}; }
  // On any thread, on `lane` (a lane is on one thread at a time); valid
  // until the lane's next chunk.
  virtual SessionResult<Rows> rows(size_t k, size_t lane) = 0;
  // On chunk k's thread once every row of it was read into `read`, the
  // chunk's returned records; the rows are not read again.
  virtual void read_whole(size_t /*k*/, const capsule::CellTable& /*read*/) {}
  // The same, for a chunk accepted, once it was taken (`read` then still
  // holds its records).
  virtual void taken_whole(size_t /*k*/, const capsule::CellTable& /*read*/) {}
};

// The rows of a decoded table, chunk k being rows [k * chunk_rows, ...).
class TableFeed : public ChunkFeed {
 public:
  TableFeed(const capsule::CellTable& cells, const TagMap& map, size_t chunk_rows)
      : cells_(cells), map_(map), chunk_rows_(chunk_rows) {}
  SessionResult<Rows> rows(size_t k, size_t) override {
    const size_t first = k * chunk_rows_;
    return Rows{&cells_, &map_, first, std::min(cells_.rows(), first + chunk_rows_)};
  }

 private:
  const capsule::CellTable& cells_;
  const TagMap& map_;
  const size_t chunk_rows_;
};

}  // namespace

// Tables emptied, without the buffer they viewed, that keep the room of
// their arrays: a chunked read takes its lanes' and slots' tables from here
// and gives them back when it ends, so that the next capsule of the same
// read builds its chunks in pages already faulted in (every chunked read
// ends by handing the heap's free pages back to the kernel).
struct ChunkRoom {
  using Tables = std::vector<capsule::CellTable>;
  Tables lanes, slots;

  static capsule::CellTable take(ChunkRoom* room, Tables ChunkRoom::*kind) {
    if (room == nullptr || (room->*kind).empty()) return {};
    capsule::CellTable table = std::move((room->*kind).back());
    (room->*kind).pop_back();
    return table;
  }
  static void give(ChunkRoom* room, Tables ChunkRoom::*kind, capsule::CellTable& table) noexcept {
    if (room == nullptr) return;
    try {
      table.view(nullptr);
      (room->*kind).push_back(std::move(table));
    } catch (...) {
      // Out of memory: the table is freed with its owner.
    }
  }
};

namespace {

// The rows of a decrypted body, decoded a chunk at a time: the chunks' rows
// are first cut out of the body (a scan of item heads, before the chunks
// are read, so that no thread waits for a cut while the caller decides
// rows; side by side on `runner`, or on the calling thread where the rows
// cannot be cut so), and the thread that makes a chunk decodes its rows
// into its lane's table, reused from chunk to chunk. Rows the scan cannot
// cut (not in the plain form a writer gives), and every row after them,
// are decoded on the calling thread as their chunks begin, into a table of
// the chunk's slot. Each chunk holds `chunk_rows` rows but the last, `rows`
// in all, as the body held when it was opened. With `consumed` (the body's
// bytes, decrypted for the output alone) the pages of a cut chunk that no
// returned record views go back to the kernel once the chunk is read.
class StreamFeed : public ChunkFeed {
 public:
  StreamFeed(capsule::RowRuns& body, CapsuleIds& ids, size_t rows, size_t chunk_rows,
             size_t threads, std::span<uint8_t> consumed, const capsule::Runner& runner,
             ChunkRoom* room)
      : room_(room),
        body_(body),
        consumed_(consumed),
        ids_(ids),
        rows_(rows),
        chunk_rows_(chunk_rows),
        lanes_(threads),
        slots_(chunk_window(threads)) {
    for (Lane& lane : lanes_) lane.table = ChunkRoom::take(room_, &ChunkRoom::lanes);
    const size_t chunks = chunk_rows == 0 ? 0 : (rows + chunk_rows - 1) / chunk_rows;
    if (chunks != 0) runs_ = body_.cut_all(chunk_rows, rows, runner);
    runs_.reserve(chunks);
    for (size_t k = runs_.size(); k < chunks; ++k) {
      auto run = body_.cut(want(k));
      if (!run) break;
      runs_.push_back(*run);
    }
  }

  ~StreamFeed() override {
    for (Lane& lane : lanes_) ChunkRoom::give(room_, &ChunkRoom::lanes, lane.table);
  }
  StreamFeed(const StreamFeed&) = delete;
  StreamFeed& operator=(const StreamFeed&) = delete;

  SessionResult<void> begin(size_t k) override {
    if (k < runs_.size()) {
      if (runs_[k].rows != want(k)) return tl::unexpected(body_failure(kFewerRows));
      return {};
    }
    Slot& slot = slots_[k % slots_.size()];
    if (slot.decoded.shared() != body_.owner()) {
      slot.decoded = capsule::CellTable(body_.owner());
      slot.map = TagMap{};
    }
    slot.decoded.clear_rows();
    auto read = body_.read(want(k), slot.decoded);
    if (!read) return tl::unexpected(body_failure(read.error().to_string()));
    if (*read != want(k)) return tl::unexpected(body_failure(kFewerRows));
    return slot.map.sync(slot.decoded.tags(), ids_);
  }

  SessionResult<Rows> rows(size_t k, size_t lane) override {
    if (k >= runs_.size()) {
      const Slot& slot = slots_[k % slots_.size()];
      return Rows{&slot.decoded, &slot.map, 0, slot.decoded.rows()};
    }
    Lane& mine = lanes_[lane];
    if (mine.table.shared() != body_.owner()) {
      mine.table.view(body_.owner());
      mine.map = TagMap{};
    }
    mine.table.clear_rows();
    if (!body_.decode(runs_[k], mine.table)) {
      return tl::unexpected(body_failure("rows that do not decode as scanned"));
    }
    VLX_TRY(mine.map.sync(mine.table.tags(), ids_));
    return Rows{&mine.table, &mine.map, 0, mine.table.rows()};
  }

  void read_whole(size_t k, const capsule::CellTable& read) override {
    if (consumed_.empty() || k >= runs_.size()) return;
    const capsule::RowRuns::Run& run = runs_[k];
    read.discard_unviewed(0, read.cells(), consumed_.subspan(run.begin, run.end - run.begin));
  }

 private:
  static constexpr std::string_view kFewerRows = "fewer rows than when opened";
  size_t want(size_t k) const { return std::min(rows_, (k + 1) * chunk_rows_) - k * chunk_rows_; }
  struct Lane {
    capsule::CellTable table;
    TagMap map;
  };
  struct Slot {
    capsule::CellTable decoded;
    TagMap map;
  };
  ChunkRoom* const room_;
  capsule::RowRuns& body_;
  const std::span<uint8_t> consumed_;
  CapsuleIds& ids_;
  const size_t rows_, chunk_rows_;
  std::vector<capsule::RowRuns::Run> runs_;  // the chunks cut, from the first on
  std::vector<Lane> lanes_;
  std::vector<Slot> slots_;
};

// The rows of a decrypted body in regions cut near even cuts of its bytes
// (RowRuns::region_starts), each decoded whole by the thread that makes its
// chunk: no scan of the rows goes before the decoding. A region's start is
// a guess until the region before it, decoded from a start proven so, ends
// exactly there; a chunk is accepted, in order, only when it begins where
// the chunks taken so far end and holds no more rows than are left. The
// first region is decoded on the calling thread before any other, and its
// span tags give the capsule's ids: the feed is used only when every span
// tag of the capsule is among them, so that no chunk made before it is
// proven gives a tag an id (a chunk of rows that name another tag is no
// chunk of the body's, and is read again). The rows from the first chunk
// not accepted on, and those of the last region, whose end is not known,
// are left to the calling thread (position, taken).
class RegionFeed : public ChunkFeed {
 public:
  // Nothing when the body's rows cannot be read so: too few, not in the
  // plain form, or span tags that the first region does not name.
  static std::unique_ptr<RegionFeed> start(capsule::RowRuns& body, CapsuleIds& ids,
                                           const SessionCapsule::OpenedCapsule& opened,
                                           size_t chunk_rows, size_t threads,
                                           std::span<uint8_t> consumed,
                                           const capsule::Runner& runner, ChunkRoom* room) {
    const auto rows = static_cast<size_t>(opened.rows);
    if (chunk_rows == 0 || rows == 0) return nullptr;
    const size_t chunks = (rows + chunk_rows - 1) / chunk_rows;
    if (chunks < 2) return nullptr;
    auto starts = body.region_starts(chunks + 1, runner);
    if (!starts || starts->size() < 3) return nullptr;
    std::unique_ptr<RegionFeed> feed(
        new RegionFeed(body, ids, opened, std::move(*starts), threads, consumed, room));
    if (!feed->decode_first(opened.tags)) return nullptr;
    return feed;
  }

  ~RegionFeed() override {
    ChunkRoom::give(room_, &ChunkRoom::lanes, first_.table);
    for (Lane& lane : lanes_) ChunkRoom::give(room_, &ChunkRoom::lanes, lane.table);
  }
  RegionFeed(const RegionFeed&) = delete;
  RegionFeed& operator=(const RegionFeed&) = delete;

  size_t chunks(size_t, size_t) const override { return starts_.size() - 1; }

  SessionResult<Rows> rows(size_t k, size_t lane) override {
    std::optional<capsule::RowRuns::Decoded>& decoded = decoded_[k % decoded_.size()];
    if (k == 0) return Rows{&first_.table, &first_.map, 0, first_.table.rows()};
    decoded.reset();
    // A lane's table keeps its tags from chunk to chunk (each is given its
    // id once), unless a chunk of its named a tag the capsule does not
    // hold.
    Lane& mine = lanes_[lane];
    if (mine.table.shared() != body_.owner()) {
      mine.table.view(body_.owner());
      mine.map = TagMap{};
    }
    mine.table.clear_rows();
    reserve(mine.table, starts_[k + 1] - starts_[k]);
    const auto got = body_.decode_until(starts_[k], starts_[k + 1], mine.table);
    if (!got || !mine.map.sync_known(mine.table.tags(), ids_)) {
      mine.table.view(nullptr);
      return Rows{.again = true};
    }
    decoded = *got;
    return Rows{&mine.table, &mine.map, 0, mine.table.rows()};
  }

  bool follows(size_t k) const override {
    const auto& decoded = decoded_[k % decoded_.size()];
    return decoded && starts_[k] == at_ && decoded->rows <= rows_ - taken_;
  }

  bool accept(size_t k) override {
    if (!follows(k)) return false;
    const auto& decoded = decoded_[k % decoded_.size()];
    at_ = decoded->end;
    taken_ += decoded->rows;
    return true;
  }

  void taken_whole(size_t k, const capsule::CellTable& read) override {
    if (consumed_.empty()) return;
    const size_t end = decoded_[k % decoded_.size()]->end;
    read.discard_unviewed(0, read.cells(), consumed_.subspan(starts_[k], end - starts_[k]));
  }

  // Where the rows that the chunks accepted hold end, and how many they are.
  size_t position() const { return at_; }
  size_t taken() const { return taken_; }

 private:
  struct Lane {
    capsule::CellTable table;
    TagMap map;
  };

  RegionFeed(capsule::RowRuns& body, CapsuleIds& ids, const SessionCapsule::OpenedCapsule& opened,
             std::vector<size_t> starts, size_t threads, std::span<uint8_t> consumed,
             ChunkRoom* room)
      : room_(room),
        body_(body),
        ids_(ids),
        rows_(static_cast<size_t>(opened.rows)),
        consumed_(consumed),
        starts_(std::move(starts)),
        at_(starts_.front()),
        lanes_(threads),
        decoded_(chunk_window(threads)) {
    first_.table = ChunkRoom::take(room_, &ChunkRoom::lanes);
    for (Lane& lane : lanes_) lane.table = ChunkRoom::take(room_, &ChunkRoom::lanes);
    // Room for a region's rows from the body's averages, a little over.
    const double bytes = static_cast<double>(std::max<size_t>(1, starts_.back() - starts_.front()));
    per_byte_rows_ = 1.25 * static_cast<double>(opened.rows) / bytes;
    per_byte_cells_ = 1.25 * static_cast<double>(opened.cells) / bytes;
    per_byte_spans_ = 1.25 * static_cast<double>(opened.spans) / bytes;
  }

  void reserve(capsule::CellTable& table, size_t bytes) const {
    const auto n = static_cast<double>(bytes);
    table.reserve(static_cast<size_t>(n * per_byte_rows_) + 1,
                  static_cast<size_t>(n * per_byte_cells_) + 1, 0,
                  static_cast<size_t>(n * per_byte_spans_), capsule::CellTable::Pages::Plain);
  }

  // The first region, from the next row (a proven start), decoded here and
  // its tags given ids; false when it does not decode or end where the
  // second begins, or when the capsule holds span tags that it does not.
  bool decode_first(uint64_t tags) {
    first_.table.view(body_.owner());
    reserve(first_.table, starts_[1] - starts_[0]);
    const auto got = body_.decode_until(starts_[0], starts_[1], first_.table);
    if (!got || got->end != starts_[1] || got->rows > rows_) return false;
    if (first_.table.tags().size() != tags) return false;
    if (!first_.map.sync(first_.table.tags(), ids_)) return false;
    decoded_[0] = *got;
    return true;
  }

  ChunkRoom* const room_;
  capsule::RowRuns& body_;
  CapsuleIds& ids_;
  const size_t rows_;
  const std::span<uint8_t> consumed_;
  const std::vector<size_t> starts_;  // the regions' starts, the last's too
  size_t at_;                         // where the rows taken end
  size_t taken_ = 0;                  // and how many they are
  Lane first_;                        // the first region's rows
  std::vector<Lane> lanes_;
  // Per chunk of the window, its region's rows as decoded, if they were.
  std::vector<std::optional<capsule::RowRuns::Decoded>> decoded_;
  double per_byte_rows_ = 0, per_byte_cells_ = 0, per_byte_spans_ = 0;
};

// The read of one capsule's rows in chunks on several threads
// (run_in_order): each chunk of rows (from a ChunkFeed) is read into a
// table of its own, with totals of its own, by whichever thread makes it,
// each thread deciding with its own evaluator and keeping its decisions
// from one chunk to the next. The chunks are taken in row order, their
// tags given the output's ids and a slice of the output placed for them,
// and copied into their slices side by side. The first chunk in order that
// fails ends the read with its failure, after the records before it and
// its own up to the failure: what one thread reading them in order gives.
class ChunkedRead {
 public:
  // `rows` rows, from row `first_row` of the capsule on (the rows before it
  // read already, their questions asked).
  ChunkedRead(const CapsuleIds& ids, ChunkFeed& feed, size_t rows,
              const std::shared_ptr<const SpanContext>& context, PolicyEngineEvaluator& evaluator,
              const ReadWorkers& workers, size_t chunk_rows, bool collect_tags, bool keep_spans,
              capsule::CellTable& out, ChunkRoom* room, size_t first_row = 0)
      : room_(room),
        ids_(ids),
        feed_(feed),
        first_(first_row),
        rows_(first_row + rows),
        chunk_rows_(chunk_rows),
        threads_(workers.evaluators.size() + 1),
        collect_tags_(collect_tags),
        keep_spans_(keep_spans),
        out_(out),
        slots_(chunk_window(threads_)),
        shown_ids_(2 * ids.capacity(), kUnset),
        ready_rows_(first_row),
        next_mark_(((first_row + 1) / kInterruptRows + 1) * kInterruptRows - 1) {
    for (Slot& part : slots_) part.cells = ChunkRoom::take(room_, &ChunkRoom::slots);
    lanes_.push_back(std::make_unique<ReadDecisions>(ids.table, context, evaluator, &shared_));
    for (PolicyEngineEvaluator* e : workers.evaluators) {
      lanes_.push_back(std::make_unique<ReadDecisions>(ids.table, context, *e, &shared_));
    }
  }

  ~ChunkedRead() {
    for (Slot& part : slots_) ChunkRoom::give(room_, &ChunkRoom::slots, part.cells);
  }
  ChunkedRead(const ChunkedRead&) = delete;
  ChunkedRead& operator=(const ChunkedRead&) = delete;

  // The decisions taken on the calling thread, and shared with the others.
  ReadDecisions& decisions_here() { return *lanes_[0]; }

  // Reads the chunks into the output, adding the returned rows to
  // `totals`: every chunk, unless the feed refuses one or one is to be
  // read again; the rows read (the rest are the caller's to read, after
  // them).
  SessionResult<size_t> run(RowTotals& totals) {
    OrderedSteps steps;
    steps.threads = threads_;
    steps.window = slots_.size();
    steps.begin = [&](size_t k) { return begin(k); };
    steps.make = [&](const OrderedChunk& chunk) { return make(chunk); };
    steps.take = [&](size_t k) { return take(k, totals); };
    steps.finish = [&](const OrderedChunk& chunk) { finish(slot(chunk.index())); };
    steps.between = [&] { return between(); };
    const OrderedEnd end = run_in_order(feed_.chunks(rows_ - first_, chunk_rows_), steps);
    // The failure of the first chunk not taken comes before an interrupt
    // met after the chunks before it, and brings its records up to it;
    // only a chunk of the body's next rows fails (a chunk that the feed
    // refused did not: its rows are read again).
    std::optional<SessionError> failure;
    if (Slot& head = slot(end.taken); !refused_ && end.why != OrderedEnd::Why::Done &&
                                      head.index == end.taken && head.failure &&
                                      feed_.follows(end.taken)) {
      failure = std::move(head.failure);
      late_.push_back(localized(head));
    }
    out_.append_tables(late_, pool_runner(threads_));
    // Keeps the read's peak near one thread's.
    base::release_free_pages();
    if (failure) return tl::unexpected(std::move(*failure));
    if (interrupted_) return tl::unexpected(std::move(*interrupted_));
    if (ready_rows_ < rows_) {
      VLX_TRY(ask_due());
      return ready_rows_;
    }
    // The questions of the rows read last.
    ready_rows_ = rows_;
    VLX_TRY(ask_due());
    return rows_;
  }

 private:
  static constexpr uint32_t kUnset = UINT32_MAX;

  // A chunk's storage: chunk `index`'s until it is copied into the output,
  // then the chunk's a window after it, its table keeping its room (the
  // read takes few fresh pages beyond the output's own).
  struct Slot {
    size_t index = SIZE_MAX;
    capsule::CellTable cells;           // its span tags name their tags by shown_key
    std::vector<uint32_t> first_shown;  // those keys, as a RowReader gives them
    RowTotals totals;
    std::optional<SessionError> failure;
    std::optional<capsule::CellTable::Slice> slice;  // its place in the output
    size_t rows = 0;        // the chunk's rows as stored
    bool accepted = false;  // taken, the feed having accepted it
  };
  Slot& slot(size_t k) { return slots_[k % slots_.size()]; }

  // The slot of chunk k, emptied for it.
  Slot& claim(size_t k) {
    Slot& part = slot(k);
    part.index = k;
    part.first_shown.clear();
    part.totals = RowTotals{};
    part.failure.reset();
    part.rows = 0;
    part.accepted = false;
    if (part.cells.shared() != out_.shared()) part.cells.view(out_.shared());
    return part;
  }

  // On the calling thread before chunk k is made: the feed's step, whose
  // failure is the chunk's.
  bool begin(size_t k) {
    auto begun = feed_.begin(k);
    if (begun) return true;
    Slot& part = claim(k);
    part.cells.clear_rows();
    part.failure = std::move(begun.error());
    return false;
  }

  // Reads chunk k on the chunk's lane; a chunk given up because the run no
  // longer wants it ends early without a failure.
  bool make(const OrderedChunk& chunk) {
    Slot& part = claim(chunk.index());
    auto rows = feed_.rows(chunk.index(), chunk.lane());
    if (!rows) {
      part.failure = std::move(rows.error());
      return false;
    }
    if (rows->again) {
      part.cells.clear_rows();
      return false;
    }
    part.rows = rows->end - rows->first;
    reserve_chunk(part.cells, *rows);
    RowReader reader(ids_, *lanes_[chunk.lane()], collect_tags_, keep_spans_, part.cells,
                     part.totals, &part.first_shown);
    auto read = reader.read(*rows->table, *rows->map, rows->first, rows->end, false,
                            [&] { return chunk.abandoned(); });
    if (!read) part.failure = std::move(read.error());
    // A reader that stopped early did so because the chunk was abandoned.
    if (read && !chunk.abandoned()) feed_.read_whole(chunk.index(), part.cells);
    return read.has_value();
  }

  // Room for the records of the chunk's rows as stored and their returned
  // bytes at most, so that the chunk's table never moves while it grows.
  void reserve_chunk(capsule::CellTable& table, const ChunkFeed::Rows& rows) const {
    const capsule::CellTable& cells = *rows.table;
    const size_t first_cell = cells.row_begin(rows.first);
    const size_t end_cell = rows.end == cells.rows() ? cells.cells() : cells.row_begin(rows.end);
    const auto span_at = [&](size_t cell) {
      if (cell == 0) return size_t{0};
      const auto before = cells.spans(cell - 1);
      return static_cast<size_t>(before.data() + before.size() - cells.all_spans().data());
    };
    const size_t chunk_spans = span_at(end_cell) - span_at(first_cell);
    uint64_t chunk_bytes = 0;
    if (first_cell == 0 && end_cell == cells.cells()) {
      chunk_bytes = cells.data_bytes();
    } else {
      for (size_t c = first_cell; c < end_cell; ++c) chunk_bytes += cells.data(c).size();
    }
    table.reserve(rows.end - rows.first, end_cell - first_cell,
                  own_bound(chunk_bytes, end_cell - first_cell, chunk_spans),
                  keep_spans_ ? chunk_spans : 0, capsule::CellTable::Pages::Plain);
  }

  // In row order: the chunk's returned tags get the output's ids as one
  // pass gives them (the first chunk that returns a tag gives it its id),
  // and the chunk its slice of the output. A chunk that finds no room joins
  // the output after the read, and so do the chunks after it.
  bool take(size_t k, RowTotals& totals) {
    Slot& part = slot(k);
    if (!feed_.accept(k)) {
      refused_ = true;
      return false;
    }
    part.accepted = true;
    if (placing_) {
      for (const uint32_t key : part.first_shown) {
        uint32_t& id = shown_ids_[key];
        if (id == kUnset) id = intern_shown(out_.tags(), ids_.table.tag(key / 2), key % 2 != 0);
      }
      part.slice = out_.place(part.cells, shown_ids_);
      placing_ = part.slice.has_value();
    }
    if (!placing_) {
      feed_.taken_whole(k, part.cells);
      late_.push_back(localized(part));
    }
    ready_rows_ += part.rows;
    totals.allowed.merge(part.totals.allowed);
    totals.redacted.merge(part.totals.redacted);
    totals.tokenized.merge(part.totals.tokenized);
    totals.returned += part.totals.returned;
    return true;
  }

  // Copies a placed chunk into its slice, side by side with other chunks.
  void finish(Slot& part) {
    if (!part.slice) return;
    if (part.accepted) feed_.taken_whole(part.index, part.cells);
    out_.fill(*part.slice, part.cells, capsule::CellTable::Leave::Room);
    part.slice.reset();
  }

  // The chunk's table with its span tags naming tags of its own list, for
  // append_tables; its slot gets a fresh table.
  capsule::CellTable localized(Slot& part) {
    std::vector<uint32_t> local(shown_ids_.size());
    for (const uint32_t key : part.first_shown) {
      local[key] = intern_shown(part.cells.tags(), ids_.table.tag(key / 2), key % 2 != 0);
    }
    for (capsule::CellSpan& s : part.cells.all_spans()) s.tag = local[s.tag];
    return std::exchange(part.cells, capsule::CellTable(out_.shared()));
  }

  // The caller's questions at the rows where one thread asks them (every
  // kInterruptRows rows, counted from the capsule's first), once the rows
  // before them are taken; whether any was due.
  SessionResult<bool> ask_due() {
    bool asked = false;
    while (next_mark_ < rows_ && next_mark_ <= ready_rows_) {
      VLX_TRY(check_interrupt());
      VLX_TRY(report_rows(next_mark_));
      next_mark_ += kInterruptRows;
      asked = true;
    }
    return asked;
  }

  // Between chunks on the calling thread: the questions that are due, else
  // at least whether to stop.
  bool between() {
    auto asked = ask_due();
    SessionResult<void> go_on;
    if (!asked) {
      go_on = tl::unexpected(std::move(asked.error()));
    } else if (!*asked) {
      go_on = check_interrupt();
    }
    if (!go_on) interrupted_ = std::move(go_on.error());
    return go_on.has_value();
  }

  ChunkRoom* const room_;
  const CapsuleIds& ids_;
  ChunkFeed& feed_;
  const size_t first_, rows_, chunk_rows_, threads_;  // rows_: the row after the last
  const bool collect_tags_, keep_spans_;
  capsule::CellTable& out_;
  SharedDecisions shared_;
  std::vector<std::unique_ptr<ReadDecisions>> lanes_;  // one per thread, the caller's first
  std::vector<Slot> slots_;                            // one per chunk of the window
  // The output's ids of the returned tags by shown_key, given in row order.
  std::vector<uint32_t> shown_ids_;
  bool placing_ = true;
  bool refused_ = false;                  // the feed refused a chunk
  std::vector<capsule::CellTable> late_;  // chunks joined after the read
  size_t ready_rows_;                     // the capsule's rows read, those of chunks taken
  size_t next_mark_;
  std::optional<SessionError> interrupted_;
};

ProcessMetadata summarize(const RowTotals& totals, const CapsuleIds& ids, size_t rows) {
  ProcessMetadata metadata;
  auto tag_of = [&](uint32_t id) -> const capsule::CapsuleTag& { return ids.table.tag(id); };
  metadata.allowed_tags = tag_summary(totals.allowed, tag_of);
  metadata.redacted_tags = tag_summary(totals.redacted, tag_of);
  metadata.tokenized_tags = tag_summary(totals.tokenized, tag_of);
  metadata.returned_records = base::saturating_cast<int32_t>(totals.returned);
  metadata.filtered_records = base::saturating_cast<int32_t>(rows - totals.returned);
  return metadata;
}

}  // namespace

namespace {

// How one capsule's rows are read: on one thread, or in chunks of
// `chunk_rows` rows on the threads of `workers` and the caller.
struct ReadPlan {
  size_t chunk_rows = 0;
  bool one_thread = true;
  ReadPlan(size_t rows, size_t cells, const ReadWorkers& workers) {
    const size_t threads = workers.evaluators.size() + 1;
    chunk_rows =
        workers.chunk_rows != 0 ? workers.chunk_rows : chunk_rows_for(rows, cells, threads);
    const size_t chunks = chunk_rows == 0 ? 0 : (rows + chunk_rows - 1) / chunk_rows;
    one_thread = workers.evaluators.empty() || chunks <= 1;
  }
};

// Room for every record as stored, and for the returned bytes at most:
// growing a large buffer step by step would hold it twice while it moves.
// Chunks are copied into it by several threads at once.
void reserve_output(capsule::CellTable& out, uint64_t rows, uint64_t cells, uint64_t data_bytes,
                    uint64_t spans, bool keep_spans, bool one_thread) {
  out.reserve(static_cast<size_t>(rows), static_cast<size_t>(cells),
              own_bound(data_bytes, static_cast<size_t>(cells), static_cast<size_t>(spans)),
              keep_spans ? static_cast<size_t>(spans) : 0,
              one_thread ? capsule::CellTable::Pages::Huge : capsule::CellTable::Pages::Plain);
}

// Rows decoded at a time on one thread: a bounded table, reused from run
// to run, of about this many cells.
constexpr size_t kRunCells = 16 * 1024;

// Reads an opened capsule from its decrypted body `plain` (as
// process_capsule_into), decoding its rows a run at a time: the table of
// the whole body is never held, only a table of a bounded run of rows per
// thread, reused from run to run. `hand_back` and `room`: see read_capsule.
SessionResult<ProcessMetadata> process_body(const SessionCapsule::OpenedCapsule& opened,
                                            const capsule::PlainBody& plain,
                                            const std::shared_ptr<const SpanContext>& context,
                                            PolicyEngineEvaluator& evaluator, bool collect_tags,
                                            capsule::CellTable& out, bool keep_spans,
                                            const ReadWorkers& workers,
                                            std::string_view empty_cell_mark, bool hand_back,
                                            ChunkRoom* room) {
  auto started = capsule::RowRuns::start(plain);
  if (!started) return tl::unexpected(body_failure(started.error().to_string()));
  capsule::RowRuns& body = *started;
  CapsuleIds ids(opened.capsule_tags, opened.columns, opened.tags, empty_cell_mark);
  RowTotals totals;
  const size_t rows = static_cast<size_t>(opened.rows);
  const ReadPlan plan(rows, static_cast<size_t>(opened.cells), workers);
  reserve_output(out, opened.rows, opened.cells, opened.data_bytes, opened.spans, keep_spans,
                 plan.one_thread);
  // A body decrypted for the output alone: the pages of the rows read that
  // no returned record views go back to the kernel as the read goes, so
  // that the stored form and the output are not held whole at once. (A
  // buffer reused from capsule to capsule keeps its pages: the next
  // capsule would only fault them in afresh.)
  const std::span<uint8_t> consumed =
      hand_back && out.shared_buffer() != nullptr && out.shared_buffer() == body.owner().get()
          ? plain.bytes
          : std::span<uint8_t>();
  // The rows from row `first` on, on the calling thread: a run at a time,
  // each decoded into a table reused from run to run and read straight
  // into the output.
  // `decided`: the decisions taken so far on this thread, when there are.
  const auto read_here = [&](size_t first, ReadDecisions* decided) -> SessionResult<void> {
    std::optional<ReadDecisions> own;
    if (decided == nullptr) decided = &own.emplace(ids.table, context, evaluator);
    RowReader reader(ids, *decided, collect_tags, keep_spans, out, totals, nullptr);
    reader.start_at(first);
    capsule::CellTable table(body.owner());
    TagMap map;
    const size_t per_row =
        std::max<size_t>(1, static_cast<size_t>(opened.cells) / std::max<size_t>(1, rows));
    const size_t run_rows = std::max<size_t>(1, kRunCells / per_row);
    size_t read = first;
    for (;;) {
      table.clear_rows();
      const size_t at = body.position();
      const size_t out_first = out.cells();
      auto got = body.read(run_rows, table);
      if (!got) return tl::unexpected(body_failure(got.error().to_string()));
      if (*got == 0) break;
      if (*got > rows - read) return tl::unexpected(body_failure("more rows than when opened"));
      VLX_TRY(map.sync(table.tags(), ids));
      VLX_TRY(reader.read(table, map, 0, *got, true, {}));
      read += *got;
      if (!consumed.empty()) {
        out.discard_unviewed(out_first, out.cells(), consumed.subspan(at, body.position() - at));
      }
    }
    if (read != rows) return tl::unexpected(body_failure("fewer rows than when opened"));
    return {};
  };
  if (plan.one_thread) {
    VLX_TRY(read_here(0, nullptr));
  } else {
    const size_t threads = workers.evaluators.size() + 1;
    const capsule::Runner runner = pool_runner(threads);
    // The rows from row `first` on in chunks cut by a scan of their heads
    // before they are decoded; a few left, on the calling thread.
    const auto read_cut = [&](size_t first) -> SessionResult<void> {
      if (rows - first <= plan.chunk_rows) return read_here(first, nullptr);
      StreamFeed feed(body, ids, rows - first, plan.chunk_rows, threads, consumed, runner, room);
      ChunkedRead read(ids, feed, rows - first, context, evaluator, workers, plan.chunk_rows,
                       collect_tags, keep_spans, out, room, first);
      VLX_TRY(read.run(totals));
      return {};
    };
    // Rows in regions, each decoded where it is read, where the body allows
    // it; the rows from a region that does not follow the one before it on,
    // and the last region's, as above.
    if (auto regions = RegionFeed::start(body, ids, opened, plan.chunk_rows, threads, consumed,
                                         runner, room)) {
      ChunkedRead read(ids, *regions, rows, context, evaluator, workers, plan.chunk_rows,
                       collect_tags, keep_spans, out, room);
      VLX_TRY(read.run(totals));
      const size_t taken = regions->taken();
      if (taken < rows) {
        body.consume_to(regions->position(), taken);
        // The last region's few rows with the decisions the calling thread
        // took (a fresh set would ask the policy again for every span).
        if (rows - taken <= plan.chunk_rows) {
          VLX_TRY(read_here(taken, &read.decisions_here()));
        } else {
          VLX_TRY(read_cut(taken));
        }
      }
    } else {
      VLX_TRY(read_cut(0));
    }
  }
  if (auto end = body.finish(); !end) return tl::unexpected(body_failure(end.error().to_string()));
  return summarize(totals, ids, rows);
}

}  // namespace

SessionResult<ProcessMetadata> process_capsule_into(
    const capsule::Capsule& capsule, const std::shared_ptr<const SpanContext>& context,
    PolicyEngineEvaluator& evaluator, bool collect_tags, capsule::CellTable& out, bool keep_spans,
    const ReadWorkers& workers, std::string_view empty_cell_mark) {
  const capsule::CellTable& cells = capsule.body.cells;
  CapsuleIds ids(capsule.body.capsule_tags, capsule.body.columns, cells.tags().size(),
                 empty_cell_mark);
  TagMap map;
  VLX_TRY(map.sync(cells.tags(), ids));
  RowTotals totals;
  const size_t rows = cells.rows();
  const ReadPlan plan(rows, cells.cells(), workers);
  reserve_output(out, cells.rows(), cells.cells(), cells.data_bytes(), cells.span_count(),
                 keep_spans, plan.one_thread);
  if (plan.one_thread) {
    ReadDecisions decisions(ids.table, context, evaluator);
    RowReader reader(ids, decisions, collect_tags, keep_spans, out, totals, nullptr);
    VLX_TRY(reader.read(cells, map, 0, rows, true, {}));
  } else {
    TableFeed feed(cells, map, plan.chunk_rows);
    ChunkedRead read(ids, feed, rows, context, evaluator, workers, plan.chunk_rows, collect_tags,
                     keep_spans, out, nullptr);
    VLX_TRY(read.run(totals));
  }
  return summarize(totals, ids, rows);
}

SessionResult<ProcessedCapsule> process_capsule(const capsule::Capsule& capsule,
                                                const std::shared_ptr<const SpanContext>& context,
                                                PolicyEngineEvaluator& evaluator,
                                                bool collect_tags) {
  ProcessedCapsule out;
  VLX_ASSIGN_OR_RETURN(out.metadata,
                       process_capsule_into(capsule, context, evaluator, collect_tags, out.cells));
  return out;
}

namespace {

// The buffer that `ciphertext`'s plaintext goes to: a kept one (see
// capsule::kept_buffer), or one of its own for a plaintext kept by the
// caller.
std::shared_ptr<capsule::Bytes> plain_buffer(const SessionCapsule::Ciphertext& ciphertext,
                                             bool kept_by_caller) {
  if (kept_by_caller) return std::make_shared<capsule::Bytes>();
  return capsule::kept_buffer(ciphertext.size());
}

}  // namespace

capsule::CapsuleResult<capsule::CapsuleBody> unseal_body(
    const SessionCapsule::Ciphertext& ciphertext, std::span<const uint8_t> key,
    const capsule::Runner& runner, bool kept_by_caller) {
  std::shared_ptr<capsule::Bytes> plain = plain_buffer(ciphertext, kept_by_caller);
  // A ciphertext read from a file goes into the plaintext's buffer and is
  // decrypted there.
  VLX_ASSIGN_OR_RETURN(const std::span<const uint8_t> sealed, ciphertext.get(*plain, runner));
  return capsule::unseal_into(sealed, key, plain, runner, kept_by_caller);
}

capsule::CapsuleResult<capsule::BodyShape> check_sealed_body(
    const SessionCapsule::Ciphertext& ciphertext, std::span<const uint8_t> key,
    const capsule::Runner& runner) {
  return check_sealed_body(ready_sealed_body(ciphertext, runner), key, runner);
}

namespace {

// Plaintext buffers from this size on that are not kept for reuse have
// their pages handed back side by side on a runner wider than one thread.
constexpr size_t kSlicedBufferMin = size_t{8} << 20;

}  // namespace

ReadySealedBody ready_sealed_body(const SessionCapsule::Ciphertext& ciphertext,
                                  const capsule::Runner& runner) {
  ReadySealedBody ready;
  ready.plain = plain_buffer(ciphertext, false);
  capsule::Bytes& plain = *ready.plain;
  // A body in a file is read into the buffer (sized and faulted in there)
  // and decrypted in place; one in memory is decrypted into it.
  if (!ciphertext.file) capsule::ready_plain_buffer(ciphertext.size(), plain, runner);
  ready.sealed = ciphertext.get(plain, runner);
  return ready;
}

capsule::CapsuleResult<capsule::BodyShape> check_sealed_body(ReadySealedBody ready,
                                                             std::span<const uint8_t> key,
                                                             const capsule::Runner& runner) {
  std::shared_ptr<capsule::Bytes> plain = std::move(ready.plain);
  // Handed back in whole blocks side by side: freed on this thread alone,
  // the pages of a large plaintext took as long as a good part of the check.
  // Only a buffer that no body views any more and that is not kept for the
  // next capsule; its bytes are not read again (and read as zeros).
  struct Discard {
    std::shared_ptr<capsule::Bytes>& plain;
    const capsule::Runner& runner;
    ~Discard() {
      if (!plain || plain.use_count() != 1 || plain->capacity() <= capsule::kKeptBuffers ||
          runner.width <= 1 || plain->size() < kSlicedBufferMin) {
        return;
      }
      constexpr uintptr_t kBlock = base::kHugePageSize;
      const auto at = reinterpret_cast<uintptr_t>(plain->data());
      const uintptr_t first = (at + kBlock - 1) / kBlock, last = (at + plain->size()) / kBlock;
      if (last <= first) return;
      const uintptr_t blocks = last - first;
      const size_t slices = runner.width * 2;
      try {
        runner(slices, [&](size_t i) {
          const uintptr_t lo = first + blocks * i / slices, hi = first + blocks * (i + 1) / slices;
          base::discard_blocks(reinterpret_cast<void*>(lo * kBlock), (hi - lo) * kBlock);
        });
      } catch (...) {
        // Advice only: the buffer is freed whole all the same.
      }
    }
  } discard{plain, runner};
  VLX_ASSIGN_OR_RETURN(const std::span<const uint8_t> sealed, std::move(ready.sealed));
  VLX_ASSIGN_OR_RETURN(const capsule::PlainBody body,
                       capsule::decrypt_into(sealed, key, plain, runner));
  return capsule::check_body(body, runner);
}

uint64_t SessionCapsule::Ciphertext::size() const {
  return file ? file->capsules().at(index).size : bytes.size();
}

capsule::CapsuleResult<std::span<const uint8_t>> SessionCapsule::Ciphertext::get(
    capsule::Bytes& buffer, const capsule::Runner& runner) const {
  if (file) return file->ciphertext(index, buffer, runner);
  return bytes.span();
}

capsule::CapsuleResult<capsule::PlainBody> SessionCapsule::Ciphertext::decrypt(
    std::span<const uint8_t> key, const std::shared_ptr<capsule::Bytes>& plain,
    const capsule::Runner& runner) const {
  if (file && file->capsules().at(index).in_file) {
    return capsule::decrypt_filled(
        size(),
        [this](uint8_t* to, uint64_t lo, uint64_t hi) {
          return file->read_ciphertext(index, to, lo, hi);
        },
        key, plain, runner);
  }
  VLX_ASSIGN_OR_RETURN(const std::span<const uint8_t> sealed, get(*plain, runner));
  return capsule::decrypt_into(sealed, key, plain, runner);
}

SessionCapsule::Key::Key(Key&& other) noexcept : bytes_(std::move(other.bytes_)) {
  other.bytes_.clear();
}

SessionCapsule::Key& SessionCapsule::Key::operator=(Key&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

SessionCapsule::Key::~Key() { wipe(); }

void SessionCapsule::Key::wipe() noexcept {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

namespace {

// The capsule's body as a read takes it: decrypted again from where its
// ciphertext lies, its tag checked (and decompressed), not decoded; in the
// thread's reused buffer unless `kept` (the output views it).
SessionResult<capsule::PlainBody> decrypt_opened(const SessionCapsule::OpenedCapsule& opened,
                                                 const capsule::Runner& runner, bool kept = false) {
  const auto failed = [](const capsule::CapsuleError& e) {
    return tl::unexpected(SessionError::capsule(SessionError::Cause::Integrity,
                                                "Failed to unseal capsule: " + e.to_string()));
  };
  std::shared_ptr<capsule::Bytes> plain = plain_buffer(opened.ciphertext, kept);
  auto body = opened.ciphertext.decrypt(opened.key.bytes(), plain, runner);
  if (!body) return failed(body.error());
  return std::move(*body);
}

}  // namespace

std::vector<std::vector<capsule::Bytes>> SessionCapsule::ReadResult::rows() const {
  std::vector<std::vector<capsule::Bytes>> out(cells.rows());
  for (size_t r = 0; r < out.size(); ++r) {
    for (size_t c = cells.row_begin(r); c < cells.row_end(r); ++c) {
      const auto data = cells.data(c);
      out[r].emplace_back(data.begin(), data.end());
    }
  }
  return out;
}

std::vector<std::vector<std::vector<capsule::SpanTag>>> SessionCapsule::ReadResult::span_tags()
    const {
  std::vector<std::vector<std::vector<capsule::SpanTag>>> out(cells.rows());
  for (size_t r = 0; r < out.size(); ++r) {
    for (size_t c = cells.row_begin(r); c < cells.row_end(r); ++c) {
      out[r].push_back(cells.element(c).span_tags);
    }
  }
  return out;
}

SessionCapsule::SessionCapsule(std::string domain_id, apis::Configuration configuration,
                               std::vector<OpenedCapsule> capsules, std::string extra,
                               std::shared_ptr<SecretRegistry> secrets,
                               std::optional<std::string> identity_provider_name)
    : domain_id_(std::move(domain_id)),
      capsules_(std::move(capsules)),
      extra_(std::move(extra)),
      secrets_(secrets ? std::move(secrets) : std::make_shared<SecretRegistry>()),
      identity_provider_name_(std::move(identity_provider_name)),
      settings_(std::make_unique<Settings>()) {
  settings_->configuration = std::move(configuration);
  if (const auto& token = settings_->configuration.bearer_token) {
    settings_->token_hold = secrets_->hold_text(*token);
  }
}

SessionCapsule::SessionCapsule(SessionCapsule&&) noexcept = default;
SessionCapsule& SessionCapsule::operator=(SessionCapsule&&) noexcept = default;
SessionCapsule::~SessionCapsule() = default;

std::string SessionCapsule::extra_data() const { return extra_; }

std::vector<std::string> SessionCapsule::capsule_ids() const {
  std::vector<std::string> ids;
  ids.reserve(capsules_.size());
  for (const auto& c : capsules_) ids.push_back(c.header.capsule_id);
  return ids;
}

namespace {

// The output of a read of `capsules`, with room for every capsule's
// records at once (reserved capsule by capsule, the output would move, and
// be held twice, at every capsule it outgrows). It owns its bytes, so that
// a capsule's plaintext lives only while that capsule is read; or, for a
// read of one capsule decrypted for it (`viewed`), it views that plaintext
// and returns whole elements without a copy (the plaintext is then the
// output's, not a second copy of it).
// `out` gives its room (a table of an earlier read, emptied here).
capsule::CellTable read_output(std::span<const SessionCapsule::OpenedCapsule> capsules,
                               bool keep_spans, size_t threads,
                               const capsule::PlainBody* viewed = nullptr,
                               capsule::CellTable out = {}) {
  out.view(viewed != nullptr ? viewed->owner : nullptr);
  uint64_t rows = 0, cells = 0, spans = 0, bytes = 0;
  bool parallel = false;
  for (const auto& opened : capsules) {
    rows += opened.rows;
    cells += opened.cells;
    spans += opened.spans;
    bytes += own_bound(opened.data_bytes, opened.cells, opened.spans);
    parallel = parallel || reads_in_chunks(opened.rows, opened.cells, threads);
  }
  out.reserve(static_cast<size_t>(rows), static_cast<size_t>(cells), static_cast<size_t>(bytes),
              keep_spans ? static_cast<size_t>(spans) : 0,
              parallel ? capsule::CellTable::Pages::Plain : capsule::CellTable::Pages::Huge);
  return out;
}

// The policy instances besides the engine's own that read `opened` in
// chunks on several threads, one per thread (kept with the engine for the
// next read); none when it is read on one. Called under the engine's lock.
std::vector<PolicyEngineEvaluator*> chunk_readers(const SessionCapsule::OpenedCapsule& opened,
                                                  size_t threads) {
  std::vector<PolicyEngineEvaluator*> helpers;
  if (!reads_in_chunks(opened.rows, opened.cells, threads)) return helpers;
  auto& siblings = opened.engine->siblings;
  while (siblings.size() < threads - 1) {
    auto made = opened.engine->engine->sibling();
    if (!made) break;  // fewer threads, the same result
    siblings.push_back(std::move(*made));
  }
  for (size_t i = 0; i < siblings.size() && i + 1 < threads; ++i)
    helpers.push_back(siblings[i].get());
  return helpers;
}

}  // namespace

SessionResult<void> SessionCapsule::read_capsule(
    size_t k, const std::shared_ptr<const SpanContext>& context,
    const ReadParameters& read_parameters, bool keep_spans, std::string_view empty_cell_mark,
    uint64_t first, capsule::CellTable& out, std::vector<capsule::CapsuleTag>& capsule_tags,
    const capsule::PlainBody* unsealed, bool hand_back, ChunkRoom* room,
    std::optional<ProcessMetadata>* unlogged) const {
  const OpenedCapsule& opened = capsules_[k];
  VLX_TRY(check_interrupt());
  // Decrypted again, its tag checked before any byte is decoded: the bytes
  // may have changed since the bundle was opened (a file changed in place).
  std::optional<capsule::PlainBody> decrypted;
  if (unsealed == nullptr) {
    VLX_ASSIGN_OR_RETURN(decrypted, decrypt_opened(opened, pool_runner(threads_)));
    unsealed = &*decrypted;
  }
  std::lock_guard lock(opened.engine->mutex);
  const bool logged = !opened.disable_read_logging;
  const uint64_t n = opened.rows;
  const std::vector<PolicyEngineEvaluator*> helpers = chunk_readers(opened, threads_);
  auto processed = [&] {
    ProgressWindow window(first, n, n);
    return process_body(opened, *unsealed, context, *opened.engine->engine, logged, out,
                        keep_spans, ReadWorkers{helpers}, empty_cell_mark, hand_back, room);
  }();
  if (!processed) {
    secrets_->scrub(processed.error());
    return tl::unexpected(std::move(processed.error()));
  }
  capsule_tags.insert(capsule_tags.end(), opened.capsule_tags.begin(), opened.capsule_tags.end());
  if (logged) {
    VLX_TRY(check_interrupt());
    if (unlogged != nullptr) {
      *unlogged = std::move(*processed);
    } else if (auto sent = log_access(opened, read_parameters, std::move(*processed)); !sent) {
      secrets_->scrub(sent.error());
      return tl::unexpected(std::move(sent.error()));
    }
  }
  return report_rows(first + n);
}

SessionResult<SessionCapsule::ReadResult> SessionCapsule::read_all(
    ReadParameters read_parameters, bool keep_spans, std::string_view empty_cell_mark) const {
  auto context = SpanContext::create(read_parameters);
  ReadResult out;
  // Progress in stored rows, each capsule's as they are decided; a
  // capsule's rows are all done once its read is logged.
  uint64_t total = 0;
  for (const auto& opened : capsules_) total += opened.rows;
  ProgressWindow all(0, total, total);
  VLX_TRY(report_rows(0));
  if (!capsules_.empty()) out.columns = capsules_.front().columns;
  // A bundle of one data capsule: the output views its plaintext, decrypted
  // into a buffer of its own.
  std::optional<capsule::PlainBody> only;
  if (capsules_.size() == 1) {
    VLX_TRY(check_interrupt());
    VLX_ASSIGN_OR_RETURN(only, decrypt_opened(capsules_[0], pool_runner(threads_), true));
  }
  out.cells = read_output(capsules_, keep_spans, threads_, only ? &*only : nullptr);
  uint64_t first = 0;
  ChunkRoom room;
  for (size_t k = 0; k < capsules_.size(); ++k) {
    VLX_TRY(read_capsule(k, context, read_parameters, keep_spans, empty_cell_mark, first,
                         out.cells, out.capsule_tags, only ? &*only : nullptr, only.has_value(),
                         &room));
    first += capsules_[k].rows;
  }
  // The stored form around the returned cells (their records' heads, the
  // span tags, the dropped rows) is not read again: the viewed bytes are
  // packed and the rest handed back.
  if (only) out.cells.pack_views(only->bytes, pool_runner(threads_));
  VLX_TRY(report_rows(total));  // also when there is no capsule: (0, 0)
  return out;
}

namespace {

// The mean cell size up to which a step decrypts the next capsule while it
// reads its own (ReadSteps::decrypt_ahead).
constexpr uint64_t kAheadCellBytes = 32;

}  // namespace

SessionCapsule::ReadSteps::ReadSteps(const SessionCapsule& owner, ReadParameters read_parameters,
                                     bool keep_spans, std::string empty_cell_mark)
    : owner_(&owner),
      read_parameters_(std::move(read_parameters)),
      context_(SpanContext::create(read_parameters_)),
      keep_spans_(keep_spans),
      empty_cell_mark_(std::move(empty_cell_mark)) {
  for (const auto& opened : owner.capsules_) total_ += opened.rows;
}

const std::vector<capsule::Column>& SessionCapsule::ReadSteps::columns() const {
  static const std::vector<capsule::Column> none;
  return owner_->capsules_.empty() ? none : owner_->capsules_.front().columns;
}

SessionResult<std::optional<SessionCapsule::ReadResult>> SessionCapsule::ReadSteps::next(
    bool settled) {
  // An access-log entry left being sent is waited for once this step has
  // read its capsule.
  under_way_.reset();
  if (done_) {
    if (auto sent = logged(); !sent) return tl::unexpected(std::move(sent.error()));
    return std::nullopt;
  }
  const auto& capsules = owner_->capsules_;
  ProgressWindow all(0, total_, total_);
  // The next capsule's decryption, under way while this step reads.
  std::unique_ptr<PoolTask> ahead;
  // Ends the read on a failure: the steps after it give nothing. A failure
  // to log the step before comes first, as where each capsule is logged
  // before the next is read.
  auto failed = [&](SessionError e) -> SessionResult<std::optional<ReadResult>> {
    ahead.reset();  // waits for it
    end();
    if (auto sent = logged(); !sent) return tl::unexpected(std::move(sent.error()));
    return tl::unexpected(std::move(e));
  };
  if (next_ == 0) {
    if (auto r = report_rows(0); !r) return failed(std::move(r.error()));
  }
  ReadResult out;
  out.columns = columns();
  if (next_ < capsules.size()) {
    // The step's output views its capsule's plaintext, decrypted into a
    // pooled buffer (capsule::kept_buffer) that goes back to the pool when the
    // output is dropped: a read taken step by step copies no whole cell,
    // and its steps reuse the same pages.
    if (auto r = check_interrupt(); !r) return failed(std::move(r.error()));
    SessionResult<capsule::PlainBody> plain =
        ahead_ && ahead_index_ == next_
            ? std::move(*ahead_)
            : decrypt_opened(capsules[next_], pool_runner(owner_->threads_));
    ahead_.reset();
    if (!plain) return failed(std::move(plain.error()));
    ahead = decrypt_ahead(next_ + 1);
    out.cells = read_output(std::span(capsules).subspan(next_, 1), keep_spans_, owner_->threads_,
                            &*plain, std::move(spare_));
    spare_ = capsule::CellTable();
    if (!room_) room_ = std::make_shared<ChunkRoom>();
    std::optional<ProcessMetadata> unlogged;
    auto read =
        owner_->read_capsule(next_, context_, read_parameters_, keep_spans_, empty_cell_mark_,
                             first_, out.cells, out.capsule_tags, &*plain, false, room_.get(),
                             log_behind_ && !settled ? &unlogged : nullptr);
    if (!read) return failed(std::move(read.error()));
    if (auto sent = logged(); !sent) return failed(std::move(sent.error()));
    if (unlogged) log_later(next_, std::move(*unlogged));
    // Unless the caller asked otherwise, nothing of the step runs on once
    // it returns: the caller may fork before the next.
    if (settled) {
      ahead.reset();
    } else {
      under_way_ = std::move(ahead);
    }
    first_ += capsules[next_].rows;
    ++next_;
  }
  if (next_ >= capsules.size()) {
    done_ = true;
    if (auto r = report_rows(total_); !r) return failed(std::move(r.error()));
  }
  return out;
}

std::unique_ptr<PoolTask> SessionCapsule::ReadSteps::decrypt_ahead(size_t k) {
  const auto& capsules = owner_->capsules_;
  if (owner_->threads_ <= 1 || k >= capsules.size() || k == 0) return nullptr;
  // Only behind the read of a capsule of small cells. A read costs mostly
  // per cell and a decryption per byte: where cells are large, the read of
  // the capsule before is over long before one thread has decrypted the
  // next, and the step would wait for it where all its threads could have
  // decrypted it (a read of 1 KiB cells took a third longer so, one of
  // cells of about 20 bytes a tenth less).
  const OpenedCapsule& before = capsules[k - 1];
  if (before.data_bytes > kAheadCellBytes * before.cells) return nullptr;
  ahead_index_ = k;
  // On one thread of the read's own, while the others read the step's
  // capsule. A failure is kept for capsule k's step, which reports it as
  // its own; a throw leaves that step to decrypt the capsule itself. The
  // policy instances of the capsule's threads are made then too, unless
  // its engine is in use (shared with the capsule being read): the step
  // makes them otherwise.
  const size_t threads = owner_->threads_;
  return run_async(
      [this, &opened = capsules[k], threads]() noexcept {
        try {
          ahead_.emplace(decrypt_opened(opened, pool_runner(1)));
          if (*ahead_) {
            std::unique_lock lock(opened.engine->mutex, std::try_to_lock);
            if (lock.owns_lock()) (void)chunk_readers(opened, threads);
          }
        } catch (...) {
          ahead_.reset();
        }
      },
      threads);
}

void SessionCapsule::ReadSteps::settle() {
  under_way_.reset();
  logging_.reset();
}

void SessionCapsule::ReadSteps::log_later(size_t k, ProcessMetadata metadata) {
  entry_.emplace(Entry{k, std::move(metadata), std::nullopt});
  stop_logging_->store(false);
  logging_ = run_async(
      [this, stop = stop_logging_.get(), caller = std::this_thread::get_id()]() noexcept {
        try {
          // On a worker the call stops when logged() passes the caller's
          // stop on; on the calling thread it asks the caller's question.
          std::optional<InterruptScope> scope;
          if (std::this_thread::get_id() != caller) {
            scope.emplace([stop] { return stop->load(); });
          }
          entry_->sent.emplace(owner_->log_access(owner_->capsules_[entry_->capsule],
                                                  read_parameters_, entry_->metadata));
        } catch (...) {
          // Left for logged() to send.
        }
      },
      owner_->threads_);
}

SessionResult<void> SessionCapsule::ReadSteps::logged() {
  if (logging_ && !logging_->run_here_if_unstarted()) {
    // A worker is sending it: the caller's question is asked meanwhile, as
    // a call of the calling thread asks it while it waits for the network.
    constexpr auto kAsk = std::chrono::milliseconds(20);
    while (!logging_->wait_for(kAsk)) {
      if (!check_interrupt()) stop_logging_->store(true);
    }
  }
  logging_.reset();
  if (!entry_) return {};
  Entry entry = std::move(*entry_);
  entry_.reset();
  SessionResult<void> sent = entry.sent
                                 ? std::move(*entry.sent)
                                 : owner_->log_access(owner_->capsules_[entry.capsule],
                                                      read_parameters_, std::move(entry.metadata));
  if (!sent) owner_->secrets_->scrub(sent.error());
  return sent;
}

SessionResult<void> SessionCapsule::ReadSteps::wait_logged() {
  auto sent = logged();
  if (!sent) end();
  return sent;
}

void SessionCapsule::ReadSteps::end() {
  under_way_.reset();  // waits for it
  ahead_.reset();
  done_ = true;
}

void SessionCapsule::ReadSteps::recycle(ReadResult used) {
  spare_ = std::move(used.cells);
  spare_.view(nullptr);
}

SessionCapsule::ReadSteps SessionCapsule::read_steps(ReadParameters read_parameters,
                                                     bool keep_spans,
                                                     std::string empty_cell_mark) const {
  return ReadSteps(*this, std::move(read_parameters), keep_spans, std::move(empty_cell_mark));
}

SessionResult<void> SessionCapsule::log_access(const OpenedCapsule& capsule,
                                               const ReadParameters& read_parameters,
                                               ProcessMetadata metadata) const {
  models::AddCapsuleLogEntryRequest body;
  body.open_token = capsule.open_token;
  body.entry.operation = models::Operation::Read;
  auto& info = body.entry.read_info;
  info.parameters = read_parameters;
  info.allowed_tags = std::move(metadata.allowed_tags);
  info.redacted_tags = std::move(metadata.redacted_tags);
  info.tokenized_tags = std::move(metadata.tokenized_tags);
  info.returned_records = metadata.returned_records;
  info.filtered_records = metadata.filtered_records;

  std::lock_guard lock(settings_->mutex);
  apis::Configuration& configuration = settings_->configuration;
  if (!bearer_token_valid(configuration)) {
    VLX_TRY(authenticate_configuration(configuration, domain_id_, identity_provider_name_,
                                       *secrets_, settings_->token_hold));
  }
  return service_call(
      "domain_add_access_log_entry",
      ServiceAccess(configuration, Authenticator{domain_id_, identity_provider_name_, secrets_},
                    &settings_->token_hold),
      [&](const apis::Configuration& settings, const apis::CallOptions& options) {
        return apis::domain_add_access_log_entry(settings, capsule.header.domain_id,
                                                 capsule.header.capsule_id, body, options);
      },
      [](auto r) -> SessionResult<void> {
        if (r) return {};
        return tl::unexpected(
            SessionError::opa(SessionError::Cause::Service,
                              "failed to log access operation: " + r.error().text()));
      });
}

}  // namespace virelantix::session
