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
  // The same with the interpreter lock held; false with the exception set.
  bool report_held(uint64_t done, uint64_t total);

 private:
  // Whether a report of (done, total) is due now; records it as made.
  bool due(uint64_t done, std::optional<uint64_t> total);
  // Calls the callable with (done, total); the lock is held.
  void call(uint64_t done, std::optional<uint64_t> total);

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
  session::InterruptScope interrupt(
      [&released](bool at_once) { return released.should_stop(at_once); });
  session::ProgressScope scope(
      [&](uint64_t done, uint64_t total) { return progress.report(released, done, total); });
  return work();
}

// without_lock(progress, work) for the first half of a call whose results
// are then built with the lock held (Building): the work's reports (done,
// total) reach the callable as (done / 2, total), so the last one is left
// to the build. `total` is set to the work's total rows as reported.
template <class F>
auto without_lock_first_half(Progress& progress, uint64_t& total, F&& work) {
  Released released;
  session::InterruptScope interrupt(
      [&released](bool at_once) { return released.should_stop(at_once); });
  session::ProgressScope scope([&](uint64_t done, uint64_t all) {
    total = all;
    return progress.report(released, done / 2, all);
  });
  return work();
}

// The second half of such a call: its Python results built with the lock
// held, `units` of them (rows) making up the call's last total - total / 2
// rows. Every kStepUnits units (step) pending signals are handled (a look
// at a flag when there are none) and progress is reported when due, so
// that Ctrl-C stops the build and the progress ends when it does (finish
// gives (total, total)).
//
// The cyclic garbage collector is paused for the scope and then put back
// as it was: building millions of container objects (lists, PySpanTags)
// would set it off again and again, each pass walking every object built
// so far, for most of the call's time.
class Building {
 public:
  Building(Progress& progress, uint64_t total, uint64_t units);
  ~Building();
  Building(const Building&) = delete;
  Building& operator=(const Building&) = delete;

  // Whether to go on with unit `units_done` (the units before it are
  // built); false with the exception set.
  bool step(uint64_t units_done) {
    if (units_done % kStepUnits != 0) return true;
    return check(units_done);
  }
  // The last report, once every unit is built; false with the exception set.
  bool finish();

 private:
  // Units built between two looks at the clock.
  static constexpr uint64_t kStepUnits = 256;
  bool check(uint64_t units_done);

  Progress& progress_;
  uint64_t total_;
  uint64_t units_;
  bool collector_was_on_;
};

// without_lock for work that reports by itself: `work` is given
// report(done, total) -> whether to go on, total nullopt while unknown.
template <class F>
auto without_lock_reporting(Progress& progress, F&& work) {
  Released released;
  session::InterruptScope interrupt(
      [&released](bool at_once) { return released.should_stop(at_once); });
  return work([&](uint64_t done, std::optional<uint64_t> total) {
    return progress.report(released, done, total);
  });
}

}  // namespace virelantix::binding
