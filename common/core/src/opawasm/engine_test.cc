// Engines across fork(): a child keeps evaluating the runtimes it inherited
// under their deadline, compiles with an engine of its own, and is refused
// (not hung) when it compiles with an inherited engine.

#include "opawasm/engine.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "opawasm/policy.h"

namespace virelantix::opawasm {
namespace {

std::vector<uint8_t> fixture(const std::string& name) {
  std::ifstream in(std::string(VIRELANTIX_SOURCE_DIR) + "/tests/policies/" + name,
                   std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs `child` in a forked process and returns its exit status, or -1 when
// it has not ended within 60 seconds (it is killed then).
template <class F>
int in_child(F child) {
  const pid_t pid = fork();
  if (pid == 0) _exit(child());
  int status = 0;
  for (int i = 0; i < 600; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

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

}  // namespace
}  // namespace virelantix::opawasm
