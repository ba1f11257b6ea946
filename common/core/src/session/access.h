#pragma once

// The settings a service call is made with, and the renewal of their bearer
// token.
//
// A bearer token runs out. A call that left under a token that still held
// can come back refused (401) because the token ran out on the way; that is
// no refusal: the holder of the settings authenticates again and the call is
// asked once more (service_call, session/mod.h). A 401 under a token that
// still holds stands.
//
// Each holder renews only its own settings: the session its own, an opened
// bundle its copy (under its own lock), a background seal-report sender its
// copy (used by one thread at a time). So no renewal races another holder's
// token, and a thread never waits for another holder's authentication.

#include <memory>
#include <optional>
#include <string>

#include "apis/configuration.h"
#include "session/error.h"
#include "session/secrets.h"

namespace virelantix::session {

// What authenticating again takes besides the settings. Tokens are issued
// for the session's own domain, whatever domain a call goes to.
struct Authenticator {
  std::string domain_id;
  std::optional<std::string> identity_provider_name;
  // Learns each new token; scrubs authentication failures. Never null.
  std::shared_ptr<SecretRegistry> secrets;

  // authenticate_configuration (token.h) with these; `token_hold` holds
  // the new token.
  SessionResult<void> authenticate(apis::Configuration& configuration,
                                   SecretRegistry::Hold& token_hold) const;
};

// A view of the settings of a call: never owns them.
class ServiceAccess {
 public:
  // Settings whose token is never renewed: a refusal always stands.
  ServiceAccess(const apis::Configuration& configuration)  // NOLINT: implicit by design
      : configuration_(&configuration) {}
  // Settings that `authenticator` renews in place; `token_hold`, the
  // holder's hold of its token, moves to the new one.
  ServiceAccess(apis::Configuration& configuration, Authenticator authenticator,
                SecretRegistry::Hold* token_hold)
      : configuration_(&configuration),
        renewable_(&configuration),
        authenticator_(std::move(authenticator)),
        token_hold_(token_hold) {}

  const apis::Configuration& configuration() const { return *configuration_; }
  // How these settings are renewed, for a holder that takes its own copy.
  const std::optional<Authenticator>& authenticator() const { return authenticator_; }

  // After a call with these settings was refused (401): false when the
  // token still holds (the refusal stands) or cannot be renewed here; true
  // once a new token is in place (ask once more); the authentication's
  // error when it fails.
  SessionResult<bool> renew_after_refusal() const;

 private:
  const apis::Configuration* configuration_;
  apis::Configuration* renewable_ = nullptr;
  std::optional<Authenticator> authenticator_;
  SecretRegistry::Hold* token_hold_ = nullptr;
};

}  // namespace virelantix::session
