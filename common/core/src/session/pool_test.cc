#include "session/pool.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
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

// A short pause that varies by chunk, so that chunks end out of order.
void pause_for(size_t k) {
  std::this_thread::sleep_for(std::chrono::microseconds((k * 7919) % 400));
}

TEST(OrderedTest, ChunksAreTakenInOrderEachOnce) {
  const struct {
    size_t n, threads, window;
    bool caller_makes, with_begin;
  } cases[] = {
      {0, 4, 4, true, false},    {1, 4, 4, true, true},    {50, 0, 3, true, true},
      {50, 1, 8, false, false},  {200, 4, 8, true, false}, {200, 4, 3, false, true},
      {64, 300, 16, true, true},
  };
  for (const auto& c : cases) {
    const std::string why = std::to_string(c.n) + " chunks, " + std::to_string(c.threads) +
                            " threads, window " + std::to_string(c.window);
    const auto caller = std::this_thread::get_id();
    std::vector<std::atomic<int>> made(c.n), finished(c.n);
    std::vector<std::atomic<int>> on_lane(std::max<size_t>(c.threads, 1));
    std::vector<size_t> begun, taken;
    std::atomic<bool> wrong_thread{false}, lane_shared{false};
    OrderedSteps steps;
    steps.threads = c.threads;
    steps.window = c.window;
    steps.caller_makes = c.caller_makes;
    if (c.with_begin) {
      steps.begin = [&](size_t k) {
        wrong_thread = wrong_thread || std::this_thread::get_id() != caller;
        begun.push_back(k);
        return true;
      };
    }
    steps.make = [&](const OrderedChunk& chunk) {
      if (on_lane[chunk.lane()].fetch_add(1) != 0) lane_shared = true;
      pause_for(chunk.index());
      made[chunk.index()].fetch_add(1);
      on_lane[chunk.lane()].fetch_sub(1);
      return true;
    };
    steps.take = [&](size_t k) {
      wrong_thread = wrong_thread || std::this_thread::get_id() != caller;
      // Made, and the chunks before it finished or about to be.
      if (made[k].load() != 1) wrong_thread = true;
      taken.push_back(k);
      return true;
    };
    steps.finish = [&](const OrderedChunk& chunk) { finished[chunk.index()].fetch_add(1); };
    const OrderedEnd end = run_in_order(c.n, steps);
    EXPECT_EQ(end.why, OrderedEnd::Why::Done) << why;
    EXPECT_EQ(end.taken, c.n) << why;
    std::vector<size_t> all(c.n);
    for (size_t k = 0; k < c.n; ++k) all[k] = k;
    EXPECT_EQ(taken, all) << why;
    if (c.with_begin) {
      EXPECT_EQ(begun, all) << why;
    }
    for (size_t k = 0; k < c.n; ++k) {
      EXPECT_EQ(made[k].load(), 1) << why << " chunk " << k;
      EXPECT_EQ(finished[k].load(), 1) << why << " chunk " << k;
    }
    EXPECT_FALSE(wrong_thread.load()) << why;
    EXPECT_FALSE(lane_shared.load()) << why;
  }
}

// Each of four chunks waits until all four are being made: a run of four
// threads makes them at once, however its tasks meet the workers of a pool
// that is still growing. A worker between taking a task off the queue and
// starting it once went uncounted, and the run got three. Each round runs
// in a child forked for it, whose pool starts without a worker.
TEST(OrderedTest, ARunGetsEveryThreadItAsksFor) {
  for (int round = 0; round < 200; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(60);
      std::atomic<size_t> inside{0};
      std::atomic<bool> all_met{true};
      OrderedSteps steps;
      steps.threads = 4;
      steps.window = 4;
      steps.make = [&](const OrderedChunk&) {
        inside.fetch_add(1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (inside.load() < 4) {
          if (std::chrono::steady_clock::now() > deadline) {
            all_met = false;
            break;
          }
          std::this_thread::yield();
        }
        return true;
      };
      steps.take = [](size_t) { return true; };
      const bool done = run_in_order(4, steps).why == OrderedEnd::Why::Done;
      ::_exit(done && all_met.load() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0) << "round " << round;
  }
}

TEST(OrderedTest, TheFirstFailureInOrderWinsAndNothingAfterItIsTaken) {
  // Chunk 9 fails, but only after chunk 12 has failed: 9's failure is the
  // run's, the chunks before it are taken, none after it, and the chunks
  // between them under way are told they are abandoned. The window lets
  // chunk 12 start before 0..8 are taken: the thread that holds chunk 9
  // back may be the caller, which takes them.
  for (const size_t threads : {size_t{1}, size_t{4}}) {
    // Chunks 9, 10 and 11 wait for chunk 12 on three threads: a run given
    // fewer threads than it asked for would wait for ever, so the waits end
    // (and the test fails) after a while.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const auto timed_out = [&] { return std::chrono::steady_clock::now() > deadline; };
    std::atomic<bool> late_failed{false}, abandoned_seen{false};
    std::vector<size_t> taken;
    OrderedSteps steps;
    steps.threads = threads;
    steps.window = 16;
    steps.make = [&](const OrderedChunk& chunk) {
      const size_t k = chunk.index();
      if (k == 12) {
        late_failed = true;
        return false;
      }
      if (k == 9) {
        while (threads > 1 && !late_failed.load() && !timed_out()) std::this_thread::yield();
        return false;
      }
      if (k == 10 || k == 11) {
        while (threads > 1 && !chunk.abandoned() && !timed_out()) std::this_thread::yield();
        abandoned_seen = abandoned_seen || chunk.abandoned();
      }
      return true;
    };
    steps.take = [&](size_t k) {
      taken.push_back(k);
      return true;
    };
    const OrderedEnd end = run_in_order(100, steps);
    EXPECT_EQ(end.why, OrderedEnd::Why::Failed) << threads;
    EXPECT_EQ(end.taken, 9u) << threads;
    EXPECT_EQ(taken, (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8})) << threads;
    EXPECT_EQ(late_failed.load(), threads > 1) << threads;
    EXPECT_EQ(abandoned_seen.load(), threads > 1) << threads;
  }
  // No chunk starts after a failure is known: with a window as wide as the
  // run, only the chunks claimed before chunk 3 failed were made.
  std::atomic<size_t> made{0};
  OrderedSteps wide;
  wide.threads = 4;
  wide.window = 100000;
  wide.make = [&](const OrderedChunk& chunk) {
    made.fetch_add(1);
    if (chunk.index() == 3) return false;
    pause_for(chunk.index());
    return true;
  };
  wide.take = [](size_t) { return true; };
  EXPECT_EQ(run_in_order(100000, wide).taken, 3u);
  EXPECT_LT(made.load(), 1000u);
  // A begin that fails: no chunk after it is begun or made.
  std::vector<size_t> begun;
  std::atomic<size_t> made_after{0};
  OrderedSteps serial;
  serial.threads = 4;
  serial.window = 8;
  serial.begin = [&](size_t k) {
    begun.push_back(k);
    return k != 5;
  };
  serial.make = [&](const OrderedChunk& chunk) {
    if (chunk.index() >= 5) made_after.fetch_add(1);
    return true;
  };
  serial.take = [](size_t) { return true; };
  const OrderedEnd end = run_in_order(50, serial);
  EXPECT_EQ(end.why, OrderedEnd::Why::Failed);
  EXPECT_EQ(end.taken, 5u);
  EXPECT_EQ(begun, (std::vector<size_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(made_after.load(), 0u);
}

TEST(OrderedTest, TheCallersQuestionStopsTheRunBetweenChunks) {
  for (const size_t threads : {size_t{1}, size_t{4}}) {
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> elsewhere{false};
    size_t asked = 0, taken_after_no = 0;
    bool said_no = false;
    std::atomic<size_t> abandoned{0};
    OrderedSteps steps;
    steps.threads = threads;
    steps.window = 4;
    steps.make = [&](const OrderedChunk& chunk) {
      pause_for(chunk.index());
      if (chunk.abandoned()) abandoned.fetch_add(1);
      return true;
    };
    steps.take = [&](size_t) {
      if (said_no) ++taken_after_no;
      return true;
    };
    steps.between = [&] {
      elsewhere = elsewhere || std::this_thread::get_id() != caller;
      said_no = ++asked >= 10;
      return !said_no;
    };
    const OrderedEnd end = run_in_order(1000, steps);
    EXPECT_EQ(end.why, OrderedEnd::Why::Stopped) << threads;
    EXPECT_EQ(asked, 10u) << threads;
    EXPECT_EQ(taken_after_no, 0u) << threads;
    EXPECT_LT(end.taken, 10u) << threads;
    EXPECT_FALSE(elsewhere.load()) << threads;
  }
  // A take that says no stops the run the same way, after that chunk.
  OrderedSteps steps;
  steps.threads = 4;
  steps.window = 4;
  size_t taken = 0;
  steps.make = [](const OrderedChunk&) { return true; };
  steps.take = [&](size_t k) {
    ++taken;
    return k != 30;
  };
  const OrderedEnd end = run_in_order(1000, steps);
  EXPECT_EQ(end.why, OrderedEnd::Why::Refused);
  EXPECT_EQ(end.taken, 31u);
  EXPECT_EQ(taken, 31u);
}

TEST(OrderedTest, ChunksUnderWayStayWithinTheWindow) {
  for (const size_t window : {size_t{1}, size_t{3}, size_t{8}}) {
    std::mutex mutex;
    size_t open = 0, most = 0;
    OrderedSteps steps;
    steps.threads = 6;
    steps.window = window;
    steps.begin = [&](size_t) {
      std::lock_guard lock(mutex);
      most = std::max(most, ++open);
      return true;
    };
    steps.make = [&](const OrderedChunk& chunk) {
      pause_for(chunk.index());
      return true;
    };
    steps.take = [&](size_t) {
      std::lock_guard lock(mutex);
      --open;
      return true;
    };
    ASSERT_EQ(run_in_order(300, steps).why, OrderedEnd::Why::Done);
    EXPECT_LE(most, window);
    if (window > 1) {
      EXPECT_GT(most, 1u) << "no two chunks were ever under way at once";
    }
  }
}

// A chunk's storage is reused by the chunk a window after it (`slot`
// below): each step checks that its slot still holds its own chunk, in the
// step it expects, while other chunks run; a failure late in the run
// leaves the slots of the chunks before it alone until they are finished.
TEST(OrderedTest, AChunksStorageIsReusedOnlyOnceItIsFinished) {
  enum Step : size_t { kBegun, kMaking, kMade, kTaken, kFinishing, kFinished, kSteps };
  const struct {
    size_t threads, window;
    bool caller_makes, with_begin;
    size_t fail_at;  // SIZE_MAX: none
  } cases[] = {
      {4, 1, true, false, SIZE_MAX}, {4, 2, true, false, SIZE_MAX},
      {8, 2, false, true, SIZE_MAX}, {8, 3, true, true, SIZE_MAX},
      {3, 2, true, false, 700},      {8, 2, false, false, 701},
  };
  for (const auto& c : cases) {
    const std::string why = std::to_string(c.threads) + " threads, window " +
                            std::to_string(c.window) + ", failing at " + std::to_string(c.fail_at);
    constexpr size_t kChunks = 1500;
    // Slot s holds (chunk k, step) as k * kSteps + step; SIZE_MAX: unused.
    std::vector<std::atomic<size_t>> slot(c.window);
    for (auto& s : slot) s = SIZE_MAX;
    std::atomic<size_t> wrong{0}, first_wrong{SIZE_MAX};
    auto expect = [&](size_t k, size_t was, size_t now) {
      size_t seen = was;
      if (!slot[k % c.window].compare_exchange_strong(seen, now)) {
        size_t none = SIZE_MAX;
        first_wrong.compare_exchange_strong(none, k);
        wrong.fetch_add(1);
      }
    };
    // Chunk k may take its slot once the chunk a window before it is finished.
    auto free_for = [&](size_t k) {
      return k < c.window ? SIZE_MAX : (k - c.window) * kSteps + kFinished;
    };
    auto pause = [](size_t k) {
      if (k % 3 == 0) std::this_thread::yield();
      if (k % 17 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    };
    std::vector<size_t> taken;
    OrderedSteps steps;
    steps.threads = c.threads;
    steps.window = c.window;
    steps.caller_makes = c.caller_makes;
    if (c.with_begin) {
      steps.begin = [&](size_t k) {
        expect(k, free_for(k), k * kSteps + kBegun);
        return true;
      };
    }
    steps.make = [&](const OrderedChunk& chunk) {
      const size_t k = chunk.index();
      expect(k, c.with_begin ? k * kSteps + kBegun : free_for(k), k * kSteps + kMaking);
      pause(k);
      expect(k, k * kSteps + kMaking, k * kSteps + kMade);
      return k != c.fail_at;
    };
    steps.take = [&](size_t k) {
      pause(k + 1);
      expect(k, k * kSteps + kMade, k * kSteps + kTaken);
      taken.push_back(k);
      return true;
    };
    steps.finish = [&](const OrderedChunk& chunk) {
      const size_t k = chunk.index();
      expect(k, k * kSteps + kTaken, k * kSteps + kFinishing);
      pause(k + 2);
      expect(k, k * kSteps + kFinishing, k * kSteps + kFinished);
    };
    // The caller's question lets workers claim chunks while it is asked.
    size_t asked = 0;
    steps.between = [&] {
      if (++asked % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
      return true;
    };
    const OrderedEnd end = run_in_order(kChunks, steps);
    EXPECT_EQ(wrong.load(), 0u) << why << ", first at chunk " << first_wrong.load();
    const size_t want = std::min(kChunks, c.fail_at);
    EXPECT_EQ(end.taken, want) << why;
    EXPECT_EQ(taken.size(), want) << why;
    if (::testing::Test::HasFailure()) return;  // a run with its slots mixed up may not end
  }
}

TEST(OrderedTest, TheFirstExceptionInOrderReachesTheCaller) {
  const struct {
    const char* why;
    size_t throw_at, fail_at;
    const char* step;  // which step throws
    bool thrown;
  } cases[] = {
      {"a make throws before a failure", 5, 9, "make", true},
      {"a failure before a make that throws", 9, 5, "make", false},
      {"a take throws", 5, 9, "take", true},
      {"a finish throws", 5, 50, "finish", true},
      {"a begin throws", 5, 9, "begin", true},
  };
  for (const auto& c : cases) {
    for (const size_t threads : {size_t{1}, size_t{4}}) {
      std::atomic<int> running{0};
      OrderedSteps steps;
      steps.threads = threads;
      steps.window = 8;
      const std::string step = c.step;
      steps.begin = [&](size_t k) {
        if (step == "begin" && k == c.throw_at) throw std::runtime_error("boom");
        return true;
      };
      steps.make = [&](const OrderedChunk& chunk) {
        running.fetch_add(1);
        pause_for(chunk.index());
        running.fetch_sub(1);
        if (step == "make" && chunk.index() == c.throw_at) throw std::runtime_error("boom");
        return chunk.index() != c.fail_at;
      };
      steps.take = [&](size_t k) {
        if (step == "take" && k == c.throw_at) throw std::runtime_error("boom");
        return true;
      };
      steps.finish = [&](const OrderedChunk& chunk) {
        if (step == "finish" && chunk.index() == c.throw_at) throw std::runtime_error("boom");
      };
      try {
        const OrderedEnd end = run_in_order(100, steps);
        EXPECT_FALSE(c.thrown) << c.why << " threads " << threads;
        EXPECT_EQ(end.why, OrderedEnd::Why::Failed) << c.why;
        EXPECT_EQ(end.taken, c.fail_at) << c.why;
      } catch (const std::runtime_error& e) {
        EXPECT_TRUE(c.thrown) << c.why << " threads " << threads;
        EXPECT_STREQ(e.what(), "boom");
      }
      // Every step had ended when the run returned.
      EXPECT_EQ(running.load(), 0) << c.why;
    }
  }
}

TEST(OrderedTest, OneThreadRunsEachChunkWholeHere) {
  const auto caller = std::this_thread::get_id();
  std::vector<std::string> steps_seen;
  bool elsewhere = false;
  auto note = [&](const std::string& what) {
    elsewhere = elsewhere || std::this_thread::get_id() != caller;
    steps_seen.push_back(what);
  };
  OrderedSteps steps;
  steps.threads = 1;
  steps.window = 10;  // one chunk at a time all the same
  steps.caller_makes = false;
  steps.begin = [&](size_t k) {
    note("begin " + std::to_string(k));
    return true;
  };
  steps.make = [&](const OrderedChunk& chunk) {
    EXPECT_EQ(chunk.lane(), 0u);
    note("make " + std::to_string(chunk.index()));
    return true;
  };
  steps.take = [&](size_t k) {
    note("take " + std::to_string(k));
    return true;
  };
  steps.finish = [&](const OrderedChunk& chunk) {
    note("finish " + std::to_string(chunk.index()));
  };
  const size_t before = pool_workers_started();
  ASSERT_EQ(run_in_order(2, steps).why, OrderedEnd::Why::Done);
  EXPECT_EQ(pool_workers_started(), before);
  EXPECT_FALSE(elsewhere);
  EXPECT_EQ(steps_seen, (std::vector<std::string>{"begin 0", "make 0", "take 0", "finish 0",
                                                  "begin 1", "make 1", "take 1", "finish 1"}));
}

TEST(OrderedTest, TheCallerLeavesMakingToWorkersWhenAsked) {
  parallel_for(100, 3, [](size_t) {});  // the workers exist
  const auto caller = std::this_thread::get_id();
  std::atomic<size_t> made_here{0};
  OrderedSteps steps;
  steps.threads = 3;
  steps.window = 4;
  steps.caller_makes = false;
  steps.make = [&](const OrderedChunk& chunk) {
    if (std::this_thread::get_id() == caller) made_here.fetch_add(1);
    pause_for(chunk.index());
    return true;
  };
  steps.take = [](size_t) { return true; };
  ASSERT_EQ(run_in_order(200, steps).why, OrderedEnd::Why::Done);
  // None, unless a worker was slow to wake and the caller ran its part (a
  // caller that makes as a worker does makes about a third).
  EXPECT_LT(made_here.load(), 200u / 8);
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
    // An ordered run whose caller leaves making to workers makes its
    // chunks itself when none can start.
    OrderedSteps steps;
    steps.threads = 4;
    steps.window = 3;
    steps.caller_makes = false;
    size_t next = 0;
    steps.make = [](const OrderedChunk&) { return true; };
    steps.take = [&](size_t k) { return k == next++; };
    const bool in_order = run_in_order(50, steps).why == OrderedEnd::Why::Done && next == 50;
    // A worker that started after all would make this test prove nothing.
    if (pool_workers_started() != before) ::_exit(2);
    ::_exit(ran_at_once && ran.load() == 1 && sum.load() == 99 * 100 / 2 && in_order ? 0 : 1);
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
    // An ordered run in the child, its makers on the child's workers.
    OrderedSteps steps;
    steps.threads = 4;
    steps.window = 4;
    steps.caller_makes = false;
    size_t next = 0;
    steps.make = [](const OrderedChunk& chunk) {
      pause_for(chunk.index());
      return true;
    };
    steps.take = [&](size_t k) { return k == next++; };
    const bool in_order = run_in_order(100, steps).why == OrderedEnd::Why::Done && next == 100;
    ::_exit(sum.load() == 999 * 1000 / 2 && own_workers && in_order ? 0 : 1);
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
