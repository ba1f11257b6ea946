#include "session/session.h"

#include <algorithm>
#include <cstdlib>

#include "base/try.h"
#include "base/utf8.h"
#include "session/pool.h"
#include "session/read_cache.h"
#include "session/reader.h"
#include "session/seal_cache.h"
#include "session/token.h"
#include "session/write_cache.h"

namespace virelantix::session {
namespace {

constexpr size_t kReadCacheCapacity = 1000;
constexpr size_t kWriteCacheCapacity = 1000;
constexpr size_t kSealCacheCapacity = 10;

}  // namespace

Session::Session(std::string domain_id, apis::Configuration configuration)
    : domain_id_(std::move(domain_id)),
      configuration_(std::move(configuration)),
      secrets_(std::make_shared<SecretRegistry>()),
      read_cache_(std::make_unique<ReadCache>(kReadCacheCapacity, secrets_)),
      write_cache_(std::make_unique<WriteCache>(kWriteCacheCapacity, secrets_)),
      seal_cache_(std::make_unique<SealCache>(kSealCacheCapacity, secrets_)),
      threads_(default_threads()) {
  if (configuration_.api_key) secrets_->set_api_key(configuration_.api_key->key);
  if (configuration_.bearer_token) token_hold_ = secrets_->hold_text(*configuration_.bearer_token);
}

Session::~Session() = default;

std::unique_ptr<Session> Session::with_configuration(std::string domain_id,
                                                     apis::Configuration configuration) {
  return std::unique_ptr<Session>(new Session(std::move(domain_id), std::move(configuration)));
}

std::string Session::service_url_from_environment() {
  if (const char* url = std::getenv("VIRELANTIX_API_URL");
      url != nullptr && base::utf8::is_valid(url)) {
    return url;
  }
  return std::string(kDefaultServiceUrl);
}

SessionResult<std::unique_ptr<Session>> Session::from_environment_key(std::string domain_id,
                                                                      std::string service_url) {
  const char* key = std::getenv("VIRELANTIX_API_KEY");
  if (key == nullptr) {
    return tl::unexpected(
        SessionError::capsule("failed to load VIRELANTIX_API_KEY: environment variable not found"));
  }
  const std::string_view key_text(key);
  if (!base::utf8::is_valid(key_text)) {
    // The value is a secret: its length is all a message may say of it.
    return tl::unexpected(SessionError::capsule(
        "failed to load VIRELANTIX_API_KEY: environment variable was not valid unicode: <" +
        std::to_string(key_text.size()) + " bytes not shown>"));
  }
  std::optional<size_t> threads;
  if (const char* text = std::getenv("VIRELANTIX_THREADS"); text != nullptr && *text != '\0') {
    const std::string_view value(text);
    size_t n = 0;
    const bool digits = value.size() <= 3 && std::all_of(value.begin(), value.end(), [](char c) {
                          return c >= '0' && c <= '9';
                        });
    if (digits) n = std::stoul(std::string(value));
    if (!digits || n < 1 || n > kMaxThreads) {
      return tl::unexpected(SessionError::capsule(
          "failed to load VIRELANTIX_THREADS: expected a whole number from 1 to " +
          std::to_string(kMaxThreads) + ", got '" +
          (base::utf8::is_valid(value) && value.size() <= 32 ? std::string(value)
                                                             : std::string("<not shown>")) +
          "'"));
    }
    threads = n;
  }
  apis::Configuration configuration;
  configuration.base_url = std::move(service_url) + "/v1";
  configuration.api_key = apis::ApiKey{std::nullopt, std::string(key_text)};
  auto session = with_configuration(std::move(domain_id), std::move(configuration));
  if (threads) session->set_threads(*threads);
  return session;
}

void Session::set_threads(size_t threads) {
  threads_ = std::clamp<size_t>(threads, 1, kMaxThreads);
}

SessionResult<std::unique_ptr<Session>> Session::create(std::string domain_id) {
  VLX_ASSIGN_OR_RETURN(auto session,
                       from_environment_key(std::move(domain_id), service_url_from_environment()));
  VLX_TRY(session->authenticate());
  return session;
}

SessionResult<void> Session::authenticate() {
  return authenticate_configuration(configuration_, domain_id_, identity_provider_name_, *secrets_,
                                    token_hold_);
}

bool Session::is_token_valid() const { return bearer_token_valid(configuration_); }

SessionResult<void> Session::ensure_token() {
  if (is_token_valid()) return {};
  return authenticate();
}

}  // namespace virelantix::session
