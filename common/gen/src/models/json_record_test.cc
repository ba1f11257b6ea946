/*
 * Checks how model records are read from and written to JSON. from_json_text parses text straight
 * into a record, and its failures carry the line and column where reading stopped.
 * parse_json_value builds a JsonValue tree that from_json_value can read into several record types
 * in turn, and those failures carry no position. The tests also cover number kinds and integer
 * widths, the nesting limit, when failure messages quote a string and when they only count its
 * bytes, and JsonWriter escaping. Each test walks a Case table and attaches the input to every
 * assertion, so a failure names the case.
 */
#include "models/json_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

#include "base/utf8.h"
#include "models/capsule_open_response_read_context_configuration.h"
#include "models/domain.h"
#include "models/json_generic.h"
#include "models/json_io.h"
#include "models/tag.h"
#include "models/tag_set_span_tags_inner.h"
#include "models/unauthorized_error.h"

namespace virelantix::models {
namespace {

// Wraps inner in depth opening and depth closing brackets, so nested(2) gives "[[1]]", two levels
// of arrays.
std::string nested(std::size_t depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Columns are 1-based byte counts on the line and name the last byte the reader consumed, or 0
// when it consumed none. In {"name":null}, column 12 is the final l of null. The complete tag is
// 51 bytes, so a space and then x puts x at column 53. Read as an array, four positional elements
// fail at the closing ] in column 20.
TEST(JsonRecordTest, FailuresOfATextCarryThePositionWhereTheReaderStopped) {
  struct Case {
    const char* text;
    const char* full;  // JsonError::to_string()
    std::size_t line, column;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0", 1, 0},
      {"   ", "EOF while parsing a value at line 1 column 3", 1, 3},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12", 1, 12},
      {"{\n  \"name\": \"a\",\n  \"name\": \"b\"}", "duplicate field `name` at line 3 column 8", 3,
       8},
      {"{\"name\":\"a\"\n}", "missing field `value` at line 2 column 1", 2, 1},
      {R"({"name":"a","value":"b","type":"date","source":"c"} x)",
       "trailing characters at line 1 column 53", 1, 53},
      {R"(["a","b","date","c"])",
       "invalid length 4, expected struct Tag with 5 elements at line 1 column 20", 1, 20},
  };
  // ASSERT_FALSE ends the test before error() is read from a result that holds a record.
  for (const Case& c : cases) {
    auto r = from_json_text<Tag>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().has_position);
    EXPECT_EQ(r.error().to_string(), c.full) << c.text;
    EXPECT_EQ(r.error().line, c.line) << c.text;
    EXPECT_EQ(r.error().column, c.column) << c.text;
  }
}

// Only message is compared here, without the " at line L column C" suffix that to_string() adds.
// The cases with an "x" key fail inside number or array syntax before any field matters.
TEST(JsonRecordTest, MalformedTextsFailWithTheReadersMessages) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"{", "EOF while parsing an object"},
      {R"({"name")", "EOF while parsing an object"},
      {R"({"name":)", "EOF while parsing a value"},
      {R"({"name":"ab)", "EOF while parsing a string"},
      {R"({"name" "a"})", "expected `:`"},
      {R"({"name":"a" "value":"b"})", "expected `,` or `}`"},
      {R"({1:"a"})", "key must be a string"},
      {R"({"name":tru})", "expected value"},
      {R"({"name":"a\q"})", "invalid escape"},
      {R"({"name":"\u12"})", "invalid escape"},
      {"{\"name\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"{\"name\":\"a\xFF\"}", "invalid unicode code point"},
      {"{\"name\":\"\xC0\xAF\"}", "invalid unicode code point"},      // overlong "/"
      {"{\"name\":\"\xED\xA0\x80\"}", "invalid unicode code point"},  // encoded surrogate
      {R"({"name":"\ud800"})", "lone leading surrogate in hex escape"},
      {R"({"name":"\udc00"})", "lone leading surrogate in hex escape"},
      {R"({"x":1e400})", "number out of range"},
      {R"({"x":1.})", "invalid number"},
      {R"({"x":[1 2]})", "expected `,` or `]`"},
      {R"({"x":[1,)", "EOF while parsing a value"},
      {"x", "expected value"},
  };
  for (const Case& c : cases) {
    auto r = from_json_text<Tag>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(JsonRecordTest, NulBytesNeitherEndTheTextNorHideInStrings) {
  const std::string tag = R"({"name":"a","value":"b","type":"date","source":"c"})";
  // The length argument keeps the NUL; a plain literal would end before it.
  auto after = from_json_text<Tag>(tag + std::string("\0", 1));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "trailing characters");
  // The explicit length 13 keeps the NUL between a and the closing quote.
  auto inside = from_json_text<Tag>(std::string("{\"name\":\"a\0\"}", 13));
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().message,
            "control character (\\u0000-\\u001F) found while parsing a string");
  auto escaped =
      from_json_text<Tag>(R"({"name":"a\u0000","value":"b","type":"date","source":"c"})");
  ASSERT_TRUE(escaped) << escaped.error().to_string();
  // The escape becomes one byte, so name is "a" plus a NUL, two bytes long.
  EXPECT_EQ(escaped->name, std::string("a\0", 2));
}

// Each value is spliced into keyCacheTTL, an i32 field, and into start, an i64 field. 2147483648
// fits only the wider field, and 9223372036854775808 fits neither. Any fraction or exponent makes
// a floating-point value even when it is whole, so 1e2 is rejected as `100.0`.
// 100000000000000000000 is past 64 bits and is also reported as floating point. "-0" is the
// integer 0, but "-0.0" is a float.
TEST(JsonRecordTest, IntegersAreReadWithTheFieldsWidth) {
  struct Case {
    const char* value;
    std::optional<std::int32_t> ttl;  // as a signed 32-bit field
    const char* error32;
    std::optional<std::int64_t> start;  // as a signed 64-bit field
    const char* error64;
  };
  const Case cases[] = {
      {"0", 0, nullptr, 0, nullptr},
      {"-0", 0, nullptr, 0, nullptr},
      {"-5", -5, nullptr, -5, nullptr},
      {"2147483647", 2147483647, nullptr, 2147483647, nullptr},
      {"-2147483648", INT32_MIN, nullptr, INT32_MIN, nullptr},
      {"2147483648", std::nullopt, "invalid value: integer `2147483648`, expected i32",
       2147483648LL, nullptr},
      {"-2147483649", std::nullopt, "invalid value: integer `-2147483649`, expected i32",
       -2147483649LL, nullptr},
      {"9223372036854775807", std::nullopt,
       "invalid value: integer `9223372036854775807`, expected i32", INT64_MAX, nullptr},
      {"-9223372036854775808", std::nullopt,
       "invalid value: integer `-9223372036854775808`, expected i32", INT64_MIN, nullptr},
      {"9223372036854775808", std::nullopt,
       "invalid value: integer `9223372036854775808`, expected i32", std::nullopt,
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"18446744073709551615", std::nullopt,
       "invalid value: integer `18446744073709551615`, expected i32", std::nullopt,
       "invalid value: integer `18446744073709551615`, expected i64"},
      {"100000000000000000000", std::nullopt,
       "invalid type: floating point `100000000000000000000.0`, expected i32", std::nullopt,
       "invalid type: floating point `100000000000000000000.0`, expected i64"},
      {"1.5", std::nullopt, "invalid type: floating point `1.5`, expected i32", std::nullopt,
       "invalid type: floating point `1.5`, expected i64"},
      {"1e2", std::nullopt, "invalid type: floating point `100.0`, expected i32", std::nullopt,
       "invalid type: floating point `100.0`, expected i64"},
      {"-0.0", std::nullopt, "invalid type: floating point `-0.0`, expected i32", std::nullopt,
       "invalid type: floating point `-0.0`, expected i64"},
      {"\"5\"", std::nullopt, "invalid type: string \"5\", expected i32", std::nullopt,
       "invalid type: string \"5\", expected i64"},
      {"true", std::nullopt, "invalid type: boolean `true`, expected i32", std::nullopt,
       "invalid type: boolean `true`, expected i64"},
      {"{}", std::nullopt, "invalid type: map, expected i32", std::nullopt,
       "invalid type: map, expected i64"},
  };
  for (const Case& c : cases) {
    // policyAssembly is given a valid text, so only keyCacheTTL decides whether the read fails.
    const std::string config =
        std::string(R"({"policyAssembly":"p","keyCacheTTL":)") + c.value + "}";
    auto r32 = from_json_text<CapsuleOpenResponseReadContextConfiguration>(config);
    // An engaged ttl marks a case that must read; an empty one names the expected message in
    // error32.
    if (c.ttl) {
      ASSERT_TRUE(r32) << c.value << ": " << r32.error().to_string();
      EXPECT_EQ(r32->key_cache_ttl, c.ttl) << c.value;
    } else {
      ASSERT_FALSE(r32) << c.value;
      EXPECT_EQ(r32.error().message, c.error32);
    }
    // end and tags come before start, which shows that object keys need not follow the field
    // order; only start can fail.
    const std::string span = std::string(R"({"end":0,"tags":[],"start":)") + c.value + "}";
    auto r64 = from_json_text<TagSetSpanTagsInner>(span);
    if (c.start) {
      ASSERT_TRUE(r64) << c.value << ": " << r64.error().to_string();
      EXPECT_EQ(r64->start, *c.start) << c.value;
    } else {
      ASSERT_FALSE(r64) << c.value;
      EXPECT_EQ(r64.error().message, c.error64);
    }
  }
}

TEST(JsonRecordTest, NestingIsLimitedWhereverItOccurs) {
  const std::string tag_head = R"({"name":"a","value":"b","type":"date","source":"c","extra":)";
  // The record itself is one level: 127 more fit, 128 more do not.
  auto fits = from_json_text<Tag>(tag_head + nested(kMaxDepth - 1) + "}");
  EXPECT_TRUE(fits) << fits.error().to_string();
  auto deep = from_json_text<Tag>(tag_head + nested(kMaxDepth) + "}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");

  // Hostile depth fails the same way, without exhausting the stack.
  const std::string hostile(1'000'000, '[');
  // The million brackets are never closed, yet the failure is the depth limit rather than EOF. The
  // reader stops as soon as it passes the limit.
  auto tag = from_json_text<Tag>(tag_head + hostile);
  ASSERT_FALSE(tag);
  EXPECT_EQ(tag.error().message, "recursion limit exceeded");
  // The key after the first brace makes the object's first member well formed. Only failure is
  // asserted here, not which message the reader gives.
  auto value = parse_json_value(std::string(1'000'000, '{').insert(1, "\"a\":"));
  ASSERT_FALSE(value);
  // Balanced text fails as well, so the limit applies to well-formed input too, not only to text
  // cut short.
  auto objects = parse_json_value(std::string(200'000, '[') + std::string(200'000, ']'));
  ASSERT_FALSE(objects);
  EXPECT_EQ(objects.error().message, "recursion limit exceeded");
  // At the top level, kMaxDepth levels of arrays are accepted. Inside a Tag the same depth fails
  // because the record itself uses one level.
  EXPECT_TRUE(parse_json_value(nested(kMaxDepth)));
}

// An object keeps its members as an ordered list, in text order and with repeated keys. A
// non-negative integer is kept as uint64, a negative one as int64, and a number with a fraction as
// double.
TEST(JsonRecordTest, ParsedValueKeepsNumberKindsAndRepeatedKeys) {
  auto v = parse_json_value(R"( {"b":[1,-2,1.5,"x",true,null],"a":{},"b":7} )");
  ASSERT_TRUE(v) << v.error().to_string();
  const auto& obj = std::get<JsonValue::Object>(v->data);
  ASSERT_EQ(obj.size(), 3u);
  EXPECT_EQ(obj[0].key, "b");
  EXPECT_EQ(obj[1].key, "a");
  EXPECT_EQ(obj[2].key, "b");
  const auto& arr = std::get<JsonValue::Array>(obj[0].value.data);
  ASSERT_EQ(arr.size(), 6u);
  EXPECT_EQ(std::get<std::uint64_t>(arr[0].data), 1u);
  EXPECT_EQ(std::get<std::int64_t>(arr[1].data), -2);
  EXPECT_EQ(std::get<double>(arr[2].data), 1.5);
  EXPECT_EQ(std::get<std::string>(arr[3].data), "x");
  EXPECT_EQ(std::get<bool>(arr[4].data), true);
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(arr[5].data));

  // The generic form orders keys by bytes; of repeated keys the last wins.
  EXPECT_EQ(to_generic_json(*v).dump(), R"({"a":{},"b":7})");
  auto ordered = parse_json_value(R"({"b":1,"B":2,"a":[{"z":null,"y":false}],"\u00e9":"e"})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(to_generic_json(*ordered).dump(),
            "{\"B\":2,\"a\":[{\"y\":false,\"z\":null}],\"b\":1,\"\xC3\xA9\":\"e\"}");
}

// An integer that fits 64 bits keeps an integer kind: 2^64-1 is uint64 and INT64_MIN is int64. One
// step further, 2^64 or INT64_MIN-1 becomes a double. "-0" is uint64 0, while "-0.0" is a double
// with its sign. Underflow such as 1e-400 reads as 0.0, but overflow fails.
TEST(JsonRecordTest, NumbersReadToTheirExactValueAndKind) {
  // Integers past 64 bits become the nearest double; a few of them used to come out as an
  // unrelated negative double.
  struct Case {
    const char* text;
    JsonValue expected;
  };
  const Case cases[] = {
      {"0", JsonValue{std::uint64_t{0}}},
      {"-0", JsonValue{std::uint64_t{0}}},
      {"-0.0", JsonValue{-0.0}},
      {"18446744073709551615", JsonValue{std::uint64_t{18446744073709551615u}}},
      {"18446744073709551616", JsonValue{18446744073709551616.0}},
      {"-9223372036854775808", JsonValue{std::int64_t{-9223372036854775807 - 1}}},
      {"-9223372036854775809", JsonValue{-9223372036854775809.0}},
      {"184467440737095516158", JsonValue{184467440737095516158.0}},
      {"184467440737095516159", JsonValue{184467440737095516159.0}},
      {"-184467440737095516158", JsonValue{-184467440737095516158.0}},
      {"1844674407370955161500", JsonValue{1844674407370955161500.0}},
      {"1.7976931348623157e308", JsonValue{1.7976931348623157e308}},
      {"4.9e-324", JsonValue{4.9e-324}},
      {"1e-400", JsonValue{0.0}},
      {"0.1", JsonValue{0.1}},
      {"2.5E+3", JsonValue{2500.0}},
  };
  for (const Case& c : cases) {
    auto v = parse_json_value(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().to_string();
    // Comparing variant indexes makes the kind a separate expectation from value equality.
    EXPECT_EQ(v->data.index(), c.expected.data.index()) << c.text;
    EXPECT_EQ(*v, c.expected) << c.text;
    // -0.0 == 0.0 holds, so the sign bit must be compared on its own to tell the two zeros apart.
    if (const double* d = std::get_if<double>(&v->data)) {
      EXPECT_EQ(std::signbit(*d), std::signbit(std::get<double>(c.expected.data))) << c.text;
    }
  }
  // Beyond a double's range: the reader's error, at the number.
  for (const char* text : {"1.8e308", "[1, -1e309]", "184467440737095516158e300"}) {
    auto v = parse_json_value(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().message, "number out of range") << text;
  }
  // After two spaces and [, column 4 is the first digit of 2e308. An out-of-range number is
  // reported at its start, not at its last byte.
  auto r = from_json_text<Tag>("  [2e308]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "number out of range at line 1 column 4");
}

// One parsed value is read as two record types. UnauthorizedError takes "message" and ignores
// "field", while Tag fails for want of "name". Errors from a value have has_position false.
TEST(JsonRecordTest, ParseOnceReadManyWithoutPosition) {
  auto v = parse_json_value(R"({"message":"m","field":5})");
  ASSERT_TRUE(v);
  auto unauthorized = from_json_value<UnauthorizedError>(*v);
  ASSERT_TRUE(unauthorized);
  EXPECT_EQ(unauthorized->message, "m");
  auto tag = from_json_value<Tag>(*v);
  ASSERT_FALSE(tag);
  EXPECT_FALSE(tag.error().has_position);
  EXPECT_EQ(tag.error().to_string(), "missing field `name`");
  // The value is unchanged by the readings and can be read again.
  EXPECT_TRUE(from_json_value<UnauthorizedError>(*v));

  struct Case {
    const char* text;
    const char* message;
  };
  // Too many elements says "in sequence", while too few names the struct. The variant names are
  // matched case-sensitively, so "String" is unknown.
  const Case cases[] = {
      {R"(["a","b","date","c",null,"x"])", "invalid length 6, expected 5 elements in sequence"},
      {R"(["a","b","date","c"])", "invalid length 4, expected struct Tag with 5 elements"},
      {R"({"name":"a","name":"a"})", "duplicate field `name`"},
      {R"({"name":null})", "invalid type: null, expected a string"},
      {R"(5)", "invalid type: integer `5`, expected struct Tag"},
      {R"({"name":"a","value":"b","type":"String","source":"c"})",
       "unknown variant `String`, expected one of `string`, `number`, `boolean`, `date`, `unary`"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_json_value(c.text);
    ASSERT_TRUE(parsed) << c.text;
    auto r = from_json_value<Tag>(*parsed);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.message);
  }
  // The array form of UnauthorizedError takes exactly one element, so two fail.
  auto one = parse_json_value(R"(["m","x"])");
  ASSERT_TRUE(one);
  auto r = from_json_value<UnauthorizedError>(*one);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid length 2, expected 1 element in sequence");

  // The fifth array element fills hook_version. The type may also be an object whose single key
  // names the variant, here {"date":null}.
  auto from_value =
      from_json_value<Tag>(*parse_json_value(R"(["a","b",{"date":null},"c","1.0.0"])"));
  ASSERT_TRUE(from_value) << from_value.error().to_string();
  EXPECT_EQ(*from_value, (Tag{"a", "b", TagTypeField::Date, "c", "1.0.0"}));
}

// A string in the wrong place of an answer may be a secret: failures quote short strings only.
TEST(JsonRecordTest, FailuresGiveTheLengthOfLongStringsInsteadOfTheirText) {
  // Only its length matters below: 44 bytes, over the quoting limit.
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJkbS0xIn0.sig";  // 44 bytes
  const std::string tag_types = "expected one of `string`, `number`, `boolean`, `date`, `unary`";
  auto tag_of_type = [](const std::string& type) {
    return R"({"name":"a","value":"b","type":)" + type + R"(,"source":"c"})";
  };
  // Returns "read" on success, so a case that reads by mistake shows up as a mismatch instead of
  // calling error() on a value.
  auto message = [](const auto& r) -> std::string { return r ? "read" : r.error().message; };
  struct Case {
    const char* what;
    std::string text;
    // A std::function lets each case choose a reader of a different record type.
    std::function<std::string(const std::string&)> message_of;
    std::string expected;
  };
  auto as_domain = [&](const std::string& t) { return message(from_json_text<Domain>(t)); };
  auto as_tag = [&](const std::string& t) { return message(from_json_text<Tag>(t)); };
  auto as_ttl = [&](const std::string& t) {
    return message(from_json_text<CapsuleOpenResponseReadContextConfiguration>(
        R"({"policyAssembly":"p","keyCacheTTL":)" + t + "}"));
  };
  // Goes through parse_json_value first, which shows that reading from a value counts long strings
  // in the same way.
  auto parsed_as_domain = [&](const std::string& t) {
    return message(from_json_value<Domain>(*parse_json_value(t)));
  };
  const Case cases[] = {
      {"16 bytes are quoted", R"("0123456789abcdef")", as_domain,
       R"(invalid type: string "0123456789abcdef", expected struct Domain)"},
      {"17 bytes are counted", R"("0123456789abcdefg")", as_domain,
       "invalid type: string of 17 bytes, expected struct Domain"},
      {"a bare token", "\"" + token + "\"", as_domain,
       "invalid type: string of 44 bytes, expected struct Domain"},
      {"a token read from a parsed value", "\"" + token + "\"", parsed_as_domain,
       "invalid type: string of 44 bytes, expected struct Domain"},
      {"a token in an integer field", "\"" + token + "\"", as_ttl,
       "invalid type: string of 44 bytes, expected i32"},
      {"bytes, not characters, after escapes",
       R"("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9")", as_ttl,
       "invalid type: string of 18 bytes, expected i32"},
      {"8 two-byte characters are quoted",
       "\"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\"", as_ttl,
       "invalid type: string \"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\", "
       "expected i32"},
      {"a short unknown variant is quoted", tag_of_type(R"("String")"), as_tag,
       "unknown variant `String`, " + tag_types},
      {"a long unknown variant is counted", tag_of_type("\"" + token + "\""), as_tag,
       "unknown variant of 44 bytes, " + tag_types},
      {"also as the key of the object form", tag_of_type("{\"" + token + "\":null}"), as_tag,
       "unknown variant of 44 bytes, " + tag_types},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.message_of(c.text), c.expected) << c.what;
  }
}

TEST(JsonRecordTest, WriterEscapesAndKeepsOutputValid) {
  struct Case {
    std::string text;
    const char* json;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"a\xFF"
       "b\xC3",
       "\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      // One U+FFFD per maximal ill-formed stretch: a cut-short sequence is one.
      {"\xF0\x9F\x98x\xE0\x80", "\"\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    JsonWriter w;
    w.string(c.text);
    EXPECT_EQ(w.take(), c.json);
  }
  // The writer appends runs; a byte-by-byte escaper must agree with it on
  // every joint: escapes, bad bytes and characters at the start, in the
  // middle and at the end of a run, next to each other and alone.
  auto one_by_one = [](std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c >= 0x80) {
        // next_unit gives the length of either a valid character or an ill-formed stretch, and i
        // advances by that length in both cases.
        const base::utf8::Unit u = base::utf8::next_unit(text.substr(i));
        out += u.kind == base::utf8::Unit::Kind::kValid ? std::string(text.substr(i, u.length))
                                                        : std::string(base::utf8::kReplacement);
        i += u.length;
        continue;
      }
      static constexpr const char* kShort[] = {
          "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006",
          "\\u0007", "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r"};
      if (c == '"') {
        out += "\\\"";
      } else if (c == '\\') {
        out += "\\\\";
      } else if (c < 0x0e) {
        out += kShort[c];
      } else if (c < 0x20) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\u%04x", c);
        out += hex;
      } else {
        out += static_cast<char>(c);
      }
      ++i;
    }
    return out + "\"";
  };
  // The 16 pieces include the empty string, so the 4096 triples also cover every single piece and
  // every pair.
  const std::string pieces[] = {"",     "a",        "plain text ",        "\"",
                                "\\",   "\n",       std::string(1, '\0'), "\x1f",
                                "\x7f", "\xC3\xA9", "\xF0\x9F\x98\x80",   "\xFF",
                                "\xC3", "\xE0\x80", "\xED\xA0\x80",       "\xF0\x9F\x98"};
  for (const auto& a : pieces) {
    for (const auto& b : pieces) {
      for (const auto& c : pieces) {
        const std::string text = a + b + c;
        JsonWriter w;
        w.string(text);
        EXPECT_EQ(w.take(), one_by_one(text)) << testing::PrintToString(text);
      }
    }
  }

  // An int64 vector becomes an array covering the full range, and an empty vector becomes []. A
  // std::map is written in key order, so k1 comes first. An empty optional leaves its member out,
  // while a present false is written.
  JsonWriter w;
  w.begin_object();
  w.member("a", std::vector<std::int64_t>{INT64_MIN, 0, INT64_MAX});
  w.member("b", std::vector<std::string>{});
  w.member("c", std::map<std::string, std::string>{{"k2", "v2"}, {"k1", "v1"}});
  w.optional_member("d", std::optional<bool>{});
  w.optional_member("e", std::optional<bool>{false});
  w.end_object();
  EXPECT_EQ(
      w.take(),
      R"({"a":[-9223372036854775808,0,9223372036854775807],"b":[],"c":{"k1":"v1","k2":"v2"},"e":false})");
}

}  // namespace
}  // namespace virelantix::models
