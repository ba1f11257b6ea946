#include "opawasm/policy.h"

#include <algorithm>
#include <limits>
#include <map>
#include <vector>

#include "base/try.h"
#include "opawasm/builtins/json_io.h"
#include "opawasm/builtins/traits.h"
#include "opawasm/builtins/value_text.h"
#include "opawasm/funcs.h"
#include "opawasm/host.h"
#include "opawasm/memory.h"
#include "opawasm/wasm.h"

namespace virelantix::opawasm::policy {

namespace {

constexpr int32_t kInitialPages = 2;
// Tables of a policy module stay small; this bounds what a hostile one may
// ask the host to allocate for them.
constexpr int64_t kMaxTableElements = 1 << 20;
// What the runtime keeps per table element (a function reference is one
// pointer).
constexpr uint64_t kTableElementBytes = 8;

// The store holds one instance, with the host's one memory and at most one
// table (a policy module has one function table, and multiple memories are
// off in the engine), so one ceiling covers everything the module can make
// the host allocate: the table may take up to a 64th of it (at most
// kMaxTableElements), and the memory the rest.
struct StoreBudget {
  uint64_t memory_bytes;
  int64_t table_elements;
};

StoreBudget store_budget(uint64_t ceiling) {
  const uint64_t table_bytes = std::min<uint64_t>(
      ceiling / 64, static_cast<uint64_t>(kMaxTableElements) * kTableElementBytes);
  return {ceiling - table_bytes, static_cast<int64_t>(table_bytes / kTableElementBytes)};
}

// A decision is tiny; a result text longer than this is refused before it
// is read.
constexpr size_t kMaxResultBytes = size_t{16} << 20;

// The module's result text read as JSON, within the evaluation's deadline.
// `text` is the module's dump of the result set: its value text
// (builtins/value_text.h) when `value_text`, so that every set in it comes out
// as the array of its elements in the language's order, as the language
// answers; its JSON text otherwise (a module without "opa_value_dump"), where
// sets stand in the module's own order.
Result<nlohmann::json> read_result(const HostState& st, std::string_view text, bool value_text) {
  if (text.size() > kMaxResultBytes)
    return fail("policy result exceeds its limit of " + std::to_string(kMaxResultBytes) + " bytes");
  std::string scratch;
  // The reader keeps time on the monotonic clock itself: it gets the budget
  // that is left.
  const auto read_until =
      std::chrono::steady_clock::now() + (st.deadline_at - DeadlineClock::now());
  const std::string_view json = builtins::json_io::module_numbers_as_json(text, scratch);
  auto value = value_text ? builtins::value_text::to_json(json, read_until)
                          : builtins::json_io::parse(json, read_until);
  if (!value && DeadlineClock::now() >= st.deadline_at)
    return tl::unexpected(st.deadline_error(std::move(value.error())));
  return value;
}

// The module must take the host's memory: one that it defines itself would
// lie outside the exchange, with a ceiling of its own beside the host's.
Result<void> imports_host_memory(const wasmtime::Module& module) {
  for (wasmtime::ImportType::Ref ref : module.imports()) {
    if (ref.module() == "env" && ref.name() == "memory" &&
        std::holds_alternative<wasmtime::MemoryType::Ref>(wasmtime::ExternType::from_import(ref)))
      return {};
  }
  return fail("policy module does not import its memory as \"env\" \"memory\"");
}

}  // namespace

// ---------------------------------------------------------------------------
// ABI version

Result<AbiVersion> AbiVersion::create(int32_t major, int32_t minor) {
  if (major != 1 || minor < 0)
    return fail("unsupported ABI version " + std::to_string(major) + "." + std::to_string(minor));
  return AbiVersion(minor);
}

namespace {

Result<int32_t> read_i32_global(wasmtime::Store::Context cx, const wasmtime::Instance& instance,
                                const std::string& name) {
  wasmtime_extern_t item;
  if (!wasmtime_instance_export_get(cx.raw_context(), wasm::raw(instance), name.data(), name.size(),
                                    &item))
    return fail("missing global " + name);
  if (item.kind != WASMTIME_EXTERN_GLOBAL) {
    wasmtime_extern_delete(&item);
    return fail("missing global " + name);
  }
  wasmtime_val_t val;
  wasmtime_global_get(cx.raw_context(), &item.of.global, &val);
  if (val.kind != WASMTIME_I32) {
    wasmtime_val_unroot(cx.raw_context(), &val);
    return fail(name + " is not an i32");
  }
  return val.of.i32;
}

// Reads the exported globals "opa_wasm_abi_version" and
// "opa_wasm_abi_minor_version", in that order.
Result<AbiVersion> abi_from_instance(wasmtime::Store::Context cx,
                                     const wasmtime::Instance& instance) {
  VLX_ASSIGN_OR_RETURN(int32_t major, read_i32_global(cx, instance, "opa_wasm_abi_version"));
  VLX_ASSIGN_OR_RETURN(int32_t minor, read_i32_global(cx, instance, "opa_wasm_abi_minor_version"));
  return AbiVersion::create(major, minor);
}

// A module value out of the module, read as T.
template <class T>
Result<T> dump_decode(HostState& st, wasmtime::Store::Context cx, const OpaJsonDump& dump,
                      int32_t addr) {
  VLX_ASSIGN_OR_RETURN(std::string_view text, dump_text(st, cx, dump, addr));
  std::string scratch;
  return builtins::json_io::read_text<T>(builtins::json_io::module_numbers_as_json(text, scratch));
}

}  // namespace

std::string AbiVersion::display() const {
  if (minor_ <= 2) return "1." + std::to_string(minor_);
  return "1." + std::to_string(minor_) + " (1.2+ compatible)";
}

// ---------------------------------------------------------------------------
// Runtime

namespace {

struct Handles {
  wasmtime::Instance instance;
  std::optional<OpaEval> opa_eval;
  Eval eval;
  OpaEvalCtxNew ctx_new;
  OpaEvalCtxSetInput ctx_set_input;
  OpaEvalCtxSetData ctx_set_data;
  OpaEvalCtxSetEntrypoint ctx_set_entrypoint;
  OpaEvalCtxGetResult ctx_get_result;
  Exchange exchange;
  OpaHeapPtrSet heap_ptr_set;
  OpaHeapPtrGet heap_ptr_get;
};

}  // namespace

struct Runtime::Instance {
  explicit Instance(wasmtime::Engine& engine) : store(engine) {}
  wasmtime::Store store;
  std::shared_ptr<HostState> state = std::make_shared<HostState>();
  std::optional<Handles> handles;  // set once the instance is complete
};

Runtime::Runtime() = default;
Runtime::Runtime(Runtime&&) noexcept = default;
Runtime& Runtime::operator=(Runtime&&) noexcept = default;
Runtime::~Runtime() = default;

size_t Runtime::builtin_count() const { return instance_->state->builtins->table().size(); }

void Runtime::visit_context(const std::function<void(DefaultContext&)>& f) {
  instance_->state->builtins->with_context(f);
}

uint64_t Runtime::memory_size() const {
  return instance_->state->memory->data(instance_->store.context()).size();
}

Result<Runtime> Runtime::create(std::shared_ptr<Engine> engine, const Module& module,
                                Limits limits) {
  return create_with_context(std::move(engine), module, limits, DefaultContext());
}

Result<Runtime> Runtime::create_with_context(std::shared_ptr<Engine> engine, const Module& module,
                                             Limits limits, DefaultContext context) {
  return bounded(instantiate(std::move(engine), module, limits, std::move(context)));
}

Result<Runtime> Runtime::instantiate(std::shared_ptr<Engine> engine, const Module& module,
                                     Limits limits, DefaultContext context) {
  Runtime rt;
  rt.engine_ = std::move(engine);
  rt.module_ = module;
  rt.limits_ = limits;
  rt.instance_ = std::make_unique<Instance>(wasm::raw(*rt.engine_));
  const StoreBudget budget = store_budget(limits.max_memory_bytes);
  rt.instance_->store.limiter(
      static_cast<int64_t>(std::min<uint64_t>(
          budget.memory_bytes, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))),
      budget.table_elements, /*instances=*/1, /*tables=*/1, /*memories=*/1);
  auto cx = rt.instance_->store.context();
  HostState& st = *rt.instance_->state;
  st.limits = limits;
  st.memory_budget = budget.memory_bytes;
  watch_deadline(rt.instance_->store, st);
  st.arm_deadline(cx);

  auto memory = wasmtime::Memory::create(cx, wasmtime::MemoryType(kInitialPages));
  if (!memory) return fail(memory.err().message());
  st.memory = memory.ok();

  wasmtime::Linker linker(wasm::raw(*rt.engine_));
  VLX_TRY(define_imports(linker, cx, rt.instance_->state));

  VLX_TRY(imports_host_memory(wasm::raw(module)));
  st.host_error.reset();
  auto instance = linker.instantiate(cx, wasm::raw(module));
  if (!instance) return tl::unexpected(st.failure(instance.err()));
  st.damaged = false;
  wasmtime::Instance inst = instance.ok();

  VLX_ASSIGN_OR_RETURN(rt.abi_, abi_from_instance(cx, inst));

  VLX_ASSIGN_OR_RETURN(auto dump, OpaJsonDump::from_instance(cx, inst));

  VLX_ASSIGN_OR_RETURN(auto builtins_fn, Builtins::from_instance(cx, inst));
  VLX_ASSIGN_OR_RETURN(int32_t builtins_addr, call(st, cx, builtins_fn, std::make_tuple()));
  VLX_ASSIGN_OR_RETURN(auto builtin_map,
                       dump_decode<std::map<std::string, BuiltinId>>(st, cx, dump, builtins_addr));
  VLX_ASSIGN_OR_RETURN(st.builtins, LoadedBuiltins::from_map(builtin_map, std::move(context)));

  VLX_ASSIGN_OR_RETURN(auto entry_fn, Entrypoints::from_instance(cx, inst));
  VLX_ASSIGN_OR_RETURN(int32_t entry_addr, call(st, cx, entry_fn, std::make_tuple()));
  VLX_ASSIGN_OR_RETURN(auto entry_map,
                       dump_decode<std::map<std::string, EntrypointId>>(st, cx, dump, entry_addr));
  rt.entrypoints_ = {entry_map.begin(), entry_map.end()};

  std::optional<OpaEval> opa_eval;
  if (rt.abi_.has_eval_fastpath()) {
    VLX_ASSIGN_OR_RETURN(opa_eval, OpaEval::from_instance(cx, inst));
  }
  VLX_ASSIGN_OR_RETURN(auto eval, Eval::from_instance(cx, inst));
  VLX_ASSIGN_OR_RETURN(auto ctx_new, OpaEvalCtxNew::from_instance(cx, inst));
  VLX_ASSIGN_OR_RETURN(auto ctx_set_input, OpaEvalCtxSetInput::from_instance(cx, inst));
  VLX_ASSIGN_OR_RETURN(auto ctx_set_data, OpaEvalCtxSetData::from_instance(cx, inst));
  VLX_ASSIGN_OR_RETURN(auto ctx_set_entrypoint, OpaEvalCtxSetEntrypoint::from_instance(cx, inst));
  VLX_ASSIGN_OR_RETURN(auto ctx_get_result, OpaEvalCtxGetResult::from_instance(cx, inst));
  VLX_ASSIGN_OR_RETURN(auto malloc, OpaMalloc::from_instance(cx, inst));
  VLX_ASSIGN_OR_RETURN(auto free, OpaFree::from_instance(cx, inst));
  VLX_ASSIGN_OR_RETURN(auto parse, OpaJsonParse::from_instance(cx, inst));
  VLX_ASSIGN_OR_RETURN(auto heap_ptr_set, OpaHeapPtrSet::from_instance(cx, inst));
  VLX_ASSIGN_OR_RETURN(auto heap_ptr_get, OpaHeapPtrGet::from_instance(cx, inst));
  std::optional<OpaValueDump> value_dump;
  if (auto f = OpaValueDump::from_instance(cx, inst)) value_dump = *f;

  rt.instance_->handles.emplace(Handles{
      inst, std::move(opa_eval), eval, ctx_new, ctx_set_input, ctx_set_data, ctx_set_entrypoint,
      ctx_get_result, Exchange{malloc, free, parse, dump, value_dump}, heap_ptr_set, heap_ptr_get});
  st.exchange = rt.instance_->handles->exchange;
  return rt;
}

Result<int32_t> Runtime::load_json(const nlohmann::json& value) {
  VLX_ASSIGN_OR_RETURN(std::string text, internal::compact_json_text(value));
  auto cx = instance_->store.context();
  instance_->state->arm_deadline(cx);
  return bounded(load_json_text(*instance_->state, cx, instance_->handles->exchange, text));
}

Result<Policy> Runtime::with_data(Runtime runtime, const nlohmann::json& data) {
  VLX_ASSIGN_OR_RETURN(std::string text, internal::compact_json_text(data));
  return bounded(with_data_text(std::move(runtime), std::move(text)));
}

Result<Policy> Runtime::with_data_text(Runtime runtime, std::string text) {
  HostState& st = *runtime.instance_->state;
  auto cx = runtime.instance_->store.context();
  st.arm_deadline(cx);
  VLX_ASSIGN_OR_RETURN(int32_t data_value,
                       load_json_text(st, cx, runtime.instance_->handles->exchange, text));
  VLX_ASSIGN_OR_RETURN(int32_t heap,
                       call(st, cx, runtime.instance_->handles->heap_ptr_get, std::make_tuple()));
  return Policy(std::move(runtime), std::move(text), data_value, heap);
}

Result<Policy> Runtime::without_data(Runtime runtime) {
  return with_data(std::move(runtime), nlohmann::json::object());
}

// ---------------------------------------------------------------------------
// Policy

Result<void> Policy::rebuild() {
  VLX_ASSIGN_OR_RETURN(Runtime rt,
                       Runtime::create(runtime_.engine_, *runtime_.module_, runtime_.limits_));
  VLX_ASSIGN_OR_RETURN(Policy fresh, Runtime::with_data_text(std::move(rt), data_text_));
  runtime_ = std::move(fresh.runtime_);
  data_value_ = fresh.data_value_;
  saved_heap_ptr_ = fresh.saved_heap_ptr_;
  ++rebuilds_;
  return {};
}

namespace {

// The input's text for the module: the caller's text once it has passed the
// check, or the value written into `buffer`. Undefined input has no text.
Result<std::optional<std::string_view>> input_text(const nlohmann::json* value,
                                                   const std::string_view* text,
                                                   std::string& buffer) {
  if (text) {
    if (auto valid = builtins::json_io::check(*text); !valid)
      return fail("input is not valid JSON: " + valid.error().message());
    return std::optional<std::string_view>(*text);
  }
  if (!value) return std::optional<std::string_view>();
  VLX_ASSIGN_OR_RETURN(buffer, internal::compact_json_text(*value));
  return std::optional<std::string_view>(buffer);
}

}  // namespace

Result<nlohmann::json> Policy::evaluate(std::string_view entrypoint, const nlohmann::json& input) {
  return bounded(evaluate_input(entrypoint, Input{&input, nullptr}));
}

Result<nlohmann::json> Policy::evaluate_text(std::string_view entrypoint,
                                             std::string_view input_json) {
  return bounded(evaluate_input(entrypoint, Input{nullptr, &input_json}));
}

Result<nlohmann::json> Policy::evaluate_without_input(std::string_view entrypoint) {
  return bounded(evaluate_input(entrypoint, Input{}));
}

bool Policy::last_evaluation_used_clock_or_rng() {
  return runtime_.with_context([](DefaultContext& c) { return c.used_clock_or_rng(); });
}

Result<nlohmann::json> Policy::evaluate_input(std::string_view entrypoint, Input input) {
  if (runtime_.instance_->state->damaged) {
    if (auto r = rebuild(); !r)
      return tl::unexpected(std::move(r.error()).context(
          "could not restore the policy module after a failed evaluation"));
  }
  auto it = runtime_.entrypoints_.find(entrypoint);
  if (it == runtime_.entrypoints_.end())
    return fail("could not find entrypoint " + std::string(entrypoint));
  HostState& st = *runtime_.instance_->state;
  if (!st.builtins) return fail("builtins where never initialized");
  st.builtins->evaluation_start();
  st.arm_deadline(runtime_.instance_->store.context());

  auto result = runtime_.instance_->handles->opa_eval ? evaluate_fast(it->second, input)
                                                      : evaluate_ctx(it->second, input);
  if (!result && st.damaged) {
    // Growth beyond the ceiling is refused quietly (memory.grow yields -1) and
    // the module then fails in its own words. The runtime does not report
    // refusals, so the ceiling is named when the memory ended within an
    // eighth of it (at least 1 MiB), where a refused growth is the likely
    // cause; the module's own error stays beneath.
    const uint64_t size = runtime_.memory_size();
    const uint64_t limit = st.limits.max_memory_bytes;
    const uint64_t margin = std::max<uint64_t>(uint64_t{1} << 20, limit / 8);
    if (size + margin >= limit && result.error().message() != st.memory_limit_text()) {
      return tl::unexpected(std::move(result.error()).context(st.memory_limit_text()));
    }
  }
  return result;
}

Result<nlohmann::json> Policy::evaluate_fast(EntrypointId id, Input input) {
  HostState& st = *runtime_.instance_->state;
  auto cx = runtime_.instance_->store.context();
  std::string buffer;
  VLX_ASSIGN_OR_RETURN(auto given, input_text(input.value, input.text, buffer));
  // An undefined input is passed as an empty text: the module then parses
  // nothing.
  const std::string_view text = given.value_or(std::string_view());
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  if (text.size() > kMax) return fail("input too long");
  if (saved_heap_ptr_ < 0) return fail("invalid heap pointer");
  // The module's own "opa_eval" writes the value text when asked for it
  // wherever it has "opa_value_dump".
  const bool want_value = runtime_.instance_->handles->exchange.value_dump.has_value();
  Heap block{saved_heap_ptr_, static_cast<int32_t>(text.size()), true};
  if (static_cast<uint64_t>(block.end()) > kMax) return fail("input too long");

  const uint64_t have = st.memory->size(cx);
  const uint64_t need = block.pages();
  if (have < need) {
    if (need * kPageSize > st.memory_budget) return fail(st.memory_limit_text());
    auto grown = st.memory->grow(cx, need - have);
    if (!grown) return fail(grown.err().message());
  }
  VLX_TRY(write_bytes(cx, *st.memory, static_cast<uint64_t>(block.ptr), text));

  VLX_ASSIGN_OR_RETURN(int32_t addr, call(st, cx, *runtime_.instance_->handles->opa_eval,
                                          std::make_tuple(0, id, data_value_, block.ptr, block.len,
                                                          static_cast<int32_t>(block.end()),
                                                          want_value ? 1 : 0)));
  VLX_ASSIGN_OR_RETURN(std::string_view out, read_nul_str(cx, *st.memory, NulStr{addr}));
  return read_result(st, out, want_value);
}

Result<nlohmann::json> Policy::evaluate_ctx(EntrypointId id, Input input) {
  HostState& st = *runtime_.instance_->state;
  auto cx = runtime_.instance_->store.context();
  const auto& h = *runtime_.instance_->handles;
  VLX_TRY(call(st, cx, h.heap_ptr_set, std::make_tuple(saved_heap_ptr_)));
  std::optional<int32_t> input_addr;
  std::string buffer;
  VLX_ASSIGN_OR_RETURN(auto given, input_text(input.value, input.text, buffer));
  if (given) {
    VLX_ASSIGN_OR_RETURN(input_addr, load_json_text(st, cx, h.exchange, *given));
  }
  VLX_ASSIGN_OR_RETURN(int32_t ctx, call(st, cx, h.ctx_new, std::make_tuple()));
  VLX_TRY(call(st, cx, h.ctx_set_data, std::make_tuple(ctx, data_value_)));
  if (input_addr) {
    VLX_TRY(call(st, cx, h.ctx_set_input, std::make_tuple(ctx, *input_addr)));
  }
  VLX_TRY(call(st, cx, h.ctx_set_entrypoint, std::make_tuple(ctx, id)));
  VLX_TRY(call(st, cx, h.eval, std::make_tuple(ctx)));
  VLX_ASSIGN_OR_RETURN(int32_t result, call(st, cx, h.ctx_get_result, std::make_tuple(ctx)));
  if (h.exchange.value_dump) {
    VLX_ASSIGN_OR_RETURN(int32_t text_addr,
                         call(st, cx, *h.exchange.value_dump, std::make_tuple(result)));
    VLX_ASSIGN_OR_RETURN(std::string_view text, read_nul_str(cx, *st.memory, NulStr{text_addr}));
    return read_result(st, text, true);
  }
  VLX_ASSIGN_OR_RETURN(std::string_view text, dump_text(st, cx, h.exchange.dump, result));
  return read_result(st, text, false);
}

}  // namespace virelantix::opawasm::policy
