// The record batch of one capsule's read records, as read_arrow builds it
// (batch_from_read): about 143,000 rows of five text columns whose short
// cells view one buffer between the bytes of their records, as a decoded
// capsule's do (about 15 MiB of cells, the capsule of a 1,000,000-row read
// of 102 MiB in seven); the same with a float64 column and nulls; and a
// wide table of the same cells, 100 columns of 7,150 rows. Built on the
// calling thread alone and through the session's pool 2 and 4 threads
// wide; real time and CPU time (all threads) per batch.
//
// The batch's buffers go to the caller, so a read fills fresh pages. With
// ARROW_BATCH_FRESH=1 every buffer of 64 KiB or more is mapped anew and
// handed back when the batch is released (the page faults of a read are
// measured); otherwise the allocator gives the pages of the batch before
// (the passes over the cells alone).
//
// Usage: ARROW_BATCH_FRESH=1 arrow_batch_bench [google benchmark flags]

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "arrow_rows.h"
#include "session/pool.h"

namespace {

using virelantix::binding::arrow::batch_from_read;
using virelantix::binding::arrow::OwnedArray;
using virelantix::binding::arrow::OwnedSchema;
using virelantix::session::SessionCapsule;

// Rows of `width` columns, whose cells take the lengths of name, email,
// city, amount and note in turn, each after a few bytes of its record
// around it. With `typed`, the amounts are float64 texts and one cell in
// twenty is null (empty, with the null marker).
SessionCapsule::ReadResult capsule_records(size_t rows, size_t width, bool typed = false) {
  static const std::pair<size_t, size_t> lengths[] = {{7, 14}, {16, 26}, {4, 10}, {4, 7},
                                                       {35, 50}};
  std::mt19937 random(7);
  auto body = std::make_shared<virelantix::capsule::Bytes>();
  std::vector<std::pair<size_t, size_t>> places;
  for (size_t r = 0; r < rows; ++r) {
    body->push_back(0x85);
    for (size_t c = 0; c < width; ++c) {
      const auto [least, most] = lengths[c % 5];
      size_t n = least + random() % (most - least + 1);
      std::string amount;
      if (typed && random() % 20 == 0) {
        n = 0;
      } else if (typed && c % 5 == 3) {
        amount = std::to_string(random() % 1000000 / 100.0);
        n = amount.size();
      }
      body->insert(body->end(), {0x82, 0x58, static_cast<uint8_t>(n)});
      places.emplace_back(body->size(), n);
      for (size_t i = 0; i < n; ++i) {
        body->push_back(amount.empty() ? static_cast<uint8_t>('a' + random() % 26)
                                       : static_cast<uint8_t>(amount[i]));
      }
      body->push_back(0x80);
    }
  }
  SessionCapsule::ReadResult result;
  for (size_t c = 0; c < width; ++c) {
    const std::string name = "c" + std::to_string(c);
    std::vector<virelantix::capsule::CapsuleTag> tags;
    if (typed && c % 5 == 3) {
      tags.push_back(virelantix::binding::arrow::arrow_type_tag(
          {name, virelantix::binding::arrow::CellType::String,
           virelantix::binding::arrow::typed_from_format("g")}));
    }
    result.columns.push_back({name, tags, false});
  }
  result.cells = virelantix::capsule::CellTable(body);
  result.cells.reserve(rows, places.size(), 0, 0);
  for (size_t r = 0; r < rows; ++r) {
    result.cells.begin_row();
    for (size_t c = 0; c < width; ++c) {
      const auto& [at, n] = places[r * width + c];
      result.cells.add_cell_view(at, n);
      if (typed && n == 0) {
        result.cells.add_span(virelantix::binding::arrow::null_marker_tag(), 0, 0);
      }
    }
  }
  return result;
}

void batch_from_records(benchmark::State& state, const SessionCapsule::ReadResult& records) {
  const auto threads = static_cast<size_t>(state.range(0));
  const auto runner = virelantix::session::pool_runner(threads);
  for (auto _ : state) {
    OwnedSchema schema;
    OwnedArray batch;
    auto broken = batch_from_read(records, false, runner, schema, batch);
    if (broken) state.SkipWithError(broken->c_str());
    benchmark::DoNotOptimize(batch);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() *
                                               records.cells.data_bytes()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * records.cells.cells()));
}

void BM_BatchFromRead(benchmark::State& state) {
  static const SessionCapsule::ReadResult records = capsule_records(143000, 5);
  batch_from_records(state, records);
}

void BM_BatchFromReadTypedNulls(benchmark::State& state) {
  static const SessionCapsule::ReadResult records = capsule_records(143000, 5, true);
  batch_from_records(state, records);
}

void BM_BatchFromReadWide(benchmark::State& state) {
  static const SessionCapsule::ReadResult records = capsule_records(7150, 100);
  batch_from_records(state, records);
}

// Each at 1, 2 and 4 threads, in wall time and the process's CPU time.
void thread_counts(benchmark::internal::Benchmark* b) {
  b->ArgName("threads")
      ->Arg(1)
      ->Arg(2)
      ->Arg(4)
      ->MeasureProcessCPUTime()
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_BatchFromRead)->Apply(thread_counts);
BENCHMARK(BM_BatchFromReadTypedNulls)->Apply(thread_counts);
BENCHMARK(BM_BatchFromReadWide)->Apply(thread_counts);

}  // namespace

int main(int argc, char** argv) {
  if (const char* fresh = std::getenv("ARROW_BATCH_FRESH"); fresh && std::strcmp(fresh, "1") == 0) {
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
