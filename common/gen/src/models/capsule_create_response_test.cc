/*
 * Tests reading the capsule-creation answer from JSON text: a full answer with its nested
 * write-context configuration, the optional key-reuse time and hook list, and the exact error
 * messages when any part is wrong. The helper answer wraps a chosen configuration and key id in an
 * otherwise valid outer object, so each case varies one piece.
 */
#include "models/capsule_create_response.h"

#include <gtest/gtest.h>

#include "models/json_io.h"

namespace virelantix::models {
namespace {

std::string answer(const std::string& config, const std::string& kek = "7") {
  return R"({"id":"ca-1234567890123456789012","dataKey":"ZGs=","encryptedDataKey":"ZWRr","keyEncryptionKeyID":)" +
         kek + R"(,"createToken":"ct","writeContextConfiguration":)" + config + "}";
}

TEST(CapsuleCreateResponseTest, ReadsTheWholeAnswer) {
  // The hook list mixes three forms, and all three read: a plain object, a three-element array
  // whose mode is the object {"async":null}, and an object with its keys out of order plus an
  // extra "x".
  auto r = from_json_text<CapsuleCreateResponse>(answer(
      R"({"keyReuseTTL":30,"requiredHooks":[{"hook":"h1","constraint":"c","mode":"sync"},)"
      R"(["h2","c2",{"async":null}],{"mode":"async","constraint":"","hook":"data-structure-classifier","x":1}]})"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->id, "ca-1234567890123456789012");
  EXPECT_EQ(r->data_key, "ZGs=");
  EXPECT_EQ(r->encrypted_data_key, "ZWRr");
  EXPECT_EQ(r->key_encryption_key_id, 7);
  EXPECT_EQ(r->create_token, "ct");
  const WriteContextConfigInfo& cfg = r->write_context_configuration;
  EXPECT_EQ(cfg.key_reuse_ttl, 30);
  ASSERT_EQ(cfg.required_hooks.size(), 3u);
  EXPECT_EQ(cfg.required_hooks[0].hook, "h1");
  EXPECT_EQ(cfg.required_hooks[0].constraint, "c");
  EXPECT_EQ(cfg.required_hooks[0].mode, Mode::Sync);
  EXPECT_EQ(cfg.required_hooks[1].hook, "h2");
  EXPECT_EQ(cfg.required_hooks[1].mode, Mode::Async);
  EXPECT_EQ(cfg.required_hooks[2].hook, "data-structure-classifier");
  EXPECT_EQ(cfg.required_hooks[2].mode, Mode::Async);

  // A copy is independent of the cached original.
  CapsuleCreateResponse copy = *r;
  // Clearing the copy's list and changing its token must leave r unchanged; a list shared with r
  // would make the next check fail.
  copy.write_context_configuration.required_hooks.clear();
  copy.create_token = "other";
  EXPECT_EQ(r->write_context_configuration.required_hooks.size(), 3u);
  EXPECT_EQ(r->create_token, "ct");
}

TEST(CapsuleCreateResponseTest, KeyReuseTimeAndHooks) {
  struct Case {
    const char* config;
    std::optional<std::int32_t> ttl;
    std::size_t hooks;
  };
  // A missing keyReuseTTL and a null one both read as empty, while 0 and -1 are kept. The last two
  // rows read the configuration from its two-element array form.
  const Case cases[] = {
      {R"({"requiredHooks":[]})", std::nullopt, 0},
      {R"({"keyReuseTTL":null,"requiredHooks":[]})", std::nullopt, 0},
      {R"({"keyReuseTTL":0,"requiredHooks":[]})", 0, 0},
      {R"({"keyReuseTTL":-1,"requiredHooks":[]})", -1, 0},
      {R"([null,[{"hook":"h","constraint":"c","mode":"sync"}]])", std::nullopt, 1},
      {R"([3600,[]])", 3600, 0},
  };
  for (const Case& c : cases) {
    auto r = from_json_text<CapsuleCreateResponse>(answer(c.config));
    ASSERT_TRUE(r) << c.config << ": " << r.error().to_string();
    EXPECT_EQ(r->write_context_configuration.key_reuse_ttl, c.ttl) << c.config;
    EXPECT_EQ(r->write_context_configuration.required_hooks.size(), c.hooks) << c.config;
  }
  // The key id accepts the smallest signed 64-bit value, so no sign check happens at this layer.
  auto negative = from_json_text<CapsuleCreateResponse>(
      answer(R"({"requiredHooks":[]})", "-9223372036854775808"));
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->key_encryption_key_id, INT64_MIN);
}

TEST(CapsuleCreateResponseTest, FailuresEndTheReading) {
  struct Case {
    std::string text;
    const char* message;
  };
  const std::string hook = R"({"hook":"h","constraint":"c","mode":"sync"})";
  // Each case must fail, and only the message is compared. The cases cover missing outer or inner
  // keys, null where an object or list is due, and wrong number types. They also cover a TTL of
  // 2147483648, one past the i32 range, short arrays, a mode in the wrong case, a non-object hook
  // and a duplicate key.
  const Case cases[] = {
      {R"({"id":"ca-1","dataKey":"d","encryptedDataKey":"e","keyEncryptionKeyID":1,"createToken":"t"})",
       "missing field `writeContextConfiguration`"},
      {answer("null"), "invalid type: null, expected struct WriteContextConfigInfo"},
      {answer("{}"), "missing field `requiredHooks`"},
      {answer(R"({"keyReuseTTL":5})"), "missing field `requiredHooks`"},
      {answer(R"({"requiredHooks":null})"), "invalid type: null, expected a sequence"},
      {answer(R"({"requiredHooks":[]})", "1.5"),
       "invalid type: floating point `1.5`, expected i64"},
      {answer(R"({"requiredHooks":[]})", "\"7\""), R"(invalid type: string "7", expected i64)"},
      {answer(R"({"keyReuseTTL":2147483648,"requiredHooks":[]})"),
       "invalid value: integer `2147483648`, expected i32"},
      {answer(R"({"requiredHooks":[["h","c"]]})"),
       "invalid length 2, expected struct WriteContextConfigInfoRequiredHooksInner with 3 "
       "elements"},
      {answer(R"({"requiredHooks":[{"hook":"h","constraint":"c","mode":"SYNC"}]})"),
       "unknown variant `SYNC`, expected `sync` or `async`"},
      {answer(R"({"requiredHooks":[{"hook":"h","constraint":"c"}]})"), "missing field `mode`"},
      {answer(R"({"requiredHooks":[{"hook":"h","constraint":"c","mode":0}]})"), "expected value"},
      {answer(R"({"requiredHooks":[)" + hook + "," + hook + R"(,5]})"),
       "invalid type: integer `5`, expected struct WriteContextConfigInfoRequiredHooksInner"},
      {R"(["ca-1","d","e",1,"t"])",
       "invalid length 5, expected struct CapsuleCreateResponse with 6 elements"},
      {R"({"id":"ca-1","id":"ca-2"})", "duplicate field `id`"},
  };
  // ASSERT_FALSE stops the test before r.error() is read on a result that did read.
  for (const Case& c : cases) {
    auto r = from_json_text<CapsuleCreateResponse>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

}  // namespace
}  // namespace virelantix::models
