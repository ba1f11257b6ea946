#pragma once

// Starts the service double (tests/service_double/server.py) as a child
// process on a loopback port, scripts it and reads what it recorded. Each
// instance is one server process; it ends when the instance is destroyed
// (or when the test process dies, since the server watches its stdin).

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace virelantix::testing {

// The API key that the double accepts for every domain until a test
// configures the domain's own keys.
inline constexpr std::string_view kTestApiKey = "test-api-key";

// One request as the double received it.
struct RecordedRequest {
  int connection = 0;  // id of the TCP connection that carried it
  std::string method;
  std::string target;                                        // request target exactly as sent
  std::string path;                                          // target without the query
  std::optional<std::string> query;                          // absent when the target had no "?"
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;                                          // raw bytes
  std::optional<std::string> operation;                      // the service operation it matched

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

  // Configuration: thin wrappers over the control commands that server.py
  // documents (each replaces the earlier setting of the same name).
  //
  // The API keys that authenticate to `domain` ("*": every domain without
  // its own entry); any other key gets 401.
  tl::expected<void, std::string> set_domain_keys(std::string_view domain,
                                                  const std::vector<std::string>& keys) const;
  // The tokens that authentication issues, e.g. {"form": "expired"},
  // {"lifetime": 2}, {"form": "no_domain_id", "times": 1}.
  tl::expected<void, std::string> set_token(const nlohmann::json& spec) const;
  // {"check_tokens": true}: 401 for calls whose bearer token is not valid.
  tl::expected<void, std::string> set_options(const nlohmann::json& options) const;
  // The "writeContextConfiguration" that creation under `name` answers,
  // verbatim, and its "keyEncryptionKeyID" (default 1). Broken key objects,
  // other key lengths and data keys that come back in several answers
  // ("data_key_pool"): command("POST", "write-context", {...}).
  tl::expected<void, std::string> set_write_context(std::string_view name,
                                                    const nlohmann::json& configuration,
                                                    std::optional<int64_t> kek_id = {}) const;
  // The "readContextConfiguration" that open under `name` answers; its
  // "policyAssembly" comes from `policy_path` (a bare name is looked up in
  // tests/policies, e.g. "simple.wasm") unless the configuration holds one.
  tl::expected<void, std::string> set_read_context(
      std::string_view name, const nlohmann::json& configuration,
      std::string_view policy_path = "simple.wasm") const;
  // A data-tagging hook: {"name", "version", "words", "capsule_tags",
  // "capsule_tags_on", "extra_spans", "hook_version", "malformed"}.
  tl::expected<void, std::string> set_hook(const nlohmann::json& spec) const;
  // The peer table, nickname -> domain id; without a fallback id an
  // unknown nickname gets 404.
  tl::expected<void, std::string> set_peers(const nlohmann::json& peers,
                                            std::optional<std::string> fallback = {}) const;
  // Open of `capsule` answers `status` (`times` times, -1: for ever).
  tl::expected<void, std::string> refuse(std::string_view capsule, int status,
                                         int times = -1) const;

  // What the handlers recorded since the last reset, oldest first, as the
  // JSON arrays that server.py documents.
  tl::expected<nlohmann::json, std::string> capsules() const;
  tl::expected<nlohmann::json, std::string> seals() const;
  tl::expected<nlohmann::json, std::string> opens() const;
  tl::expected<nlohmann::json, std::string> access_log() const;
  tl::expected<nlohmann::json, std::string> tokens() const;
  tl::expected<nlohmann::json, std::string> peers() const;
  // Capsule id -> raw 32-byte data key of every capsule created, so that a
  // test can decrypt what the engine sealed.
  tl::expected<std::map<std::string, std::string>, std::string> data_keys() const;

  // Any control command with a JSON body; the parsed answer (null for 204).
  tl::expected<nlohmann::json, std::string> command(std::string_view method, std::string_view name,
                                                    const nlohmann::json& body = {}) const;

 private:
  ServiceDouble() = default;
  void stop();
  tl::expected<std::string, std::string> control(std::string_view method, std::string_view command,
                                                 std::string_view body) const;

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
  bool tls_ = false;
};

// A reply rule for one operation, for the common case of a scripted answer.
nlohmann::json reply_rule(std::string_view operation, nlohmann::json reply, int times = 1);

// Standard base64 to bytes, for what the double answers (characters
// outside the alphabet, padding included, are skipped).
std::string decode_base64(std::string_view in);

// A fault for `operation`: the first `skip` calls pass by, the next `times`
// get `reply`, e.g. {"status": 503}, {"drop": "before_reply"},
// {"default": true, "delay_ms": 2000} or
// {"default": true, "trickle": {"bytes": 1, "interval_ms": 500}}.
nlohmann::json fault(std::string_view operation, nlohmann::json reply, int times = 1, int skip = 0);

}  // namespace virelantix::testing
