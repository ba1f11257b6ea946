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

#include "apis/http_client.h"
#include "session/error.h"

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

}  // namespace virelantix::session
