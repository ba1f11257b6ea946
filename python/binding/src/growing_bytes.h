#pragma once

// A Python bytes object that a bundle is written into as its capsules are
// sealed (capsule::BundleMemoryWriter): a data capsule is sealed where it
// stays (BundleMemoryWriter::place), any other copied there once. A
// bundle exported after its capsules were all sealed took fresh pages for
// its size twice, once sealed and once in the object, and was copied.
//
// `grow` runs on the writing thread without the interpreter lock and takes
// it for the moment it resizes the object; the object is seen by no other
// code until `finish` hands it over, cut to the bundle's size. It grows
// through the interpreter's resize of a bytes object that no one else
// holds yet, which keeps the block and, for a block the allocator maps on
// its own, moves its pages to a longer mapping rather than copying them.
// That resize is outside the stable ABI this module is built against, so
// it is looked up (bytes_resize); without it, each growth and the end make
// a new object, the bytes written so far copied over.

#include <cstdint>
#include <span>

#include "py.h"

namespace virelantix::binding {

// CPython's _PyBytes_Resize: (*object) must be a bytes object with one
// reference; 0, or -1 with MemoryError set and the object gone.
using ResizeBytes = int (*)(PyObject** object, Py_ssize_t size);

// The interpreter's own, when it exports it (every CPython so far);
// looked up once.
ResizeBytes bytes_resize();

class GrowingBytes {
 public:
  explicit GrowingBytes(ResizeBytes resize = bytes_resize()) : resize_(resize) {}
  GrowingBytes(const GrowingBytes&) = delete;
  GrowingBytes& operator=(const GrowingBytes&) = delete;
  ~GrowingBytes() { Py_XDECREF(object_); }  // with the lock held

  // Room for at least `n` bytes, those written kept; empty when there is
  // no memory for it (out_of_memory() says so from then on). Takes the
  // interpreter lock, on any thread.
  std::span<uint8_t> grow(uint64_t n);
  // The object cut to the bundle's `size` bytes, with the lock held;
  // nullptr with MemoryError set when memory ran out on the way or now.
  PyRef finish(uint64_t size);

  bool out_of_memory() const { return out_of_memory_; }

 private:
  uint8_t* data() const;
  // The object made `size` bytes long, its first bytes kept; false with
  // MemoryError set (the object is gone then).
  bool resize(uint64_t size);

  ResizeBytes resize_;
  PyObject* object_ = nullptr;
  uint64_t capacity_ = 0;
  bool out_of_memory_ = false;
};

}  // namespace virelantix::binding
