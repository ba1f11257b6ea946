#pragma once

// Data-tagging hooks: the classifiers that a write context requires before a
// capsule is sealed. One hook, "data-structure-classifier", runs here; every
// other one runs at the service (domain_data_tagging_hook_invoke).
//
// A hook's input holds one record per row and, per record, one element per
// classified column (skip_classification false) in column order:
//   {"records": [{"elements": [{"content": <cell as text>, "path": <column>}]}]}
// Its answer mirrors that shape by position. Span positions in an answer
// count code points of the cell's text; the capsule model counts bytes, so
// they are converted (spans_to_byte_idx) before they join the cell.
//
// A table goes to a service hook in batches of consecutive rows, each batch
// one call of its own (its own 15-second limit, its own renewal of an
// expired token): at most kHookBatchRows rows and kHookBatchBytes of text
// (the contents and paths of its elements) per call, whichever comes first;
// a row with more text than that goes alone. Up to kHookCallsInFlight calls
// run at once, on workers of the process's pool (pool.h). The answers
// are merged in row order, so the cells and capsule tags end up exactly as
// one answer for the whole table would leave them. All batches of one hook
// must answer the same "version": the capsule records one version per hook.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apis/configuration.h"
#include "capsule/capsule.h"
#include "capsule/cells.h"
#include "capsule/common.h"
#include "models/data_tagging_hook_input.h"
#include "models/data_tagging_hook_response.h"
#include "models/tag.h"
#include "models/write_context_config_info_required_hooks_inner.h"
#include "session/access.h"
#include "session/error.h"
#include "session/secrets.h"

namespace virelantix::session {

// The hook that runs locally: it gives every column (classified or not) the
// key tag, and makes no service call.
inline constexpr std::string_view kDataStructureClassifier = "data-structure-classifier";

inline constexpr size_t kHookBatchRows = 10'000;
inline constexpr size_t kHookBatchBytes = size_t(8) << 20;
inline constexpr size_t kHookCallsInFlight = 4;

// RESERVED_TAG_PREFIX "/key", type String, the column's name as value, source
// "data-structure-classifier", hook version 1.0.0.
capsule::CapsuleTag key_tag(const std::string& column_name);

// How service hooks are called; tests substitute their own. invoke_hook is
// called from several threads at once, each with settings of its own.
class DataHookInvoker {
 public:
  virtual ~DataHookInvoker() = default;
  virtual SessionResult<models::DataTaggingHookResponse> invoke_hook(
      const ServiceAccess& access, const std::string& domain_id, const std::string& write_context,
      const std::string& hook, models::DataTaggingHookInput input) const = 0;
};

// Calls the service through service_call ("domain_data_tagging_hook_invoke":
// 15-second limit, renewal of an expired token), the write-context name as
// "writeContext". A client error becomes APIError "failed to invoke hook: "
// + its debug form.
class DataTagger final : public DataHookInvoker {
 public:
  // Error answers are scrubbed of `secrets` (when given) before they are cut.
  explicit DataTagger(const SecretRegistry* secrets = nullptr) : secrets_(secrets) {}

  SessionResult<models::DataTaggingHookResponse> invoke_hook(
      const ServiceAccess& access, const std::string& domain_id, const std::string& write_context,
      const std::string& hook, models::DataTaggingHookInput input) const override;

 private:
  const SecretRegistry* secrets_;
};

// Runs the required hooks in order, merging their tags into the columns,
// cells and capsule tags, then deduplicates the three levels (not when no
// hook is required); returns the service hooks that ran. The cells' span
// tags are built anew beside them: no cell's bytes are copied. The first
// failure ends it; tags merged before it stay.
SessionResult<std::vector<capsule::HookInfo>> process_hooks(
    const std::string& domain_id, const std::string& write_context, const ServiceAccess& access,
    std::vector<models::WriteContextConfigInfoRequiredHooksInner> required_hooks,
    std::vector<capsule::Column>& columns, capsule::CellTable& cells,
    const DataHookInvoker& invoker, std::vector<models::Tag>& capsule_tags);

// The hook input of a table. A cell of a classified column that is not
// valid UTF-8 fails with CapsuleError "hook input error: invalid UTF-8
// sequence in data (row R, column C)". Cells beyond the last column are
// not classified.
SessionResult<models::DataTaggingHookInput> assemble_hook_request_data(
    const capsule::CellTable& cells, const std::vector<capsule::Column>& columns);

// Rows [first_row, end_row) of a table: the records of one hook call.
struct HookBatch {
  size_t first_row = 0;
  size_t end_row = 0;
  bool operator==(const HookBatch&) const = default;
};

// Checks every classified cell as assemble_hook_request_data does (same
// error) and cuts the rows into batches within the limits above, in row
// order. A table without rows gives one empty batch: the hook is still
// called once.
SessionResult<std::vector<HookBatch>> plan_hook_batches(
    const capsule::CellTable& cells, const std::vector<capsule::Column>& columns);

// The input of one batch of rows that plan_hook_batches has checked.
models::DataTaggingHookInput assemble_hook_batch(const capsule::CellTable& cells,
                                                 const std::vector<capsule::Column>& columns,
                                                 HookBatch batch);

// Invokes one service hook, batch by batch, and merges its answers: span
// tags (converted to byte ranges) onto the cells, capsule tags onto the
// capsule-tag list. Returns the version that every batch answered. An answer
// with fewer records than its batch has rows, fewer elements than a row has
// classified cells, or another version than the batches before it fails
// with OPAError "failed to apply hook answer: ...". The first failure stops
// new calls; the calls in flight end within their limits, and the error of
// the first batch in row order that failed (call or merge) is returned.
// While calls are in flight the workers read only the cells' bytes and the
// merge builds their span tags beside them (CellTable::NewSpans), put in
// place once the calls have ended.
SessionResult<std::string> enrich_data_elements(
    const std::string& domain_id, const std::string& write_context, const ServiceAccess& access,
    const std::string& hook, capsule::CellTable& cells, const std::vector<HookBatch>& batches,
    const DataHookInvoker& invoker, const std::vector<capsule::Column>& columns,
    std::vector<models::Tag>& capsule_tags);

// The same over rows of elements: the code above, over a table made of the
// rows and turned back into them (the rows keep what was merged before a
// failure). process_hooks over rows also gives copies of every span tag
// after the hooks, and for no required hook leaves the rows as they are.
struct HookResult {
  // Copies of every span tag after the hooks, row by row.
  std::vector<capsule::SpanTag> span_tags;
  // The service hooks that ran, in order, with the versions they answered.
  std::vector<capsule::HookInfo> hooks;
};
SessionResult<HookResult> process_hooks(
    const std::string& domain_id, const std::string& write_context, const ServiceAccess& access,
    std::vector<models::WriteContextConfigInfoRequiredHooksInner> required_hooks,
    std::vector<capsule::Column>& columns, std::vector<std::vector<capsule::DataElement>>& rows,
    const DataHookInvoker& invoker, std::vector<models::Tag>& capsule_tags);
SessionResult<models::DataTaggingHookInput> assemble_hook_request_data(
    const std::vector<std::vector<capsule::DataElement>>& rows,
    const std::vector<capsule::Column>& columns);
SessionResult<std::vector<HookBatch>> plan_hook_batches(
    const std::vector<std::vector<capsule::DataElement>>& rows,
    const std::vector<capsule::Column>& columns);
models::DataTaggingHookInput assemble_hook_batch(
    const std::vector<std::vector<capsule::DataElement>>& rows,
    const std::vector<capsule::Column>& columns, HookBatch batch);
SessionResult<std::string> enrich_data_elements(
    const std::string& domain_id, const std::string& write_context, const ServiceAccess& access,
    const std::string& hook, std::vector<std::vector<capsule::DataElement>>& rows,
    const std::vector<HookBatch>& batches, const DataHookInvoker& invoker,
    const std::vector<capsule::Column>& columns, std::vector<models::Tag>& capsule_tags);

// Rewrites every start and end from a code-point position in `bytes` to a
// byte offset; a position equal to the number of code points becomes the
// byte length. Fails with Error "span tag rune byte index not processed"
// for a position beyond the text (earlier tags stay converted), or
// "failed to convert to UTF-8: ..." when `bytes` is not UTF-8.
SessionResult<void> spans_to_byte_idx(std::span<const uint8_t> bytes,
                                      std::vector<capsule::SpanTag>& span_tags);

}  // namespace virelantix::session
