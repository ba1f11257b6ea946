#pragma once

// The HTTP/1.1 client under every service operation: libcurl with one shared
// connection pool per client (copies of an HttpClient share it), TLS
// verified against the system trust store, proxies from the environment,
// redirects followed here under our own rules, and an optional deadline per
// request. The client itself has no time limit.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "apis/proxy.h"

namespace virelantix::apis {

enum class HttpMethod { Get, Post };

// What went wrong, so that callers can tell a deadline apart from the rest.
enum class HttpErrorKind {
  Builder,   // the request could not be built: bad URL, bad header value
  Connect,   // no connection: DNS, refused, TLS handshake, proxy
  Timeout,   // the caller's deadline passed
  Redirect,  // too many redirects, or one that our rules refuse
  Body,      // the answer started but its body could not be received
  Request,   // any other failure while sending or receiving
  Stopped,   // the caller's CallOptions::should_stop said so
};

std::string_view to_string(HttpErrorKind kind);

// A failure of the HTTP client. Its texts never hold header values, request
// bodies or URL credentials.
struct HttpError {
  HttpErrorKind kind;
  std::string message;

  bool is_timeout() const { return kind == HttpErrorKind::Timeout; }
  bool is_stopped() const { return kind == HttpErrorKind::Stopped; }
  // "<kind word>: <message>", e.g. "deadline exceeded: ..."
  std::string text() const;
  // HttpError { kind: Timeout, message: "..." }
  std::string debug() const;
};

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;  // absolute http or https URL
  // In the order to send them; names as they should appear on the wire.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::string content_type;  // the last Content-Type header, or empty
  std::string body;          // the raw bytes
};

// How long a request waits for the network between two questions to
// CallOptions::should_stop.
inline constexpr std::chrono::milliseconds kStopPoll{50};

// Per-call options.
struct CallOptions {
  // The request, with every redirect it follows and the reading of the
  // body, fails with HttpErrorKind::Timeout once this instant has passed.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Asked on the calling thread at most every kStopPoll while the request
  // waits for the network; once it answers true the request is abandoned
  // where it stands (its connection closed) and fails with
  // HttpErrorKind::Stopped. Whether the service acted on it is then
  // unknown, as after a deadline.
  std::function<bool()> should_stop;

  static CallOptions within(std::chrono::steady_clock::duration limit) {
    CallOptions options;
    options.deadline = std::chrono::steady_clock::now() + limit;
    return options;
  }
};

struct HttpClientSettings {
  ProxyEnv proxies = ProxyEnv::from_process_environment();
  // Answer bodies are held whole in memory; a larger body fails with
  // HttpErrorKind::Body instead of growing without bound.
  std::size_t max_body_bytes = std::size_t(256) << 20;
  // A PEM bundle of certificate authorities to trust instead of the
  // system's store (a private service deployment, tests).
  std::optional<std::string> ca_file;
};

// Redirects: 301, 302, 303, 307 and 308 with a Location are followed, at
// most kMaxRedirects in a row. Only to http and https, never from https to
// http. 303, and 301/302 after a POST, continue as a GET without body. On a
// change of origin (scheme, host, port) the "authorization" header is
// dropped, and a redirect that would carry a body to another origin (307 or
// 308 after a POST) is refused.
inline constexpr int kMaxRedirects = 10;

// The origin (scheme, host, effective port) of an absolute URL.
struct Origin {
  std::string scheme;
  std::string host;
  long port = 0;
  bool operator==(const Origin&) const = default;
};
tl::expected<Origin, HttpError> origin_of(std::string_view url);

// Rewrites `request` for following a redirect with `status` from origin
// `from` to origin `to`, or refuses it (see kMaxRedirects above for the rules).
tl::expected<void, HttpError> apply_redirect(HttpRequest& request, std::uint16_t status,
                                             const Origin& from, const Origin& to);

// The URL as a message may show it: without its userinfo, so
// "http://user:pw@proxy:3128" gives "http://proxy:3128". Everything from
// after "://" (or from the start, when there is none) up to the last "@"
// goes: libcurl quotes a proxy setting that it cannot parse whole, and the
// password of such a URL may hold "/", "?" or "#". An "@" in a path or query
// takes the text before it along, which loses detail but no secret.
std::string without_userinfo(std::string_view url);

// Whether a header value may be sent: no control characters (C0 controls,
// tab included, and DEL), so that no value can end its header line early.
bool is_valid_header_value(std::string_view value);

class HttpClient {
 public:
  // Proxies from the process environment, read once, here.
  HttpClient();
  explicit HttpClient(HttpClientSettings settings);

  // Sends the request and receives the whole answer, following redirects.
  tl::expected<HttpResponse, HttpError> execute(HttpRequest request,
                                                const CallOptions& options = {}) const;

  // Whether two handles share one client and its connection pool.
  bool same_client(const HttpClient& other) const { return state_ == other.state_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace virelantix::apis
