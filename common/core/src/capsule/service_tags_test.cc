/*
 * Checks the conversions between the service's tag records and the capsule model. Tag types must
 * map both ways by meaning. Hook-version parsing must keep two distinct error messages for a wrong
 * part count and a bad number. CapsuleTag and SpanTag must be built from service records,
 * including how a negative span start, a bad version and an empty tag list come through.
 */
#include <gtest/gtest.h>

#include "capsule/common.h"
#include "models/tag.h"
#include "models/tag_set_span_tags_inner.h"
#include "models/tag_type_field.h"

namespace virelantix::capsule {
namespace {

TEST(TagTypeTest, ConvertsByMeaning) {
  using F = models::TagTypeField;
  const std::pair<F, TagType> cases[] = {
      {F::String, TagType::String}, {F::Number, TagType::Number}, {F::Boolean, TagType::Boolean},
      {F::Date, TagType::Date},     {F::Unary, TagType::Unary},
  };
  for (auto [field, type] : cases) {
    EXPECT_EQ(tag_type_from(field), type);
    EXPECT_EQ(tag_type_field_from(type), field);
  }
  // Pins TagType's numeric values, so a reordering of the enum shows up here as well as in the
  // mapping.
  EXPECT_EQ(static_cast<int>(TagType::Unary), 0);
  EXPECT_EQ(static_cast<int>(TagType::Date), 4);
}

TEST(ConvertToTupleTest, ParsesThreeSignedParts) {
  const std::string three = "Input string does not contain exactly three parts";
  const std::string parse = "Failed to parse one or more parts into an integer";
  struct Case {
    std::string_view in;
    std::optional<HookVersion> out;
    std::string error;
  };
  // INT32_MIN and INT32_MAX pass exactly, and one past either fails with the parse message.
  // Leading zeros and a plus sign are accepted. Whitespace, empty parts, a lone sign and a hex
  // prefix are refused, and a twenty-digit part fails without overflowing.
  const Case cases[] = {
      {"1.0.3", HookVersion{1, 0, 3}, ""},
      {"-1.+2.003", HookVersion{-1, 2, 3}, ""},
      {"-2147483648.2147483647.0", HookVersion{INT32_MIN, INT32_MAX, 0}, ""},
      {"2147483648.0.0", std::nullopt, parse},
      {"-2147483649.0.0", std::nullopt, parse},
      {"1.0", std::nullopt, three},
      {"1.0.3.4", std::nullopt, three},
      {"", std::nullopt, three},
      {"1..3", std::nullopt, parse},
      {"1.0.", std::nullopt, parse},
      {" 1.0.3", std::nullopt, parse},
      {"1.0.3 ", std::nullopt, parse},
      {"1.-.3", std::nullopt, parse},
      {"1.0x1.3", std::nullopt, parse},
      {"99999999999999999999.0.0", std::nullopt, parse},
  };
  for (const auto& c : cases) {
    auto r = convert_to_tuple(c.in);
    if (c.out) {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, *c.out) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error(), c.error) << c.in;
    }
  }
}

// Value "v" and source "src" are fixed, so only the name, type and version vary between tests.
models::Tag service_tag(std::string name, models::TagTypeField type,
                        std::optional<std::string> version) {
  return models::Tag{std::move(name), "v", type, "src", std::move(version)};
}

TEST(ConversionTest, FromServiceTag) {
  auto t = CapsuleTag::from_tag(service_tag("email", models::TagTypeField::Date, "1.2.3"));
  ASSERT_TRUE(t.has_value());
  // Date is chosen so the type must be mapped by meaning rather than left at the Unary fallback.
  EXPECT_EQ(*t, (CapsuleTag{"email", TagType::Date, "v", "src", {1, 2, 3}}));
  EXPECT_EQ(CapsuleTag::from_tag(service_tag("a", models::TagTypeField::Unary, "1.0")).error(),
            "Input string does not contain exactly three parts");
  // A missing version is only checked to fail; its message is not compared.
  EXPECT_FALSE(CapsuleTag::from_tag(service_tag("a", models::TagTypeField::Unary, std::nullopt))
                   .has_value());
}

TEST(ConversionTest, FromSpanEntry) {
  models::TagSetSpanTagsInner inner{3,
                                    7,
                                    {service_tag("a", models::TagTypeField::String, "1.0.0"),
                                     service_tag("b", models::TagTypeField::Unary, "2.0.0")}};
  auto spans = SpanTag::from_api_span_inner(inner).value();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].tag.name, "a");
  EXPECT_EQ(spans[1].tag.name, "b");
  for (const auto& s : spans) {
    EXPECT_EQ(s.start, 3u);
    EXPECT_EQ(s.end, 7u);
  }
  // A negative start is cast rather than refused, so -1 comes out as UINT64_MAX.
  inner.start = -1;
  EXPECT_EQ(SpanTag::from_api_span_inner(inner).value()[0].start, UINT64_MAX);
  // One bad version fails the whole span, even though the first tag converts.
  inner.tags[1].hook_version = "x.0.0";
  EXPECT_EQ(SpanTag::from_api_span_inner(inner).error(),
            "Failed to parse one or more parts into an integer");
  // No tags gives an empty vector, not an error.
  inner.tags.clear();
  EXPECT_TRUE(SpanTag::from_api_span_inner(inner).value().empty());
}

}  // namespace
}  // namespace virelantix::capsule
