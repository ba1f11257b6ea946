#pragma once

// Progress of one bulk operation in rows, for a caller that shows it (the
// Python binding's `progress` callable). Beside interrupt.h and asked at the
// same points: between batches of rows (kInterruptRows) and after each
// stage of a row range.
//
// The caller installs a ProgressScope on its thread for one operation. The
// operation says which rows a stage covers with nested ProgressWindows: the
// outermost window's width is the operation's total; an inner window maps
// its own count of done units linearly onto a range of the outer one (a
// write's hook h of H covers the h-th H-th of its capsule's rows). Reports
// go to the scope as (done, total) in rows; the scope may say stop, and the
// operation then fails with SessionError::error("interrupted") at a point
// where nothing is half done, as for an interrupt. Without a scope, or
// outside every window, reports do nothing.
//
// Per thread, like InterruptScope: reports are made and delivered on the
// thread that installed the scope, so the report may take that thread's
// caller's locks (the interpreter lock). Worker threads of an operation
// report nothing.

#include <cstdint>
#include <functional>

#include "session/error.h"

namespace virelantix::session {

class ProgressScope {
 public:
  // `report(done, total)` returns whether to go on; asked from this thread
  // only, with done never decreasing, until the scope ends.
  explicit ProgressScope(std::function<bool(uint64_t done, uint64_t total)> report);
  ~ProgressScope();
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;

 private:
  std::function<bool(uint64_t, uint64_t)> report_;
  ProgressScope* outer_;
  class ProgressWindow* window_ = nullptr;  // the innermost window
  uint64_t done_ = 0;
  friend class ProgressWindow;
  friend SessionResult<void> report_rows(uint64_t);
};

class ProgressWindow {
 public:
  // Units 0..`units` of the work inside cover [first, first + width) of
  // the enclosing window's units; without an enclosing window, `first` is 0
  // and `width` the operation's total rows.
  ProgressWindow(uint64_t first, uint64_t width, uint64_t units);
  ~ProgressWindow();
  ProgressWindow(const ProgressWindow&) = delete;
  ProgressWindow& operator=(const ProgressWindow&) = delete;

 private:
  uint64_t at(uint64_t units_done) const;  // in the operation's rows

  ProgressScope* scope_;
  ProgressWindow* outer_ = nullptr;
  uint64_t first_ = 0;  // in the operation's rows
  uint64_t width_ = 0;
  uint64_t units_ = 0;
  uint64_t total_ = 0;
  friend SessionResult<void> report_rows(uint64_t);
};

// Reports that `units_done` units of the innermost window are done. Fails
// with SessionError::error("interrupted") when the scope says stop.
SessionResult<void> report_rows(uint64_t units_done);

}  // namespace virelantix::session
