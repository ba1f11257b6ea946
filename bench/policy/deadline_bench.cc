// How long after its deadline a runaway policy module is stopped. Runs the
// two hand-written modules that only the deadline ends, each ROUNDS times
// under a deadline of SECONDS:
//   evaluation  wat/infinite_loop: the evaluation never returns;
//   loading     wat/start_loops: the start function never returns, so the
//               runtime is never made.
// Prints the time each run took to stop and, last, the latest stop of each
// kind with its lateness. Run it with every core busy to see the deadline
// hold under load: bench/policy/deadline.sh does that.
//
//   deadline_bench [POLICY_DIR] [SECONDS] [ROUNDS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "opawasm/policy.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace opawasm = virelantix::opawasm;

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(2);
  }
  return {std::istreambuf_iterator<char>(in), {}};
}

// Milliseconds that `run` took; stops the program when it did not end with
// the deadline's error.
template <class F>
double stop_ms(const char* what, const std::string& expected, F run) {
  const auto start = Clock::now();
  const auto error = run();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (error != expected) {
    std::fprintf(stderr, "%s: expected \"%s\", got \"%s\"\n", what, expected.c_str(),
                 error.c_str());
    std::exit(1);
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "tests/policies";
  const double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;

  auto engine = opawasm::Engine::create();
  if (!engine) return std::fprintf(stderr, "%s\n", engine.error().message().c_str()), 1;
  auto loop = (*engine)->compile(read_file(dir + "/wat/infinite_loop.wasm"));
  auto start_loop = (*engine)->compile(read_file(dir + "/wat/start_loops.wasm"));
  if (!loop || !start_loop) return std::fprintf(stderr, "a fixture does not compile\n"), 1;

  opawasm::Limits limits;
  limits.evaluation_deadline =
      std::chrono::milliseconds(static_cast<int64_t>(std::max(seconds, 0.001) * 1000));
  const auto deadline_ms = static_cast<double>(limits.evaluation_deadline.count());
  const std::string expected = "policy evaluation exceeded its deadline of " +
                               std::to_string(limits.evaluation_deadline.count()) + " ms";
  std::printf("deadline %.0f ms, %d rounds, %u hardware threads\n", deadline_ms, rounds,
              std::thread::hardware_concurrency());

  auto runtime = opawasm::policy::Runtime::create(*engine, *loop, limits);
  if (!runtime) return std::fprintf(stderr, "%s\n", runtime.error().message().c_str()), 1;
  auto policy = opawasm::policy::Runtime::without_data(std::move(*runtime));
  if (!policy) return std::fprintf(stderr, "%s\n", policy.error().message().c_str()), 1;

  double latest_evaluation = 0;
  double latest_loading = 0;
  for (int round = 1; round <= rounds; ++round) {
    const double evaluation = stop_ms("evaluation", expected, [&] {
      auto out = policy->evaluate("mock/echo", nlohmann::json::object());
      return out ? std::string("a result") : out.error().message();
    });
    std::printf("evaluation  round %d  stopped after %9.1f ms\n", round, evaluation);
    const double loading = stop_ms("loading", expected, [&] {
      auto rt = opawasm::policy::Runtime::create(*engine, *start_loop, limits);
      return rt ? std::string("a runtime") : rt.error().message();
    });
    std::printf("loading     round %d  stopped after %9.1f ms\n", round, loading);
    std::fflush(stdout);
    latest_evaluation = std::max(latest_evaluation, evaluation);
    latest_loading = std::max(latest_loading, loading);
  }
  std::printf("evaluation  latest stop %9.1f ms (%+.1f ms)\n", latest_evaluation,
              latest_evaluation - deadline_ms);
  std::printf("loading     latest stop %9.1f ms (%+.1f ms)\n", latest_loading,
              latest_loading - deadline_ms);
  return 0;
}
