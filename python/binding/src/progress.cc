/*
 * Throttles progress reports to an optional Python callable. due() drops repeats and spaces
 * reports by kProgressInterval, call() invokes the callable, and report() or report_held() run it
 * without or with the lock held. Building maps a lock-held build onto the second half of the
 * total.
 */
#include "progress.h"

namespace virelantix::binding {

bool Progress::due(uint64_t done, std::optional<uint64_t> total) {
  if (!callable_) return false;
  // A repeated (done, total) is never reported again, even when the interval has passed.
  if (reported_ && done == done_ && total == total_) return false;
  const bool last = total && done == *total;
  const auto now = std::chrono::steady_clock::now();
  // A report with done equal to total skips the interval wait, so the final one always goes out.
  if (reported_ && !last && now < next_) return false;
  reported_ = true;
  done_ = done;
  total_ = total;
  next_ = now + kProgressInterval;
  return true;
}

void Progress::call(uint64_t done, std::optional<uint64_t> total) {
  PyRef args =
      steal(Py_BuildValue("(KN)", static_cast<unsigned long long>(done),
                          total ? PyLong_FromUnsignedLongLong(*total) : Py_NewRef(Py_None)));
  if (!args) return;
  // The result is dropped; an exception the callable raised stays set, and with_lock or
  // report_held reads it as the signal to stop.
  PyRef result = steal(PyObject_Call(callable_.get(), args.get(), nullptr));
}

bool Progress::report(Released& released, uint64_t done, std::optional<uint64_t> total) {
  if (!due(done, total)) return true;
  return released.with_lock([&] { call(done, total); });
}

bool Progress::report_held(uint64_t done, uint64_t total) {
  if (!due(done, total)) return true;
  Released::CallingBack calling;
  call(done, total);
  return !PyErr_Occurred();
}

Building::Building(Progress& progress, uint64_t total, uint64_t units)
    : progress_(progress),
      total_(total),
      units_(units),
      collector_was_on_(PyGC_Disable() == 1) {}

Building::~Building() {
  if (collector_was_on_) PyGC_Enable();
}

bool Building::check(uint64_t units_done) {
  {
    Released::CallingBack calling;  // a handler may use no object of the module either
    if (PyErr_CheckSignals() < 0) return false;
  }
  // Example: total 1000, units 10, units_done 5 gives half 500 and built 5*500/10 = 250, so 750 is
  // reported. The 128-bit product keeps the multiplication from overflowing.
  const uint64_t half = total_ / 2;
  const uint64_t built =
      units_ == 0 ? 0
                  : static_cast<uint64_t>(static_cast<unsigned __int128>(units_done) *
                                          (total_ - half) / units_);
  // Never the last report: that one is finish's.
  return progress_.report_held(std::min(half + built, total_ > 0 ? total_ - 1 : 0), total_);
}

bool Building::finish() { return progress_.report_held(total_, total_); }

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
      // Clears the error from the failed __qualname__ lookup before setting the TypeError.
      PyErr_Clear();
      PyErr_SetString(PyExc_TypeError, "the object is not callable");
    }
    return false;
  }
  out.callable_ = hold(obj);
  return true;
}

}  // namespace virelantix::binding
