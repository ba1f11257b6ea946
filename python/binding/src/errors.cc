#include "errors.h"

#include <nlohmann/json.hpp>
#include <string>

#include "base/utf8.h"

namespace virelantix::binding {
namespace {

using SessionKind = session::SessionError::Kind;

bool starts_with(const std::string& text, std::string_view prefix) {
  return std::string_view(text).starts_with(prefix);
}

// One row of the classing table: a session failure of `kind` whose message
// begins with `prefix` is raised as `error_class`. The first matching row
// wins; a failure that matches none is a plain Error.
struct Rule {
  SessionKind kind;
  std::string_view prefix;
  ErrorClass error_class;
};

constexpr Rule kRules[] = {
    // The service's answers and the calls to it.
    {SessionKind::APIError, "Domain auth error", ErrorClass::AuthenticationError},
    {SessionKind::APIError, "failed to invoke hook", ErrorClass::HookError},
    {SessionKind::OPAError, "failed to create capsule", ErrorClass::ServiceError},
    {SessionKind::OPAError, "failed to log access operation", ErrorClass::ServiceError},
    {SessionKind::Error, "invoke seal error", ErrorClass::ServiceError},
    // Bundles and bundle files.
    {SessionKind::CapsuleError, "Failed to unseal capsule", ErrorClass::IntegrityError},
    {SessionKind::CapsuleError, "Failed to read extras capsule", ErrorClass::BundleError},
    {SessionKind::CapsuleError, "Failed to encode bundle", ErrorClass::BundleError},
    {SessionKind::CapsuleError, "Failed to save bundle to file", ErrorClass::BundleError},
    {SessionKind::CapsuleError, "Failed to convert header to CBOR", ErrorClass::BundleError},
    {SessionKind::CapsuleError, "no column item at index", ErrorClass::BundleError},
    {SessionKind::CapsuleError, "capsule ", ErrorClass::BundleError},  // columns unlike the first
    // Policies and refused capsules.
    {SessionKind::CapsuleError, "policy denied access", ErrorClass::PolicyError},
    {SessionKind::CapsuleError, "No capsules were unsealed", ErrorClass::PolicyError},
    // Hooks: their input, their answers and the spans they return.
    {SessionKind::CapsuleError, "hook input error", ErrorClass::HookError},
    {SessionKind::OPAError, "failed to apply hook answer", ErrorClass::HookError},
    {SessionKind::OPAError, "failed to convert hook span tag", ErrorClass::HookError},
    {SessionKind::Error, "failed to convert rune index", ErrorClass::HookError},
    {SessionKind::Error, "span tag rune byte index", ErrorClass::HookError},
    {SessionKind::Error, "failed to convert to UTF-8", ErrorClass::HookError},
};

// The names and docstrings of the classes, in ErrorClass order; the base of
// each is given by index (-1: RuntimeError).
struct ClassSpec {
  const char* qualified_name;
  const char* doc;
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

PyModuleDef* error_module = nullptr;

// Whether the service refused to open a capsule because of the key data
// the bundle carries: a 400 whose body is the invalid-request record
// ({"field", "message"}, or the array of the two) naming one of the open request's two fields,
// "encryptedDek" or "keyID", both copied from the capsule's header. Only
// an altered (or foreign) header gives that answer; every other refusal,
// 5xx, 401 or 429 stays a service failure.
bool refuses_bundle_key(const std::string& message) {
  constexpr std::string_view kPrefix = "open request failed (400 Bad Request): ";
  if (!std::string_view(message).starts_with(kPrefix)) return false;
  // A body the session cut is no record (its marker follows the cut).
  const auto body = nlohmann::json::parse(message.begin() + kPrefix.size(), message.end(),
                                          nullptr, /*allow_exceptions=*/false);
  // The record as an object, or as the array of its two fields in order.
  const nlohmann::json* field = nullptr;
  const nlohmann::json* text = nullptr;
  if (body.is_object()) {
    const auto f = body.find("field");
    const auto m = body.find("message");
    if (f == body.end() || m == body.end()) return false;
    field = &*f;
    text = &*m;
  } else if (body.is_array() && body.size() == 2) {
    field = &body[0];
    text = &body[1];
  } else {
    return false;
  }
  return field->is_string() && text->is_string() &&
         (*field == "encryptedDek" || *field == "keyID");
}

}  // namespace

ErrorClass classify(const session::SessionError& error) {
  const std::string& message = error.message();
  switch (error.kind()) {
    case SessionKind::Status401:
      return ErrorClass::AuthenticationError;
    case SessionKind::Status400:
    case SessionKind::Status404:
    case SessionKind::Status429:
    case SessionKind::Base64Error:  // keys and policy bundles as the service sent them
    case SessionKind::CBORError:
      return ErrorClass::ServiceError;
    case SessionKind::StreamReadFailure:
      return ErrorClass::BundleError;
    default:
      break;
  }
  // Every limited service call reports "<limit name> timed out".
  if (error.kind() == SessionKind::OPAError && std::string_view(message).ends_with(" timed out")) {
    return ErrorClass::ServiceTimeout;
  }
  if (error.kind() == SessionKind::APIError && refuses_bundle_key(message)) {
    return ErrorClass::IntegrityError;
  }
  for (const Rule& rule : kRules) {
    if (rule.kind == error.kind() && starts_with(message, rule.prefix)) return rule.error_class;
  }
  switch (error.kind()) {
    case SessionKind::APIError:
      return ErrorClass::ServiceError;
    case SessionKind::OPAError:  // the policy engine: loading, evaluating, its output
      return ErrorClass::PolicyError;
    default:
      return ErrorClass::Error;
  }
}

bool add_error_classes(PyObject* module, ModuleState& state, PyObject* all) {
  for (int i = 0; i < kErrorClassCount; ++i) {
    const ClassSpec& spec = kClasses[i];
    PyObject* base = spec.base < 0 ? PyExc_RuntimeError : state.errors[spec.base];
    state.errors[i] = PyErr_NewExceptionWithDoc(spec.qualified_name, spec.doc, base, nullptr);
    if (!state.errors[i]) return false;
    const char* name = spec.qualified_name + std::string_view("virelantix_engine.").size();
    if (all) {
      PyRef text = steal(PyUnicode_FromString(name));
      if (!text || PyList_Append(all, text.get()) < 0) return false;
    }
    if (PyObject_SetAttrString(module, name, state.errors[i]) < 0) return false;
  }
  return true;
}

void use_error_module(PyModuleDef* definition) { error_module = definition; }

ModuleState* module_state() {
  if (!error_module) return nullptr;
  PyObject* module = PyState_FindModule(error_module);  // borrowed
  if (!module) return nullptr;
  return static_cast<ModuleState*>(PyModule_GetState(module));
}

PyObject* error_type(ErrorClass c) {
  ModuleState* state = module_state();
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
  return "";
}

std::string PyWrapperError::to_string() const {
  std::string out(prefix(kind_));
  out += message_;
  return out;
}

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
  if (message) PyErr_SetObject(error_type(c), message.get());
  return nullptr;
}

PyObject* raise_internal(std::string_view what) {
  std::string text = "internal error: ";
  text += what;
  return raise_runtime(text);
}

}  // namespace virelantix::binding
