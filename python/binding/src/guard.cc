#include "guard.h"

#include <algorithm>

#include "released.h"

namespace virelantix::binding {
namespace {

// Uses this thread holds on any object; a thread with one never waits.
thread_local int uses_held = 0;

// The first use of a group in a process forked from the one that last used
// it: a use then held by a thread other than this one (the forking thread)
// belongs to a thread the child does not have.
void settle_after_fork(BorrowGroup& group, unsigned long me) {
  const pid_t pid = ::getpid();
  if (group.pid == pid) return;
  group.pid = pid;
  for (unsigned long holder : group.holders) {
    if (holder != me) group.left_in_use_by_fork = true;
  }
  std::erase_if(group.holders, [me](unsigned long holder) { return holder != me; });
}

// Waits, with the interpreter lock released, until a use of the object ends
// or kSignalInterval passes; false with the exception set when a signal
// handler raised meanwhile.
bool wait_for_release(BorrowFlag& flag) {
  if (!flag.wake || flag.wake->pid != ::getpid()) {
    if (flag.wake) {
      // The parent's: its mutex may be held by a parent thread that the
      // child does not have, so it is neither used nor destroyed here.
      (void)new std::shared_ptr<BorrowWake>(std::move(flag.wake));
    }
    flag.wake = std::make_shared<BorrowWake>();
  }
  std::shared_ptr<BorrowWake> wake = flag.wake;
  const uint64_t seen = wake->releases;
  PyThreadState* thread = PyEval_SaveThread();
  {
    std::unique_lock lock(wake->mutex);
    wake->released.wait_for(lock, kSignalInterval, [&] { return wake->releases != seen; });
  }
  PyEval_RestoreThread(thread);
  return PyErr_CheckSignals() == 0;
}

}  // namespace

std::optional<Borrow> Borrow::take(BorrowFlag& flag, bool exclusive) {
  const unsigned long me = PyThread_get_thread_ident();
  if (Released::calling_back()) {
    raise_runtime("Already borrowed");
    return std::nullopt;
  }
  if (flag.group) {
    settle_after_fork(*flag.group, me);
    if (flag.group->left_in_use_by_fork) {
      raise_runtime(kForkedAway);
      return std::nullopt;
    }
  }
  while (flag.state != 0 && flag.owner != me) {
    if (flag.pid != ::getpid()) {
      raise_runtime(kForkedAway);
      return std::nullopt;
    }
    if (uses_held > 0) {
      raise_runtime("Already borrowed");
      return std::nullopt;
    }
    if (!wait_for_release(flag)) return std::nullopt;
  }
  if (flag.state != 0) {  // this thread's own use: the call re-enters
    if (exclusive) {
      raise_runtime("Already borrowed");
      return std::nullopt;
    }
    if (flag.state < 0) {
      raise_runtime("Already mutably borrowed");
      return std::nullopt;
    }
  }
  flag.state = exclusive ? -1 : flag.state + 1;
  flag.owner = me;
  flag.pid = ::getpid();
  ++uses_held;
  if (flag.group) flag.group->holders.push_back(me);
  return Borrow(flag);
}

Borrow::~Borrow() {
  if (!flag_) return;
  flag_->state = flag_->state < 0 ? 0 : flag_->state - 1;
  --uses_held;
  if (flag_->group) {
    auto& holders = flag_->group->holders;
    if (auto it = std::find(holders.begin(), holders.end(), flag_->owner); it != holders.end()) {
      holders.erase(it);
    }
  }
  if (flag_->state != 0) return;
  flag_->owner = 0;
  if (flag_->wake && flag_->wake->pid == ::getpid()) {
    {
      std::lock_guard lock(flag_->wake->mutex);
      ++flag_->wake->releases;
    }
    flag_->wake->released.notify_all();
  }
}

}  // namespace virelantix::binding
