// What the decisions of a read keep resident. Three small bundles (one
// capsule each, 2,000 one-cell rows) whose column carries one tag of about
// 60 KiB: every cell's policy input holds that value plus the cell's own
// tag, so each of the 6,000 spans is a distinct input of about 60 KiB, each
// decided by the policy and offered to the decision cache of its capsule's
// engine. The bundles are written, opened and read in one session through
// the service double. The policy module is compiled and the runtime warmed
// up in a throwaway session first, so that what grows is what this session
// holds.
//
// Measured before the opens and after the reads, with the session and the
// opened bundles alive and the read results dropped:
//   rss_growth_mib        resident growth as the reads leave it; it includes
//                         freed memory that the allocator has not yet given
//                         back (a read's peak: its result lists every tag of
//                         every cell, the 60 KiB column tag included)
//   kept_mib              resident growth once the allocator has returned
//                         what it holds free (malloc_trim): what the session
//                         keeps for its life; must stay below limit_mib
//   heap_in_use_mib       growth of the bytes allocated and not freed
//   decision_cache_mib    bytes charged to the session's decision cache
//   decisions_kept        decisions the session's engines keep
//   bundle_bytes          the three bundles together
//   input_bytes           the length of one span's policy input
// Exits with 1 when kept_mib reaches limit_mib.
//
//   session_decision_memory_bench

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "session/read_cache.h"
#include "session/reader.h"
#include "session/rows_test_util.h"
#include "session/session.h"
#include "support/service_double.h"

namespace {

namespace session = virelantix::session;
namespace capsule = virelantix::capsule;
namespace apis = virelantix::apis;
using nlohmann::json;

constexpr const char* kDomain = "dm-AbcDefGhiJk";
constexpr int kBundles = 3;
constexpr int kRows = 2000;
constexpr size_t kColumnTagBytes = 60 * 1024;
constexpr double kLimitMiB = 64;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "session_decision_memory_bench: %s\n", what.c_str());
  std::exit(2);
}

double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  if (!(statm >> pages >> resident)) die("cannot read /proc/self/statm");
  return double(resident) * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double heap_in_use_mib() { return double(::mallinfo2().uordblks) / (1024.0 * 1024.0); }

capsule::CapsuleTag tag(std::string name, std::string value) {
  return capsule::CapsuleTag{
      std::move(name), capsule::TagType::String, std::move(value), "bench", {1, 0, 0}};
}

std::unique_ptr<session::Session> new_session(const std::string& base_url) {
  apis::Configuration c;
  c.base_url = base_url;
  c.api_key = apis::ApiKey{std::nullopt, std::string(virelantix::testing::kTestApiKey)};
  auto s = session::Session::with_configuration(kDomain, std::move(c));
  if (auto a = s->authenticate(); !a) die(a.error().to_string());
  return s;
}

capsule::Bytes write_bundle(session::Session& writer, int bundle, int rows) {
  session::Columns columns = {
      capsule::Column{"note", {tag("note", std::string(kColumnTagBytes, 'n'))}, false}};
  session::Rows table;
  for (int r = 0; r < rows; ++r) {
    const std::string text = "r" + std::to_string(r);
    capsule::Bytes cell(text.begin(), text.end());
    table.push_back({capsule::DataElement{
        std::move(cell),
        {capsule::SpanTag{tag("row", std::to_string(bundle) + "-" + text), 0, text.size()}}}});
  }
  session::EncapsulateConfig config;
  config.write_context_name = "mem-write";
  config.extra = "bench";
  auto written = encapsulate_to_bytes(writer, std::move(columns), std::move(table), {}, config);
  if (!written) die(written.error().to_string());
  return std::move(written->first);
}

void read_all(session::Session& reader, capsule::Bytes bundle,
              std::vector<session::SessionCapsule>& keep, int rows) {
  auto opened = reader.from_raw(std::move(bundle), "mem-read");
  if (!opened) die(opened.error().to_string());
  auto read = opened->first.read_all({{"purpose", "bench"}});
  if (!read) die(read.error().to_string());
  if (read->cells.rows() != size_t(rows)) die("rows lost");
  keep.push_back(std::move(opened->first));
}

}  // namespace

int main() {
  auto double_ = virelantix::testing::ServiceDouble::start();
  if (!double_) die("service double: " + double_.error());
  if (!double_->set_write_context("mem-write", {{"requiredHooks", json::array()}}) ||
      !double_->set_read_context("mem-read", {{"keyCacheTTL", 3600}}, "read_allow.wasm"))
    die("contexts");

  auto writer = new_session(double_->base_url());
  std::vector<capsule::Bytes> bundles;
  size_t bundle_bytes = 0;
  for (int b = 0; b < kBundles; ++b) {
    bundles.push_back(write_bundle(*writer, b, kRows));
    bundle_bytes += bundles.back().size();
  }
  {
    // Compiles the module and warms the runtime up with one long input.
    auto warm = new_session(double_->base_url());
    std::vector<session::SessionCapsule> dropped;
    read_all(*warm, write_bundle(*writer, kBundles, 1), dropped, 1);
  }

  ::malloc_trim(0);
  const double before = resident_mib();
  const double heap_before = heap_in_use_mib();
  auto reader = new_session(double_->base_url());
  std::vector<session::SessionCapsule> opened;
  for (auto& bundle : bundles) read_all(*reader, std::move(bundle), opened, kRows);
  const double growth = resident_mib() - before;
  const double heap_growth = heap_in_use_mib() - heap_before;
  ::malloc_trim(0);
  const double kept = resident_mib() - before;

  size_t input_bytes = 0;
  {
    auto context = session::SpanContext::create({{"purpose", "bench"}});
    session::Span span;
    span.context = context;
    span.input_tags = {{"note", std::string(kColumnTagBytes, 'n')},
                       {"row", "0-r" + std::to_string(kRows - 1)}};
    input_bytes = span.input_text().size();
  }
  const auto& decisions = reader->read_cache().decisions();
  json out{{"rss_growth_mib", growth},
           {"kept_mib", kept},
           {"heap_in_use_mib", heap_growth},
           {"decision_cache_mib", double(decisions.bytes()) / (1024.0 * 1024.0)},
           {"decisions_kept", decisions.size()},
           {"bundle_bytes", bundle_bytes},
           {"input_bytes", input_bytes},
           {"limit_mib", kLimitMiB}};
  std::printf("%s\n", out.dump().c_str());
  return kept < kLimitMiB ? 0 : 1;
}
