#pragma once

// The binding's own error, the module's exception classes, and the table
// that turns every failure of a call into a Python exception.
//
//   PyWrapperError (any kind)   -> <its ErrorClass>(message)
//   (every text at most session::kMessageLimit bytes plus the clip marker)
//   ColumnLengthInconsistency
//     from the row conversion   -> Error(prefix + message)
//   a C++ exception             -> Error("internal error: " + what)
//
// The exception classes, all in virelantix_engine, each raised with the
// message alone (str() of the exception is the message):
//
//   RuntimeError
//   └── Error                    every failure of the engine itself
//       ├── ServiceError         the service refused, failed or answered badly
//       │   ├── AuthenticationError   the API key was refused (Status401)
//       │   └── ServiceTimeout        a service call ran out of time
//       ├── BundleError          a bundle or bundle file is malformed,
//       │                        truncated, unreadable or unwritable
//       ├── IntegrityError       a capsule failed to decrypt, or the service
//       │                        refused the data key its bundle carries
//       ├── PolicyError          a policy failed to load or evaluate, or
//       │                        refused a capsule
//       └── HookError            a tagging hook failed or answered badly
//
// The classes live in the module's state; a session failure is classed by
// its cause (classify). Without the module (an embedding test, a
// sub-interpreter) every class falls back to RuntimeError.
//
// Failures of argument binding and conversion are not of this type: they
// are raised as the Python exceptions of the helper layer (args.h).

#include <string>
#include <string_view>

#include "py.h"
#include "session/error.h"

namespace virelantix::binding {

// The module's exception classes, in the order of the module's `__all__`.
enum class ErrorClass {
  Error,
  ServiceError,
  AuthenticationError,
  ServiceTimeout,
  BundleError,
  IntegrityError,
  PolicyError,
  HookError,
};
inline constexpr int kErrorClassCount = 8;

// The class of a session failure: one per cause (SessionError::Cause).
ErrorClass classify(const session::SessionError& error);

// The module's state: one strong reference per exception class, and one to
// the TagType enum (types.h).
struct ModuleState {
  PyObject* errors[kErrorClassCount];
  PyObject* tag_type;
};

// Creates the exception classes into `state` and sets them on `module` (and
// appends their names to __all__ when `all` is given). False with the
// exception set; what was created stays in `state` for the module's clear.
bool add_error_classes(PyObject* module, ModuleState& state, PyObject* all);

// Makes the classes of the module of `definition` the ones that raise
// uses; the module is found through the interpreter (PyState_FindModule).
void use_error_module(PyModuleDef* definition);

// The state of the module of use_error_module's definition, found through
// the interpreter; nullptr when it is not reachable from this interpreter
// (nothing set).
ModuleState* module_state();

// The class (borrowed) to raise for `c`: RuntimeError when the module's
// state is not reachable from this interpreter.
PyObject* error_type(ErrorClass c);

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

  PyWrapperError(Kind kind, std::string message, ErrorClass error_class = ErrorClass::Error)
      : kind_(kind), error_class_(error_class), message_(std::move(message)) {}

  // A session failure: the message is the session error's debug form, the
  // class that of its cause.
  static PyWrapperError from_session(Kind kind, const session::SessionError& error) {
    return {kind, error.debug_string(), classify(error)};
  }

  Kind kind() const { return kind_; }
  ErrorClass error_class() const { return error_class_; }
  const std::string& message() const { return message_; }

  // "Failure while opening capsule: ", ...
  static std::string_view prefix(Kind kind);
  // The prefix followed by the message.
  std::string to_string() const;

  // Raises its class carrying the message alone; returns nullptr.
  PyObject* raise() const;

 private:
  Kind kind_;
  ErrorClass error_class_;
  std::string message_;
};

// Raises Error("internal error: " + what); returns nullptr.
PyObject* raise_internal(std::string_view what);

// Raises Error(bounded_message(text)); returns nullptr.
PyObject* raise_runtime(std::string_view text);

// Raises the class `c` with bounded_message(text); returns nullptr.
PyObject* raise_error(ErrorClass c, std::string_view text);

// `text` cut to session::kMessageLimit bytes plus the marker "... (N bytes
// in all)" when it is longer (base::utf8::clip): no message that the module
// raises grows with what it quotes.
std::string bounded_message(std::string_view text);

}  // namespace virelantix::binding
