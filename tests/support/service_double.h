#pragma once

// Starts the service double (tests/service_double/server.py) as a child
// process on a loopback port, scripts it and reads what it recorded. Each
// instance is one server process; it ends when the instance is destroyed
// (or when the test process dies, since the server watches its stdin).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/types.h>
#include <tl/expected.hpp>

namespace virelantix::testing {

// One request as the double received it.
struct RecordedRequest {
  int connection = 0;              // id of the TCP connection that carried it
  std::string method;
  std::string target;              // request target exactly as sent
  std::string path;                // target without the query
  std::optional<std::string> query;  // absent when the target had no "?"
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;                // raw bytes
  std::optional<std::string> operation;  // the service operation it matched

  // The value of the first header with this name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // How many headers carry this name (case-insensitive).
  int header_count(std::string_view name) const;
};

struct ServiceDoubleOptions {
  // PEM files; when set the double speaks HTTPS.
  std::optional<std::string> tls_cert;
  std::optional<std::string> tls_key;
};

class ServiceDouble {
 public:
  // Starts a server and waits until it listens.
  static tl::expected<ServiceDouble, std::string> start(const ServiceDoubleOptions& options = {});

  ServiceDouble(ServiceDouble&& other) noexcept;
  ServiceDouble& operator=(ServiceDouble&& other) noexcept;
  ServiceDouble(const ServiceDouble&) = delete;
  ServiceDouble& operator=(const ServiceDouble&) = delete;
  ~ServiceDouble();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" ("https://" with TLS)
  std::string origin() const;
  // origin() + "/v1", the root below which the double serves the API.
  std::string base_url() const;

  // Forgets every script and recorded request.
  tl::expected<void, std::string> reset() const;
  // Appends rules (one rule object or an array of them; the rule format is
  // documented in server.py).
  tl::expected<void, std::string> script(const nlohmann::json& rules) const;
  // Every request recorded since the last reset, oldest first.
  tl::expected<std::vector<RecordedRequest>, std::string> requests() const;

 private:
  ServiceDouble() = default;
  void stop();
  tl::expected<std::string, std::string> control(std::string_view method,
                                                 std::string_view command,
                                                 std::string_view body) const;

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
  bool tls_ = false;
};

// A reply rule for one operation, for the common case of a scripted answer.
nlohmann::json reply_rule(std::string_view operation, nlohmann::json reply,
                          int times = 1);

}  // namespace virelantix::testing
