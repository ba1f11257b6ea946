#pragma once

// The WebAssembly engine that compiles policy modules, and the limits under
// which a module runs. The runtime's own types stay out of this header: the
// engine and a compiled module are handles whose insides only the policy
// runtime's sources see (opawasm/wasm.h).

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "opawasm/error.h"

namespace virelantix::opawasm {

// The clock of evaluation deadlines and of the epoch ticker: the monotonic
// clock, as its own type so that a deadline is never compared with a reading
// of another clock. Tests move it on to stand for time that passed while the
// ticker was not scheduled, instead of waiting.
struct DeadlineClock {
  using rep = std::chrono::steady_clock::rep;
  using period = std::chrono::steady_clock::period;
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::time_point<DeadlineClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;
  // Moves the clock forward by `by` for the whole process; tests only.
  static void advance_for_testing(duration by) noexcept;
};

// Limits on downloaded policy code. Both are generous so that real policies
// never meet them; a runaway module fails with a clear error instead of
// hanging or exhausting the process.
struct Limits {
  // Budget of one evaluation (and of loading a module) in elapsed time on
  // the DeadlineClock, reading the module's result included. A module is
  // stopped at the first epoch tick after it runs out, and never before.
  std::chrono::milliseconds evaluation_deadline{std::chrono::seconds(10)};
  // The most bytes that the module's linear memory and its one table may
  // take together (the table gets at most a 64th of it).
  uint64_t max_memory_bytes = uint64_t{1} << 30;
};

// Interval of the shared epoch ticker: the epoch of every engine counts the
// whole ticks elapsed on the DeadlineClock, however late the ticker wakes.
inline constexpr std::chrono::milliseconds kEpochTick{5};

class Engine;

// A compiled policy module. Cheap to copy; copies share the compiled code,
// which any number of runtimes on any threads may instantiate.
class Module {
 public:
  struct Impl;

  // The runtime's serialised form of the compiled code, which
  // Engine::deserialize turns back into a module without compiling.
  Result<std::vector<uint8_t>> serialize() const;

 private:
  friend class Engine;
  friend const Impl& module_impl(const Module& module);
  explicit Module(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// A WebAssembly engine set up for policy modules: default settings, with
// epoch interruption on and multiple memories off. Thread-safe; meant to be shared by every runtime
// of a process or session.
//
// Fork: runtimes made before a fork() keep evaluating in the child (the
// deadline ticker restarts there). Only the first process that makes an
// engine compiles on the runtime's worker threads; an engine made in any
// other process (a forked child) compiles on the calling thread, and an
// engine inherited from the parent refuses to compile in the child.
class Engine {
 public:
  struct Impl;

  static Result<std::shared_ptr<Engine>> create();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Compiles a binary module (in the process that made the first engine the
  // runtime spreads the work over its own worker threads).
  Result<Module> compile(std::span<const uint8_t> wasm);
  // Compiles WebAssembly text; used for hand-written modules in tests.
  Result<Module> compile_wat(std::string_view wat);

  // A module from Module::serialize's bytes. Those bytes are native code
  // that runs as it is: give only bytes that this user's engine wrote and
  // that were authenticated since. The runtime refuses bytes made by another
  // version or under other settings.
  Result<Module> deserialize(std::span<const uint8_t> serialized);

  // Names the runtime's version, the machine and every setting that shapes
  // compiled code (the same for every engine of this build): serialised
  // modules are kept apart by it. Only [0-9a-z._-].
  static std::string_view code_fingerprint();

 private:
  // Fails in a process other than the one that made a parallel engine.
  Result<void> check_process() const;
  friend Impl& engine_impl(Engine& engine);
  explicit Engine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace virelantix::opawasm
