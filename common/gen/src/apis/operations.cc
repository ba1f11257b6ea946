/*
 * Turns each service operation into an internal::RequestPlan and hands it to internal::run, which
 * performs the exchange and yields the decoded answer record or an Error of that operation's
 * enumeration. Every function follows one order: build the path from form-encoded identifiers,
 * then append query pairs in the order the parameters are declared. Next it sets the body and, for
 * authentication only, clears the bearer flag, then moves the plan into run. Only domain_get_peer
 * sets a method; the rest keep the plan's default, which the tests observe as POST.
 */
#include "apis/operations.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "apis/pipeline.h"
#include "base/form_urlencoded.h"

namespace virelantix::apis {

namespace {

using internal::RequestPlan;
using internal::run;
using Query = std::vector<std::pair<std::string, std::string>>;

// Every identifier goes through urlencode, so a slash inside it cannot add a segment: "dm/1"
// becomes "/domains/dm%2F1". An empty id still yields "/domains/", leaving an empty segment in the
// final path.
std::string domain_path(std::string_view domain_id) { return "/domains/" + urlencode(domain_id); }

// Builds on domain_path so both identifiers are encoded alike; capsule id "ca 1+" gives
// ".../capsules/ca+1%2B".
std::string capsule_path(std::string_view domain_id, std::string_view capsule_id) {
  return domain_path(domain_id) + "/capsules/" + urlencode(capsule_id);
}

// Appends the pair only when the optional holds a value; an engaged empty string is still sent as
// "key=". The order of calls fixes the order of pairs in the query string.
void add_optional(Query& query, const char* key, const std::optional<std::string>& value) {
  if (value) query.emplace_back(key, *value);
}

}  // namespace

// Form serialisation, not path escaping: a space becomes "+", and "/", "~" and "+" are
// percent-encoded, so "a b/c" yields "a+b%2Fc".
std::string urlencode(std::string_view text) { return base::form_urlencode(text); }

tl::expected<models::Domain, Error<DomainGetPeerError>> domain_get_peer(
    const Configuration& configuration, std::string_view domain_id,
    const std::optional<std::string>& nickname, const std::optional<std::string>& alias,
    const CallOptions& options) {
  RequestPlan plan;
  // The only operation that overrides the plan's method; with no body set, the request carries
  // neither a body nor a content type.
  plan.method = HttpMethod::Get;
  plan.path = domain_path(domain_id) + "/peer-domain";
  add_optional(plan.query, "nickname", nickname);
  add_optional(plan.query, "alias", alias);
  return run<models::Domain, DomainGetPeerError>(configuration, std::move(plan), options);
}

tl::expected<models::DomainAuthenticateResponse, Error<DomainAuthenticateError>>
domain_authenticate(const Configuration& configuration, std::string_view domain_id,
                    models::DomainAuthenticate body,
                    const std::optional<std::string>& identity_provider_name,
                    std::optional<bool> token_exchange, const CallOptions& options) {
  RequestPlan plan;
  plan.path = domain_path(domain_id) + "/authenticate";
  add_optional(plan.query, "identityProviderName", identity_provider_name);
  // The boolean is written as a literal word, so false is sent as "tokenExchange=false" rather
  // than dropped; only an absent optional omits the pair.
  if (token_exchange) plan.query.emplace_back("tokenExchange", *token_exchange ? "true" : "false");
  // Authentication carries its API key in the body instead of the configured bearer token, so it
  // still works when that token is unset or malformed.
  plan.bearer = false;
  plan.body = models::to_json(body);
  return run<models::DomainAuthenticateResponse, DomainAuthenticateError>(configuration,
                                                                          std::move(plan), options);
}

tl::expected<models::CapsuleOpenResponse, Error<DomainOpenCapsuleError>> domain_open_capsule(
    const Configuration& configuration, std::string_view domain_id, std::string_view capsule_id,
    std::string_view read_context, models::CapsuleOpenRequest body, const CallOptions& options) {
  RequestPlan plan;
  plan.path = capsule_path(domain_id, capsule_id) + "/open";
  // Unlike the optional parameters, readContext is always sent, even as "readContext=" when empty.
  plan.query.emplace_back("readContext", std::string(read_context));
  plan.body = models::to_json(body);
  return run<models::CapsuleOpenResponse, DomainOpenCapsuleError>(configuration, std::move(plan),
                                                                  options);
}

tl::expected<models::CapsuleCreateResponse, Error<DomainCreateCapsuleError>> domain_create_capsule(
    const Configuration& configuration, std::string_view domain_id, std::string_view write_context,
    nlohmann::json body, const CallOptions& options) {
  // The body may be any JSON value; nlohmann::json's default object keeps its keys sorted, so
  // {"b":1,"a":[true]} goes out as {"a":[true],"b":1}.
  RequestPlan plan;
  plan.path = domain_path(domain_id) + "/capsules";
  plan.query.emplace_back("writeContext", std::string(write_context));
  // Compact; strings that are not valid UTF-8 get U+FFFD rather than an
  // exception, so writing never fails.
  plan.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return run<models::CapsuleCreateResponse, DomainCreateCapsuleError>(configuration,
                                                                      std::move(plan), options);
}

tl::expected<models::NewDomainResponse, Error<DomainCreatePeerDomainError>>
domain_create_peer_domain(const Configuration& configuration, std::string_view domain_id,
                          models::CreatePeerDomain body, const CallOptions& options) {
  RequestPlan plan;
  plan.path = domain_path(domain_id) + "/peer-domain";
  plan.body = models::to_json(body);
  return run<models::NewDomainResponse, DomainCreatePeerDomainError>(configuration, std::move(plan),
                                                                     options);
}

tl::expected<void, Error<DomainAddAccessLogEntryError>> domain_add_access_log_entry(
    const Configuration& configuration, std::string_view domain_id, std::string_view capsule_id,
    models::AddCapsuleLogEntryRequest body, const CallOptions& options) {
  RequestPlan plan;
  plan.path = capsule_path(domain_id, capsule_id) + "/log";
  plan.body = models::to_json(body);
  // With void as the answer type the body is never parsed, so a 200 with a non-JSON body still
  // succeeds, while any non-2xx status, 3xx included, becomes a ResponseError.
  return run<void, DomainAddAccessLogEntryError>(configuration, std::move(plan), options);
}

tl::expected<void, Error<DomainSealCapsuleError>> domain_seal_capsule(
    const Configuration& configuration, std::string_view domain_id, std::string_view capsule_id,
    models::CapsuleSealRequest body, const CallOptions& options) {
  RequestPlan plan;
  plan.path = capsule_path(domain_id, capsule_id) + "/seal";
  plan.body = models::to_json(body);
  return run<void, DomainSealCapsuleError>(configuration, std::move(plan), options);
}

tl::expected<models::DataTaggingHookResponse, Error<DomainDataTaggingHookInvokeError>>
domain_data_tagging_hook_invoke(const Configuration& configuration, std::string_view domain_id,
                                std::string_view hook_name,
                                const models::DataTaggingHookInput& body,
                                const std::optional<std::string>& write_context,
                                const CallOptions& options) {
  RequestPlan plan;
  // hook_name is encoded like the identifiers, so "hé 1" becomes "h%C3%A9+1" inside the fixed
  // hooks/data-tagging segment.
  plan.path = domain_path(domain_id) + "/hooks/data-tagging/" + urlencode(hook_name) + "/invoke";
  add_optional(plan.query, "writeContext", write_context);
  plan.body = models::to_json(body);
  return run<models::DataTaggingHookResponse, DomainDataTaggingHookInvokeError>(
      configuration, std::move(plan), options);
}

}  // namespace virelantix::apis
