/*
 * Tests the open request's JSON text and the reading of the open answer. It covers the optional
 * read-context settings, the match between array and object forms, unknown keys, exact failure
 * messages and independent copies. The helper answer wraps a chosen configuration and tag list in
 * an otherwise valid object.
 */
#include "models/capsule_open_response.h"

#include <gtest/gtest.h>

#include "models/capsule_open_request.h"
#include "models/json_io.h"

namespace virelantix::models {
namespace {

std::string answer(const std::string& config, const std::string& tags = "[]") {
  return R"({"decryptionKey":"a2V5","readContextConfiguration":)" + config +
         R"(,"openToken":"ot","capsuleTags":)" + tags + "}";
}

TEST(CapsuleOpenResponseTest, RequestWritesKeyAndSignedId) {
  // The key id is written as a plain signed number, and an empty key text is still written.
  EXPECT_EQ(to_json(CapsuleOpenRequest{"k", 42}), R"({"encryptedDek":"k","keyID":42})");
  EXPECT_EQ(to_json(CapsuleOpenRequest{"", -3}), R"({"encryptedDek":"","keyID":-3})");
}

TEST(CapsuleOpenResponseTest, ReadsConfigurationOptionals) {
  struct Case {
    const char* config;
    std::optional<bool> disable_read_logging;
    std::optional<std::int32_t> key_cache_ttl;
  };
  // A missing optional and a null one both read as empty, while 0, a negative TTL and 2147483647
  // are kept. An unknown "mode" key with a nested value is skipped. The last two rows use the
  // three-element array form, where null stands for an absent optional.
  const Case cases[] = {
      {R"({"policyAssembly":"AGFzbQ=="})", std::nullopt, std::nullopt},
      {R"({"disableReadLogging":null,"keyCacheTTL":null,"policyAssembly":"AGFzbQ=="})",
       std::nullopt, std::nullopt},
      {R"({"keyCacheTTL":0,"policyAssembly":"AGFzbQ==","mode":{"x":[]}})", std::nullopt, 0},
      {R"({"keyCacheTTL":-5,"disableReadLogging":false,"policyAssembly":"AGFzbQ=="})", false, -5},
      {R"({"disableReadLogging":true,"keyCacheTTL":2147483647,"policyAssembly":"AGFzbQ=="})", true,
       2147483647},
      {R"([null,null,"AGFzbQ=="])", std::nullopt, std::nullopt},
      {R"([true,60,"AGFzbQ=="])", true, 60},
  };
  // Every row carries the same policyAssembly, so only the two optionals differ across cases.
  for (const Case& c : cases) {
    auto r = from_json_text<CapsuleOpenResponse>(answer(c.config));
    ASSERT_TRUE(r) << c.config << ": " << r.error().to_string();
    EXPECT_EQ(r->read_context_configuration.disable_read_logging, c.disable_read_logging)
        << c.config;
    EXPECT_EQ(r->read_context_configuration.key_cache_ttl, c.key_cache_ttl) << c.config;
    EXPECT_EQ(r->read_context_configuration.policy_assembly, "AGFzbQ==");
  }
}

TEST(CapsuleOpenResponseTest, ArrayFormReadsLikeObjectForm) {
  // The same answer is read once from objects and once from arrays, and the loop below checks both
  // results field by field. In the array form a tag is five elements, with null for the absent
  // hook version.
  auto object = from_json_text<CapsuleOpenResponse>(answer(
      R"({"policyAssembly":"p"})", R"([{"name":"n","value":"v","type":"date","source":"s"}])"));
  auto array = from_json_text<CapsuleOpenResponse>(
      R"(["a2V5",[null,null,"p"],"ot",[["n","v","date","s",null]]])");
  ASSERT_TRUE(object) << object.error().to_string();
  ASSERT_TRUE(array) << array.error().to_string();
  for (const CapsuleOpenResponse* r : {&*object, &*array}) {
    EXPECT_EQ(r->decryption_key, "a2V5");
    EXPECT_EQ(r->open_token, "ot");
    EXPECT_EQ(r->read_context_configuration.policy_assembly, "p");
    // The array form's null and the object form's missing key both leave key_cache_ttl empty.
    EXPECT_FALSE(r->read_context_configuration.key_cache_ttl);
    ASSERT_EQ(r->capsule_tags.size(), 1u);
    EXPECT_EQ(r->capsule_tags[0], (Tag{"n", "v", TagTypeField::Date, "s", std::nullopt}));
  }
  // Keys may arrive in any order, and the unknown "domainId" is ignored.
  auto extra = from_json_text<CapsuleOpenResponse>(
      R"({"domainId":"dm-1","capsuleTags":[],"openToken":"ot","readContextConfiguration":{"policyAssembly":"p"},"decryptionKey":"k"})");
  ASSERT_TRUE(extra) << extra.error().to_string();
  EXPECT_TRUE(extra->capsule_tags.empty());
}

TEST(CapsuleOpenResponseTest, FailuresEndTheReading) {
  struct Case {
    std::string text;
    const char* message;
  };
  // Each case must fail with this exact message. The cases cover missing required keys at either
  // level and null for the tag list, configuration or policy text. They also cover a string or
  // integer where a boolean is due, a TTL out of the i32 range, fractional or quoted, duplicate
  // keys, an incomplete tag, and arrays one element short.
  const Case cases[] = {
      {R"({"decryptionKey":"k","openToken":"ot","capsuleTags":[]})",
       "missing field `readContextConfiguration`"},
      {R"({"capsuleTags":[]})", "missing field `decryptionKey`"},
      {answer(R"({"policyAssembly":"p"})", "null"), "invalid type: null, expected a sequence"},
      {R"({"decryptionKey":"k","readContextConfiguration":{"policyAssembly":"p"},"openToken":"ot"})",
       "missing field `capsuleTags`"},
      {answer("null"),
       "invalid type: null, expected struct CapsuleOpenResponseReadContextConfiguration"},
      {answer(R"({"disableReadLogging":true,"keyCacheTTL":1})"), "missing field `policyAssembly`"},
      {answer(R"({"policyAssembly":null})"), "invalid type: null, expected a string"},
      {answer(R"({"disableReadLogging":"true","policyAssembly":"p"})"),
       R"(invalid type: string "true", expected a boolean)"},
      {answer(R"({"disableReadLogging":1,"policyAssembly":"p"})"),
       "invalid type: integer `1`, expected a boolean"},
      {answer(R"({"keyCacheTTL":2147483648,"policyAssembly":"p"})"),
       "invalid value: integer `2147483648`, expected i32"},
      {answer(R"({"keyCacheTTL":1.5,"policyAssembly":"p"})"),
       "invalid type: floating point `1.5`, expected i32"},
      {answer(R"({"keyCacheTTL":"60","policyAssembly":"p"})"),
       R"(invalid type: string "60", expected i32)"},
      {answer(R"({"keyCacheTTL":1,"keyCacheTTL":2,"policyAssembly":"p"})"),
       "duplicate field `keyCacheTTL`"},
      {answer(R"([null,null])"),
       "invalid length 2, expected struct CapsuleOpenResponseReadContextConfiguration with 3 "
       "elements"},
      {answer(R"({"policyAssembly":"p"})", R"([{"name":"n"}])"), "missing field `value`"},
      {R"(["k",[null,null,"p"],"ot"])",
       "invalid length 3, expected struct CapsuleOpenResponse with 4 elements"},
      {R"({"decryptionKey":"k","decryptionKey":"k"})", "duplicate field `decryptionKey`"},
  };
  for (const Case& c : cases) {
    auto r = from_json_text<CapsuleOpenResponse>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(CapsuleOpenResponseTest, CopiesAreIndependent) {
  auto r = from_json_text<CapsuleOpenResponse>(
      answer(R"({"keyCacheTTL":5,"policyAssembly":"p"})", R"([["n","v","date","s",null]])"));
  ASSERT_TRUE(r);
  // After the copy's optional, text and tag list change, r must still hold 5, "p" and one tag, so
  // no part is shared.
  CapsuleOpenResponse copy = *r;
  copy.read_context_configuration.key_cache_ttl.reset();
  copy.read_context_configuration.policy_assembly = "q";
  copy.capsule_tags.clear();
  EXPECT_EQ(r->read_context_configuration.key_cache_ttl, 5);
  EXPECT_EQ(r->read_context_configuration.policy_assembly, "p");
  EXPECT_EQ(r->capsule_tags.size(), 1u);
}

}  // namespace
}  // namespace virelantix::models
