#include "session/session.h"
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/base64.h"
#include "session/pool.h"
#include "session/pool.h"
#include "session/token.h"
#include "support/service_double_test_base.h"

namespace virelantix::session {
namespace {

// --- a small CBOR writer for hand-made tokens

void head(std::string& out, int major, uint64_t n) {
  const auto m = static_cast<char>(major << 5);
  if (n < 24) {
    out += static_cast<char>(m | n);
  } else if (n <= 0xFF) {
    out += static_cast<char>(m | 24);
    out += static_cast<char>(n);
  } else {
    out += static_cast<char>(m | 27);
    for (int i = 7; i >= 0; --i) out += static_cast<char>(n >> (8 * i));
  }
}
std::string text(std::string_view s) {
  std::string out;
  head(out, 3, s.size());
  return out + std::string(s);
}
std::string bytes(std::string_view s) {
  std::string out;
  head(out, 2, s.size());
  return out + std::string(s);
}
std::string integer(int64_t v) {
  std::string out;
  if (v >= 0)
    head(out, 0, uint64_t(v));
  else
    head(out, 1, uint64_t(-1 - v));
  return out;
}

struct Entry {
  std::string key, value;
};
std::vector<Entry> token_entries(int64_t before, int64_t after) {
  std::string aead;
  head(aead, 4, 3);
  aead += integer(1) + integer(2);
  head(aead, 5, 0);
  return {{text("AEAD"), aead},
          {text("Encrypted"), bytes("enc")},
          {text("KeyID"), bytes("kid")},
          {text("Nonce"), bytes("nonce")},
          {text("NotValidAfter"), integer(after)},
          {text("NotValidBefore"), integer(before)},
          {text("DomainID"), text("dm-abc")}};
}
std::string encode(const std::vector<Entry>& entries) {
  std::string out;
  head(out, 5, entries.size());
  for (const auto& e : entries) out += e.key + e.value;
  return base::base64_encode(out);
}

TEST(TokenWindow, ReadsTheWindowOrNothing) {
  auto with = [](auto edit) {
    auto entries = token_entries(100, 200);
    edit(entries);
    return encode(entries);
  };
  const struct {
    const char* why;
    std::string token;
    bool readable;
  } cases[] = {
      {"well formed", with([](auto&) {}), true},
      {"unknown key skipped", with([](auto& e) {
         e.push_back({text("Extra"), text("x")});
       }),
       true},
      {"byte-string key", with([](auto& e) { e[6].key = bytes("DomainID"); }), true},
      {"array of small integers as bytes", with([](auto& e) {
         std::string arr;
         head(arr, 4, 2);
         e[1].value = arr + integer(1) + integer(255);
       }),
       true},
      {"missing DomainID", with([](auto& e) { e.pop_back(); }), false},
      {"duplicate key", with([](auto& e) { e.push_back(e[4]); }), false},
      {"window bound not an integer", with([](auto& e) { e[4].value = text("200"); }), false},
      {"AEAD of two elements", with([](auto& e) {
         std::string a;
         head(a, 4, 2);
         e[0].value = a + integer(1) + integer(2);
       }),
       false},
      {"AEAD element above 255", with([](auto& e) {
         std::string a;
         head(a, 4, 3);
         e[0].value = a + integer(256) + integer(2);
         head(e[0].value, 5, 0);
       }),
       false},
      {"not base64", "not base64!", false},
      {"unpadded base64", with([](auto&) {}).substr(0, 10) + "A", false},
      {"not a map", base::base64_encode(std::string_view("\x01", 1)), false},
  };
  for (const auto& c : cases) {
    auto window = decode_token_window(c.token);
    EXPECT_EQ(window.has_value(), c.readable) << c.why;
    if (window && c.readable) {
      EXPECT_EQ(window->not_valid_before, 100) << c.why;
      EXPECT_EQ(window->not_valid_after, 200) << c.why;
    }
  }
}

TEST(TokenWindow, BoundsAreInclusiveWholeSeconds) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  using TP = std::chrono::system_clock::time_point;
  const TokenWindow w{100, 200};
  const struct {
    TP now;
    bool inside;
  } cases[] = {
      {TP(seconds(99)) + std::chrono::duration_cast<TP::duration>(nanoseconds(999'999'000)), false},
      {TP(seconds(100)), true},
      {TP(seconds(200)), true},
      {TP(seconds(200)) + std::chrono::duration_cast<TP::duration>(nanoseconds(1000)), false},
  };
  for (const auto& c : cases) EXPECT_EQ(token_window_contains(w, c.now), c.inside);
  EXPECT_FALSE(token_window_contains({INT64_MIN, INT64_MAX}, TP(seconds(0))));
}

class SessionAuthTest : public testing::ServiceDoubleTest {
 protected:
  static std::string valid_token() {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return encode(token_entries(now - 60, now + 3600));
  }
  std::unique_ptr<Session> session(std::string base_url, std::string key = "test-api-key-0001") {
    apis::Configuration c;
    c.base_url = std::move(base_url);
    c.api_key = apis::ApiKey{std::nullopt, std::move(key)};
    return Session::with_configuration("dm-111111111111", std::move(c));
  }
};

TEST_F(SessionAuthTest, AuthenticationStoresTheTokenAndSendsTheKey) {
  const std::string token = valid_token();
  script(nlohmann::json{{"match", {{"operation", "domain_authenticate"}}},
                        {"reply", {{"json", {{"token", token}}}}}});
  auto s = session(service().base_url());
  EXPECT_FALSE(s->is_token_valid());
  ASSERT_TRUE(s->authenticate()) << "authenticate";
  EXPECT_EQ(s->configuration().bearer_token, token);
  EXPECT_TRUE(s->is_token_valid());
  auto requests = recorded();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "tokenExchange=false");
  EXPECT_EQ(requests[0].body, R"({"token":"test-api-key-0001"})");
  EXPECT_FALSE(requests[0].header("authorization"));
}

TEST_F(SessionAuthTest, FailuresKeepTheOldTokenAndNeverShowTheKey) {
  // The service echoes the request body, key included, in its error.
  script(nlohmann::json{
      {"match", {{"operation", "domain_authenticate"}}},
      {"reply",
       {{"status", 401}, {"body", "bad key test-api-key-0001 in " + std::string(1000, 'x')}}}});
  auto s = session("http://user:hunter2pw@127.0.0.1:" + std::to_string(service().port()) + "/v1");
  s->configuration().bearer_token = "old";
  auto result = s->authenticate();
  ASSERT_FALSE(result);
  const std::string& m = result.error().message();
  EXPECT_EQ(result.error().kind(), SessionError::Kind::APIError);
  EXPECT_EQ(result.error().cause(), SessionError::Cause::Authentication);
  EXPECT_EQ(m.rfind("Domain auth error, code: 401 Unauthorized, content: bad key ", 0), 0u) << m;
  EXPECT_EQ(m.find("test-api-key-0001"), std::string::npos);
  EXPECT_EQ(m.find("hunter2pw"), std::string::npos);
  EXPECT_NE(m.find("xxx, url: http://127.0.0.1:"), std::string::npos) << m;
  EXPECT_EQ(s->configuration().bearer_token, "old");
}

TEST_F(SessionAuthTest, TransportFailureIsADomainAuthError) {
  auto s = session("http://127.0.0.1:1/v1");
  auto result = s->authenticate();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message().rfind("Domain auth error: error in HTTP: ", 0), 0u)
      << result.error().message();
  EXPECT_EQ(result.error().cause(), SessionError::Cause::Authentication);
}

TEST(SessionCreate, ApiKeyVariableErrorsNeverQuoteTheValue) {
  ::unsetenv("VIRELANTIX_API_KEY");
  auto missing = Session::create("dm-111111111111");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "CapsuleError: failed to load VIRELANTIX_API_KEY: environment variable not found");
  ::setenv("VIRELANTIX_API_KEY", "secret\xff\xfekey", 1);
  auto invalid = Session::create("dm-111111111111");
  ::unsetenv("VIRELANTIX_API_KEY");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().to_string(),
            "CapsuleError: failed to load VIRELANTIX_API_KEY: environment variable was not valid "
            "unicode: <11 bytes not shown>");
}

TEST(SessionCreate, ThreadsVariable) {
  ::setenv("VIRELANTIX_API_KEY", "key", 1);
  struct Case {
    const char* value;  // null: unset
    size_t threads;     // 0: refused
  };
  for (const Case c : {Case{nullptr, default_threads()},
                       {"", default_threads()},
                       {"1", 1},
                       {"4", 4},
                       {"256", 256},
                       {"0", 0},
                       {"257", 0},
                       {"-1", 0},
                       {"2x", 0},
                       {" 2", 0},
                       {"1000000000000000000000", 0}}) {
    if (c.value == nullptr) {
      ::unsetenv("VIRELANTIX_THREADS");
    } else {
      ::setenv("VIRELANTIX_THREADS", c.value, 1);
    }
    auto made = Session::from_environment_key("dm-111111111111", "http://127.0.0.1:1");
    if (c.threads == 0) {
      ASSERT_FALSE(made) << c.value;
      EXPECT_EQ(made.error().to_string(),
                std::string("CapsuleError: failed to load VIRELANTIX_THREADS: expected a whole "
                            "number from 1 to 256, got '") +
                    c.value + "'");
    } else {
      ASSERT_TRUE(made) << (c.value ? c.value : "unset");
      EXPECT_EQ((*made)->threads(), c.threads);
    }
  }
  ::unsetenv("VIRELANTIX_THREADS");
  ::unsetenv("VIRELANTIX_API_KEY");
}

}  // namespace
}  // namespace virelantix::session
