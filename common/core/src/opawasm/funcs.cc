#include "opawasm/funcs.h"

namespace virelantix::opawasm::funcs {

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

}  // namespace virelantix::opawasm::funcs
