/*
 * Reads the validity window out of a bearer token, checks it against the clock, and obtains a
 * bearer token by domain authentication. decode_token_window base64-decodes the token and reads
 * one CBOR map. It requires each of seven keys exactly once with the right shape, but returns only
 * the two time bounds. token_window_contains turns those bounds into clock time points, and
 * bearer_token_valid chains the two over the configuration's token. authenticate_configuration
 * sends the API key to the domain-authenticate call and, on success, registers the token with the
 * secret registry through token_hold before storing it in the configuration.
 */
#include "session/token.h"

#include <limits>
#include <vector>

#include "apis/operations.h"
#include "apis/status.h"
#include "base/base64.h"
#include "capsule/cbor.h"
#include "session/mod.h"

namespace virelantix::session {
namespace {

// --- bearer token
//
// Standard padded base64 of one CBOR map with text keys (a byte-string key
// with the same bytes is recognised too). Required entries:
//   "AEAD"           [uint8, uint8, map]   (not used)
//   "Encrypted"      bytes                 (not used)
//   "KeyID"          bytes                 (not used)
//   "Nonce"          bytes                 (not used)
//   "NotValidAfter"  int64, Unix seconds
//   "NotValidBefore" int64, Unix seconds
//   "DomainID"       text                  (not used)
// A key given twice makes the token unreadable; other keys are skipped with
// their values; bytes after the map are ignored.

using capsule::CborValue;

// An unsigned CBOR integer of at most 255.
bool is_uint8(const CborValue& v) {
  return v.kind == CborValue::Kind::Unsigned && v.number <= 0xFF;
}

// A byte string, or an array whose items are all such small unsigned integers. An empty array
// counts.
bool is_byte_sequence(const CborValue& v) {
  if (v.kind == CborValue::Kind::Bytes) return true;
  if (v.kind != CborValue::Kind::Array) return false;
  for (const auto& item : v.items)
    if (!is_uint8(item)) return false;
  return true;
}

// CBOR's negative kind carries n for the value -1 - n. So n = 0 gives -1, and n = 2^63 - 1 gives
// the int64 minimum; any larger n cannot fit and gives nullopt.
std::optional<int64_t> as_int64(const CborValue& v) {
  if (v.kind == CborValue::Kind::Unsigned) {
    if (v.number > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return int64_t(v.number);
  }
  if (v.kind == CborValue::Kind::Negative) {
    if (v.number > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return -1 - int64_t(v.number);
  }
  return std::nullopt;
}

}  // namespace

std::optional<TokenWindow> decode_token_window(std::string_view token) {
  std::vector<uint8_t> bytes;
  base::Base64DecodeError b64_error;
  if (!base::base64_decode(token, bytes, b64_error)) return std::nullopt;
  capsule::CborReader reader{std::span<const uint8_t>(bytes)};
  auto value = reader.read_value();
  // Unreadable CBOR, or a top-level value other than a map, yields no window.
  if (!value || value->kind != CborValue::Kind::Map) return std::nullopt;

  static constexpr std::string_view kKeys[] = {
      "AEAD", "Encrypted", "KeyID", "Nonce", "NotValidAfter", "NotValidBefore", "DomainID"};
  // found[k] points to the value stored under kKeys[k], inside value->items.
  const CborValue* found[7] = {};
  const auto& items = value->items;
  // Items alternate key and value. Stepping by two while i + 1 < size ignores a trailing key that
  // has no value.
  for (size_t i = 0; i + 1 < items.size(); i += 2) {
    const CborValue& key = items[i];
    std::string_view name;
    if (key.kind == CborValue::Kind::Text) {
      name = key.text;
    } else if (key.kind == CborValue::Kind::Bytes) {
      name = std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size());
    } else {
      continue;
    }
    // Only the seven known keys are checked for repeats. Any other key, repeated or not, is
    // skipped.
    for (size_t k = 0; k < 7; ++k) {
      if (name != kKeys[k]) continue;
      if (found[k] != nullptr) return std::nullopt;  // duplicate key
      found[k] = &items[i + 1];
    }
  }
  for (const auto* f : found)
    if (f == nullptr) return std::nullopt;

  // The AEAD entry must be an array of two bytes and a map, even though its content is not used.
  const CborValue& aead = *found[0];
  if (aead.kind != CborValue::Kind::Array || aead.items.size() != 3 || !is_uint8(aead.items[0]) ||
      !is_uint8(aead.items[1]) || aead.items[2].kind != CborValue::Kind::Map)
    return std::nullopt;
  // Slots 1 to 3 are Encrypted, KeyID and Nonce.
  for (size_t k = 1; k <= 3; ++k)
    if (!is_byte_sequence(*found[k])) return std::nullopt;
  if (found[6]->kind != CborValue::Kind::Text) return std::nullopt;
  auto after = as_int64(*found[4]);
  auto before = as_int64(*found[5]);
  if (!after || !before) return std::nullopt;
  // NotValidBefore goes first and NotValidAfter second. The local names after and before hold
  // those raw bounds.
  return TokenWindow{*before, *after};
}

bool token_window_contains(const TokenWindow& window, std::chrono::system_clock::time_point now) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  // Bounds outside what the clock can represent never hold (and must not
  // overflow the conversion).
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  // kLimit keeps seconds times 10^9 within int64, about 9.2 billion seconds either way. That lets
  // the conversion to a clock duration of up to nanosecond precision stay in range.
  if (window.not_valid_before < -kLimit || window.not_valid_before > kLimit ||
      window.not_valid_after < -kLimit || window.not_valid_after > kLimit)
    return false;
  const system_clock::time_point before{seconds(window.not_valid_before)};
  const system_clock::time_point after{seconds(window.not_valid_after)};
  // Both bounds are inclusive, so a token is valid at exactly NotValidBefore and at exactly
  // NotValidAfter.
  return before <= now && now <= after;
}

SessionResult<void> authenticate_configuration(
    apis::Configuration& configuration, const std::string& domain_id,
    const std::optional<std::string>& identity_provider_name, SecretRegistry& secrets,
    SecretRegistry::Hold& token_hold) {
  // Without an API key the call fails before any request is sent.
  if (!configuration.api_key) return tl::unexpected(SessionError::api("no API key provided"));
  models::DomainAuthenticate body{configuration.api_key->key};
  auto answer =
      apis::domain_authenticate(configuration, domain_id, std::move(body), identity_provider_name,
                                false, stoppable(apis::CallOptions::within(kAuthenticationLimit)));
  if (!answer) {
    const auto& error = answer.error();
    if (error.is_stopped()) return tl::unexpected(SessionError::error("interrupted"));
    // An error without a response reports its text. A response error quotes the response body
    // between a prefix carrying the status and a suffix carrying the base URL without userinfo,
    // and the secret registry builds the result.
    auto failed = [&] {
      const auto* response = error.as_response_error();
      if (response == nullptr) return SessionError::api(SessionError::Cause::Authentication,
                                 "Domain auth error: " + error.text());
      const std::string before =
          "Domain auth error, code: " + apis::status_text(response->status) + ", content: ";
      const std::string after = ", url: " + apis::without_userinfo(configuration.base_url);
      QuotedBody quoted;
      quoted.before = before;
      quoted.body = response->content;
      quoted.after = after;
      return secrets.quote_in_error(SessionError::Kind::APIError, quoted)
          .with_cause(SessionError::Cause::Authentication);
    };
    SessionError failure = failed();
    // Both kinds of error pass through the registry's scrub before they are returned.
    secrets.scrub(failure);
    return tl::unexpected(std::move(failure));
  }
  // The hold is taken before the token is moved into the configuration, because after the move
  // answer->token no longer reliably holds it.
  token_hold = secrets.hold_text(answer->token);
  configuration.bearer_token = std::move(answer->token);
  return {};
}

bool bearer_token_valid(const apis::Configuration& configuration) {
  // No token, an undecodable token, or a time outside the window gives false.
  if (!configuration.bearer_token) return false;
  auto window = decode_token_window(*configuration.bearer_token);
  return window && token_window_contains(*window, std::chrono::system_clock::now());
}

}  // namespace virelantix::session
