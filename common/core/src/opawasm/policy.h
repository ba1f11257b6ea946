#pragma once

// The host for compiled policy modules (WebAssembly, ABI version 1).
//
//   auto engine = opawasm::Engine::create();            // share one per process or session
//   auto module = (*engine)->compile(wasm_bytes);      // once; any thread may instantiate it
//   auto runtime = opawasm::policy::Runtime::create(*engine, *module, limits);
//   auto policy = opawasm::policy::Runtime::without_data(std::move(*runtime));
//   auto result = policy->evaluate("virelantix/result", input_json);
//   auto same = policy->evaluate_text("virelantix/result", input_text);  // text already at hand
//
// A module runs with two limits, both fixed per runtime: an evaluation
// deadline (epoch interruption, driven by one background ticker thread shared
// by all engines of the process) and one ceiling on its linear memory and
// its table together; the store holds one instance with one memory (the
// host's, which the module must import) and at most one table. Every
// address or length that the module hands back is checked against the
// memory's current size before the host touches it, and the memory's base is
// fetched again after every call into the module.
//
// Errors that the host raises while the module runs (a failing built-in, the
// module's "opa_abort", a bad address) reach the caller with their own text:
// the host keeps the error on the side and returns it in place of the trap
// that stopped the module. Every error that leaves the runtime is valid UTF-8
// and has each message cut at 4 KiB ("... (N bytes in all)"; see
// opawasm/error.h).
//
// Threading: a Runtime or Policy is used by one thread at a time (the caller
// serialises evaluations); the evaluation context inside is guarded by its own
// mutex, the only lock taken while a module runs.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "opawasm/context.h"
#include "opawasm/engine.h"
#include "opawasm/error.h"
#include "opawasm/types.h"

namespace virelantix::opawasm::policy {

// A module's ABI version: major 1 and a minor; minors 2 and above have the
// single-call evaluation export "opa_eval".
class AbiVersion {
 public:
  // "unsupported ABI version MAJOR.MINOR" unless major is 1 and minor >= 0.
  static Result<AbiVersion> create(int32_t major, int32_t minor);

  int32_t minor() const { return minor_; }
  bool has_eval_fastpath() const { return minor_ >= 2; }
  // "1.0", "1.1", "1.2", or "1.N (1.2+ compatible)" for N >= 3.
  std::string display() const;

 private:
  explicit AbiVersion(int32_t minor) : minor_(minor) {}
  int32_t minor_;
};

// Entrypoint name to id, looked up by string_view without building a string.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using EntrypointMap = std::unordered_map<std::string, EntrypointId, NameHash, std::equal_to<>>;

class Policy;

// An instantiated policy module: its entrypoint table, and behind the
// pointer its store, memory, loaded built-ins and export handles.
class Runtime {
 public:
  // Instantiates `module` in a new store of `engine` with a fresh
  // DefaultContext.
  static Result<Runtime> create(std::shared_ptr<Engine> engine, const Module& module,
                                Limits limits = {});
  static Result<Runtime> create_with_context(std::shared_ptr<Engine> engine, const Module& module,
                                             Limits limits, DefaultContext context);

  // Loads `data` into the module once and makes the evaluable policy.
  static Result<Policy> with_data(Runtime runtime, const nlohmann::json& data);
  // with_data with the empty object.
  static Result<Policy> without_data(Runtime runtime);

  Runtime(Runtime&&) noexcept;
  Runtime& operator=(Runtime&&) noexcept;
  ~Runtime();

  const AbiVersion& abi_version() const { return abi_; }
  const EntrypointMap& entrypoints() const { return entrypoints_; }
  // How many built-ins the module declares.
  size_t builtin_count() const;
  // Runs `f` on the evaluation context, under the lock that built-in calls
  // take, and returns what it returns.
  template <class F>
  auto with_context(F&& f) {
    using R = std::invoke_result_t<F&, DefaultContext&>;
    if constexpr (std::is_void_v<R>) {
      visit_context([&](DefaultContext& c) { f(c); });
    } else {
      std::optional<R> out;
      visit_context([&](DefaultContext& c) { out.emplace(f(c)); });
      return std::move(*out);
    }
  }
  // Current size of the module's linear memory, in bytes.
  uint64_t memory_size() const;

  // Writes `value` as JSON into the module ("opa_malloc", "opa_json_parse",
  // "opa_free") and returns the address of the module's parsed copy. A value
  // that the module's parser refuses (address 0) is an error.
  Result<int32_t> load_json(const nlohmann::json& value);

 private:
  friend class Policy;
  // The store, the host state and the export handles.
  struct Instance;
  Runtime();
  // create_with_context before its error is made fit for a message.
  static Result<Runtime> instantiate(std::shared_ptr<Engine> engine, const Module& module,
                                     Limits limits, DefaultContext context);
  static Result<Policy> with_data_text(Runtime runtime, std::string text);
  void visit_context(const std::function<void(DefaultContext&)>& f);

  std::shared_ptr<Engine> engine_;
  std::optional<Module> module_;
  Limits limits_;
  EntrypointMap entrypoints_;
  AbiVersion abi_ = *AbiVersion::create(1, 0);
  std::unique_ptr<Instance> instance_;
};

// A runtime with its data loaded, ready to evaluate.
class Policy {
 public:
  // Evaluates `entrypoint` on `input` and returns the module's JSON result.
  // A number in the result that no 64-bit integer or finite double holds
  // (an RSA modulus from crypto.x509.parse_certificates, say) comes back as
  // a raw number with all its digits: builtins::json_io::is_raw_number and
  // raw_number_text read it, builtins::json_io::dump writes it; an input
  // may hold raw numbers too.
  // Fails with "could not find entrypoint NAME" for a name the module does not
  // list, and with "policy result exceeds its limit of 16777216 bytes" for a
  // longer result text. After any failure inside the module, the next evaluation first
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
  // True when the last evaluation called a built-in whose result depends on
  // the instant or on chance ("time.now_ns", "rand.intn"): its decision must
  // not be cached.
  bool last_evaluation_used_clock_or_rng();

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

}  // namespace virelantix::opawasm::policy
