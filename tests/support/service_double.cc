/*
 * Starts a Python HTTP(S) server script as a child process and learns its port from the first line
 * the child prints. All later traffic goes through libcurl to its control endpoints under
 * `/__double__/`. The `ServiceDouble` holds the child's pid and the write end of its stdin, and
 * `stop` (run by the destructor and by move assignment) closes that pipe, sends SIGTERM and reaps
 * the child. Typed setters post JSON to a named command and drop the answer. The getters return
 * parsed JSON, and `requests` and `data_keys` turn it into structs with base64 fields decoded.
 * `fault` and `reply_rule` build rule objects for `script`.
 */
#include "support/service_double.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

// Passed to `posix_spawnp` so the child inherits this process's environment.
extern char** environ;

namespace virelantix::testing {

namespace {

// ASCII-only case-insensitive comparison, used for header names. Strings of different lengths are
// never equal.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// libcurl write callback: it appends each chunk to the `std::string` passed as user data.
// Returning the full byte count keeps curl from aborting the transfer.
size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Reads one line from `fd`, giving up after `limit` (the server starts in
// well under a second; the limit only keeps a broken set-up from hanging).
tl::expected<std::string, std::string> read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return tl::unexpected(std::string("service double did not start"));
    // The poll timeout is recomputed from the fixed deadline on each pass, so interrupts and
    // wake-ups cannot stretch the total wait.
    pollfd p{fd, POLLIN, 0};
    int rc = poll(&p, 1, int(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    // A timeout loops back, and the deadline check above then reports that the double did not
    // start.
    if (rc <= 0) continue;
    char c;
    // One byte per read, so nothing after the newline is taken from the pipe. A read of 0 means
    // the child closed its stdout.
    ssize_t n = read(fd, &c, 1);
    if (n <= 0) return tl::unexpected(std::string("service double exited before listening"));
    // The newline itself is not part of the returned line.
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

// Lenient decoder that never fails: any character outside the standard alphabet, including '=' and
// whitespace, is skipped. It emits a byte whenever 8 bits are pending. For "YWI=": Y(24) gives 6
// bits; W(22) makes the buffer 1558 with 12 bits, and 1558>>4 emits 97 'a'; I(8) makes 99720 with
// 10 bits, and (99720>>2)&0xFF emits 98 'b'; the 2 leftover bits are dropped. At most 14 low bits
// are ever needed, so high bits lost when the unsigned shift wraps do no harm.
std::string decode_base64(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) continue;
    buffer = (buffer << 6) | unsigned(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

// Returns the first matching header's value. `header_count` below counts every duplicate under the
// same case-insensitive match.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

int RecordedRequest::header_count(std::string_view name) const {
  int n = 0;
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) ++n;
  return n;
}

tl::expected<ServiceDouble, std::string> ServiceDouble::start(const ServiceDoubleOptions& options) {
  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps all four pipe ends out of the child. Only the copies that `dup2` places on
  // fds 0 and 1 survive exec.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return tl::unexpected(std::string("pipe failed"));
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return tl::unexpected(std::string("pipe failed"));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  // Port 0 lets the script choose a free port, which it prints as its first line.
  std::vector<std::string> args = {"python3", VIRELANTIX_SERVICE_DOUBLE_SCRIPT, "--port", "0"};
  if (options.tls_cert && options.tls_key) {
    args.insert(args.end(), {"--tls-cert", *options.tls_cert, "--tls-key", *options.tls_key});
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the child's pipe ends. Otherwise its own copy of the write end would hold
  // the pipe open, and `read_line` would wait until the deadline instead of seeing EOF when the
  // child dies.
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    return tl::unexpected("cannot start python3: " + std::string(std::strerror(rc)));
  }
  // The object owns the child from here on, so every failure return below destroys it and runs
  // `stop`.
  ServiceDouble d;
  d.pid_ = pid;
  d.stdin_fd_ = in_pipe[1];
  d.tls_ = options.tls_cert.has_value();
  auto line = read_line(out_pipe[0], std::chrono::seconds(30));
  close(out_pipe[0]);
  if (!line) return tl::unexpected(line.error());
  try {
    // `stoi` takes leading digits and throws when the line starts with none.
    d.port_ = std::stoi(*line);
  } catch (...) {
    return tl::unexpected("service double printed no port: " + *line);
  }
  return d;
}

// The source is left with pid and fd set to -1, so its destructor's `stop` does nothing.
ServiceDouble::ServiceDouble(ServiceDouble&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      port_(other.port_),
      tls_(other.tls_) {}

ServiceDouble& ServiceDouble::operator=(ServiceDouble&& other) noexcept {
  if (this != &other) {
    // The current child is stopped before the other's child is taken over, so no child is left
    // unreaped.
    stop();
    pid_ = std::exchange(other.pid_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    port_ = other.port_;
    tls_ = other.tls_;
  }
  return *this;
}

ServiceDouble::~ServiceDouble() { stop(); }

// Closing stdin first gives the child EOF. SIGTERM follows, and `waitpid` is retried on EINTR
// until the child is reaped. A second call finds -1 in both fields and does nothing.
void ServiceDouble::stop() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

std::string ServiceDouble::origin() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::string ServiceDouble::base_url() const { return origin() + "/v1"; }

tl::expected<std::string, std::string> ServiceDouble::control(std::string_view method,
                                                              std::string_view command,
                                                              std::string_view body) const {
  // A fresh easy handle on each call, freed by the `unique_ptr` on every return path.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return tl::unexpected(std::string("curl_easy_init failed"));
  const std::string url = origin() + "/__double__/" + std::string(command);
  const std::string payload(body);
  std::string answer;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // An empty proxy string turns off proxy use, including proxies set through environment
  // variables, so loopback requests go straight to the double.
  curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
  // The test's own double, reached on loopback: its certificate is throwaway.
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
  // Only "POST" sends a body; any other method is a plain GET. `payload` outlives
  // `curl_easy_perform`, which needs the posted bytes in place until the transfer ends.
  if (method == "POST") {
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, long(payload.size()));
  }
  CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) return tl::unexpected(std::string(curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // Statuses of 300 and above become errors, with the answer body added for diagnosis.
  if (status >= 300)
    return tl::unexpected("control " + std::string(command) + " answered " +
                          std::to_string(status) + ": " + answer);
  return answer;
}

tl::expected<void, std::string> ServiceDouble::reset() const {
  return control("POST", "reset", "").map([](auto&&) {});
}

tl::expected<void, std::string> ServiceDouble::script(const nlohmann::json& rules) const {
  return control("POST", "script", rules.dump()).map([](auto&&) {});
}

// Each field read through `at` throws if it is missing, and the catch below turns that into "bad
// recording". A null query or operation leaves the optional unset. Headers keep their order and
// their duplicates.
tl::expected<std::vector<RecordedRequest>, std::string> ServiceDouble::requests() const {
  auto text = control("GET", "requests", "");
  if (!text) return tl::unexpected(text.error());
  std::vector<RecordedRequest> out;
  try {
    for (const auto& item : nlohmann::json::parse(*text)) {
      RecordedRequest r;
      r.connection = item.at("connection").get<int>();
      r.method = item.at("method").get<std::string>();
      r.target = item.at("target").get<std::string>();
      r.path = item.at("path").get<std::string>();
      if (!item.at("query").is_null()) r.query = item.at("query").get<std::string>();
      for (const auto& h : item.at("headers"))
        r.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
      r.body = decode_base64(item.at("body_base64").get<std::string>());
      if (!item.at("operation").is_null()) r.operation = item.at("operation").get<std::string>();
      out.push_back(std::move(r));
    }
  } catch (const std::exception& e) {
    return tl::unexpected(std::string("bad recording: ") + e.what());
  }
  return out;
}

tl::expected<nlohmann::json, std::string> ServiceDouble::command(std::string_view method,
                                                                 std::string_view name,
                                                                 const nlohmann::json& body) const {
  // A non-POST command sends no body. An empty answer becomes JSON null, and non-JSON text is
  // reported as an error instead of thrown.
  auto text = control(method, name, method == "POST" ? body.dump() : std::string());
  if (!text) return tl::unexpected(text.error());
  if (text->empty()) return nlohmann::json();
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (parsed.is_discarded()) return tl::unexpected("control " + std::string(name) + ": not JSON");
  return parsed;
}

namespace {

// Keeps only success or the error text of a command whose JSON answer is not needed.
tl::expected<void, std::string> drop(tl::expected<nlohmann::json, std::string> r) {
  if (!r) return tl::unexpected(r.error());
  return {};
}

}  // namespace

tl::expected<void, std::string> ServiceDouble::set_domain_keys(
    std::string_view domain, const std::vector<std::string>& keys) const {
  return drop(command("POST", "domain", {{"domain", domain}, {"api_keys", keys}}));
}

tl::expected<void, std::string> ServiceDouble::set_token(const nlohmann::json& spec) const {
  return drop(command("POST", "token", spec));
}

tl::expected<void, std::string> ServiceDouble::set_options(const nlohmann::json& options) const {
  return drop(command("POST", "options", options));
}

tl::expected<void, std::string> ServiceDouble::set_write_context(
    std::string_view name, const nlohmann::json& configuration,
    std::optional<int64_t> kek_id) const {
  nlohmann::json body{{"name", name}, {"configuration", configuration}};
  // `kek_id` is sent only when given.
  if (kek_id) body["kek_id"] = *kek_id;
  return drop(command("POST", "write-context", body));
}

tl::expected<void, std::string> ServiceDouble::set_read_context(
    std::string_view name, const nlohmann::json& configuration,
    std::string_view policy_path) const {
  return drop(
      command("POST", "read-context",
              {{"name", name}, {"configuration", configuration}, {"policy_path", policy_path}}));
}

tl::expected<void, std::string> ServiceDouble::set_hook(const nlohmann::json& spec) const {
  return drop(command("POST", "hook", spec));
}

tl::expected<void, std::string> ServiceDouble::set_peers(
    const nlohmann::json& peers, std::optional<std::string> fallback) const {
  // `fallback` is always sent, and it stays null unless a value is given.
  nlohmann::json body{{"peers", peers}, {"fallback", nullptr}};
  if (fallback) body["fallback"] = *fallback;
  return drop(command("POST", "peers", body));
}

tl::expected<void, std::string> ServiceDouble::refuse(std::string_view capsule, int status,
                                                      int times) const {
  return drop(
      command("POST", "refuse", {{"capsule", capsule}, {"status", status}, {"times", times}}));
}

tl::expected<nlohmann::json, std::string> ServiceDouble::capsules() const {
  return command("GET", "capsules");
}

tl::expected<nlohmann::json, std::string> ServiceDouble::seals() const {
  return command("GET", "seals");
}

tl::expected<nlohmann::json, std::string> ServiceDouble::opens() const {
  return command("GET", "opens");
}

tl::expected<nlohmann::json, std::string> ServiceDouble::access_log() const {
  return command("GET", "access-log");
}

tl::expected<nlohmann::json, std::string> ServiceDouble::tokens() const {
  return command("GET", "tokens");
}

tl::expected<nlohmann::json, std::string> ServiceDouble::peers() const {
  return command("GET", "peers");
}

// Maps each capsule id to its raw data key bytes. Duplicate ids keep the last entry, and a missing
// field fails the whole list.
tl::expected<std::map<std::string, std::string>, std::string> ServiceDouble::data_keys() const {
  auto list = capsules();
  if (!list) return tl::unexpected(list.error());
  std::map<std::string, std::string> out;
  try {
    for (const auto& c : *list) {
      out[c.at("id").get<std::string>()] =
          decode_base64(c.at("data_key_base64").get<std::string>());
    }
  } catch (const std::exception& e) {
    return tl::unexpected(std::string("bad capsule list: ") + e.what());
  }
  return out;
}

// A rule that matches by operation, lets `skip` matching requests pass first, then gives `reply`
// for `times` requests. `reply_rule` below is the same rule without `skip`.
nlohmann::json fault(std::string_view operation, nlohmann::json reply, int times, int skip) {
  return nlohmann::json{{"match", {{"operation", operation}}},
                        {"skip", skip},
                        {"times", times},
                        {"reply", std::move(reply)}};
}

nlohmann::json reply_rule(std::string_view operation, nlohmann::json reply, int times) {
  return nlohmann::json{
      {"match", {{"operation", operation}}}, {"times", times}, {"reply", std::move(reply)}};
}

}  // namespace virelantix::testing
