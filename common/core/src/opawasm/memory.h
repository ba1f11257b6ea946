#pragma once

// The memory exchange between the host and a policy module: reading the
// module's NUL-terminated texts, writing bytes into its linear memory, and
// moving JSON texts across through the module's allocator and its parser and
// dumper. Every address or length that the module hands back is checked
// against the memory's current size before the host touches it; views into
// the memory are valid only until the module runs again.

#include <cstdint>
#include <optional>
#include <string_view>

#include "opawasm/error.h"
#include "opawasm/funcs.h"
#include "opawasm/types.h"
#include "opawasm/wasm.h"

namespace virelantix::opawasm {

// Reads the NUL-terminated string at `addr`: the bytes up to, not including,
// the first NUL, as a view into module memory (valid until the module runs
// again or its memory grows). Fails with "invalid address" (negative),
// "memory address out of bounds" (past the end) or "malformed string" (no
// NUL before the end of memory).
Result<std::string_view> read_nul_str(wasmtime::Store::Context cx, const wasmtime::Memory& memory,
                                      NulStr str);

// Writes `bytes` at `offset`, followed by a NUL when `nul` is set; the whole
// span is checked against the memory's current size in 64-bit arithmetic
// before anything is written ("out of bounds memory access").
Result<void> write_bytes(wasmtime::Store::Context cx, const wasmtime::Memory& memory,
                         uint64_t offset, std::string_view bytes, bool nul = false);

namespace policy {

class HostState;

// The four handles that move JSON across the memory boundary.
struct Exchange {
  OpaMalloc malloc;
  OpaFree free;
  OpaJsonParse parse;
  OpaJsonDump dump;
  // Writes sets as sets (builtins/value_text.h); built-ins' arguments are
  // dumped with it where the module has it.
  std::optional<OpaValueDump> value_dump;
};

// JSON text into the module: allocate, write, parse, free. Returns the
// module's parse result as it is (0 when the module refused the text). A text
// holding a NUL is refused before the module runs.
Result<int32_t> parse_in_module(HostState& st, wasmtime::Store::Context cx, const Exchange& ex,
                                std::string_view text);

// parse_in_module for the host's own values, where a refusal is an error.
Result<int32_t> load_json_text(HostState& st, wasmtime::Store::Context cx, const Exchange& ex,
                               std::string_view text);

// The module's JSON text of the value at `addr` ("opa_json_dump"), as a view
// into module memory.
Result<std::string_view> dump_text(HostState& st, wasmtime::Store::Context cx,
                                   const OpaJsonDump& dump, int32_t addr);

}  // namespace policy
}  // namespace virelantix::opawasm
