/*
 * Tracks how many rows of one operation are done, per thread. A ProgressScope makes itself the
 * thread's current scope, and each ProgressWindow makes itself that scope's innermost window. A
 * window maps its own units onto the operation's rows through the window around it, and
 * report_rows turns a unit count into rows through the innermost window before calling the scope's
 * callback. Destructors put back the saved outer pointers, so scopes and windows must end in the
 * reverse order of their creation.
 */
#include "session/progress.h"

#include <algorithm>
#include <utility>

namespace virelantix::session {
namespace {

// The innermost live scope on this thread, or null when there is none.
thread_local ProgressScope* current = nullptr;

// a * b / c without overflow, for a <= c (rows never reach 2^64, but the
// product of two counts may).
uint64_t scale(uint64_t a, uint64_t b, uint64_t c) {
  // With zero units, any count maps to the full width, so an empty window reports as finished.
  if (c == 0) return b;
  return static_cast<uint64_t>(static_cast<unsigned __int128>(std::min(a, c)) * b / c);
}

}  // namespace

ProgressScope::ProgressScope(std::function<bool(uint64_t, uint64_t)> report)
    : report_(std::move(report)), outer_(current) {
  current = this;
}

ProgressScope::~ProgressScope() { current = outer_; }

ProgressWindow::ProgressWindow(uint64_t first, uint64_t width, uint64_t units)
    : scope_(current), units_(units) {
  if (scope_ == nullptr) return;
  outer_ = scope_->window_;
  if (outer_ == nullptr) {
    first_ = 0;
    width_ = width;
    total_ = width;
  } else {
    // first and width are in the outer window's units.
    first_ = outer_->at(first);
    // The width comes from mapping both ends through the outer window. For example, hook(20, 20,
    // 40) inside run(0, 40, 40) gets first 20 and width 20, so a report of 20 gives 20 + 20*20/40
    // = 30.
    width_ = outer_->at(first + width) - first_;
    total_ = outer_->total_;
  }
  scope_->window_ = this;
}

ProgressWindow::~ProgressWindow() {
  if (scope_ != nullptr) scope_->window_ = outer_;
}

uint64_t ProgressWindow::at(uint64_t units_done) const {
  return first_ + scale(units_done, width_, units_);
}

SessionResult<void> report_rows(uint64_t units_done) {
  ProgressScope* scope = current;
  if (scope == nullptr || scope->window_ == nullptr || !scope->report_) return {};
  const ProgressWindow& window = *scope->window_;
  // The result is clamped to the total and only ever rises, so a report of 3 after 100 still
  // reports 100.
  scope->done_ = std::max(scope->done_, std::min(window.at(units_done), window.total_));
  if (scope->report_(scope->done_, window.total_)) return {};
  return tl::unexpected(SessionError::error("interrupted"));
}

}  // namespace virelantix::session
