#include "session/reader.h"

#include <iterator>
#include <limits>

#include "apis/operations.h"
#include "base/try.h"
#include "models/add_capsule_log_entry_request.h"
#include "session/interrupt.h"
#include "session/mod.h"
#include "session/session.h"
#include "session/tagging.h"

namespace virelantix::session {

namespace {

int32_t saturated(uint64_t n) {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  return static_cast<int32_t>(n > kMax ? kMax : n);
}

models::TagSummary summary(std::vector<capsule::SpanTag> tags) {
  auto [unique, elided] = process_tags_to_unique_elided(std::move(tags));
  return models::TagSummary{std::move(unique), std::move(elided)};
}

}  // namespace

SessionResult<ProcessedCapsule> process_capsule(const capsule::Capsule& capsule,
                                                const std::shared_ptr<const SpanContext>& context,
                                                PolicyEngineEvaluator& evaluator,
                                                bool collect_tags) {
  ProcessedCapsule out;
  const auto& body = capsule.body;
  uint64_t returned = 0;
  // The row's tags for the access log, counted only once the row is
  // returned: a later cell may still drop it.
  ProcessMetadata row_metadata;
  size_t until_check = kInterruptRows;
  for (const auto& row : body.rows) {
    if (--until_check == 0) {
      VLX_TRY(check_interrupt());
      until_check = kInterruptRows;
    }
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
      auto spans = generate_spans(element.span_tags, body.columns[i].tags, body.capsule_tags,
                                  context, element.data.size());
      VLX_ASSIGN_OR_RETURN(EnforcedElement enforced,
                           enforce_policies(element.data, std::move(spans), evaluator));
      if (enforced.record == PolicyDecision::DenyRecord) {
        denied = true;
        break;
      }
      if (enforced.record == PolicyDecision::DenyCapsule) {
        return tl::unexpected(SessionError::capsule("policy denied access to capsule"));
      }
      std::vector<capsule::SpanTag> tags;
      tags.reserve(enforced.tagged.size());
      for (auto& [decision, tag] : enforced.tagged) {
        const bool hidden =
            decision == PolicyDecision::Redact || decision == PolicyDecision::Tokenize;
        if (collect_tags) {
          switch (decision) {
            case PolicyDecision::Redact:
              row_metadata.redacted_tags.push_back(tag);
              break;
            case PolicyDecision::Tokenize:
              row_metadata.tokenized_tags.push_back(tag);
              break;
            default:
              row_metadata.allowed_tags.push_back(tag);
              break;
          }
        }
        // A tag's value may quote the stretch it marks (tagging hooks often
        // put the matched text there): over a hidden stretch the caller gets
        // the marker instead. The access log above keeps the real value.
        if (hidden) tag.tag.value = kRedactionMarker;
        tags.push_back(std::move(tag));
      }
      cells.push_back(std::move(enforced.data));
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
  out.metadata.returned_records = saturated(returned);
  out.metadata.filtered_records = saturated(body.rows.size() - returned);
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
  for (const auto& opened : capsules_) {
    const auto& capsule = opened.capsule;
    VLX_TRY(check_interrupt());
    std::lock_guard lock(opened.engine->mutex);
    if (out.columns.empty()) out.columns = capsule.body.columns;
    const bool logged = !capsule.body.disable_read_logging;
    auto processed = process_capsule(capsule, context, *opened.engine->engine, logged);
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
  }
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
