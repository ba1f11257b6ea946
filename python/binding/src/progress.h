#pragma once

// The `progress` argument of the bulk calls: a callable that the call gives
// (done, total) in rows as its work goes on.
//
// It is called on the calling thread with the interpreter lock held,
// between batches of work that otherwise run with the lock released: the
// first report at once, later ones at most every kProgressInterval (the
// lock is not even asked for in between), and the last one, (total, total),
// always and once, before the call's point of no return (a bundle file is
// written only after it). A report equal to the one before is not repeated.
// An exception raised by the callable stops the work where an interrupt
// would stop it (session/progress.h), and the call raises that exception.
// The callable may use no object of the module (Released::with_lock).
//
// A call whose total is not known until its work ends (a write fed from
// an Arrow stream) reports (done, None) until then, and (total, total) last.
//
//   Progress progress;
//   if (!extract_argument("progress", a[i], progress)) return nullptr;
//   auto result = without_lock(progress, [&] { return work(); });
//   if (PyErr_Occurred()) return nullptr;

#include <chrono>
#include <cstdint>
#include <optional>

#include "py.h"
#include "released.h"
#include "session/progress.h"

namespace virelantix::binding {

inline constexpr std::chrono::milliseconds kProgressInterval{200};

class Progress {
 public:
  // Reports to the callable, if there is one; returns whether to go on.
  // A total of nullopt is given as None, and such a report is never the
  // last.
  bool report(Released& released, uint64_t done, std::optional<uint64_t> total);

 private:
  friend bool from_py(PyObject* obj, Progress& out);
  PyRef callable_;  // none: no reports
  bool reported_ = false;
  uint64_t done_ = 0;
  std::optional<uint64_t> total_;
  std::chrono::steady_clock::time_point next_{};
};

// Parameter kind "optional callable": None (or absent) or any callable;
// anything else is refused with TypeError "'<type>' object is not callable".
bool from_py(PyObject* obj, Progress& out);

// without_lock (released.h) that also reports the work's progress.
template <class F>
auto without_lock(Progress& progress, F&& work) {
  Released released;
  session::InterruptScope interrupt([&released] { return released.should_stop(); });
  session::ProgressScope scope(
      [&](uint64_t done, uint64_t total) { return progress.report(released, done, total); });
  return work();
}

// without_lock for work that reports by itself: `work` is given
// report(done, total) -> whether to go on, total nullopt while unknown.
template <class F>
auto without_lock_reporting(Progress& progress, F&& work) {
  Released released;
  session::InterruptScope interrupt([&released] { return released.should_stop(); });
  return work([&](uint64_t done, std::optional<uint64_t> total) {
    return progress.report(released, done, total);
  });
}

}  // namespace virelantix::binding
