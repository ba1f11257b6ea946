#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "apis/http_client.h"

namespace virelantix::apis {

// An API key as the session holds it. `prefix` is carried but never read.
struct ApiKey {
  std::optional<std::string> prefix;
  std::string key;
};

// User name and optional password; carried and copied, never sent.
using BasicCredentials = std::pair<std::string, std::optional<std::string>>;

// The connection settings of every service operation. Copies share one
// HttpClient and so one connection pool; every other field is duplicated.
// Deliberately without a text form or equality: it holds secrets.
struct Configuration {
  // Prefix of every request URL; an operation appends its path unchanged
  // (no separator added or removed).
  std::string base_url;
  // Sent as "user-agent" when present.
  std::optional<std::string> user_agent;
  HttpClient client;
  std::optional<BasicCredentials> basic_credentials;
  std::optional<std::string> oauth_token;
  // Sent as "authorization: Bearer <token>" by every operation except
  // domain_authenticate.
  std::optional<std::string> bearer_token;
  std::optional<ApiKey> api_key;
  // The limit the session layer puts on each service call but
  // authentication (session/mod.h); absent: its fixed default. The client
  // never reads it. Tests shorten it to see a limit run out without
  // waiting the default out.
  std::optional<std::chrono::steady_clock::duration> call_limit;

  Configuration clone() const { return *this; }
};

}  // namespace virelantix::apis
