#pragma once

// The one include of the interpreter's headers. The module is built against
// the stable ABI of CPython 3.10 (Py_LIMITED_API is set by the build), so
// one build loads on 3.10 and every later interpreter, and the compiler
// refuses any interface that 3.10 does not have.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

namespace virelantix::binding {

struct DecRef {
  void operator()(PyObject* o) const noexcept { Py_DECREF(o); }
};

// The owner of one strong reference. Borrowed references stay raw pointers;
// release() hands a new reference back to the interpreter.
using PyRef = std::unique_ptr<PyObject, DecRef>;

// Takes over a new reference (or nothing, when a call failed).
inline PyRef steal(PyObject* o) { return PyRef(o); }

// A new reference to a borrowed object, for as long as the caller uses it.
inline PyRef hold(PyObject* o) {
  Py_INCREF(o);
  return PyRef(o);
}

}  // namespace virelantix::binding
