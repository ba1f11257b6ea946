// The C++ road at scale through the service double: one table of 1,000,000
// cells of 64 bytes (10,000 rows x 100 columns) handed to the session as
// contiguous cells, written (Session::encapsulate_to_bytes, no hook),
// opened (Session::from_raw) and read (SessionCapsule::read_all under the
// "tagmatch" policy, access log on). Cases:
//   0 tags        no span tag
//   1 tag         one span tag per cell, one value throughout
//   1 tag, 5000   one span tag per cell, its value cycling through 5,000
//                 distinct values (the cost of many distinct policy inputs)
//   10 tags       ten span tags per cell over ten stretches, values that
//                 repeat every few columns
// Each case runs at 1, 2 and 4 threads (Session::set_threads of the writing
// and the reading session), in its own process each time; peak memory is measured per phase (the
// kernel's high-water mark is reset before each, /proc/self/clear_refs) as
// a multiple of the plaintext bytes. Raw AES-256-GCM seal + open of the same
// bytes in place in a resident buffer is measured in the same run; every
// ratio is against it.
//
// Usage: session_scaling_bench [repetitions] [case] [threads,...] [file] [warm]
// (default 1 repetition, the best time kept; every case, or only the one
// whose name starts with `case`; threads 1,2,4). With `file` the bundle is
// written to a file (untimed) and opened with Session::from_file, so that
// the opened bundle holds no ciphertext in memory either. With `warm` each
// process runs its case once untimed before the timed run: the figures of
// a process that has written and read such a table before, whose freed
// memory it is given again (a fresh process's first pages cost the most
// where the machine hands its free memory back to a host).

#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "session/reader.h"
#include "session/session.h"
#include "support/service_double.h"

namespace {

namespace session = virelantix::session;
namespace capsule = virelantix::capsule;
namespace apis = virelantix::apis;
using Clock = std::chrono::steady_clock;

constexpr const char* kDomain = "dm-AbcDefGhiJk";
constexpr size_t kRows = 10'000;
constexpr size_t kColumns = 100;
constexpr size_t kCellBytes = 64;
constexpr size_t kPlainBytes = kRows * kColumns * kCellBytes;

struct Case {
  const char* name;
  size_t tags;      // span tags per cell
  size_t distinct;  // distinct values of the first tag (0: a few per column)
};

struct Result {
  double write_s = 0, open_s = 0, read_s = 0;
  long write_peak_kib = 0, open_peak_kib = 0, read_peak_kib = 0;
  long bytes_read_peak_kib = 0;  // read_all without span tags
  long write_base_kib = 0, read_base_kib = 0;
  bool ok = false;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "session_scaling_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return 0;
}

// Resets the peak resident size to the current one; returns the latter.
long reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kib("VmRSS");
}

capsule::CapsuleTag tag(std::string name, std::string value) {
  return capsule::CapsuleTag{
      std::move(name), capsule::TagType::String, std::move(value), "bench", {1, 0, 0}};
}

session::Cells make_cells(const Case& c) {
  session::Cells cells;
  cells.reserve(kRows, kRows * kColumns, kPlainBytes, kRows * kColumns * c.tags);
  // The tags, made once: tag j of column col for the repeating values.
  const char* names[] = {"pii.name", "email",  "phone", "ssn",     "address",
                         "city",     "region", "iban",  "comment", "classification"};
  std::vector<capsule::CapsuleTag> cycled;
  for (size_t v = 0; v < std::max<size_t>(c.distinct, 1); ++v) {
    cycled.push_back(tag(names[0], "v" + std::to_string(v)));
  }
  capsule::Bytes data(kCellBytes);
  for (size_t r = 0; r < kRows; ++r) {
    cells.begin_row();
    for (size_t col = 0; col < kColumns; ++col) {
      const size_t cell = r * kColumns + col;
      for (size_t i = 0; i < kCellBytes; ++i) data[i] = static_cast<uint8_t>('a' + (cell + i) % 26);
      cells.add_cell(data);
      for (size_t j = 0; j < c.tags; ++j) {
        const uint64_t start = j * (kCellBytes / 10), end = start + kCellBytes / 10;
        if (j == 0 && c.distinct > 0) {
          cells.add_span(cycled[cell % c.distinct], start, end);
        } else {
          cells.add_span(tag(names[j], "v" + std::to_string((col + j) % 4)), start, end);
        }
      }
    }
  }
  return cells;
}

std::unique_ptr<session::Session> new_session(const std::string& base_url, size_t threads) {
  apis::Configuration c;
  c.base_url = base_url;
  c.api_key = apis::ApiKey{std::nullopt, std::string(virelantix::testing::kTestApiKey)};
  auto s = session::Session::with_configuration(kDomain, std::move(c));
  if (auto a = s->authenticate(); !a) die(a.error().to_string());
  s->set_threads(threads);
  return s;
}

bool from_file = false;

Result run_case(const Case& c, const std::string& base_url, size_t threads) {
  Result r;
  session::Columns columns;
  for (size_t i = 0; i < kColumns; ++i) columns.push_back({"col" + std::to_string(i), {}, false});
  session::Cells cells = make_cells(c);
  auto writer = new_session(base_url, threads);
  session::EncapsulateConfig config;
  config.write_context_name = "bench";
  r.write_base_kib = reset_peak();
  auto t0 = Clock::now();
  auto written = writer->encapsulate_to_bytes(std::move(columns), std::move(cells), {}, config);
  r.write_s = seconds(t0, Clock::now());
  r.write_peak_kib = status_kib("VmHWM");
  if (!written) die(written.error().to_string());

  auto reader = new_session(base_url, threads);
  std::string path;
  if (from_file) {
    char name[] = "/tmp/vlx-scaling-bench-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) die("temporary file");
    path = name;
    const auto& bytes = written->first;
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      die("writing the bundle file");
    }
    ::close(fd);
    capsule::Bytes().swap(written->first);
  }
  r.read_base_kib = reset_peak();
  t0 = Clock::now();
  auto opened = from_file ? reader->from_file(path, "bench")
                          : reader->from_raw(std::move(written->first), "bench");
  if (from_file) ::unlink(path.c_str());
  r.open_s = seconds(t0, Clock::now());
  r.open_peak_kib = status_kib("VmHWM");
  if (!opened) die(opened.error().to_string());
  const session::SessionCapsule::ReadParameters parameters{{"role", "analyst"},
                                                           {"purpose", "analytics"}};
  {
    t0 = Clock::now();
    auto read = opened->first.read_all(parameters);
    r.read_s = seconds(t0, Clock::now());
    r.read_peak_kib = status_kib("VmHWM");
    if (!read) die(read.error().to_string());
    r.ok = read->cells.cells() == kRows * kColumns;
  }
  // The same read for a caller that takes the bytes only (the Python
  // read_all): its peak from the open on.
  reset_peak();
  auto bytes_only = opened->first.read_all(parameters, false);
  r.bytes_read_peak_kib = std::max(r.open_peak_kib, status_kib("VmHWM"));
  if (!bytes_only) die(bytes_only.error().to_string());
  r.ok = r.ok && bytes_only->cells.cells() == kRows * kColumns;
  return r;
}

// Raw AES-256-GCM seal then open of the plaintext's size, in place in a
// resident buffer.
double raw_gcm() {
  std::vector<uint8_t> buf(kPlainBytes, 0x11);
  const uint8_t key[32] = {1};
  const uint8_t nonce[12] = {};
  uint8_t tag[16];
  int len = 0;
  auto t0 = Clock::now();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce);
  EVP_EncryptUpdate(ctx, buf.data(), &len, buf.data(), static_cast<int>(buf.size()));
  EVP_EncryptFinal_ex(ctx, buf.data(), &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
  EVP_CIPHER_CTX_free(ctx);
  ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce);
  EVP_DecryptUpdate(ctx, buf.data(), &len, buf.data(), static_cast<int>(buf.size()));
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag);
  const int ok = EVP_DecryptFinal_ex(ctx, buf.data(), &len);
  EVP_CIPHER_CTX_free(ctx);
  const double s = seconds(t0, Clock::now());
  if (ok != 1) die("raw AES-GCM failed");
  return s;
}

// Runs `f` in a child process and returns its result.
template <class F>
Result in_child(F f) {
  int fds[2];
  if (pipe(fds) != 0) die("pipe");
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Result r = f();
    if (write(fds[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  Result r;
  if (read(fds[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) die("case failed");
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  const std::string only = argc > 2 ? argv[2] : "";
  std::vector<size_t> thread_counts;
  for (const char* p = argc > 3 ? argv[3] : "1,2,4"; *p != '\0';) {
    char* end = nullptr;
    thread_counts.push_back(std::max<size_t>(1, std::strtoul(p, &end, 10)));
    p = *end == ',' ? end + 1 : end;
    if (end == p && *p != '\0') die("threads: a list like 1,2,4");
  }
  bool warm = false;
  for (int i = 4; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "file") {
      from_file = true;
    } else if (flag == "warm") {
      warm = true;
    } else {
      die("unknown option " + flag + " (file, warm)");
    }
  }
  auto double_ = virelantix::testing::ServiceDouble::start();
  if (!double_) die("service double: " + double_.error());
  if (!double_->set_read_context("bench", {{"keyCacheTTL", 3600}, {"disableReadLogging", false}},
                                 "tagmatch.wasm")) {
    die("read context");
  }
  const std::string url = double_->base_url();
  const Case cases[] = {
      {"0 tags", 0, 0}, {"1 tag", 1, 1}, {"1 tag, 5000 values", 1, 5000}, {"10 tags", 10, 0}};

  double raw_s = 1e30;
  for (int i = 0; i < 3; ++i) raw_s = std::min(raw_s, raw_gcm());
  const double cells = double(kRows * kColumns);
  const double plain_kib = double(kPlainBytes) / 1024.0;
  std::printf("1,000,000 cells x 64 B; raw AES-256-GCM seal+open in place: %.3f s (%.1f ns/cell)\n",
              raw_s, raw_s / cells * 1e9);
  std::printf("bundle %s; %s\n", from_file ? "from a file" : "from bytes",
              warm ? "each process's second run of its case (warm)"
                   : "each process's first run of its case");
  std::printf("%-20s %3s %8s %8s %8s %8s | %7s %6s | %14s %14s %14s %14s\n", "case", "thr",
              "write", "open", "read", "total", "x raw", "x thr1", "write peak", "open peak",
              "read peak", "bytes read");
  std::printf("%-20s %3s %8s %8s %8s %8s | %7s %6s | %14s %14s %14s %14s\n", "", "", "ns/cell",
              "ns/cell", "ns/cell", "ns/cell", "", "", "/plain (above)", "/plain (above)",
              "/plain (above)", "/plain (above)");
  double one_total = 0;
  for (const auto& c : cases) {
    if (std::string(c.name).rfind(only, 0) != 0) continue;
    double first_total = 0;
    for (const size_t threads : thread_counts) {
      Result best;
      best.write_s = best.open_s = best.read_s = 1e30;
      for (int i = 0; i < reps; ++i) {
        Result r = in_child([&] {
          if (warm && !run_case(c, url, threads).ok) return Result{};
          return run_case(c, url, threads);
        });
        if (!r.ok) die(std::string(c.name) + ": cells lost");
        if (r.write_s + r.open_s + r.read_s < best.write_s + best.open_s + best.read_s) best = r;
      }
      const double total = best.write_s + best.open_s + best.read_s;
      if (c.tags == 1 && c.distinct == 1 && threads == thread_counts.front()) one_total = total;
      if (threads == thread_counts.front()) first_total = total;
      auto peak = [&](long peak_kib, long base_kib) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%5.2f (%5.2f)", peak_kib / plain_kib,
                      (peak_kib - base_kib) / plain_kib);
        return std::string(buf);
      };
      std::printf("%-20s %3zu %8.0f %8.0f %8.0f %8.0f | %7.1f %6.2f | %14s %14s %14s %14s",
                  c.name, threads, best.write_s / cells * 1e9, best.open_s / cells * 1e9,
                  best.read_s / cells * 1e9, total / cells * 1e9, total / raw_s,
                  first_total / total, peak(best.write_peak_kib, best.write_base_kib).c_str(),
                  peak(best.open_peak_kib, best.read_base_kib).c_str(),
                  peak(best.read_peak_kib, best.read_base_kib).c_str(),
                  peak(best.bytes_read_peak_kib, best.read_base_kib).c_str());
      if (c.distinct > 1 && one_total > 0 && threads == thread_counts.front())
        std::printf("   %.2fx the one value", total / one_total);
      std::printf("\n");
    }
  }
  std::printf(
      "\nwrite = Session::encapsulate_to_bytes of the contiguous cells (no hook); open = "
      "Session::from_raw;\n"
      "read = read_all under tagmatch with the access log, the cells' span tags kept;\n"
      "  x raw = (write + open + read) / raw. bytes read = the peak of the same read without\n"
      "  span tags (a caller that takes the bytes only), also from the open on.\n"
      "peak = the phase's peak resident size over the plaintext bytes (64 MB); above = the same\n"
      "  less the resident size when the phase began (the table, or the bundle, already held).\n"
      "targets: x raw within 15 (1 tag) and 8 (0 tags); peak within 3x (1 tag) and 10x (10 "
      "tags);\n"
      "  5,000 values within 1.5x the one value; 4 threads at least 3x one (x thr1 = the first\n"
      "  thread count's total over this one's).\n");
  return 0;
}
