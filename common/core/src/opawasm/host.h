#pragma once

// Host-side state of one policy instance: the module's memory, its built-in
// table with the evaluation context, the limits, and the error that a host
// function raised while the module ran. Also the one way the host calls into
// the module. Included by the policy runtime's sources only.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "opawasm/builtins/traits.h"
#include "opawasm/context.h"
#include "opawasm/engine.h"
#include "opawasm/error.h"
#include "opawasm/memory.h"
#include "opawasm/types.h"
#include "opawasm/wasm.h"

namespace virelantix::opawasm::policy {

class HostState;

// The built-in table of one loaded module, with its evaluation context behind
// a mutex. The mutex is held for the whole of each built-in call and while an
// evaluation starts, and never while the module itself runs.
class LoadedBuiltins {
 public:
  using BuiltinPtr = std::unique_ptr<builtins::Builtin<DefaultContext>>;

  // Resolves every name of the module's built-in map; the first unknown name
  // fails the whole table with "unknown builtin".
  static Result<std::unique_ptr<LoadedBuiltins>> from_map(
      const std::map<std::string, BuiltinId>& names, DefaultContext context);

  // Empties the context's value cache and stamps the evaluation's start.
  void evaluation_start();

  // Serves one "opa_builtinN" call: dumps the N argument values to JSON
  // through the module, runs the built-in under the context lock, and has the
  // module parse the result. Returns the module address of the parsed result,
  // or 0 when the result is undefined.
  Result<int32_t> builtin(HostState& state, wasmtime::Caller& caller, BuiltinId id,
                          std::span<const int32_t> args);

  const std::unordered_map<BuiltinId, std::pair<std::string, BuiltinPtr>>& table() const {
    return builtins_;
  }

  // Runs `f` with the context locked.
  template <class F>
  auto with_context(F&& f) {
    std::lock_guard lock(mutex_);
    return f(context_);
  }

 private:
  std::unordered_map<BuiltinId, std::pair<std::string, BuiltinPtr>> builtins_;
  std::mutex mutex_;
  DefaultContext context_;
};

// Host-side state shared by a runtime and its host functions: the module's
// memory, the set-once built-in table, the limits, and the error that a host
// function raised while the module ran (returned in place of the trap).
class HostState {
 public:
  Limits limits;
  // The part of limits.max_memory_bytes that the linear memory may take.
  uint64_t memory_budget = 0;
  std::optional<wasmtime::Memory> memory;
  std::shared_ptr<LoadedBuiltins> builtins;  // set once, after resolution
  // The exchange handles of this state's instance, resolved and type-checked
  // once when the instance is complete. A built-in call always comes from
  // that same instance, so the call gate uses them instead of looking the
  // exports up through the caller on every call; only a call made while the
  // instance is still being set up looks them up.
  std::optional<Exchange> exchange;
  std::optional<ChainedError> host_error;
  // Set when a call into the module fails: its state may be inconsistent.
  bool damaged = false;
  // When the current evaluation's budget runs out. The module is stopped by
  // the deadline callback at the first epoch tick past it; the host's own
  // work (reading the result) checks it itself.
  DeadlineClock::time_point deadline_at{};
  // Set when the deadline callback stopped the module.
  bool deadline_passed = false;

  // Returns `err` from a host function: kept here, the module gets a trap.
  wasmtime::Trap raise(ChainedError err) {
    host_error = std::move(err);
    return wasmtime::Trap("host function failed");
  }

  // The error of a failed call into the module: the host's own error when a
  // host function stopped it, a clear text for an expired deadline, else the
  // runtime's report.
  ChainedError failure(const wasmtime::TrapError& e);

  // "policy evaluation exceeded its deadline of N ms", over `cause`.
  ChainedError deadline_error(ChainedError cause) const {
    return std::move(cause).context("policy evaluation exceeded its deadline of " +
                                    std::to_string(limits.evaluation_deadline.count()) + " ms");
  }

  std::string memory_limit_text() const {
    return "policy memory limit of " + std::to_string(limits.max_memory_bytes) + " bytes exceeded";
  }

  // Sets deadline_at one evaluation budget from now, and the module's epoch
  // deadline to the tick at which the budget would end if the epoch were not
  // behind the clock.
  void arm_deadline(wasmtime::Store::Context cx);
};

// Makes `state` decide, whenever the module in `store` reaches its epoch
// deadline, whether it is stopped: only once deadline_at has passed on the
// clock; before that it runs on until the tick at which the rest of its
// budget ends. The state must outlive every call into the store.
void watch_deadline(wasmtime::Store& store, HostState& state);

// One call into the module through a typed handle.
template <class H>
Result<typename H::Results> call(HostState& st, wasmtime::Store::Context cx, const H& h,
                                 typename H::Params params) {
  st.host_error.reset();
  auto r = h.typed_func().call(cx, std::move(params));
  if (!r) return tl::unexpected(st.failure(r.err()));
  return r.ok();
}

// Defines the host imports under "env": the memory, "opa_abort",
// "opa_println" and "opa_builtin0" to "opa_builtin4". The imports hold the
// state weakly.
Result<void> define_imports(wasmtime::Linker& linker, wasmtime::Store::Context cx,
                            const std::shared_ptr<HostState>& state);

}  // namespace virelantix::opawasm::policy
