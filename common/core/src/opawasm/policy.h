#pragma once

// The host for compiled policy modules (WebAssembly, ABI version 1).
//
//   auto engine = opawasm::Engine::create();            // share one per process or session
//   auto module = (*engine)->compile(wasm_bytes);
//   auto runtime = opawasm::policy::Runtime::create(*engine, *module, limits);
//   auto policy = opawasm::policy::Runtime::without_data(std::move(*runtime));
//   auto result = policy->evaluate("virelantix/result", input_json);
//   auto same = policy->evaluate_text("virelantix/result", input_text);  // text already at hand
//
// A module runs with two limits, both fixed per runtime: an evaluation
// deadline (epoch interruption, driven by one background ticker thread shared
// by all engines of the process) and a ceiling on its linear memory. Every
// address or length that the module hands back is checked against the
// memory's current size before the host touches it, and the memory's base is
// fetched again after every call into the module.
//
// Errors that the host raises while the module runs (a failing built-in, the
// module's "opa_abort", a bad address) reach the caller with their own text:
// the host keeps the error on the side and returns it in place of the trap
// that stopped the module.
//
// Threading: a Runtime or Policy is used by one thread at a time (the caller
// serialises evaluations); the evaluation context inside is guarded by its own
// mutex, the only lock taken while a module runs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "opawasm/builtins/traits.h"
#include "opawasm/context.h"
#include "opawasm/error.h"
#include "opawasm/funcs.h"
#include "opawasm/types.h"
#include "opawasm/wasm.h"

namespace virelantix::opawasm {

// Limits on downloaded policy code. Both are generous so that real policies
// never meet them; a runaway module fails with a clear error instead of
// hanging or exhausting the process.
struct Limits {
  // Wall-clock budget of one evaluation (and of loading a module). Measured
  // in ticks of the shared epoch ticker, so it is honoured to within a tick.
  std::chrono::milliseconds evaluation_deadline{std::chrono::seconds(10)};
  // The most bytes that the module's linear memory may grow to.
  uint64_t max_memory_bytes = uint64_t{1} << 30;
};

// Interval of the shared epoch ticker.
inline constexpr std::chrono::milliseconds kEpochTick{5};

class EpochTicker;

// A WebAssembly engine set up for policy modules: default settings, with
// epoch interruption on. Thread-safe; meant to be shared by every runtime of
// a process or session.
class Engine {
 public:
  static Result<std::shared_ptr<Engine>> create();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Compiles a binary module (the runtime spreads the work over its own
  // worker threads).
  Result<wasmtime::Module> compile(std::span<const uint8_t> wasm);
  // Compiles WebAssembly text; used for hand-written modules in tests.
  Result<wasmtime::Module> compile_wat(std::string_view wat);

  wasmtime::Engine& raw() { return engine_; }

 private:
  Engine(wasmtime::Engine engine, std::shared_ptr<EpochTicker> ticker);
  wasmtime::Engine engine_;
  std::shared_ptr<EpochTicker> ticker_;
};

namespace policy {

// A module's ABI version: major 1 and a minor; minors 2 and above have the
// single-call evaluation export "opa_eval".
class AbiVersion {
 public:
  // "unsupported ABI version MAJOR.MINOR" unless major is 1 and minor >= 0.
  static Result<AbiVersion> create(int32_t major, int32_t minor);
  // Reads the exported globals "opa_wasm_abi_version" and
  // "opa_wasm_abi_minor_version", in that order.
  static Result<AbiVersion> from_instance(wasmtime::Store::Context cx,
                                          const wasmtime::Instance& instance);

  int32_t minor() const { return minor_; }
  bool has_eval_fastpath() const { return minor_ >= 2; }
  // "1.0", "1.1", "1.2", or "1.N (1.2+ compatible)" for N >= 3.
  std::string display() const;

 private:
  explicit AbiVersion(int32_t minor) : minor_(minor) {}
  int32_t minor_;
};

class HostState;

// Entrypoint name to id, looked up by string_view without building a string.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using EntrypointMap = std::unordered_map<std::string, EntrypointId, NameHash, std::equal_to<>>;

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
  // module parse the result. Returns the module address of the parsed result.
  Result<int32_t> builtin(HostState& state, wasmtime::Caller& caller, BuiltinId id,
                          std::span<const int32_t> args);

  const std::unordered_map<BuiltinId, std::pair<std::string, BuiltinPtr>>& table() const {
    return builtins_;
  }

  // Runs `f` with the context locked (tests and the session layer's reads).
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

class Policy;

// An instantiated policy module: its store, memory, entrypoint table, loaded
// built-ins and export handles.
class Runtime {
 public:
  // Instantiates `module` in a new store of `engine` with a fresh
  // DefaultContext.
  static Result<Runtime> create(std::shared_ptr<Engine> engine, const wasmtime::Module& module,
                                Limits limits = {});
  static Result<Runtime> create_with_context(std::shared_ptr<Engine> engine,
                                             const wasmtime::Module& module, Limits limits,
                                             DefaultContext context);

  // Loads `data` into the module once and makes the evaluable policy.
  static Result<Policy> with_data(Runtime runtime, const nlohmann::json& data);
  // with_data with the empty object.
  static Result<Policy> without_data(Runtime runtime);

  Runtime(Runtime&&) noexcept;
  Runtime& operator=(Runtime&&) noexcept;
  ~Runtime();

  const AbiVersion& abi_version() const { return abi_; }
  const EntrypointMap& entrypoints() const { return entrypoints_; }
  LoadedBuiltins& loaded_builtins();
  // Current size of the module's linear memory, in bytes.
  uint64_t memory_size() const;

  // Writes `value` as JSON into the module ("opa_malloc", "opa_json_parse",
  // "opa_free") and returns the address of the module's parsed copy. A value
  // that the module's parser refuses (address 0) is an error.
  Result<int32_t> load_json(const nlohmann::json& value);

 private:
  friend class Policy;
  struct Handles;
  Runtime();
  static Result<Policy> with_data_text(Runtime runtime, std::string text);

  std::shared_ptr<Engine> engine_;
  std::optional<wasmtime::Module> module_;
  Limits limits_;
  std::unique_ptr<wasmtime::Store> store_;
  std::shared_ptr<HostState> state_;
  EntrypointMap entrypoints_;
  std::unique_ptr<Handles> handles_;
  AbiVersion abi_ = *AbiVersion::create(1, 0);
};

// A runtime with its data loaded, ready to evaluate.
class Policy {
 public:
  // Evaluates `entrypoint` on `input` and returns the module's JSON result.
  // Fails with "could not find entrypoint NAME" for a name the module does not
  // list. After any failure inside the module, the next evaluation first
  // rebuilds the instance so that a damaged module state never carries over.
  Result<nlohmann::json> evaluate(std::string_view entrypoint, const nlohmann::json& input);
  // The same with the input given as JSON text, for callers that already
  // hold it (the text is handed to the module as it is, so one dump is
  // saved). The text must be exactly one JSON value in UTF-8; anything else
  // fails with "input is not valid JSON: ..." before the module runs, so that
  // the module never evaluates with an input it could not parse. Numbers too
  // large for a double are refused too.
  Result<nlohmann::json> evaluate_text(std::string_view entrypoint, std::string_view input_json);
  // Evaluates with the input left undefined (no input document at all, which
  // differs from a null input).
  Result<nlohmann::json> evaluate_without_input(std::string_view entrypoint);

  const Runtime& runtime() const { return runtime_; }
  Runtime& runtime() { return runtime_; }
  int32_t data_value() const { return data_value_; }
  int32_t saved_heap_ptr() const { return saved_heap_ptr_; }
  // How many times the instance has been rebuilt after a failure.
  uint64_t rebuilds() const { return rebuilds_; }

 private:
  friend class Runtime;
  Policy(Runtime runtime, std::string data_text, int32_t data_value, int32_t saved_heap_ptr)
      : runtime_(std::move(runtime)),
        data_text_(std::move(data_text)),
        data_value_(data_value),
        saved_heap_ptr_(saved_heap_ptr) {}

  Result<void> rebuild();
  // The input of one evaluation: a value or a caller's text, turned into the
  // text for the module at the step where the input is written; neither
  // means the input is undefined.
  struct Input {
    const nlohmann::json* value = nullptr;
    const std::string_view* text = nullptr;
  };
  Result<nlohmann::json> evaluate_input(std::string_view entrypoint, Input input);
  Result<nlohmann::json> evaluate_fast(EntrypointId id, Input input);
  Result<nlohmann::json> evaluate_ctx(EntrypointId id, Input input);

  Runtime runtime_;
  std::string data_text_;
  int32_t data_value_;
  int32_t saved_heap_ptr_;
  uint64_t rebuilds_ = 0;
};

}  // namespace policy

// Reads the NUL-terminated string at `addr`: the bytes up to, not including,
// the first NUL, as a view into module memory (valid until the module runs
// again or its memory grows). Fails with "invalid address" (negative),
// "memory address out of bounds" (past the end) or "malformed string" (no
// NUL before the end of memory).
Result<std::string_view> read_nul_str(wasmtime::Store::Context cx, const wasmtime::Memory& memory,
                                      NulStr str);

}  // namespace virelantix::opawasm
