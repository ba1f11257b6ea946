#include "apis/http_client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <initializer_list>
#include <mutex>

#include "apis/ascii.h"
#include "base/debug_str.h"
#include "base/try.h"

namespace virelantix::apis {

namespace {

// Idle easy handles kept for reuse. Each keeps its own live connections, so
// a request that takes a handle back reuses its connection; concurrent
// requests take different handles and so never share a connection.
constexpr std::size_t kMaxIdleHandles = 16;

std::once_flag g_curl_init;

void init_curl_once() {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using internal::ascii_lower;
using internal::trim_ows;

HttpError make_error(HttpErrorKind kind, std::string message) {
  return HttpError{kind, std::move(message)};
}

struct UrlCleanup {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};

// A parsed URL; owns its handle, so it can be moved but not copied.
struct UrlHandle {
  std::unique_ptr<CURLU, UrlCleanup> h{curl_url()};
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h.get(), part, &out, flags) != CURLUE_OK || out == nullptr)
      return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one exchange (without following redirects) produced.
struct Exchange {
  long status = 0;
  std::string content_type;
  std::optional<std::string> location;  // absolute, resolved against the URL
  std::string body;
  bool body_too_large = false;
  bool out_of_memory = false;
  std::size_t max_body = 0;
  // How often libcurl was about to send the request; see on_before_request.
  int sends = 0;
};

// The callbacks below run inside libcurl's C frames, which an exception must
// never cross: each catches what it may throw and stops the transfer
// instead (a short count makes curl fail with CURLE_WRITE_ERROR).

size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
  auto* ex = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  try {
    if (line.substr(0, 5) == "HTTP/") {
      // A new status line (after an informational answer): start over.
      ex->content_type.clear();
      return line.size();
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return line.size();
    const std::string name = ascii_lower(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    value = trim_ows(value);
    if (name == "content-type") ex->content_type = std::string(value);
    return line.size();
  } catch (...) {
    ex->out_of_memory = true;
    return 0;
  }
}

size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (ex->body.size() + n > ex->max_body) {
    ex->body_too_large = true;
    return 0;
  }
  try {
    ex->body.append(data, n);
  } catch (...) {
    ex->out_of_memory = true;
    return 0;
  }
  return n;
}

// libcurl calls this each time it is about to send the request on a
// connection, new or reused. When a reused connection ends without an
// answer, libcurl sends the request again on a fresh connection, unasked
// and with no option to turn that off. The service may already have acted
// on the first copy (a peer domain created, a seal reported), so one call
// is one exchange: a second send is refused and the call fails.
int on_before_request(void* user, char*, char*, int, int) noexcept {
  auto* ex = static_cast<Exchange*>(user);
  return ++ex->sends == 1 ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

// libcurl's message with each of the URLs that we handed it shown without
// userinfo (its message for a proxy setting it cannot use quotes the
// setting, password and all).
std::string without_credentials(std::string message, std::initializer_list<std::string_view> urls) {
  for (const std::string_view url : urls) {
    if (url.find('@') == std::string_view::npos) continue;
    const std::string shown = without_userinfo(url);
    for (std::size_t at = message.find(url); at != std::string::npos;
         at = message.find(url, at + shown.size())) {
      message.replace(at, url.size(), shown);
    }
  }
  return message;
}

HttpErrorKind kind_of(CURLcode rc, bool has_deadline, bool answer_started) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return has_deadline ? HttpErrorKind::Timeout : HttpErrorKind::Request;
    case CURLE_URL_MALFORMAT:
      return HttpErrorKind::Builder;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_PROXY:
      return HttpErrorKind::Connect;
    default:
      return answer_started ? HttpErrorKind::Body : HttpErrorKind::Request;
  }
}

// How one transfer ended.
struct Performed {
  CURLcode code = CURLE_OK;
  bool stopped = false;  // CallOptions::should_stop said so; `code` means nothing
};

// Runs the transfer of `easy` through `multi` until it ends, asking
// `options.should_stop` between waits of at most kStopPoll. A stopped
// transfer is abandoned where it stands: removing the handle closes its
// connection, so nothing of it is reused.
Performed perform(CURLM* multi, CURL* easy, const CallOptions& options) {
  Performed out;
  if (const CURLMcode added = curl_multi_add_handle(multi, easy); added != CURLM_OK) {
    out.code = added == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
    return out;
  }
  // Without a question to ask, libcurl's own wait between checks.
  const int wait_ms = options.should_stop ? int(kStopPoll.count()) : 1000;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc == CURLM_OK && running == 0) {
      out.code = CURLE_FAILED_INIT;  // replaced by the transfer's own result
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) out.code = msg->data.result;
      }
      break;
    }
    if (mc == CURLM_OK && options.should_stop && options.should_stop()) {
      out.stopped = true;
      break;
    }
    if (mc == CURLM_OK) mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    if (mc != CURLM_OK) {
      out.code = mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_RECV_ERROR;
      break;
    }
  }
  curl_multi_remove_handle(multi, easy);
  return out;
}

// The time left until the caller's deadline, for CURLOPT_TIMEOUT_MS; 0 when
// there is no deadline.
tl::expected<long, HttpError> timeout_ms_left(const CallOptions& options) {
  if (!options.deadline) return 0L;
  // Rounded up, so that libcurl's whole milliseconds never cut the call
  // short. libcurl's clock need not agree with ours to the millisecond, so
  // callers tell a timeout by its kind (HttpErrorKind::Timeout), never by
  // comparing a clock with the deadline afterwards.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*options.deadline -
                                                                 std::chrono::steady_clock::now());
  if (left.count() <= 0)
    return tl::unexpected(make_error(HttpErrorKind::Timeout, "the request's deadline has passed"));
  return long(std::min<long long>(left.count(), LONG_MAX));
}

// Our fixed headers, then the request's own.
tl::expected<Slist, HttpError> header_list(const HttpRequest& request) {
  Slist headers;
  auto add_header = [&](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    (void)headers.release();
    headers.reset(next);
    return true;
  };
  bool ok = add_header("accept: */*") && add_header("Expect:");
  for (const auto& [name, value] : request.headers) {
    // "name;" is curl's way to send a header with an empty value.
    ok = ok && add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!ok) return tl::unexpected(make_error(HttpErrorKind::Builder, "out of memory"));
  return headers;
}

// Where to connect and how: HTTP/1.1 only, no redirect followed, peers verified.
void set_connection(CURL* h, const std::string& url, const HttpClientSettings& settings,
                    const std::string& proxy) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (settings.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, settings.ca_file->c_str());
  // Empty proxy: a direct connection, whatever libcurl would read from the
  // environment itself; empty no-proxy list: we already applied it.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

// The headers sent, and where the answer and libcurl's error text go.
void set_exchange_hooks(CURL* h, curl_slist* headers, Exchange& ex, char* errbuf) {
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_before_request);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &ex);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
}

void set_time_limits(CURL* h, long timeout_ms) {
  // No client-wide limit: the connect phase waits as long as the caller's
  // deadline allows (libcurl's own default would be 300 s).
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, long(INT_MAX / 1000));
  if (timeout_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
}

void set_method(CURL* h, const HttpRequest& request) {
  if (request.method == HttpMethod::Post) {
    const std::size_t size = request.body ? request.body->size() : 0;
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(size));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body ? request.body->data() : "");
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
}

// The status and, for a redirect that completed, its target.
void read_answer_info(CURL* h, CURLcode rc, Exchange& ex) {
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &ex.status);
  if (rc == CURLE_OK && is_redirect_status(ex.status)) {
    char* location = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr)
      ex.location = std::string(location);
  }
}

// The error for a transfer that ended with `rc` (not CURLE_OK). libcurl's
// text may hold the URLs in `shown_urls`; their credentials are taken out.
HttpError transfer_error(CURLcode rc, const Exchange& ex, const char* errbuf, bool has_deadline,
                         std::initializer_list<std::string_view> shown_urls) {
  if (ex.body_too_large) {
    return make_error(HttpErrorKind::Body,
                      "answer body larger than " + std::to_string(ex.max_body) + " bytes");
  }
  if (ex.out_of_memory) return make_error(HttpErrorKind::Body, "out of memory");
  if (ex.sends > 1) {
    return make_error(HttpErrorKind::Request,
                      "the connection closed before an answer came; the request is not sent again");
  }
  const HttpErrorKind kind = kind_of(rc, has_deadline, ex.status != 0);
  std::string detail =
      errbuf[0] != '\0' ? without_credentials(errbuf, shown_urls) : curl_easy_strerror(rc);
  if (kind == HttpErrorKind::Timeout) detail = "the request's deadline has passed (" + detail + ")";
  return make_error(kind, std::move(detail));
}

}  // namespace

std::string_view to_string(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::Builder:
      return "Builder";
    case HttpErrorKind::Connect:
      return "Connect";
    case HttpErrorKind::Timeout:
      return "Timeout";
    case HttpErrorKind::Redirect:
      return "Redirect";
    case HttpErrorKind::Body:
      return "Body";
    case HttpErrorKind::Request:
      return "Request";
    case HttpErrorKind::Stopped:
      return "Stopped";
  }
  return "Request";
}

std::string HttpError::text() const {
  std::string_view word;
  switch (kind) {
    case HttpErrorKind::Builder:
      word = "builder error";
      break;
    case HttpErrorKind::Connect:
      word = "connection error";
      break;
    case HttpErrorKind::Timeout:
      word = "deadline exceeded";
      break;
    case HttpErrorKind::Redirect:
      word = "redirect error";
      break;
    case HttpErrorKind::Body:
      word = "error reading the answer body";
      break;
    case HttpErrorKind::Request:
      word = "error sending request";
      break;
    case HttpErrorKind::Stopped:
      word = "request stopped";
      break;
  }
  if (message.empty()) return std::string(word);
  return std::string(word) + ": " + message;
}

std::string HttpError::debug() const {
  std::string out = "HttpError { kind: ";
  out += to_string(kind);
  out += ", message: ";
  base::append_debug_str(out, message);
  out += " }";
  return out;
}

std::string without_userinfo(std::string_view url) {
  const std::size_t separator = url.find("://");
  const std::size_t start = separator == std::string_view::npos ? 0 : separator + 3;
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  std::string out(url.substr(0, start));
  out += url.substr(at + 1);
  return out;
}

bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7F;
  });
}

tl::expected<void, HttpError> apply_redirect(HttpRequest& request, std::uint16_t status,
                                             const Origin& from, const Origin& to) {
  if (from.scheme == "https" && to.scheme == "http")
    return tl::unexpected(make_error(HttpErrorKind::Redirect, "redirect from https to http"));
  const bool to_get =
      status == 303 || ((status == 301 || status == 302) && request.method == HttpMethod::Post);
  if (to_get) {
    request.method = HttpMethod::Get;
    request.body.reset();
    std::erase_if(request.headers,
                  [](const auto& h) { return ascii_lower(h.first) == "content-type"; });
  }
  if (!(to == from)) {
    if (request.body) {
      return tl::unexpected(make_error(HttpErrorKind::Redirect,
                                       "redirect would send the request body to another origin"));
    }
    std::erase_if(request.headers, [](const auto& h) {
      const std::string name = ascii_lower(h.first);
      return name == "authorization" || name == "proxy-authorization" || name == "cookie";
    });
  }
  return {};
}

tl::expected<Origin, HttpError> origin_of(std::string_view url) {
  init_curl_once();
  UrlHandle u;
  if (u.h == nullptr) return tl::unexpected(make_error(HttpErrorKind::Builder, "out of memory"));
  const std::string text(url);
  if (text.find('\0') != std::string::npos)
    return tl::unexpected(make_error(HttpErrorKind::Builder, "URL holds a NUL byte"));
  if (CURLUcode rc = curl_url_set(u.h.get(), CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS);
      rc != CURLUE_OK) {
    return tl::unexpected(
        make_error(HttpErrorKind::Builder, std::string("invalid URL: ") + curl_url_strerror(rc)));
  }
  Origin origin;
  origin.scheme = ascii_lower(u.get(CURLUPART_SCHEME).value_or(""));
  origin.host = ascii_lower(u.get(CURLUPART_HOST).value_or(""));
  const auto port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (origin.scheme != "http" && origin.scheme != "https")
    return tl::unexpected(make_error(HttpErrorKind::Builder, "URL scheme is not http or https"));
  if (origin.host.empty())
    return tl::unexpected(make_error(HttpErrorKind::Builder, "URL has no host"));
  origin.port = port ? std::strtol(port->c_str(), nullptr, 10) : 0;
  return origin;
}

struct EasyCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct MultiCleanup {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;

// An easy handle and the multi handle that drives its transfers. The multi
// handle keeps the live connections, so a request that takes the pair back
// reuses its connection. Between requests the easy handle is not attached.
struct Handles {
  EasyHandle easy;
  MultiHandle multi;
};

struct HttpClient::State {
  // Idle handles of one process. After fork() a child finds its parent's
  // pool: its handles hold connections (sockets, TLS sessions) that the
  // parent still uses, and its lock may have been held by a parent thread
  // that does not exist in the child. So the child never touches it: it
  // starts a pool of its own and leaves the inherited one unused and
  // unclosed (closing would shut down TLS sessions the parent shares).
  struct Pool {
    pid_t owner = ::getpid();
    std::mutex mutex;
    std::vector<Handles> idle;  // capacity kMaxIdleHandles, so giving back never allocates
    Pool() { idle.reserve(kMaxIdleHandles); }
  };

  // Handles lent by take(); they go back to the pool when dropped.
  class Lent {
   public:
    Lent(State* state, Handles handles) : state_(state), handles_(std::move(handles)) {}
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;
    ~Lent() {
      if (handles_.easy && handles_.multi) state_->give_back(std::move(handles_));
    }
    CURL* easy() const { return handles_.easy.get(); }
    CURLM* multi() const { return handles_.multi.get(); }

   private:
    State* state_;
    Handles handles_;
  };

  HttpClientSettings settings;
  std::atomic<Pool*> pool{new Pool};

  explicit State(HttpClientSettings s) : settings(std::move(s)) {}
  ~State() {
    Pool* p = pool.load();
    if (p->owner == ::getpid()) delete p;
  }

  // This process's pool.
  Pool& own_pool() {
    Pool* p = pool.load();
    while (p->owner != ::getpid()) {
      auto* fresh = new Pool;
      if (pool.compare_exchange_strong(p, fresh)) return *fresh;  // the inherited one stays as is
      delete fresh;  // another thread of this process was first; `p` is its pool
    }
    return *p;
  }

  // Null handles when they cannot be made (out of memory).
  Handles take() {
    Handles h;
    {
      Pool& p = own_pool();
      std::lock_guard<std::mutex> lock(p.mutex);
      if (!p.idle.empty()) {
        h = std::move(p.idle.back());
        p.idle.pop_back();
      }
    }
    if (h.easy) {
      curl_easy_reset(h.easy.get());
    } else {
      h.easy.reset(curl_easy_init());
      h.multi.reset(curl_multi_init());
    }
    return h;
  }

  void give_back(Handles h) noexcept {
    // Nothing of a finished call may stay attached: the reset in take()
    // comes only when the handle is lent again.
    curl_easy_setopt(h.easy.get(), CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h.easy.get(), CURLOPT_HTTPHEADER, nullptr);
    Pool& p = own_pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    if (p.idle.size() < kMaxIdleHandles) p.idle.push_back(std::move(h));
  }

  tl::expected<Exchange, HttpError> exchange(const HttpRequest& request, const Origin& origin,
                                             const CallOptions& options);
};

tl::expected<Exchange, HttpError> HttpClient::State::exchange(const HttpRequest& request,
                                                              const Origin& origin,
                                                              const CallOptions& options) {
  VLX_ASSIGN_OR_RETURN(const long timeout_ms, timeout_ms_left(options));
  VLX_ASSIGN_OR_RETURN(const Slist headers, header_list(request));

  Exchange ex;
  ex.max_body = settings.max_body_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string proxy = settings.proxies.select(origin.scheme, origin.host).value_or("");

  // Declared after everything it points to, so it goes back to the pool first.
  const Lent lent(this, take());
  CURL* const h = lent.easy();
  if (h == nullptr || lent.multi() == nullptr)
    return tl::unexpected(make_error(HttpErrorKind::Builder, "out of memory"));

  set_connection(h, request.url, settings, proxy);
  set_exchange_hooks(h, headers.get(), ex, errbuf);
  set_time_limits(h, timeout_ms);
  set_method(h, request);

  const Performed performed = perform(lent.multi(), h, options);
  if (performed.stopped) {
    return tl::unexpected(make_error(HttpErrorKind::Stopped, "the caller stopped the request"));
  }
  const CURLcode rc = performed.code;
  read_answer_info(h, rc, ex);
  if (rc != CURLE_OK)
    return tl::unexpected(
        transfer_error(rc, ex, errbuf, options.deadline.has_value(), {proxy, request.url}));
  return ex;
}

HttpClient::HttpClient() : HttpClient(HttpClientSettings{}) {}

HttpClient::HttpClient(HttpClientSettings settings)
    : state_(std::make_shared<State>(std::move(settings))) {
  init_curl_once();
}

tl::expected<HttpResponse, HttpError> HttpClient::execute(HttpRequest request,
                                                          const CallOptions& options) const {
  // Checked in request order: the URL, then each header; nothing is sent
  // unless all are sound.
  VLX_ASSIGN_OR_RETURN(auto origin, origin_of(request.url));
  for (const auto& [name, value] : request.headers) {
    if (!is_valid_header_value(value))
      return tl::unexpected(
          make_error(HttpErrorKind::Builder, "invalid value for header \"" + name + "\""));
  }

  HttpRequest current = std::move(request);
  for (int redirects = 0;; ++redirects) {
    VLX_ASSIGN_OR_RETURN(auto ex, state_->exchange(current, origin, options));
    if (!is_redirect_status(ex.status) || !ex.location) {
      return HttpResponse{static_cast<std::uint16_t>(ex.status), std::move(ex.content_type),
                          std::move(ex.body)};
    }
    if (redirects == kMaxRedirects)
      return tl::unexpected(make_error(HttpErrorKind::Redirect, "too many redirects"));

    auto next = origin_of(*ex.location);
    if (!next) {
      return tl::unexpected(make_error(HttpErrorKind::Redirect,
                                       "redirect to an unusable URL: " + next.error().message));
    }
    VLX_TRY(apply_redirect(current, std::uint16_t(ex.status), origin, *next));
    current.url = std::move(*ex.location);
    origin = std::move(*next);
  }
}

}  // namespace virelantix::apis
