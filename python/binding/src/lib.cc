// The module's entry point: single-phase initialisation that registers the
// six classes, in this order, then the exception classes (errors.h) and the
// TagType enum (types.h), whose references the module's state holds, and
// __version__ (the version of pyproject.toml, given by the build as
// VIRELANTIX_VERSION).
//
// Because m_size is not -1, the interpreter runs the entry point again when the
// module is imported anew in the same process (after removal from
// sys.modules, or in a sub-interpreter); that second initialisation fails
// with ImportError. The once-only flag is kept only when an initialisation
// succeeds, so a failed first attempt (out of memory) does not poison a
// later import.

#include <atomic>
#include <iterator>

#include "errors.h"
#include "guard.h"
#include "py.h"
#include "session.h"
#include "types.h"

namespace virelantix::binding {
namespace {

std::atomic<bool> initialised{false};

ModuleState* state_of(PyObject* module) {
  return static_cast<ModuleState*>(PyModule_GetState(module));
}

int traverse_module(PyObject* module, visitproc visit, void* arg) {
  if (ModuleState* state = state_of(module)) {
    for (PyObject* error : state->errors) Py_VISIT(error);
    Py_VISIT(state->tag_type);
  }
  return 0;
}

int clear_module(PyObject* module) {
  if (ModuleState* state = state_of(module)) {
    for (PyObject*& error : state->errors) Py_CLEAR(error);
    Py_CLEAR(state->tag_type);
  }
  return 0;
}

void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "virelantix_engine",
    "Seal tables into encrypted capsules and read them back under the service's\n"
    "policies.\n\n"
    "A PySession authenticates to one domain of the data-protection service (the\n"
    "API key from VIRELANTIX_API_KEY, the service from VIRELANTIX_API_URL) and seals\n"
    "a table with encapsulate() into a bundle, as bytes or a file. open_capsule()\n"
    "opens a bundle into a PySessionCapsule, whose read_all() and\n"
    "read_all_with_tags() return the table as the read context's policies allow.\n\n"
    "A table is a list of PyColumnDefinition and rows of PyDataElement cells; PyTag\n"
    "tags a whole capsule or a column, PySpanTag a byte range of a cell, and\n"
    "TagType names a tag's value type. Every failure of the engine raises an\n"
    "Error, a RuntimeError, or one of its subclasses.",
    sizeof(ModuleState),  // zero-filled by the interpreter
    nullptr,
    nullptr,
    traverse_module,
    clear_module,
    free_module,
};

struct Registration {
  const char* name;
  ClassDef* def;
};

const Registration registrations[] = {
    {"PyTag", &py_tag_class},          {"PyColumnDefinition", &py_column_definition_class},
    {"PySpanTag", &py_span_tag_class}, {"PyDataElement", &py_data_element_class},
    {"PySession", &py_session_class},  {"PySessionCapsule", &py_session_capsule_class},
};

// Appends the name to __all__ (made an empty list when missing) and sets
// the module attribute of that name to the class.
bool register_class(PyObject* module, const Registration& r) {
  PyTypeObject* type = ensure_type(*r.def);
  if (!type) return false;
  PyRef all = steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  PyRef name = steal(PyUnicode_FromString(r.name));
  if (!name || PyList_Append(all.get(), name.get()) < 0) return false;
  return PyObject_SetAttr(module, name.get(), reinterpret_cast<PyObject*>(type)) == 0;
}

PyObject* initialise() {
  PyRef module = steal(PyModule_Create(&module_definition));
  if (!module) return nullptr;
  if (initialised.exchange(true)) {
    PyErr_SetString(PyExc_ImportError,
                    "virelantix_engine may be initialised only once per interpreter process");
    return nullptr;
  }
  for (const auto& r : registrations) {
    if (!register_class(module.get(), r)) {
      initialised.store(false);
      return nullptr;  // the module and everything set on it go with it
    }
  }
  PyRef all = steal(PyObject_GetAttrString(module.get(), "__all__"));
  if (!all || !add_error_classes(module.get(), *state_of(module.get()), all.get()) ||
      !add_tag_type_enum(module.get(), *state_of(module.get()), all.get())) {
    initialised.store(false);
    return nullptr;
  }
  if (PyModule_AddStringConstant(module.get(), "__version__", VIRELANTIX_VERSION) < 0) {
    initialised.store(false);
    return nullptr;
  }
  use_error_module(&module_definition);
  return module.release();
}

}  // namespace
}  // namespace virelantix::binding

PyMODINIT_FUNC PyInit_virelantix_engine(void) {
  return virelantix::binding::guard([] { return virelantix::binding::initialise(); });
}
