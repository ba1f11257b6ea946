#include "session/secrets.h"

#include <algorithm>

#include "base/base64.h"

namespace virelantix::session {
namespace {

constexpr size_t kShortest = 8;

void replace_all(std::string& text, std::string_view needle, std::string_view mark) {
  if (needle.empty() || text.size() < needle.size()) return;
  size_t at = text.find(needle);
  while (at != std::string::npos) {
    text.replace(at, needle.size(), mark);
    at = text.find(needle, at + mark.size());
  }
}

}  // namespace

void SecretRegistry::add_locked(std::string secret) {
  if (secret.size() < kShortest) return;
  if (secret == pinned_ || known_.contains(secret)) return;
  if (recent_.size() >= kCapacity) {
    known_.erase(recent_.front());
    recent_.pop_front();
  }
  recent_.push_back(std::move(secret));
  known_.insert(recent_.back());
}

void SecretRegistry::set_api_key(std::string_view key) {
  std::lock_guard lock(mu_);
  pinned_ = key.size() >= kShortest ? std::string(key) : std::string();
}

void SecretRegistry::add_text(std::string_view secret) {
  std::lock_guard lock(mu_);
  add_locked(std::string(secret));
}

void SecretRegistry::add_key(std::span<const uint8_t> key) {
  std::string raw(reinterpret_cast<const char*>(key.data()), key.size());
  std::string b64 = base::base64_encode(key);
  std::string hex = base::hex_lower(key);
  std::string upper = hex;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return c >= 'a' && c <= 'f' ? char(c - 'a' + 'A') : c; });
  std::lock_guard lock(mu_);
  add_locked(std::move(raw));
  add_locked(std::move(b64));
  add_locked(std::move(hex));
  add_locked(std::move(upper));
}

void SecretRegistry::scrub(std::string& message) const {
  std::lock_guard lock(mu_);
  replace_all(message, pinned_, kMark);
  for (const auto& s : recent_) replace_all(message, s, kMark);
}

}  // namespace virelantix::session
