#include "classes.h"

#include <vector>

namespace virelantix::binding {

PyTypeObject* ensure_type(ClassDef& def) {
  if (def.type) return reinterpret_cast<PyTypeObject*>(def.type);
  std::vector<PyType_Slot> slots;
  for (PyType_Slot* s = def.slots; s->slot != 0; ++s) slots.push_back(*s);
  slots.push_back({Py_tp_doc, const_cast<char*>(def.doc)});
  slots.push_back({0, nullptr});
  PyType_Spec spec{def.qualified_name, def.basicsize, 0, Py_TPFLAGS_DEFAULT, slots.data()};
  PyObject* type = PyType_FromSpec(&spec);
  if (!type) {
    // Type creation can fail one of its allocations without setting an
    // exception; an import must never fail without one.
    if (!PyErr_Occurred()) PyErr_NoMemory();
    return nullptr;
  }
  def.type = type;  // the one reference, kept for the life of the process
  return reinterpret_cast<PyTypeObject*>(type);
}

PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined");
  return nullptr;
}

}  // namespace virelantix::binding
