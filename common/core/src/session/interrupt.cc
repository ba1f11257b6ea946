#include "session/interrupt.h"

#include <utility>

namespace virelantix::session {
namespace {

thread_local InterruptScope* current = nullptr;

}  // namespace

InterruptScope::InterruptScope(std::function<bool()> should_stop)
    : should_stop_(std::move(should_stop)), outer_(current) {
  current = this;
}

InterruptScope::~InterruptScope() { current = outer_; }

SessionResult<void> check_interrupt() {
  if (current == nullptr || !current->should_stop_ || !current->should_stop_()) return {};
  return tl::unexpected(SessionError::error("interrupted"));
}

}  // namespace virelantix::session
