// The bytes object a bundle is written into (growing_bytes.h), against an
// embedded interpreter, with the interpreter's resize and with the copies
// an interpreter without it gets.

#include "growing_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace virelantix::binding {
namespace {

uint8_t pattern(uint64_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 24); }

class GrowingBytesTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    if (!Py_IsInitialized()) Py_InitializeEx(0);
  }
  ResizeBytes resize() const { return GetParam() ? bytes_resize() : nullptr; }
};

// Grown on another thread while the caller has let go of the interpreter
// lock, from a few bytes to past what the allocator maps on its own: every
// byte written stays, and the object ends cut to the bundle's size.
TEST_P(GrowingBytesTest, KeepsWhatWasWrittenAndEndsAtTheSize) {
  if (GetParam()) {
    ASSERT_NE(bytes_resize(), nullptr) << "this interpreter exports it";
  }
  GrowingBytes out(resize());
  const std::vector<uint64_t> steps = {100, 5000, uint64_t{3} << 20, uint64_t{40} << 20,
                                       (uint64_t{40} << 20) + 7};
  uint64_t written = 0;
  PyThreadState* saved = PyEval_SaveThread();
  std::thread writer([&] {
    for (const uint64_t n : steps) {
      const std::span<uint8_t> room = out.grow(n);
      if (room.size() < n) {
        ADD_FAILURE() << "no room for " << n;
        return;
      }
      for (uint64_t i = 0; i < written; i += 4093) {
        if (room[i] != pattern(i)) {
          ADD_FAILURE() << "byte " << i << " lost growing to " << n;
          return;
        }
      }
      for (uint64_t i = written; i < n; ++i) room[i] = pattern(i);
      written = n;
    }
  });
  writer.join();
  PyEval_RestoreThread(saved);
  ASSERT_EQ(written, steps.back());
  PyRef bytes = out.finish(written - 3);
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(PyBytes_Check(bytes.get()));
  ASSERT_EQ(static_cast<uint64_t>(PyBytes_Size(bytes.get())), written - 3);
  const char* data = PyBytes_AsString(bytes.get());
  uint64_t wrong = 0;
  for (uint64_t i = 0; i < written - 3; ++i) wrong += static_cast<uint8_t>(data[i]) != pattern(i);
  EXPECT_EQ(wrong, 0u);
  EXPECT_FALSE(out.out_of_memory());
}

// A size no memory can hold: nothing is grown, and the end raises
// MemoryError instead of handing over an object.
TEST_P(GrowingBytesTest, RunningOutOfMemoryEndsInMemoryError) {
  GrowingBytes out(resize());
  ASSERT_EQ(out.grow(64).size(), 64u);
  EXPECT_TRUE(out.grow(UINT64_MAX / 2).empty());
  EXPECT_TRUE(out.out_of_memory());
  EXPECT_TRUE(out.grow(128).empty()) << "no growth after running out";
  EXPECT_FALSE(out.finish(64));
  ASSERT_TRUE(PyErr_Occurred());
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_MemoryError));
  PyErr_Clear();
}

INSTANTIATE_TEST_SUITE_P(Resize, GrowingBytesTest, ::testing::Bool(), [](const auto& info) {
  return info.param ? "Interpreters" : "CopiedWithout";
});

}  // namespace
}  // namespace virelantix::binding
