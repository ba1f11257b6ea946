#pragma once

// The WebAssembly runtime's C++ API, plus raw access to the two wrapper types
// whose C handles it keeps private.

#include <type_traits>

#include <wasmtime.h>

#ifndef WASMTIME_FEATURE_WASI
// The C++ linker wrapper names this function in a member that is never used
// here; the runtime is built without WASI, so only its declaration is given.
extern "C" wasmtime_error_t* wasmtime_linker_define_wasi(wasmtime_linker_t* linker);
#endif

#include <wasmtime.hh>

namespace virelantix::opawasm::wasm {

// wasmtime::Instance and wasmtime::Caller each hold exactly their C handle and
// are standard-layout, so the object and its handle are pointer-interconvertible.
static_assert(std::is_standard_layout_v<wasmtime::Instance> &&
              sizeof(wasmtime::Instance) == sizeof(wasmtime_instance_t));
static_assert(std::is_standard_layout_v<wasmtime::Caller> &&
              sizeof(wasmtime::Caller) == sizeof(wasmtime_caller_t*));

inline const wasmtime_instance_t* raw(const wasmtime::Instance& instance) {
  return reinterpret_cast<const wasmtime_instance_t*>(&instance);
}

inline wasmtime_caller_t* raw(wasmtime::Caller& caller) {
  return *reinterpret_cast<wasmtime_caller_t* const*>(&caller);
}

}  // namespace virelantix::opawasm::wasm
