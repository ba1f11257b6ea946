#pragma once

// Helpers shared by the record codecs of this folder. Not part of the
// subsystem's interface.

#include <algorithm>
#include <string_view>

#include "base/pages.h"
#include "base/try.h"
#include "capsule/cbor_internal.h"

namespace virelantix::capsule::internal {

// Reserves room for `n` more bytes in `v` (a byte vector or a string): the
// exact size for a fresh buffer, geometric growth when appending to existing
// content (chunked strings), so many chunks stay linear. A new buffer of
// base::kHugePageAdviceMin or more is advised for huge pages before it is
// first written.
template <class Buffer>
void reserve_bytes(Buffer& v, size_t n) {
  if (v.size() + n <= v.capacity()) return;
  v.reserve(std::max(v.size() + n, v.empty() ? size_t{0} : 2 * v.capacity()));
  base::advise_huge_pages(v.data(), v.capacity());
}

// What the invalid-length message names for a record of K fields.
inline constexpr std::string_view kInner2 = "tuple struct Inner with 2 elements";
inline constexpr std::string_view kInner3 = "tuple struct Inner with 3 elements";
inline constexpr std::string_view kInner4 = "tuple struct Inner with 4 elements";
inline constexpr std::string_view kInner5 = "tuple struct Inner with 5 elements";

// Reads a list field into `out`, one element per array item.
template <class T, class F>
CborResult<void> read_vector(CborReader& r, std::vector<T>& out, F&& read_one) {
  return r.read_list(
      sizeof(T), [&](size_t n) { out.reserve(out.size() + n); },
      [&]() -> CborResult<void> {
        out.emplace_back();
        return read_one(out.back());
      });
}

template <class T>
CborResult<void> read_record_list(CborReader& r, std::vector<T>& out) {
  return read_vector(r, out, [&](T& v) { return read_record(r, v); });
}

template <class T>
CborResult<void> write_record_list(CborWriter& w, const std::vector<T>& items) {
  VLX_TRY(w.write_array(items.size()));
  for (const auto& item : items) VLX_TRY(write_record(w, item));
  return {};
}

template <class T>
uint64_t list_size(const std::vector<T>& items) {
  uint64_t n = cbor_head_size(items.size());
  for (const auto& item : items) n += encoded_size(item);
  return n;
}

}  // namespace virelantix::capsule::internal
