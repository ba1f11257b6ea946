#include "opawasm/engine.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/try.h"
#include "opawasm/wasm.h"

namespace virelantix::opawasm {

namespace {

// Offset of the DeadlineClock from the monotonic clock: zero, unless a test
// moved the clock on.
std::atomic<DeadlineClock::rep> g_clock_offset{0};

}  // namespace

DeadlineClock::time_point DeadlineClock::now() noexcept {
  return time_point(std::chrono::steady_clock::now().time_since_epoch() +
                    duration(g_clock_offset.load(std::memory_order_relaxed)));
}

void DeadlineClock::advance_for_testing(duration by) noexcept {
  g_clock_offset.fetch_add(by.count(), std::memory_order_relaxed);
}

// Epoch ticker: one background thread per process that keeps the epoch of
// every live engine at the number of whole kEpochTick elapsed on the
// DeadlineClock since the ticker started. It sleeps until the next tick is
// due; a wake-up that comes late (a busy machine, a stopped process) adds
// every tick that passed meanwhile, so the epoch follows elapsed time, not
// the number of wake-ups. A store's epoch deadline is only the moment to look
// at the clock (HostState's deadline callback decides). The thread exists
// only while at least one engine does, and sleeps between ticks.
//
// A forked child inherits the ticker but not its thread, and a deadline
// would never come there. Fork handlers hold the ticker's locks across
// fork(), so that the child's copy is consistent, and start a thread of the
// child's own; the inherited thread handle and condition variable belong to
// the parent's thread and are left untouched in the child.
class EpochTicker {
 public:
  static std::shared_ptr<EpochTicker> acquire() {
    static const bool registered =
        pthread_atfork(prepare_fork, after_fork_in_parent, after_fork_in_child) == 0;
    (void)registered;
    std::lock_guard lock(registry_mutex());
    if (auto t = current().lock()) return t;
    auto t = std::shared_ptr<EpochTicker>(new EpochTicker());
    current() = t;
    live() = t.get();
    return t;
  }

  ~EpochTicker() {
    {
      std::lock_guard lock(registry_mutex());
      if (live() == this) live() = nullptr;
    }
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_->notify_all();
    if (thread_->joinable()) thread_->join();
  }

  void add(const wasmtime::Engine* e) {
    std::lock_guard lock(mutex_);
    engines_.push_back(e);
  }
  void remove(const wasmtime::Engine* e) {
    std::lock_guard lock(mutex_);
    engines_.erase(std::remove(engines_.begin(), engines_.end(), e), engines_.end());
  }

 private:
  EpochTicker()
      : cv_(std::make_unique<std::condition_variable>()),
        thread_(std::make_unique<std::thread>([this] { run(); })) {}

  void run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      const auto next = origin_ + (issued_ + 1) * kEpochTick;
      if (cv_->wait_for(lock, next - DeadlineClock::now(), [this] { return stop_; })) break;
      catch_up();
    }
  }

  // Brings every engine's epoch to the ticks due now. The runtime advances
  // an epoch by one per call; a long stall costs one call per missed tick.
  void catch_up() {
    const auto due = static_cast<uint64_t>((DeadlineClock::now() - origin_) / kEpochTick);
    if (due <= issued_) return;
    for (const wasmtime::Engine* e : engines_) {
      for (uint64_t i = issued_; i < due; ++i) e->increment_epoch();
    }
    issued_ = due;
  }

  static std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
  }
  static std::weak_ptr<EpochTicker>& current() {
    static std::weak_ptr<EpochTicker> t;
    return t;
  }
  // The ticker of this process, if any; guarded by registry_mutex().
  static EpochTicker*& live() {
    static EpochTicker* t = nullptr;
    return t;
  }

  static void prepare_fork() {
    registry_mutex().lock();
    if (EpochTicker* t = live()) t->mutex_.lock();
  }
  static void after_fork_in_parent() {
    if (EpochTicker* t = live()) t->mutex_.unlock();
    registry_mutex().unlock();
  }
  static void after_fork_in_child() {
    if (EpochTicker* t = live()) {
      // Both name state of a thread that exists only in the parent: never
      // joined, waited on or destroyed here.
      (void)t->thread_.release();
      (void)t->cv_.release();
      t->cv_ = std::make_unique<std::condition_variable>();
      t->mutex_.unlock();
      t->thread_ = std::make_unique<std::thread>([t] { t->run(); });
    }
    registry_mutex().unlock();
  }

  std::mutex mutex_;
  std::unique_ptr<std::condition_variable> cv_;
  bool stop_ = false;
  std::vector<const wasmtime::Engine*> engines_;
  // Ticks are counted from origin_; issued_ of them have been added to every
  // engine. A forked child's thread goes on from the parent's count and
  // catches up at its first wake-up.
  const DeadlineClock::time_point origin_ = DeadlineClock::now();
  uint64_t issued_ = 0;
  std::unique_ptr<std::thread> thread_;
};

namespace {

// The process whose engines compile on the runtime's pool of worker threads:
// the first one to make an engine. A forked child inherits the pool's
// bookkeeping but none of its threads, so a parallel compile there would
// wait for ever; engines made in any other process compile on the calling
// thread.
std::atomic<pid_t> g_parallel_process{0};

bool may_compile_in_parallel(pid_t pid) {
  pid_t expected = 0;
  return g_parallel_process.compare_exchange_strong(expected, pid) || expected == pid;
}

// The runtime's errors capture a backtrace of the host's own frames when
// RUST_LIB_BACKTRACE, or failing that RUST_BACKTRACE, is set to anything but
// "0", as it is in some shells: the first trap then costs tens of
// milliseconds and megabytes, and every error text gains host frames with
// source paths. The runtime reads the two variables once, at the first error
// it makes, and keeps the answer for the life of the process. So before any
// engine exists, one error is made with RUST_LIB_BACKTRACE set to "0" and the
// variable is then put back as it was: error texts and costs are the same
// whatever the environment says. (The variable is changed for an instant on
// the first call only; nothing of the engine runs on another thread yet.)
void keep_error_capture_off() {
  static std::once_flag once;
  std::call_once(once, [] {
    constexpr const char* kName = "RUST_LIB_BACKTRACE";
    const char* was = std::getenv(kName);
    const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
    setenv(kName, "0", 1);
    wasmtime_error_delete(wasmtime_error_new("first error"));
    if (saved) {
      setenv(kName, saved->c_str(), 1);
    } else {
      unsetenv(kName);
    }
  });
}

}  // namespace

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->ticker->add(&impl_->engine);
}

Engine::~Engine() { impl_->ticker->remove(&impl_->engine); }

Result<std::shared_ptr<Engine>> Engine::create() {
  keep_error_capture_off();
  try {
    const pid_t pid = getpid();
    const bool parallel = may_compile_in_parallel(pid);
    wasmtime::Config config;
    // Any setting here that changes compiled code goes into code_fingerprint.
    config.epoch_interruption(true);
    config.parallel_compilation(parallel);
    // A policy module imports the host's one memory; with several, each
    // would get the memory ceiling of its own.
    config.wasm_multi_memory(false);
    auto impl = std::unique_ptr<Impl>(
        new Impl{wasmtime::Engine(std::move(config)), EpochTicker::acquire(), pid, parallel});
    return std::shared_ptr<Engine>(new Engine(std::move(impl)));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<void> Engine::check_process() const {
  if (impl_->parallel && getpid() != impl_->process) {
    return fail(
        "this engine compiles on worker threads of the process that made it, which a forked "
        "process does not have; make an engine in this process");
  }
  return {};
}

Result<Module> Engine::compile(std::span<const uint8_t> wasm) {
  VLX_TRY(check_process());
  auto m = wasmtime::Module::compile(
      impl_->engine, wasmtime::Span<uint8_t>(const_cast<uint8_t*>(wasm.data()), wasm.size()));
  if (!m) return fail(bounded_text(m.err().message()));
  return Module(std::make_shared<const Module::Impl>(Module::Impl{m.ok()}));
}

Result<Module> Engine::deserialize(std::span<const uint8_t> serialized) {
  // No check_process: loading compiled code uses no worker thread.
  auto m = wasmtime::Module::deserialize(
      impl_->engine,
      wasmtime::Span<uint8_t>(const_cast<uint8_t*>(serialized.data()), serialized.size()));
  if (!m) return fail(bounded_text(m.err().message()));
  return Module(std::make_shared<const Module::Impl>(Module::Impl{m.ok()}));
}

std::string_view Engine::code_fingerprint() {
#if defined(__x86_64__)
#define VLX_MACHINE "x86_64"
#elif defined(__aarch64__)
#define VLX_MACHINE "aarch64"
#else
#define VLX_MACHINE "other"
#endif
  // Runtime version, machine, then the settings of Engine::create that
  // shape code (epoch interruption on, one memory); parallel compilation
  // does not.
  return "wasmtime-" WASMTIME_VERSION "-" VLX_MACHINE "-epoch-1mem";
#undef VLX_MACHINE
}

Result<std::vector<uint8_t>> Module::serialize() const {
  auto bytes = impl_->module.serialize();
  if (!bytes) return fail(bounded_text(bytes.err().message()));
  return std::move(bytes.ok());
}

Result<Module> Engine::compile_wat(std::string_view wat) {
  VLX_TRY(check_process());
  auto m = wasmtime::Module::compile(impl_->engine, wat);
  if (!m) return fail(bounded_text(m.err().message()));
  return Module(std::make_shared<const Module::Impl>(Module::Impl{m.ok()}));
}

}  // namespace virelantix::opawasm
