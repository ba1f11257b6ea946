// Service calls under a bearer token that runs out: every call of the
// session renews the token once and asks once more when the service refused
// it after it ran out; a refusal under a token that still holds stands.
//
// The double refuses a token that ran out (check_tokens) and can hold a
// request until the token it carries has run out ("hold_until_expired_ms"),
// so a call leaves under a valid token and comes back refused, however long
// the machine takes to get there. Should the token run out before the call
// leaves (a stalled machine), the session renews it beforehand and the call
// is served: the outcome the tests check is the same.

#include "session/access.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "session/hooks.h"
#include "session/mod.h"
#include "session/reader.h"
#include "session/rows_test_util.h"
#include "session/seal_cache.h"
#include "session/session_test_util.h"

namespace virelantix::session {
namespace {

using capsule::Bytes;
using capsule::Column;
using capsule::DataElement;
using testing::RecordedRequest;

constexpr const char* kDomain = "dm-MyDomain111";

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Columns "name" and "place"; one row per place.
std::pair<Columns, Rows> table(const std::vector<std::string>& places) {
  Columns columns = {Column{"name", {}, false}, Column{"place", {}, false}};
  Rows rows;
  for (const auto& p : places)
    rows.push_back({DataElement{bytes("Ann"), {}}, DataElement{bytes(p), {}}});
  return {std::move(columns), std::move(rows)};
}

EncapsulateConfig config() {
  EncapsulateConfig c;
  c.write_context_name = "ctx";
  c.extra = "extra";
  return c;
}

const nlohmann::json kNoHooks = {{"requiredHooks", nlohmann::json::array()}};
const nlohmann::json kOneHook = {
    {"requiredHooks", {{{"hook", "people"}, {"constraint", ""}, {"mode", "sync"}}}}};

class AccessTest : public SessionDoubleTest {
 protected:
  void SetUp() override {
    SessionDoubleTest::SetUp();
    ASSERT_TRUE(service().set_write_context("ctx", kNoHooks));
  }

  // From now on the double refuses tokens that ran out, and `session` holds
  // one that runs out within two seconds.
  static void short_token(Session& session) {
    ASSERT_TRUE(service().set_options({{"check_tokens", true}}));
    ASSERT_TRUE(service().set_token({{"lifetime", 2}, {"times", 1}}));
    ASSERT_TRUE(session.authenticate());
  }
  // The next `operation` call after `skip` others is held until its token ran out, then
  // answered by the default handler.
  static void expire_during(const std::string& operation, int skip = 0) {
    script(
        testing::fault(operation, {{"default", true}, {"hold_until_expired_ms", 10000}}, 1, skip));
  }

  static std::vector<RecordedRequest> of(std::string_view operation, size_t from = 0) {
    std::vector<RecordedRequest> out;
    auto all = recorded();
    for (size_t i = from; i < all.size(); ++i)
      if (all[i].operation == operation) out.push_back(all[i]);
    return out;
  }
  // Every seal report was taken, each under its capsule's create token.
  static void expect_sealed(size_t capsules, const std::string& why) {
    auto seals = service().seals();
    ASSERT_TRUE(seals);
    EXPECT_EQ(seals->size(), capsules) << why;
    for (const auto& seal : *seals) EXPECT_TRUE(seal["token_ok"].get<bool>()) << why;
  }
};

// The rule itself, on settings whose token ran out long ago: no clock races
// the call.
TEST_F(AccessTest, ARefusalIsAskedOnceMoreOnlyWhenTheTokenRanOut) {
  const std::string kRefused =
      "APIError: invoke seal error: ResponseError(ResponseContent { status: 401, ";
  const struct {
    const char* why;
    const char* token_form;  // of the token the call carries
    bool renewable;
    bool key_accepted;  // at the renewal
    int refusals;       // the first calls answered 401
    std::string error;  // its start; empty: success
    size_t seal_calls;
    size_t authentications;
  } cases[] = {
      {"ran out: renewed and asked once more", "expired", true, true, 1, "", 2, 1},
      {"still holds: the refusal stands", "valid", true, true, 1, kRefused, 1, 0},
      {"ran out, settings that cannot renew", "expired", false, true, 1, kRefused, 1, 0},
      {"ran out, renewal refused", "expired", true, false, 1,
       "APIError: Domain auth error, code: 401 Unauthorized, content: ", 1, 1},
      {"refused again under the new token: asked only once more", "expired", true, true, 2,
       kRefused, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_TRUE(service().reset());
    apis::Configuration settings = configuration();
    settings.api_key = apis::ApiKey{std::nullopt, std::string(testing::kTestApiKey)};
    const Authenticator authenticator{kDomain, std::nullopt, std::make_shared<SecretRegistry>()};
    ASSERT_TRUE(service().set_token({{"form", c.token_form}, {"times", 1}}));
    SecretRegistry::Hold hold;
    ASSERT_TRUE(authenticator.authenticate(settings, hold));
    const std::string carried = *settings.bearer_token;
    if (!c.key_accepted) settings.api_key->key = "another-key-0001";
    const size_t start = recorded().size();
    script(testing::fault("domain_seal_capsule", {{"status", 401}, {"json", {{"message", "no"}}}},
                          c.refusals));

    models::CapsuleSealRequest report;
    auto sent = c.renewable ? invoke_request(ServiceAccess(settings, authenticator, &hold), kDomain,
                                             "ca-1", "ct-1", report)
                            : invoke_request(settings, kDomain, "ca-1", "ct-1", report);
    if (c.error.empty()) {
      EXPECT_TRUE(sent) << sent.error().to_string();
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().to_string().rfind(c.error, 0), 0u) << sent.error().to_string();
    }
    const auto seals = of("domain_seal_capsule", start);
    EXPECT_EQ(seals.size(), c.seal_calls);
    EXPECT_EQ(of("domain_authenticate", start).size(), c.authentications);
    EXPECT_EQ(seals.at(0).header("authorization"), "Bearer " + carried);
    if (seals.size() == 2) {
      EXPECT_EQ(seals[1].header("authorization"), "Bearer " + *settings.bearer_token);
      EXPECT_NE(*settings.bearer_token, carried);
    }
  }
}

TEST_F(AccessTest, EveryCallOfAWriteRenewsATokenThatRanOutOnItsWay) {
  const struct {
    const char* why;
    const char* operation;
    nlohmann::json write_context;
    std::function<void(EncapsulateConfig&)> edit;
    size_t rows = 1;
    int skip = 0;  // calls of the operation before the one that outlasts the token
  } cases[] = {
      {"capsule creation", "domain_create_capsule", kNoHooks, [](EncapsulateConfig&) {}},
      {"hook call", "domain_data_tagging_hook_invoke", kOneHook, [](EncapsulateConfig&) {}},
      // Past the extras capsule's call, a call of one of two batches: each
      // runs on a worker thread that renews its own copy of the settings.
      {"hook call of a batch", "domain_data_tagging_hook_invoke", kOneHook,
       [](EncapsulateConfig&) {}, kHookBatchRows + 1, 1},
      {"seal report", "domain_seal_capsule", kNoHooks, [](EncapsulateConfig&) {}},
      {"peer lookup", "domain_get_peer", kNoHooks,
       [](EncapsulateConfig& c) { c.subdomain = "eu"; }},
      {"peer creation", "domain_create_peer_domain", kNoHooks,
       [](EncapsulateConfig& c) {
         c.subdomain = "new";
         c.create_subdomains = true;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_TRUE(service().reset());
    ASSERT_TRUE(service().set_write_context("ctx", c.write_context));
    // "eu" exists; any other nickname does not.
    ASSERT_TRUE(service().set_peers({{"eu", "dm-PeerEu11111"}}));
    auto session = make_session(kDomain);
    short_token(*session);
    expire_during(c.operation, c.skip);
    EncapsulateConfig cfg = config();
    c.edit(cfg);
    auto [columns, rows] = table(std::vector<std::string>(c.rows, "Oslo"));
    auto written = encapsulate_to_bytes(*session, columns, rows, {}, cfg);
    EXPECT_TRUE(written) << (written ? "" : written.error().to_string());
    if (written) expect_sealed(2, c.why);
  }
}

// The sender of deferred reports renews its own copy of the settings.
TEST_F(AccessTest, ABackgroundSealSenderRenewsItsOwnToken) {
  auto session = make_session(kDomain);
  short_token(*session);
  expire_during("domain_seal_capsule");
  EncapsulateConfig cfg = config();
  cfg.defer_seal = true;
  auto [columns, rows] = table({"Oslo"});
  auto written = encapsulate_to_bytes(*session, columns, rows, {}, cfg);
  ASSERT_TRUE(written) << written.error().to_string();
  ::testing::internal::CaptureStdout();
  session.reset();  // waits for the deferred sends
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  expect_sealed(2, "deferred");
}

TEST_F(AccessTest, AnAccessLogEntryRefusedAfterTheTokenRanOutIsSentAgain) {
  ASSERT_TRUE(service().set_read_context("ctx", nlohmann::json::object(), "read_allow.wasm"));
  auto session = make_session(kDomain);
  auto [columns, rows] = table({"Oslo"});
  auto written = encapsulate_to_bytes(*session, columns, rows, {}, config());
  ASSERT_TRUE(written) << written.error().to_string();
  short_token(*session);
  auto opened = session->from_raw(written->first, "ctx");  // copies the short token
  ASSERT_TRUE(opened) << opened.error().to_string();
  expire_during("domain_add_access_log_entry");
  auto read = opened->first.read_all({});
  ASSERT_TRUE(read) << read.error().to_string();
  auto log = service().access_log();
  ASSERT_TRUE(log);
  EXPECT_EQ(log->size(), 1u);
}

// A write by rows may outlast the token: each capsule starts under a valid
// one, so no call of a later capsule is refused for a token that ran out.
TEST_F(AccessTest, APerRowWriteChecksTheTokenBeforeEachCapsule) {
  ASSERT_TRUE(service().set_peers({{"A", "dm-PeerA111111"}, {"B", "dm-PeerB111111"}}));
  auto session = make_session(kDomain);
  short_token(*session);
  // The first run's seal report is taken once its token has run out.
  script({{"match", {{"operation", "domain_seal_capsule"}, {"path_regex", "/dm-PeerA111111/"}}},
          {"reply", {{"status", 204}, {"hold_until_expired_ms", 10000}}}});
  EncapsulateConfig cfg = config();
  cfg.subdomain_from = "place";
  auto [columns, rows] = table({"A", "B"});
  const size_t start = recorded().size();
  auto written = encapsulate_to_bytes(*session, columns, rows, {}, cfg);
  ASSERT_TRUE(written) << written.error().to_string();
  size_t lookups_of_b = 0, creations_in_b = 0;
  for (const auto& r : of("domain_get_peer", start)) lookups_of_b += r.query == "nickname=B";
  for (const auto& r : of("domain_create_capsule", start))
    creations_in_b += r.path == "/v1/domains/dm-PeerB111111/capsules";
  EXPECT_EQ(lookups_of_b, 1u);
  EXPECT_EQ(creations_in_b, 1u);
}

}  // namespace
}  // namespace virelantix::session
