#include "errors.h"

#include <string>

#include "base/utf8.h"

namespace virelantix::binding {

std::string_view PyWrapperError::prefix(Kind kind) {
  switch (kind) {
    case Kind::SessionHandlingFailure:
      return "Failure during handling of session: ";
    case Kind::RowCountMismatch:
      return "Row counts differ between arguments: ";
    case Kind::ColumnCountMismatch:
      return "Column definitions count does not match data columns count: ";
    case Kind::ColumnLengthInconsistency:
      return "Column length inconsistency in data: ";
    case Kind::SpanTagCountMismatch:
      return "Span tag count inconsistent with span count: ";
    case Kind::IncorrectSpanInfo:
      return "Incorrect span information: ";
    case Kind::CapsuleOpenFailure:
      return "Failure while opening capsule: ";
    case Kind::CapsuleReadFailure:
      return "Failure while reading capsule: ";
    case Kind::EncapsulationFailure:
      return "Failure while encapsulating capsule: ";
    case Kind::SessionCreationFailure:
      return "Failure while creating session: ";
  }
  return "";
}

std::string PyWrapperError::to_string() const {
  std::string out(prefix(kind_));
  out += message_;
  return out;
}

PyObject* PyWrapperError::raise() const { return raise_runtime(message_); }

std::string bounded_message(std::string_view text) {
  return base::utf8::clip(text, session::kMessageLimit);
}

PyObject* raise_runtime(std::string_view text) {
  // Session messages are valid UTF-8 (SessionError makes them so); a
  // replacement keeps a stray byte from turning into a decoding error.
  const std::string bounded = bounded_message(text);
  PyRef message = steal(
      PyUnicode_DecodeUTF8(bounded.data(), static_cast<Py_ssize_t>(bounded.size()), "replace"));
  if (message) PyErr_SetObject(PyExc_RuntimeError, message.get());
  return nullptr;
}

PyObject* raise_internal(std::string_view what) {
  std::string text = "internal error: ";
  text += what;
  return raise_runtime(text);
}

}  // namespace virelantix::binding
