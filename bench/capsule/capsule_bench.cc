// Measures the write road (Capsule::create, seal_consuming into the bundle's
// buffer, take_bytes) and the read road (bundle import from the exported buffer,
// unseal_in_place) for two
// table shapes:
//   (a) 64 cells of 1 MiB     (b) 1,000,000 cells of 64 bytes
// and compares the round trip with raw OpenSSL AES-256-GCM encryption and
// decryption of the same number of bytes, measured in the same run, both in
// place in a resident buffer and into freshly allocated buffers. Each case
// runs in a child process so that its peak resident size (ru_maxrss) is its
// own; peak memory is reported as a multiple of the plaintext size, both in
// total and above the child's resident size before the table was built.
//
// Each shape is measured on one thread and on N (seal and unseal given a
// Runner over the session's worker pool, as the session gives them).
//
// Usage: capsule_bench [repetitions] [threads]
//   (default 3 and 4; the best time is kept)

#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "capsule/bundle.h"
#include "session/pool.h"

namespace {

using virelantix::capsule::Bytes;
using virelantix::capsule::Capsule;
using virelantix::capsule::CapsuleBundle;
using virelantix::capsule::CellTable;
using virelantix::capsule::Nonce;
using virelantix::capsule::Runner;
using Clock = std::chrono::steady_clock;

struct Shape {
  const char* name;
  size_t cells;
  size_t cell_size;
  size_t columns;
};

struct Result {
  double write_s = 0;  // create + seal + export
  double read_s = 0;   // import + unseal
  double raw_s = 0;    // raw encrypt + decrypt of the same bytes, in place
  double fresh_s = 0;  // the same into newly allocated buffers
  double build_s = 0;  // allocating and filling the table's cells
  long base_kib = 0;   // resident size before the table was built
  long ok = 0;
};

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages_total = 0, pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return pages_resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

const Bytes& key() {
  static const Bytes k(32, 0x5A);
  return k;
}

CellTable make_cells(const Shape& s) {
  CellTable cells;
  const size_t rows = s.cells / s.columns;
  cells.reserve(rows, s.cells, s.cells * s.cell_size, 0);
  Bytes cell(s.cell_size);
  uint32_t x = 12345;
  for (size_t r = 0; r < rows; ++r) {
    cells.begin_row();
    for (size_t c = 0; c < s.columns; ++c) {
      for (size_t i = 0; i < s.cell_size; i += 64)
        cell[i] = static_cast<uint8_t>(x = x * 1664525 + 1013904223);
      cells.add_cell(cell);
    }
  }
  return cells;
}

// Raw AES-256-GCM over `n` bytes, encrypt then decrypt: in place in a buffer
// that is already resident, or (`fresh`) each direction into a newly
// allocated buffer.
double raw_gcm(size_t n, bool fresh) {
  Bytes plain(n, 0x11);
  uint8_t tag[16];
  uint8_t nonce[12] = {};
  int len = 0;
  auto t0 = Clock::now();
  Bytes sealed_buf, opened_buf;
  uint8_t* sealed = plain.data();
  uint8_t* opened = plain.data();
  if (fresh) {
    sealed_buf.resize(n);
    sealed = sealed_buf.data();
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key().data(), nonce);
  EVP_EncryptUpdate(ctx, sealed, &len, plain.data(), static_cast<int>(n));
  EVP_EncryptFinal_ex(ctx, sealed + n, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
  EVP_CIPHER_CTX_free(ctx);
  if (fresh) {
    opened_buf.resize(n);
    opened = opened_buf.data();
  }
  ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key().data(), nonce);
  EVP_DecryptUpdate(ctx, opened, &len, sealed, static_cast<int>(n));
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag);
  int ok = EVP_DecryptFinal_ex(ctx, opened + n, &len);
  EVP_CIPHER_CTX_free(ctx);
  auto t1 = Clock::now();
  if (ok != 1) std::abort();
  return seconds(t0, t1);
}

// One pass of the pipeline. Everything is dropped as soon as the road no
// longer needs it, as the session layer does; the time spent freeing inputs
// and results is not counted.
Result run_pipeline(const Shape& s, size_t threads) {
  const Runner runner = virelantix::session::pool_runner(threads);
  Result r;
  r.base_kib = resident_kib();
  auto b0 = Clock::now();
  auto cells_in = make_cells(s);
  r.build_s = seconds(b0, Clock::now());
  Bytes exported;
  {
    auto t0 = Clock::now();
    auto capsule = Capsule::create(Bytes(60, 1), 7, "dm-AAAAAAAAAAA", "ca-zzzzzzzzzzzzzzzzzzzzzz",
                                   {}, std::move(cells_in), {});
    // Sealed into the buffer that becomes the bundle's bytes.
    auto bundle = CapsuleBundle::create("dm-AAAAAAAAAAA");
    auto room = bundle.room_before_next(capsule.header, capsule.sealed_size(runner));
    if (!room) std::abort();
    // The table is handed over: its rows are given back as they are sealed.
    auto sealed = capsule.seal_consuming(key(), Nonce{}, *room, runner);
    if (!sealed) std::abort();
    auto t1 = Clock::now();
    capsule = Capsule{};
    auto t2 = Clock::now();
    bundle.add_capsule(std::move(*sealed));
    auto bytes = bundle.take_bytes();
    if (!bytes) std::abort();
    exported = std::move(*bytes);
    auto t3 = Clock::now();
    r.write_s = seconds(t0, t1) + seconds(t2, t3);
  }
  size_t cells = 0;
  {
    // The imported capsules view the exported buffer instead of copying it;
    // the sealed bundle, and with it that buffer, is released once the cells
    // are open.
    auto t0 = Clock::now();
    auto bundle = CapsuleBundle::import_from_bytes(std::move(exported));
    if (!bundle) std::abort();
    std::vector<Capsule> opened;
    opened.reserve(bundle->capsules.size());
    for (auto& sealed : bundle->capsules) {
      auto capsule = sealed.unseal_in_place(key(), "token", false, runner);
      if (!capsule) std::abort();
      opened.push_back(std::move(*capsule));
    }
    auto t1 = Clock::now();
    r.read_s = seconds(t0, t1);
    bundle = CapsuleBundle{};
    for (const auto& c : opened) cells += c.body.cells.cells();
  }
  r.ok = cells == s.cells;
  return r;
}

// Runs `f` in a child process; returns its result and its peak resident size.
template <class F>
Result in_child(F f, long* peak_kib) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Result r = f();
    if (write(fds[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  Result r;
  if (read(fds[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) std::abort();
  close(fds[0]);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  *peak_kib = usage.ru_maxrss;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const size_t threads = argc > 2 ? static_cast<size_t>(std::max(1, std::atoi(argv[2]))) : 4;
  const Shape shapes[] = {
      {"(a) 64 cells x 1 MiB", 64, 1 << 20, 1},
      {"(b) 1,000,000 cells x 64 B", 1000000, 64, 10},
  };
  // Round trip against raw in place; peak resident size against the plaintext.
  const double targets[] = {0.6, 0.3};
  const double peak_target = 1.5;
  std::printf("%-28s %4s %9s %9s %9s | %9s %6s | %9s %6s | %6s | %10s %10s | %9s\n", "case", "thr",
              "write", "read", "round", "raw", "ratio", "raw", "ratio", "target", "peak/plain",
              "above base", "build");
  std::printf("%-28s %4s %9s %9s %9s | %9s %6s | %9s %6s | %6s | %10s %10s | %9s\n", "", "", "MB/s",
              "MB/s", "trip MB/s", "in-place", "", "fresh", "", "", "", "", "MB/s");
  std::vector<size_t> widths{1};
  if (threads > 1) widths.push_back(threads);
  for (size_t width : widths) {
    int shape_index = 0;
    for (const auto& s : shapes) {
      const double plain_mb = static_cast<double>(s.cells * s.cell_size) / 1e6;
      Result best;
      best.write_s = best.read_s = best.raw_s = best.fresh_s = best.build_s = 1e30;
      long peak_kib = 0, base_kib = 0;
      bool ok = true;
      for (int i = 0; i < reps; ++i) {
        long peak = 0;
        Result r = in_child([&] { return run_pipeline(s, width); }, &peak);
        ok = ok && r.ok;
        if (r.write_s + r.read_s < best.write_s + best.read_s) {
          best.write_s = r.write_s;
          best.read_s = r.read_s;
        }
        peak_kib = std::max(peak_kib, peak);
        base_kib = r.base_kib;
        best.build_s = std::min(best.build_s, r.build_s);
        long raw_peak = 0;
        Result raw = in_child(
            [&] {
              Result x;
              x.raw_s = raw_gcm(s.cells * s.cell_size, false);
              x.fresh_s = raw_gcm(s.cells * s.cell_size, true);
              return x;
            },
            &raw_peak);
        best.raw_s = std::min(best.raw_s, raw.raw_s);
        best.fresh_s = std::min(best.fresh_s, raw.fresh_s);
      }
      const double plain_kib = static_cast<double>(s.cells * s.cell_size) / 1024.0;
      const double total_s = best.write_s + best.read_s;
      std::printf(
          "%-28s %4zu %9.0f %9.0f %9.0f | %9.0f %6.3f | %9.0f %6.3f | %6.2f | %9.2fx %9.2fx | "
          "%9.0f%s\n",
          s.name, width, plain_mb / best.write_s, plain_mb / best.read_s, plain_mb / total_s,
          plain_mb / best.raw_s, best.raw_s / total_s, plain_mb / best.fresh_s,
          best.fresh_s / total_s, targets[shape_index], static_cast<double>(peak_kib) / plain_kib,
          static_cast<double>(peak_kib - base_kib) / plain_kib, plain_mb / best.build_s,
          ok ? "" : "  (cell count mismatch!)");
      ++shape_index;
    }
  }
  std::printf(
      "\nMB/s are plaintext cell bytes per second; best of %d runs, each in its own process.\n"
      "write = Capsule::create + seal_consuming into the bundle's buffer + take_bytes; read = "
      "import_from_bytes (taking the\n"
      "  exported buffer over) + unseal_in_place; round trip = write + read. Freeing is not "
      "timed.\n"
      "raw in-place = OpenSSL AES-256-GCM encrypt then decrypt of the same bytes inside one\n"
      "  buffer that is already resident (no allocation, no page faults).\n"
      "raw fresh = the same, each direction writing into a newly allocated buffer (first-touch\n"
      "  page faults included, as any road that keeps its input must pay for its output).\n"
      "ratio = raw time / round-trip time (1.0 = as fast as the raw cipher).\n"
      "peak/plain = the process's peak resident size (ru_maxrss) over the plaintext bytes;\n"
      "  above base = the same less the resident size before the table was built.\n"
      "build = allocating and filling the table's cells from nothing (no encoding, no cipher):\n"
      "  the least that handing an opened table back costs.\n"
      "target = the least ratio against raw in place; peak/plain should stay within %.1fx.\n"
      "thr = the threads seal and unseal may use (the session's pool; raw is one thread).\n",
      reps, peak_target);
  return 0;
}
