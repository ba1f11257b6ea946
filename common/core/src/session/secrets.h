#pragma once

// The secrets a session holds (API key, bearer tokens, data keys), kept so
// that they can be cut out of any message before it leaves the engine: a
// service may echo a request in its error body, and a decoder may quote what
// it could not read.

#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

namespace virelantix::session {

class SecretRegistry {
 public:
  // Text placed where a secret stood.
  static constexpr std::string_view kMark = "<redacted secret>";

  // The API key; never forgotten.
  void set_api_key(std::string_view key);
  // Remembers a secret given as text (a bearer token).
  void add_text(std::string_view secret);
  // Remembers a data key by its raw bytes, standard base64 and lower- and
  // upper-case hex forms.
  void add_key(std::span<const uint8_t> key);

  // Replaces every occurrence of every remembered secret in `message`.
  void scrub(std::string& message) const;

 private:
  void add_locked(std::string secret);

  // Secrets shorter than 8 bytes are not remembered: cutting them out of
  // messages would mangle ordinary words (real keys and tokens are far
  // longer). Bounded: the oldest secrets are forgotten first.
  static constexpr size_t kCapacity = 4096;
  mutable std::mutex mu_;
  std::string pinned_;
  std::deque<std::string> recent_;
  // Views of `recent_`'s texts, which stay in place while the deque grows
  // and shrinks at its ends: a key reused for many capsules is looked up,
  // not searched for.
  std::unordered_set<std::string_view> known_;
};

}  // namespace virelantix::session
