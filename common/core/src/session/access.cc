#include "session/access.h"

#include "base/try.h"
#include "session/token.h"

namespace virelantix::session {

SessionResult<void> Authenticator::authenticate(apis::Configuration& configuration,
                                                SecretRegistry::Hold& token_hold) const {
  return authenticate_configuration(configuration, domain_id, identity_provider_name, *secrets,
                                    token_hold);
}

SessionResult<bool> ServiceAccess::renew_after_refusal() const {
  if (renewable_ == nullptr || !authenticator_ || bearer_token_valid(*renewable_)) return false;
  // Without a hold of its holder's, the new token is remembered but not held.
  SecretRegistry::Hold unheld;
  VLX_TRY(authenticator_->authenticate(*renewable_, token_hold_ ? *token_hold_ : unheld));
  return true;
}

}  // namespace virelantix::session
