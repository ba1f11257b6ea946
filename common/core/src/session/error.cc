/*
 * Builds the session layer's error values and their text forms. The constructor repairs the
 * message into valid UTF-8. default_cause and kind_name map each Kind with a switch. to_string and
 * debug_string join the kind name with the message and keep the result within kMessageLimit plus
 * the clip marker. clip_remote_text bounds text chosen by a remote party at kRemoteTextLimit.
 */
#include "session/error.h"

#include "base/debug_str.h"
#include "base/utf8.h"

namespace virelantix::session {

SessionError::SessionError(Kind kind, Cause cause, std::string message)
    : kind_(kind),
      cause_(cause),
      message_(base::utf8::is_valid(message) ? std::move(message) : base::utf8::lossy(message)) {}

SessionError::Cause SessionError::default_cause(Kind kind) {
  switch (kind) {
    case Kind::Status401:
      return Cause::Authentication;
    case Kind::Status400:
    case Kind::Status404:
    case Kind::Status429:
    case Kind::APIError:
    case Kind::Base64Error:
    case Kind::CBORError:
      return Cause::Service;
    case Kind::StreamReadFailure:
      return Cause::Bundle;
    case Kind::OPAError:
      return Cause::Policy;
    case Kind::CapsuleError:
    case Kind::Error:
      return Cause::Other;
  }
  // Reached only for a Kind value outside the named enumerators, which an enum class can hold
  // after a cast.
  return Cause::Other;
}

std::string_view SessionError::kind_name(Kind kind) {
  switch (kind) {
    case Kind::Status400:
      return "Status400";
    case Kind::Status401:
      return "Status401";
    case Kind::Status404:
      return "Status404";
    case Kind::Status429:
      return "Status429";
    case Kind::APIError:
      return "APIError";
    case Kind::CapsuleError:
      return "CapsuleError";
    case Kind::Base64Error:
      return "Base64Error";
    case Kind::StreamReadFailure:
      return "StreamReadFailure";
    case Kind::OPAError:
      return "OPAError";
    case Kind::CBORError:
      return "CBORError";
    case Kind::Error:
      return "Error";
  }
  return "Error";
}

std::string SessionError::to_string() const {
  std::string out(kind_name(kind_));
  out += ": ";
  if (out.size() + message_.size() <= kMessageLimit) {
    out += message_;
  } else {
    out += base::utf8::clip(message_, kMessageLimit - out.size());
  }
  return out;
}

std::string SessionError::debug_string() const {
  std::string out(kind_name(kind_));
  out += '(';
  // One byte is held back for the closing parenthesis: after "OPAError(" (9 bytes) the debug form
  // of the message gets 4086 bytes.
  out += base::debug_str_within(message_, kMessageLimit - out.size() - 1);
  out += ')';
  return out;
}

std::string clip_remote_text(std::string_view text) {
  return base::utf8::clip(text, kRemoteTextLimit);
}

}  // namespace virelantix::session
