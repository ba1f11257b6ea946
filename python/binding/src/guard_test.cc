// The borrow rules of the binding's entry points (guard.h): one exclusive use
// or any number of shared ones at a time. A refused use raises RuntimeError
// with its text and leaves the flag as it was. The refusals are Python
// exceptions, so the test runs an embedded interpreter. The Python tests
// cannot reach the "Already mutably borrowed" refusal: the module uses a
// session only exclusively and an opened capsule only shared.

#include "guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace virelantix::binding {
namespace {

class BorrowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Py_IsInitialized()) Py_InitializeEx(0);
  }
};

// The exception now set, as "Type: text", and cleared; "" when none is.
std::string take_raised() {
  if (!PyErr_Occurred()) return "";
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyRef owned_type(type), owned_value(value);
  if (traceback) Py_DECREF(traceback);
  std::string out =
      PyErr_GivenExceptionMatches(type, PyExc_RuntimeError) ? "RuntimeError: " : "another type: ";
  PyRef text = value ? steal(PyObject_Str(value)) : nullptr;
  Py_ssize_t size = 0;
  const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
  if (!utf8) {
    PyErr_Clear();
    return out + "(no text)";
  }
  return out + std::string(utf8, static_cast<size_t>(size));
}

TEST_F(BorrowTest, OneExclusiveUseOrAnyNumberOfSharedOnes) {
  struct Attempt {
    bool exclusive;
    const char* raised;  // "" when the use is granted
    int state_after;     // the flag after the attempt: -1 exclusive, n shared
  };
  struct Case {
    const char* what;
    std::vector<Attempt> attempts;  // granted uses are held to the end
  } cases[] = {
      {"an exclusive use refuses a shared one",
       {{true, "", -1}, {false, "RuntimeError: Already mutably borrowed", -1}}},
      {"an exclusive use refuses another exclusive one",
       {{true, "", -1}, {true, "RuntimeError: Already borrowed", -1}}},
      {"a shared use refuses an exclusive one",
       {{false, "", 1}, {true, "RuntimeError: Already borrowed", 1}}},
      {"shared uses add up, and refuse an exclusive one however many",
       {{false, "", 1}, {false, "", 2}, {true, "RuntimeError: Already borrowed", 2}}},
      {"refusals leave nothing behind",
       {{true, "", -1},
        {false, "RuntimeError: Already mutably borrowed", -1},
        {false, "RuntimeError: Already mutably borrowed", -1},
        {true, "RuntimeError: Already borrowed", -1}}},
  };
  for (const auto& c : cases) {
    BorrowFlag flag;
    std::vector<Borrow> held;
    for (size_t i = 0; i < c.attempts.size(); ++i) {
      const Attempt& a = c.attempts[i];
      auto use = a.exclusive ? Borrow::exclusive(flag) : Borrow::shared(flag);
      EXPECT_EQ(use.has_value(), *a.raised == '\0') << c.what << ", attempt " << i;
      EXPECT_EQ(take_raised(), a.raised) << c.what << ", attempt " << i;
      EXPECT_EQ(flag.state, a.state_after) << c.what << ", attempt " << i;
      if (use) held.push_back(std::move(*use));
    }
    held.clear();
    EXPECT_EQ(flag.state, 0) << c.what;
    // Free again: an exclusive use, and after it a shared one, are granted.
    for (bool exclusive : {true, false}) {
      auto again = exclusive ? Borrow::exclusive(flag) : Borrow::shared(flag);
      EXPECT_TRUE(again) << c.what;
      EXPECT_EQ(take_raised(), "") << c.what;
    }
    EXPECT_EQ(flag.state, 0) << c.what;
  }
}

}  // namespace
}  // namespace virelantix::binding
