#pragma once

// Worker threads for the bulk work of one call: capsules unsealed or sealed
// side by side, the rows of a capsule read in chunks.
//
// Rules the pool keeps:
//   - A call returns only after every task it started has ended, whether it
//     succeeds or fails: no work of a call outlives it.
//   - Waits are bounded by the work itself: a caller that waits for a task
//     no worker has started takes it back and runs it on its own thread, so
//     a call finishes even when all workers are busy with another caller's
//     tasks. When the process has no worker and none can be started, a task
//     is not queued at all: the call that hands it over runs it.
//   - Tasks report nothing to the caller's scopes (interrupt.h,
//     progress.h): those belong to the calling thread, which asks them and
//     tells its tasks to stop through a flag they check between pieces of
//     work. An exception thrown by a task is carried to the caller's wait.
//   - One pool per process, started lazily with as many workers as calls
//     have asked for. After fork() a child never touches the parent's pool
//     (its threads did not survive, its locks may be held): the first call in
//     the child starts the child's own. A fork waits for the lock that
//     guards the process's pool pointer, so the child inherits it free.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

#include "capsule/parallel.h"

namespace virelantix::session {

// The most threads one call may use, the caller's own included.
inline constexpr size_t kMaxThreads = 256;

// The number of cores of this machine (at least 1, at most kMaxThreads): the
// default of the session's `threads` setting.
size_t default_threads();

// A task handed to the pool; `wait` returns once it has run, on a worker or
// (when no worker had started it) on the waiting thread.
class PoolTask {
 public:
  PoolTask(const PoolTask&) = delete;
  PoolTask& operator=(const PoolTask&) = delete;
  ~PoolTask();  // waits, so that the task never outlives its owner
  // Rethrows what the task threw.
  void wait();
  // Waits at most `limit` for the task to end; whether it has. Unlike
  // wait, it never runs a task no worker has started (run_here_if_unstarted
  // does), and its outcome is still collected by `wait`.
  bool wait_for(std::chrono::milliseconds limit);
  // Runs the task here, now, unless a worker has started it; whether it ran
  // here. Its outcome is still collected by `wait`.
  bool run_here_if_unstarted();

  struct State;  // shared by the owner and the worker that runs it (pool.cc)

 private:
  explicit PoolTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
  friend std::unique_ptr<PoolTask> run_async(std::function<void()> work, size_t threads);
};

// Starts `work` on a worker of this process's pool when `threads` > 1;
// with `threads` <= 1, or when no worker exists and none can be started, it
// runs here, now, before this returns.
std::unique_ptr<PoolTask> run_async(std::function<void()> work, size_t threads);

// Runs `body(i)` for every i in [0, n), on the calling thread and up to
// `threads` - 1 workers, each index exactly once, in rising order of start;
// returns when every started index has ended. `stop` (may be null), once
// set, keeps indices not yet started from starting. The calling thread asks
// `between(i)` (may be empty) before each index it runs itself; a false
// answer sets `stop`. The first exception thrown by a body is rethrown here
// after the rest have ended.
void parallel_for(size_t n, size_t threads, const std::function<void(size_t)>& body,
                  std::atomic<bool>* stop = nullptr,
                  const std::function<bool(size_t)>& between = {});

// Chunks made side by side and taken in order, with the rules of
// capsule::OrderedSteps (capsule/parallel.h): a serial, in-order consumer on
// the calling thread over producers on the calling thread and up to
// `steps.threads` - 1 workers of this process's pool. Waits are bounded by
// the work: the calling thread waits only for a chunk a running worker is
// making; a worker that never started is run here, and with no worker at
// all the calling thread makes every chunk itself.
using capsule::OrderedChunk;
using capsule::OrderedEnd;
using capsule::OrderedSteps;
OrderedEnd run_in_order(size_t n, const OrderedSteps& steps);

// A Runner for the capsule layer that spreads its work over this process's
// pool, `threads` wide (the calling thread included), run_in_order among it.
capsule::Runner pool_runner(size_t threads);

// Workers started in this process so far (tests).
size_t pool_workers_started();

}  // namespace virelantix::session
