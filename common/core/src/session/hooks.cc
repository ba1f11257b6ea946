#include "session/hooks.h"

#include <algorithm>

#include "apis/operations.h"
#include "base/try.h"
#include "base/utf8.h"
#include "session/mod.h"
#include "session/session.h"
#include "session/tagging.h"

namespace virelantix::session {
namespace {

using capsule::SpanTag;

std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

SessionError answer_error(std::string detail) {
  return SessionError::opa("failed to apply hook answer: " + std::move(detail));
}

// Converts one answer element's span entries into byte-range span tags,
// checking what the capsule model needs of them. A failing tag conversion
// of entry k is reported only after the positions of entries before k have
// been converted, so the first fault in answer order wins.
SessionResult<std::vector<SpanTag>> convert_span_entries(
    const std::vector<models::TagSetSpanTagsInner>& entries, std::span<const uint8_t> cell) {
  std::vector<SpanTag> converted;
  std::optional<SessionError> tag_failure;
  for (const auto& entry : entries) {
    if (entry.start > entry.end) {
      tag_failure = SessionError::opa("failed to convert hook span tag to span tag: span start " +
                                      std::to_string(entry.start) + " is after its end " +
                                      std::to_string(entry.end));
      break;
    }
    auto tags = SpanTag::from_api_span_inner(entry);
    if (!tags) {
      tag_failure = SessionError::opa("failed to convert hook span tag to span tag: " +
                                      clip_remote_text(tags.error()));
      break;
    }
    converted.insert(converted.end(), std::make_move_iterator(tags->begin()),
                     std::make_move_iterator(tags->end()));
  }
  if (auto positions = spans_to_byte_idx(cell, converted); !positions) {
    return tl::unexpected(SessionError::error("failed to convert rune index to byte index: " +
                                              positions.error().debug_string()));
  }
  if (tag_failure) return tl::unexpected(std::move(*tag_failure));
  return converted;
}

}  // namespace

capsule::CapsuleTag key_tag(const std::string& column_name) {
  return capsule::CapsuleTag{std::string(RESERVED_TAG_PREFIX) + "/key",
                             capsule::TagType::String,
                             column_name,
                             std::string(kDataStructureClassifier),
                             {1, 0, 0}};
}

SessionResult<models::DataTaggingHookResponse> DataTagger::invoke_hook(
    const ServiceAccess& access, const std::string& domain_id, const std::string& write_context,
    const std::string& hook, models::DataTaggingHookInput input) const {
  return service_call(
      "domain_data_tagging_hook_invoke", access,
      [&](const apis::Configuration& configuration, const apis::CallOptions& options) {
        return apis::domain_data_tagging_hook_invoke(configuration, domain_id, hook, input,
                                                     write_context, options);
      },
      [this](auto answer) -> SessionResult<models::DataTaggingHookResponse> {
        if (!answer) {
          return tl::unexpected(SessionError::api("failed to invoke hook: " +
                                                  client_error_debug(answer.error(), secrets_)));
        }
        return std::move(*answer);
      });
}

SessionResult<HookResult> process_hooks(
    const std::string& domain_id, const std::string& write_context, const ServiceAccess& access,
    std::vector<models::WriteContextConfigInfoRequiredHooksInner> required_hooks,
    std::vector<capsule::Column>& columns, std::vector<std::vector<capsule::DataElement>>& rows,
    const DataHookInvoker& invoker, std::vector<models::Tag>& capsule_tags) {
  HookResult result;
  if (required_hooks.empty()) {
    result.span_tags = collect_span_tags(rows);
    return result;
  }
  // Every service hook gets the input as it was built for the first one; the
  // last one may have it instead of a copy.
  size_t service_hooks = 0;
  for (const auto& required : required_hooks)
    service_hooks += required.hook == kDataStructureClassifier ? 0 : 1;
  std::optional<models::DataTaggingHookInput> input;
  for (const auto& required : required_hooks) {
    if (required.hook == kDataStructureClassifier) {
      for (auto& column : columns) column.tags.push_back(key_tag(column.name));
      continue;
    }
    if (!input) {
      VLX_ASSIGN_OR_RETURN(input, assemble_hook_request_data(rows, columns));
    }
    VLX_ASSIGN_OR_RETURN(std::string version,
                         enrich_data_elements(domain_id, write_context, access, required.hook, rows,
                                              --service_hooks == 0 ? std::move(*input) : *input,
                                              invoker, columns, capsule_tags));
    result.hooks.push_back(capsule::HookInfo{required.hook, std::move(version)});
  }
  deduplicate_capsule_tags(capsule_tags, columns, rows);
  deduplicate_column_tags(columns, rows);
  deduplicate_span_tags(rows);
  result.span_tags = collect_span_tags(rows);
  return result;
}

SessionResult<models::DataTaggingHookInput> assemble_hook_request_data(
    const std::vector<std::vector<capsule::DataElement>>& rows,
    const std::vector<capsule::Column>& columns) {
  models::DataTaggingHookInput input;
  input.records.reserve(rows.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    auto& record = input.records.emplace_back();
    const size_t width = std::min(rows[r].size(), columns.size());
    for (size_t c = 0; c < width; ++c) {
      if (columns[c].skip_classification) continue;
      const std::string_view text = as_text(rows[r][c].data);
      if (!base::utf8::is_valid(text)) {
        return tl::unexpected(
            SessionError::capsule("hook input error: invalid UTF-8 sequence in data (row " +
                                  std::to_string(r) + ", column " + std::to_string(c) + ")"));
      }
      record.elements.push_back({std::string(text), columns[c].name});
    }
  }
  return input;
}

SessionResult<std::string> enrich_data_elements(
    const std::string& domain_id, const std::string& write_context, const ServiceAccess& access,
    const std::string& hook, std::vector<std::vector<capsule::DataElement>>& rows,
    models::DataTaggingHookInput input, const DataHookInvoker& invoker,
    const std::vector<capsule::Column>& columns, std::vector<models::Tag>& capsule_tags) {
  VLX_ASSIGN_OR_RETURN(
      models::DataTaggingHookResponse answer,
      invoker.invoke_hook(access, domain_id, write_context, hook, std::move(input)));
  const std::string quoted_hook = "hook " + clip_remote_text(hook);
  if (answer.records.size() < rows.size()) {
    return tl::unexpected(answer_error(quoted_hook + " answered " +
                                       std::to_string(answer.records.size()) + " records for " +
                                       std::to_string(rows.size()) + " rows"));
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    auto& row = rows[i];
    const auto& elements = answer.records[i].elements;
    const size_t width = std::min(row.size(), columns.size());
    size_t classified = 0;
    for (size_t j = 0; j < width; ++j) classified += columns[j].skip_classification ? 0 : 1;
    if (elements.size() < classified) {
      return tl::unexpected(answer_error(
          quoted_hook + " answered " + std::to_string(elements.size()) + " elements for row " +
          std::to_string(i) + ", which has " + std::to_string(classified) + " classified cells"));
    }
    size_t k = 0;
    for (size_t j = 0; j < width; ++j) {
      if (columns[j].skip_classification) continue;
      const auto& tag_set = elements[k++];
      VLX_ASSIGN_OR_RETURN(std::vector<SpanTag> converted,
                           convert_span_entries(tag_set.span_tags, row[j].data));
      auto& cell_tags = row[j].span_tags;
      cell_tags.insert(cell_tags.end(), std::make_move_iterator(converted.begin()),
                       std::make_move_iterator(converted.end()));
      capsule_tags.insert(capsule_tags.end(), tag_set.capsule_tags.begin(),
                          tag_set.capsule_tags.end());
    }
  }
  return std::move(answer.version);
}

SessionResult<void> spans_to_byte_idx(std::span<const uint8_t> bytes,
                                      std::vector<SpanTag>& span_tags) {
  if (span_tags.empty()) return {};
  const std::string_view text = as_text(bytes);
  if (const base::utf8::Check check = base::utf8::check(text); !check.ok) {
    // The decoding error in the form "Utf8Error { valid_up_to: 3, error_len: Some(1) }".
    return tl::unexpected(SessionError::error(
        "failed to convert to UTF-8: Utf8Error { valid_up_to: " +
        std::to_string(check.valid_up_to) + ", error_len: " +
        (check.error_len == 0 ? std::string("None")
                              : "Some(" + std::to_string(check.error_len) + ")") +
        " }"));
  }

  // The wanted positions, sorted, each with its byte offset once the walk
  // reaches it (one pass over the text, whatever the number of tags).
  constexpr uint64_t kUnset = UINT64_MAX;
  std::vector<uint64_t> wanted;
  wanted.reserve(span_tags.size() * 2);
  for (const auto& s : span_tags) {
    wanted.push_back(s.start);
    wanted.push_back(s.end);
  }
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  std::vector<uint64_t> offset(wanted.size(), kUnset);
  size_t next = 0;
  uint64_t chars = 0;
  size_t at = 0;
  while (next < wanted.size()) {
    if (wanted[next] == chars) offset[next++] = at;
    if (at >= text.size()) break;
    at += base::utf8::next_unit(text.substr(at)).length;
    ++chars;
  }

  auto byte_offset = [&](uint64_t position) -> SessionResult<uint64_t> {
    const size_t k = std::lower_bound(wanted.begin(), wanted.end(), position) - wanted.begin();
    if (k == wanted.size() || wanted[k] != position)
      return tl::unexpected(SessionError::error("span tag rune byte index not found"));
    if (offset[k] == kUnset)
      return tl::unexpected(SessionError::error("span tag rune byte index not processed"));
    return offset[k];
  };
  for (auto& s : span_tags) {
    VLX_ASSIGN_OR_RETURN(s.start, byte_offset(s.start));
    VLX_ASSIGN_OR_RETURN(s.end, byte_offset(s.end));
  }
  return {};
}

}  // namespace virelantix::session
