#pragma once

// The eight operations of the data-protection service. Each one is one HTTP
// exchange (redirects aside) over the shared client of `configuration`:
// it blocks until the answer is in or `options.deadline` passes, never
// retries, and yields the answer record or an apis::Error carrying the
// operation's error enumeration (ResponseError for a status from 400 to 599;
// 1xx, 3xx and 600 and above take the success path, except for the two
// reports without an answer record). Identifiers are form-encoded into the path;
// query parameters are sent in the order given, each only when present.
// Every operation but domain_authenticate sends the configured bearer token.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "apis/configuration.h"
#include "apis/error.h"
#include "apis/error_enums.h"
#include "apis/http_client.h"
#include "models/add_capsule_log_entry_request.h"
#include "models/capsule_create_response.h"
#include "models/capsule_open_request.h"
#include "models/capsule_open_response.h"
#include "models/capsule_seal_request.h"
#include "models/create_peer_domain.h"
#include "models/data_tagging_hook_input.h"
#include "models/data_tagging_hook_response.h"
#include "models/domain.h"
#include "models/domain_authenticate.h"
#include "models/domain_authenticate_response.h"
#include "models/new_domain_response.h"

namespace virelantix::apis {

// Written to the path with urlencode: identifiers placed in a request path.
std::string urlencode(std::string_view text);

// GET /domains/{domain_id}/peer-domain?nickname=..&alias=..
tl::expected<models::Domain, Error<DomainGetPeerError>> domain_get_peer(
    const Configuration& configuration, std::string_view domain_id,
    const std::optional<std::string>& nickname, const std::optional<std::string>& alias,
    const CallOptions& options = {});

// POST /domains/{domain_id}/authenticate?identityProviderName=..&tokenExchange=true|false
// Never sends the bearer token.
tl::expected<models::DomainAuthenticateResponse, Error<DomainAuthenticateError>>
domain_authenticate(const Configuration& configuration, std::string_view domain_id,
                    models::DomainAuthenticate body,
                    const std::optional<std::string>& identity_provider_name,
                    std::optional<bool> token_exchange, const CallOptions& options = {});

// POST /domains/{domain_id}/capsules/{capsule_id}/open?readContext=..
tl::expected<models::CapsuleOpenResponse, Error<DomainOpenCapsuleError>> domain_open_capsule(
    const Configuration& configuration, std::string_view domain_id, std::string_view capsule_id,
    std::string_view read_context, models::CapsuleOpenRequest body,
    const CallOptions& options = {});

// POST /domains/{domain_id}/capsules?writeContext=..  with any JSON value.
tl::expected<models::CapsuleCreateResponse, Error<DomainCreateCapsuleError>> domain_create_capsule(
    const Configuration& configuration, std::string_view domain_id, std::string_view write_context,
    nlohmann::json body, const CallOptions& options = {});

// POST /domains/{domain_id}/peer-domain
tl::expected<models::NewDomainResponse, Error<DomainCreatePeerDomainError>>
domain_create_peer_domain(const Configuration& configuration, std::string_view domain_id,
                          models::CreatePeerDomain body, const CallOptions& options = {});

// POST /domains/{domain_id}/capsules/{capsule_id}/log. Only a 2xx status is
// success (its body is not looked at); any other is an error answer.
tl::expected<void, Error<DomainAddAccessLogEntryError>> domain_add_access_log_entry(
    const Configuration& configuration, std::string_view domain_id, std::string_view capsule_id,
    models::AddCapsuleLogEntryRequest body, const CallOptions& options = {});

// POST /domains/{domain_id}/capsules/{capsule_id}/seal. Only a 2xx status is
// success (its body is not looked at); any other is an error answer.
tl::expected<void, Error<DomainSealCapsuleError>> domain_seal_capsule(
    const Configuration& configuration, std::string_view domain_id, std::string_view capsule_id,
    models::CapsuleSealRequest body, const CallOptions& options = {});

// POST /domains/{domain_id}/hooks/data-tagging/{hook_name}/invoke?writeContext=..
tl::expected<models::DataTaggingHookResponse, Error<DomainDataTaggingHookInvokeError>>
domain_data_tagging_hook_invoke(const Configuration& configuration, std::string_view domain_id,
                                std::string_view hook_name,
                                const models::DataTaggingHookInput& body,
                                const std::optional<std::string>& write_context,
                                const CallOptions& options = {});

}  // namespace virelantix::apis
