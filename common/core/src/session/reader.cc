#include "session/reader.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>

#include "apis/operations.h"
#include "base/saturating.h"
#include "base/try.h"
#include "models/add_capsule_log_entry_request.h"
#include "session/interrupt.h"
#include "session/mod.h"
#include "session/progress.h"
#include "session/tagging.h"
#include "session/token.h"

namespace virelantix::session {

namespace {

models::TagSummary summary(std::vector<capsule::SpanTag> tags) {
  auto [unique, elided] = process_tags_to_unique_elided(std::move(tags));
  return models::TagSummary{std::move(unique), std::move(elided)};
}

}  // namespace

namespace {

// The decisions of one capsule's read, keyed by the sorted ids of the tags
// that make up a span's policy input: of the active tags, the last activated
// of each name. Equal keys give equal "tags" members and so equal inputs
// under the read's one context; the input text is written only when a key is
// seen for the first time. Decisions that may not be taken again (they read
// the clock or drew a random number) are never kept. Held within the byte
// budget of one engine's share of the decision cache: on reaching it the
// kept decisions are dropped and collected again.
class ReadDecisions {
 public:
  ReadDecisions(const TagTable& table, std::shared_ptr<const SpanContext> context,
                PolicyEngineEvaluator& evaluator)
      : table_(table), context_(std::move(context)), evaluator_(evaluator) {}

  // The decision on `span` of `spans`; `reusable` is cleared when it may not
  // be taken again without asking.
  SessionResult<PolicyDecision> decide(const IdSpans& spans, const IdSpan& span, bool& reusable) {
    if (stamps_.size() < table_.names()) {
      stamps_.resize(table_.names(), 0);
      winners_.resize(table_.names(), 0);
    }
    ++stamp_;
    touched_.clear();
    for (uint32_t k = 0; k < span.count; ++k) {
      const uint32_t id = spans.ids[span.first + k];
      const uint32_t name = table_.name_of(id);
      if (stamps_[name] != stamp_) {
        stamps_[name] = stamp_;
        touched_.push_back(name);
      }
      winners_[name] = id;
    }
    for (uint32_t& name : touched_) name = winners_[name];
    std::sort(touched_.begin(), touched_.end());
    key_.assign(reinterpret_cast<const char*>(touched_.data()), touched_.size() * sizeof(uint32_t));
    if (auto found = kept_.find(key_); found != kept_.end()) return found->second;

    StringMap tags;
    for (uint32_t id : touched_) {
      const auto& tag = table_.tag(id);
      tags.insert_or_assign(tag.name, tag.value);
    }
    VLX_ASSIGN_OR_RETURN(auto decided, evaluator_.decide(context_, tags));
    if (!decided.reusable) {
      reusable = false;
      return decided.decision;
    }
    const size_t cost = key_.size() + DecisionCache::kEntryOverhead;
    if (bytes_ + cost > kBudget) {
      kept_.clear();
      bytes_ = 0;
    }
    kept_.emplace(key_, decided.decision);
    bytes_ += cost;
    return decided.decision;
  }

 private:
  static constexpr size_t kBudget = DecisionCacheLimits{}.bytes_per_engine;

  const TagTable& table_;
  std::shared_ptr<const SpanContext> context_;
  PolicyEngineEvaluator& evaluator_;
  std::unordered_map<std::string, PolicyDecision> kept_;
  size_t bytes_ = 0;
  // Scratch: per name id the stamp of the last span that used it and its
  // winning tag id there.
  std::vector<uint64_t> stamps_;
  std::vector<uint32_t> winners_;
  uint64_t stamp_ = 0;
  std::vector<uint32_t> touched_;
  std::string key_;
};

// The last element read in one column: its layout (span tag ids and ranges,
// length), its spans and their decisions. An element with the same layout
// has the same spans and, when every decision was reusable, the same
// decisions.
struct ColumnState {
  std::vector<uint32_t> base;  // ids of the capsule tags, then the column's
  bool laid_out = false;
  bool reusable = false;
  std::vector<IdSpanTag> tags;
  uint64_t length = 0;
  IdSpans spans;
  std::vector<PolicyDecision> decisions;
};

}  // namespace

SessionResult<ProcessedCapsule> process_capsule(const capsule::Capsule& capsule,
                                                const std::shared_ptr<const SpanContext>& context,
                                                PolicyEngineEvaluator& evaluator,
                                                bool collect_tags) {
  ProcessedCapsule out;
  const auto& body = capsule.body;
  uint64_t returned = 0;

  // Every distinct tag of the capsule gets an id once; capsule and column
  // tags first, span tags as their elements are read.
  TagTable table;
  std::vector<uint32_t> capsule_ids;
  capsule_ids.reserve(body.capsule_tags.size());
  for (const auto& t : body.capsule_tags) capsule_ids.push_back(table.intern(t));
  std::vector<ColumnState> columns(body.columns.size());
  for (size_t c = 0; c < body.columns.size(); ++c) {
    columns[c].base = capsule_ids;
    for (const auto& t : body.columns[c].tags) columns[c].base.push_back(table.intern(t));
  }
  ReadDecisions decisions(table, context, evaluator);
  SpanScratch scratch;
  std::vector<IdSpanTag> cell_tags_scratch;

  // The row's tags for the access log, counted only once the row is
  // returned: a later cell may still drop it.
  ProcessMetadata row_metadata;
  size_t until_check = kInterruptRows;
  uint64_t rows_seen = 0;
  for (const auto& row : body.rows) {
    if (--until_check == 0) {
      VLX_TRY(check_interrupt());
      VLX_TRY(report_rows(rows_seen));
      until_check = kInterruptRows;
    }
    ++rows_seen;
    bool denied = false;
    std::vector<capsule::Bytes> cells;
    std::vector<std::vector<capsule::SpanTag>> cell_tags;
    cells.reserve(row.size());
    cell_tags.reserve(row.size());
    row_metadata.allowed_tags.clear();
    row_metadata.redacted_tags.clear();
    row_metadata.tokenized_tags.clear();
    for (size_t i = 0; i < row.size(); ++i) {
      if (i >= body.columns.size()) {
        return tl::unexpected(
            SessionError::capsule("no column item at index " + std::to_string(i)));
      }
      const capsule::DataElement& element = row[i];
      const uint64_t length = element.data.size();
      cell_tags_scratch.clear();
      for (const auto& t : element.span_tags)
        cell_tags_scratch.push_back({table.intern(t.tag), t.start, t.end});

      ColumnState& column = columns[i];
      const bool same_layout =
          column.laid_out && column.length == length && column.tags == cell_tags_scratch;
      if (!same_layout) {
        column.tags.swap(cell_tags_scratch);
        column.length = length;
        generate_id_spans(column.tags, column.base, length, scratch, column.spans);
        column.laid_out = true;
        column.reusable = false;
      }
      if (!column.reusable) {
        // Every span is decided before any is enforced, so a failing
        // decision fails the read even after a denied stretch.
        column.decisions.clear();
        bool reusable = true;
        for (const IdSpan& span : column.spans.spans) {
          auto decided = decisions.decide(column.spans, span, reusable);
          if (!decided) {
            column.laid_out = false;
            return tl::unexpected(std::move(decided.error()));
          }
          column.decisions.push_back(*decided);
        }
        column.reusable = reusable;
      }

      // Rebuild the element: allowed and unmatched stretches are copied, a
      // run of hidden ones becomes one marker, a denial stops it.
      capsule::Bytes data;
      std::vector<capsule::SpanTag> tags;
      PolicyDecision record = PolicyDecision::NoMatch;
      if (!column.spans.spans.empty()) {
        data.reserve(length);
        tags.reserve(column.spans.ids.size());
      }
      bool hidden = false;
      for (size_t k = 0; k < column.spans.spans.size(); ++k) {
        const IdSpan& span = column.spans.spans[k];
        const PolicyDecision decision = column.decisions[k];
        const size_t before = data.size();
        if (decision == PolicyDecision::DenyRecord || decision == PolicyDecision::DenyCapsule) {
          record = decision;
          break;
        }
        if (decision == PolicyDecision::Redact || decision == PolicyDecision::Tokenize) {
          if (!hidden) data.insert(data.end(), kRedactionMarker.begin(), kRedactionMarker.end());
          hidden = true;
        } else {
          hidden = false;
          if (span.start > span.end || span.end > length) {
            return tl::unexpected(SessionError::opa(
                "Span is out of bounds. Data element: [0:" + std::to_string(length) + "], span: [" +
                std::to_string(span.start) + ":" + std::to_string(span.end) + "]"));
          }
          data.insert(data.end(), element.data.begin() + static_cast<ptrdiff_t>(span.start),
                      element.data.begin() + static_cast<ptrdiff_t>(span.end));
        }
        const size_t after = data.size();
        for (uint32_t n = 0; n < span.count; ++n) {
          const capsule::CapsuleTag& tag = table.tag(column.spans.ids[span.first + n]);
          if (collect_tags) {
            auto& to = decision == PolicyDecision::Redact     ? row_metadata.redacted_tags
                       : decision == PolicyDecision::Tokenize ? row_metadata.tokenized_tags
                                                              : row_metadata.allowed_tags;
            to.push_back(capsule::SpanTag{tag, before, after});
          }
          // A tag's value may quote the stretch it marks (tagging hooks often
          // put the matched text there): over a hidden stretch the caller
          // gets the marker instead. The access log above keeps the real
          // value.
          if (hidden) {
            tags.push_back(capsule::SpanTag{
                capsule::CapsuleTag{tag.name, tag.tag_type, std::string(kRedactionMarker),
                                    tag.source, tag.hook_version},
                before, after});
          } else {
            tags.push_back(capsule::SpanTag{tag, before, after});
          }
        }
      }
      if (record == PolicyDecision::DenyRecord) {
        denied = true;
        break;
      }
      if (record == PolicyDecision::DenyCapsule) {
        return tl::unexpected(SessionError::capsule("policy denied access to capsule"));
      }
      cells.push_back(std::move(data));
      cell_tags.push_back(std::move(tags));
    }
    if (denied) continue;
    ++returned;
    out.rows.push_back(std::move(cells));
    out.span_tags.push_back(std::move(cell_tags));
    auto append = [](std::vector<capsule::SpanTag>& to, std::vector<capsule::SpanTag>& from) {
      to.insert(to.end(), std::make_move_iterator(from.begin()),
                std::make_move_iterator(from.end()));
    };
    append(out.metadata.allowed_tags, row_metadata.allowed_tags);
    append(out.metadata.redacted_tags, row_metadata.redacted_tags);
    append(out.metadata.tokenized_tags, row_metadata.tokenized_tags);
  }
  out.metadata.returned_records = base::saturating_cast<int32_t>(returned);
  out.metadata.filtered_records = base::saturating_cast<int32_t>(body.rows.size() - returned);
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
  for (const auto& c : capsules_) ids.push_back(c.capsule.header.capsule_id);
  return ids;
}

SessionResult<SessionCapsule::ReadResult> SessionCapsule::read_all(
    ReadParameters read_parameters) const {
  auto context = SpanContext::create(read_parameters);
  ReadResult out;
  // Progress in stored rows, each capsule's as they are decided; a
  // capsule's rows are all done once its read is logged.
  uint64_t total = 0;
  for (const auto& opened : capsules_) total += opened.capsule.body.rows.size();
  ProgressWindow all(0, total, total);
  VLX_TRY(report_rows(0));
  uint64_t first = 0;
  for (const auto& opened : capsules_) {
    const auto& capsule = opened.capsule;
    VLX_TRY(check_interrupt());
    std::lock_guard lock(opened.engine->mutex);
    if (out.columns.empty()) out.columns = capsule.body.columns;
    const bool logged = !capsule.body.disable_read_logging;
    const uint64_t n = capsule.body.rows.size();
    auto processed = [&] {
      ProgressWindow window(first, n, n);
      return process_capsule(capsule, context, *opened.engine->engine, logged);
    }();
    first += n;
    if (!processed) {
      secrets_->scrub(processed.error());
      return tl::unexpected(std::move(processed.error()));
    }
    for (auto& row : processed->rows) out.rows.push_back(std::move(row));
    for (auto& tags : processed->span_tags) out.span_tags.push_back(std::move(tags));
    out.capsule_tags.insert(out.capsule_tags.end(), capsule.body.capsule_tags.begin(),
                            capsule.body.capsule_tags.end());
    if (logged) {
      VLX_TRY(check_interrupt());
      auto sent = log_access(capsule, read_parameters, std::move(processed->metadata));
      if (!sent) {
        secrets_->scrub(sent.error());
        return tl::unexpected(std::move(sent.error()));
      }
    }
    VLX_TRY(report_rows(first));
  }
  VLX_TRY(report_rows(total));  // also when there is no capsule: (0, 0)
  return out;
}

SessionResult<void> SessionCapsule::log_access(const capsule::Capsule& capsule,
                                               const ReadParameters& read_parameters,
                                               ProcessMetadata metadata) const {
  models::AddCapsuleLogEntryRequest body;
  body.open_token = capsule.body.open_token;
  body.entry.operation = models::Operation::Read;
  auto& info = body.entry.read_info;
  info.parameters = read_parameters;
  info.allowed_tags = summary(std::move(metadata.allowed_tags));
  info.redacted_tags = summary(std::move(metadata.redacted_tags));
  info.tokenized_tags = summary(std::move(metadata.tokenized_tags));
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
            SessionError::opa("failed to log access operation: " + r.error().text()));
      });
}

}  // namespace virelantix::session
