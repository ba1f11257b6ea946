// libFuzzer target: every service record and every error-answer enumeration
// read from hostile text.
//
// A record that reads must write back to a text that reads to the same
// record (compared through the written text), so the reader and the writer
// cannot silently disagree.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "apis/error_enums.h"
#include "models/capsule_create_response.h"
#include "models/capsule_open_response.h"
#include "models/capsule_open_response_read_context_configuration.h"
#include "models/conflict_error.h"
#include "models/data_tagging_hook_response.h"
#include "models/data_tagging_hook_response_records_inner.h"
#include "models/domain.h"
#include "models/domain_authenticate_response.h"
#include "models/error.h"
#include "models/invalid_request_error.h"
#include "models/json_generic.h"
#include "models/json_io.h"
#include "models/json_record.h"
#include "models/mode.h"
#include "models/new_domain_response.h"
#include "models/resource_exhausted_error.h"
#include "models/resource_not_found_error.h"
#include "models/tag.h"
#include "models/tag_set.h"
#include "models/tag_set_span_tags_inner.h"
#include "models/tag_type_field.h"
#include "models/unauthorized_error.h"
#include "models/write_context_config_info.h"
#include "models/write_context_config_info_required_hooks_inner.h"

namespace {

namespace models = virelantix::models;
namespace apis = virelantix::apis;

template <class R>
constexpr bool kWritable = requires(models::JsonWriter& w, const R& r) {
  write_json(w, r);
};

template <class R>
void read_record(std::string_view text, const models::JsonValue* parsed) {
  auto r = models::from_json_text<R>(text);
  if (!r) (void)r.error().to_string();
  if constexpr (kWritable<R>) {
    if (r) {
      const std::string written = models::to_json(*r);
      auto again = models::from_json_text<R>(written);
      if (!again || models::to_json(*again) != written) __builtin_trap();
    }
  }
  if (parsed != nullptr) {
    // The same value reached through the parsed form must read the same way.
    auto v = models::from_json_value<R>(*parsed);
    if (v.has_value() != r.has_value()) __builtin_trap();
    if constexpr (kWritable<R>) {
      if (v && models::to_json(*v) != models::to_json(*r)) __builtin_trap();
    }
  }
}

template <class E>
void decode_error(std::string_view text, bool parses) {
  auto decoded = E::decode_body(text);
  // Only a body that is not one JSON value fails to decode.
  if (decoded.has_value() != parses) __builtin_trap();
  if (decoded) {
    (void)decoded->variant_name();
    (void)decoded->debug();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = models::parse_json_value(text);
  const models::JsonValue* value = parsed ? &*parsed : nullptr;
  if (parsed) (void)models::to_generic_json(*parsed).dump();

  read_record<models::CapsuleCreateResponse>(text, value);
  read_record<models::CapsuleOpenResponse>(text, value);
  read_record<models::CapsuleOpenResponseReadContextConfiguration>(text, value);
  read_record<models::ConflictError>(text, value);
  read_record<models::DataTaggingHookResponse>(text, value);
  read_record<models::DataTaggingHookResponseRecordsInner>(text, value);
  read_record<models::Domain>(text, value);
  read_record<models::DomainAuthenticateResponse>(text, value);
  read_record<models::Error>(text, value);
  read_record<models::InvalidRequestError>(text, value);
  read_record<models::Mode>(text, value);
  read_record<models::NewDomainResponse>(text, value);
  read_record<models::ResourceExhaustedError>(text, value);
  read_record<models::ResourceNotFoundError>(text, value);
  read_record<models::Tag>(text, value);
  read_record<models::TagSet>(text, value);
  read_record<models::TagSetSpanTagsInner>(text, value);
  read_record<models::TagTypeField>(text, value);
  read_record<models::UnauthorizedError>(text, value);
  read_record<models::WriteContextConfigInfo>(text, value);
  read_record<models::WriteContextConfigInfoRequiredHooksInner>(text, value);

  // The enumerations differ only in their variant lists; these three cover
  // every variant and every order in which they are tried.
  decode_error<apis::DomainGetPeerError>(text, value != nullptr);
  decode_error<apis::DomainCreatePeerDomainError>(text, value != nullptr);
  decode_error<apis::DomainAddAccessLogEntryError>(text, value != nullptr);
  return 0;
}
