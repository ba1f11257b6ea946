#include "session/pool.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <vector>

namespace virelantix::session {
namespace {

TEST(PoolTest, EveryIndexRunsOnce) {
  struct Case {
    size_t n, threads;
  };
  for (const Case c : {Case{0, 4}, {1, 4}, {3, 1}, {7, 2}, {1000, 4}, {5, 0}, {64, 300}}) {
    std::vector<std::atomic<int>> runs(c.n);
    parallel_for(c.n, c.threads, [&](size_t i) { runs[i].fetch_add(1); });
    for (size_t i = 0; i < c.n; ++i) EXPECT_EQ(runs[i].load(), 1) << c.n << " " << c.threads;
  }
}

TEST(PoolTest, RunnerRunsEveryIndexOnceAtItsWidth) {
  for (const size_t threads : {size_t{0}, size_t{1}, size_t{4}}) {
    const capsule::Runner runner = pool_runner(threads);
    EXPECT_EQ(runner.width, std::max<size_t>(threads, 1));
    std::vector<std::atomic<int>> runs(100);
    runner(runs.size(), [&](size_t i) { runs[i].fetch_add(1); });
    for (const auto& r : runs) EXPECT_EQ(r.load(), 1) << threads;
  }
  EXPECT_THROW(pool_runner(4)(50,
                              [](size_t i) {
                                if (i == 7) throw std::runtime_error("x");
                              }),
               std::runtime_error);
}

TEST(PoolTest, FirstExceptionReachesTheCallerAfterTheRestEnded) {
  std::atomic<int> running{0};
  try {
    parallel_for(200, 4, [&](size_t i) {
      running.fetch_add(1);
      if (i == 3) throw std::runtime_error("boom");
      running.fetch_sub(1);
    });
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  // The thrower never came back down; every other body had ended.
  EXPECT_EQ(running.load(), 1);
}

TEST(PoolTest, StopKeepsLaterIndicesFromStarting) {
  std::atomic<bool> stop{false};
  std::atomic<size_t> ran{0};
  parallel_for(
      10000, 4,
      [&](size_t) {
        if (ran.fetch_add(1) == 10) stop.store(true);
      },
      &stop);
  // At most the indices already claimed when the flag was set ran after it.
  EXPECT_LT(ran.load(), 10000u);
}

TEST(PoolTest, TheCallersQuestionStopsTheLoop) {
  std::atomic<size_t> ran{0};
  std::atomic<bool> stop{false};
  size_t asked = 0;
  // Only the caller moves on; workers hold their first index until the stop.
  const auto caller = std::this_thread::get_id();
  parallel_for(
      100000, 3,
      [&](size_t) {
        ran.fetch_add(1);
        while (std::this_thread::get_id() != caller && !stop.load()) std::this_thread::yield();
      },
      &stop, [&](size_t) { return ++asked < 5; });
  EXPECT_TRUE(stop.load());
  EXPECT_EQ(asked, 5u);
  EXPECT_LE(ran.load(), 4u + 2u);
}

TEST(PoolTest, AsyncTaskRunsAndCarriesItsException) {
  int value = 0;
  auto task = run_async([&] { value = 42; }, 4);
  task->wait();
  EXPECT_EQ(value, 42);
  auto failing = run_async([] { throw std::runtime_error("task failed"); }, 4);
  EXPECT_THROW(failing->wait(), std::runtime_error);
  // One thread: the work is done before run_async returns.
  int here = 0;
  auto inline_task = run_async([&] { here = 1; }, 1);
  EXPECT_EQ(here, 1);
}

// One task at a time keeps to one worker: each worker thread brings an
// allocator arena of its own, which a write of many large capsules would
// otherwise fill one after another.
TEST(PoolTest, TasksOneAtATimeKeepToOneWorker) {
  const pid_t child = ::fork();  // a process whose pool has no worker yet
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(60);
    const size_t before = pool_workers_started();
    for (int i = 0; i < 20; ++i) run_async([] {}, 8)->wait();
    ::_exit(pool_workers_started() - before <= 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// In a process that cannot start a thread (no room for a thread's stack),
// a task is run by the call that hands it over: nothing is left queued for a
// worker that will never come, and a run over the pool still runs everything.
TEST(PoolTest, TasksRunWhenNoWorkerCanStart) {
  const pid_t child = ::fork();  // a process whose pool has no worker yet
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(60);
    long pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    if (pages == 0) ::_exit(3);
    // Room for a little more memory, not for a thread's stack. Stacks are
    // asked larger than the ones the C library keeps for reuse from the
    // threads of earlier tests, so a thread needs a new one.
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0 ||
        ::pthread_attr_setstacksize(&attr, size_t{64} << 20) != 0 ||
        ::pthread_setattr_default_np(&attr) != 0) {
      ::_exit(3);
    }
    const rlim_t limit = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (rlim_t{1} << 20);
    const struct rlimit rl { limit, limit };
    if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(3);
    const size_t before = pool_workers_started();
    std::atomic<int> ran{0};
    auto task = run_async([&] { ran.fetch_add(1); }, 4);
    const bool ran_at_once = ran.load() == 1;
    task->wait();
    std::atomic<size_t> sum{0};
    parallel_for(100, 4, [&](size_t i) { sum.fetch_add(i); });
    // A worker that started after all would make this test prove nothing.
    if (pool_workers_started() != before) ::_exit(2);
    ::_exit(ran_at_once && ran.load() == 1 && sum.load() == 99 * 100 / 2 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PoolTest, ForkedChildStartsItsOwnPool) {
  // The parent's workers exist (and may be busy) when the child is forked.
  std::atomic<bool> release{false};
  auto busy = run_async(
      [&] {
        while (!release.load()) std::this_thread::yield();
      },
      4);
  parallel_for(100, 4, [](size_t) {});
  const size_t before = pool_workers_started();
  ASSERT_GT(before, 0u);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(60);  // a hang fails the test instead of stalling the suite
    std::atomic<size_t> sum{0};
    parallel_for(1000, 4, [&](size_t i) { sum.fetch_add(i); });
    const bool own_workers = pool_workers_started() > before;
    ::_exit(sum.load() == 999 * 1000 / 2 && own_workers ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  release.store(true);
  busy->wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace virelantix::session
