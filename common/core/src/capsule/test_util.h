#pragma once

// Helpers for the tests of this folder.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capsule/cbor_internal.h"
#include "capsule/parallel.h"

namespace virelantix::capsule::testing {

// "85 63 70" or "856370" -> bytes; spaces are ignored.
inline Bytes hex(std::string_view text) {
  Bytes out;
  int nibble = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<uint8_t>(nibble << 4 | v));
      nibble = -1;
    }
  }
  return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Encodes one record into bytes.
template <class T>
Bytes encode(const T& record) {
  Bytes out;
  VectorSink sink(out);
  CborWriter w(sink);
  auto r = write_record(w, record).and_then([&] { return w.flush(); });
  if (!r) return {};
  return out;
}

// Decodes one record as the outermost item of `bytes`; returns the reader's
// failure text on error.
template <class T>
tl::expected<T, std::string> decode(const Bytes& bytes) {
  CborReader r(bytes);
  T out{};
  if (auto read = read_record(r, out); !read) return tl::make_unexpected(read.error().to_string());
  return out;
}

// A Runner over `width` threads of its own (the caller's included), each
// taking the next index until none is left.
inline Runner thread_runner(size_t width) {
  Runner runner;
  runner.width = width;
  runner.run = [width](size_t n, const std::function<void(size_t)>& body) {
    std::atomic<size_t> next{0};
    auto take = [&] {
      for (size_t i; (i = next.fetch_add(1)) < n;) body(i);
    };
    std::vector<std::thread> threads;
    for (size_t t = 1; t < width; ++t) threads.emplace_back(take);
    take();
    for (auto& t : threads) t.join();
  };
  return runner;
}

// A Runner of `width` that runs every index on the calling thread, in
// order or in reverse: what a pool gives must not depend on scheduling or on
// which index ends first.
inline Runner in_turn_runner(size_t width, bool reverse = false) {
  Runner runner;
  runner.width = width;
  runner.run = [reverse](size_t n, const std::function<void(size_t)>& body) {
    for (size_t i = 0; i < n; ++i) body(reverse ? n - 1 - i : i);
  };
  return runner;
}

}  // namespace virelantix::capsule::testing
