#include "opawasm/policy.h"

#include <algorithm>
#include <condition_variable>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "opawasm/builtins/table.h"

namespace virelantix::opawasm {

// ---------------------------------------------------------------------------
// Epoch ticker: one background thread per process that advances the epoch of
// every live engine every kEpochTick. A store's deadline is a number of ticks
// beyond the epoch at which it was set. The thread exists only while at least
// one engine does.

class EpochTicker {
 public:
  static std::shared_ptr<EpochTicker> acquire() {
    static std::mutex m;
    static std::weak_ptr<EpochTicker> current;
    std::lock_guard lock(m);
    if (auto t = current.lock()) return t;
    auto t = std::shared_ptr<EpochTicker>(new EpochTicker());
    current = t;
    return t;
  }

  ~EpochTicker() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void add(const wasmtime::Engine* e) {
    std::lock_guard lock(mutex_);
    engines_.push_back(e);
  }
  void remove(const wasmtime::Engine* e) {
    std::lock_guard lock(mutex_);
    engines_.erase(std::remove(engines_.begin(), engines_.end(), e), engines_.end());
  }

 private:
  EpochTicker() : thread_([this] { run(); }) {}

  void run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      cv_.wait_for(lock, kEpochTick, [this] { return stop_; });
      for (const wasmtime::Engine* e : engines_) e->increment_epoch();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<const wasmtime::Engine*> engines_;
  std::thread thread_;
};

Engine::Engine(wasmtime::Engine engine, std::shared_ptr<EpochTicker> ticker)
    : engine_(std::move(engine)), ticker_(std::move(ticker)) {
  ticker_->add(&engine_);
}

Engine::~Engine() { ticker_->remove(&engine_); }

Result<std::shared_ptr<Engine>> Engine::create() {
  try {
    wasmtime::Config config;
    config.epoch_interruption(true);
    wasmtime::Engine engine(std::move(config));
    return std::shared_ptr<Engine>(new Engine(std::move(engine), EpochTicker::acquire()));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<wasmtime::Module> Engine::compile(std::span<const uint8_t> wasm) {
  auto m = wasmtime::Module::compile(
      engine_, wasmtime::Span<uint8_t>(const_cast<uint8_t*>(wasm.data()), wasm.size()));
  if (!m) return fail(m.err().message());
  return m.ok();
}

Result<wasmtime::Module> Engine::compile_wat(std::string_view wat) {
  auto m = wasmtime::Module::compile(engine_, wat);
  if (!m) return fail(m.err().message());
  return m.ok();
}

// ---------------------------------------------------------------------------
// Export lookup

namespace funcs {

namespace {

// Converts a raw export to a function, releasing whatever else it holds.
// Only the C API is used here: the C++ wrapper aborts on export kinds it does
// not know (a shared memory), and the module chooses its export kinds.
Result<wasmtime::Func> as_function(bool found, wasmtime_extern_t& item, std::string_view name) {
  if (!found) return fail("could not find export " + base::debug_str(name));
  if (item.kind != WASMTIME_EXTERN_FUNC) {
    wasmtime_extern_delete(&item);
    return fail("export " + base::debug_str(name) + " is not a function");
  }
  return wasmtime::Func(item.of.func);
}

}  // namespace

Result<wasmtime::Func> find(wasmtime::Store::Context cx, const wasmtime::Instance& instance,
                            std::string_view name) {
  wasmtime_extern_t item;
  bool found = wasmtime_instance_export_get(cx.raw_context(), wasm::raw(instance), name.data(),
                                            name.size(), &item);
  return as_function(found, item, name);
}

Result<wasmtime::Func> find(wasmtime::Caller& caller, std::string_view name) {
  wasmtime_extern_t item;
  bool found = wasmtime_caller_export_get(wasm::raw(caller), name.data(), name.size(), &item);
  return as_function(found, item, name);
}

}  // namespace funcs

// ---------------------------------------------------------------------------
// Memory exchange

Result<std::string_view> read_nul_str(wasmtime::Store::Context cx, const wasmtime::Memory& memory,
                                      NulStr str) {
  auto data = memory.data(cx);
  if (str.addr < 0) {
    return tl::unexpected(
        ChainedError("out of range integral type conversion attempted").context("invalid address"));
  }
  auto offset = static_cast<size_t>(str.addr);
  if (offset > data.size()) return fail("memory address out of bounds");
  const uint8_t* begin = data.data() + offset;
  const size_t tail = data.size() - offset;
  const void* nul = tail == 0 ? nullptr : std::memchr(begin, 0, tail);
  if (nul == nullptr) return fail("malformed string");
  return std::string_view(reinterpret_cast<const char*>(begin),
                          static_cast<const uint8_t*>(nul) - begin);
}

namespace {

constexpr int32_t kInitialPages = 2;
// Tables of a policy module stay small; this bounds what a hostile one may
// ask the host to allocate for them.
constexpr int64_t kMaxTableElements = 1 << 20;

// Bytes decoded as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    bool ok = len != 0 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) & 0xc0) == 0x80;
    if (ok && len > 1) {
      uint32_t cp = c & (0xff >> (len + 1));
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3f);
      static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
      while (i < in.size() && (static_cast<unsigned char>(in[i]) & 0xc0) == 0x80 && c >= 0xc0) ++i;
    }
  }
  return out;
}

// Writes `bytes` at `offset`, followed by a NUL when `nul` is set; the whole
// span is checked against the memory's current size in 64-bit arithmetic
// before anything is written.
Result<void> write_bytes(wasmtime::Store::Context cx, const wasmtime::Memory& memory,
                         uint64_t offset, std::string_view bytes, bool nul = false) {
  auto data = memory.data(cx);
  const uint64_t total = static_cast<uint64_t>(bytes.size()) + (nul ? 1 : 0);
  if (offset > data.size() || total > data.size() - offset)
    return fail("out of bounds memory access");
  if (!bytes.empty()) std::memcpy(data.data() + offset, bytes.data(), bytes.size());
  if (nul) data.data()[offset + bytes.size()] = 0;
  return {};
}

}  // namespace

namespace policy {

// The four handles that move JSON across the memory boundary.
struct Exchange {
  OpaMalloc malloc;
  OpaFree free;
  OpaJsonParse parse;
  OpaJsonDump dump;
};

// Host-side state shared by a runtime and its host functions: the module's
// memory, the set-once built-in table, the limits, and the error that a host
// function raised while the module ran (returned in place of the trap).
class HostState {
 public:
  Limits limits;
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

  // Returns `err` from a host function: kept here, the module gets a trap.
  wasmtime::Trap raise(ChainedError err) {
    host_error = std::move(err);
    return wasmtime::Trap("host function failed");
  }

  // The error of a failed call into the module: the host's own error when a
  // host function stopped it, a clear text for an expired deadline, else the
  // runtime's report.
  ChainedError failure(const wasmtime::TrapError& e) {
    damaged = true;
    if (host_error) {
      ChainedError err = std::move(*host_error);
      host_error.reset();
      return err;
    }
    if (const auto* trap = std::get_if<wasmtime::Trap>(&e.data)) {
      auto code = trap->code();
      if (code && *code == WASMTIME_TRAP_CODE_INTERRUPT) {
        return ChainedError(e.message()).context(
            "policy evaluation exceeded its deadline of " +
            std::to_string(limits.evaluation_deadline.count()) + " ms");
      }
    }
    return ChainedError(e.message());
  }

  std::string memory_limit_text() const {
    return "policy memory limit of " + std::to_string(limits.max_memory_bytes) +
           " bytes exceeded";
  }

  void arm_deadline(wasmtime::Store::Context cx) const {
    auto ticks = (limits.evaluation_deadline + kEpochTick - std::chrono::milliseconds(1)) / kEpochTick;
    cx.set_epoch_deadline(static_cast<uint64_t>(std::max<int64_t>(ticks, 1)));
  }
};

namespace {

// One call into the module through a typed handle.
template <class H>
Result<typename H::Results> call(HostState& st, wasmtime::Store::Context cx, const H& h,
                                 typename H::Params params) {
  st.host_error.reset();
  auto r = h.typed_func().call(cx, std::move(params));
  if (!r) return tl::unexpected(st.failure(r.err()));
  return r.ok();
}

Result<Heap> opa_malloc(HostState& st, wasmtime::Store::Context cx, const OpaMalloc& h,
                        uint64_t count) {
  if (count > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    return tl::unexpected(
        ChainedError("out of range integral type conversion attempted").context("invalid parameter"));
  }
  auto len = static_cast<int32_t>(count);
  auto ptr = call(st, cx, h, std::make_tuple(len));
  if (!ptr) return tl::unexpected(std::move(ptr.error()));
  return Heap{*ptr, len, false};
}

Result<void> opa_free(HostState& st, wasmtime::Store::Context cx, const OpaFree& h, Heap heap) {
  auto r = call(st, cx, h, std::make_tuple(heap.ptr));
  if (!r) return tl::unexpected(std::move(r.error()));
  heap.freed = true;
  return {};
}

// A block from "opa_malloc" holding `bytes` and a NUL.
Result<Heap> alloc_str(HostState& st, wasmtime::Store::Context cx, const OpaMalloc& h,
                       std::string_view bytes) {
  if (auto pos = bytes.find('\0'); pos != std::string_view::npos)
    return fail("nul byte found in provided data at position: " + std::to_string(pos));
  auto heap = opa_malloc(st, cx, h, static_cast<uint64_t>(bytes.size()) + 1);
  if (!heap) return tl::unexpected(std::move(heap.error()));
  if (heap->ptr < 0) {
    return tl::unexpected(ChainedError("out of range integral type conversion attempted")
                              .context("opa_malloc returned an invalid pointer value"));
  }
  auto w = write_bytes(cx, *st.memory, static_cast<uint64_t>(heap->ptr), bytes, /*nul=*/true);
  if (!w) return tl::unexpected(std::move(w.error()));
  return *heap;
}

// JSON text into the module: allocate, write, parse, free. Returns the
// module's parse result as it is (0 when the module refused the text).
Result<int32_t> parse_in_module(HostState& st, wasmtime::Store::Context cx, const Exchange& ex,
                                std::string_view text) {
  auto heap = alloc_str(st, cx, ex.malloc, text);
  if (!heap) return tl::unexpected(std::move(heap.error()));
  auto addr = call(st, cx, ex.parse, std::make_tuple(heap->ptr, heap->len));
  if (!addr) return tl::unexpected(std::move(addr.error()));
  auto freed = opa_free(st, cx, ex.free, *heap);
  if (!freed) return tl::unexpected(std::move(freed.error()));
  return *addr;
}

// parse_in_module for the host's own values, where a refusal is an error.
Result<int32_t> load_json_text(HostState& st, wasmtime::Store::Context cx, const Exchange& ex,
                               std::string_view text) {
  auto addr = parse_in_module(st, cx, ex, text);
  if (addr && *addr == 0) return fail("the policy module could not parse the JSON value");
  return addr;
}

// Accepts exactly one JSON value in UTF-8, with nothing but whitespace
// around it. The bytes are checked first (eight at a time while they are
// ASCII): a NUL is refused outright, since the reader would take it for the
// end of the text while the module is given every byte. The reader then
// checks the grammar iteratively (no recursion however deep the text) and
// builds nothing.
Result<void> check_json_text(std::string_view text) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const char* p = text.data();
  const size_t n = text.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (((w & kHigh) | ((w - kOnes) & ~w & kHigh)) != 0) break;  // non-ASCII or NUL
  }
  if (i < n) {
    const std::string_view rest = text.substr(i);
    if (rest.find('\0') != std::string_view::npos)
      return fail("input is not valid JSON: NUL byte in the text");
    if (!builtins::json_io::valid_utf8(rest)) return fail("input is not valid JSON: invalid UTF-8");
  }
  // The tokenizer turns some numbers past the double range (2e308) into
  // infinities instead of refusing them; the module's own parser would then
  // fail later in other words, so such a number is refused here.
  struct FiniteNumbers : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, FiniteNumbers> {
    bool Double(double d) { return std::isfinite(d); }
  };
  rapidjson::MemoryStream in(p, n);
  FiniteNumbers handler;
  const rapidjson::ParseResult r = builtins::json_io::internal::with_reader(
      n, [&](rapidjson::Reader& reader) { return reader.Parse<rapidjson::kParseIterativeFlag>(in, handler); });
  if (r.IsError()) {
    const rapidjson::ParseErrorCode code =
        r.Code() == rapidjson::kParseErrorTermination ? rapidjson::kParseErrorNumberTooBig : r.Code();
    return fail(std::string("input is not valid JSON: ") + rapidjson::GetParseError_En(code) +
                " (at byte " + std::to_string(r.Offset()) + ")");
  }
  return {};
}

// A module value out of the module, read as T.
template <class T>
Result<T> dump_decode(HostState& st, wasmtime::Store::Context cx, const OpaJsonDump& dump,
                      int32_t addr) {
  auto text_addr = call(st, cx, dump, std::make_tuple(addr));
  if (!text_addr) return tl::unexpected(std::move(text_addr.error()));
  auto text = read_nul_str(cx, *st.memory, NulStr{*text_addr});
  if (!text) return tl::unexpected(std::move(text.error()));
  return builtins::json_io::read_text<T>(*text);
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

}  // namespace

Result<AbiVersion> AbiVersion::from_instance(wasmtime::Store::Context cx,
                                             const wasmtime::Instance& instance) {
  auto major = read_i32_global(cx, instance, "opa_wasm_abi_version");
  if (!major) return tl::unexpected(std::move(major.error()));
  auto minor = read_i32_global(cx, instance, "opa_wasm_abi_minor_version");
  if (!minor) return tl::unexpected(std::move(minor.error()));
  return create(*major, *minor);
}

std::string AbiVersion::display() const {
  if (minor_ <= 2) return "1." + std::to_string(minor_);
  return "1." + std::to_string(minor_) + " (1.2+ compatible)";
}

// ---------------------------------------------------------------------------
// Built-in table and call gate

Result<std::unique_ptr<LoadedBuiltins>> LoadedBuiltins::from_map(
    const std::map<std::string, BuiltinId>& names, DefaultContext context) {
  auto out = std::unique_ptr<LoadedBuiltins>(new LoadedBuiltins());
  for (const auto& [name, id] : names) {
    auto b = builtins::resolve(name);
    if (!b) return tl::unexpected(std::move(b.error()));
    out->builtins_.insert_or_assign(id, std::make_pair(name, std::move(*b)));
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
    auto dump = OpaJsonDump::from_caller(caller);
    if (!dump) return tl::unexpected(std::move(dump.error()));
    auto parse = OpaJsonParse::from_caller(caller);
    if (!parse) return tl::unexpected(std::move(parse.error()));
    auto malloc = OpaMalloc::from_caller(caller);
    if (!malloc) return tl::unexpected(std::move(malloc.error()));
    auto free = OpaFree::from_caller(caller);
    if (!free) return tl::unexpected(std::move(free.error()));
    looked_up.emplace(Exchange{*malloc, *free, *parse, *dump});
  }
  const Exchange& ex = st.exchange ? *st.exchange : *looked_up;
  auto cx = caller.context();

  std::array<NulStr, 4> dumped{};
  for (size_t i = 0; i < args.size(); ++i) {
    auto addr = call(st, cx, ex.dump, std::make_tuple(args[i]));
    if (!addr) return tl::unexpected(std::move(addr.error()));
    dumped[i] = NulStr{*addr};
  }
  // Views into module memory, taken after the last dump (a dump may grow and
  // move the memory) and used before the module runs again.
  std::array<std::string_view, 4> texts{};
  for (size_t i = 0; i < args.size(); ++i) {
    auto text = read_nul_str(cx, *st.memory, dumped[i]);
    if (!text) return tl::unexpected(std::move(text.error()));
    texts[i] = *text;
  }

  Result<std::string> result = [&] {
    std::lock_guard lock(mutex_);
    return builtins::run_to_end(
        builtin.call(context_, builtins::Args(texts.data(), args.size())));
  }();
  if (!result) return tl::unexpected(std::move(result.error()));
  return parse_in_module(st, cx, ex, *result);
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

// Defines the host imports under "env": the memory, "opa_abort",
// "opa_println" and "opa_builtin0" to "opa_builtin4".
Result<void> define_imports(wasmtime::Linker& linker, wasmtime::Store::Context cx,
                            const std::shared_ptr<HostState>& state) {
  auto check = [](auto r) -> Result<void> {
    if (!r) return fail(r.err().message());
    return {};
  };
  const wasmtime::Memory& memory = *state->memory;
  if (auto r = check(linker.define(cx, "env", "memory", memory)); !r) return r;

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
        auto text = read_nul_str(caller.context(), *st->memory, NulStr{addr});
        if (!text) return tl::unexpected(std::move(text.error()));
        if (aborts) return tl::unexpected(ChainedError(utf8_lossy(*text)));
        return std::monostate{};
      });
    };
  };
  if (auto r = check(linker.func_wrap("env", "opa_abort", reporter(true))); !r) return r;
  if (auto r = check(linker.func_wrap("env", "opa_println", reporter(false))); !r) return r;

  using R = wasmtime::Result<int32_t, wasmtime::Trap>;
  auto gate = [host](wasmtime::Caller& caller, int32_t id, std::span<const int32_t> args) -> R {
    auto st = host();
    if (!st) return wasmtime::Trap("policy runtime released");
    return guarded(*st, [&] { return serve_builtin(*st, caller, id, args); });
  };
  if (auto r = check(linker.func_wrap("env", "opa_builtin0",
                                      [gate](wasmtime::Caller c, int32_t id, int32_t) -> R {
                                        return gate(c, id, {});
                                      }));
      !r)
    return r;
  if (auto r = check(linker.func_wrap(
          "env", "opa_builtin1", [gate](wasmtime::Caller c, int32_t id, int32_t, int32_t a1) -> R {
            std::array<int32_t, 1> a{a1};
            return gate(c, id, a);
          }));
      !r)
    return r;
  if (auto r = check(linker.func_wrap(
          "env", "opa_builtin2",
          [gate](wasmtime::Caller c, int32_t id, int32_t, int32_t a1, int32_t a2) -> R {
            std::array<int32_t, 2> a{a1, a2};
            return gate(c, id, a);
          }));
      !r)
    return r;
  if (auto r = check(linker.func_wrap(
          "env", "opa_builtin3",
          [gate](wasmtime::Caller c, int32_t id, int32_t, int32_t a1, int32_t a2, int32_t a3) -> R {
            std::array<int32_t, 3> a{a1, a2, a3};
            return gate(c, id, a);
          }));
      !r)
    return r;
  return check(linker.func_wrap(
      "env", "opa_builtin4",
      [gate](wasmtime::Caller c, int32_t id, int32_t, int32_t a1, int32_t a2, int32_t a3,
             int32_t a4) -> R {
        std::array<int32_t, 4> a{a1, a2, a3, a4};
        return gate(c, id, a);
      }));
}

}  // namespace

// ---------------------------------------------------------------------------
// Runtime

struct Runtime::Handles {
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

Runtime::Runtime() = default;
Runtime::Runtime(Runtime&&) noexcept = default;
Runtime& Runtime::operator=(Runtime&&) noexcept = default;
Runtime::~Runtime() = default;

LoadedBuiltins& Runtime::loaded_builtins() { return *state_->builtins; }

uint64_t Runtime::memory_size() const {
  return state_->memory->data(store_->context()).size();
}

Result<Runtime> Runtime::create(std::shared_ptr<Engine> engine, const wasmtime::Module& module,
                                Limits limits) {
  return create_with_context(std::move(engine), module, limits, DefaultContext());
}

Result<Runtime> Runtime::create_with_context(std::shared_ptr<Engine> engine,
                                             const wasmtime::Module& module, Limits limits,
                                             DefaultContext context) {
  Runtime rt;
  rt.engine_ = std::move(engine);
  rt.module_ = module;
  rt.limits_ = limits;
  rt.store_ = std::make_unique<wasmtime::Store>(rt.engine_->raw());
  rt.store_->limiter(static_cast<int64_t>(std::min<uint64_t>(
                         limits.max_memory_bytes,
                         static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))),
                     kMaxTableElements, -1, -1, -1);
  auto cx = rt.store_->context();
  rt.state_ = std::make_shared<HostState>();
  HostState& st = *rt.state_;
  st.limits = limits;
  st.arm_deadline(cx);

  auto memory = wasmtime::Memory::create(cx, wasmtime::MemoryType(kInitialPages));
  if (!memory) return fail(memory.err().message());
  st.memory = memory.ok();

  wasmtime::Linker linker(rt.engine_->raw());
  if (auto r = define_imports(linker, cx, rt.state_); !r) return tl::unexpected(std::move(r.error()));

  st.host_error.reset();
  auto instance = linker.instantiate(cx, module);
  if (!instance) return tl::unexpected(st.failure(instance.err()));
  st.damaged = false;
  wasmtime::Instance inst = instance.ok();

  auto abi = AbiVersion::from_instance(cx, inst);
  if (!abi) return tl::unexpected(std::move(abi.error()));
  rt.abi_ = *abi;

  auto dump = OpaJsonDump::from_instance(cx, inst);
  if (!dump) return tl::unexpected(std::move(dump.error()));

  auto builtins_fn = Builtins::from_instance(cx, inst);
  if (!builtins_fn) return tl::unexpected(std::move(builtins_fn.error()));
  auto builtins_addr = call(st, cx, *builtins_fn, std::make_tuple());
  if (!builtins_addr) return tl::unexpected(std::move(builtins_addr.error()));
  auto builtin_map = dump_decode<std::map<std::string, BuiltinId>>(st, cx, *dump, *builtins_addr);
  if (!builtin_map) return tl::unexpected(std::move(builtin_map.error()));
  auto loaded = LoadedBuiltins::from_map(*builtin_map, std::move(context));
  if (!loaded) return tl::unexpected(std::move(loaded.error()));
  st.builtins = std::move(*loaded);

  auto entry_fn = Entrypoints::from_instance(cx, inst);
  if (!entry_fn) return tl::unexpected(std::move(entry_fn.error()));
  auto entry_addr = call(st, cx, *entry_fn, std::make_tuple());
  if (!entry_addr) return tl::unexpected(std::move(entry_addr.error()));
  auto entry_map = dump_decode<std::map<std::string, EntrypointId>>(st, cx, *dump, *entry_addr);
  if (!entry_map) return tl::unexpected(std::move(entry_map.error()));
  rt.entrypoints_ = {entry_map->begin(), entry_map->end()};

  std::optional<OpaEval> opa_eval;
  if (rt.abi_.has_eval_fastpath()) {
    auto h = OpaEval::from_instance(cx, inst);
    if (!h) return tl::unexpected(std::move(h.error()));
    opa_eval = std::move(*h);
  }
#define VLX_LOOKUP(var, Type)                                      \
  auto var = Type::from_instance(cx, inst);                        \
  if (!var) return tl::unexpected(std::move(var.error()))
  VLX_LOOKUP(eval, Eval);
  VLX_LOOKUP(ctx_new, OpaEvalCtxNew);
  VLX_LOOKUP(ctx_set_input, OpaEvalCtxSetInput);
  VLX_LOOKUP(ctx_set_data, OpaEvalCtxSetData);
  VLX_LOOKUP(ctx_set_entrypoint, OpaEvalCtxSetEntrypoint);
  VLX_LOOKUP(ctx_get_result, OpaEvalCtxGetResult);
  VLX_LOOKUP(malloc, OpaMalloc);
  VLX_LOOKUP(free, OpaFree);
  VLX_LOOKUP(parse, OpaJsonParse);
  VLX_LOOKUP(heap_ptr_set, OpaHeapPtrSet);
  VLX_LOOKUP(heap_ptr_get, OpaHeapPtrGet);
#undef VLX_LOOKUP

  rt.handles_ = std::unique_ptr<Handles>(new Handles{
      inst, std::move(opa_eval), *eval, *ctx_new, *ctx_set_input, *ctx_set_data,
      *ctx_set_entrypoint, *ctx_get_result, Exchange{*malloc, *free, *parse, *dump},
      *heap_ptr_set, *heap_ptr_get});
  st.exchange = rt.handles_->exchange;
  return rt;
}

Result<int32_t> Runtime::load_json(const nlohmann::json& value) {
  auto text = internal::compact_json_text(value);
  if (!text) return tl::unexpected(std::move(text.error()));
  auto cx = store_->context();
  state_->arm_deadline(cx);
  return load_json_text(*state_, cx, handles_->exchange, *text);
}

Result<Policy> Runtime::with_data(Runtime runtime, const nlohmann::json& data) {
  auto text = internal::compact_json_text(data);
  if (!text) return tl::unexpected(std::move(text.error()));
  return with_data_text(std::move(runtime), std::move(*text));
}

Result<Policy> Runtime::with_data_text(Runtime runtime, std::string text) {
  HostState& st = *runtime.state_;
  auto cx = runtime.store_->context();
  st.arm_deadline(cx);
  auto data_value = load_json_text(st, cx, runtime.handles_->exchange, text);
  if (!data_value) return tl::unexpected(std::move(data_value.error()));
  auto heap = call(st, cx, runtime.handles_->heap_ptr_get, std::make_tuple());
  if (!heap) return tl::unexpected(std::move(heap.error()));
  return Policy(std::move(runtime), std::move(text), *data_value, *heap);
}

Result<Policy> Runtime::without_data(Runtime runtime) {
  return with_data(std::move(runtime), nlohmann::json::object());
}

// ---------------------------------------------------------------------------
// Policy

Result<void> Policy::rebuild() {
  auto rt = Runtime::create(runtime_.engine_, *runtime_.module_, runtime_.limits_);
  if (!rt) return tl::unexpected(std::move(rt.error()));
  auto fresh = Runtime::with_data_text(std::move(*rt), data_text_);
  if (!fresh) return tl::unexpected(std::move(fresh.error()));
  runtime_ = std::move(fresh->runtime_);
  data_value_ = fresh->data_value_;
  saved_heap_ptr_ = fresh->saved_heap_ptr_;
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
    if (auto valid = check_json_text(*text); !valid) return tl::unexpected(std::move(valid.error()));
    return std::optional<std::string_view>(*text);
  }
  if (!value) return std::optional<std::string_view>();
  auto written = internal::compact_json_text(*value);
  if (!written) return tl::unexpected(std::move(written.error()));
  buffer = std::move(*written);
  return std::optional<std::string_view>(buffer);
}

}  // namespace

Result<nlohmann::json> Policy::evaluate(std::string_view entrypoint,
                                        const nlohmann::json& input) {
  return evaluate_input(entrypoint, Input{&input, nullptr});
}

Result<nlohmann::json> Policy::evaluate_text(std::string_view entrypoint,
                                             std::string_view input_json) {
  return evaluate_input(entrypoint, Input{nullptr, &input_json});
}

Result<nlohmann::json> Policy::evaluate_without_input(std::string_view entrypoint) {
  return evaluate_input(entrypoint, Input{});
}

Result<nlohmann::json> Policy::evaluate_input(std::string_view entrypoint, Input input) {
  if (runtime_.state_->damaged) {
    if (auto r = rebuild(); !r)
      return tl::unexpected(std::move(r.error()).context(
          "could not restore the policy module after a failed evaluation"));
  }
  auto it = runtime_.entrypoints_.find(entrypoint);
  if (it == runtime_.entrypoints_.end())
    return fail("could not find entrypoint " + std::string(entrypoint));
  HostState& st = *runtime_.state_;
  if (!st.builtins) return fail("builtins where never initialized");
  st.builtins->evaluation_start();
  st.arm_deadline(runtime_.store_->context());

  auto result = runtime_.handles_->opa_eval ? evaluate_fast(it->second, input)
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
    if (size + margin >= limit) {
      return tl::unexpected(std::move(result.error()).context(st.memory_limit_text()));
    }
  }
  return result;
}

Result<nlohmann::json> Policy::evaluate_fast(EntrypointId id, Input input) {
  HostState& st = *runtime_.state_;
  auto cx = runtime_.store_->context();
  std::string buffer;
  auto given = input_text(input.value, input.text, buffer);
  if (!given) return tl::unexpected(std::move(given.error()));
  // An undefined input is passed as an empty text: the module then parses
  // nothing.
  const std::string_view text = given->value_or(std::string_view());
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  if (text.size() > kMax) return fail("input too long");
  if (saved_heap_ptr_ < 0) return fail("invalid heap pointer");
  Heap block{saved_heap_ptr_, static_cast<int32_t>(text.size()), true};
  if (static_cast<uint64_t>(block.end()) > kMax) return fail("input too long");

  const uint64_t have = st.memory->size(cx);
  const uint64_t need = block.pages();
  if (have < need) {
    if (need * kPageSize > st.limits.max_memory_bytes) return fail(st.memory_limit_text());
    auto grown = st.memory->grow(cx, need - have);
    if (!grown) return fail(grown.err().message());
  }
  if (auto w = write_bytes(cx, *st.memory, static_cast<uint64_t>(block.ptr), text); !w)
    return tl::unexpected(std::move(w.error()));

  auto addr = call(st, cx, *runtime_.handles_->opa_eval,
                   std::make_tuple(0, id, data_value_, block.ptr, block.len,
                                   static_cast<int32_t>(block.end()), 0));
  if (!addr) return tl::unexpected(std::move(addr.error()));
  auto out = read_nul_str(cx, *st.memory, NulStr{*addr});
  if (!out) return tl::unexpected(std::move(out.error()));
  return builtins::json_io::parse(*out);
}

Result<nlohmann::json> Policy::evaluate_ctx(EntrypointId id, Input input) {
  HostState& st = *runtime_.state_;
  auto cx = runtime_.store_->context();
  const auto& h = *runtime_.handles_;
  if (auto r = call(st, cx, h.heap_ptr_set, std::make_tuple(saved_heap_ptr_)); !r)
    return tl::unexpected(std::move(r.error()));
  std::optional<int32_t> input_addr;
  std::string buffer;
  auto given = input_text(input.value, input.text, buffer);
  if (!given) return tl::unexpected(std::move(given.error()));
  if (*given) {
    auto addr = load_json_text(st, cx, h.exchange, **given);
    if (!addr) return tl::unexpected(std::move(addr.error()));
    input_addr = *addr;
  }
  auto ctx = call(st, cx, h.ctx_new, std::make_tuple());
  if (!ctx) return tl::unexpected(std::move(ctx.error()));
  if (auto r = call(st, cx, h.ctx_set_data, std::make_tuple(*ctx, data_value_)); !r)
    return tl::unexpected(std::move(r.error()));
  if (input_addr) {
    if (auto r = call(st, cx, h.ctx_set_input, std::make_tuple(*ctx, *input_addr)); !r)
      return tl::unexpected(std::move(r.error()));
  }
  if (auto r = call(st, cx, h.ctx_set_entrypoint, std::make_tuple(*ctx, id)); !r)
    return tl::unexpected(std::move(r.error()));
  if (auto r = call(st, cx, h.eval, std::make_tuple(*ctx)); !r)
    return tl::unexpected(std::move(r.error()));
  auto result = call(st, cx, h.ctx_get_result, std::make_tuple(*ctx));
  if (!result) return tl::unexpected(std::move(result.error()));
  return dump_decode<nlohmann::json>(st, cx, h.exchange.dump, *result);
}

}  // namespace policy
}  // namespace virelantix::opawasm
