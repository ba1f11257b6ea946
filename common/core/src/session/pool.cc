#include "session/pool.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace virelantix::session {

struct PoolTask::State {
  std::function<void()> work;
  std::atomic<bool> claimed{false};
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;

  // True for the one caller that gets to run the work.
  bool claim() { return !claimed.exchange(true); }
  // Runs the claimed work; `before_done` (may be empty) runs after it and
  // before the waiter is woken.
  void run(const std::function<void()>& before_done) {
    std::exception_ptr thrown;
    try {
      work();
    } catch (...) {
      thrown = std::current_exception();
    }
    work = nullptr;  // what the work captured is released before the waiter wakes
    if (before_done) before_done();
    std::lock_guard lock(mutex);
    error = thrown;
    done = true;
    cv.notify_all();
  }
  // Runs the work if nobody has claimed it yet; false when someone has.
  bool run_if_unclaimed() {
    if (!claim()) return false;
    run({});
    return true;
  }
};

namespace {

// The workers of one process. Threads are detached: they live as long as the
// process (a pool is never destroyed, so no thread is ever joined while a
// caller's exit handlers run), and idle workers sleep on the queue.
class Pool {
 public:
  explicit Pool(pid_t pid) : pid_(pid) {}
  pid_t pid() const { return pid_; }

  // Queues `task` for a worker; false when this process has no worker and
  // none can be started, and the task is not queued: the caller runs it.
  bool submit(std::shared_ptr<PoolTask::State> task, size_t want_workers) {
    std::lock_guard lock(mutex_);
    // A worker is started only when no idle one can take the task, so that
    // a call that hands out one task at a time keeps to one thread (and one
    // allocator arena). Tasks that their waiters took back stay queued
    // until a worker drops them; they need no worker.
    size_t waiting = 1;
    for (const auto& queued : queue_) waiting += queued->claimed.load() ? 0 : 1;
    if (idle_ < waiting && workers_ < want_workers && workers_ < kMaxThreads - 1) {
      try {
        std::thread([this] { serve(); }).detach();
        ++workers_;
        ++idle_;  // idle from its start until it takes a task
        started_.fetch_add(1);
      } catch (const std::system_error&) {
      }
    }
    // With no worker at all nothing would ever take the task off the queue.
    // With some, a busy one takes it once it is free, or its waiter does.
    if (workers_ == 0) return false;
    queue_.push_back(std::move(task));
    cv_.notify_one();
    return true;
  }

  static std::atomic<size_t> started_;

 private:
  void serve() {
    for (;;) {
      std::shared_ptr<PoolTask::State> task;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
        // Claimed and counted busy in the same step that takes it off the
        // queue: between the two, a submit would count this worker idle and
        // the task gone, start no worker, and leave the next task to its
        // waiter alone (a run of several threads would get one fewer).
        if (!task->claim()) continue;
        --idle_;
      }
      // Idle again before its waiter wakes.
      task->run([this] {
        std::lock_guard lock(mutex_);
        ++idle_;
      });
    }
  }

  const pid_t pid_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<PoolTask::State>> queue_;
  size_t workers_ = 0;
  size_t idle_ = 0;  // workers waiting for a task
};

std::atomic<size_t> Pool::started_{0};

std::mutex g_pool_mutex;
Pool* g_pool = nullptr;  // never destroyed; in a child the parent's is left alone

void lock_pool_for_fork() { g_pool_mutex.lock(); }
void unlock_pool_after_fork() { g_pool_mutex.unlock(); }

Pool& process_pool() {
  std::lock_guard lock(g_pool_mutex);
  static const bool registered = [] {
    pthread_atfork(lock_pool_for_fork, unlock_pool_after_fork, unlock_pool_after_fork);
    return true;
  }();
  (void)registered;
  const pid_t pid = ::getpid();
  if (g_pool == nullptr || g_pool->pid() != pid) g_pool = new Pool(pid);
  return *g_pool;
}

}  // namespace

size_t default_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores == 0 ? 1 : cores, 1, kMaxThreads);
}

PoolTask::~PoolTask() {
  try {
    wait();
  } catch (...) {
    // The owner did not ask for the outcome; the task has ended all the same.
  }
}

void PoolTask::wait() {
  if (!state_) return;
  // A task no worker has started is run here: the wait never depends on a
  // worker being free.
  if (!state_->run_if_unclaimed()) {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->done; });
  }
  std::exception_ptr error = state_->error;
  state_.reset();
  if (error) std::rethrow_exception(error);
}

std::unique_ptr<PoolTask> run_async(std::function<void()> work, size_t threads) {
  auto state = std::make_shared<PoolTask::State>();
  state->work = std::move(work);
  auto task = std::unique_ptr<PoolTask>(new PoolTask(state));
  if (threads <= 1) {
    state->run_if_unclaimed();
  } else {
    // Run here when no worker can take it: a task that only its waiter
    // could run would leave the work undone until then.
    if (!process_pool().submit(state, std::min(threads, kMaxThreads) - 1)) {
      state->run_if_unclaimed();
    }
  }
  return task;
}

void parallel_for(size_t n, size_t threads, const std::function<void(size_t)>& body,
                  std::atomic<bool>* stop, const std::function<bool(size_t)>& between) {
  std::atomic<bool> own_stop{false};
  if (stop == nullptr) stop = &own_stop;
  std::atomic<size_t> next{0};
  std::mutex error_mutex;
  std::exception_ptr first_error;
  auto fail = [&](std::exception_ptr e) {
    std::lock_guard lock(error_mutex);
    if (!first_error) first_error = e;
    stop->store(true);
  };
  auto take = [&](bool caller) {
    for (;;) {
      if (stop->load()) return;
      const size_t i = next.fetch_add(1);
      if (i >= n) return;
      if (caller && between && !between(i)) {
        stop->store(true);
        return;
      }
      try {
        body(i);
      } catch (...) {
        fail(std::current_exception());
        return;
      }
    }
  };
  threads = std::clamp<size_t>(threads, 1, kMaxThreads);
  const size_t helpers = n == 0 ? 0 : std::min(threads, n) - 1;
  std::vector<std::unique_ptr<PoolTask>> tasks;
  tasks.reserve(helpers);
  for (size_t h = 0; h < helpers; ++h) {
    tasks.push_back(run_async([&] { take(false); }, threads));
  }
  take(true);
  for (auto& task : tasks) task->wait();
  if (first_error) std::rethrow_exception(first_error);
}

bool PoolTask::run_here_if_unstarted() { return state_ && state_->run_if_unclaimed(); }

bool PoolTask::wait_for(std::chrono::milliseconds limit) {
  if (!state_) return true;
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, limit, [&] { return state_->done; });
}

namespace {

// The shared state of one run_in_order over the pool. Every field below
// `mutex` is guarded by it; `stopped` and `first_failed` are also read
// without it by chunks asking whether they are abandoned.
struct OrderedRun {
  // How long the calling thread leaves a chunk to workers that have not
  // started yet before it runs one of them itself.
  static constexpr auto kWorkerStart = std::chrono::milliseconds(20);

  enum class State : uint8_t { Waiting, Begun, Making, Made, Failed, Taken, Finished };

  OrderedRun(size_t n, const OrderedSteps& steps)
      : n(n),
        steps(steps),
        threads(std::clamp<size_t>(steps.threads, 1, kMaxThreads)),
        window(threads <= 1 ? 1 : std::max<size_t>(steps.window, 1)),
        state(n, State::Waiting),
        begun(steps.begin ? 0 : n) {}

  const size_t n;
  const OrderedSteps& steps;
  const size_t threads;
  const size_t window;
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> stopped{false};
  std::atomic<size_t> first_failed{SIZE_MAX};

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<State> state;
  size_t begun;        // chunks begun, in order
  size_t claimed = 0;  // chunks whose make has started, in order
  size_t taken = 0;
  size_t settled = 0;  // chunks taken and finished, in order: the window's start
  std::deque<size_t> to_finish;
  size_t helpers = 0;
  size_t helpers_ended = 0;
  size_t helpers_idle = 0;  // waiting for work
  std::exception_ptr error;  // the thrown failure of the earliest chunk that threw
  size_t error_at = SIZE_MAX;
  std::exception_ptr between_error;  // thrown by `between`: before every chunk not taken

  void fail(size_t k, std::exception_ptr thrown) {
    if (k < first_failed.load()) first_failed.store(k);
    if (thrown && k < error_at) {
      error = thrown;
      error_at = k;
    }
  }

  bool claimable() const {
    return !stopped.load() && claimed < begun && claimed < settled + window &&
           claimed < first_failed.load();
  }

  void settle(size_t k) {
    state[k] = State::Finished;
    while (settled < n && state[settled] == State::Finished) ++settled;
  }

  // Runs `step` with the lock released; false when it answered false or
  // threw, the exception then recorded against chunk k.
  template <typename Step>
  bool unlocked(std::unique_lock<std::mutex>& lock, size_t k, Step&& step, bool* threw = nullptr) {
    lock.unlock();
    bool ok = false;
    std::exception_ptr thrown;
    try {
      ok = step();
    } catch (...) {
      thrown = std::current_exception();
    }
    lock.lock();
    if (thrown) fail(k, thrown);
    if (threw != nullptr) *threw = thrown != nullptr;
    return ok;
  }

  void make_one(size_t lane, std::unique_lock<std::mutex>& lock) {
    const size_t k = claimed++;
    state[k] = State::Making;
    const bool ok = unlocked(
        lock, k, [&] { return steps.make(OrderedChunk(k, lane, &stopped, &first_failed)); });
    if (ok) {
      state[k] = State::Made;
    } else {
      state[k] = State::Failed;
      fail(k, nullptr);
    }
    cv.notify_all();
  }

  void finish_one(size_t lane, std::unique_lock<std::mutex>& lock) {
    const size_t k = to_finish.front();
    to_finish.pop_front();
    bool threw = false;
    unlocked(
        lock, k,
        [&] {
          steps.finish(OrderedChunk(k, lane, &stopped, &first_failed));
          return true;
        },
        &threw);
    settle(k);
    if (threw) stopped.store(true);
    cv.notify_all();
  }

  // A worker's part: finishes and makes chunks until the run ends. Run on
  // the calling thread (no worker took it), it never waits: the calling
  // thread has chunks to take.
  void help(size_t lane) {
    std::unique_lock lock(mutex);
    const bool here = std::this_thread::get_id() == caller;
    for (;;) {
      if (!to_finish.empty()) {
        finish_one(lane, lock);
      } else if (claimable()) {
        make_one(lane, lock);
      } else if (here || stopped.load() || taken == n) {
        break;
      } else {
        ++helpers_idle;
        cv.wait(lock);
        --helpers_idle;
      }
    }
    ++helpers_ended;
    cv.notify_all();
  }

  bool ask_between(std::unique_lock<std::mutex>& lock) {
    if (!steps.between) return true;
    lock.unlock();
    bool go_on = false;
    try {
      go_on = steps.between();
    } catch (...) {
      between_error = std::current_exception();
    }
    lock.lock();
    if (!go_on) stopped.store(true);
    return go_on;
  }

  // The calling thread's part, until the run ends one way or another.
  OrderedEnd drive(std::vector<std::unique_ptr<PoolTask>>& tasks,
                   std::unique_lock<std::mutex>& lock) {
    using Why = OrderedEnd::Why;
    size_t next_task = 0;
    for (;;) {
      if (stopped.load()) return {Why::Stopped, taken};  // a finish threw
      if (taken < n && state[taken] == State::Made) {
        const size_t k = taken;
        bool threw = false;
        const bool ok = unlocked(
            lock, k, [&] { return steps.take(k); }, &threw);
        state[k] = State::Taken;
        ++taken;
        if (steps.finish) {
          to_finish.push_back(k);
        } else {
          settle(k);
        }
        cv.notify_all();
        if (threw) return {Why::Failed, k};
        if (!ok) return {Why::Refused, taken};
        if (!ask_between(lock)) return {Why::Stopped, taken};
        continue;
      }
      if (taken == n) return {Why::Done, n};
      if (state[taken] == State::Failed) return {Why::Failed, taken};
      if (!to_finish.empty()) {
        finish_one(0, lock);
        continue;
      }
      // The caller's question is asked with the lock released: a chunk may
      // fail, and workers claim chunks, meanwhile.
      if (begun < n && begun < settled + window && begun < first_failed.load()) {
        if (!ask_between(lock)) return {Why::Stopped, taken};
        if (stopped.load() || begun >= first_failed.load()) continue;
        const size_t k = begun;
        const bool ok = unlocked(lock, k, [&] { return steps.begin(k); });
        ++begun;
        state[k] = ok ? State::Begun : State::Failed;
        if (!ok) fail(k, nullptr);
        cv.notify_all();
        continue;
      }
      if (claimable()) {
        if (steps.caller_makes || helpers_ended == helpers) {
          if (!ask_between(lock)) return {Why::Stopped, taken};
          if (claimable()) make_one(0, lock);
          continue;
        }
        // A worker no thread has started is run here rather than waited
        // for, once the workers that did start are all busy and a worker's
        // start has had its time.
        if (next_task < tasks.size() && helpers_idle == 0) {
          if (cv.wait_for(lock, kWorkerStart) == std::cv_status::no_timeout) continue;
          if (helpers_idle != 0 || !claimable()) continue;
          lock.unlock();
          while (next_task < tasks.size() && !tasks[next_task]->run_here_if_unstarted())
            ++next_task;
          lock.lock();
          continue;
        }
      }
      cv.wait(lock);
    }
  }

  OrderedEnd run() {
    std::vector<std::unique_ptr<PoolTask>> tasks;
    // Workers are waited for whatever happens, also when starting one throws.
    struct Join {
      OrderedRun& run;
      std::vector<std::unique_ptr<PoolTask>>& tasks;
      ~Join() {
        {
          std::lock_guard lock(run.mutex);
          run.stopped.store(true);
        }
        run.cv.notify_all();
        for (auto& task : tasks) task->wait();
      }
    };
    OrderedEnd end;
    {
      Join join{*this, tasks};
      const size_t wanted = threads <= 1 ? 0 : std::min(threads - 1, n);
      tasks.reserve(wanted);
      for (size_t h = 0; h < wanted; ++h) {
        tasks.push_back(run_async([this, h] { help(h + 1); }, threads));
      }
      std::unique_lock lock(mutex);
      helpers = tasks.size();
      end = drive(tasks, lock);
      stopped.store(true);
      cv.notify_all();
      while (!to_finish.empty()) finish_one(0, lock);
    }
    // The workers have ended: what they took to finish is finished.
    std::unique_lock lock(mutex);
    while (!to_finish.empty()) finish_one(0, lock);
    if (between_error) std::rethrow_exception(between_error);
    // The first thrown failure in order, unless the run ended before it: a
    // step of a chunk taken, or the make or begin that failed the run.
    if (error &&
        (error_at < end.taken || (end.why == OrderedEnd::Why::Failed && error_at == end.taken))) {
      std::rethrow_exception(error);
    }
    return end;
  }
};

}  // namespace

OrderedEnd run_in_order(size_t n, const OrderedSteps& steps) {
  if (steps.threads <= 1 || n == 0) return capsule::run_in_order_here(n, steps);
  OrderedRun run(n, steps);
  return run.run();
}

size_t pool_workers_started() { return Pool::started_.load(); }

capsule::Runner pool_runner(size_t threads) {
  capsule::Runner runner;
  runner.width = std::max<size_t>(1, threads);
  runner.run = [threads](size_t n, const std::function<void(size_t)>& body) {
    parallel_for(n, threads, body);
  };
  runner.in_order = [](size_t n, const OrderedSteps& steps) { return run_in_order(n, steps); };
  return runner;
}

}  // namespace virelantix::session
