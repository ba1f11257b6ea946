// Engines across fork(): a child keeps evaluating the runtimes it inherited
// under their deadline, compiles with an engine of its own, and is refused
// (not hung) when it compiles with an inherited engine. The deadline is
// elapsed time, whatever the epoch ticker does: the deadline tests move the
// clock in a forked child, which the parent ends if it runs away.

#include "opawasm/engine.h"
#include "opawasm/fork_test_util.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "opawasm/policy.h"
#include "opawasm/wasm.h"

namespace virelantix::opawasm {
namespace {

std::vector<uint8_t> fixture(const std::string& name) {
  std::ifstream in(std::string(VIRELANTIX_SOURCE_DIR) + "/tests/policies/" + name,
                   std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), {}};
}

using test_support::in_child;

TEST(EngineFork, AChildEvaluatesUnderItsDeadlineAndCompilesWithItsOwnEngine) {
  auto engine = Engine::create();
  ASSERT_TRUE(engine);
  auto loop = (*engine)->compile(fixture("wat/infinite_loop.wasm"));
  ASSERT_TRUE(loop);
  auto simple = (*engine)->compile(fixture("simple.wasm"));
  ASSERT_TRUE(simple);
  Limits limits;
  limits.evaluation_deadline = std::chrono::milliseconds(50);
  auto runaway = policy::Runtime::without_data(*policy::Runtime::create(*engine, *loop, limits));
  ASSERT_TRUE(runaway);
  auto ok = policy::Runtime::without_data(*policy::Runtime::create(*engine, *simple));
  ASSERT_TRUE(ok);
  const auto input = nlohmann::json::array(
      {{{"tags", nlohmann::json::object()}, {"readParameters", {{"role", "admin"}}}}});

  const int status = in_child([&] {
    int failures = 0;
    // An inherited runtime still evaluates, and its deadline still ends a
    // runaway module: the ticker runs in the child too.
    auto allowed = ok->evaluate("virelantix/result", input);
    if (!allowed || *allowed != nlohmann::json::parse(R"([{"result":[["Allow"]]}])")) failures |= 1;
    auto stopped = runaway->evaluate("mock/echo", nlohmann::json::object());
    if (stopped || stopped.error().message() != "policy evaluation exceeded its deadline of 50 ms")
      failures |= 2;
    // The inherited engine refuses to compile instead of waiting for worker
    // threads that the child does not have; an engine of the child compiles.
    auto inherited = (*engine)->compile(fixture("tagmatch.wasm"));
    if (inherited) failures |= 4;
    auto own = Engine::create();
    if (!own || !(*own)->compile(fixture("tagmatch.wasm"))) failures |= 8;
    return failures;
  });
  EXPECT_EQ(status, 0);
  // The parent is unaffected.
  EXPECT_TRUE((*engine)->compile(fixture("tagmatch.wasm")));
  auto stopped = runaway->evaluate("mock/echo", nlohmann::json::object());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "policy evaluation exceeded its deadline of 50 ms");
}

// On a loaded machine the ticker wakes late; when the epoch counted its
// wake-ups, a 10 s deadline ended a loop after 17.4 s and a looping start
// function after 26.9 s. Here ten minutes pass on the deadline clock within
// a few wake-ups: each runaway module is stopped at once, not after the
// 120,000 wake-ups that its ten minutes would take.
TEST(EngineDeadline, ElapsedTimeStopsARunawayModuleHoweverLateTheTickerWakes) {
  auto engine = Engine::create();
  ASSERT_TRUE(engine);
  auto loop = (*engine)->compile(fixture("wat/infinite_loop.wasm"));
  ASSERT_TRUE(loop);
  auto start_loop = (*engine)->compile(fixture("wat/start_loops.wasm"));
  ASSERT_TRUE(start_loop);
  Limits limits;
  limits.evaluation_deadline = std::chrono::minutes(10);
  auto runaway = policy::Runtime::without_data(*policy::Runtime::create(*engine, *loop, limits));
  ASSERT_TRUE(runaway);

  struct Case {
    const char* what;
    std::function<std::string()> run;  // the error that ended the run
  } cases[] = {
      {"evaluation",
       [&] {
         auto out = runaway->evaluate("mock/echo", nlohmann::json::object());
         return out ? std::string("a result") : out.error().message();
       }},
      {"loading",
       [&] {
         auto rt = policy::Runtime::create(*engine, *start_loop, limits);
         return rt ? std::string("a runtime") : rt.error().message();
       }},
  };
  for (const auto& c : cases) {
    const int status = in_child([&] {
      std::atomic<bool> ended{false};
      std::thread clock([&] {
        while (!ended) {
          DeadlineClock::advance_for_testing(std::chrono::minutes(1));
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
      const std::string error = c.run();
      ended = true;
      clock.join();
      return error == "policy evaluation exceeded its deadline of 600000 ms" ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << c.what << (status == -1 ? ": still running after 60 s" : "");
  }
}

// The other way round: an epoch ahead of the clock (as after the ticker
// caught up on ticks that it owed when a deadline was set) never ends an
// evaluation early. The epoch is pushed far past the module's epoch deadline
// while the clock stays within the budget; only moving the clock beyond it
// stops the module.
TEST(EngineDeadline, AnEpochAheadOfTheClockDoesNotStopAModuleEarly) {
  auto engine = Engine::create();
  ASSERT_TRUE(engine);
  auto loop = (*engine)->compile(fixture("wat/infinite_loop.wasm"));
  ASSERT_TRUE(loop);
  Limits limits;
  limits.evaluation_deadline = std::chrono::minutes(10);
  auto runaway = policy::Runtime::without_data(*policy::Runtime::create(*engine, *loop, limits));
  ASSERT_TRUE(runaway);

  const int status = in_child([&] {
    std::atomic<bool> evaluating{false};
    std::atomic<bool> clock_moved{false};
    std::thread pusher([&] {
      while (!evaluating) std::this_thread::yield();
      // Ten minutes are 120,000 ticks: each batch takes the epoch past the
      // deadline again, for as long as the module had time to be stopped.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
      while (std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < 200'000; ++i) wasm::raw(**engine).increment_epoch();
      }
      clock_moved = true;
      DeadlineClock::advance_for_testing(std::chrono::minutes(11));
    });
    evaluating = true;
    auto out = runaway->evaluate("mock/echo", nlohmann::json::object());
    const bool stopped_in_time = clock_moved;
    pusher.join();
    int failures = 0;
    if (out || out.error().message() != "policy evaluation exceeded its deadline of 600000 ms")
      failures |= 1;
    if (!stopped_in_time) failures |= 2;
    return failures;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace virelantix::opawasm
