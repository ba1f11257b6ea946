/*
 * Keeps a per-thread chain of InterruptScopes linked through outer_. Each constructor makes itself
 * the innermost, each destructor restores the outer one, and check_interrupt asks only the
 * innermost.
 */
#include "session/interrupt.h"

#include <utility>

namespace virelantix::session {
namespace {

thread_local InterruptScope* current = nullptr;

}  // namespace

InterruptScope::InterruptScope(std::function<bool(bool)> should_stop)
    : should_stop_(std::move(should_stop)), outer_(current) {
  current = this;
}

InterruptScope::InterruptScope(std::function<bool()> should_stop)
    : InterruptScope(should_stop ? std::function<bool(bool)>(
                                       [f = std::move(should_stop)](bool) { return f(); })
                                 : std::function<bool(bool)>()) {}

InterruptScope::~InterruptScope() { current = outer_; }

SessionResult<void> check_interrupt(bool at_once) {
  // No scope or an empty function means keep going; only a yes becomes the interrupted error.
  if (current == nullptr || !current->should_stop_ || !current->should_stop_(at_once)) return {};
  return tl::unexpected(SessionError::error("interrupted"));
}

}  // namespace virelantix::session
