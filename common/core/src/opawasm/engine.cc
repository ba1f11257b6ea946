#include "opawasm/engine.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "opawasm/wasm.h"

namespace virelantix::opawasm {

// Epoch ticker: one background thread per process that advances the epoch of
// every live engine every kEpochTick. A store's deadline is a number of ticks
// beyond the epoch at which it was set. The thread exists only while at least
// one engine does.
class EpochTicker {
 public:
  static std::shared_ptr<EpochTicker> acquire() {
    static std::mutex m;
    static std::weak_ptr<EpochTicker> current;
    std::lock_guard lock(m);
    if (auto t = current.lock()) return t;
    auto t = std::shared_ptr<EpochTicker>(new EpochTicker());
    current = t;
    return t;
  }

  ~EpochTicker() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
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
  EpochTicker() : thread_([this] { run(); }) {}

  void run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      cv_.wait_for(lock, kEpochTick, [this] { return stop_; });
      for (const wasmtime::Engine* e : engines_) e->increment_epoch();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<const wasmtime::Engine*> engines_;
  std::thread thread_;
};

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->ticker->add(&impl_->engine);
}

Engine::~Engine() { impl_->ticker->remove(&impl_->engine); }

Result<std::shared_ptr<Engine>> Engine::create() {
  try {
    wasmtime::Config config;
    config.epoch_interruption(true);
    auto impl = std::unique_ptr<Impl>(
        new Impl{wasmtime::Engine(std::move(config)), EpochTicker::acquire()});
    return std::shared_ptr<Engine>(new Engine(std::move(impl)));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<Module> Engine::compile(std::span<const uint8_t> wasm) {
  auto m = wasmtime::Module::compile(
      impl_->engine, wasmtime::Span<uint8_t>(const_cast<uint8_t*>(wasm.data()), wasm.size()));
  if (!m) return fail(m.err().message());
  return Module(std::make_shared<const Module::Impl>(Module::Impl{m.ok()}));
}

Result<Module> Engine::compile_wat(std::string_view wat) {
  auto m = wasmtime::Module::compile(impl_->engine, wat);
  if (!m) return fail(m.err().message());
  return Module(std::make_shared<const Module::Impl>(Module::Impl{m.ok()}));
}

}  // namespace virelantix::opawasm
