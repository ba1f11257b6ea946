// One write of 100,000 cells (1,000 rows x 100 columns, 64-byte cells) in a
// write context with one data-tagging hook, through the service double on
// loopback.
//
// Reports, for the whole write (Session::encapsulate_to_bytes): cells per
// second and the peak resident size. Then the same table again, step by
// step as a capsule write takes them, to split the time:
//   service  capsule creation and the seal report (round trips)
//   hooks    the hook call (request, the double's work, answer decoding)
//   tagging  hook input, answer merge with code points turned into byte
//            offsets, deduplication and the summary, on the contiguous cells
//   sealing  capsule building, key object, AES-256-GCM
// The tagging and sealing share should stay below the service share
// (hooks included, as the hook call is a service call).
//
// Usage: session_bench [repetitions]   (default 3; the best time is kept)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "base/base64.h"
#include "capsule/key_object.h"
#include "session/hooks.h"
#include "session/rows_test_util.h"
#include "session/seal_cache.h"
#include "session/session.h"
#include "session/tagging.h"
#include "session/write_cache.h"
#include "support/service_double.h"

namespace {

namespace session = virelantix::session;
namespace capsule = virelantix::capsule;
namespace models = virelantix::models;
using Clock = std::chrono::steady_clock;

constexpr size_t kRows = 1000;
constexpr size_t kColumns = 100;
constexpr size_t kCellBytes = 64;
constexpr const char* kDomain = "dm-MyDomain111";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Every cell: 64 bytes of words, one of which ("Ann") the hook tags.
struct Table {
  session::Columns columns;
  session::Rows rows;
};
Table make_table() {
  Table t;
  for (size_t c = 0; c < kColumns; ++c) t.columns.push_back({"c" + std::to_string(c), {}, false});
  for (size_t r = 0; r < kRows; ++r) {
    auto& row = t.rows.emplace_back();
    for (size_t c = 0; c < kColumns; ++c) {
      std::string text = "row " + std::to_string(r) + " col " + std::to_string(c) +
                         (c % 4 == 0 ? " Ann wrote" : " nobody wrote") + " this cell";
      text.resize(kCellBytes, '.');
      row.push_back({capsule::Bytes(text.begin(), text.end()), {}});
    }
  }
  return t;
}

// Times the hook calls that pass through it (one batch here: the calls of
// larger tables run on several threads at once).
class TimedInvoker : public session::DataHookInvoker {
 public:
  mutable std::mutex mu;
  mutable Clock::duration spent{};
  session::SessionResult<models::DataTaggingHookResponse> invoke_hook(
      const session::ServiceAccess& access, const std::string& domain_id,
      const std::string& write_context, const std::string& hook,
      models::DataTaggingHookInput input) const override {
    const auto start = Clock::now();
    auto answer =
        session::DataTagger{}.invoke_hook(access, domain_id, write_context, hook, std::move(input));
    std::lock_guard lock(mu);
    spent += Clock::now() - start;
    return answer;
  }
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "session_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Split {
  double service = 0, hooks = 0, tagging = 0, sealing = 0;
  double total() const { return service + hooks + tagging + sealing; }
};

// The steps of one capsule write, each timed.
Split split_run(const virelantix::apis::Configuration& configuration) {
  Split split;
  Table t = make_table();
  session::ServiceTags tags;
  session::WriteCache write_cache(0);
  session::SealCache seal_cache(0);

  auto start = Clock::now();
  auto created =
      write_cache.create_capsule(configuration, kDomain, std::string(kDomain) + "::ctx", tags);
  if (!created) die(created.error().to_string());
  split.service += seconds(Clock::now() - start);
  auto& response = created->first;

  // The write takes its cells in contiguous storage (converted where rows
  // enter it, before this step).
  session::Cells cells = session::Cells::from_rows(t.rows);
  TimedInvoker invoker;
  start = Clock::now();
  auto hooked = session::process_hooks(kDomain, "ctx", configuration,
                                       response.write_context_configuration.required_hooks,
                                       t.columns, cells, invoker, tags);
  if (!hooked) die(hooked.error().to_string());
  split.hooks += seconds(invoker.spent);
  split.tagging += seconds(Clock::now() - start - invoker.spent);
  start = Clock::now();
  session::TagCounts counts;
  for (const capsule::CellSpan& s : cells.all_spans()) counts.add(s.tag);
  auto [unique, elided] = session::summarize_tag_counts(
      counts, [&](uint32_t id) -> const capsule::CapsuleTag& { return cells.tags()[id]; });
  split.tagging += seconds(Clock::now() - start);

  start = Clock::now();
  std::vector<uint8_t> wrapped, key_object;
  virelantix::base::Base64DecodeError b64;
  if (!virelantix::base::base64_decode(response.encrypted_data_key, wrapped, b64) ||
      !virelantix::base::base64_decode(response.data_key, key_object, b64))
    die("create answer keys: " + b64.message);
  auto key = capsule::deserialize_ciphertext(key_object);
  if (!key) die(key.error());
  auto built = capsule::Capsule::create(std::move(wrapped), response.key_encryption_key_id, kDomain,
                                        response.id, std::move(t.columns), std::move(cells),
                                        std::move(*hooked));
  auto sealed = built.seal(key->ciphertext, created->second);
  if (!sealed) die(sealed.error().to_string());
  split.sealing += seconds(Clock::now() - start);

  start = Clock::now();
  models::CapsuleSealRequest report;
  report.capsule_tags = std::move(tags);
  report.span_tags.unique_tags = std::move(unique);
  report.span_tags.elided_tags = std::move(elided);
  report.size = static_cast<int64_t>(sealed->len());
  auto reported =
      seal_cache.seal(configuration, kDomain, response.id, response.create_token, report, false);
  if (!reported) die(reported.error().to_string());
  split.service += seconds(Clock::now() - start);
  return split;
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  auto started = virelantix::testing::ServiceDouble::start();
  if (!started) die("service double: " + started.error());
  auto& service = *started;
  auto configured = service.set_write_context(
      "ctx", {{"requiredHooks", {{{"hook", "people"}, {"constraint", ""}, {"mode", "sync"}}}}});
  auto hooked = service.set_hook(
      {{"name", "people"}, {"version", "1.0.0"}, {"words", {{"Ann", {{"name", "person"}}}}}});
  if (!configured || !hooked) die("service double configuration");

  virelantix::apis::Configuration configuration;
  configuration.base_url = service.base_url();
  configuration.api_key =
      virelantix::apis::ApiKey{std::nullopt, std::string(virelantix::testing::kTestApiKey)};
  auto s = session::Session::with_configuration(kDomain, configuration);
  if (auto auth = s->authenticate(); !auth) die(auth.error().to_string());

  const long rss_before = peak_rss_kib();
  double best = 1e30;
  size_t bundle_bytes = 0;
  for (int i = 0; i < repetitions; ++i) {
    Table t = make_table();
    session::EncapsulateConfig config;
    config.write_context_name = "ctx";
    config.extra = "bench";
    const auto start = Clock::now();
    auto written = encapsulate_to_bytes(*s, std::move(t.columns), std::move(t.rows), {}, config);
    const double took = seconds(Clock::now() - start);
    if (!written) die(written.error().to_string());
    bundle_bytes = written->first.size();
    best = std::min(best, took);
    if (!service.reset() ||
        !service.set_write_context(
            "ctx",
            {{"requiredHooks", {{{"hook", "people"}, {"constraint", ""}, {"mode", "sync"}}}}}) ||
        !service.set_hook(
            {{"name", "people"}, {"version", "1.0.0"}, {"words", {{"Ann", {{"name", "person"}}}}}}))
      die("service double reset");
  }
  const long rss_peak = peak_rss_kib();

  Split best_split;
  best_split.service = 1e30;
  for (int i = 0; i < repetitions; ++i) {
    Split split = split_run(s->configuration());
    if (split.total() < best_split.total() || best_split.service == 1e30) best_split = split;
  }

  const double plaintext_mib = double(kRows * kColumns * kCellBytes) / (1 << 20);
  std::printf("session write: %zu rows x %zu columns of %zu-byte cells, one hook, best of %d\n",
              kRows, kColumns, kCellBytes, repetitions);
  std::printf("  whole write     %8.3f s   %10.0f cells/s   bundle %.1f MiB\n", best,
              double(kRows * kColumns) / best, double(bundle_bytes) / (1 << 20));
  std::printf("  peak RSS        %8.1f MiB (%.1f MiB before the writes; plaintext %.1f MiB)\n",
              rss_peak / 1024.0, rss_before / 1024.0, plaintext_mib);
  const double total = best_split.total();
  auto line = [&](const char* name, double v) {
    std::printf("  %-8s        %8.3f s   %5.1f %%\n", name, v, 100.0 * v / total);
  };
  std::printf("split of one capsule write, step by step:\n");
  line("service", best_split.service);
  line("hooks", best_split.hooks);
  line("tagging", best_split.tagging);
  line("sealing", best_split.sealing);
  std::printf("  tagging + sealing %s service + hooks\n",
              best_split.tagging + best_split.sealing < best_split.service + best_split.hooks
                  ? "below"
                  : "NOT below");
  return 0;
}
