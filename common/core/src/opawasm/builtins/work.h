#pragma once

// The budget of a built-in's own work. A built-in runs on the host while the
// module waits, outside the module's epoch deadline and outside its memory
// ceiling. A built-in whose work grows with its input checks the call's
// budget where that work grows:
//
//   VLX_TRY(work::step());          once per item, match or expansion step
//   VLX_TRY(work::step(weight));    a step that stands for much work (a key)
//   VLX_TRY(work::take(bytes));     bytes of output or state it builds up
//
// The call gate opens a work::Scope around every built-in call, with the
// evaluation's deadline and a byte budget: the memory ceiling less what the
// module's memory already takes, so that the module and the host's work
// together stay within the ceiling. Once either runs out the call's checks
// keep failing, and the gate fails the evaluation with the runtime's deadline
// or memory text whatever the built-in made of the error (some built-ins turn
// every failure into false or into an error object of their result).
//
// Bytes are counted, never given back: a call's budget covers everything it
// builds, which bounds its peak. Outside a scope (a family's own tests, or
// work that is not a policy's call) both checks always pass.
//
// A call holding many bytes sees the deadline a little early (by the time
// freeing them takes), so that it has given them back when the deadline
// comes.
//
// Cost: step() reads the clock once every kClockStride units of weight and
// take() once per kClockStride calls, so a check costs a counter in the
// common case. The state is per thread: a call runs on the thread that
// serves the module, from its first step to its result.

#include <chrono>
#include <cstdint>

#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::work {

inline constexpr uint64_t kClockStride = 64;

// What a built-in keeps per item of a container beside the item's own bytes
// (a node or slot of the container and of its JSON form); callers that count
// items add it to each item's size.
inline constexpr uint64_t kItemOverhead = 96;

enum class Exhausted { kNone, kDeadline, kMemory };

struct Budget {
  // Reads the deadline's clock, as time since that clock's epoch.
  using Clock = std::chrono::nanoseconds (*)() noexcept;
  Clock clock = nullptr;
  std::chrono::nanoseconds deadline{};
  uint64_t bytes = 0;
};

// The budget of one call on this thread, from construction to destruction.
// Scopes nest (the inner one rules until it ends).
class Scope {
 public:
  explicit Scope(const Budget& budget);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  // Which limit ran out first, if any.
  Exhausted exhausted() const { return exhausted_; }
  // Bytes counted so far.
  uint64_t taken() const { return taken_; }
  // The error that the checks give once a limit has run out.
  ChainedError failure() const;

 private:
  friend Result<void> step(uint64_t weight);
  friend Result<void> take(uint64_t bytes);
  Result<void> check_clock();

  Budget budget_;
  Scope* outer_;
  uint64_t weight_since_clock_ = 0;
  uint64_t taken_ = 0;
  Exhausted exhausted_ = Exhausted::kNone;
};

// One unit (or `weight` units) of work: fails once the deadline has passed.
Result<void> step(uint64_t weight = 1);
// `bytes` more kept by the call: fails once they pass the byte budget, or
// once the deadline has passed.
Result<void> take(uint64_t bytes);

}  // namespace virelantix::opawasm::builtins::work
