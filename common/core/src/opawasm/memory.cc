/*
 * Moves bytes across the boundary between the host and a policy module's linear memory.
 * `read_nul_str` and `write_bytes` fetch the memory's data span afresh on every call, so a view
 * always matches the memory's size after any growth caused by the module's last run. The
 * policy-side helpers chain module calls through `call`, so any trap becomes the host's error.
 * `parse_in_module` runs `alloc_str` (`opa_malloc` plus `write_bytes`), then the module's parser,
 * then `opa_free`.
 */
#include "opawasm/memory.h"

#include <cstring>
#include <limits>
#include <string>
#include <tuple>

#include "base/try.h"
#include "opawasm/host.h"

namespace virelantix::opawasm {

Result<std::string_view> read_nul_str(wasmtime::Store::Context cx, const wasmtime::Memory& memory,
                                      NulStr str) {
  // Fetched here, not cached, because any earlier module call may have grown and moved the memory.
  auto data = memory.data(cx);
  if (str.addr < 0) {
    return tl::unexpected(
        ChainedError("out of range integral type conversion attempted").context("invalid address"));
  }
  auto offset = static_cast<size_t>(str.addr);
  // An address equal to the size passes this check; with a tail of 0 it then fails as "malformed
  // string". For example, address 65536 in a 65536-byte memory.
  if (offset > data.size()) return fail("memory address out of bounds");
  const uint8_t* begin = data.data() + offset;
  const size_t tail = data.size() - offset;
  // memchr is skipped for an empty tail, so no pointer past the end is searched.
  const void* nul = tail == 0 ? nullptr : std::memchr(begin, 0, tail);
  if (nul == nullptr) return fail("malformed string");
  return std::string_view(reinterpret_cast<const char*>(begin),
                          static_cast<const uint8_t*>(nul) - begin);
}

Result<void> write_bytes(wasmtime::Store::Context cx, const wasmtime::Memory& memory,
                         uint64_t offset, std::string_view bytes, bool nul) {
  auto data = memory.data(cx);
  const uint64_t total = static_cast<uint64_t>(bytes.size()) + (nul ? 1 : 0);
  // The subtraction form avoids overflowing `offset + total`. For example, `offset` = size−3 with
  // 3 bytes plus a NUL gives 4 > 3, which is refused.
  if (offset > data.size() || total > data.size() - offset)
    return fail("out of bounds memory access");
  if (!bytes.empty()) std::memcpy(data.data() + offset, bytes.data(), bytes.size());
  if (nul) data.data()[offset + bytes.size()] = 0;
  return {};
}

namespace policy {

namespace {

Result<Heap> opa_malloc(HostState& st, wasmtime::Store::Context cx, const OpaMalloc& h,
                        uint64_t count) {
  // The module's allocator takes an i32 length, so larger counts are refused before the call.
  if (count > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    return tl::unexpected(ChainedError("out of range integral type conversion attempted")
                              .context("invalid parameter"));
  }
  auto len = static_cast<int32_t>(count);
  VLX_ASSIGN_OR_RETURN(int32_t ptr, call(st, cx, h, std::make_tuple(len)));
  return Heap{ptr, len, false};
}

Result<void> opa_free(HostState& st, wasmtime::Store::Context cx, const OpaFree& h, Heap heap) {
  VLX_TRY(call(st, cx, h, std::make_tuple(heap.ptr)));
  heap.freed = true;
  return {};
}

// A block from "opa_malloc" holding `bytes` and a NUL.
Result<Heap> alloc_str(HostState& st, wasmtime::Store::Context cx, const OpaMalloc& h,
                       std::string_view bytes) {
  if (auto pos = bytes.find('\0'); pos != std::string_view::npos)
    return fail("nul byte found in provided data at position: " + std::to_string(pos));
  // The +1 leaves room for the terminating NUL.
  VLX_ASSIGN_OR_RETURN(Heap heap, opa_malloc(st, cx, h, static_cast<uint64_t>(bytes.size()) + 1));
  // A negative pointer is refused before it is widened to an unsigned offset.
  if (heap.ptr < 0) {
    return tl::unexpected(ChainedError("out of range integral type conversion attempted")
                              .context("opa_malloc returned an invalid pointer value"));
  }
  VLX_TRY(write_bytes(cx, *st.memory, static_cast<uint64_t>(heap.ptr), bytes, /*nul=*/true));
  return heap;
}

}  // namespace

Result<int32_t> parse_in_module(HostState& st, wasmtime::Store::Context cx, const Exchange& ex,
                                std::string_view text) {
  VLX_ASSIGN_OR_RETURN(Heap heap, alloc_str(st, cx, ex.malloc, text));
  VLX_ASSIGN_OR_RETURN(int32_t addr, call(st, cx, ex.parse, std::make_tuple(heap.ptr, heap.len)));
  VLX_TRY(opa_free(st, cx, ex.free, heap));
  return addr;
}

Result<int32_t> load_json_text(HostState& st, wasmtime::Store::Context cx, const Exchange& ex,
                               std::string_view text) {
  auto addr = parse_in_module(st, cx, ex, text);
  // Only a parse that succeeded but returned 0 becomes an error; a failed call passes through
  // unchanged.
  if (addr && *addr == 0) return fail("the policy module could not parse the JSON value");
  return addr;
}

Result<std::string_view> dump_text(HostState& st, wasmtime::Store::Context cx,
                                   const OpaJsonDump& dump, int32_t addr) {
  VLX_ASSIGN_OR_RETURN(int32_t text_addr, call(st, cx, dump, std::make_tuple(addr)));
  // Read after the dump call, so the view covers any memory the dump grew.
  return read_nul_str(cx, *st.memory, NulStr{text_addr});
}

}  // namespace policy
}  // namespace virelantix::opawasm
