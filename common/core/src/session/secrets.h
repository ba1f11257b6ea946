#pragma once

// The secrets a session holds (API key, bearer tokens, data keys), kept so
// that they can be cut out of any message before it leaves the engine: a
// service may echo a request in its error body, and a decoder may quote what
// it could not read.
//
// What is remembered, and for how long:
// - the API key, for the registry's whole life (every holder of a copy of
//   the settings that carry it also holds the registry);
// - a secret behind a Hold, for as long as any Hold of it lives: the session
//   and every opened bundle hold their bearer tokens, the entries of the
//   read and write caches hold their data keys, a deferred seal report the
//   token it will be sent with;
// - any other secret (a data key that was used once, a token no longer
//   held) while it is among the 4096 most recently used secrets that no
//   Hold keeps; the least recently used one is forgotten first.
// Secrets shorter than 8 bytes are not remembered: cutting them out of
// messages would mangle ordinary words (real keys and tokens are far
// longer).
//
// Matching: a secret is found as written, and in the text read once with
// its backslash escapes decoded (JSON's \" \\ \/ \b \f \n \r \t \uXXXX with
// surrogate pairs, and a debug form's \0 and \u{X}), so that a token echoed
// in a JSON body as "a\/b\u002bc" is found too. The whole stretch that
// spells a secret, escapes included, becomes kMark.
//
// Cutting: text is scrubbed first and cut afterwards, so a secret never
// straddles a cut; and a cut never leaves a tail that is the start of a
// known secret: the longest such tail is dropped before the marker
// "... (N bytes in all)" is added.
//
// Thread-safe; a fork waits until no thread is inside any registry, so a
// child never inherits a registry's lock taken (the rules after fork():
// session.h).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "session/error.h"

namespace virelantix::session {

// The message of an error that quotes text a remote party chose (an answer
// body): `before` + `body` + `after`.
struct QuotedBody {
  std::string_view before;
  std::string_view body;
  std::string_view after;
  // Takes the place of `after` when the body is cut (an answer's decoded
  // record, which only repeats the body's own texts, gives way to it).
  std::optional<std::string_view> after_when_cut;
  // The body stands between the quotes of a debug form: it is escaped, once
  // scrubbed, and cut in its escaped form.
  bool escape = false;
};

class SecretRegistry {
 public:
  struct State;  // defined in secrets.cc

  // Text placed where a secret stood.
  static constexpr std::string_view kMark = "<redacted secret>";

  // Keeps the forms of one secret remembered while it lives. Move-only; a
  // default-constructed or moved-from Hold keeps nothing.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&&) noexcept = default;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

   private:
    friend class SecretRegistry;
    void release() noexcept;
    std::shared_ptr<State> state_;
    // The registry's own copies of the held forms.
    std::vector<const std::string*> forms_;
  };

  SecretRegistry();
  SecretRegistry(const SecretRegistry&) = delete;
  SecretRegistry& operator=(const SecretRegistry&) = delete;
  ~SecretRegistry();

  // The API key; never forgotten.
  void set_api_key(std::string_view key);
  // Holds a secret given as text (a bearer token).
  Hold hold_text(std::string_view secret);
  // Holds a data key as the service sends it ("dataKey", "decryptionKey":
  // standard base64 of the CBOR key object) together with the forms of the
  // key inside it (see add_key); only the text when it does not decode.
  Hold hold_data_key(std::string_view key_text);
  // Remembers a secret given as text, as one that no Hold keeps.
  void add_text(std::string_view secret);
  // Remembers a data key by its raw bytes, standard base64 and lower- and
  // upper-case hex forms, as one that no Hold keeps.
  void add_key(std::span<const uint8_t> key);

  // Replaces every occurrence of every remembered secret in `message`.
  void scrub(std::string& message) const;
  // Scrubs the error's message and then cuts it, when needed, so that its
  // text and debug forms are each at most kMessageLimit bytes, the marker
  // included. The message stays valid UTF-8.
  void scrub(SessionError& error) const;
  // Text that a remote party chose (an answer body that may echo a
  // request), ready to be quoted in a message: scrubbed, then cut like
  // clip_remote_text.
  std::string quote_remote(std::string_view text) const;
  // An error of `kind` whose message is `quoted`, scrubbed. When the message
  // would not fit kMessageLimit in its text or debug form, the body alone is
  // cut, so that the whole fits with the marker "... (N bytes in all)"
  // after the kept part of the body, N being the body's full length: the one
  // cut of the message, whose marker counts what was cut (scrub(error)
  // then finds nothing more to cut).
  SessionError quote_in_error(SessionError::Kind kind, const QuotedBody& quoted) const;

  // How many secrets are remembered (tests).
  size_t size() const;

 private:
  void add_locked(std::string secret);
  Hold hold_forms(std::vector<std::string> forms);

  std::shared_ptr<State> state_;
};

// secrets->quote_remote(text), or clip_remote_text(text) without a registry.
std::string quote_remote(std::string_view text, const SecretRegistry* secrets);

// secrets->quote_in_error(kind, quoted), or the same cut with no secret to
// scrub without a registry.
SessionError quote_in_error(SessionError::Kind kind, const QuotedBody& quoted,
                            const SecretRegistry* secrets);

}  // namespace virelantix::session
