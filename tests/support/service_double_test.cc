// The C++ helper's control commands against the double, and the double's
// answers read by the project's own readers: the service client's records
// and the capsule layer's key-object reader.

#include "support/service_double.h"

#include <gtest/gtest.h>

#include <span>

#include "apis/operations.h"
#include "capsule/key_object.h"
#include "support/service_double_test_base.h"

namespace virelantix::testing {
namespace {

using nlohmann::json;

// Exercises the ServiceDouble helper end to end: each test configures the suite's double through
// its control commands, calls it through the apis client functions with the configuration from
// config(), and checks both the client's parsed answers and what the double recorded. The first
// test follows one capsule through create, seal, open, access logging and a scripted refusal. The
// second covers issued tokens, domain keys, peers, a tagging hook and a fault that skips one call.
// kDomain is the domain id that every call goes to.
constexpr const char* kDomain = "dm-2aB3cD4eF5g";

class ServiceDoubleHelperTest : public ServiceDoubleTest {
 protected:
  // The bearer token is a fixed string; neither test sets check_tokens, so the double has no
  // reason to reject it.
  static apis::Configuration config() {
    apis::HttpClientSettings settings;
    settings.proxies = apis::ProxyEnv{};
    apis::Configuration c;
    c.client = apis::HttpClient(settings);
    c.base_url = service().base_url();
    c.bearer_token = "bearer";
    return c;
  }
};

// On a key object that does not deserialize, this records a non-fatal failure and returns an empty
// string, so the caller's size and equality checks fail instead of the test crashing.
std::string key_of(const std::string& key_object_base64) {
  const std::string bytes = decode_base64(key_object_base64);
  auto object = capsule::deserialize_ciphertext(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  EXPECT_TRUE(object) << object.error();
  return object ? std::string(object->ciphertext.begin(), object->ciphertext.end()) : "";
}

TEST_F(ServiceDoubleHelperTest, WrittenCapsuleOpensWithItsKeyAndRecordsSealAndLog) {
  // The key encryption key id 7 differs from the double's default of 1, so the check on
  // key_encryption_key_id below proves that the configured value came through.
  ASSERT_TRUE(service().set_write_context(
      "ctx", {{"keyReuseTTL", 60}, {"requiredHooks", json::array()}}, 7));
  ASSERT_TRUE(service().set_read_context("reader", {{"keyCacheTTL", 5}}));
  const auto c = config();

  auto created = apis::domain_create_capsule(c, kDomain, std::string(kDomain) + "::ctx", {});
  ASSERT_TRUE(created) << created.error().debug();
  EXPECT_EQ(created->key_encryption_key_id, 7);
  EXPECT_EQ(created->write_context_configuration.key_reuse_ttl, 60);
  const std::string key = key_of(created->data_key);
  ASSERT_EQ(key.size(), 32u);
  // Map equality also proves that exactly one capsule was created since the fixture's reset.
  auto keys = service().data_keys();
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(*keys, (std::map<std::string, std::string>{{created->id, key}}));

  models::CapsuleSealRequest seal;
  seal.capsule_tags = {{"pii", "v", models::TagTypeField::String, "s", "1.0.0"}};
  seal.size = 99;
  seal.create_token = created->create_token;
  ASSERT_TRUE(apis::domain_seal_capsule(c, kDomain, created->id, seal));
  auto seals = service().seals();
  ASSERT_TRUE(seals) << seals.error();
  ASSERT_EQ(seals->size(), 1u);
  // token_ok shows that the double accepted the create token taken from the create answer.
  EXPECT_EQ((*seals)[0]["token_ok"], true);
  EXPECT_EQ((*seals)[0]["report"]["size"], 99);

  auto opened =
      apis::domain_open_capsule(c, kDomain, created->id, "reader",
                                {created->encrypted_data_key, created->key_encryption_key_id});
  ASSERT_TRUE(opened) << opened.error().debug();
  EXPECT_EQ(key_of(opened->decryption_key), key);
  EXPECT_EQ(opened->read_context_configuration.key_cache_ttl, 5);
  EXPECT_FALSE(opened->read_context_configuration.disable_read_logging.has_value());
  // No policy path is given, so the double embeds simple.wasm; WebAssembly modules begin with the
  // four bytes "\0asm", which shows that a wasm file was sent.
  EXPECT_EQ(decode_base64(opened->read_context_configuration.policy_assembly).substr(0, 4),
            std::string("\0asm", 4));
  ASSERT_EQ(opened->capsule_tags.size(), 1u);
  EXPECT_EQ(opened->capsule_tags[0].name, "pii");

  models::AddCapsuleLogEntryRequest log;
  log.open_token = opened->open_token;
  log.entry.read_info.returned_records = 3;
  ASSERT_TRUE(apis::domain_add_access_log_entry(c, kDomain, created->id, log));
  auto entries = service().access_log();
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0]["known_token"], true);
  EXPECT_EQ((*entries)[0]["read_context"], "reader");
  EXPECT_EQ((*entries)[0]["entry"]["readInfo"]["returnedRecords"], 3);

  // With times set to 1, only the next open is refused. The count of 2 below shows that the
  // refused open is recorded too.
  ASSERT_TRUE(service().refuse(created->id, 403, 1));
  auto refused =
      apis::domain_open_capsule(c, kDomain, created->id, "reader",
                                {created->encrypted_data_key, created->key_encryption_key_id});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status(), 403);
  auto opens = service().opens();
  ASSERT_TRUE(opens) << opens.error();
  EXPECT_EQ(opens->size(), 2u);
}

TEST_F(ServiceDoubleHelperTest, KeysTokensPeersHooksAndFaults) {
  const auto c = config();
  const models::DomainAuthenticate test_key{std::string(kTestApiKey)};
  // The expired form applies once, so the tokens record lists "expired" and then "valid", oldest
  // first.
  ASSERT_TRUE(service().set_token({{"form", "expired"}, {"times", 1}}));
  ASSERT_TRUE(apis::domain_authenticate(c, kDomain, test_key, std::nullopt, false));
  ASSERT_TRUE(apis::domain_authenticate(c, kDomain, test_key, std::nullopt, false));
  auto tokens = service().tokens();
  ASSERT_TRUE(tokens) << tokens.error();
  ASSERT_EQ(tokens->size(), 2u);
  EXPECT_EQ((*tokens)[0]["form"], "expired");
  EXPECT_EQ((*tokens)[1]["form"], "valid");

  // Once kDomain has its own key list, kTestApiKey no longer authenticates to it.
  ASSERT_TRUE(service().set_domain_keys(kDomain, {"own"}));
  auto refused = apis::domain_authenticate(c, kDomain, test_key, std::nullopt, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status(), 401);

  ASSERT_TRUE(service().set_peers({{"web", "dm-3bC4dE5fG6h"}}));
  auto peer = apis::domain_get_peer(c, kDomain, "web", std::nullopt);
  ASSERT_TRUE(peer) << peer.error().debug();
  EXPECT_EQ(peer->id, "dm-3bC4dE5fG6h");
  // set_peers was given no fallback id, so an unknown nickname gets 404.
  auto missing = apis::domain_get_peer(c, kDomain, "other", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status(), 404);

  ASSERT_TRUE(service().set_hook(
      {{"name", "people"}, {"words", {{"\xC3\xA9t\xC3\xA9", {{"name", "season"}}}}}}));
  models::DataTaggingHookInput input;
  input.records = {{{{"un \xC3\xA9t\xC3\xA9", "col"}}}};
  auto hooked = apis::domain_data_tagging_hook_invoke(c, kDomain, "people", input, "w");
  ASSERT_TRUE(hooked) << hooked.error().debug();
  const auto& spans = hooked->records.at(0).elements.at(0).span_tags;
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].start, 3);  // code points, not bytes
  EXPECT_EQ(spans[0].end, 6);

  // With skip 1 and times 1, the first seal passes, the second gets 503, and the third passes
  // again because the rule is used up.
  script(fault("domain_seal_capsule", {{"status", 503}}, 1, 1));
  EXPECT_TRUE(apis::domain_seal_capsule(c, kDomain, "ca-1", {}));
  auto failed = apis::domain_seal_capsule(c, kDomain, "ca-1", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status(), 503);
  EXPECT_TRUE(apis::domain_seal_capsule(c, kDomain, "ca-1", {}));
}

}  // namespace
}  // namespace virelantix::testing
