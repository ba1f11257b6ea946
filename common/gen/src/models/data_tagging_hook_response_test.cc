/*
 * Tests reading the tagging-hook answer from text: nested records, tag sets, span tags and tags in
 * both object and array form, and the exact failure message for each missing or malformed piece.
 */
#include "models/data_tagging_hook_response.h"

#include <gtest/gtest.h>

#include "models/json_io.h"

namespace virelantix::models {
namespace {

TEST(DataTaggingHookResponseTest, ReadsTagSetsBySpanAndCapsule) {
  // The unknown "extra" key is skipped, and the second span tag lists its keys out of order. The
  // second record uses the array form all the way down: a record holding one tag set made of two
  // empty lists.
  auto r = from_json_text<DataTaggingHookResponse>(
      R"({"version":"1.0.3","extra":[1],"records":[)"
      R"({"elements":[{"capsuleTags":[],"spanTags":[]},)"
      R"({"spanTags":[{"start":5,"end":2,"tags":[["pii","email","unary","hook",null]]},)"
      R"(              {"tags":[],"end":9223372036854775807,"start":-1}],)"
      R"( "capsuleTags":[{"name":"c","value":"1","type":"number","source":"hook","hook_version":"1.0.3"}]}]},)"
      R"([[[[],[]]]]]})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->version, "1.0.3");
  ASSERT_EQ(r->records.size(), 2u);
  ASSERT_EQ(r->records[0].elements.size(), 2u);
  EXPECT_TRUE(r->records[0].elements[0].capsule_tags.empty());
  EXPECT_TRUE(r->records[0].elements[0].span_tags.empty());
  const TagSet& set = r->records[0].elements[1];
  ASSERT_EQ(set.span_tags.size(), 2u);
  // Start 5 and end 2 are both kept, because reading does not require start to be at most end.
  EXPECT_EQ(set.span_tags[0].start, 5);
  EXPECT_EQ(set.span_tags[0].end, 2);
  ASSERT_EQ(set.span_tags[0].tags.size(), 1u);
  // The array form of a tag fills its fields by position, and a null hook version becomes an empty
  // optional.
  EXPECT_EQ(set.span_tags[0].tags[0],
            (Tag{"pii", "email", TagTypeField::Unary, "hook", std::nullopt}));
  EXPECT_EQ(set.span_tags[1].start, -1);
  // Span bounds are read as i64, so -1 and the largest signed 64-bit value both pass.
  EXPECT_EQ(set.span_tags[1].end, INT64_MAX);
  EXPECT_TRUE(set.span_tags[1].tags.empty());
  ASSERT_EQ(set.capsule_tags.size(), 1u);
  EXPECT_EQ(set.capsule_tags[0], (Tag{"c", "1", TagTypeField::Number, "hook", "1.0.3"}));
  ASSERT_EQ(r->records[1].elements.size(), 1u);
  EXPECT_TRUE(r->records[1].elements[0].span_tags.empty());
}

TEST(DataTaggingHookResponseTest, EveryKeyIsRequired) {
  struct Case {
    const char* text;
    const char* message;
  };
  // An object that lacks a declared key fails with "missing field". A null in place of a list is
  // refused as a wrong type. A short array names the struct and its field count, with "element"
  // singular for one. An over-long array read from text fails as "trailing characters".
  const Case cases[] = {
      {R"({"records":[]})", "missing field `version`"},
      {R"({"version":"1"})", "missing field `records`"},
      {R"({"version":"1","records":null})", "invalid type: null, expected a sequence"},
      {R"({"version":"1","records":[{}]})", "missing field `elements`"},
      {R"({"version":"1","records":[{"elements":[{"spanTags":[]}]}]})",
       "missing field `capsuleTags`"},
      {R"({"version":"1","records":[{"elements":[{"capsuleTags":[]}]}]})",
       "missing field `spanTags`"},
      {R"({"version":"1","records":[{"elements":[{"capsuleTags":[],"spanTags":null}]}]})",
       "invalid type: null, expected a sequence"},
      {R"({"version":"1","records":[{"elements":[[[]]]}]})",
       "invalid length 1, expected struct TagSet with 2 elements"},
      {R"({"version":"1","records":[{"elements":[{"capsuleTags":[],"spanTags":[{"start":0,"tags":[]}]}]}]})",
       "missing field `end`"},
      {R"({"version":"1","records":[{"elements":[{"capsuleTags":[],"spanTags":[{"start":1.5,"end":2,"tags":[]}]}]}]})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"version":"1","records":[[]]})",
       "invalid length 0, expected struct DataTaggingHookResponseRecordsInner with 1 element"},
      {R"({"version":"1","records":[[[],[]]]})", "trailing characters"},
      {R"(["1"])", "invalid length 1, expected struct DataTaggingHookResponse with 2 elements"},
  };
  for (const Case& c : cases) {
    auto r = from_json_text<DataTaggingHookResponse>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

}  // namespace
}  // namespace virelantix::models
