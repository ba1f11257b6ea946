#pragma once

// The one error of the session layer. Failures of the layers below (the
// service client, the capsule layer, the policy runtime) are turned into a
// SessionError with a message of the failing step's own; they never travel
// further as themselves.
//
// Beside its message an error carries its cause: what a caller acts on (the
// binding raises one exception class per cause). The cause is set where the
// failure is made, never read back from the message, so a reworded message
// is still caught as before; an error passed on, scrubbed or extended keeps
// it.

#include <string>
#include <string_view>

#include "base/result.h"

namespace virelantix::session {

class SessionError {
 public:
  // The order is part of the contract: the binding and the text forms name
  // the variants by it.
  enum class Kind {
    Status400,
    Status401,
    Status404,
    Status429,
    APIError,
    CapsuleError,
    Base64Error,
    StreamReadFailure,
    OPAError,
    CBORError,
    Error,
  };

  // What failed, in the terms a caller acts on.
  enum class Cause {
    Other,           // the engine itself, a caller's value, an interrupt
    Service,         // the service refused, failed, could not be reached or answered badly
    Authentication,  // the service refused the API key
    ServiceTimeout,  // a call to the service ran out of time
    Bundle,          // a bundle or bundle file is malformed, truncated, unreadable or unwritable
    Integrity,       // a capsule failed to decrypt, or the service refused its bundle's key data
    Policy,          // a policy failed to load or evaluate, or refused a capsule
    Hook,            // a tagging hook failed or answered badly
  };

  // The cause of an error of `kind` whose maker names none: Status401 is
  // Authentication; the other statuses, APIError, Base64Error and
  // CBORError (keys and policies as the service sent them) are Service;
  // StreamReadFailure is Bundle; OPAError (the policy engine) is Policy;
  // CapsuleError and Error are Other.
  static Cause default_cause(Kind kind);

  // The message is made valid UTF-8 (maximal invalid subparts become
  // U+FFFD), so every text form can become a Python str.
  SessionError(Kind kind, std::string message) : SessionError(kind, default_cause(kind), std::move(message)) {}
  SessionError(Kind kind, Cause cause, std::string message);

  static SessionError status404(std::string m) { return {Kind::Status404, std::move(m)}; }
  static SessionError api(std::string m) { return {Kind::APIError, std::move(m)}; }
  static SessionError api(Cause c, std::string m) { return {Kind::APIError, c, std::move(m)}; }
  static SessionError capsule(std::string m) { return {Kind::CapsuleError, std::move(m)}; }
  static SessionError capsule(Cause c, std::string m) { return {Kind::CapsuleError, c, std::move(m)}; }
  static SessionError base64(std::string m) { return {Kind::Base64Error, std::move(m)}; }
  static SessionError stream_read(std::string m) { return {Kind::StreamReadFailure, std::move(m)}; }
  static SessionError opa(std::string m) { return {Kind::OPAError, std::move(m)}; }
  static SessionError opa(Cause c, std::string m) { return {Kind::OPAError, c, std::move(m)}; }
  static SessionError cbor(std::string m) { return {Kind::CBORError, std::move(m)}; }
  static SessionError error(std::string m) { return {Kind::Error, std::move(m)}; }
  static SessionError error(Cause c, std::string m) { return {Kind::Error, c, std::move(m)}; }

  // The same error with `cause`: for a maker that builds its message
  // through a shared helper (quote_in_error, client_error).
  SessionError with_cause(Cause cause) && {
    cause_ = cause;
    return std::move(*this);
  }

  Kind kind() const { return kind_; }
  Cause cause() const { return cause_; }
  const std::string& message() const { return message_; }
  std::string& message() { return message_; }

  // "Status400", "APIError", ...
  static std::string_view kind_name(Kind kind);

  // Variant name, ": ", message; at most kMessageLimit bytes plus the clip
  // marker (the message is cut as base::utf8::clip cuts).
  std::string to_string() const;
  // Variant name, "(", the message's debug form (base::debug_str), ")"; at
  // most kMessageLimit bytes plus the clip marker (base::debug_str_within).
  std::string debug_string() const;

 private:
  Kind kind_;
  Cause cause_;
  std::string message_;
};

template <class T>
using SessionResult = base::Result<T, SessionError>;

// Every text and debug form of a session error is at most this long plus
// the marker "... (N bytes in all)", whatever its message quotes (service
// bodies, caller values, control bytes that the debug form writes as
// \u{1}). A session scrubs and cuts the message of each error it returns
// so that both forms fit in this limit, marker included
// (SecretRegistry::scrub); the forms cut whatever still does not fit.
inline constexpr size_t kMessageLimit = 4096;

// Text that a remote party chose (an answer body, a decision text) is
// embedded in messages at most this long; see clip_remote_text.
inline constexpr size_t kRemoteTextLimit = 4096;

// `text` unchanged when it is at most kRemoteTextLimit bytes; otherwise its
// first bytes up to that limit (cut at a character boundary) followed by
// "... (N bytes in all)", so that a hostile or runaway answer cannot grow a
// message without bound. Text that may echo a request (an error answer's
// body) goes through SecretRegistry::quote_remote instead, which scrubs it
// before it is cut.
std::string clip_remote_text(std::string_view text);

}  // namespace virelantix::session
