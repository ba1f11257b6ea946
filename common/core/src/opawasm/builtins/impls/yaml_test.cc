/*
 * Tests the three YAML builtins and the ordered Value type with tables, where each case pairs an
 * input text with its expected validity, JSON result, exact error message or YAML output.
 * is_valid, unmarshal and marshal are called directly, and the adapter test also calls them
 * through test_support::call_json as a compiled policy does, so argument conversion and its error
 * strings are checked too. Generated inputs (nested brackets, chained anchors, keys with equal
 * hashes) push the nesting, repetition and duplicate-key limits. RoundTrips links marshal and
 * unmarshal: each JSON text must come back unchanged after passing through Value and YAML text.
 */
#include "opawasm/builtins/impls/yaml.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "opawasm/builtins/impls/json_call_test_util.h"

namespace virelantix::opawasm::builtins::impls::yaml {
namespace {

// One call through the runtime's adapter, as a compiled policy makes it.
template <auto F>
std::string call(std::vector<std::string_view> args) {
  // The expected strings below show the outcome as text: the result's JSON text on success, or the
  // bare error message on failure.
  return test_support::outcome(test_support::call_json<F>(std::move(args)));
}

using nlohmann::json;

// levels opening brackets, then as many closing ones, so nested(3) is "[[[]]]", a flow sequence as
// deep as levels. is_valid accepts 128 and refuses 129.
std::string nested(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Nine anchors, each naming the previous one nine times: about 4e8 values
// from under 400 bytes of text.
std::string laughs() {
  // Level 0 holds one value, and each later level lists nine aliases of the level before it. Level
  // i therefore expands to 9^i copies of x, and level 9 alone to 9^9 = 387,420,489.
  std::string text = "a0: &a0 [x]\n";
  for (int i = 1; i < 10; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    // The first alias gets no leading comma, so for i = 1 this writes "*a0, *a0, ..." nine times
    // before the closing bracket.
    for (int j = 0; j < 9; ++j) text += (j ? ", *a" : "*a") + std::to_string(i - 1);
    text += "]\n";
  }
  return text;
}

// The first group must be accepted and the second refused. Keys 1 and '1', or 1 and 1.0, count as
// distinct, while 1 and 0x1 are equal. A key that aliases an earlier key's value duplicates that
// key. An unknown tag such as !foo is valid here even though unmarshal refuses it. The alias case
// with 27 brackets around *x stays within the nesting limit, while ErrorTexts shows that 28
// exceeds it.
TEST(YamlIsValid, Table) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"# only a comment\n\n", true},
      {"a: 1", true},
      {"[1, 2]", true},
      {"!foo x", true},
      {"!foo [1]", true},
      {"! 12", true},
      {"a: &x 1\nb: *x", true},
      {"1: a\n'1': b", true},
      {"1: a\n1.0: b", true},
      {"? [1]\n: a\n? [2]\n: b", true},
      {"<<: {a: 1}", true},
      {"%YAML 1.2\n---\na: 1", true},
      {"---\na: 1\n...\n", true},
      {"!!float 1", true},
      {nested(128), true},
      {"a: &x " + nested(100) + "\nc: " + std::string(27, '[') + "*x" + std::string(27, ']'), true},

      {"a: b: c", false},
      {"[", false},
      {"a: 1\na: 2", false},
      {"1: a\n0x1: b", false},
      {"? [1]\n: a\n? [1]\n: b", false},
      {"b: &x 1\n? *x\n: 2\n? 1\n: 3", false},
      {"*x", false},
      {"a: 1\n---\nb: 2", false},
      {"---\n---\n", false},
      {"%YAML 2.0\n--- a", false},
      {"!!int abc", false},
      {"!!bool yes", false},
      {"!!null x", false},
      {"!!float 0x10", false},
      {"18446744073709551616", false},
      {"-9223372036854775809", false},
      {"[0x100000000000000000000000000000000]", true},  // beyond 128 bits: a string
      {"\x01", false},
      {nested(129), false},
      {laughs(), false},
  };
  // The case's text is streamed on failure so the failing input is named.
  for (const auto& c : cases) EXPECT_EQ(is_valid(c.text), c.valid) << c.text;
}

// Keys [x, y] that all share one structural hash: the hash of a mapping key
// is an unseeded mix that anyone can invert, so for every x there is a y that
// lands on a chosen value. A document made of such keys once turned the
// duplicate-key check into a scan of one ever-growing bucket.
std::vector<std::pair<uint64_t, uint64_t>> colliding_pairs(int count) {
  // Folds v into the running hash h. unmix reverses it for a fixed h: XOR with h and adding or
  // subtracting terms that depend only on h can both be undone modulo 2^64.
  const auto mix = [](uint64_t h, uint64_t v) {
    return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  };
  const auto unmix = [](uint64_t h, uint64_t target) {  // the v with mix(h, v) == target
    return (target ^ h) - 0x9e3779b97f4a7c15ULL - (h << 6) - (h >> 2);
  };
  // The model starts each node from mix(0, tag), using 2 for an integer scalar and 1 + 100 for a
  // sequence. The keys collide only if these seeds agree with the hash being reproduced.
  const uint64_t unsigned_kind = mix(0, 2);  // an integer scalar
  const uint64_t sequence_kind = mix(0, 1 + 100);
  const uint64_t target = 0x0123456789abcdefULL;
  std::vector<std::pair<uint64_t, uint64_t>> out;
  // after_x is the state once the sequence tag and element x are mixed in. The inner unmix finds
  // the element hash that takes after_x to target, and the outer one finds the integer y with that
  // hash, so every key [x, y] ends on target.
  for (uint64_t x = 1; out.size() < static_cast<size_t>(count); ++x) {
    const uint64_t after_x = mix(sequence_kind, mix(unsigned_kind, x));
    out.emplace_back(x, unmix(unsigned_kind, unmix(after_x, target)));
  }
  return out;
}

// The mapping gets 20000 distinct keys with one shared hash in the model above. If equal hashes
// were taken as equal keys, the first check would already fail.
TEST(YamlIsValid, KeysWithCollidingHashesAreStillComparedExactly) {
  const auto pairs = colliding_pairs(20000);
  // Each pair becomes an explicit "?" key written as a flow sequence, with 0 as its value.
  std::string text;
  for (const auto& [x, y] : pairs)
    text += "? [" + std::to_string(x) + ", " + std::to_string(y) + "]\n: 0\n";
  EXPECT_TRUE(is_valid(text));
  // The same first element with another second one is a different key.
  EXPECT_TRUE(is_valid(text + "? [" + std::to_string(pairs[0].first) + ", 0]\n: 0\n"));
  // A key repeated anywhere among them is found.
  const auto& [x, y] = pairs[pairs.size() / 2];
  // The repeated key's value is 1, not 0, so the refusal comes from the key alone.
  EXPECT_FALSE(is_valid(text + "? [" + std::to_string(x) + ", " + std::to_string(y) + "]\n: 1\n"));
}

TEST(YamlUnmarshal, Values) {
  const struct {
    std::string text;
    const char* json_text;
  } cases[] = {
      {"", "null"},
      {"a: 1", R"({"a":1})"},
      {"1: x", R"({"1":"x"})"},
      {"true: 1\n~: 2\nnull: 3\n0x1: 4", R"({"0x1":4,"null":3,"true":1,"~":2})"},
      {"a: 1\na: 2", R"({"a":2})"},
      {"1: a\n'1': b", R"({"1":"b"})"},
      {"- 0x1F\n- 017", R"([31,"017"])"},
      {"yes", R"("yes")"},
      {"'123'", R"("123")"},
      {"\"true\"", R"("true")"},
      {".inf", "null"},
      {"1e400", R"("1e400")"},
      {"a: &x 1\nb: *x", R"({"a":1,"b":1})"},
      {"a: &x {k: [1]}\nb: *x", R"({"a":{"k":[1]},"b":{"k":[1]}})"},
      {"<<: {a: 1}", R"({"<<":{"a":1}})"},
      {"|\n  a\n  b\n", R"("a\nb\n")"},
      {">\n  a\n  b\n", R"("a b\n")"},
      {"x: |-\n  keep\n", R"({"x":"keep"})"},
      // Plain scalar resolution.
      {"[~, null, Null, NULL, nULL, '']", R"([null,null,null,null,"nULL",""])"},
      {"[true, True, TRUE, false, False, FALSE, tRue, on, no]",
       R"([true,true,true,false,false,false,"tRue","on","no"])"},
      {"[0, -0, +5, -5, 0o17, 0b101, -0x10, 0X10, 0xG, 1_000]",
       R"([0,0,5,-5,15,5,-16,"0X10","0xG","1_000"])"},
      {"[007, -007, +00, 00.5]", R"(["007","-007","+00",0.5])"},
      {"[9223372036854775807, -9223372036854775808, 18446744073709551615]",
       R"([9223372036854775807,-9223372036854775808,18446744073709551615])"},
      {"1000000000000000000000000000000000000000", "1e+39"},
      {"[1.5, 1e3, .5, 5., -2.5E-1, +1.0]", R"([1.5,1000.0,0.5,5.0,-0.25,1.0])"},
      {"[.inf, -.Inf, +.INF, .nan, .NaN, inf, nan, ., 1e, e3]",
       R"([null,null,null,null,null,"inf","nan",".","1e","e3"])"},
      // Tags.
      {"[!!str 1, !!float 1, !!int '0x10', !!null '', !!bool 'true', !!binary abc]",
       R"(["1",1.0,16,null,true,"abc"])"},
      {"!<tag:example.com,2000:x> 12", R"("12")"},
      {"!!str [1]", "[1]"},
  };
  for (const auto& c : cases) {
    auto got = unmarshal(c.text);
    // ASSERT stops at the first failing case and reports its text and the reader's message.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->dump(), json::parse(c.json_text).dump()) << c.text;
  }
}

// Positions are 1-based lines and columns, and errors inside collections are prefixed with their
// path, such as a.b[0] or [0][1]. "&a [*a]" fails because an anchor cannot be named inside its own
// value. In the 28-bracket case the depth is 100 + 28 + the top mapping = 129, and *x sits at
// column 3 + 28 + 1 = 32.
TEST(YamlUnmarshal, ErrorTexts) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"a: b: c", "mapping values are not allowed in this context at line 1 column 5"},
      {"[", "did not find expected node content at line 2 column 1, while parsing a flow node"},
      {"a: 'x",
       "found unexpected end of stream at line 1 column 6, while scanning a quoted scalar at line "
       "1 column 4"},
      {"a:\n  - b\n  c: d",
       "did not find expected '-' indicator at line 3 column 3, while parsing a block collection "
       "at line 2 column 3"},
      {"\x01", "control characters are not allowed at position 0"},
      {"%YAML 2.0\n--- a", "found incompatible YAML document at line 1 column 1"},
      {"a: 1\n---\nb: 2",
       "deserializing from YAML containing more than one document is not supported"},
      {"*x", "unknown anchor at line 1 column 1"},
      {"a: *x\nb: &x 1", "unknown anchor at line 1 column 4"},
      {"&a [*a]", "unknown anchor at line 1 column 5"},
      {"!!int abc", "invalid value: string \"abc\", expected an integer at line 1 column 1"},
      {"!!float 1e400", "invalid value: string \"1e400\", expected a float at line 1 column 1"},
      {"!!bool yes", "invalid value: string \"yes\", expected a boolean at line 1 column 1"},
      {"!!null 0", "invalid value: string \"0\", expected null at line 1 column 1"},
      {"a:\n  b:\n  - !!bool x",
       "a.b[0]: invalid value: string \"x\", expected a boolean at line 3 column 5"},
      {"- [1, !foo x]",
       "[0][1]: invalid type: enum, expected any valid JSON value at line 1 column 7"},
      {"!foo x", "invalid type: enum, expected any valid JSON value at line 1 column 1"},
      {"! x", "invalid type: enum, expected any valid JSON value at line 1 column 1"},
      {"18446744073709551616",
       "invalid type: integer 18446744073709551616, expected any valid JSON value at line 1 column "
       "1"},
      {"k: -0x8000000000000001",
       "k: invalid type: integer -9223372036854775809, expected any valid JSON value at line 1 "
       "column 4"},
      {"? [1]\n: 2", "invalid type: sequence, expected a string at line 1 column 3"},
      {"? {a: 1}\n: 2", "invalid type: map, expected a string at line 1 column 3"},
      {nested(129), "recursion limit exceeded at line 1 column 129"},
      // An alias counts with the nesting of its anchor's value.
      {"a: &x " + nested(100) + "\nc: " + std::string(28, '[') + "*x" + std::string(28, ']'),
       "recursion limit exceeded at line 2 column 32"},
      {laughs(), "repetition limit exceeded"},
  };
  for (const auto& c : cases) {
    auto got = unmarshal(c.text);
    // got->dump() is evaluated only when the assertion fails, that is, only when got holds a
    // value.
    ASSERT_FALSE(got.has_value()) << c.text << " gave " << got->dump();
    EXPECT_EQ(got.error().message(), c.message) << c.text;
  }
}

// Aliases may be expanded 100 times per parse event of the document.
TEST(YamlUnmarshal, RepetitionLimitCountsExpansions) {
  // One anchored item x followed by the given number of "- *x" items.
  auto doc = [](int aliases) {
    std::string text = "- &x 1\n";
    for (int i = 0; i < aliases; ++i) text += "- *x\n";
    return text;
  };
  // n aliases and 3 other events: allowed while n <= 100 * (n + 3).
  EXPECT_TRUE(unmarshal(doc(500)).has_value());
  // One anchor whose nine expansions each replay nine nested ones.
  const std::string nested_laughs =
      "a: &a [x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
      "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c]\n";
  // d holds 9^3 = 729 copies of x, reached as d[8][8][8][0]. Adding e, which names d nine times,
  // would give 9^4 = 6561 and is refused.
  auto ok = unmarshal(nested_laughs);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ((*ok)["d"][8][8][8][0], "x");
  auto too_many = unmarshal(nested_laughs + "e: [*d, *d, *d, *d, *d, *d, *d, *d, *d]\n");
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().message(), "repetition limit exceeded");
}

// A large anchor named many times stays within the expansion count but
// would materialise far more than the text holds.
TEST(YamlUnmarshal, AliasMaterialisationIsBounded) {
  // a holds 20000 zeros and b names a 20000 times, which would materialise 4e8 values. The
  // expected refusal shows that copied size is bounded as well as alias count, and the last check
  // shows that is_valid is not held to that bound.
  std::string text = "a: &a [";
  for (int i = 0; i < 20000; ++i) text += i ? ",0" : "0";
  text += "]\nb: [";
  for (int i = 0; i < 20000; ++i) text += i ? ",*a" : "*a";
  text += "]\n";
  auto got = unmarshal(text);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "repetition limit exceeded");
  EXPECT_TRUE(is_valid(text));
}

// A text that does not parse records a test failure and yields a null Value, so the caller's later
// comparison still runs and shows the mismatch.
Value from_text(const std::string& json_text) {
  auto v = Value::from_json_text(json_text);
  EXPECT_TRUE(v.has_value()) << json_text;
  return v ? *v : Value{};
}

// Member order from the text is kept, and the output must match exactly. Strings that would read
// back as another type are single-quoted, while yes stays plain. Multi-line strings use literal
// style, with the chomping indicator chosen by the trailing line feeds. A 129-character key takes
// the explicit "?" form, and the 601-character line is not folded. 1e15 prints as
// 1000000000000000.0 but 1e16 stays 1e16.
TEST(YamlMarshal, Table) {
  const std::string long_line(300, 'w');
  const std::string long_key(129, 'k');
  const struct {
    std::string json_text;
    std::string yaml;
  } cases[] = {
      {R"({"a":1})", "a: 1\n"},
      {R"(["x","y"])", "- x\n- y\n"},
      {R"("abc")", "abc\n"},
      {"{}", "{}\n"},
      {"[]", "[]\n"},
      {"null", "null\n"},
      {"true", "true\n"},
      {R"({"a":["x"]})", "a:\n- x\n"},
      {R"({"a":{"b":1}})", "a:\n  b: 1\n"},
      {R"([["x"]])", "- - x\n"},
      {R"([{"a":1,"b":[]}])", "- a: 1\n  b: []\n"},
      {R"({"b":1,"a":2})", "b: 1\na: 2\n"},
      // Strings that would read back as something else are single-quoted.
      {R"(["123","true","null","","~","1.5","0x10",".inf","007","-1","1e400"])",
       "- '123'\n- 'true'\n- 'null'\n- ''\n- '~'\n- '1.5'\n- '0x10'\n- '.inf'\n- '007'\n- '-1'\n- "
       "1e400\n"},
      {R"(["yes","a: b","- x"," lead","h\u00e9llo","\u0001"])",
       "- yes\n- 'a: b'\n- '- x'\n- ' lead'\n- h\xC3\xA9llo\n- \"\\x01\"\n"},
      {R"("a\nb")", "|-\n  a\n  b\n"},
      {R"({"k":"a\nb\n"})", "k: |\n  a\n  b\n"},
      // Only a text ending in two or more line feeds ends the document with "...".
      {R"("a\nb\n\n")", "|+\n  a\n  b\n\n...\n"},
      {R"({"a\nb":1})", "? |-\n  a\n  b\n: 1\n"},
      {"\"" + long_line + " " + long_line + "\"", long_line + " " + long_line + "\n"},
      {"{\"" + long_key + "\":1}", "? " + long_key + "\n: 1\n"},
      // Numbers.
      {"[1.0,100,2.5,1e20,-0.0,1e-7,0.0001,1e15,1e16,123456.789,-1,18446744073709551615]",
       "- 1.0\n- 100\n- 2.5\n- 1e20\n- -0.0\n- 1e-7\n- 0.0001\n- 1000000000000000.0\n- 1e16\n- "
       "123456.789\n"
       "- -1\n- 18446744073709551615\n"},
  };
  for (const auto& c : cases) {
    auto got = marshal(from_text(c.json_text));
    ASSERT_TRUE(got.has_value()) << c.json_text << ": " << got.error().message();
    EXPECT_EQ(*got, c.yaml) << c.json_text;
  }
}

TEST(YamlMarshal, NonFiniteFloats) {
  // JSON text cannot hold infinities or NaN, so each Value is built by hand with kind kFloat.
  for (const auto& [v, text] : {std::pair{HUGE_VAL, ".inf\n"}, std::pair{-HUGE_VAL, "-.inf\n"},
                                std::pair{std::nan(""), ".nan\n"}}) {
    Value value;
    value.kind = Value::Kind::kFloat;
    value.float_value = v;
    EXPECT_EQ(marshal(value).value(), text);
  }
}

// Each text goes through from_text, marshal and unmarshal. Comparing sorted dumps checks values
// and number types but not member order.
TEST(YamlMarshal, RoundTrips) {
  for (
      const char* json_text : {
          R"({"a":[1,-2,2.5,"x",null,true,{"b":"c"}],"d":{}})",
          R"(["", "007", "yes", "0x10", "a\nb", "a\nb\n", "a\nb\n\n", " lead", "trail ", "#x", "x #y"])",
          R"({"1":1,"true":"false","~":"null","a\nb":["\u0001","\u00e9","\t"]})",
          R"([1e300,-1.5e-300,0.1,18446744073709551615,-9223372036854775808])",
          R"([[[[]]],[{}],{"k":[[1],[2]]}])",
      }) {
    const json original = json::parse(json_text);
    auto text = marshal(from_text(json_text));
    ASSERT_TRUE(text.has_value()) << json_text;
    auto back = unmarshal(*text);
    ASSERT_TRUE(back.has_value()) << *text << ": " << back.error().message();
    EXPECT_EQ(back->dump(), original.dump()) << *text;
  }
}

// Arguments arrive as JSON texts: unmarshal and is_valid take a JSON string, and marshal takes any
// value. A repeated member or a non-string argument gives "failed to convert first argument", and
// no argument at all gives "invalid arguments".
TEST(YamlAdapter, ArgumentsAndResults) {
  EXPECT_EQ(call<&unmarshal>({R"("a: 1\nb: [x, 2.5]")"}), R"({"a":1,"b":["x",2.5]})");
  EXPECT_EQ(call<&unmarshal>({R"("a: b: c")"}),
            "mapping values are not allowed in this context at line 1 column 5");
  EXPECT_EQ(call<&is_valid>({R"("a: 1\na: 2")"}), "false");
  EXPECT_EQ(call<&is_valid>({R"("[1, 2]")"}), "true");
  EXPECT_EQ(call<&marshal>({R"({"a":[1,"1"]})"}), R"("a:\n- 1\n- '1'\n")");
  // The argument's member order is kept, and a repeated member is refused.
  EXPECT_EQ(call<&marshal>({R"({"b":1,"a":{"d":2,"c":3}})"}), R"("b: 1\na:\n  d: 2\n  c: 3\n")");
  EXPECT_EQ(call<&marshal>({R"({"a":1,"a":2})"}), "failed to convert first argument");
  EXPECT_EQ(call<&is_valid>({"1"}), "failed to convert first argument");
  EXPECT_EQ(call<&marshal>({}), "invalid arguments");
}

TEST(YamlValue, FromJsonText) {
  // Order follows the text (b before a, y before x), and true, -1 and 1.5 show that negatives read
  // as kSigned and fractions as kFloat.
  auto v = Value::from_json_text(R"({"b":1,"a":{"y":[true,-1,1.5],"x":"s"}})");
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->kind, Value::Kind::kMapping);
  ASSERT_EQ(v->mapping.size(), 2u);
  EXPECT_EQ(v->mapping[0].first, "b");
  EXPECT_EQ(v->mapping[0].second.kind, Value::Kind::kUnsigned);
  EXPECT_EQ(v->mapping[1].first, "a");
  const Value& a = v->mapping[1].second;
  EXPECT_EQ(a.mapping[0].first, "y");
  EXPECT_EQ(a.mapping[0].second.sequence[1].kind, Value::Kind::kSigned);
  EXPECT_EQ(a.mapping[0].second.sequence[2].kind, Value::Kind::kFloat);

  auto dup = Value::from_json_text(R"({"a":1,"b":{"c":1,"c":2}})");
  ASSERT_FALSE(dup.has_value());
  // rfind starting at position 0 checks only that the message begins with the prefix.
  EXPECT_EQ(dup.error().message().rfind("duplicate entry ", 0), 0u) << dup.error().message();
  // The same name in different objects is no duplicate.
  EXPECT_TRUE(Value::from_json_text(R"({"a":{"a":1},"b":{"a":2}})").has_value());

  // Unclosed input, content after the value and depth 257 are refused, and depth 256 is the
  // deepest accepted.
  EXPECT_FALSE(Value::from_json_text("{").has_value());
  EXPECT_FALSE(Value::from_json_text("1 2").has_value());
  EXPECT_FALSE(Value::from_json_text(nested(257)).has_value());
  EXPECT_TRUE(Value::from_json_text(nested(256)).has_value());
}

TEST(YamlValue, FromParsedJson) {
  // nlohmann has already parsed this text, and with a single member per object no order is lost.
  auto v = Value::from_json(json::parse(R"({"b":[1,-1,0.5,"s",null,false]})"));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(marshal(*v).value(), "b:\n- 1\n- -1\n- 0.5\n- s\n- null\n- false\n");
  // nested(600) parses with nlohmann but from_json refuses it, so this path also limits depth.
  EXPECT_FALSE(Value::from_json(json::parse(nested(600))).has_value());
}

}  // namespace
}  // namespace virelantix::opawasm::builtins::impls::yaml
