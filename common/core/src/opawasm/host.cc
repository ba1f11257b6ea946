#include "opawasm/host.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

#include "base/try.h"
#include "opawasm/builtins/json_io.h"
#include "opawasm/builtins/table.h"
#include "opawasm/builtins/work.h"

namespace virelantix::opawasm::policy {

ChainedError HostState::failure(const wasmtime::TrapError& e) {
  damaged = true;
  if (host_error) {
    ChainedError err = std::move(*host_error);
    host_error.reset();
    return err;
  }
  if (deadline_passed) {
    deadline_passed = false;
    return deadline_error(ChainedError(e.message()));
  }
  return ChainedError(e.message());
}

namespace {

// Whole epoch ticks that cover `left`, at least one.
uint64_t ticks_covering(DeadlineClock::duration left) {
  const auto ticks = (left + kEpochTick - DeadlineClock::duration(1)) / kEpochTick;
  return static_cast<uint64_t>(std::max<int64_t>(ticks, 1));
}

wasmtime_error_t* on_epoch_deadline(wasmtime_context_t*, void* data, uint64_t* delta,
                                    wasmtime_update_deadline_kind_t* kind) {
  auto& st = *static_cast<HostState*>(data);
  const auto left = st.deadline_at - DeadlineClock::now();
  if (left <= DeadlineClock::duration::zero()) {
    st.deadline_passed = true;
    return wasmtime_error_new("the evaluation ran past its deadline");
  }
  // The epoch got here before the clock did: the ticker caught up on ticks
  // that it owed when the deadline was armed.
  *delta = ticks_covering(left);
  *kind = WASMTIME_UPDATE_DEADLINE_CONTINUE;
  return nullptr;
}

}  // namespace

void HostState::arm_deadline(wasmtime::Store::Context cx) {
  deadline_at = DeadlineClock::now() + limits.evaluation_deadline;
  deadline_passed = false;
  cx.set_epoch_deadline(ticks_covering(limits.evaluation_deadline));
}

void watch_deadline(wasmtime::Store& store, HostState& state) {
  wasmtime_store_epoch_deadline_callback(wasm::raw(store), on_epoch_deadline, &state, nullptr);
}

namespace {

std::chrono::nanoseconds deadline_clock_now() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      DeadlineClock::now().time_since_epoch());
}

// The budget of one built-in call: the evaluation's deadline, and the bytes
// that the memory ceiling leaves beside the module's memory as it is now.
builtins::work::Budget work_budget(const HostState& st, wasmtime::Store::Context cx) {
  builtins::work::Budget b;
  b.clock = deadline_clock_now;
  b.deadline = std::chrono::duration_cast<std::chrono::nanoseconds>(st.deadline_at.time_since_epoch());
  const uint64_t in_module = st.memory->data(cx).size();
  const uint64_t ceiling = st.limits.max_memory_bytes;
  b.bytes = ceiling > in_module ? ceiling - in_module : 0;
  return b;
}

}  // namespace

Result<std::unique_ptr<LoadedBuiltins>> LoadedBuiltins::from_map(
    const std::map<std::string, BuiltinId>& names, DefaultContext context) {
  auto out = std::unique_ptr<LoadedBuiltins>(new LoadedBuiltins());
  for (const auto& [name, id] : names) {
    VLX_ASSIGN_OR_RETURN(auto b, builtins::resolve(name));
    out->builtins_.insert_or_assign(id, std::make_pair(name, std::move(b)));
  }
  out->context_ = std::move(context);
  return out;
}

void LoadedBuiltins::evaluation_start() {
  std::lock_guard lock(mutex_);
  context_.evaluation_start();
}

Result<int32_t> LoadedBuiltins::builtin(HostState& st, wasmtime::Caller& caller, BuiltinId id,
                                        std::span<const int32_t> args) {
  auto it = builtins_.find(id);
  if (it == builtins_.end()) return fail("unknown builtin id " + std::to_string(id));
  const auto& builtin = *it->second.second;

  std::optional<Exchange> looked_up;
  if (!st.exchange) {
    VLX_ASSIGN_OR_RETURN(auto dump, OpaJsonDump::from_caller(caller));
    VLX_ASSIGN_OR_RETURN(auto parse, OpaJsonParse::from_caller(caller));
    VLX_ASSIGN_OR_RETURN(auto malloc, OpaMalloc::from_caller(caller));
    VLX_ASSIGN_OR_RETURN(auto free, OpaFree::from_caller(caller));
    std::optional<OpaValueDump> value_dump;
    if (auto f = OpaValueDump::from_caller(caller)) value_dump = *f;
    looked_up.emplace(Exchange{malloc, free, parse, dump, value_dump});
  }
  const Exchange& ex = st.exchange ? *st.exchange : *looked_up;
  auto cx = caller.context();

  // Arguments in the module's value text, which keeps sets apart from arrays.
  std::array<NulStr, 4> dumped{};
  for (size_t i = 0; i < args.size(); ++i) {
    VLX_ASSIGN_OR_RETURN(int32_t addr, ex.value_dump
                                           ? call(st, cx, *ex.value_dump, std::make_tuple(args[i]))
                                           : call(st, cx, ex.dump, std::make_tuple(args[i])));
    dumped[i] = NulStr{addr};
  }
  // Views into module memory, taken after the last dump (a dump may grow and
  // move the memory) and used before the module runs again.
  // Numbers spelled as in the Rego source are rewritten into `scratch`.
  std::array<std::string_view, 4> texts{};
  std::array<std::string, 4> scratch;
  for (size_t i = 0; i < args.size(); ++i) {
    VLX_ASSIGN_OR_RETURN(std::string_view text, read_nul_str(cx, *st.memory, dumped[i]));
    texts[i] = builtins::json_io::module_numbers_as_json(text, scratch[i]);
  }

  VLX_ASSIGN_OR_RETURN(std::string result, [&]() -> Result<std::string> {
    builtins::work::Scope scope(work_budget(st, cx));
    // The adapter reads each argument into a value of its own, which takes
    // up to about four times its text (a short string: a 16-byte value and a
    // 32-byte string for some 12 bytes of text).
    size_t arg_bytes = 0;
    for (size_t i = 0; i < args.size(); ++i) arg_bytes += texts[i].size();
    auto out = [&]() -> Result<std::string> {
      VLX_TRY(builtins::work::take(4 * uint64_t{arg_bytes}));
      std::lock_guard lock(mutex_);
      return builtins::run_to_end(
          builtin.call(context_, builtins::Args(texts.data(), args.size())));
    }();
    // The result's text is kept until the module has parsed it.
    if (out) (void)builtins::work::take(out->size());
    // A limit that ran out ends the evaluation, also when the built-in made
    // an answer of its failing check.
    switch (scope.exhausted()) {
      case builtins::work::Exhausted::kNone:
        return out;
      case builtins::work::Exhausted::kDeadline:
        return tl::unexpected(st.deadline_error(out ? scope.failure() : std::move(out.error())));
      case builtins::work::Exhausted::kMemory:
        return tl::unexpected((out ? scope.failure() : std::move(out.error()))
                                  .context(st.memory_limit_text()));
    }
    return out;
  }());
  // Address 0 is how the module's own built-ins answer "undefined".
  if (result.empty()) return 0;
  return parse_in_module(st, cx, ex, result);
}

namespace {

// Runs a host function body; its error is kept on the side and the module is
// stopped with a trap. Nothing may unwind into the runtime.
template <class F>
auto guarded(HostState& st, F&& body)
    -> wasmtime::Result<std::remove_cvref_t<decltype(*body())>, wasmtime::Trap> {
  try {
    auto r = body();
    if (!r) return st.raise(std::move(r.error()));
    return std::move(*r);
  } catch (const std::exception& e) {
    return st.raise(ChainedError(e.what()));
  }
}

Result<int32_t> serve_builtin(HostState& st, wasmtime::Caller& caller, int32_t id,
                              std::span<const int32_t> args) {
  if (!st.builtins) return fail("builtins where never initialized");
  return st.builtins->builtin(st, caller, id, args);
}

}  // namespace

Result<void> define_imports(wasmtime::Linker& linker, wasmtime::Store::Context cx,
                            const std::shared_ptr<HostState>& state) {
  auto check = [](auto r) -> Result<void> {
    if (!r) return fail(r.err().message());
    return {};
  };
  const wasmtime::Memory& memory = *state->memory;
  VLX_TRY(check(linker.define(cx, "env", "memory", memory)));

  std::weak_ptr<HostState> weak = state;
  // The imports hold the state weakly: the store (which owns them) must not
  // keep alive the state that refers back to the store's memory.
  auto host = [weak]() { return weak.lock(); };

  // "opa_abort" and "opa_println" read the module's text the same way; an
  // abort then stops the module with that text (invalid UTF-8 shown as
  // U+FFFD) as the error, a printed line is dropped (no log sink).
  auto reporter = [host](bool aborts) {
    return [host, aborts](wasmtime::Caller caller,
                          int32_t addr) -> wasmtime::Result<std::monostate, wasmtime::Trap> {
      auto st = host();
      if (!st) return wasmtime::Trap("policy runtime released");
      return guarded(*st, [&]() -> Result<std::monostate> {
        VLX_ASSIGN_OR_RETURN(std::string_view text,
                             read_nul_str(caller.context(), *st->memory, NulStr{addr}));
        if (aborts) return tl::unexpected(ChainedError(bounded_text(text)));
        return std::monostate{};
      });
    };
  };
  VLX_TRY(check(linker.func_wrap("env", "opa_abort", reporter(true))));
  VLX_TRY(check(linker.func_wrap("env", "opa_println", reporter(false))));

  using R = wasmtime::Result<int32_t, wasmtime::Trap>;
  auto gate = [host](wasmtime::Caller& caller, int32_t id, std::span<const int32_t> args) -> R {
    auto st = host();
    if (!st) return wasmtime::Trap("policy runtime released");
    return guarded(*st, [&] { return serve_builtin(*st, caller, id, args); });
  };
  VLX_TRY(check(linker.func_wrap(
      "env", "opa_builtin0",
      [gate](wasmtime::Caller c, int32_t id, int32_t) -> R { return gate(c, id, {}); })));
  VLX_TRY(check(linker.func_wrap("env", "opa_builtin1",
                                 [gate](wasmtime::Caller c, int32_t id, int32_t, int32_t a1) -> R {
                                   std::array<int32_t, 1> a{a1};
                                   return gate(c, id, a);
                                 })));
  VLX_TRY(check(linker.func_wrap(
      "env", "opa_builtin2",
      [gate](wasmtime::Caller c, int32_t id, int32_t, int32_t a1, int32_t a2) -> R {
        std::array<int32_t, 2> a{a1, a2};
        return gate(c, id, a);
      })));
  VLX_TRY(check(linker.func_wrap(
      "env", "opa_builtin3",
      [gate](wasmtime::Caller c, int32_t id, int32_t, int32_t a1, int32_t a2, int32_t a3) -> R {
        std::array<int32_t, 3> a{a1, a2, a3};
        return gate(c, id, a);
      })));
  return check(linker.func_wrap("env", "opa_builtin4",
                                [gate](wasmtime::Caller c, int32_t id, int32_t, int32_t a1,
                                       int32_t a2, int32_t a3, int32_t a4) -> R {
                                  std::array<int32_t, 4> a{a1, a2, a3, a4};
                                  return gate(c, id, a);
                                }));
}

}  // namespace virelantix::opawasm::policy
