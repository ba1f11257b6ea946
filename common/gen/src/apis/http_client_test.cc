#include "apis/http_client.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <set>

#include "support/service_double_test_base.h"

namespace virelantix::apis {
namespace {

using nlohmann::json;

class HttpClientTest : public virelantix::testing::ServiceDoubleTest {
 protected:
  static HttpClient direct_client(std::size_t max_body = std::size_t(1) << 20) {
    HttpClientSettings settings;
    settings.proxies = ProxyEnv{};
    settings.max_body_bytes = max_body;
    return HttpClient(settings);
  }
};

TEST_F(HttpClientTest, SendsHeadersAndBodyAsGiven) {
  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = service().origin() + "/x/y?a=1";
  request.headers = {{"user-agent", "agent/1"},
                     {"authorization", "Bearer t"},
                     {"content-type", "application/json"}};
  request.body = "{\"k\":1}";
  auto response = direct_client().execute(request);
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->status, 404);  // no operation at /x/y

  auto reqs = recorded();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/x/y?a=1");
  EXPECT_EQ(r.body, "{\"k\":1}");
  EXPECT_EQ(r.header("accept"), "*/*");
  EXPECT_EQ(r.header("user-agent"), "agent/1");
  EXPECT_EQ(r.header("authorization"), "Bearer t");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header_count("content-type"), 1);
  EXPECT_EQ(r.header_count("accept"), 1);
  EXPECT_EQ(r.header_count("expect"), 0);
  EXPECT_EQ(r.header_count("accept-encoding"), 0);
  EXPECT_EQ(r.header_count("cookie"), 0);
}

TEST_F(HttpClientTest, GetSendsNoBodyHeaders) {
  HttpRequest request;
  request.url = service().origin() + "/get";
  ASSERT_TRUE(direct_client().execute(request));
  auto reqs = recorded();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].header_count("content-type"), 0);
  EXPECT_EQ(reqs[0].header_count("content-length"), 0);
  EXPECT_EQ(reqs[0].header_count("user-agent"), 0);
  EXPECT_EQ(reqs[0].header_count("authorization"), 0);
}

TEST_F(HttpClientTest, LargeBodyIsSentWhole) {
  // Large enough that a client waiting for "100 Continue" would stall.
  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = service().origin() + "/big";
  request.body = std::string(2 << 20, 'x');
  ASSERT_TRUE(direct_client(1 << 10).execute(request));
  auto reqs = recorded();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body.size(), request.body->size());
  EXPECT_EQ(reqs[0].header_count("expect"), 0);
}

TEST_F(HttpClientTest, TenSequentialCallsShareOneConnection) {
  const HttpClient client = direct_client();
  const HttpClient copy = client;  // a copy shares the pool
  for (int i = 0; i < 10; ++i) {
    HttpRequest request;
    request.method = i % 2 ? HttpMethod::Post : HttpMethod::Get;
    if (i % 2) request.body = "{}";
    request.url = service().origin() + "/n" + std::to_string(i);
    auto response = (i < 5 ? client : copy).execute(request);
    ASSERT_TRUE(response) << response.error().text();
  }
  auto reqs = recorded();
  ASSERT_EQ(reqs.size(), 10u);
  std::set<int> connections;
  for (const auto& r : reqs) connections.insert(r.connection);
  EXPECT_EQ(connections.size(), 1u);
  EXPECT_TRUE(client.same_client(copy));
  EXPECT_FALSE(client.same_client(direct_client()));
}

TEST_F(HttpClientTest, ExpiredDeadlineIsATimeout) {
  script(path_rule("/slow", {{"status", 200}, {"body", "late"}, {"delay_ms", 3000}}));
  HttpRequest request;
  request.url = service().origin() + "/slow";
  auto response =
      direct_client().execute(request, CallOptions::within(std::chrono::milliseconds(200)));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::Timeout);
  EXPECT_TRUE(response.error().is_timeout());
}

TEST_F(HttpClientTest, DeadlineAlreadyPassedSendsNothing) {
  HttpRequest request;
  request.url = service().origin() + "/never";
  CallOptions options;
  options.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  auto response = direct_client().execute(request, options);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::Timeout);
  EXPECT_TRUE(recorded().empty());
}

TEST_F(HttpClientTest, DeadlineNotReachedIsNoFailure) {
  HttpRequest request;
  request.url = service().origin() + "/quick";
  auto response = direct_client().execute(request, CallOptions::within(std::chrono::seconds(60)));
  ASSERT_TRUE(response) << response.error().text();
}

TEST_F(HttpClientTest, AStopAskedForWhileTheAnswerIsHeldEndsTheRequest) {
  // Held far longer than the deadline the call would otherwise wait for.
  script(path_rule("/held", {{"status", 200}, {"body", "late"}, {"delay_ms", 60'000}}));
  HttpRequest request;
  request.url = service().origin() + "/held";
  CallOptions options = CallOptions::within(std::chrono::seconds(120));
  int asked = 0;
  // Yes once the request has reached the server.
  options.should_stop = [&] { return ++asked > 1 && !recorded().empty(); };
  auto response = direct_client().execute(request, options);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::Stopped);
  EXPECT_TRUE(response.error().is_stopped());
  EXPECT_EQ(recorded().size(), 1u);
  // The abandoned connection is not lent again: the next request is answered.
  request.url = service().origin() + "/quick";
  auto next = direct_client().execute(request, CallOptions::within(std::chrono::seconds(60)));
  ASSERT_TRUE(next) << next.error().text();
}

TEST_F(HttpClientTest, DroppedConnections) {
  struct Case {
    const char* drop;
    HttpErrorKind kind;
  };
  const Case cases[] = {{"before_reply", HttpErrorKind::Request},
                        {"mid_body", HttpErrorKind::Body}};
  for (const auto& c : cases) {
    script(path_rule("/drop", {{"status", 200}, {"body", "partial"}, {"drop", c.drop}}));
    HttpRequest request;
    request.url = service().origin() + "/drop";
    auto response = direct_client().execute(request);
    ASSERT_FALSE(response) << c.drop;
    EXPECT_EQ(response.error().kind, c.kind) << c.drop << ": " << response.error().text();
    EXPECT_FALSE(response.error().is_timeout());
  }
}

// libcurl sends a request again on a fresh connection when a reused one
// ends without an answer; the service would then act twice on one call.
TEST_F(HttpClientTest, RequestOnAReusedConnectionThatDropsIsNotSentAgain) {
  struct Case {
    HttpMethod method;
    const char* drop;
  };
  const Case cases[] = {{HttpMethod::Get, "before_reply"},
                        {HttpMethod::Post, "before_reply"},
                        {HttpMethod::Post, "close_before_reply"}};
  for (const auto& [method, drop] : cases) {
    SCOPED_TRACE(std::string(method == HttpMethod::Get ? "GET, " : "POST, ") + drop);
    ASSERT_TRUE(service().reset());
    const HttpClient client = direct_client();
    HttpRequest request;
    request.method = method;
    if (method == HttpMethod::Post) request.body = "{\"seal\":1}";
    request.url = service().origin() + "/warm";
    ASSERT_TRUE(client.execute(request));

    script(path_rule("/drop", {{"status", 200}, {"body", "never"}, {"drop", drop}}));
    request.url = service().origin() + "/drop";
    auto response = client.execute(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpErrorKind::Request) << response.error().text();

    auto reqs = recorded();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].path, "/drop");
    EXPECT_EQ(reqs[1].connection, reqs[0].connection);

    // The pool recovers: the next call opens a new connection.
    request.url = service().origin() + "/after";
    ASSERT_TRUE(client.execute(request));
    EXPECT_EQ(recorded().size(), 3u);
  }
}

TEST_F(HttpClientTest, RefusedConnectionIsAConnectError) {
  HttpRequest request;
  request.url = "http://127.0.0.1:1/";
  auto response = direct_client().execute(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::Connect);
}

TEST_F(HttpClientTest, BodyLargerThanTheLimitFails) {
  script(path_rule("/big-answer", {{"status", 200}, {"body", std::string(5000, 'a')}}));
  HttpRequest request;
  request.url = service().origin() + "/big-answer";
  auto response = direct_client(1000).execute(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::Body);
}

TEST_F(HttpClientTest, ControlCharactersInHeaderValuesAreRefusedBeforeSending) {
  const std::string values[] = {
      "t\r\nx-injected: 1", "t\n", "t\r", std::string("t\0", 2), "t\x7F", "t\tx", "t\x1b"};
  for (const auto& value : values) {
    HttpRequest request;
    request.url = service().origin() + "/h";
    request.headers = {{"authorization", "Bearer " + value}};
    auto response = direct_client().execute(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpErrorKind::Builder);
    // The error names the header but never shows the secret value.
    EXPECT_NE(response.error().text().find("authorization"), std::string::npos);
    EXPECT_EQ(response.error().text().find("Bearer"), std::string::npos);
  }
  EXPECT_TRUE(recorded().empty());
  EXPECT_TRUE(is_valid_header_value("Bearer abc.DEF-_~+/= \x80\xff"));
}

TEST_F(HttpClientTest, UnusableUrlsFailBeforeSending) {
  const char* urls[] = {"",          "localhost:8080/v1", "127.0.0.1/v1",    "/v1/domains",
                        "ftp://h/x", "http://:8080/x",    "http://exa mple/"};
  for (const char* url : urls) {
    HttpRequest request;
    request.url = url;
    auto response = direct_client().execute(request);
    ASSERT_FALSE(response) << url;
    EXPECT_EQ(response.error().kind, HttpErrorKind::Builder) << url;
  }
}

using RedirectTest = HttpClientTest;

HttpRequest authorised_post(const std::string& url) {
  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = url;
  request.headers = {{"authorization", "Bearer secret-token"},
                     {"content-type", "application/json"}};
  request.body = "{\"token\":\"api-key\"}";
  return request;
}

TEST_F(RedirectTest, SeeOtherToAnotherOriginDropsTokenAndBody) {
  script(path_rule("/start", {{"status", 303},
                              {"headers", {{"Location", other_service().origin() + "/landed"}}}}));
  auto response = direct_client().execute(authorised_post(service().origin() + "/start"));
  ASSERT_TRUE(response) << response.error().text();
  auto there = other_service().requests();
  ASSERT_TRUE(there);
  ASSERT_EQ(there->size(), 1u);
  const auto& r = (*there)[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/landed");
  EXPECT_EQ(r.header_count("authorization"), 0);
  EXPECT_EQ(r.header_count("content-type"), 0);
  EXPECT_TRUE(r.body.empty());
}

TEST_F(RedirectTest, BodyIsNeverResentToAnotherOrigin) {
  for (int status : {307, 308}) {
    script(path_rule(
        "/start",
        {{"status", status}, {"headers", {{"Location", other_service().origin() + "/landed"}}}}));
    auto response = direct_client().execute(authorised_post(service().origin() + "/start"));
    ASSERT_FALSE(response) << status;
    EXPECT_EQ(response.error().kind, HttpErrorKind::Redirect);
  }
  auto there = other_service().requests();
  ASSERT_TRUE(there);
  EXPECT_TRUE(there->empty());
}

TEST_F(RedirectTest, SameOriginRedirectKeepsTokenAndBody) {
  script(path_rule("/start", {{"status", 307}, {"headers", {{"Location", "/moved?q=1"}}}}));
  auto response = direct_client().execute(authorised_post(service().origin() + "/start"));
  ASSERT_TRUE(response) << response.error().text();
  auto reqs = recorded();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].target, "/moved?q=1");
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer secret-token");
  EXPECT_EQ(reqs[1].body, "{\"token\":\"api-key\"}");
}

TEST_F(RedirectTest, TenRedirectsAreFollowedAndTheEleventhFails) {
  for (int i = 0; i < 10; ++i) {
    script(path_rule("/r" + std::to_string(i),
                     {{"status", 302}, {"headers", {{"Location", "/r" + std::to_string(i + 1)}}}}));
  }
  HttpRequest request;
  request.url = service().origin() + "/r0";
  auto response = direct_client().execute(request);
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(recorded().size(), 11u);

  ASSERT_TRUE(service().reset());
  script(path_rule("/loop", {{"status", 302}, {"headers", {{"Location", "/loop"}}}}, -1));
  request.url = service().origin() + "/loop";
  response = direct_client().execute(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::Redirect);
  EXPECT_EQ(recorded().size(), 11u);
}

TEST_F(RedirectTest, RedirectWithoutLocationIsTheAnswer) {
  script(path_rule("/302", {{"status", 302}, {"body", "here"}}));
  HttpRequest request;
  request.url = service().origin() + "/302";
  auto response = direct_client().execute(request);
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->body, "here");
}

TEST_F(RedirectTest, RedirectToOtherSchemesIsRefused) {
  script(path_rule("/ftp", {{"status", 301}, {"headers", {{"Location", "ftp://example/x"}}}}));
  HttpRequest request;
  request.url = service().origin() + "/ftp";
  auto response = direct_client().execute(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::Redirect);
}

TEST(ApplyRedirect, Rules) {
  const Origin https_a{"https", "a.example", 443};
  const Origin http_a{"http", "a.example", 80};
  const Origin https_b{"https", "b.example", 443};
  const Origin https_a_8443{"https", "a.example", 8443};
  struct Case {
    const char* what;
    HttpMethod method;
    std::uint16_t status;
    Origin from, to;
    bool allowed;
    HttpMethod method_after;
    bool body_after;
    bool token_after;
  };
  const Case cases[] = {
      {"https to http refused", HttpMethod::Get, 302, https_a, http_a, false, HttpMethod::Get,
       false, false},
      {"http to https allowed, other origin", HttpMethod::Get, 302, http_a, https_a, true,
       HttpMethod::Get, false, false},
      {"same origin GET keeps token", HttpMethod::Get, 301, https_a, https_a, true, HttpMethod::Get,
       false, true},
      {"303 POST becomes GET", HttpMethod::Post, 303, https_a, https_a, true, HttpMethod::Get,
       false, true},
      {"302 POST becomes GET", HttpMethod::Post, 302, https_a, https_a, true, HttpMethod::Get,
       false, true},
      {"307 POST same origin keeps body", HttpMethod::Post, 307, https_a, https_a, true,
       HttpMethod::Post, true, true},
      {"308 POST other host refused", HttpMethod::Post, 308, https_a, https_b, false,
       HttpMethod::Post, true, true},
      {"307 POST other port refused", HttpMethod::Post, 307, https_a, https_a_8443, false,
       HttpMethod::Post, true, true},
      {"301 POST other host drops body and token", HttpMethod::Post, 301, https_a, https_b, true,
       HttpMethod::Get, false, false},
      {"GET other port drops token", HttpMethod::Get, 307, https_a, https_a_8443, true,
       HttpMethod::Get, false, false},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    request.method = c.method;
    request.url = "https://a.example/";
    request.headers = {{"Authorization", "Bearer t"}, {"user-agent", "ua"}};
    if (c.method == HttpMethod::Post) {
      request.headers.emplace_back("content-type", "application/json");
      request.body = "{}";
    }
    auto result = apply_redirect(request, c.status, c.from, c.to);
    ASSERT_EQ(result.has_value(), c.allowed) << c.what;
    if (!c.allowed) {
      EXPECT_EQ(result.error().kind, HttpErrorKind::Redirect) << c.what;
      continue;
    }
    EXPECT_EQ(request.method, c.method_after) << c.what;
    EXPECT_EQ(request.body.has_value(), c.body_after) << c.what;
    const bool has_token = std::any_of(request.headers.begin(), request.headers.end(),
                                       [](const auto& h) { return h.first == "Authorization"; });
    EXPECT_EQ(has_token, c.token_after) << c.what;
    const bool has_ua = std::any_of(request.headers.begin(), request.headers.end(),
                                    [](const auto& h) { return h.first == "user-agent"; });
    EXPECT_TRUE(has_ua) << c.what;
  }
}

TEST_F(HttpClientTest, PlainHttpGoesThroughTheConfiguredProxy) {
  HttpClientSettings settings;
  settings.proxies.http_proxy = service().origin();
  HttpRequest request;
  request.url = "http://service.invalid/v1/domains/d/peer-domain?nickname=x";
  auto response = HttpClient(settings).execute(request);
  ASSERT_TRUE(response) << response.error().text();
  auto reqs = recorded();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "http://service.invalid/v1/domains/d/peer-domain?nickname=x");
  EXPECT_EQ(reqs[0].header("host"), "service.invalid");

  // Excluded by the no-proxy list: a direct connection, which fails.
  settings.proxies.no_proxy = "service.invalid";
  response = HttpClient(settings).execute(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::Connect);
}

TEST_F(HttpClientTest, ProxyCredentialsNeverReachAMessage) {
  struct Case {
    const char* proxy;
    const char* shown;  // how the message names the proxy
  };
  const Case cases[] = {
      {"http://user:s3cret@[bad", "'http://[bad'"},
      {"socks9://user:s3cret@proxy:1", "'socks9://proxy:1'"},
      {"user:s3cret@proxy:99999", "'proxy:99999'"},
      {"http://user:s3/cret@proxy:1", "'http://proxy:1'"},
      {"http://us er:s3cret@proxy", "'http://proxy'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    HttpClientSettings settings;
    settings.proxies.http_proxy = c.proxy;
    HttpRequest request;
    request.url = "http://user:urls3cret@service.invalid/v1";
    auto response = HttpClient(settings).execute(request);
    ASSERT_FALSE(response);
    const std::string text = response.error().text();
    EXPECT_NE(text.find(c.shown), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(response.error().debug().find("s3cret"), std::string::npos);
  }
}

TEST(WithoutUserinfo, Forms) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"https://user:pw@host:8443/v1?a=b#f", "https://host:8443/v1?a=b#f"},
      {"http://user@host", "http://host"},
      {"http://:pw@host", "http://host"},
      {"http://u:p@ss@host/x", "http://host/x"},
      {"http://u:p/w?x#y@host:1", "http://host:1"},
      {"user:pw@proxy:3128", "proxy:3128"},
      {"http://host/v1", "http://host/v1"},
      {"host:3128", "host:3128"},
      {"", ""},
      {"http://host/a@b", "http://b"},  // a "@" in the path: detail lost, no secret kept
  };
  for (const auto& c : cases) EXPECT_EQ(without_userinfo(c.url), c.shown) << c.url;
}

TEST(HttpErrorForms, TextAndDebug) {
  const HttpError e{HttpErrorKind::Timeout, "the request's deadline has passed"};
  EXPECT_EQ(e.text(), "deadline exceeded: the request's deadline has passed");
  EXPECT_EQ(e.debug(),
            "HttpError { kind: Timeout, message: \"the request's deadline has passed\" }");
  const HttpError q{HttpErrorKind::Builder, "invalid value for header \"authorization\""};
  EXPECT_EQ(
      q.debug(),
      "HttpError { kind: Builder, message: \"invalid value for header \\\"authorization\\\"\" }");
}

}  // namespace
}  // namespace virelantix::apis

namespace virelantix::apis {
namespace {

// A double that speaks HTTPS with a throwaway self-signed certificate for
// 127.0.0.1, made with the openssl command (skipped where it is missing).
class TlsTest : public HttpClientTest {
 protected:
  static void SetUpTestSuite() {
    HttpClientTest::SetUpTestSuite();
    char dir_template[] = "/tmp/virelantix-tls-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) return;
    dir_ = dir_template;
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
        dir_ + "/key.pem -out " + dir_ + "/cert.pem >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return;
    virelantix::testing::ServiceDoubleOptions options;
    options.tls_cert = dir_ + "/cert.pem";
    options.tls_key = dir_ + "/key.pem";
    auto d = virelantix::testing::ServiceDouble::start(options);
    ASSERT_TRUE(d) << d.error();
    tls_ = new virelantix::testing::ServiceDouble(std::move(*d));
  }
  static void TearDownTestSuite() {
    delete tls_;
    tls_ = nullptr;
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
    HttpClientTest::TearDownTestSuite();
  }
  void SetUp() override {
    HttpClientTest::SetUp();
    if (tls_ == nullptr) GTEST_SKIP() << "no openssl command to make a test certificate";
    ASSERT_TRUE(tls_->reset());
  }
  static HttpClient trusting_client() {
    HttpClientSettings settings;
    settings.proxies = ProxyEnv{};
    settings.ca_file = dir_ + "/cert.pem";
    return HttpClient(settings);
  }

  static virelantix::testing::ServiceDouble* tls_;
  static std::string dir_;
};

virelantix::testing::ServiceDouble* TlsTest::tls_ = nullptr;
std::string TlsTest::dir_;

TEST_F(TlsTest, UntrustedCertificateIsRefused) {
  HttpRequest request;
  request.url = tls_->origin() + "/x";
  auto response = direct_client().execute(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::Connect) << response.error().text();
  auto reqs = tls_->requests();
  ASSERT_TRUE(reqs);
  EXPECT_TRUE(reqs->empty());
}

TEST_F(TlsTest, TrustedCertificateWorks) {
  HttpRequest request;
  request.url = tls_->origin() + "/x";
  auto response = trusting_client().execute(request);
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->status, 404);
}

// A child after fork() must neither use its parent's pooled connections
// nor shut down their TLS sessions when it drops the client: the parent
// goes on using them.
TEST_F(TlsTest, AForkedChildLeavesItsParentsConnectionsAlone) {
  auto client = std::make_unique<HttpClient>(trusting_client());
  HttpRequest request;
  request.url = tls_->origin() + "/x";
  ASSERT_TRUE(client->execute(request));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool ok = bool(client->execute(request));
    client.reset();  // the last handle in the child
    ::_exit(ok ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto again = client->execute(request);
  ASSERT_TRUE(again) << again.error().text();
  auto reqs = tls_->requests();
  ASSERT_TRUE(reqs);
  ASSERT_EQ(reqs->size(), 3u);
  EXPECT_NE((*reqs)[1].connection, (*reqs)[0].connection);  // the child's own
  EXPECT_EQ((*reqs)[2].connection, (*reqs)[0].connection);  // the parent's, still sound
}

TEST_F(TlsTest, RedirectFromHttpsToHttpIsRefused) {
  ASSERT_TRUE(tls_->script(path_rule(
      "/down", {{"status", 302}, {"headers", {{"Location", service().origin() + "/plain"}}}})));
  HttpRequest request;
  request.url = tls_->origin() + "/down";
  request.headers = {{"authorization", "Bearer secret"}};
  auto response = trusting_client().execute(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpErrorKind::Redirect);
  EXPECT_TRUE(recorded().empty());
}

}  // namespace
}  // namespace virelantix::apis
