// The read road through the service double: a bundle of 10 capsules under one
// read context, opened and read under the "tagmatch" policy. The shape of the
// table is the MODE:
//   mixed     1,000 rows of 100 cells (100,000 cells of 64 bytes), two span
//             tags per cell with values that repeat every few columns
//   one       10,000 rows of 100 cells (1,000,000 cells of 64 bytes), one
//             span tag per cell, one tag value throughout
//   distinct  as "one", the tag value cycling through 5,000 distinct values
//             (compare with "one": the cost of many distinct policy inputs)
// Prints one JSON object:
//   cells_per_sec          cells read per second by read_all (median of reads)
//   evaluations, cache_hits  module runs and decision-cache hits of one read
//   compiles_first_open    module compiles of the first open (1 expected)
//   compiles_repeat_open   module compiles of a repeat open (0)
//   compiles_per_read      module compiles during the reads (0)
//   first_compile_ms       creating an engine for a module never seen
//   repeat_engine_ms       creating another engine for the same module
//   repeat_over_first      their ratio (must stay below 0.01)
//   first_open_ms          Session::from_raw of the bundle in a new session,
//                          the module not yet compiled in this process
//   repeat_open_ms         the same in another new session (no cached open
//                          answers, the module compiled)
//
//   session_read_bench [READS] [MODE]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "apis/operations.h"
#include "base/base64.h"
#include "capsule/bundle.h"
#include "capsule/key_object.h"
#include "session/policy_engine.h"
#include "session/reader.h"
#include "session/session.h"
#include "support/service_double.h"

namespace {

namespace session = virelantix::session;
namespace capsule = virelantix::capsule;
namespace apis = virelantix::apis;
namespace base = virelantix::base;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr const char* kDomain = "dm-AbcDefGhiJk";
constexpr int kCapsules = 10;
constexpr int kColumns = 100;
constexpr size_t kCellBytes = 64;
constexpr int kDistinctValues = 5000;

enum class Mode { Mixed, One, Distinct };
Mode g_mode = Mode::Mixed;
int rows_per_capsule() { return g_mode == Mode::Mixed ? 100 : 1000; }

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "session_read_bench: %s\n", what.c_str());
  std::exit(1);
}

std::vector<uint8_t> policy_bytes() {
  std::ifstream in(std::string(VIRELANTIX_SOURCE_DIR) + "/tests/policies/tagmatch.wasm",
                   std::ios::binary);
  if (!in) die("tagmatch.wasm not found");
  return {std::istreambuf_iterator<char>(in), {}};
}

capsule::CapsuleTag tag(std::string name, std::string value) {
  return capsule::CapsuleTag{
      std::move(name), capsule::TagType::String, std::move(value), "bench", {1, 0, 0}};
}

// 100 rows of 100 cells; each cell has a "pii.name" tag over its first
// quarter and an "email" or "classification" tag over its third quarter,
// with values that repeat every few columns (as real tags do).
capsule::Capsule table(const apis::Configuration& configuration, std::vector<uint8_t>& key,
                       bool extras) {
  auto answer = apis::domain_create_capsule(configuration, kDomain, "bench", json::object());
  if (!answer) die("create: " + answer.error().text());
  std::vector<uint8_t> key_object, wrapped;
  base::Base64DecodeError e;
  if (!base::base64_decode(answer->data_key, key_object, e) ||
      !base::base64_decode(answer->encrypted_data_key, wrapped, e))
    die("create answer not base64");
  auto k = capsule::deserialize_ciphertext(key_object);
  if (!k) die("key object: " + k.error());
  key = k->ciphertext;

  std::vector<capsule::Column> columns;
  std::vector<std::vector<capsule::DataElement>> rows;
  if (extras) {
    columns.push_back({"virelantix_extras_v0", {}, true});
    rows.push_back({capsule::DataElement{{'x'}, {}}});
  } else {
    for (int c = 0; c < kColumns; ++c) columns.push_back({"col" + std::to_string(c), {}, false});
    for (int r = 0; r < rows_per_capsule(); ++r) {
      std::vector<capsule::DataElement> row;
      for (int c = 0; c < kColumns; ++c) {
        capsule::Bytes data(kCellBytes, static_cast<uint8_t>('a' + (r + c) % 26));
        if (g_mode != Mode::Mixed) {
          const int cell = r * kColumns + c;
          const std::string value =
              g_mode == Mode::One ? "v" : "v" + std::to_string(cell % kDistinctValues);
          std::vector<capsule::SpanTag> spans{{tag("pii.name", value), 0, kCellBytes / 4}};
          row.push_back({std::move(data), std::move(spans)});
          continue;
        }
        std::vector<capsule::SpanTag> spans{
            {tag("pii.name", "v" + std::to_string(c % 5)), 0, kCellBytes / 4},
            {c % 3 == 0 ? tag("classification", "public")
                        : tag("email", "e" + std::to_string(c % 4)),
             kCellBytes / 2, 3 * kCellBytes / 4}};
        row.push_back({std::move(data), std::move(spans)});
      }
      rows.push_back(std::move(row));
    }
  }
  return capsule::Capsule::create(wrapped, uint64_t(answer->key_encryption_key_id), kDomain,
                                  answer->id, std::move(columns), std::move(rows), {});
}

std::unique_ptr<session::Session> new_session(const std::string& base_url) {
  apis::Configuration c;
  c.base_url = base_url;
  c.api_key = apis::ApiKey{std::nullopt, std::string(virelantix::testing::kTestApiKey)};
  auto s = session::Session::with_configuration(kDomain, std::move(c));
  if (auto a = s->authenticate(); !a) die(a.error().to_string());
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int reads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string mode = argc > 2 ? argv[2] : "mixed";
  if (mode == "one") {
    g_mode = Mode::One;
  } else if (mode == "distinct") {
    g_mode = Mode::Distinct;
  } else if (mode != "mixed") {
    die("MODE is mixed, one or distinct");
  }
  auto double_ = virelantix::testing::ServiceDouble::start();
  if (!double_) die("service double: " + double_.error());
  if (!double_->set_read_context("bench", {{"keyCacheTTL", 3600}, {"disableReadLogging", false}},
                                 "tagmatch.wasm"))
    die("read context");

  // The bundle.
  auto writer = new_session(double_->base_url());
  auto bundle = capsule::CapsuleBundle::create(kDomain);
  for (int i = 0; i <= kCapsules; ++i) {
    std::vector<uint8_t> key;
    auto c = table(writer->configuration(), key, i == 0);
    auto sealed = c.seal(key, capsule::Nonce{});
    if (!sealed) die(sealed.error().to_string());
    bundle.add_capsule(std::move(*sealed));
  }
  auto bytes = bundle.export_to_bytes();
  if (!bytes) die(bytes.error().to_string());

  // First open: the module is compiled once for the ten capsules.
  auto reader_session = new_session(double_->base_url());
  uint64_t compiles = session::policy_module_compiles();
  auto t0 = Clock::now();
  auto opened = reader_session->from_raw(*bytes, "bench");
  const double first_open_ms = ms_since(t0);
  if (!opened) die(opened.error().to_string());
  const uint64_t compiles_first_open = session::policy_module_compiles() - compiles;

  // Repeat open in a new session: ten open calls, ten instances, no compile.
  auto other_session = new_session(double_->base_url());
  compiles = session::policy_module_compiles();
  t0 = Clock::now();
  auto again = other_session->from_raw(*bytes, "bench");
  const double repeat_open_ms = ms_since(t0);
  if (!again) die(again.error().to_string());
  const uint64_t compiles_repeat_open = session::policy_module_compiles() - compiles;

  // One engine for a module never seen (the policy with a custom section
  // appended, which changes its digest and nothing else) against further
  // engines for that same module.
  auto module = policy_bytes();
  module.insert(module.end(), {0x00, 0x05, 0x04, 'v', 'l', 'x', 'b'});
  t0 = Clock::now();
  auto first_engine = session::PolicyEngine::create(module);
  const double first_compile_ms = ms_since(t0);
  if (!first_engine) die(first_engine.error().to_string());
  std::vector<double> repeats;
  for (int i = 0; i < 21; ++i) {
    t0 = Clock::now();
    auto e = session::PolicyEngine::create(module);
    repeats.push_back(ms_since(t0));
    if (!e) die(e.error().to_string());
  }
  std::sort(repeats.begin(), repeats.end());
  const double repeat_engine_ms = repeats[repeats.size() / 2];
  compiles = session::policy_module_compiles();

  std::vector<double> cells_per_sec;
  uint64_t evaluations = 0, hits = 0;
  const double cells = double(kCapsules) * rows_per_capsule() * kColumns;
  for (int i = 0; i < reads; ++i) {
    session::PolicyEngineStats before;
    for (const auto& c : again->first.capsules()) {
      before.evaluations += c.engine->engine->stats().evaluations;
      before.cache_hits += c.engine->engine->stats().cache_hits;
    }
    t0 = Clock::now();
    auto read = again->first.read_all({{"role", "analyst"}, {"purpose", "analytics"}});
    const double ms = ms_since(t0);
    if (!read) die(read.error().to_string());
    if (read->cells.rows() != size_t(kCapsules * rows_per_capsule())) die("rows lost");
    cells_per_sec.push_back(cells / (ms / 1000.0));
    if (i == 0) {
      for (const auto& c : again->first.capsules()) {
        evaluations += c.engine->engine->stats().evaluations;
        hits += c.engine->engine->stats().cache_hits;
      }
      evaluations -= before.evaluations;
      hits -= before.cache_hits;
    }
  }
  const uint64_t compiles_per_read = session::policy_module_compiles() - compiles;
  std::sort(cells_per_sec.begin(), cells_per_sec.end());

  json out{{"mode", mode},
           {"cells", cells},
           {"cells_per_sec", cells_per_sec[cells_per_sec.size() / 2]},
           {"first_read_evaluations", evaluations},
           {"first_read_cache_hits", hits},
           {"compiles_first_open", compiles_first_open},
           {"compiles_repeat_open", compiles_repeat_open},
           {"compiles_per_read", compiles_per_read},
           {"first_compile_ms", first_compile_ms},
           {"repeat_engine_ms", repeat_engine_ms},
           {"repeat_over_first", repeat_engine_ms / first_compile_ms},
           {"first_open_ms", first_open_ms},
           {"repeat_open_ms", repeat_open_ms}};
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
