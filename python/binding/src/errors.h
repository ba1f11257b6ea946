#pragma once

// The binding's own error, and the table that turns every failure of a call
// into a Python exception.
//
//   PyWrapperError (any kind)   -> RuntimeError(message)
//   (every text at most session::kMessageLimit bytes plus the clip marker)
//   ColumnLengthInconsistency
//     from the row conversion   -> RuntimeError(prefix + message)
//   a C++ exception             -> RuntimeError("internal error: " + what)
//
// Failures of argument binding and conversion are not of this type: they
// are raised as the Python exceptions of the helper layer (args.h).

#include <string>
#include <string_view>

#include "py.h"
#include "session/error.h"

namespace virelantix::binding {

class PyWrapperError {
 public:
  // The order is part of the type; four kinds are never raised.
  enum class Kind {
    SessionHandlingFailure,
    RowCountMismatch,
    ColumnCountMismatch,
    ColumnLengthInconsistency,
    SpanTagCountMismatch,
    IncorrectSpanInfo,
    CapsuleOpenFailure,
    CapsuleReadFailure,
    EncapsulationFailure,
    SessionCreationFailure,
  };

  PyWrapperError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // A session failure: the message is the session error's debug form.
  static PyWrapperError from_session(Kind kind, const session::SessionError& error) {
    return {kind, error.debug_string()};
  }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // "Failure while opening capsule: ", ...
  static std::string_view prefix(Kind kind);
  // The prefix followed by the message.
  std::string to_string() const;

  // Raises RuntimeError carrying the message alone; returns nullptr.
  PyObject* raise() const;

 private:
  Kind kind_;
  std::string message_;
};

// Raises RuntimeError("internal error: " + what); returns nullptr.
PyObject* raise_internal(std::string_view what);

// Raises RuntimeError(bounded_message(text)); returns nullptr.
PyObject* raise_runtime(std::string_view text);

// `text` cut to session::kMessageLimit bytes plus the marker "... (N bytes
// in all)" when it is longer (base::utf8::clip): no message that the module
// raises grows with what it quotes.
std::string bounded_message(std::string_view text);

}  // namespace virelantix::binding
