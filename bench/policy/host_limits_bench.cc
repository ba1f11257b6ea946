// How a built-in's own work keeps to the evaluation's deadline and memory
// ceiling. Each case evaluates one built-in on an input that makes it work
// far beyond both limits, in a child process of its own, and prints how long
// the evaluation took to fail and how much the process grew while it ran
// (peak resident size during the evaluation less the size before it):
//
//   json.match_schema      10^6 short strings that fail a pattern, under a
//                          256 MiB and a 1 GiB ceiling
//   crypto.parse_private_keys  400 RSA-2048 keys (one key, 400 times)
//   net.cidr_contains_matches  3,000 CIDRs by 3,300 addresses
//   net.cidr_expand        a /12 (2^20 addresses) under small ceilings
//
// A case passes when the evaluation failed with the deadline's or the
// memory limit's text, within the deadline + 10%, and the process grew by
// at most the ceiling + 64 MiB. The last line says whether all passed (the
// exit status too). bench/policy/host_limits.sh builds and runs it.
//
//   host_limits_bench [POLICY_DIR] [DEADLINE_MS]

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "opawasm/policy.h"

namespace {

namespace opawasm = virelantix::opawasm;
using Clock = std::chrono::steady_clock;
constexpr uint64_t kMiB = uint64_t{1} << 20;

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(2);
  }
  return {std::istreambuf_iterator<char>(in), {}};
}

// A "VmRSS:" or "VmHWM:" line of /proc/self/status, in bytes.
uint64_t status_bytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::string(field).size())) * 1024;
  }
  return 0;
}

struct Case {
  std::string what;
  std::string fixture;     // under POLICY_DIR
  std::string entrypoint;
  std::function<std::string()> input;  // the input's JSON text
  std::chrono::milliseconds deadline;
  uint64_t ceiling;
};

std::string rsa_keys(int copies) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  const std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  EVP_PKEY_free(key);
  std::string out;
  for (int i = 0; i < copies; ++i) out += pem;
  return out;
}

// Runs one case in a child; returns whether it passed.
bool run(const std::string& dir, const Case& c) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    auto engine = opawasm::Engine::create();
    if (!engine) _exit(3);
    auto module = (*engine)->compile(read_file(dir + "/" + c.fixture));
    if (!module) _exit(3);
    opawasm::Limits limits;
    limits.evaluation_deadline = c.deadline;
    limits.max_memory_bytes = c.ceiling;
    auto runtime = opawasm::policy::Runtime::create(*engine, *module, limits);
    if (!runtime) _exit(3);
    auto policy = opawasm::policy::Runtime::without_data(std::move(*runtime));
    if (!policy) _exit(3);
    const std::string input = c.input();

    // Peak resident size from here on (writing 5 resets the peak).
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const uint64_t before = status_bytes("VmRSS:");
    const auto start = Clock::now();
    auto out = policy->evaluate_text(c.entrypoint, input);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const uint64_t grown = status_bytes("VmHWM:") - before;

    const std::string deadline_text = "policy evaluation exceeded its deadline of " +
                                      std::to_string(c.deadline.count()) + " ms";
    const std::string memory_text =
        "policy memory limit of " + std::to_string(c.ceiling) + " bytes exceeded";
    const std::string error = out ? std::string("(a result)") : out.error().message();
    const bool stopped = error == deadline_text || error == memory_text;
    const bool in_time = ms <= static_cast<double>(c.deadline.count()) * 1.1;
    const bool in_memory = grown <= c.ceiling + 64 * kMiB;
    std::printf("%-44s deadline %6lld ms  ceiling %4llu MiB  stopped after %8.1f ms  grew %7.1f MiB"
                "  %s\n    %s\n",
                c.what.c_str(), static_cast<long long>(c.deadline.count()),
                static_cast<unsigned long long>(c.ceiling / kMiB), ms,
                static_cast<double>(grown) / static_cast<double>(kMiB),
                stopped && in_time && in_memory ? "ok" : "FAILED", error.c_str());
    std::fflush(stdout);
    _exit(stopped && in_time && in_memory ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "tests/policies";
  const std::chrono::milliseconds deadline(argc > 2 ? std::atoll(argv[2]) : 1000);

  const auto args = [](nlohmann::json a, nlohmann::json b = nullptr) {
    nlohmann::json in = {{"args", nlohmann::json::array({std::move(a)})}};
    if (!b.is_null()) in["args"].push_back(std::move(b));
    return in.dump();
  };
  const auto failing_strings = [&] {
    nlohmann::json d = nlohmann::json::array();
    for (int i = 0; i < 1'000'000; ++i) d.push_back("aaaaaaab");
    return args(std::move(d),
                nlohmann::json::parse(R"({"type":"array","items":{"pattern":"^(a|aa)*$"}})"));
  };
  std::vector<Case> cases = {
      {"json.match_schema: 10^6 failing strings", "builtins_json.wasm",
       "builtins/json/match_schema", failing_strings, deadline, 256 * kMiB},
      {"json.match_schema: 10^6 failing strings", "builtins_json.wasm",
       "builtins/json/match_schema", failing_strings, deadline, 1024 * kMiB},
      {"crypto.parse_private_keys: 400 RSA keys", "builtins_x509.wasm",
       "builtins/x509/parse_private_keys", [&] { return args(rsa_keys(400)); }, deadline,
       256 * kMiB},
      {"net.cidr_contains_matches: 3,000 x 3,300", "builtins_net.wasm",
       "builtins/net/cidr_contains_matches",
       [&] {
         nlohmann::json cidrs = nlohmann::json::array(), ips = nlohmann::json::array();
         for (int i = 0; i < 3000; ++i)
           cidrs.push_back("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) +
                           ".0/24");
         for (int i = 0; i < 3300; ++i)
           ips.push_back("11." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1");
         return args(std::move(cidrs), std::move(ips));
       },
       deadline, 256 * kMiB},
      {"net.cidr_expand: a /12", "builtins_net.wasm", "builtins/net/cidr_expand",
       [&] { return args("10.0.0.0/12"); }, std::chrono::milliseconds(10'000), 32 * kMiB},
      {"net.cidr_expand: a /12", "builtins_net.wasm", "builtins/net/cidr_expand",
       [&] { return args("10.0.0.0/12"); }, std::chrono::milliseconds(10'000), 64 * kMiB},
  };
  bool all = true;
  for (const Case& c : cases) all = run(dir, c) && all;
  std::printf("%s\n", all ? "all cases within their limits" : "SOME CASES FAILED");
  return all ? 0 : 1;
}
