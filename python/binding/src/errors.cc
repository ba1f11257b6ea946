/*
 * Maps session failures to the module's Python exception classes, creates those classes in the
 * module's state when the module is set up, and raises them with clipped UTF-8 messages.
 * add_error_classes builds the classes in table order, so each class's base, given by index,
 * already exists when the class is made. use_error_module records the module definition, which
 * lets module_state and error_type find the classes through the interpreter later; when they
 * cannot be reached, RuntimeError is used instead. Every raise helper sets the exception and
 * returns nullptr, so an entry point can return its result directly.
 */
#include "errors.h"

#include <string>

#include "base/utf8.h"

namespace virelantix::binding {
namespace {

// The names and docstrings of the classes, in ErrorClass order; the base of
// each is given by index (-1: RuntimeError).
struct ClassSpec {
  const char* qualified_name;
  const char* doc;
  // Index into kClasses of the base class; it must be lower than the entry's own index, because
  // classes are created in order.
  int base;
};

constexpr ClassSpec kClasses[kErrorClassCount] = {
    {"virelantix_engine.Error",
     "Base class of every failure of the engine (a RuntimeError); str() is the message.", -1},
    {"virelantix_engine.ServiceError",
     "The service refused a request, failed, could not be reached or answered badly.", 0},
    {"virelantix_engine.AuthenticationError", "The service refused the API key.", 1},
    {"virelantix_engine.ServiceTimeout", "A call to the service ran out of time.", 1},
    {"virelantix_engine.BundleError",
     "A bundle or bundle file is malformed or truncated, or cannot be read or written.", 0},
    {"virelantix_engine.IntegrityError",
     "A capsule failed to decrypt, or the service refused the wrapped data key that its\n"
     "bundle carries: its bytes or its key are not the ones it was sealed with.",
     0},
    {"virelantix_engine.PolicyError",
     "A policy failed to load or evaluate, or access to a capsule was refused.", 0},
    {"virelantix_engine.HookError", "A tagging hook failed or returned an unusable answer.", 0},
};

// Stays nullptr until use_error_module runs; until then every lookup falls back to RuntimeError.
PyModuleDef* error_module = nullptr;

}  // namespace

ErrorClass classify(const session::SessionError& error) {
  using Cause = session::SessionError::Cause;
  switch (error.cause()) {
    case Cause::Other:
      return ErrorClass::Error;
    case Cause::Service:
      return ErrorClass::ServiceError;
    case Cause::Authentication:
      return ErrorClass::AuthenticationError;
    case Cause::ServiceTimeout:
      return ErrorClass::ServiceTimeout;
    case Cause::Bundle:
      return ErrorClass::BundleError;
    case Cause::Integrity:
      return ErrorClass::IntegrityError;
    case Cause::Policy:
      return ErrorClass::PolicyError;
    case Cause::Hook:
      return ErrorClass::HookError;
  }
  // Reached only for a cause value outside the listed enumerators.
  return ErrorClass::Error;
}

bool add_error_classes(PyObject* module, ModuleState& state, PyObject* all) {
  for (int i = 0; i < kErrorClassCount; ++i) {
    const ClassSpec& spec = kClasses[i];
    // For example, AuthenticationError has base 1, so its base is the ServiceError object created
    // on the second pass.
    PyObject* base = spec.base < 0 ? PyExc_RuntimeError : state.errors[spec.base];
    state.errors[i] = PyErr_NewExceptionWithDoc(spec.qualified_name, spec.doc, base, nullptr);
    if (!state.errors[i]) return false;
    // Strips the module prefix, so "virelantix_engine.HookError" becomes "HookError" for __all__
    // and for the attribute.
    const char* name = spec.qualified_name + std::string_view("virelantix_engine.").size();
    if (all) {
      PyRef text = steal(PyUnicode_FromString(name));
      // Returning early leaves the classes already created in state, where the module's clear
      // releases them.
      if (!text || PyList_Append(all, text.get()) < 0) return false;
    }
    if (PyObject_SetAttrString(module, name, state.errors[i]) < 0) return false;
  }
  return true;
}

void use_error_module(PyModuleDef* definition) { error_module = definition; }

ModuleState* module_state() {
  if (!error_module) return nullptr;
  // The reference is borrowed, so it is not released here.
  PyObject* module = PyState_FindModule(error_module);  // borrowed
  if (!module) return nullptr;
  return static_cast<ModuleState*>(PyModule_GetState(module));
}

PyObject* error_type(ErrorClass c) {
  ModuleState* state = module_state();
  // The enum value indexes errors[] directly, so ErrorClass order must match kClasses.
  PyObject* type = state ? state->errors[static_cast<int>(c)] : nullptr;
  return type ? type : PyExc_RuntimeError;
}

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
  // Reached only for a value outside Kind; it gives an empty prefix.
  return "";
}

std::string PyWrapperError::to_string() const {
  std::string out(prefix(kind_));
  out += message_;
  return out;
}

// The Python exception carries the message without the kind's prefix, unlike to_string.
PyObject* PyWrapperError::raise() const { return raise_error(error_class_, message_); }

std::string bounded_message(std::string_view text) {
  return base::utf8::clip(text, session::kMessageLimit);
}

PyObject* raise_runtime(std::string_view text) { return raise_error(ErrorClass::Error, text); }

PyObject* raise_error(ErrorClass c, std::string_view text) {
  // Session messages are valid UTF-8 (SessionError makes them so); a
  // replacement keeps a stray byte from turning into a decoding error.
  const std::string bounded = bounded_message(text);
  PyRef message = steal(
      PyUnicode_DecodeUTF8(bounded.data(), static_cast<Py_ssize_t>(bounded.size()), "replace"));
  // If decoding fails, the exception from that failure stays set in place of the requested class.
  if (message) PyErr_SetObject(error_type(c), message.get());
  return nullptr;
}

PyObject* raise_internal(std::string_view what) {
  // Goes through raise_runtime, so the combined text is also clipped to the message limit.
  std::string text = "internal error: ";
  text += what;
  return raise_runtime(text);
}

}  // namespace virelantix::binding
