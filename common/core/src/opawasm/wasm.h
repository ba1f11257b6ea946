#pragma once

// The WebAssembly runtime's C++ API, plus raw access to the two wrapper types
// whose C handles it keeps private, and to what the engine and module handles
// of opawasm/engine.h hold. Included by the policy runtime's sources only.

#include <sys/types.h>
#include <wasmtime.h>

#include <cstring>
#include <memory>
#include <type_traits>

#ifndef WASMTIME_FEATURE_WASI
// The C++ linker wrapper names this function in a member that is never used
// here; the runtime is built without WASI, so only its declaration is given.
extern "C" wasmtime_error_t* wasmtime_linker_define_wasi(wasmtime_linker_t* linker);
#endif

#include <wasmtime.hh>

#include "opawasm/engine.h"

namespace virelantix::opawasm {

struct Module::Impl {
  wasmtime::Module module;
};

class EpochTicker;

struct Engine::Impl {
  wasmtime::Engine engine;
  std::shared_ptr<EpochTicker> ticker;
  pid_t process = 0;      // the process that made the engine
  bool parallel = false;  // compiles on the runtime's worker threads
};

inline const Module::Impl& module_impl(const Module& module) { return *module.impl_; }
inline Engine::Impl& engine_impl(Engine& engine) { return *engine.impl_; }

}  // namespace virelantix::opawasm

namespace virelantix::opawasm::wasm {

inline const wasmtime::Module& raw(const Module& module) { return module_impl(module).module; }
inline wasmtime::Engine& raw(Engine& engine) { return engine_impl(engine).engine; }

// wasmtime::Instance and wasmtime::Caller each hold exactly their C handle and
// are standard-layout, so the object and its handle are pointer-interconvertible.
static_assert(std::is_standard_layout_v<wasmtime::Instance> &&
              sizeof(wasmtime::Instance) == sizeof(wasmtime_instance_t));
static_assert(std::is_standard_layout_v<wasmtime::Caller> &&
              sizeof(wasmtime::Caller) == sizeof(wasmtime_caller_t*));

// wasmtime::Store holds only the owner of its C handle, whose deleter is
// empty: an object of exactly one pointer's size holds that pointer at its
// start.
static_assert(sizeof(wasmtime::Store) == sizeof(wasmtime_store_t*));

inline wasmtime_store_t* raw(wasmtime::Store& store) {
  wasmtime_store_t* handle = nullptr;
  std::memcpy(&handle, static_cast<const void*>(&store), sizeof handle);
  return handle;
}

inline const wasmtime_instance_t* raw(const wasmtime::Instance& instance) {
  return reinterpret_cast<const wasmtime_instance_t*>(&instance);
}

inline wasmtime_caller_t* raw(wasmtime::Caller& caller) {
  return *reinterpret_cast<wasmtime_caller_t* const*>(&caller);
}

}  // namespace virelantix::opawasm::wasm
