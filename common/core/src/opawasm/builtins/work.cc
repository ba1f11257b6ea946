#include "opawasm/builtins/work.h"

#include <string>

namespace virelantix::opawasm::builtins::work {
namespace {

thread_local Scope* t_current = nullptr;

}  // namespace

Scope::Scope(const Budget& budget) : budget_(budget), outer_(t_current) { t_current = this; }

Scope::~Scope() { t_current = outer_; }

ChainedError Scope::failure() const {
  if (exhausted_ == Exhausted::kDeadline)
    return ChainedError("the call ran past the evaluation's deadline");
  return ChainedError("the call needed more than the " + std::to_string(budget_.bytes) +
                      " bytes left under the memory limit");
}

Result<void> Scope::check_clock() {
  weight_since_clock_ = 0;
  // A call that stops still gives back what it holds before the evaluation
  // fails; freeing many small blocks takes up to a nanosecond per two bytes,
  // so the deadline is seen that much earlier.
  const auto release = std::chrono::nanoseconds(taken_ / 2);
  if (budget_.clock != nullptr && budget_.clock() + release >= budget_.deadline) {
    exhausted_ = Exhausted::kDeadline;
    return tl::unexpected(failure());
  }
  return {};
}

Result<void> step(uint64_t weight) {
  Scope* s = t_current;
  if (s == nullptr) return {};
  if (s->exhausted_ != Exhausted::kNone) return tl::unexpected(s->failure());
  s->weight_since_clock_ += weight;
  if (s->weight_since_clock_ < kClockStride) return {};
  return s->check_clock();
}

Result<void> take(uint64_t bytes) {
  Scope* s = t_current;
  if (s == nullptr) return {};
  if (s->exhausted_ != Exhausted::kNone) return tl::unexpected(s->failure());
  // taken_ never passes the budget, so the difference cannot wrap.
  if (bytes > s->budget_.bytes - s->taken_) {
    s->exhausted_ = Exhausted::kMemory;
    return tl::unexpected(s->failure());
  }
  s->taken_ += bytes;
  return step(1);
}

}  // namespace virelantix::opawasm::builtins::work
