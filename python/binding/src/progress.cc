#include "progress.h"

namespace virelantix::binding {

bool Progress::report(Released& released, uint64_t done, std::optional<uint64_t> total) {
  if (!callable_) return true;
  if (reported_ && done == done_ && total == total_) return true;
  const bool last = total && done == *total;
  const auto now = std::chrono::steady_clock::now();
  if (reported_ && !last && now < next_) return true;
  reported_ = true;
  done_ = done;
  total_ = total;
  next_ = now + kProgressInterval;
  return released.with_lock([&] {
    PyRef args =
        steal(Py_BuildValue("(KN)", static_cast<unsigned long long>(done),
                            total ? PyLong_FromUnsignedLongLong(*total) : Py_NewRef(Py_None)));
    if (!args) return;
    PyRef result = steal(PyObject_Call(callable_.get(), args.get(), nullptr));
  });
}

bool from_py(PyObject* obj, Progress& out) {
  if (obj == nullptr || obj == Py_None) {
    out.callable_.reset();
    return true;
  }
  if (!PyCallable_Check(obj)) {
    PyRef name =
        steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
    if (name && PyUnicode_Check(name.get())) {
      PyErr_Format(PyExc_TypeError, "'%U' object is not callable", name.get());
    } else {
      PyErr_Clear();
      PyErr_SetString(PyExc_TypeError, "the object is not callable");
    }
    return false;
  }
  out.callable_ = hold(obj);
  return true;
}

}  // namespace virelantix::binding
