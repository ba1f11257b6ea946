#pragma once

// How each service record is read from and written as JSON, by the rules of models/json_record.h.
// Kept apart from the record headers, which only declare the records, so that code which only
// names a record does not compile the JSON layer.

#include "models/add_capsule_log_entry_request.h"
#include "models/capsule_create_response.h"
#include "models/capsule_open_request.h"
#include "models/capsule_open_response.h"
#include "models/capsule_open_response_read_context_configuration.h"
#include "models/capsule_seal_request.h"
#include "models/conflict_error.h"
#include "models/create_peer_domain.h"
#include "models/data_tagging_hook_input.h"
#include "models/data_tagging_hook_input_records_inner.h"
#include "models/data_tagging_hook_input_records_inner_elements_inner.h"
#include "models/data_tagging_hook_response.h"
#include "models/data_tagging_hook_response_records_inner.h"
#include "models/domain.h"
#include "models/domain_authenticate.h"
#include "models/domain_authenticate_response.h"
#include "models/error.h"
#include "models/invalid_request_error.h"
#include "models/json_record.h"
#include "models/mode.h"
#include "models/new_access_log_entry.h"
#include "models/new_access_log_entry_read_info.h"
#include "models/new_domain_response.h"
#include "models/operation.h"
#include "models/resource_exhausted_error.h"
#include "models/resource_not_found_error.h"
#include "models/tag.h"
#include "models/tag_set.h"
#include "models/tag_set_span_tags_inner.h"
#include "models/tag_summary.h"
#include "models/tag_summary_elided_tags_inner.h"
#include "models/tag_summary_unique_tags_inner.h"
#include "models/tag_type_field.h"
#include "models/unauthorized_error.h"
#include "models/write_context_config_info.h"
#include "models/write_context_config_info_required_hooks_inner.h"

namespace virelantix::models {

// add_capsule_log_entry_request.h
void write_json(JsonWriter& w, const AddCapsuleLogEntryRequest& value);

// capsule_create_response.h
json::Read read_json(json::In& in, CapsuleCreateResponse& out);

// capsule_open_request.h
void write_json(JsonWriter& w, const CapsuleOpenRequest& value);

// capsule_open_response.h
json::Read read_json(json::In& in, CapsuleOpenResponse& out);

// capsule_open_response_read_context_configuration.h
json::Read read_json(json::In& in, CapsuleOpenResponseReadContextConfiguration& out);

// capsule_seal_request.h
void write_json(JsonWriter& w, const CapsuleSealRequest& value);

// conflict_error.h
json::Read read_json(json::In& in, ConflictError& out);

// create_peer_domain.h
void write_json(JsonWriter& w, const CreatePeerDomain& value);

// data_tagging_hook_input.h
void write_json(JsonWriter& w, const DataTaggingHookInput& value);

// data_tagging_hook_input_records_inner.h
void write_json(JsonWriter& w, const DataTaggingHookInputRecordsInner& value);

// data_tagging_hook_input_records_inner_elements_inner.h
void write_json(JsonWriter& w, const DataTaggingHookInputRecordsInnerElementsInner& value);

// data_tagging_hook_response.h
json::Read read_json(json::In& in, DataTaggingHookResponse& out);

// data_tagging_hook_response_records_inner.h
json::Read read_json(json::In& in, DataTaggingHookResponseRecordsInner& out);

// domain.h
json::Read read_json(json::In& in, Domain& out);

// domain_authenticate.h
void write_json(JsonWriter& w, const DomainAuthenticate& value);

// domain_authenticate_response.h
json::Read read_json(json::In& in, DomainAuthenticateResponse& out);

// error.h
json::Read read_json(json::In& in, Error& out);

// invalid_request_error.h
json::Read read_json(json::In& in, InvalidRequestError& out);

// mode.h
// Read from its text (exact, case-sensitive) or from {"<text>": null}.
json::Read read_json(json::In& in, Mode& out);

// new_access_log_entry.h
void write_json(JsonWriter& w, const NewAccessLogEntry& value);

// new_access_log_entry_read_info.h
void write_json(JsonWriter& w, const NewAccessLogEntryReadInfo& value);

// new_domain_response.h
json::Read read_json(json::In& in, NewDomainResponse& out);

// operation.h
void write_json(JsonWriter& w, Operation value);

// resource_exhausted_error.h
json::Read read_json(json::In& in, ResourceExhaustedError& out);

// resource_not_found_error.h
json::Read read_json(json::In& in, ResourceNotFoundError& out);

// tag.h
void write_json(JsonWriter& w, const Tag& tag);
json::Read read_json(json::In& in, Tag& out);

// tag_set.h
json::Read read_json(json::In& in, TagSet& out);

// tag_set_span_tags_inner.h
json::Read read_json(json::In& in, TagSetSpanTagsInner& out);

// tag_summary.h
void write_json(JsonWriter& w, const TagSummary& value);

// tag_summary_elided_tags_inner.h
void write_json(JsonWriter& w, const TagSummaryElidedTagsInner& value);

// tag_summary_unique_tags_inner.h
void write_json(JsonWriter& w, const TagSummaryUniqueTagsInner& value);

// tag_type_field.h
// Written as its text; read from its text (exact, case-sensitive) or from {"<text>": null}.
void write_json(JsonWriter& w, TagTypeField value);
json::Read read_json(json::In& in, TagTypeField& out);

// unauthorized_error.h
json::Read read_json(json::In& in, UnauthorizedError& out);

// write_context_config_info.h
json::Read read_json(json::In& in, WriteContextConfigInfo& out);

// write_context_config_info_required_hooks_inner.h
json::Read read_json(json::In& in, WriteContextConfigInfoRequiredHooksInner& out);

}  // namespace virelantix::models
