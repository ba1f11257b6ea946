#include "session/access.h"

#include "session/session.h"

namespace virelantix::session {

SessionResult<void> Authenticator::authenticate(apis::Configuration& configuration) const {
  return authenticate_configuration(configuration, domain_id, identity_provider_name, *secrets);
}

SessionResult<bool> ServiceAccess::renew_after_refusal() const {
  if (renewable_ == nullptr || !authenticator_ || bearer_token_valid(*renewable_)) return false;
  if (auto renewed = authenticator_->authenticate(*renewable_); !renewed) {
    return tl::unexpected(std::move(renewed.error()));
  }
  return true;
}

}  // namespace virelantix::session
