// One write of 1,000,000 rows through a data-tagging hook of the service
// double on loopback: the hook sees every row, in batches of calls that
// each keep to the 15-second limit of a service call.
//
// Reports:
//   write    the whole write (Session::encapsulate_to_bytes): rows per
//            second, the batches its hook step made, the bundle's size
//   hook     the hook step alone (process_hooks), again: its time, the
//            longest single call against the limit, the calls' summed time
//            (above the step's time when calls overlap)
//   json     writing the hook input of the whole table as JSON text
//
// Usage: session_hook_bench [rows]   (default 1,000,000)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "models/json_io.h"
#include "models/json_record.h"
#include "session/hooks.h"
#include "session/mod.h"
#include "session/rows_test_util.h"
#include "session/session.h"
#include "support/service_double.h"

namespace {

namespace session = virelantix::session;
namespace capsule = virelantix::capsule;
namespace models = virelantix::models;
using Clock = std::chrono::steady_clock;

constexpr const char* kDomain = "dm-MyDomain111";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "session_hook_bench: %s\n", what.c_str());
  std::exit(1);
}

// Columns "name" and "city"; every third name holds "Ann", which the hook tags.
struct Table {
  session::Columns columns;
  session::Rows rows;
  size_t bytes = 0;
};
Table make_table(size_t rows) {
  Table t;
  t.columns = {{"name", {}, false}, {"city", {}, false}};
  t.rows.reserve(rows);
  for (size_t r = 0; r < rows; ++r) {
    const std::string name = (r % 3 == 0 ? "Ann Smith " : "Bob Jones ") + std::to_string(r);
    const std::string city = r % 2 == 0 ? "Lyon" : "Zürich";
    t.bytes += name.size() + city.size();
    t.rows.push_back({{capsule::Bytes(name.begin(), name.end()), {}},
                      {capsule::Bytes(city.begin(), city.end()), {}}});
  }
  return t;
}

// Times each call that passes through it; called from several threads.
class TimedInvoker : public session::DataHookInvoker {
 public:
  mutable std::mutex mu;
  mutable Clock::duration longest{};
  mutable Clock::duration summed{};
  mutable size_t calls = 0;

  session::SessionResult<models::DataTaggingHookResponse> invoke_hook(
      const session::ServiceAccess& access, const std::string& domain_id,
      const std::string& write_context, const std::string& hook,
      models::DataTaggingHookInput input) const override {
    const auto start = Clock::now();
    auto answer =
        session::DataTagger{}.invoke_hook(access, domain_id, write_context, hook, std::move(input));
    const auto took = Clock::now() - start;
    std::lock_guard lock(mu);
    longest = std::max(longest, took);
    summed += took;
    ++calls;
    return answer;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const size_t rows = argc > 1 ? std::max(1L, std::atol(argv[1])) : 1'000'000;
  auto started = virelantix::testing::ServiceDouble::start();
  if (!started) die("service double: " + started.error());
  auto& service = *started;
  const nlohmann::json hook_context = {
      {"requiredHooks", {{{"hook", "people"}, {"constraint", ""}, {"mode", "sync"}}}}};
  if (!service.set_write_context("ctx", hook_context) ||
      !service.set_hook(
          {{"name", "people"}, {"version", "1.0.0"}, {"words", {{"Ann", {{"name", "person"}}}}}}))
    die("service double configuration");

  virelantix::apis::Configuration configuration;
  configuration.base_url = service.base_url();
  configuration.api_key =
      virelantix::apis::ApiKey{std::nullopt, std::string(virelantix::testing::kTestApiKey)};
  auto s = session::Session::with_configuration(kDomain, configuration);
  if (auto auth = s->authenticate(); !auth) die(auth.error().to_string());

  // The whole write.
  Table t = make_table(rows);
  const size_t text_bytes = t.bytes;
  auto planned = session::plan_hook_batches(t.rows, t.columns);
  if (!planned) die(planned.error().to_string());
  const size_t batches = planned->size();
  session::EncapsulateConfig config;
  config.write_context_name = "ctx";
  config.extra = "bench";
  auto start = Clock::now();
  auto written = encapsulate_to_bytes(*s, std::move(t.columns), std::move(t.rows), {}, config);
  const double write_s = seconds(Clock::now() - start);
  if (!written) die(written.error().to_string());
  const size_t bundle_bytes = written->first.size();
  written = {};

  // The hook step alone, on the contiguous cells as the write takes it.
  Table h = make_table(rows);
  session::Cells cells = session::Cells::from_rows(h.rows);
  h.rows = {};
  session::ServiceTags capsule_tags;
  TimedInvoker invoker;
  std::vector<models::WriteContextConfigInfoRequiredHooksInner> required = {
      {"people", "", models::Mode::Sync}};
  start = Clock::now();
  auto hooked = session::process_hooks(kDomain, "ctx", s->configuration(), required, h.columns,
                                       cells, invoker, capsule_tags);
  const double hook_s = seconds(Clock::now() - start);
  if (!hooked) die(hooked.error().to_string());
  const size_t span_tags = cells.span_count();

  // The hook input of the whole table as JSON.
  auto input = session::assemble_hook_request_data(cells, h.columns);
  if (!input) die(input.error().to_string());
  start = Clock::now();
  const std::string json = models::to_json(*input);
  const double json_s = seconds(Clock::now() - start);

  std::printf(
      "hook write: %zu rows x 2 columns (%.1f MiB of text), one hook, limit %lld s a call\n", rows,
      double(text_bytes) / (1 << 20), static_cast<long long>(session::kServiceCallLimit.count()));
  std::printf("  write   %8.3f s   %10.0f rows/s   %zu batches   bundle %.1f MiB\n", write_s,
              double(rows) / write_s, batches, double(bundle_bytes) / (1 << 20));
  std::printf(
      "  hook    %8.3f s   %10.0f rows/s   %zu calls   longest call %.3f s   calls summed %.3f s"
      "   %zu span tags\n",
      hook_s, double(rows) / hook_s, invoker.calls, seconds(invoker.longest),
      seconds(invoker.summed), span_tags);
  std::printf("  json    %8.3f s   %10.1f MiB/s of JSON (%.1f MiB)\n", json_s,
              double(json.size()) / (1 << 20) / json_s, double(json.size()) / (1 << 20));
  return 0;
}
