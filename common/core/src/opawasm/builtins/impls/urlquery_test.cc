/*
 * Tests the urlquery builtins through tables of inputs and expected outputs. decode
 * percent-decodes one component and leaves "+" alone, decode_object splits a form query into names
 * held in sorted order, and encode and encode_object serialise in the other direction.
 * encode_object takes a QueryObject, so the object tests build one with QueryObject::from_json
 * through the local encode_json_object helper. The adapter test drives the same functions through
 * call_json, which takes JSON argument texts and yields either JSON result text or an error whose
 * outermost message names the failed argument conversion.
 */
#include "opawasm/builtins/impls/urlquery.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "opawasm/builtins/impls/json_call_test_util.h"

namespace virelantix::opawasm::builtins::impls::urlquery {
namespace {

using Decoded = std::map<std::string, std::vector<std::string>>;

// Malformed escapes ("%", "%4", "%zz", "%4x") stay as written instead of failing. In "%%41" the
// first "%" is not followed by two hex digits, so it is kept and the scan resumes at the next
// character; the following "%41" then still decodes, giving "%A".
TEST(UrlqueryDecodeTest, PercentDecodesAndKeepsPlus) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"a+b", "a+b"},
      {"a%2Bb", "a+b"},
      {"%41%42c", "ABc"},
      {"%4a", "J"},
      {"%4A", "J"},
      {"%", "%"},
      {"%4", "%4"},
      {"100%", "100%"},
      {"%zz", "%zz"},
      {"%4x", "%4x"},
      {"%%41", "%A"},
      {"%C3%A9", "\xc3\xa9"},
      {"%00", std::string(1, '\0')},
  };
  // ASSERT_TRUE returns from the test at the first case that fails to decode, so *r is never read
  // from an error result.
  for (const auto& c : cases) {
    auto r = decode(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

// decode checks its decoded bytes as UTF-8. A lone 0xFF is invalid at once, while a truncated
// sequence ("%C3", "%E2%82") is reported as incomplete when the input ends. A non-continuation
// byte such as "(" makes the sequence invalid, with the length seen so far.
TEST(UrlqueryDecodeTest, FailsOnIllFormedUtf8) {
  struct Case {
    std::string in, message;
  } cases[] = {
      {"%FF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"%C3", "incomplete utf-8 byte sequence from index 0"},
      {"a%E2%82", "incomplete utf-8 byte sequence from index 1"},
      {"%E2%82(", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"%F0%9F%98(", "invalid utf-8 sequence of 3 bytes from index 0"},
      // The index counts decoded bytes, not bytes of the input.
      {"%41%41%ED%A0%80", "invalid utf-8 sequence of 1 bytes from index 2"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.message) << c.in;
  }
}

// Unlike decode, decode_object turns "+" into a space, splits only on "&" and on the first "=",
// drops empty pairs, and keeps a bare name with an empty value. A leading "?" stays part of the
// name. Bytes that are not UTF-8 become U+FFFD instead of failing. "a+b" and "a%20b" merge into
// one name "a b". Decoded is a std::map, so names come out sorted whatever their input order.
TEST(UrlqueryDecodeObjectTest, ParsesFormQueries) {
  struct Case {
    std::string in;
    Decoded out;
  } cases[] = {
      {"", {}},
      {"a=1&b=2&a=3", {{"a", {"1", "3"}}, {"b", {"2"}}}},
      {"b=1&a=2", {{"a", {"2"}}, {"b", {"1"}}}},
      {"a", {{"a", {""}}}},
      {"=x", {{"", {"x"}}}},
      {"a=b=c", {{"a", {"b=c"}}}},
      {"&&a=1&", {{"a", {"1"}}}},
      {"a=1;b=2", {{"a", {"1;b=2"}}}},
      {"?a=1", {{"?a", {"1"}}}},
      {"a+b=c+d", {{"a b", {"c d"}}}},
      {"a%2Bb=%2B", {{"a+b", {"+"}}}},
      {"a+b=1&a%20b=2", {{"a b", {"1", "2"}}}},
      {"x=%FF", {{"x", {"\xef\xbf\xbd"}}}},
      {"x=%zz", {{"x", {"%zz"}}}},
      {"x=%C3%A9", {{"x", {"\xc3\xa9"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_object(c.in), c.out) << c.in;
}

// encode writes a space as "+" and percent-escapes everything except letters, digits and "*-._",
// using upper-case hex; "~" and "%" are escaped too.
TEST(UrlqueryEncodeTest, SerialisesFormComponent) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"a b", "a+b"},
      {"a+b", "a%2Bb"},
      {"~", "%7E"},
      {"a=b&c", "a%3Db%26c"},
      {"*-._", "*-._"},
      {"AZaz09", "AZaz09"},
      {"\xc3\xa9", "%C3%A9"},
      {"%/\n", "%25%2F%0A"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.in), c.out) << c.in;
}

// Parses the JSON text, converts it to a QueryObject and passes on the conversion error unchanged
// if that fails. nlohmann::json::parse throws on malformed text, so callers pass only well-formed
// JSON.
Result<std::string> encode_json_object(const char* text) {
  auto obj = QueryObject::from_json(nlohmann::json::parse(text));
  if (!obj) return tl::unexpected(obj.error());
  return encode_object(std::move(*obj));
}

// Names are sorted by byte value, so "B" (0x42) precedes "a" (0x61), and the two-byte é, whose
// first byte is 0xC3, comes last. A name whose list is empty writes no pair at all, while a single
// string writes exactly one.
TEST(UrlqueryEncodeObjectTest, SerialisesNamesInByteOrder) {
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {R"({})", ""},
      {R"({"b":"2","a":"1"})", "a=1&b=2"},
      {R"({"a":["1","2"]})", "a=1&a=2"},
      {R"({"a":[]})", ""},
      {R"({"a":[],"b":"x"})", "b=x"},
      {R"({"":""})", "="},
      {R"({"a b":"c&d"})", "a+b=c%26d"},
      {R"({"B":"1","a":"2","\u00e9":"3"})", "B=1&a=2&%C3%A9=3"},
  };
  for (const auto& c : cases) {
    auto r = encode_json_object(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

// Every member value must be a string or a flat list of strings. Numbers, null, booleans, objects,
// lists holding non-strings and nested lists all fail with the same message. A top-level array or
// string is refused as well.
TEST(UrlqueryEncodeObjectTest, RefusesMembersThatAreNotTextsOrTextLists) {
  for (const char* in : {R"({"a":1})", R"({"a":null})", R"({"a":true})", R"({"a":{}})",
                         R"({"a":[1]})", R"({"a":["x",["y"]]})", R"({"a":"x","b":2.5})"}) {
    auto r = QueryObject::from_json(nlohmann::json::parse(in));
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().message(), "data did not match any variant of untagged enum OneOrMany")
        << in;
  }
  EXPECT_FALSE(QueryObject::from_json(nlohmann::json::parse("[]")));
  EXPECT_FALSE(QueryObject::from_json(nlohmann::json::parse(R"("a=1")")));
}

// Round trip: "d" has an empty list, so it writes nothing and is absent after decoding. The empty
// name survives as "=e", and the escaped "&", "=" and "%" come back intact.
TEST(UrlqueryEncodeObjectTest, DecodeObjectGivesBackEveryNonEmptyName) {
  const char* in = R"({"a b":["1","x y","%"],"c":"\u00e9&=","d":[],"":"e"})";
  auto encoded = encode_json_object(in);
  ASSERT_TRUE(encoded);
  const Decoded expected = {{"", {"e"}}, {"a b", {"1", "x y", "%"}}, {"c", {"\xc3\xa9&="}}};
  EXPECT_EQ(decode_object(*encoded), expected);
}

using test_support::call_json;
using test_support::outcome;

// outcome() renders either the JSON result text or the top-level error message. A repeated JSON
// key keeps its last value ("a=2"). A decode failure such as "%FF" surfaces with its own message,
// while a bad argument type surfaces as the conversion failure.
TEST(UrlqueryAdapterTest, ArgumentsAndResultsAsJson) {
  struct Case {
    Result<std::string> (*fn)(std::vector<std::string_view>);
    const char* arg;
    std::string outcome;  // result text, or the outermost error message
  } cases[] = {
      {call_json<&encode_object>, R"({"b":"2","a":["1","3"]})", R"("a=1&a=3&b=2")"},
      {call_json<&encode_object>, R"({"a":"1","a":"2"})", R"("a=2")"},
      {call_json<&encode_object>, R"({"a":1})", "failed to convert first argument"},
      {call_json<&encode_object>, R"({"a":[null]})", "failed to convert first argument"},
      {call_json<&encode_object>, R"(["a"])", "failed to convert first argument"},
      {call_json<&decode_object>, R"("b=2&a=1&a=3")", R"({"a":["1","3"],"b":["2"]})"},
      {call_json<&decode_object>, R"("")", "{}"},
      {call_json<&decode>, R"("%C3%A9")", "\"\xc3\xa9\""},
      {call_json<&decode>, R"("%FF")", "invalid utf-8 sequence of 1 bytes from index 0"},
      {call_json<&encode>, R"("a b")", R"("a+b")"},
      {call_json<&encode>, "1", "failed to convert first argument"},
  };
  for (const auto& c : cases) {
    auto r = c.fn({c.arg});
    EXPECT_EQ(outcome(r), c.outcome) << c.arg;
  }
  // The conversion failure carries the from_json error as its cause, so the detailed variant
  // message is one level down.
  auto r = call_json<&encode_object>({R"({"a":true})"});
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(),
            "data did not match any variant of untagged enum OneOrMany");
}

}  // namespace
}  // namespace virelantix::opawasm::builtins::impls::urlquery
