#include "session/secrets.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/try.h"
#include "base/utf8.h"
#include "session/reader.h"
#include "session/rows_test_util.h"
#include "session/session_test_util.h"

namespace virelantix::session {
namespace {

constexpr std::string_view kMark = SecretRegistry::kMark;

// An API key with every character that a JSON body or a debug form escapes.
const std::string kApiKey = "ak_live/Zp+q=\"quoted\\back";

std::vector<uint8_t> pattern(size_t n, unsigned mul, unsigned add) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * mul + add);
  return out;
}

// A bearer token of the service's length whose base64 holds '/' and '+'.
const std::string kToken = base::base64_encode(pattern(176, 37, 251));

// A data key and the key-object text the service sends it in:
// base64 of CBOR [[7, 2, {}], h'<32 bytes>'].
const std::vector<uint8_t> kKey = pattern(32, 61, 252);

std::string key_text(const std::vector<uint8_t>& key) {
  std::vector<uint8_t> object = {0x82, 0x83, 0x07, 0x02, 0xA0, 0x58, 0x20};
  object.insert(object.end(), key.begin(), key.end());
  return base::base64_encode(object);
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](char c) { return c >= 'a' && c <= 'f' ? char(c - 'a' + 'A') : c; });
  return s;
}

// JSON string escaping of an encoder that escapes '/' too (the form a
// service may echo a value in).
std::string json_escaped(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '/':
        out += "\\/";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// Every character as \uXXXX (ASCII text only).
std::string unicode_escaped(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04X", c);
    out += buf;
  }
  return out;
}

// Whether `text` holds any six consecutive bytes of `secret`.
bool holds_piece_of(std::string_view text, std::string_view secret) {
  for (size_t i = 0; i + 6 <= secret.size(); ++i) {
    if (text.find(secret.substr(i, 6)) != std::string_view::npos) return true;
  }
  return false;
}

struct Form {
  const char* what;
  std::string secret;
  bool escapable;  // valid UTF-8, so that an echo can escape it
};

class SecretFormsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.set_api_key(kApiKey);
    token_ = registry_.hold_text(kToken);
    key_ = registry_.hold_data_key(key_text(kKey));
  }

  static std::vector<Form> forms() {
    const std::string raw(kKey.begin(), kKey.end());
    return {
        {"raw key bytes", raw, false},
        {"key base64", base::base64_encode(kKey), true},
        {"key lower-case hex", base::hex_lower(kKey), true},
        {"key upper-case hex", upper(base::hex_lower(kKey)), true},
        {"\"dataKey\" text", key_text(kKey), true},
        {"bearer token", kToken, true},
        {"API key", kApiKey, true},
    };
  }

  SecretRegistry registry_;
  SecretRegistry::Hold token_, key_;
};

TEST_F(SecretFormsTest, TheFixtureSpellsTheCharactersThatGetEscaped) {
  EXPECT_NE(kToken.find('/'), std::string::npos);
  EXPECT_NE(kToken.find('+'), std::string::npos);
  EXPECT_NE(base::base64_encode(kKey).find('/'), std::string::npos);
  EXPECT_FALSE(base::utf8::is_valid(std::string(kKey.begin(), kKey.end())));
}

TEST_F(SecretFormsTest, EveryFormIsCutOutWhereverItStands) {
  for (const Form& f : forms()) {
    SCOPED_TRACE(f.what);
    std::vector<std::pair<const char*, std::string>> spellings = {{"as is", f.secret}};
    if (f.escapable) {
      spellings.push_back({"JSON-escaped", json_escaped(f.secret)});
      spellings.push_back({"\\u-escaped", unicode_escaped(f.secret)});
    }
    for (const auto& [how, spelled] : spellings) {
      SCOPED_TRACE(how);
      std::string message = "echo {\"v\":\"" + spelled + "\"} end";
      registry_.scrub(message);
      EXPECT_EQ(message, "echo {\"v\":\"" + std::string(kMark) + "\"} end");

      // Straddling the cut of a quoted body, at its first, middle and last
      // byte: nothing of it is left before the marker.
      for (size_t before : {size_t{1}, spelled.size() / 2, spelled.size() - 1}) {
        const std::string body =
            std::string(kRemoteTextLimit - before, '.') + spelled + std::string(3000, '.');
        const std::string quoted = registry_.quote_remote(body);
        EXPECT_FALSE(holds_piece_of(quoted, f.secret)) << before;
        EXPECT_FALSE(holds_piece_of(quoted, spelled)) << before;
        EXPECT_TRUE(quoted.ends_with(base::utf8::clip_marker(body.size()))) << quoted;
        EXPECT_LE(quoted.size(), kRemoteTextLimit + base::utf8::clip_marker(body.size()).size());
      }
    }
  }
}

TEST_F(SecretFormsTest, ErrorsLeavingTheSessionAreScrubbedBeforeTheirFormsAreCut) {
  // Plain text is cut where its text form ends; control bytes (five bytes
  // of debug form each) where its debug form does. The secret is put at
  // every third byte around either place.
  const struct {
    char filler;
    size_t around;
  } fillers[] = {{'x', kMessageLimit}, {'\x01', kMessageLimit / 5}};
  for (const Form& f : forms()) {
    if (!f.escapable) continue;  // a message is UTF-8: raw key bytes never stay in one
    SCOPED_TRACE(f.what);
    for (const auto& [filler, around] : fillers) {
      for (size_t at = around - 100 - f.secret.size(); at < around + 20; at += 3) {
        SessionError error =
            SessionError::api(std::string(at, filler) + f.secret + std::string(20'000, filler));
        registry_.scrub(error);
        for (const std::string& form : {error.message(), error.to_string(), error.debug_string()}) {
          EXPECT_FALSE(holds_piece_of(form, f.secret)) << at;
          EXPECT_LE(form.size(), kMessageLimit) << at;
        }
        // Cut once: the forms add no marker of their own.
        EXPECT_TRUE(
            error.message().ends_with(base::utf8::clip_marker(at + f.secret.size() + 20'000)));
        EXPECT_EQ(error.debug_string().find("bytes in all)"),
                  error.debug_string().rfind("bytes in all)"));
      }
    }
  }
}

TEST(SecretRegistry, EscapesOfBothGrammarsAreDecodedOnceAndOnlyWhenWellFormed) {
  SecretRegistry registry;
  registry.set_api_key("k\xc3\xa9y/\xf0\x9f\x98\x80-secret");  // ké y/😀-secret
  const struct {
    const char* what;
    std::string in;
    bool found;
  } cases[] = {
      {"JSON escapes", "k\\u00e9y\\/\\ud83d\\ude00-secret", true},
      {"upper-case hex digits", "k\\u00E9y\\u002F\\uD83D\\uDE00-secret", true},
      {"debug escapes", "k\\u{e9}y/\\u{1f600}-secret", true},
      {"a lone surrogate is no escape", "k\\u00e9y/\\ud83d-secret", false},
      {"an unknown escape", "k\\u00e9y\\q/\\u{1f600}-secret", false},
      {"escaped twice", "k\\\\u00e9y/\\u{1f600}-secret", false},
      {"six digits", "k\\u{0000e9}y/\\u{1f600}-secret", true},
      {"seven digits", "k\\u{00000e9}y/\\u{1f600}-secret", false},
      {"beyond Unicode", "k\\u{110000}y/\\u{1f600}-secret", false},
  };
  for (const auto& c : cases) {
    std::string message = "[" + c.in + "]";
    registry.scrub(message);
    EXPECT_EQ(message == "[" + std::string(kMark) + "]", c.found) << c.what << ": " << message;
  }
}

TEST(SecretRegistry, OverlappingSecretsAreCutAsOneStretch) {
  SecretRegistry registry;
  registry.add_text("first-secret-AAAA");
  registry.add_text("AAAA-second-secret");
  std::string message = "x first-secret-AAAA-second-secret y";
  registry.scrub(message);
  EXPECT_EQ(message, "x " + std::string(kMark) + " y");
}

TEST(SecretRegistry, ACutNeverLeavesTheStartOfASecret) {
  SecretRegistry registry;
  const auto hold = registry.hold_text(kToken);
  // The body holds only the start of the token (the service cut its echo),
  // so there is nothing whole to scrub; the cut falls at every byte of it.
  const std::string start = kToken.substr(0, 40);
  const struct {
    const char* what;
    std::string start;
  } cases[] = {
      {"as is", start},
      {"JSON-escaped", json_escaped(start)},
      {"\\u-escaped", unicode_escaped(start)},
  };
  for (const auto& c : cases) {
    for (size_t kept = 1; kept < c.start.size(); ++kept) {
      const std::string body = std::string(kRemoteTextLimit - kept, '.') + c.start;
      EXPECT_EQ(registry.quote_remote(body),
                std::string(kRemoteTextLimit - kept, '.') + base::utf8::clip_marker(body.size()))
          << c.what << ", " << kept;
    }
  }
  // What is not cut is left as it is.
  EXPECT_EQ(registry.quote_remote("ends with " + kToken.substr(0, 12)),
            "ends with " + kToken.substr(0, 12));
}

TEST(SecretRegistry, AHugeTextIsScrubbedAsFarAsItIsKept) {
  SecretRegistry registry;
  // Secrets longer than the mark shrink the text where they stand: the
  // stretch that is scrubbed widens until it gives all that is kept.
  const std::string secret = "S" + std::string(99, 'q');
  registry.add_text(secret);
  std::string many;
  for (int i = 0; i < 2000; ++i) many += secret;
  const std::string text = many + std::string(1'000'000, 'z');
  const std::string quoted = registry.quote_remote(text);
  std::string marks;
  while (marks.size() + kMark.size() <= kRemoteTextLimit) marks += kMark;
  EXPECT_EQ(quoted.substr(0, marks.size()), marks);
  EXPECT_EQ(quoted.find("Sqq"), std::string::npos);
  EXPECT_TRUE(quoted.ends_with(base::utf8::clip_marker(text.size())));
}

TEST(SecretRegistry, HeldSecretsAreNeverForgottenAndTheRestIsBounded) {
  SecretRegistry registry;
  registry.set_api_key(kApiKey);
  registry.add_text("an-early-unheld-secret");
  auto token = registry.hold_text(kToken);
  auto key = registry.hold_data_key(key_text(kKey));
  // A held secret that is also used unheld stays held.
  registry.add_text(kToken);

  // 2000 different keys, 8000 forms.
  auto flood = [&](uint32_t round) {
    for (uint32_t i = 0; i < 2000; ++i) {
      auto key = pattern(32, 7, round);
      const uint32_t n = round * 2000 + i;
      std::copy_n(reinterpret_cast<const uint8_t*>(&n), sizeof n, key.begin());
      registry.add_key(key);
    }
  };
  auto scrubbed = [&](std::string secret) {
    registry.scrub(secret);
    return secret == kMark;
  };
  flood(1);
  EXPECT_TRUE(scrubbed(kToken));
  EXPECT_TRUE(scrubbed(kApiKey));
  EXPECT_TRUE(scrubbed(key_text(kKey)));
  EXPECT_TRUE(scrubbed(upper(base::hex_lower(kKey))));
  EXPECT_FALSE(scrubbed("an-early-unheld-secret"));
  // 4096 unheld, the six held forms (token; key text, raw, base64, both
  // hex cases) and the API key.
  EXPECT_EQ(registry.size(), 4096u + 6u + 1u);

  // A moved hold still holds; a secret held twice is held until both let go.
  auto second = registry.hold_text(kToken);
  SecretRegistry::Hold moved = std::move(token);
  moved = SecretRegistry::Hold();
  flood(2);
  EXPECT_TRUE(scrubbed(kToken));
  second = SecretRegistry::Hold();
  key = SecretRegistry::Hold();
  // Released secrets are the most recently used unheld ones...
  EXPECT_TRUE(scrubbed(kToken));
  EXPECT_TRUE(scrubbed(base::hex_lower(kKey)));
  // ...and are forgotten like any other.
  flood(3);
  EXPECT_FALSE(scrubbed(kToken));
  EXPECT_FALSE(scrubbed(base::hex_lower(kKey)));
  EXPECT_TRUE(scrubbed(kApiKey));
  EXPECT_EQ(registry.size(), 4096u + 1u);
}

TEST(SecretRegistry, AChildForkedWhileAnotherThreadScrubsCanScrub) {
  // A deferred seal report is scrubbed on its sender thread; a fork may
  // come at any moment of it, and the child must find the registry free.
  SecretRegistry registry;
  registry.add_text("a-secret-value");
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    const std::string body(20'000, 'x');
    while (!stop) (void)registry.quote_remote(body);
  });
  for (int i = 0; i < 20; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::string message = "a-secret-value";
      registry.scrub(message);
      ::_exit(message == kMark ? 0 : 1);
    }
    // A hang is the fault: wait a generous while, then end the child.
    int status = 0;
    bool ended = false;
    for (int k = 0; k < 3000 && !ended; ++k) {
      ended = ::waitpid(child, &status, WNOHANG) == child;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << i;
    if (!ended) break;
  }
  stop = true;
  busy.join();
}

TEST(SecretRegistry, AKeyTextThatDoesNotDecodeIsHeldAsText) {
  SecretRegistry registry;
  const auto hold = registry.hold_data_key("not base64 at all!");
  EXPECT_EQ(registry.size(), 1u);
  std::string message = "x not base64 at all! y";
  registry.scrub(message);
  EXPECT_EQ(message, "x " + std::string(kMark) + " y");
}

// ---------------------------------------------------------------- a session

constexpr const char* kDomain = "dm-MyDomain111";

// An operation that quotes an error answer's body, the secret its answer
// may echo, and a call that makes it (SessionSecretsTest::quoting_sites).
struct QuotingSite {
  const char* operation;
  std::string secret;
  std::function<SessionResult<void>()> call;
};

class SessionSecretsTest : public SessionDoubleTest {
 protected:
  void SetUp() override {
    SessionDoubleTest::SetUp();
    ASSERT_TRUE(service().set_write_context(
        "ctx", {{"requiredHooks", nlohmann::json::array()}, {"keyReuseTTL", 3600}}));
    ASSERT_TRUE(service().set_read_context("rctx", {{"keyCacheTTL", 3600}}, "read_allow.wasm"));
    session_ = make_session(kDomain);
  }

  SessionResult<capsule::Bytes> write(EncapsulateConfig config = {}, std::string context = "ctx") {
    config.write_context_name = std::move(context);
    Columns columns = {capsule::Column{"n", {}, false}};
    Rows rows = {{capsule::DataElement{capsule::Bytes{'a'}, {}}}};
    VLX_ASSIGN_OR_RETURN(auto written,
                         encapsulate_to_bytes(*session_, columns, rows, {}, std::move(config)));
    return std::move(written.first);
  }

  std::string token() const { return *session_->configuration().bearer_token; }

  std::vector<QuotingSite> quoting_sites();

  std::unique_ptr<Session> session_;
};

// Each operation that quotes an error answer's body, with the secret that
// the answer echoes: the request's API key, its bearer token, or the data
// key the service issued. Writes one bundle first (what the open reads).
std::vector<QuotingSite> SessionSecretsTest::quoting_sites() {
  auto written = write();
  EXPECT_TRUE(written) << written.error().to_string();
  const capsule::Bytes bundle = written ? *written : capsule::Bytes{};
  auto capsules = service().capsules();
  EXPECT_TRUE(capsules && !capsules->empty());
  const std::string data_key = capsules && !capsules->empty()
                                   ? std::string((*capsules)[0]["data_key_base64"])
                                   : std::string();
  return {
      {"domain_authenticate", std::string(testing::kTestApiKey),
       [this] { return session_->authenticate(); }},
      {"domain_open_capsule", token(),
       [this, bundle]() -> SessionResult<void> {
         VLX_TRY(session_->from_raw(bundle, "rctx"));
         return {};
       }},
      {"domain_create_peer_domain", token(),
       [this]() -> SessionResult<void> {
         EXPECT_TRUE(service().set_peers(nlohmann::json::object()));
         EncapsulateConfig c;
         c.subdomain = "new-peer";
         c.create_subdomains = true;
         VLX_TRY(write(c));
         return {};
       }},
      {"domain_data_tagging_hook_invoke", token(),
       [this]() -> SessionResult<void> {
         EXPECT_TRUE(service().set_write_context(
             "hooked",
             {{"requiredHooks", {{{"hook", "h"}, {"constraint", ""}, {"mode", "sync"}}}}}));
         VLX_TRY(write({}, "hooked"));
         return {};
       }},
      // The cached answer is reused: the service echoes the key it issued.
      {"domain_seal_capsule", data_key,
       [this]() -> SessionResult<void> {
         VLX_TRY(write());
         return {};
       }},
  };
}

TEST_F(SessionSecretsTest, EchoedSecretsNeverReachAMessageWholeInPartOrEscaped) {
  const auto sites = quoting_sites();
  ASSERT_FALSE(HasFailure());
  for (const auto& site : sites) {
    SCOPED_TRACE(site.operation);
    const struct {
      const char* what;
      std::string spelled;
    } echoes[] = {
        {"as is", site.secret},
        {"JSON-escaped", json_escaped(site.secret)},
        {"\\u-escaped", unicode_escaped(site.secret)},
    };
    for (const auto& echo : echoes) {
      SCOPED_TRACE(echo.what);
      // Across the cut of the quoted body.
      const std::string body = std::string(kRemoteTextLimit - echo.spelled.size() / 2, '.') +
                               echo.spelled + std::string(100, '.');
      ASSERT_TRUE(
          service().script(testing::reply_rule(site.operation, {{"status", 400}, {"body", body}})));
      auto failed = site.call();
      ASSERT_FALSE(failed);
      for (const std::string& form : {failed.error().to_string(), failed.error().debug_string()}) {
        EXPECT_FALSE(holds_piece_of(form, site.secret)) << form.substr(3900);
        EXPECT_FALSE(holds_piece_of(form, echo.spelled)) << form.substr(3900);
      }
    }
    // 100 kB of control bytes: both forms stay within the limit and the
    // marker although the debug form writes five bytes for each.
    ASSERT_TRUE(service().script(testing::reply_rule(
        site.operation, {{"status", 400}, {"body", std::string(100'000, '\x01')}})));
    auto failed = site.call();
    ASSERT_FALSE(failed);
    for (const std::string& form : {failed.error().to_string(), failed.error().debug_string()}) {
      EXPECT_LE(form.size(), kMessageLimit) << form.substr(0, 200);
      EXPECT_NE(form.find("bytes in all)"), std::string::npos) << form.substr(0, 200);
    }
  }
}

// A long body is cut once, where it stands in the message, and the marker
// counts the whole body: as plain text, as JSON whose decoded record repeats
// it (hook and seal messages print that record), and as control bytes that
// the debug form writes five bytes for.
TEST_F(SessionSecretsTest, ALongBodyIsCutOnceWithItsOwnLength) {
  const auto sites = quoting_sites();
  ASSERT_FALSE(HasFailure());
  const struct {
    const char* what;
    std::function<std::string(size_t)> body;
  } bodies[] = {
      {"plain", [](size_t n) { return std::string(n, 'b'); }},
      {"a record", [](size_t n) { return "{\"message\":\"" + std::string(n - 14, 'm') + "\"}"; }},
      {"control bytes", [](size_t n) { return std::string(n, '\x01'); }},
  };
  for (const auto& site : sites) {
    SCOPED_TRACE(site.operation);
    for (const auto& kind : bodies) {
      SCOPED_TRACE(kind.what);
      for (size_t size : {size_t{5000}, size_t{12'000}, size_t{100'000}}) {
        SCOPED_TRACE(size);
        const std::string body = kind.body(size);
        ASSERT_EQ(body.size(), size);
        ASSERT_TRUE(service().script(
            testing::reply_rule(site.operation, {{"status", 400}, {"body", body}})));
        auto failed = site.call();
        ASSERT_FALSE(failed);
        const SessionError& error = failed.error();
        const std::string marker = base::utf8::clip_marker(size);
        EXPECT_NE(error.message().find(marker), std::string::npos) << error.message().substr(3900);
        for (const std::string& form : {error.to_string(), error.debug_string()}) {
          EXPECT_LE(form.size(), kMessageLimit);
          EXPECT_EQ(form.find("bytes in all)"), form.rfind("bytes in all)")) << form.substr(3900);
        }
        // Most of the room goes to the body.
        EXPECT_GT(std::max(error.to_string().size(), error.debug_string().size()),
                  kMessageLimit - 200);
      }
    }
  }
}

TEST_F(SessionSecretsTest, ACallerValueOfAnySizeIsQuotedWithinTheLimit) {
  EncapsulateConfig c;
  c.subdomain_from = std::string(1'000'000, 'c');
  auto failed = write(c);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().rfind("column cccc", 0), 0u);
  for (const std::string& form : {failed.error().to_string(), failed.error().debug_string()})
    EXPECT_LE(form.size(), kMessageLimit);
}

TEST_F(SessionSecretsTest, TheTokensAndKeysInUseOutliveAnyNumberOfOtherSecrets) {
  auto written = write();
  ASSERT_TRUE(written) << written.error().to_string();
  auto capsules = service().capsules();
  ASSERT_TRUE(capsules);
  const std::string key_hex = (*capsules)[0]["data_key_hex"];
  const std::string first_token = token();
  // The opened bundle keeps the token it was opened with; the session gets
  // a new one.
  auto opened = session_->from_raw(*written, "rctx");
  ASSERT_TRUE(opened) << opened.error().to_string();
  ASSERT_TRUE(session_->authenticate());
  ASSERT_NE(token(), first_token);

  // Many more keys than the registry keeps unheld: a long-running writer.
  for (uint32_t i = 0; i < 2000; ++i) {
    auto key = pattern(32, 11, 5);
    std::copy_n(reinterpret_cast<const uint8_t*>(&i), sizeof i, key.begin());
    session_->secrets()->add_key(key);
  }
  for (const std::string& secret :
       {first_token, token(), std::string(testing::kTestApiKey), key_hex}) {
    std::string message = "echo " + secret;
    session_->secrets()->scrub(message);
    EXPECT_EQ(message, "echo " + std::string(kMark)) << secret;
  }
  // And an answer that echoes the live token whole (under another read
  // context: the first one's answer is cached).
  ASSERT_TRUE(service().set_read_context("other", nlohmann::json::object(), "read_allow.wasm"));
  ASSERT_TRUE(service().script(
      testing::reply_rule("domain_open_capsule", {{"status", 400}, {"body", token()}})));
  auto refused = session_->from_raw(*written, "other");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "APIError: open request failed (400 Bad Request): " + std::string(kMark));
}

}  // namespace
}  // namespace virelantix::session
