#pragma once

// Service calls of the session: time limits and the renewal of an expired
// bearer token.
//
// The service client blocks until its answer is in or the call's deadline
// passes; it has no limit of its own and never retries. The session gives
// every service call but authentication a limit of 15 seconds through
// with_timeout, or the configuration's `call_limit` where a test set one.
// Authentication gets a longer limit of its own, so that a hung service
// never freezes the caller, and fails like any other transport failure of
// authentication when it runs out.

#include <chrono>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "apis/error.h"
#include "apis/http_client.h"
#include "base/debug_str.h"
#include "session/access.h"
#include "session/error.h"
#include "session/interrupt.h"
#include "session/secrets.h"

namespace virelantix::session {

inline constexpr std::chrono::seconds kServiceCallLimit{15};
inline constexpr std::chrono::seconds kAuthenticationLimit{60};

// The limit of a call as a call made inside it sees it (peer creation runs
// inside the peer step).
struct CallLimit {
  std::string_view name;
  std::chrono::steady_clock::time_point deadline;
};

// `options` whose request gives way when this thread's operation is to
// stop (check_interrupt, asked while the request waits): a call that hangs
// is then abandoned at once instead of running to its limit.
inline apis::CallOptions stoppable(apis::CallOptions options) {
  options.should_stop = [] { return !check_interrupt(); };
  return options;
}

// Runs `send(options)` once, where `options.deadline` is now + `limit`, or
// the enclosing call's deadline when that comes first, and the request
// gives way to an interrupt (stoppable; it then fails with "interrupted"). `send` returns the
// service client's result. A transport timeout is the call running out of
// time, whatever any clock says afterwards: it becomes
// SessionError::OPAError "<name> timed out", named after the limit whose
// deadline the transport was given. Anything else comes back unchanged.
template <class Send>
auto with_timeout(std::string_view name, std::chrono::steady_clock::duration limit, Send&& send,
                  const CallLimit* enclosing = nullptr)
    -> SessionResult<std::invoke_result_t<Send&, const apis::CallOptions&>> {
  const CallLimit own{name, std::chrono::steady_clock::now() + limit};
  const CallLimit& binding =
      enclosing != nullptr && enclosing->deadline < own.deadline ? *enclosing : own;
  apis::CallOptions options;
  options.deadline = binding.deadline;
  auto answer = send(stoppable(std::move(options)));
  if (!answer && answer.error().is_timeout()) {
    return tl::unexpected(SessionError::opa(SessionError::Cause::ServiceTimeout,
                                            std::string(binding.name) + " timed out"));
  }
  if (!answer && answer.error().is_stopped()) {
    return tl::unexpected(SessionError::error("interrupted"));
  }
  return answer;
}

// One service call of the session, the same rule for every operation:
//   1. send(configuration, options) under with_timeout (15 seconds);
//   2. a 401 that comes back once the token it carried has run out is no
//      refusal: `access` authenticates again (its error ends the call) and
//      the call is sent once more, under a limit of its own;
//   3. map(client result) gives the outcome; a 401 under a token that still
//      holds reaches it like any other error answer.
// `send` may run twice, so it must not consume what it sends.
template <class Send, class Map>
auto service_call(std::string_view name, const ServiceAccess& access, Send&& send, Map&& map,
                  const CallLimit* enclosing = nullptr) {
  auto attempt = [&] {
    return with_timeout(
        name, access.configuration().call_limit.value_or(kServiceCallLimit),
        [&](const apis::CallOptions& options) { return send(access.configuration(), options); },
        enclosing);
  };
  auto answer = attempt();
  using Outcome = std::invoke_result_t<Map&, typename decltype(answer)::value_type&&>;
  if (answer && !*answer && answer->error().status() == 401) {
    auto renewed = access.renew_after_refusal();
    if (!renewed) return Outcome(tl::unexpected(std::move(renewed.error())));
    if (*renewed) answer = attempt();
  }
  if (!answer) return Outcome(tl::unexpected(std::move(answer.error())));
  return Outcome(map(std::move(*answer)));
}

// An error of `kind` with the message `prefix` + the client error's debug
// form. An error answer's body and decoded record are scrubbed of
// `secrets` (when given), and the body is cut when the message would not
// fit the limit (quote_in_error): a service that echoes a request must
// neither bring a secret into the message, whole or in part, nor grow it
// without bound. Beside a cut body the decoded record, which holds only
// the body's own texts, is written "Some(..)".
template <class E>
SessionError client_error(SessionError::Kind kind, std::string_view prefix,
                          const apis::Error<E>& error, const SecretRegistry* secrets) {
  const auto* response = error.as_response_error();
  if (response == nullptr) {
    SessionError failure(kind, std::string(prefix) + error.debug());
    if (secrets != nullptr) secrets->scrub(failure);
    return failure;
  }
  std::string before(prefix);
  before += "ResponseError(ResponseContent { status: ";
  before += std::to_string(response->status);
  before += ", content: \"";
  const std::string entity = response->entity ? "Some(" + response->entity->debug() + ")" : "None";
  const std::string after = "\", entity: " + entity + " })";
  const std::string after_when_cut =
      std::string("\", entity: ") + (response->entity ? "Some(..)" : "None") + " })";
  QuotedBody quoted;
  quoted.before = before;
  quoted.body = response->content;
  quoted.after = after;
  quoted.after_when_cut = after_when_cut;
  quoted.escape = true;
  return quote_in_error(kind, quoted, secrets);
}

}  // namespace virelantix::session
