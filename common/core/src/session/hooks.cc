/*
 * Runs a write's required tagging hooks over a cell table and folds their answers into the cells'
 * span tags and the capsule-tag list. process_hooks takes the required hooks in order. The
 * data-structure classifier only adds a key tag to every column, while every other hook shares one
 * batch plan from plan_hook_batches, which checks classified text as UTF-8 and cuts rows by count
 * and bytes. enrich_data_elements calls the hook once per batch, inline for a single batch or on
 * the pool through run_in_order, and AnswerMerge merges the answers strictly in row order.
 * spans_to_byte_idx turns answer positions into byte offsets.
 */
#include "session/hooks.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "apis/operations.h"
#include "base/debug_str.h"
#include "base/try.h"
#include "base/utf8.h"
#include "session/mod.h"
#include "session/pool.h"
#include "session/progress.h"
#include "session/tagging.h"
#include "session/types.h"

namespace virelantix::session {
namespace {

using capsule::SpanTag;

// A view over the same bytes, with no copy and no UTF-8 check; callers that need valid text check
// it themselves.
std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Every error about a malformed hook answer goes through here, so all of them share the "failed to
// apply hook answer: " prefix and the Hook cause.
SessionError answer_error(std::string detail) {
  return SessionError::opa(SessionError::Cause::Hook,
                           "failed to apply hook answer: " + std::move(detail));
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
    // The error is held rather than returned, and the loop stops, so `converted` keeps only the
    // entries before the faulty one for the position check below.
    if (entry.start > entry.end) {
      tag_failure = SessionError::opa(SessionError::Cause::Hook,
                                      "failed to convert hook span tag to span tag: span start " +
                                      std::to_string(entry.start) + " is after its end " +
                                      std::to_string(entry.end));
      break;
    }
    auto tags = SpanTag::from_api_span_inner(entry);
    if (!tags) {
      tag_failure = SessionError::opa(SessionError::Cause::Hook,
                                      "failed to convert hook span tag to span tag: " +
                                      clip_remote_text(tags.error()));
      break;
    }
    converted.insert(converted.end(), std::make_move_iterator(tags->begin()),
                     std::make_move_iterator(tags->end()));
  }
  // This rewrites `converted` in place from answer positions to byte offsets. Example on a
  // two-character cell: entries (0,3) then (5,2). The first entry's end 3 is past the text, so the
  // rune-index error is returned, not the start-after-end error of the second entry.
  if (auto positions = spans_to_byte_idx(cell, converted); !positions) {
    return tl::unexpected(SessionError::error(SessionError::Cause::Hook,
                                              "failed to convert rune index to byte index: " +
                                              positions.error().debug_string()));
  }
  if (tag_failure) return tl::unexpected(std::move(*tag_failure));
  return converted;
}

}  // namespace

// Builds a string-typed tag named by the reserved prefix plus "/key", from the column name and
// kDataStructureClassifier. process_hooks adds one of these to every column when the classifier is
// among the required hooks.
capsule::CapsuleTag key_tag(const std::string& column_name) {
  return capsule::CapsuleTag{std::string(RESERVED_TAG_PREFIX) + "/key",
                             capsule::TagType::String,
                             column_name,
                             std::string(kDataStructureClassifier),
                             {1, 0, 0}};
}

// Runs the service call under the named operation. A failed answer becomes an APIError built with
// this tagger's secrets_ and carries the Hook cause; a good answer is passed through unchanged.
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
          return tl::unexpected(client_error(SessionError::Kind::APIError,
                                             "failed to invoke hook: ", answer.error(), secrets_)
                                    .with_cause(SessionError::Cause::Hook));
        }
        return std::move(*answer);
      });
}

// An empty hook list returns no HookInfo and skips deduplicate_tags too. A failing hook returns at
// once, so the hooks after it never run and the tags are not deduplicated.
SessionResult<std::vector<capsule::HookInfo>> process_hooks(
    const std::string& domain_id, const std::string& write_context, const ServiceAccess& access,
    std::vector<models::WriteContextConfigInfoRequiredHooksInner> required_hooks,
    std::vector<capsule::Column>& columns, capsule::CellTable& cells,
    const DataHookInvoker& invoker, std::vector<models::Tag>& capsule_tags) {
  std::vector<capsule::HookInfo> hooks;
  if (required_hooks.empty()) return hooks;
  // Every service hook gets the input as it was checked and cut for the
  // first one.
  std::optional<std::vector<HookBatch>> batches;
  // Progress: the service hooks share the capsule's rows, the h-th of H
  // covering the h-th H-th of them, reported as its batches are merged.
  const uint64_t service_hooks = static_cast<uint64_t>(
      std::count_if(required_hooks.begin(), required_hooks.end(),
                    [](const auto& r) { return r.hook != kDataStructureClassifier; }));
  // Classifier entries are not counted in service_hooks, so service_hooks is at least one whenever
  // the division below runs. Example: 10 rows and 3 service hooks give the windows [0,3), [3,6)
  // and [6,10).
  uint64_t hook_index = 0;
  for (const auto& required : required_hooks) {
    if (required.hook == kDataStructureClassifier) {
      // A classifier entry never calls the service and never triggers batch planning. A list
      // holding only the classifier therefore never checks the cells for UTF-8.
      for (auto& column : columns) column.tags.push_back(key_tag(column.name));
      continue;
    }
    if (!batches) {
      // The plan is made once, at the first service hook, and reused by every later hook. Span
      // tags that earlier hooks merge do not change the cells' bytes, so the same plan still fits.
      VLX_ASSIGN_OR_RETURN(batches, plan_hook_batches(cells, columns));
    }
    const uint64_t n = cells.rows();
    const uint64_t from = n * hook_index / service_hooks;
    const uint64_t to = n * (hook_index + 1) / service_hooks;
    ++hook_index;
    // `window` lives until the end of this iteration, so it spans the whole enrich call of this
    // hook.
    ProgressWindow window(from, to - from, n);
    VLX_ASSIGN_OR_RETURN(std::string version,
                         enrich_data_elements(domain_id, write_context, access, required.hook,
                                              cells, *batches, invoker, columns, capsule_tags));
    // The version is the one all of this hook's batches agreed on, as AnswerMerge enforces.
    hooks.push_back(capsule::HookInfo{required.hook, std::move(version)});
  }
  // This is reached only when every hook succeeded.
  deduplicate_tags(capsule_tags, columns, cells);
  return hooks;
}

SessionResult<HookResult> process_hooks(
    const std::string& domain_id, const std::string& write_context, const ServiceAccess& access,
    std::vector<models::WriteContextConfigInfoRequiredHooksInner> required_hooks,
    std::vector<capsule::Column>& columns, std::vector<std::vector<capsule::DataElement>>& rows,
    const DataHookInvoker& invoker, std::vector<models::Tag>& capsule_tags) {
  // When no hook is required, the rows are left untouched but their span tags are still collected.
  HookResult result;
  if (!required_hooks.empty()) {
    capsule::CellTable cells = capsule::CellTable::from_rows(rows);
    auto hooks = process_hooks(domain_id, write_context, access, std::move(required_hooks), columns,
                               cells, invoker, capsule_tags);
    // The rows are rewritten before the failure check, so a caller that gets an error still sees
    // the partial merge in `rows`.
    rows = cells.to_rows();  // with the tags merged before a failure
    VLX_ASSIGN_OR_RETURN(result.hooks, std::move(hooks));
  }
  result.span_tags = collect_span_tags(rows);
  return result;
}

namespace {

// The text of row r that a hook call carries, or the input error of its first
// classified cell that is not UTF-8.
SessionResult<size_t> classified_text_bytes(const capsule::CellTable& cells, size_t r,
                                            const std::vector<capsule::Column>& columns) {
  // Counts the text bytes plus the column-name bytes of every classified cell; for example, "abc"
  // in column "n" counts 4. Cells beyond the last column are ignored because the width is clipped.
  size_t bytes = 0;
  const size_t first = cells.row_begin(r);
  const size_t width = std::min(cells.row_width(r), columns.size());
  for (size_t c = 0; c < width; ++c) {
    if (columns[c].skip_classification) continue;
    const std::string_view text = as_text(cells.data(first + c));
    if (!base::utf8::is_valid(text)) {
      return tl::unexpected(
          SessionError::capsule(SessionError::Cause::Hook,
                                "hook input error: invalid UTF-8 sequence in data (row " +
                                std::to_string(r) + ", column " + std::to_string(c) + ")"));
    }
    bytes += text.size() + columns[c].name.size();
  }
  return bytes;
}

}  // namespace

// Cuts rows greedily into consecutive batches. A batch is closed before row r when it already has
// kHookBatchRows rows or r's bytes would push it past kHookBatchBytes. Short-circuiting keeps the
// subtraction from wrapping, and a single row larger than the limit still forms a batch of its
// own.
SessionResult<std::vector<HookBatch>> plan_hook_batches(
    const capsule::CellTable& cells, const std::vector<capsule::Column>& columns) {
  std::vector<HookBatch> batches;
  HookBatch open;
  size_t open_bytes = 0;
  for (size_t r = 0; r < cells.rows(); ++r) {
    // One row with invalid UTF-8 fails the whole plan, so no hook is called at all.
    VLX_ASSIGN_OR_RETURN(const size_t bytes, classified_text_bytes(cells, r, columns));
    const size_t open_rows = open.end_row - open.first_row;
    // Example: if kHookBatchBytes were 10, rows of 4, 4 and 4 bytes give the batches [0,2) and
    // [2,3), since the third row's 4 exceeds the remaining 2.
    if (open_rows > 0 && (open_rows == kHookBatchRows || open_bytes > kHookBatchBytes ||
                          bytes > kHookBatchBytes - open_bytes)) {
      batches.push_back(open);
      open = HookBatch{r, r};
      open_bytes = 0;
    }
    open.end_row = r + 1;
    open_bytes += bytes;
  }
  // The open batch is always pushed. With no rows, the loop never runs and the single batch is the
  // untouched initial one, so a call is still made with no records.
  batches.push_back(open);
  return batches;
}

SessionResult<std::vector<HookBatch>> plan_hook_batches(
    const std::vector<std::vector<capsule::DataElement>>& rows,
    const std::vector<capsule::Column>& columns) {
  return plan_hook_batches(capsule::CellTable::from_rows(rows), columns);
}

models::DataTaggingHookInput assemble_hook_batch(const capsule::CellTable& cells,
                                                 const std::vector<capsule::Column>& columns,
                                                 HookBatch batch) {
  // Produces one record per row, even a row with no classified cell. The elements follow column
  // order and skip unclassified columns, the same order merge_row uses to pair answer elements
  // with cells. The text is copied without any check here; plan_hook_batches or
  // assemble_hook_request_data checks it.
  models::DataTaggingHookInput input;
  input.records.reserve(batch.end_row - batch.first_row);
  for (size_t r = batch.first_row; r < batch.end_row; ++r) {
    auto& record = input.records.emplace_back();
    const size_t first = cells.row_begin(r);
    const size_t width = std::min(cells.row_width(r), columns.size());
    for (size_t c = 0; c < width; ++c) {
      if (columns[c].skip_classification) continue;
      record.elements.push_back({std::string(as_text(cells.data(first + c))), columns[c].name});
    }
  }
  return input;
}

models::DataTaggingHookInput assemble_hook_batch(
    const std::vector<std::vector<capsule::DataElement>>& rows,
    const std::vector<capsule::Column>& columns, HookBatch batch) {
  return assemble_hook_batch(capsule::CellTable::from_rows(rows), columns, batch);
}

SessionResult<models::DataTaggingHookInput> assemble_hook_request_data(
    const capsule::CellTable& cells, const std::vector<capsule::Column>& columns) {
  // Every row is validated first, and then all rows go out as a single batch with no row or byte
  // limit.
  for (size_t r = 0; r < cells.rows(); ++r) VLX_TRY(classified_text_bytes(cells, r, columns));
  return assemble_hook_batch(cells, columns, HookBatch{0, cells.rows()});
}

SessionResult<models::DataTaggingHookInput> assemble_hook_request_data(
    const std::vector<std::vector<capsule::DataElement>>& rows,
    const std::vector<capsule::Column>& columns) {
  return assemble_hook_request_data(capsule::CellTable::from_rows(rows), columns);
}

namespace {

// Merges the answers of one hook, batch by batch in row order, into the
// cells' span tags and the capsule-tag list. The span tags are built anew
// beside the cells (CellTable::NewSpans), cell after cell as the rows come:
// each cell's own span tags, then those its answers give it. `finish` puts
// them in place.
class AnswerMerge {
 public:
  // out_ starts with no cells. Cells that no answer reaches are later carried over with their own
  // span tags by carry_to and finish.
  AnswerMerge(const std::string& hook, capsule::CellTable& cells,
              const std::vector<capsule::Column>& columns, std::vector<models::Tag>& capsule_tags)
      : quoted_hook_("hook " + clip_remote_text(hook)),
        cells_(cells),
        columns_(columns),
        capsule_tags_(capsule_tags),
        out_(cells.new_spans()) {}

  // Batches must arrive in row order, because out_ is built cell after cell. Extra records beyond
  // the batch's rows are ignored, while fewer records are an error.
  SessionResult<void> merge(HookBatch batch, models::DataTaggingHookResponse answer) {
    const size_t batch_rows = batch.end_row - batch.first_row;
    const std::string from =
        batch.first_row == 0 ? "" : " from row " + std::to_string(batch.first_row);
    if (answer.records.size() < batch_rows) {
      return tl::unexpected(answer_error(quoted_hook_ + " answered " +
                                         std::to_string(answer.records.size()) + " records for " +
                                         std::to_string(batch_rows) + " rows" + from));
    }
    // The first merged batch fixes the version, and any later batch answering a different one is
    // refused.
    if (!version_) {
      version_ = std::move(answer.version);
    } else if (answer.version != *version_) {
      return tl::unexpected(answer_error(
          quoted_hook_ + " answered version " + base::debug_str(clip_remote_text(answer.version)) +
          from + " after version " + base::debug_str(clip_remote_text(*version_))));
    }
    // If a row fails partway through, the rows merged before it stay in out_ for finish.
    for (size_t i = batch.first_row; i < batch.end_row; ++i) {
      VLX_TRY(merge_row(i, answer.records[i - batch.first_row].elements));
    }
    return {};
  }

  // Puts the span tags merged so far in place (after a failure too: what
  // was merged before it stays), the other cells keeping their own.
  void finish() {
    // out_.cells() counts the cells already ended. Zero means no row got as far as carry_to or
    // end_cell, so the table keeps its current spans.
    if (out_.cells() == 0) return;  // nothing merged
    carry_to(cells_.cells());
    cells_.replace_spans(std::move(out_));
  }

  // Returns an empty string when no batch was merged. The method is rvalue-qualified, so the
  // caller has to move the merge to read it.
  std::string version() && { return std::move(version_).value_or(std::string()); }

 private:
  // Only classified cells within the clipped width must have an answer element, and any surplus
  // elements are ignored. `k` walks the elements in the same order that assemble_hook_batch
  // emitted them.
  SessionResult<void> merge_row(size_t i, const std::vector<models::TagSet>& elements) {
    const size_t first = cells_.row_begin(i);
    const size_t width = std::min(cells_.row_width(i), columns_.size());
    size_t classified = 0;
    for (size_t j = 0; j < width; ++j) classified += columns_[j].skip_classification ? 0 : 1;
    if (elements.size() < classified) {
      return tl::unexpected(answer_error(
          quoted_hook_ + " answered " + std::to_string(elements.size()) + " elements for row " +
          std::to_string(i) + ", which has " + std::to_string(classified) + " classified cells"));
    }
    size_t k = 0;
    for (size_t j = 0; j < width; ++j) {
      if (columns_[j].skip_classification) continue;
      const auto& tag_set = elements[k++];
      VLX_ASSIGN_OR_RETURN(std::vector<SpanTag> converted,
                           convert_span_entries(tag_set.span_tags, cells_.data(first + j)));
      carry_to(first + j);
      // The cell's existing span tags come first and the hook's follow, so earlier hooks' tags are
      // kept. Tag values are interned into the table's tag store.
      out_.add(cells_.spans(first + j));
      for (const SpanTag& s : converted) {
        out_.add(capsule::CellSpan{cells_.tags().intern(s.tag), s.start, s.end});
      }
      out_.end_cell();
      // Capsule tags are appended once per classified cell. Any repeats are left for
      // deduplicate_tags, which process_hooks runs after all hooks succeed.
      capsule_tags_.insert(capsule_tags_.end(), tag_set.capsule_tags.begin(),
                           tag_set.capsule_tags.end());
    }
    // This ends the row's skipped and out-of-width cells with their own spans, so the next row
    // starts aligned.
    carry_to(cells_.row_end(i));
    return {};
  }

  // Ends every cell before `end` not ended yet with its own span tags.
  void carry_to(size_t end) {
    // Calling this with an end at or below out_.cells() does nothing.
    for (size_t c = out_.cells(); c < end; ++c) {
      out_.add(cells_.spans(c));
      out_.end_cell();
    }
  }

  const std::string quoted_hook_;
  capsule::CellTable& cells_;
  const std::vector<capsule::Column>& columns_;
  std::vector<models::Tag>& capsule_tags_;
  capsule::CellTable::NewSpans out_;
  std::optional<std::string> version_;
};
// The calls of one hook over several batches: side by side on the pool, at
// most kWindow ahead of the merge, so the answers waiting to be merged stay
// few however slow one call is. The merge takes them in row order on the
// calling thread.
constexpr size_t kWindow = 2 * kHookCallsInFlight;

// One calling thread's own copy of the settings, which it alone renews
// (session/access.h): no token is written while another thread reads it.
struct CallLane {
  // `own` is handed the address of token_hold and is built after `settings` and `token_hold`
  // because of the member order. Lanes are therefore held behind unique_ptr, so these addresses
  // stay put while the vector grows.
  explicit CallLane(const ServiceAccess& access)
      : settings(access.configuration()),
        own(access.authenticator() ? ServiceAccess(settings, *access.authenticator(), &token_hold)
                                   : ServiceAccess(std::as_const(settings))) {}
  apis::Configuration settings;
  SecretRegistry::Hold token_hold;
  ServiceAccess own;
};

// One hook's calls, batch by batch, their answers handed to `merge` in row
// order (enrich_data_elements).
SessionResult<void> call_and_merge(const std::string& domain_id, const std::string& write_context,
                                   const ServiceAccess& access, const std::string& hook,
                                   const capsule::CellTable& cells,
                                   const std::vector<HookBatch>& batches,
                                   const DataHookInvoker& invoker,
                                   const std::vector<capsule::Column>& columns,
                                   AnswerMerge& merge) {
  // A single batch is called and merged on this thread, with no lanes or pool. Progress is
  // reported up to the batch's end row only after a successful merge.
  if (batches.size() == 1) {
    // One call, on this thread, under the caller's own settings.
    VLX_ASSIGN_OR_RETURN(models::DataTaggingHookResponse answer,
                         invoker.invoke_hook(access, domain_id, write_context, hook,
                                             assemble_hook_batch(cells, columns, batches[0])));
    VLX_TRY(merge.merge(batches[0], std::move(answer)));
    return report_rows(batches[0].end_row);
  }

  // The calling thread merges; the calls go to the pool's workers, which
  // read only the cells' bytes while the merge builds span tags beside them.
  const size_t threads = std::min(kHookCallsInFlight, batches.size()) + 1;
  std::vector<std::unique_ptr<CallLane>> lanes;
  for (size_t t = 0; t < threads; ++t) lanes.push_back(std::make_unique<CallLane>(access));
  // There is one slot per batch. make fills a slot, and take moves its answer out and resets the
  // slot, so at most the window's answers are held at once.
  std::vector<std::optional<SessionResult<models::DataTaggingHookResponse>>> answers(
      batches.size());
  std::optional<SessionError> refused;
  OrderedSteps steps;
  steps.threads = threads;
  steps.window = kWindow;
  steps.caller_makes = false;
  steps.make = [&](const OrderedChunk& chunk) {
    auto& answer = answers[chunk.index()];
    answer = invoker.invoke_hook(lanes[chunk.lane()]->own, domain_id, write_context, hook,
                                 assemble_hook_batch(cells, columns, batches[chunk.index()]));
    // A failed call returns false and ends the run; its error stays in the slot for the check
    // below.
    return answer->has_value();
  };
  steps.take = [&](size_t k) {
    SessionResult<void> merged = merge.merge(batches[k], std::move(**answers[k]));
    answers[k].reset();
    if (merged) merged = report_rows(batches[k].end_row);
    // take can only return a bool, so a merge or progress failure is kept in `refused`.
    if (!merged) refused = std::move(merged.error());
    return merged.has_value();
  };
  const OrderedEnd end = run_in_order(batches.size(), steps);
  // For a failed call, end.taken is the index of the failed batch, whose stored answer holds the
  // error.
  if (end.why == OrderedEnd::Why::Failed)
    return tl::unexpected(std::move(answers[end.taken]->error()));
  if (refused) return tl::unexpected(std::move(*refused));
  return {};
}

}  // namespace

SessionResult<std::string> enrich_data_elements(
    const std::string& domain_id, const std::string& write_context, const ServiceAccess& access,
    const std::string& hook, capsule::CellTable& cells, const std::vector<HookBatch>& batches,
    const DataHookInvoker& invoker, const std::vector<capsule::Column>& columns,
    std::vector<models::Tag>& capsule_tags) {
  // The merge lives outside the calls so that finish can run whatever they return.
  AnswerMerge merge(hook, cells, columns, capsule_tags);
  SessionResult<void> done = call_and_merge(domain_id, write_context, access, hook, cells, batches,
                                            invoker, columns, merge);
  // finish runs before the error is returned, so the span tags merged before a failure are put in
  // place.
  merge.finish();
  VLX_TRY(std::move(done));
  return std::move(merge).version();
}

SessionResult<std::string> enrich_data_elements(
    const std::string& domain_id, const std::string& write_context, const ServiceAccess& access,
    const std::string& hook, std::vector<std::vector<capsule::DataElement>>& rows,
    const std::vector<HookBatch>& batches, const DataHookInvoker& invoker,
    const std::vector<capsule::Column>& columns, std::vector<models::Tag>& capsule_tags) {
  // This is the same as the table version, with the rows converted to a table and back.
  capsule::CellTable cells = capsule::CellTable::from_rows(rows);
  auto version = enrich_data_elements(domain_id, write_context, access, hook, cells, batches,
                                      invoker, columns, capsule_tags);
  rows = cells.to_rows();  // with the tags merged before a failure
  return version;
}

SessionResult<void> spans_to_byte_idx(std::span<const uint8_t> bytes,
                                      std::vector<SpanTag>& span_tags) {
  // With no span tags, the text is not even checked as UTF-8.
  if (span_tags.empty()) return {};
  const std::string_view text = as_text(bytes);
  if (const base::utf8::Check check = base::utf8::check(text); !check.ok) {
    // The decoding error in the form "Utf8Error { valid_up_to: 3, error_len: Some(1) }".
    return tl::unexpected(SessionError::error(
        SessionError::Cause::Hook,
        "failed to convert to UTF-8: Utf8Error { valid_up_to: " +
        std::to_string(check.valid_up_to) + ", error_len: " +
        (check.error_len == 0 ? std::string("None")
                              : "Some(" + std::to_string(check.error_len) + ")") +
        " }"));
  }

  // The wanted positions, sorted, each with its byte offset once the walk
  // reaches it (one pass over the text, whatever the number of tags).
  constexpr uint64_t kUnset = UINT64_MAX;
  // Positions are sorted and de-duplicated so that one walk over the text serves all tags, and
  // each lookup is then a binary search.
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
  // Positions count the units that next_unit steps over. Example: in "héllo", where é is two
  // bytes, span (1,3) becomes bytes (1,4). A position equal to the text's length still gets an
  // offset, because the check comes before the break.
  while (next < wanted.size()) {
    if (wanted[next] == chars) offset[next++] = at;
    if (at >= text.size()) break;
    at += base::utf8::next_unit(text.substr(at)).length;
    ++chars;
  }

  auto byte_offset = [&](uint64_t position) -> SessionResult<uint64_t> {
    const size_t k = std::lower_bound(wanted.begin(), wanted.end(), position) - wanted.begin();
    if (k == wanted.size() || wanted[k] != position)
      return tl::unexpected(SessionError::error(SessionError::Cause::Hook, "span tag rune byte index not found"));
    // A position beyond the end of the text is never reached by the walk and stays unset.
    if (offset[k] == kUnset)
      return tl::unexpected(SessionError::error(SessionError::Cause::Hook,
                                                "span tag rune byte index not processed"));
    return offset[k];
  };
  // Tags are rewritten in place, one by one. On an error, the tags before the failing one are
  // already converted to byte offsets.
  for (auto& s : span_tags) {
    VLX_ASSIGN_OR_RETURN(s.start, byte_offset(s.start));
    VLX_ASSIGN_OR_RETURN(s.end, byte_offset(s.end));
  }
  return {};
}

}  // namespace virelantix::session
