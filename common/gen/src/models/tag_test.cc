/*
 * Tests how Tag and TagTypeField go to and from JSON. Writing keeps the declaration order of the
 * keys and leaves out an absent hook_version. Each enum value has a fixed position, JSON text and
 * debug name. Reading accepts keys in any order, unknown keys, surrounding whitespace, escapes,
 * the enum's object form and a five-element array form. A parameterised suite pairs each input
 * text with either the Tag it must yield or the exact error message it must fail with. Equality
 * and a write-then-read round trip are checked last.
 */
#include "models/tag.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "models/json_io.h"

namespace virelantix::models {
namespace {

// Builds the reference tag that most cases compare against; only hook_version varies, so two calls
// with the same argument give equal tags.
Tag make_tag(std::optional<std::string> hook_version = std::nullopt) {
  return Tag{"pii", "email", TagTypeField::String, "classifier", std::move(hook_version)};
}

// An absent hook_version must be left out entirely, not written as null, while the four required
// keys always appear in declaration order.
TEST(TagTest, WritesKeysInDeclarationOrderAndLeavesOutAbsentHookVersion) {
  EXPECT_EQ(to_json(make_tag()),
            R"({"name":"pii","value":"email","type":"string","source":"classifier"})");
  EXPECT_EQ(
      to_json(make_tag("1.0.3")),
      R"({"name":"pii","value":"email","type":"string","source":"classifier","hook_version":"1.0.3"})");
  // Empty texts are still written, as "", rather than being left out like an absent hook_version.
  EXPECT_EQ(to_json(Tag{"", "", TagTypeField::Unary, "", std::nullopt}),
            R"({"name":"","value":"","type":"unary","source":""})");
}

TEST(TagTest, TypeFieldTextsAndDebugNamesFollowDeclarationOrder) {
  struct Case {
    TagTypeField value;
    const char* text;
    const char* debug;
  };
  const Case cases[] = {
      {TagTypeField::String, "string", "String"},    {TagTypeField::Number, "number", "Number"},
      {TagTypeField::Boolean, "boolean", "Boolean"}, {TagTypeField::Date, "date", "Date"},
      {TagTypeField::Unary, "unary", "Unary"},
  };
  // The loop index is also the expected underlying value, so reordering the enumerators or either
  // table makes this test fail.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(static_cast<std::size_t>(c.value), i);
    EXPECT_EQ(json_text(c.value), c.text);
    EXPECT_EQ(debug_form(c.value), c.debug);
    EXPECT_EQ(to_json(c.value), std::string("\"") + c.text + "\"");
    // Each value must read back from its plain string form.
    auto read = from_json_text<TagTypeField>(std::string("\"") + c.text + "\"");
    // ASSERT stops the case before a failed read is dereferenced, and prints the reader's error
    // text.
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, c.value);
    // Each value must also read back from the single-key object form, e.g. {"date":null} for Date.
    auto object_form = from_json_text<TagTypeField>(std::string("{\"") + c.text + "\":null}");
    ASSERT_TRUE(object_form) << object_form.error().to_string();
    EXPECT_EQ(*object_form, c.value);
  }
}

// Exactly one outcome is expected: a set tag means the read must succeed and equal it; otherwise
// the read must fail with error as its message.
struct ReadCase {
  const char* name;
  const char* text;
  std::optional<Tag> tag;       // expected record, or
  const char* error = nullptr;  // expected message (without position)
};

class TagReadTest : public testing::TestWithParam<ReadCase> {};

TEST_P(TagReadTest, Reads) {
  const ReadCase& c = GetParam();
  auto r = from_json_text<Tag>(c.text);
  if (c.tag) {
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, *c.tag);
  } else {
    ASSERT_FALSE(r);
    // The message is compared without its position, and the position's presence is checked on its
    // own.
    EXPECT_EQ(r.error().message, c.error);
    // Every failing case here reads raw text, so each error must carry a position.
    EXPECT_TRUE(r.error().has_position);
  }
}

// Expected both when the unknown variant is a string and when it is an object key; the accepted
// texts are listed in declaration order.
const char kUnknownVariant[] =
    "unknown variant `String`, expected one of `string`, `number`, `boolean`, `date`, `unary`";

// Test names come from each case's name, so the names must be unique and valid gtest names. An
// unknown key with nested content is skipped. The array form needs exactly five elements, the
// fifth being hook_version: four give an invalid-length error, and six fail at the extra element
// with trailing characters. A duplicate key is reported before a later malformed key is reached. A
// missing field is reported by the first absent key in declaration order, so {} reports name. An
// enum given as a number, null, an empty object or a two-key object fails with "expected value".
INSTANTIATE_TEST_SUITE_P(
    Cases, TagReadTest,
    testing::Values(
        ReadCase{"Ordered",
                 R"({"name":"pii","value":"email","type":"string","source":"classifier"})",
                 make_tag()},
        ReadCase{
            "ReversedWithExtraKey",
            R"({"source":"classifier","id":{"x":[1,2,{"y":null}]},"type":"string","value":"email","name":"pii"})",
            make_tag()},
        ReadCase{
            "HookVersionNull",
            R"({"name":"pii","value":"email","type":"string","source":"classifier","hook_version":null})",
            make_tag()},
        ReadCase{
            "HookVersionPresent",
            R"({"name":"pii","value":"email","type":"string","source":"classifier","hook_version":"1.0.0"})",
            make_tag("1.0.0")},
        ReadCase{"WhitespaceAround",
                 " \n\t{ \"name\" : \"pii\" , "
                 "\"value\":\"email\",\"type\":\"string\",\"source\":\"classifier\" }\r\n ",
                 make_tag()},
        ReadCase{"EmptyTexts", R"({"name":"","value":"","type":"date","source":""})",
                 Tag{"", "", TagTypeField::Date, "", std::nullopt}},
        ReadCase{
            "EscapesDecoded",
            R"({"name":"a\"b\\c\n\u00e9\ud83d\ude00","value":"","type":"date","source":""})",
            Tag{"a\"b\\c\n\xC3\xA9\xF0\x9F\x98\x80", "", TagTypeField::Date, "", std::nullopt}},
        ReadCase{"TypeObjectForm",
                 R"({"name":"pii","value":"email","type":{"string":null},"source":"classifier"})",
                 make_tag()},
        ReadCase{"ArrayForm", R"(["pii","email","string","classifier",null])", make_tag()},
        ReadCase{"ArrayFormWithHookVersion", R"(["pii","email","string","classifier","1.0.0"])",
                 make_tag("1.0.0")},
        ReadCase{"TypeCapitalised", R"({"name":"a","value":"b","type":"String","source":"c"})",
                 std::nullopt, kUnknownVariant},
        ReadCase{"TypeNumber", R"({"name":"a","value":"b","type":1,"source":"c"})", std::nullopt,
                 "expected value"},
        ReadCase{"TypeNull", R"({"name":"a","value":"b","type":null,"source":"c"})", std::nullopt,
                 "expected value"},
        ReadCase{"TypeObjectNotUnit", R"({"name":"a","value":"b","type":{"date":1},"source":"c"})",
                 std::nullopt, "invalid type: integer `1`, expected unit"},
        ReadCase{"TypeObjectNumberKey", R"({"name":"a","value":"b","type":{1:null},"source":"c"})",
                 std::nullopt, "invalid type: integer `1`, expected variant identifier"},
        ReadCase{"TypeObjectEmpty", R"({"name":"a","value":"b","type":{},"source":"c"})",
                 std::nullopt, "expected value"},
        ReadCase{"TypeObjectTwoKeys",
                 R"({"name":"a","value":"b","type":{"date":null,"unary":null},"source":"c"})",
                 std::nullopt, "expected value"},
        ReadCase{"TypeObjectUnknownKey",
                 R"({"name":"a","value":"b","type":{"String":null},"source":"c"})", std::nullopt,
                 kUnknownVariant},
        ReadCase{"MissingValueAndSource", R"({"name":"a","type":"date"})", std::nullopt,
                 "missing field `value`"},
        ReadCase{"MissingType", R"({"name":"a","value":"b","source":"c"})", std::nullopt,
                 "missing field `type`"},
        ReadCase{"MissingAll", R"({})", std::nullopt, "missing field `name`"},
        ReadCase{"DuplicateBeforeMalformedKey", R"({"name":"a","name":"b",bad})", std::nullopt,
                 "duplicate field `name`"},
        ReadCase{
            "DuplicateOptional",
            R"({"hook_version":null,"name":"a","value":"b","type":"date","source":"c","hook_version":"1"})",
            std::nullopt, "duplicate field `hook_version`"},
        ReadCase{"NameNull", R"({"name":null,"value":"b","type":"date","source":"c"})",
                 std::nullopt, "invalid type: null, expected a string"},
        ReadCase{"NameNumber", R"({"name":1.5,"value":"b","type":"date","source":"c"})",
                 std::nullopt, "invalid type: floating point `1.5`, expected a string"},
        ReadCase{"NameArray", R"({"name":["x"],"value":"b","type":"date","source":"c"})",
                 std::nullopt, "invalid type: sequence, expected a string"},
        ReadCase{"HookVersionBool",
                 R"({"name":"a","value":"b","type":"date","source":"c","hook_version":true})",
                 std::nullopt, "invalid type: boolean `true`, expected a string"},
        ReadCase{"ArrayFour", R"(["a","b","date","c"])", std::nullopt,
                 "invalid length 4, expected struct Tag with 5 elements"},
        ReadCase{"ArrayEmpty", R"([])", std::nullopt,
                 "invalid length 0, expected struct Tag with 5 elements"},
        ReadCase{"ArraySix", R"(["a","b","date","c",null,"x"])", std::nullopt,
                 "trailing characters"},
        ReadCase{"Number", R"(5)", std::nullopt, "invalid type: integer `5`, expected struct Tag"},
        ReadCase{"String", R"("tag")", std::nullopt,
                 R"(invalid type: string "tag", expected struct Tag)"},
        ReadCase{"Null", R"(null)", std::nullopt, "invalid type: null, expected struct Tag"},
        ReadCase{"TrailingText", R"({"name":"a","value":"b","type":"date","source":"c"} x)",
                 std::nullopt, "trailing characters"},
        ReadCase{"SecondObject", R"({"name":"a","value":"b","type":"date","source":"c"}{})",
                 std::nullopt, "trailing characters"},
        ReadCase{"Empty", "", std::nullopt, "EOF while parsing a value"},
        ReadCase{"Truncated", R"({"name":"a","value")", std::nullopt,
                 "EOF while parsing an object"}),
    [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// Equality must cover hook_version and type as well as the texts.
TEST(TagTest, EqualityComparesAllFiveFields) {
  EXPECT_EQ(make_tag(), make_tag());
  EXPECT_NE(make_tag("1.0.0"), make_tag());
  EXPECT_NE(make_tag("1.0.0"), make_tag("1.0.1"));
  Tag other_type = make_tag();
  other_type.type = TagTypeField::Number;
  EXPECT_NE(other_type, make_tag());
  // Changing a copy's name must leave the original unchanged and still equal to a freshly built
  // tag.
  Tag copy = make_tag("2.0.0");
  Tag changed = copy;
  changed.name += "x";
  EXPECT_NE(changed, copy);
  EXPECT_EQ(copy, make_tag("2.0.0"));
}

// Each tag must read back equal after being written.
TEST(TagTest, WrittenTagReadsBack) {
  // The third tag needs escaping (quote, backslash, newline, a control byte), carries non-ASCII
  // UTF-8, and has an empty but present hook_version, which must read back as present rather than
  // absent.
  const Tag tags[] = {make_tag(), make_tag("1.2.3"),
                      Tag{"q\"\\\n", "\x01", TagTypeField::Boolean, "\xC3\xA9", ""}};
  for (const Tag& t : tags) {
    auto r = from_json_text<Tag>(to_json(t));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, t);
  }
}

}  // namespace
}  // namespace virelantix::models
