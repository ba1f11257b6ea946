#pragma once

// Python classes over C++ values: the object layout, lazy creation of the
// type objects, allocation and deallocation, and attribute accessors built
// from member pointers.
//
// Every class is a heap type named "virelantix_engine.<Class>", cannot be subclassed
// (no Py_TPFLAGS_BASETYPE), has no instance __dict__ and no weak-reference
// slot, and is not tracked by the garbage collector: its objects hold C++
// values only, never references to Python objects.

#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "args.h"
#include "guard.h"
#include "py.h"

namespace virelantix::binding {

// The instance layout: the object header followed by the C++ value.
template <class T>
struct Object {
  PyObject_HEAD T value;
};

template <class T>
T& value_of(PyObject* self) {
  return reinterpret_cast<Object<T>*>(self)->value;
}

struct ClassDef {
  const char* qualified_name;  // "virelantix_engine.PyTag"
  // The type's internal documentation: for a class with a constructor, its
  // name, text signature, "\n--\n\n" and the docstring, so that the
  // interpreter shows __text_signature__ and __doc__ separately.
  const char* doc;
  int basicsize;
  PyType_Slot* slots;        // without Py_tp_doc, which is added here; ends with {0, nullptr}
  PyObject* type = nullptr;  // created on first use and kept for the process
};

// The class's type object (borrowed), created on first use; nullptr with
// the exception set when creation fails.
PyTypeObject* ensure_type(ClassDef& def);

// The stub constructor of a class without one: TypeError "No constructor
// defined".
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// A new instance of `def`'s class holding `value`; nullptr with the
// exception set.
template <class T>
PyObject* new_object(ClassDef& def, T value) {
  PyTypeObject* type = ensure_type(def);
  if (!type) return nullptr;
  PyObject* self = PyType_GenericAlloc(type, 0);
  if (!self) return nullptr;
  new (&value_of<T>(self)) T(std::move(value));
  return self;
}

// The instance of an already allocated object (from tp_new).
template <class T>
PyObject* init_object(PyTypeObject* type, T value) {
  PyObject* self = PyType_GenericAlloc(type, 0);
  if (!self) return nullptr;
  new (&value_of<T>(self)) T(std::move(value));
  return self;
}

template <class T>
void dealloc_object(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  guard_dealloc(self, [&] { value_of<T>(self).~T(); });
  auto free_memory = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_memory(self);
  Py_DECREF(type);  // instances of heap types hold a reference to their type
}

// Whether `obj` is an instance of `def`'s class. False (and nothing set)
// when the class has not been created yet: then no instance can exist.
inline bool is_instance(PyObject* obj, const ClassDef& def) {
  return def.type != nullptr && PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(def.type));
}

// Attribute accessors of one field. Reading builds a fresh Python value
// from a copy; assigning converts first and replaces the field only on
// success, so a failed assignment leaves the object unchanged, and its
// failure carries the note "in attribute '<name>'". Deleting fails with
// AttributeError "can't delete attribute". The closure is the field's name.
template <class T, auto Member>
PyObject* get_field(PyObject* self, void*) {
  return guard([&]() -> PyObject* { return to_py(value_of<T>(self).*Member); });
}

template <class T, auto Member>
int set_field(PyObject* self, PyObject* value, void* name) {
  return guard([&]() -> int {
    if (value == nullptr) {
      PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
      return -1;
    }
    std::remove_cvref_t<decltype(value_of<T>(self).*Member)> field{};
    if (!from_py(value, field)) {
      add_note(std::string("in attribute '") + static_cast<const char*>(name) + "'");
      return -1;
    }
    value_of<T>(self).*Member = std::move(field);
    return 0;
  });
}

template <class T, auto Member>
constexpr PyGetSetDef field(const char* name, const char* doc) {
  return PyGetSetDef{name, &get_field<T, Member>, &set_field<T, Member>, doc,
                     const_cast<char*>(name)};
}

}  // namespace virelantix::binding
