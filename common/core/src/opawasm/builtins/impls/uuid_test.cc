/*
 * Tests uuid.parse through call_json, which passes the text as a JSON argument and returns JSON
 * result text. uuid.rfc4122 is tested through BuiltinFunc with a DefaultContext, so its value
 * cache and chance flag are exercised. Parsed fields are compared as JSON values, so member order
 * does not matter.
 */
#include "opawasm/builtins/impls/uuid.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>

#include "opawasm/builtins/impls/json_call_test_util.h"
#include "opawasm/builtins/traits.h"

namespace virelantix::opawasm::builtins::impls::uuid {
namespace {

using nlohmann::json;
using test_support::call_json;
using test_support::outcome;

// In the version 2 case, 000003e8 is both the id 1000 and the low 32 bits of the time. Byte 8 is
// 0xb2: its variant bits 10 leave 0x32, so the clock sequence is 0x32 << 8 | 0x00 = 12800, and
// byte 9 (0) also names the domain "Person". In the last version 2 case, byte 8 0xe0 gives
// "Future" and (0x20 << 8) | 3 = 8195.
TEST(UuidParse, ReadsEveryFormAndTheFieldsOfEachVersion) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"00000000-0000-4000-8000-000000000000", R"({"variant":"RFC4122","version":4})"},
      {"{00000000-0000-4000-8000-000000000000}", R"({"variant":"RFC4122","version":4})"},
      // The two outer characters of the 38-character form are not looked at.
      {"(00000000-0000-4000-8000-000000000000)", R"({"variant":"RFC4122","version":4})"},
      {"6bea8ef2d3d33cd184e09bab06a52ece", R"({"variant":"RFC4122","version":3})"},
      {"38074da4-0b00-388d-9c3c-362de965547a", R"({"variant":"RFC4122","version":3})"},
      {"000003e8-48b9-21ee-b200-325096b39f47",
       R"({"clocksequence":12800,"domain":"Person","id":1000,"macvariables":"local:unicast",)"
       R"("nodeid":"32-50-96-b3-9f-47","time":1693566990121469600,"variant":"RFC4122","version":2})"},
      {"URN:UUID:000003e8-48b9-21ee-b200-325096b39f47",
       R"({"clocksequence":12800,"domain":"Person","id":1000,"macvariables":"local:unicast",)"
       R"("nodeid":"32-50-96-b3-9f-47","time":1693566990121469600,"variant":"RFC4122","version":2})"},
      // Version 1; a multicast node; a time too early for 64-bit nanoseconds,
      // which wraps around as OPA's does.
      {"00000000-0000-1000-c000-010000000000",
       R"({"clocksequence":0,"macvariables":"global:multicast","nodeid":"01-00-00-00-00-00",)"
       R"("time":6227451273709551616,"variant":"Microsoft","version":1})"},
      {"00000000-0000-2000-e003-030000000000",
       R"({"clocksequence":8195,"domain":"Domain3","id":0,"macvariables":"local:multicast",)"
       R"("nodeid":"03-00-00-00-00-00","time":6227451273709551616,"variant":"Future",)"
       R"("version":2})"},
      {"00000000-0000-7000-0000-000000000000", R"({"variant":"Reserved","version":7})"},
  };
  // call_json takes each argument as JSON text, so the UUID is first dumped as a quoted JSON
  // string.
  for (const auto& c : cases) {
    auto r = call_json<&parse>({json(c.text).dump()});
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(json::parse(*r), json::parse(c.want)) << c.text;
  }
}

// An undefined result shows up as empty result text. The rejected texts are one digit short, have
// a wrong separator, contain a non-hex digit, use a wrong urn prefix, or are one digit long. A
// non-string argument instead fails its conversion.
TEST(UuidParse, AnythingElseIsUndefined) {
  for (const char* text :
       {"", "00000000-0000-4000-8000-00000000000", "00000000x0000-4000-8000-000000000000",
        "0000000g-0000-4000-8000-000000000000", "urn:uuix:00000000-0000-4000-8000-000000000000",
        "6bea8ef2d3d33cd184e09bab06a52ecz", "00000000-0000-4000-8000-0000000000000"}) {
    EXPECT_EQ(call_json<&parse>({json(text).dump()}).value(), "") << text;
  }
  EXPECT_EQ(outcome(call_json<&parse>({"123"})), "failed to convert first argument");
}

// Calls rfc4122 through the builtin calling path with one JSON string argument and runs it to
// completion.
Result<std::string> draw(DefaultContext& ctx, std::string_view key) {
  const std::string arg = json(std::string(key)).dump();
  std::vector<std::string_view> args{arg};
  return run_to_end(BuiltinFunc<DefaultContext, &rfc4122<DefaultContext>>::call(ctx, args));
}

// One UUID per key for the whole evaluation, a fresh one in the next, and
// the evaluation is marked as depending on chance.
TEST(UuidRfc4122, OnePerKeyPerEvaluation) {
  // evaluation_start begins a new evaluation. The chance flag is clear until the first draw, and
  // after a restart the same key draws a new UUID.
  DefaultContext ctx;
  ctx.evaluation_start();
  EXPECT_FALSE(ctx.used_clock_or_rng());
  auto a = draw(ctx, "a");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_TRUE(ctx.used_clock_or_rng());
  // The version digit must be 4 and the variant digit one of 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      json::parse(*a).get<std::string>(),
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << *a;
  EXPECT_EQ(*draw(ctx, "a"), *a);
  EXPECT_NE(*draw(ctx, "b"), *a);
  ctx.evaluation_start();
  EXPECT_NE(*draw(ctx, "a"), *a);
}

// format_v4 only sets the version and variant bits, so all-ones and all-zero inputs show exactly
// which bits it forces.
TEST(UuidRfc4122, SetsTheVersionAndVariantBits) {
  std::array<uint8_t, 16> ones;
  ones.fill(0xff);
  EXPECT_EQ(format_v4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(format_v4({}), "00000000-0000-4000-8000-000000000000");
}

}  // namespace
}  // namespace virelantix::opawasm::builtins::impls::uuid
