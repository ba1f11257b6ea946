#pragma once

// Time limits on service calls.
//
// The service client blocks until its answer is in or the call's deadline
// passes; it has no limit of its own and never retries. The session gives
// every service call but authentication a limit of 15 seconds through
// with_timeout. Authentication gets a longer limit of its own, so that a
// hung service never freezes the caller, and fails like any other transport
// failure of authentication when it runs out.

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "apis/error.h"
#include "apis/http_client.h"
#include "base/debug_str.h"
#include "session/error.h"
#include "session/secrets.h"

namespace virelantix::session {

inline constexpr std::chrono::seconds kServiceCallLimit{15};
inline constexpr std::chrono::seconds kAuthenticationLimit{60};

// Runs `start(options)` once, where `options.deadline` is now + `limit`, or
// the enclosing call's deadline when that comes first (nested limits). A
// failure that comes back once this call's own deadline has passed is
// reported as SessionError::OPAError "<name> timed out": the call was
// abandoned at its deadline and what it would have said is not looked at.
// Any other result passes through unchanged.
template <class F>
auto with_timeout(std::string_view name, std::chrono::steady_clock::duration limit, F&& start,
                  const apis::CallOptions& enclosing = {})
    -> std::invoke_result_t<F&, const apis::CallOptions&> {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  apis::CallOptions options{enclosing.deadline ? std::min(*enclosing.deadline, deadline)
                                               : deadline};
  auto result = start(options);
  if (!result && std::chrono::steady_clock::now() >= deadline) {
    return tl::unexpected(SessionError::opa(std::string(name) + " timed out"));
  }
  return result;
}

// The client error's debug form, with an error answer's body and decoded
// record each scrubbed of `secrets` (when given) and then cut
// (quote_remote): a service that echoes a request must neither bring a
// secret into the message, whole or in part, nor grow it without bound.
template <class E>
std::string client_error_debug(const apis::Error<E>& error, const SecretRegistry* secrets) {
  const auto* response = error.as_response_error();
  if (response == nullptr) return error.debug();
  std::string out = "ResponseError(ResponseContent { status: ";
  out += std::to_string(response->status);
  out += ", content: ";
  base::append_debug_str(out, quote_remote(response->content, secrets));
  out += ", entity: ";
  if (response->entity) {
    out += "Some(";
    out += quote_remote(response->entity->debug(), secrets);
    out += ")";
  } else {
    out += "None";
  }
  out += " })";
  return out;
}

}  // namespace virelantix::session
