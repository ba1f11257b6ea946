#include "growing_bytes.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/pages.h"

namespace virelantix::binding {

ResizeBytes bytes_resize() {
  static const auto resize =
      reinterpret_cast<ResizeBytes>(::dlsym(RTLD_DEFAULT, "_PyBytes_Resize"));
  return resize;
}

std::span<uint8_t> GrowingBytes::grow(uint64_t n) {
  if (out_of_memory_ || n > static_cast<uint64_t>(PY_SSIZE_T_MAX) / 2) {
    out_of_memory_ = true;
    return {};
  }
  // Growing by a quarter bounds the copies where blocks must move; a
  // bundle past kMapped takes a block the allocator maps on its own at
  // once (base::kHugePageAdviceMin), so that later growth moves no byte.
  constexpr uint64_t kMapped = uint64_t{1} << 20;
  uint64_t want = std::max<uint64_t>(n, capacity_ + capacity_ / 4);
  if (want >= kMapped) want = std::max<uint64_t>(want, base::kHugePageAdviceMin);
  const PyGILState_STATE gil = PyGILState_Ensure();
  if (!resize(want)) {
    PyErr_Clear();  // told as out_of_memory()
    out_of_memory_ = true;
  }
  PyGILState_Release(gil);
  if (out_of_memory_) return {};
  return {data(), static_cast<size_t>(capacity_)};
}

PyRef GrowingBytes::finish(uint64_t size) {
  if (out_of_memory_ || object_ == nullptr || size > capacity_ || !resize(size)) {
    if (!PyErr_Occurred()) PyErr_NoMemory();
    return PyRef();
  }
  return steal(std::exchange(object_, nullptr));
}

uint8_t* GrowingBytes::data() const {
  return reinterpret_cast<uint8_t*>(PyBytes_AsString(object_));
}

bool GrowingBytes::resize(uint64_t size) {
  const auto n = static_cast<Py_ssize_t>(size);
  if (object_ != nullptr && resize_ != nullptr) {
    if (resize_(&object_, n) < 0) {
      object_ = nullptr;
      capacity_ = 0;
      return false;
    }
  } else {
    PyObject* fresh = PyBytes_FromStringAndSize(nullptr, n);
    if (fresh == nullptr) return false;
    if (object_ != nullptr) {
      std::memcpy(PyBytes_AsString(fresh), data(), std::min<uint64_t>(capacity_, size));
      Py_DECREF(object_);
    }
    object_ = fresh;
  }
  capacity_ = size;
  return true;
}

}  // namespace virelantix::binding
