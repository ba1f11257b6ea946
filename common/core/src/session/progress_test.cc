// Progress windows: the rows each report maps to, nested as a write nests
// them (capsule runs, hooks sharing a capsule's rows), and a stop.

#include "session/progress.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace virelantix::session {
namespace {

using Reports = std::vector<std::pair<uint64_t, uint64_t>>;

TEST(Progress, NothingWithoutAScopeOrAWindow) {
  EXPECT_TRUE(report_rows(5));
  {
    ProgressWindow window(0, 10, 10);  // no scope: nowhere to report
    EXPECT_TRUE(report_rows(5));
  }
  Reports got;
  ProgressScope scope([&](uint64_t done, uint64_t total) {
    got.emplace_back(done, total);
    return true;
  });
  EXPECT_TRUE(report_rows(5));  // no window yet
  EXPECT_TRUE(got.empty());
}

TEST(Progress, NestedWindowsMapOntoTheOperationsRows) {
  Reports got;
  ProgressScope scope([&](uint64_t done, uint64_t total) {
    got.emplace_back(done, total);
    return true;
  });
  {
    ProgressWindow all(0, 100, 100);
    {
      ProgressWindow extras(0, 0, 1);  // covers none of the rows
      ASSERT_TRUE(report_rows(1));
    }
    {
      ProgressWindow run(0, 40, 40);  // rows 0..40
      {
        ProgressWindow hook(0, 20, 40);  // first of two hooks: rows 0..20
        ASSERT_TRUE(report_rows(10));
        ASSERT_TRUE(report_rows(40));
      }
      {
        ProgressWindow hook(20, 20, 40);  // second hook: rows 20..40
        ASSERT_TRUE(report_rows(20));
      }
      ASSERT_TRUE(report_rows(40));
    }
    {
      ProgressWindow run(40, 60, 60);  // rows 40..100
      ASSERT_TRUE(report_rows(30));
      ASSERT_TRUE(report_rows(99));  // beyond the window: its end
    }
    ASSERT_TRUE(report_rows(3));  // never backwards
    ASSERT_TRUE(report_rows(100));
  }
  const Reports want = {{0, 100},  {5, 100},   {20, 100},  {30, 100}, {40, 100},
                        {70, 100}, {100, 100}, {100, 100}, {100, 100}};
  EXPECT_EQ(got, want);
}

TEST(Progress, EmptyOperationReportsZeroOfZero) {
  Reports got;
  ProgressScope scope([&](uint64_t done, uint64_t total) {
    got.emplace_back(done, total);
    return true;
  });
  ProgressWindow all(0, 0, 0);
  ASSERT_TRUE(report_rows(0));
  EXPECT_EQ(got, (Reports{{0, 0}}));
}

TEST(Progress, AStopFailsTheReportAsAnInterrupt) {
  ProgressScope scope([](uint64_t done, uint64_t) { return done < 50; });
  ProgressWindow all(0, 100, 100);
  EXPECT_TRUE(report_rows(49));
  auto stopped = report_rows(50);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().debug_string(), "Error(\"interrupted\")");
}

}  // namespace
}  // namespace virelantix::session
