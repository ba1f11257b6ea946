#pragma once

// Typed handles on the exports of an instantiated policy module.
//
// A handle is found by exact export name, must be a function, and must have
// exactly its fixed i32 signature. Failures, in the order they are tested:
//   could not find export "NAME"
//   export "NAME" is not a function
//   exported function "NAME" does not have the right signature
//                                   (the runtime's mismatch report as cause)
// A handle refers to a function inside one store and is valid only with it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/debug_str.h"
#include "base/try.h"
#include "opawasm/error.h"
#include "opawasm/wasm.h"

namespace virelantix::opawasm::funcs {

// The function exported as `name` by `instance`, or the lookup's error.
Result<wasmtime::Func> find(wasmtime::Store::Context cx, const wasmtime::Instance& instance,
                            std::string_view name);
// The function exported as `name` by the instance that called the running
// host function.
Result<wasmtime::Func> find(wasmtime::Caller& caller, std::string_view name);

template <class P, class R>
Result<wasmtime::TypedFunc<P, R>> typed(wasmtime::Store::Context cx, const wasmtime::Func& f,
                                        std::string_view name) {
  auto t = f.typed<P, R>(cx);
  if (!t) {
    return tl::unexpected(ChainedError(t.err().message())
                              .context("exported function " + base::debug_str(name) +
                                       " does not have the right signature"));
  }
  return t.ok();
}

template <class P, class R>
Result<wasmtime::TypedFunc<P, R>> from_instance(std::string_view name, wasmtime::Store::Context cx,
                                                const wasmtime::Instance& instance) {
  VLX_ASSIGN_OR_RETURN(auto f, find(cx, instance, name));
  return typed<P, R>(cx, f, name);
}

template <class P, class R>
Result<wasmtime::TypedFunc<P, R>> from_caller(std::string_view name, wasmtime::Caller& caller) {
  VLX_ASSIGN_OR_RETURN(auto f, find(caller, name));
  return typed<P, R>(caller.context(), f, name);
}

// A compile-time export name.
template <std::size_t N>
struct ExportName {
  char text[N]{};
  constexpr ExportName(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// One export handle type: its name and its signature are part of the type.
template <ExportName Name, class P, class R>
class Func {
 public:
  using Params = P;
  using Results = R;
  static constexpr std::string_view kName = Name.view();

  static Func from_func(wasmtime::TypedFunc<P, R> f) { return Func(std::move(f)); }

  static Result<Func> from_instance(wasmtime::Store::Context cx,
                                    const wasmtime::Instance& instance) {
    VLX_ASSIGN_OR_RETURN(auto f, funcs::from_instance<P, R>(kName, cx, instance));
    return from_func(std::move(f));
  }

  static Result<Func> from_caller(wasmtime::Caller& caller) {
    VLX_ASSIGN_OR_RETURN(auto f, funcs::from_caller<P, R>(kName, caller));
    return from_func(std::move(f));
  }

  const wasmtime::TypedFunc<P, R>& typed_func() const { return f_; }

 private:
  explicit Func(wasmtime::TypedFunc<P, R> f) : f_(std::move(f)) {}
  wasmtime::TypedFunc<P, R> f_;
};

using I32 = std::tuple<int32_t>;
using I32x2 = std::tuple<int32_t, int32_t>;
using None = std::tuple<>;

}  // namespace virelantix::opawasm::funcs

namespace virelantix::opawasm {

using Eval = funcs::Func<"eval", funcs::I32, int32_t>;
using Builtins = funcs::Func<"builtins", funcs::None, int32_t>;
using Entrypoints = funcs::Func<"entrypoints", funcs::None, int32_t>;
using OpaEvalCtxNew = funcs::Func<"opa_eval_ctx_new", funcs::None, int32_t>;
using OpaEvalCtxSetInput = funcs::Func<"opa_eval_ctx_set_input", funcs::I32x2, std::monostate>;
using OpaEvalCtxSetData = funcs::Func<"opa_eval_ctx_set_data", funcs::I32x2, std::monostate>;
using OpaEvalCtxSetEntrypoint =
    funcs::Func<"opa_eval_ctx_set_entrypoint", funcs::I32x2, std::monostate>;
using OpaEvalCtxGetResult = funcs::Func<"opa_eval_ctx_get_result", funcs::I32, int32_t>;
using OpaMalloc = funcs::Func<"opa_malloc", funcs::I32, int32_t>;
using OpaFree = funcs::Func<"opa_free", funcs::I32, std::monostate>;
using OpaJsonParse = funcs::Func<"opa_json_parse", funcs::I32x2, int32_t>;
using OpaJsonDump = funcs::Func<"opa_json_dump", funcs::I32, int32_t>;
using OpaValueDump = funcs::Func<"opa_value_dump", funcs::I32, int32_t>;
using OpaHeapPtrSet = funcs::Func<"opa_heap_ptr_set", funcs::I32, std::monostate>;
using OpaHeapPtrGet = funcs::Func<"opa_heap_ptr_get", funcs::None, int32_t>;
// reserved, entrypoint, data, input address, input length, heap address, format
using OpaEval =
    funcs::Func<"opa_eval",
                std::tuple<int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t>, int32_t>;

}  // namespace virelantix::opawasm
