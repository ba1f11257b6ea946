#pragma once

// The bearer token: its validity window, read locally, and authentication
// with the API key, which puts a new one into a set of settings.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "apis/configuration.h"
#include "session/error.h"
#include "session/secrets.h"

namespace virelantix::session {

// The validity window of a bearer token, in Unix seconds (both bounds
// inclusive).
struct TokenWindow {
  int64_t not_valid_before = 0;
  int64_t not_valid_after = 0;
};

// Reads the window from a bearer token: standard padded base64 (canonical)
// of one CBOR map with the required keys "AEAD", "Encrypted", "KeyID",
// "Nonce", "NotValidAfter", "NotValidBefore" and "DomainID" (see
// token.cc). Nothing when the token cannot be read.
std::optional<TokenWindow> decode_token_window(std::string_view token);

// Whether `now` lies inside the window (whole-second bounds, inclusive, the
// clock at full precision).
bool token_window_contains(const TokenWindow& window, std::chrono::system_clock::time_point now);

// Whether the configuration's bearer token can be read and its window holds
// now.
bool bearer_token_valid(const apis::Configuration& configuration);

// Authenticates to `domain_id` with the configuration's API key and puts the
// new bearer token into the configuration (left as it was on failure). The
// session and the bundles it opened (which hold copies of its settings) renew
// their tokens with it; its errors are those of Session::authenticate,
// scrubbed of the secrets in `secrets`. On success `token_hold` holds the new
// token in `secrets` instead of the old one.
SessionResult<void> authenticate_configuration(
    apis::Configuration& configuration, const std::string& domain_id,
    const std::optional<std::string>& identity_provider_name, SecretRegistry& secrets,
    SecretRegistry::Hold& token_hold);

}  // namespace virelantix::session
