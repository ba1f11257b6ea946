#pragma once

// How the capsule layer spreads one piece of work over threads without
// owning any: the caller (the session, with its worker pool) hands it a
// Runner. A default Runner runs everything on the calling thread, in order.

#include <atomic>
#include <cstddef>
#include <functional>

namespace virelantix::capsule {

// Chunks made side by side and taken in order: a serial, in-order consumer
// (on the calling thread) over parallel producers, with an optional serial
// first stage and an optional parallel last stage. Each chunk k in [0, n)
// goes through
//   begin(k)   calling thread, rising k (optional; e.g. a service call);
//   make(k)    any thread, side by side with other chunks;
//   take(k)    calling thread, rising k, once make(k) succeeded;
//   finish(k)  any thread, after take(k), side by side (optional).
// Rules:
//   - Order: take sees chunks in rising order, each once; a chunk is taken
//     only after every chunk before it was taken.
//   - First failure in order wins: begin or make answering false (or
//     throwing) fails that chunk. No chunk after the first failed one (in
//     order, not in time) starts its make, and none after it is taken; the
//     chunks before it are still made and taken. take answering false
//     stops the same way after that chunk.
//   - The calling thread asks `between` (optional) before each chunk it
//     begins or makes itself and after each chunk it takes; false stops:
//     nothing starts or is taken after it.
//   - Window: chunk k begins (or, without begin, starts its make) only once
//     every chunk before k - `window` (at least 1) is taken and finished, so
//     results waiting for their turn stay few and a chunk's storage can be
//     reused by the chunk `window` after it.
//   - Chunks under way when the run stops are told so by `abandoned()` and
//     may end early; their results are never taken. Every chunk taken is
//     finished before the run returns.
//   - An exception thrown by a step fails its chunk; when that chunk is the
//     first failure in order (or `between` threw), it is rethrown to the
//     caller once every step has ended.
//   - With one thread everything runs on the calling thread, each chunk
//     whole (begin, make, take, finish) before the next begins.
//   - `caller_makes` false keeps the calling thread to begin and take while
//     a worker can make (it makes a chunk only when no worker could start).
//   - Lanes: make and finish run on a lane in [0, threads), 0 being the
//     calling thread's; a lane is on one thread at a time, so per-lane
//     state (a policy instance, a copy of settings) needs no lock.
class OrderedChunk {
 public:
  // `stopped` and `first_failed` (null on one thread) are the run's.
  OrderedChunk(size_t index, size_t lane, const std::atomic<bool>* stopped = nullptr,
               const std::atomic<size_t>* first_failed = nullptr)
      : index_(index), lane_(lane), stopped_(stopped), first_failed_(first_failed) {}
  size_t index() const { return index_; }
  size_t lane() const { return lane_; }
  // The run no longer wants this chunk's result: a chunk before it failed,
  // or the run stopped.
  bool abandoned() const {
    return stopped_ != nullptr && (stopped_->load() || first_failed_->load() < index_);
  }

 private:
  size_t index_, lane_;
  const std::atomic<bool>* stopped_;
  const std::atomic<size_t>* first_failed_;
};

struct OrderedSteps {
  size_t threads = 1;  // the calling thread included
  size_t window = 1;
  bool caller_makes = true;
  std::function<bool(size_t)> begin;
  std::function<bool(const OrderedChunk&)> make;
  std::function<bool(size_t)> take;
  std::function<void(const OrderedChunk&)> finish;
  std::function<bool()> between;
};

struct OrderedEnd {
  enum class Why { Done, Failed, Refused, Stopped };
  Why why = Why::Done;
  size_t taken = 0;  // chunks taken; when failed, the index of the chunk that failed
};

// The steps on the calling thread alone, chunk after chunk.
inline OrderedEnd run_in_order_here(size_t n, const OrderedSteps& steps) {
  using Why = OrderedEnd::Why;
  for (size_t k = 0; k < n; ++k) {
    if (steps.between && steps.begin && !steps.between()) return {Why::Stopped, k};
    if (steps.begin && !steps.begin(k)) return {Why::Failed, k};
    if (steps.between && !steps.between()) return {Why::Stopped, k};
    if (!steps.make(OrderedChunk(k, 0))) return {Why::Failed, k};
    const bool go_on = steps.take(k);
    if (steps.finish) steps.finish(OrderedChunk(k, 0));
    if (!go_on) return {Why::Refused, k + 1};
    if (steps.between && !steps.between()) return {Why::Stopped, k + 1};
  }
  return {Why::Done, n};
}

struct Runner {
  // The threads `run` may use at once, the caller's own included (at least 1).
  size_t width = 1;
  // Runs body(i) for every i in [0, n), each exactly once, possibly several
  // at once; returns when all have ended, rethrowing the first exception a
  // body threw. Empty: on the calling thread, in rising order.
  std::function<void(size_t n, const std::function<void(size_t)>& body)> run;

  // Runs chunks as run_in_order (session/pool.h) does, the steps' threads
  // taken as `width`. Empty: run_in_order_here.
  std::function<OrderedEnd(size_t n, const OrderedSteps& steps)> in_order;

  OrderedEnd ordered(size_t n, OrderedSteps steps) const {
    steps.threads = width;
    if (in_order && width > 1 && n > 1) return in_order(n, steps);
    return run_in_order_here(n, steps);
  }

  void operator()(size_t n, const std::function<void(size_t)>& body) const {
    if (run && width > 1 && n > 1) {
      run(n, body);
      return;
    }
    for (size_t i = 0; i < n; ++i) body(i);
  }
};

}  // namespace virelantix::capsule
