/*
 * Exercises VLX_TRY and VLX_ASSIGN_OR_RETURN in lambdas whose error type differs from the
 * callee's. give() counts its calls, which shows that each wrapped expression runs once and that
 * nothing after a failure runs.
 */
#include "base/try.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// An error type built from another, as a caller's error wraps a callee's.
struct Wrapped {
  // Not explicit: the macros return a tl::unexpected of std::string, and a tl::expected with
  // Wrapped as its error type can only be built from it through this conversion.
  Wrapped(std::string t) : text(std::move(t)) {}
  std::string text;
};

using IntOr = tl::expected<int, std::string>;
using PtrOr = tl::expected<std::unique_ptr<int>, std::string>;

IntOr give(int v, bool ok, int& calls) {
  ++calls;
  if (!ok) return tl::make_unexpected("bad " + std::to_string(v));
  return v;
}

tl::expected<void, std::string> check(bool ok) {
  if (!ok) return tl::make_unexpected(std::string("refused"));
  return {};
}

TEST(TryTest, TryPassesTheErrorOnAndEvaluatesOnce) {
  int calls = 0;
  auto run = [&](bool ok) -> tl::expected<std::string, Wrapped> {
    VLX_TRY(give(1, ok, calls));
    VLX_TRY(check(ok));
    return std::string("done");
  };
  auto good = run(true);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, "done");
  EXPECT_EQ(calls, 1);

  auto bad = run(false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "bad 1");
  // run(false) stops at the first VLX_TRY, so check() never runs and give() has run once more.
  EXPECT_EQ(calls, 2);
}

TEST(TryTest, TryIsOneStatement) {
  // As the body of an unbraced if with an else, the else stays with the if.
  auto run = [](bool guard, bool ok) -> tl::expected<int, std::string> {
    // If VLX_TRY were more than one statement, this else would not follow the if and the lambda
    // would not compile.
    if (guard)
      VLX_TRY(check(ok));
    else
      return 2;
    return 1;
  };
  EXPECT_EQ(run(true, true).value(), 1);
  EXPECT_EQ(run(true, false).error(), "refused");
  EXPECT_EQ(run(false, false).value(), 2);
}

TEST(TryTest, AssignDeclaresOrAssignsAndMovesTheValue) {
  int calls = 0;
  auto run = [&](bool first_ok, bool second_ok) -> tl::expected<int, Wrapped> {
    VLX_ASSIGN_OR_RETURN(auto a, give(10, first_ok, calls));
    int b = 0;
    VLX_ASSIGN_OR_RETURN(b, give(20, second_ok, calls));
    // Move-only: this compiles only because the value is moved out of the macro's hidden local.
    VLX_ASSIGN_OR_RETURN(std::unique_ptr<int> p, PtrOr(std::make_unique<int>(3)));
    return a + b + *p;
  };
  EXPECT_EQ(run(true, true).value(), 33);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(run(false, true).error().text, "bad 10");
  EXPECT_EQ(calls, 3);  // the second call never happens
  EXPECT_EQ(run(true, false).error().text, "bad 20");
  // Both give() calls ran and the second failed: 3 plus 2.
  EXPECT_EQ(calls, 5);
}

TEST(TryTest, AssignCopiesFromAnLvalueExpected) {
  // Longer than common in-place string buffers, so a move out of `kept` would typically leave it
  // emptied.
  tl::expected<std::string, std::string> kept = std::string(40, 'k');
  auto run = [&]() -> tl::expected<size_t, std::string> {
    VLX_ASSIGN_OR_RETURN(std::string v, kept);
    return v.size();
  };
  EXPECT_EQ(run().value(), 40u);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, std::string(40, 'k'));
}

}  // namespace
