/*
 * Tests for the JSON built-ins: applying JSON Patch documents, `json.marshal_with_options`,
 * `json.match_schema` and `json.verify_schema`. Most tests are tables. Each row is either run
 * directly (`PatchDocument::from_json` followed by `patch`) or run through
 * `test_support::call_json`, which converts string arguments the way the runtime's adapter does;
 * `call` then reduces the outcome to one string. One test drives a `DefaultContext` by hand,
 * calling `evaluation_start` first, to show how its `object_cache` keeps compiled schemas within
 * one evaluation. Others check limits: copy doubling, nesting depth, reference recursion, a 1 MiB
 * thread stack and a backtracking-prone pattern.
 */
#include "opawasm/builtins/impls/json.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "opawasm/builtins/impls/json_call_test_util.h"

namespace virelantix::opawasm::builtins::impls::json {
namespace {

// One call through the runtime's adapter, as a compiled policy makes it.
template <auto F>
std::string call(std::vector<std::string_view> args) {
  // `outcome` folds success and failure into a single string, either the result's JSON text or the
  // error message, so the tables compare both kinds of outcome with one `EXPECT_EQ`.
  return test_support::outcome(test_support::call_json<F>(std::move(args)));
}

using nlohmann::json;

// Parses the patch text as the runtime's adapter would and applies it.
Result<json> apply_text(const std::string& doc, const std::string& patch_text) {
  // `json::parse` throws on malformed text, so every patch text given here must be well-formed
  // JSON. Only shape errors come back through `from_json`'s result.
  auto patch_doc = PatchDocument::from_json(json::parse(patch_text));
  // A shape error is passed through untouched, without the "cannot apply patch operation" prefix
  // that the Table asserts for failures. So every failing Table row must still hold a patch
  // document of valid shape.
  if (!patch_doc) return tl::unexpected(patch_doc.error());
  // The document is parsed afresh on each call. The operations are moved out of the checked
  // `PatchDocument` into `patch`.
  return patch(json::parse(doc), std::move(*patch_doc));
}

// One table row: a name shown when an assertion fails, the document text, the patch text, and the
// expected result text.
struct PatchCase {
  const char* name;
  const char* doc;
  const char* patch;
  const char* expected;  // nullptr: the patch cannot be applied
};

// Each row applies its patch to its document and checks either the exact result or that the patch
// is refused with the standard prefix.
TEST(JsonPatch, Table) {
  // Worth noting among the rows: array indices accept no leading zero, no sign and no value beyond
  // the length, and "-" is allowed only when adding. Moving a value into its own child is refused,
  // while copying into its own child is not. The test operation treats 1 and 1.0 as different but
  // 1e0 and 1.0 as equal. A failure anywhere discards the whole result, with no partial document.
  const PatchCase cases[] = {
      // Worked examples in the style of the JSON Patch standard's appendix.
      {"add member", R"({"foo":"bar"})", R"([{"op":"add","path":"/baz","value":"qux"}])",
       R"({"baz":"qux","foo":"bar"})"},
      {"add array element", R"({"foo":["bar","baz"]})",
       R"([{"op":"add","path":"/foo/1","value":"qux"}])", R"({"foo":["bar","qux","baz"]})"},
      {"remove member", R"({"baz":"qux","foo":"bar"})", R"([{"op":"remove","path":"/baz"}])",
       R"({"foo":"bar"})"},
      {"remove array element", R"({"foo":["bar","qux","baz"]})",
       R"([{"op":"remove","path":"/foo/1"}])", R"({"foo":["bar","baz"]})"},
      {"replace", R"({"baz":"qux","foo":"bar"})",
       R"([{"op":"replace","path":"/baz","value":"boo"}])", R"({"baz":"boo","foo":"bar"})"},
      {"move member", R"({"foo":{"bar":"baz","waldo":"fred"},"qux":{"corge":"grault"}})",
       R"([{"op":"move","from":"/foo/waldo","path":"/qux/thud"}])",
       R"({"foo":{"bar":"baz"},"qux":{"corge":"grault","thud":"fred"}})"},
      {"move array element", R"({"foo":["all","grass","cows","eat"]})",
       R"([{"op":"move","from":"/foo/1","path":"/foo/3"}])",
       R"({"foo":["all","cows","eat","grass"]})"},
      {"tests pass", R"({"baz":"qux","foo":["a",2,"c"]})",
       R"([{"op":"test","path":"/baz","value":"qux"},{"op":"test","path":"/foo/1","value":2}])",
       R"({"baz":"qux","foo":["a",2,"c"]})"},
      {"test fails", R"({"baz":"qux"})", R"([{"op":"test","path":"/baz","value":"bar"}])", nullptr},
      {"add nested object", R"({"foo":"bar"})",
       R"([{"op":"add","path":"/child","value":{"grandchild":{}}}])",
       R"({"foo":"bar","child":{"grandchild":{}}})"},
      {"unknown members ignored", R"({"foo":"bar"})",
       R"([{"op":"add","path":"/baz","value":"qux","xyz":123,"comment":"c"}])",
       R"({"foo":"bar","baz":"qux"})"},
      {"add below missing parent", R"({"foo":"bar"})",
       R"([{"op":"add","path":"/baz/bat","value":"qux"}])", nullptr},
      {"escapes ~01 to ~1", R"({"/":9,"~1":10})", R"([{"op":"test","path":"/~01","value":10}])",
       R"({"/":9,"~1":10})"},
      {"escape ~1 to /", R"({"/":9,"~1":10})", R"([{"op":"test","path":"/~1","value":9}])",
       R"({"/":9,"~1":10})"},
      {"string is not number", R"({"/":9,"~1":10})",
       R"([{"op":"test","path":"/~01","value":"10"}])", nullptr},
      {"append array value", R"({"foo":["bar"]})",
       R"([{"op":"add","path":"/foo/-","value":["abc","def"]}])",
       R"({"foo":["bar",["abc","def"]]})"},

      // Whole-document and member cases.
      {"add b", R"({"a":1})", R"([{"op":"add","path":"/b","value":2}])", R"({"a":1,"b":2})"},
      {"add replaces member", R"({"a":1})", R"([{"op":"add","path":"/a","value":null}])",
       R"({"a":null})"},
      {"remove a", R"({"a":1})", R"([{"op":"remove","path":"/a"}])", R"({})"},
      {"replace whole", R"({"a":1})", R"([{"op":"replace","path":"","value":5}])", "5"},
      {"add whole", R"({"a":1})", R"([{"op":"add","path":"","value":[1]}])", "[1]"},
      {"remove whole", R"({"a":1})", R"([{"op":"remove","path":""}])", nullptr},
      {"replace missing", R"({"a":1})", R"([{"op":"replace","path":"/b","value":5}])", nullptr},
      {"remove missing", R"({"a":1})", R"([{"op":"remove","path":"/b"}])", nullptr},
      {"pointer without slash", R"({"a":1})", R"([{"op":"add","path":"a","value":5}])", nullptr},
      {"empty member name", R"({"a":1})", R"([{"op":"add","path":"/","value":5}])",
       R"({"":5,"a":1})"},
      {"empty patch", R"({"a":[1,{"b":2}]})", "[]", R"({"a":[1,{"b":2}]})"},
      {"scalar parent", R"({"a":1})", R"([{"op":"add","path":"/a/b","value":5}])", nullptr},

      // Array positions.
      {"append with -", R"({"a":[1,2]})", R"([{"op":"add","path":"/a/-","value":3}])",
       R"({"a":[1,2,3]})"},
      {"insert at length", R"({"a":[1,2]})", R"([{"op":"add","path":"/a/2","value":3}])",
       R"({"a":[1,2,3]})"},
      {"insert at front", R"({"a":[1,2]})", R"([{"op":"add","path":"/a/0","value":3}])",
       R"({"a":[3,1,2]})"},
      {"insert past length", R"({"a":[1,2]})", R"([{"op":"add","path":"/a/3","value":3}])",
       nullptr},
      {"leading zero index", R"({"a":[1,2]})", R"([{"op":"add","path":"/a/01","value":3}])",
       nullptr},
      {"signed index", R"({"a":[1,2]})", R"([{"op":"add","path":"/a/+1","value":3}])", nullptr},
      {"huge index", R"({"a":[1,2]})",
       R"([{"op":"add","path":"/a/99999999999999999999999","value":3}])", nullptr},
      {"remove with -", R"({"a":[1,2]})", R"([{"op":"remove","path":"/a/-"}])", nullptr},
      {"remove past end", R"({"a":[1,2]})", R"([{"op":"remove","path":"/a/2"}])", nullptr},
      {"replace element", R"({"a":[1,2]})", R"([{"op":"replace","path":"/a/1","value":9}])",
       R"({"a":[1,9]})"},
      {"test past end", R"({"a":[]})", R"([{"op":"test","path":"/a/0","value":null}])", nullptr},

      // Move and copy.
      {"move renames", R"({"a":1})", R"([{"op":"move","from":"/a","path":"/b"}])", R"({"b":1})"},
      {"move into itself", R"({"a":{"c":1}})", R"([{"op":"move","from":"/a","path":"/a/b"}])",
       nullptr},
      {"move root into itself", R"({"a":1})", R"([{"op":"move","from":"","path":"/b"}])", nullptr},
      {"move to sibling prefix", R"({"a":1})", R"([{"op":"move","from":"/a","path":"/ab"}])",
       R"({"ab":1})"},
      {"move onto itself", R"({"a":[1,2,3]})", R"([{"op":"move","from":"/a/1","path":"/a/1"}])",
       R"({"a":[1,2,3]})"},
      {"move missing", R"({"a":1})", R"([{"op":"move","from":"/x","path":"/b"}])", nullptr},
      {"move from -", R"({"a":[1]})", R"([{"op":"move","from":"/a/-","path":"/b"}])", nullptr},
      {"copy", R"({"a":{"x":[1]}})", R"([{"op":"copy","from":"/a","path":"/b"}])",
       R"({"a":{"x":[1]},"b":{"x":[1]}})"},
      {"copy into itself", R"({"a":{"x":1}})", R"([{"op":"copy","from":"/a","path":"/a/y"}])",
       R"({"a":{"x":1,"y":{"x":1}}})"},
      {"copy missing", R"({"a":1})", R"([{"op":"copy","from":"/x","path":"/b"}])", nullptr},

      // Test equality: kinds of numbers, member order, nesting.
      {"1.0 is not 1", R"({"a":1})", R"([{"op":"test","path":"/a","value":1.0}])", nullptr},
      {"1 is 1", R"({"a":1})", R"([{"op":"test","path":"/a","value":1}])", R"({"a":1})"},
      {"-1 is -1", R"({"a":-1})", R"([{"op":"test","path":"/a","value":-1}])", R"({"a":-1})"},
      {"1.5 is 1.5", R"({"a":1.5})", R"([{"op":"test","path":"/a","value":1.5}])", R"({"a":1.5})"},
      {"1e0 is 1.0", R"({"a":1.0})", R"([{"op":"test","path":"/a","value":1e0}])", R"({"a":1.0})"},
      {"object order", R"({"a":{"x":1,"y":[true,null]}})",
       R"([{"op":"test","path":"/a","value":{"y":[true,null],"x":1}}])",
       R"({"a":{"x":1,"y":[true,null]}})"},
      {"nested kinds differ", R"({"a":{"x":[1]}})",
       R"([{"op":"test","path":"/a","value":{"x":[1.0]}}])", nullptr},
      {"array order counts", R"({"a":[1,2]})", R"([{"op":"test","path":"/a","value":[2,1]}])",
       nullptr},
      {"null vs missing", R"({"a":null})", R"([{"op":"test","path":"/a","value":null}])",
       R"({"a":null})"},
      {"test whole", R"([1])", R"([{"op":"test","path":"","value":[1]}])", "[1]"},

      // Order of application: a later failure discards earlier changes.
      {"second fails", R"({"a":1})",
       R"([{"op":"add","path":"/b","value":2},{"op":"remove","path":"/zzz"}])", nullptr},
      {"sequence", R"({"a":[]})",
       R"([{"op":"add","path":"/a/-","value":1},{"op":"add","path":"/a/-","value":2},
           {"op":"move","from":"/a/0","path":"/a/-"},{"op":"test","path":"/a","value":[2,1]}])",
       R"({"a":[2,1]})"},
  };
  // Rows are checked in order. An `ASSERT` stops the whole loop at the first broken row.
  for (const auto& c : cases) {
    auto got = apply_text(c.doc, c.patch);
    if (c.expected == nullptr) {
      // The streamed message is built only when the assertion fails, that is when `got` does hold
      // a value, so dereferencing it there is valid.
      ASSERT_FALSE(got.has_value()) << c.name << ": got " << got->dump();
      // `rfind(prefix, 0)` can match only at position 0, so it yields 0 exactly when the message
      // starts with the prefix and npos otherwise.
      EXPECT_EQ(got.error().message().rfind("cannot apply patch operation ", 0), 0u) << c.name;
    } else {
      // `error()` is read only when the assertion fails, which is when `got` holds an error.
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      // Both sides are dumped from parsed values, so spacing and member order don't matter. The
      // default `nlohmann::json` object type keeps members sorted, so `{"foo","baz"}` and
      // `{"baz","foo"}` dump alike.
      EXPECT_EQ(got->dump(), json::parse(c.expected).dump()) << c.name;
    }
  }
}

// Operation indices count from zero: the remove is the second operation, so it is named as
// operation 1 together with its op name. The inner reason is kept as `cause()` and also repeated
// after the colon in the outer message.
TEST(JsonPatch, FailureNamesTheOperation) {
  auto got = apply_text(R"({"a":1})",
                        R"([{"op":"add","path":"/b","value":2},{"op":"remove","path":"/zzz"}])");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "cannot apply patch operation 1 (remove): path \"/zzz\" does not exist");
  ASSERT_NE(got.error().cause(), nullptr);
  EXPECT_EQ(got.error().cause()->message(), "path \"/zzz\" does not exist");
}

// Through the adapter, a patch failure keeps its full message. A patch text of the wrong shape
// (the case-sensitive "Add", a missing path, an object instead of an array) fails earlier, while
// the second argument is converted, and only the generic conversion message comes out. A missing
// argument gives "invalid arguments". The `"5"` row shows that a scalar document is accepted.
TEST(JsonPatchAdapter, ArgumentsAndResults) {
  EXPECT_EQ(call<&patch>({R"({"a":1})", R"([{"op":"add","path":"/b","value":2}])"}),
            R"({"a":1,"b":2})");
  EXPECT_EQ(call<&patch>({"5", "[]"}), "5");
  EXPECT_EQ(call<&patch>({R"({"a":1})", R"([{"op":"test","path":"/a","value":1.0}])"}),
            "cannot apply patch operation 0 (test): the value at \"/a\" differs");
  EXPECT_EQ(call<&patch>({R"({"a":1})", R"([{"op":"Add","path":"/b","value":2}])"}),
            "failed to convert second argument");
  EXPECT_EQ(call<&patch>({R"({"a":1})", R"([{"op":"add","value":2}])"}),
            "failed to convert second argument");
  EXPECT_EQ(call<&patch>({R"({"a":1})", R"({"op":"add"})"}), "failed to convert second argument");
  EXPECT_EQ(call<&patch>({R"({"a":1})"}), "invalid arguments");
}

// The messages show the order in which shape checks run: the document must be an array, each
// element an object, then `op` must be present and be a string. Op names are case-sensitive. Each
// op then needs its own fields: value for add, test and replace, and from for move and copy. The
// last row shows that one bad operation rejects the whole document, even after a valid one.
TEST(JsonPatchDocument, RejectedShapes) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"op":"add"})", "invalid type: a patch document must be an array"},
      {R"([1])", "invalid type: a patch operation must be an object"},
      {R"([{"path":"/a"}])", "missing field \"op\""},
      {R"([{"op":1,"path":"/a"}])", "invalid type: \"op\" must be a string"},
      {R"([{"op":"Add","path":"/a","value":1}])",
       "unknown variant \"Add\", expected one of \"add\", \"remove\", \"replace\", \"move\", "
       "\"copy\", \"test\""},
      {R"([{"op":"add","value":1}])", "missing field \"path\""},
      {R"([{"op":"add","path":"/a"}])", "missing field \"value\""},
      {R"([{"op":"test","path":"/a"}])", "missing field \"value\""},
      {R"([{"op":"replace","path":"/a"}])", "missing field \"value\""},
      {R"([{"op":"move","path":"/a"}])", "missing field \"from\""},
      {R"([{"op":"copy","path":"/a","from":7}])", "invalid type: \"from\" must be a string"},
      {R"([{"op":"remove","path":null}])", "invalid type: \"path\" must be a string"},
      {R"([{"op":"remove","path":"/a"},{"op":"nope","path":"/a"}])",
       "unknown variant \"nope\", expected one of \"add\", \"remove\", \"replace\", \"move\", "
       "\"copy\", \"test\""},
  };
  for (const auto& c : cases) {
    // Each text parses as JSON; only the shape is wrong.
    auto got = PatchDocument::from_json(json::parse(c.text));
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(), c.message) << c.text;
  }
}

// A member that an op does not use, such as value on copy, is ignored rather than refused. An
// empty path is kept as the whole-document pointer. An explicit `"value": null` counts as present,
// unlike the missing value refused above.
TEST(JsonPatchDocument, ReadsMembers) {
  auto got = PatchDocument::from_json(json::parse(
      R"([{"op":"copy","from":"/x","path":"/y","value":3},{"op":"test","path":"","value":null}])"));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->operations.size(), 2u);
  EXPECT_EQ(got->operations[0].op, PatchOperation::Op::kCopy);
  EXPECT_EQ(got->operations[0].from, "/x");
  EXPECT_EQ(got->operations[0].path, "/y");
  EXPECT_EQ(got->operations[1].op, PatchOperation::Op::kTest);
  EXPECT_TRUE(got->operations[1].value.is_null());
}

// Each copy of the whole document into itself doubles it; the patch must be
// refused long before memory runs out.
TEST(JsonPatch, DoublingCopiesAreRefused) {
  // Builds 40 operations, each copying the whole document (from "") and appending it to the root
  // array (path "/-"). Starting from [1], the array gains one element per step while its total
  // number of values doubles: [1], then [1,[1]], then [1,[1],[1,[1]]], and so on. Forty steps
  // would reach about 2^40 values.
  std::string ops = "[";
  // The ternary puts a comma before every operation except the first, keeping the array text
  // valid.
  for (int i = 0; i < 40; ++i)
    ops += std::string(i ? "," : "") + R"({"op":"copy","from":"","path":"/-"})";
  ops += "]";
  auto got = apply_text("[1]", ops);
  ASSERT_FALSE(got.has_value());
  // Searched anywhere in the message, not only at its start, so the message may carry a prefix
  // such as the operation it stopped at.
  EXPECT_NE(got.error().message().find("the patch copies too many values"), std::string::npos)
      << got.error().message();
}

// A value nested 600 arrays deep is added under /a. The message must match exactly, with no
// "cannot apply patch operation" prefix. A 100-level value goes through, so the limit lies between
// those depths.
TEST(JsonPatch, TooDeepResultIsRefused) {
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  auto got = apply_text("{}", R"([{"op":"add","path":"/a","value":)" + deep + "}]");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "the patched document nests too deeply");

  const std::string fine = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(apply_text("{}", R"([{"op":"add","path":"/a","value":)" + fine + "}]").has_value());
}

// `args` views string literals or strings that outlive the row. `want` is compared against
// `call`'s folded string, so it is either the result text or the error message.
struct CallCase {
  const char* what;
  std::vector<std::string_view> args;
  const char* want;  // result text, or the error message
};

// The built-in returns a JSON string, so each expected result is quoted and escaped: "\n" inside
// the quotes is a newline in the marshalled text. Pretty printing is on when pretty is true or
// when indent or prefix is given, unless pretty is false. The prefix begins every line, the first
// included. Empty containers stay compact even with a prefix. Numbers keep their spelling, apart
// from a leading-point number, which is written as 0.5. Option errors name operand 2 and the
// offending key.
TEST(JsonMarshalWithOptions, Table) {
  const CallCase cases[] = {
      {"no options: compact",
       {"[1234567890,2000000,1000000000]", "{}"},
       "\"[1234567890,2000000,1000000000]\""},
      {"explicit indent implies pretty", {"[1,2]", R"({"indent":"  "})"}, R"("[\n  1,\n  2\n]")"},
      {"pretty alone indents with a tab", {"[1,2]", R"({"pretty":true})"}, R"("[\n\t1,\n\t2\n]")"},
      {"pretty false wins over prefix and indent",
       {"[1,2]", R"({"pretty":false,"prefix":"NO!","indent":"BAD!"})"},
       R"("[1,2]")"},
      {"prefix on every line, the first included",
       {R"({"foo":"bar","bar":"baz"})", R"({"prefix":"> "})"},
       R"("> {\n> \t\"bar\": \"baz\",\n> \t\"foo\": \"bar\"\n> }")"},
      {"empty containers stay compact",
       {"[]", R"({"indent":"    ","prefix":"---"})"},
       R"("---[]")"},
      {"nested empty arrays", {"[[[]]]", R"({"indent":" "})"}, R"("[\n [\n  []\n ]\n]")"},
      {"numbers keep their spelling",
       {"[1.0,1e3,-0.50,12345678901234567890123]", "{}"},
       R"("[1.0,1e3,-0.50,12345678901234567890123]")"},
      {"a number without a digit before the point", {"[.5]", "{}"}, R"("[0.5]")"},
      {"unknown option",
       {"[]", R"({"indent":"    ","include_winning_lottery_numbers":true})"},
       "json.marshal_with_options: operand 2 object contained unknown key "
       "\"include_winning_lottery_numbers\""},
      {"indent not a string",
       {"[]", R"({"indent":1})"},
       "json.marshal_with_options: operand 2 key \"indent\" failed cast to string: operand 0 "
       "must be string but got number"},
      {"pretty not a boolean",
       {"[]", R"({"pretty":1})"},
       "json.marshal_with_options: operand 2 key \"pretty\" failed cast to bool"},
      {"options not an object",
       {"[]", "[]"},
       "json.marshal_with_options: operand 2 must be object but got array"},
  };
  // One expectation per row, labelled with `what`, so every failing row is reported.
  for (const auto& c : cases) EXPECT_EQ(call<&marshal_with_options>(c.args), c.want) << c.what;
}

// The marshalled text is unwrapped by parsing the returned JSON string, so the comparison is on
// the raw bytes the encoder produced.
TEST(JsonMarshalWithOptions, EscapesAsTheReferenceEncoder) {
  auto r = test_support::call_json<&marshal_with_options>(
      {R"({"b":"<a&b>","a":"\u2028\u2029","\u00e9":"\b\f\n\r\t\u0001\u007f"})", "{}"});
  ASSERT_TRUE(r) << r.error().message();
  // Keys in byte order; "<", ">", "&", U+2028 and U+2029 escaped; DEL and
  // other non-control characters as they are.
  EXPECT_EQ(nlohmann::json::parse(*r).get<std::string>(),
            R"({"a":"\u2028\u2029","b":"\u003ca\u0026b\u003e","é":"\b\f\n\r\t\u0001)"
            "\x7f\"}");
}

// A 300-level array is refused while the first argument is converted. At 200 levels it passes and
// comes back as a quoted string unchanged, since brackets need no escaping. So the conversion
// limit lies between 200 and 300 levels.
TEST(JsonMarshalWithOptions, RefusesTooDeepDocuments) {
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  EXPECT_EQ(call<&marshal_with_options>({deep, "{}"}), "failed to convert first argument");
  const std::string fine = std::string(200, '[') + std::string(200, ']');
  EXPECT_EQ(call<&marshal_with_options>({fine, "{}"}), "\"" + fine + "\"");
}

// Results are [valid, findings]. Each finding carries desc, error (the field, ": " and desc),
// field and type. Both the document and the schema may also be given as JSON text inside a string.
// A number document, an invalid schema and unparsable text make the call fail rather than yield
// false. Without `$schema`, a boolean `exclusiveMaximum` beside maximum is still honoured: 10
// against maximum 10 fails as "less than 10".
TEST(JsonMatchSchema, Table) {
  // Requires an integer id, so `{"id":"foo"}` gives one invalid_type finding on the field "id".
  const char* kIdSchema = R"({"properties":{"id":{"type":"integer"}},"required":["id"]})";
  const CallCase cases[] = {
      {"valid", {R"({"id":5})", kIdSchema}, "[true,[]]"},
      {"document as JSON text", {R"("{\"id\": 5}")", kIdSchema}, "[true,[]]"},
      {"schema as JSON text",
       {R"({"id":5})", R"("{\"properties\":{\"id\":{\"type\":\"integer\"}}}")"},
       "[true,[]]"},
      {"wrong type",
       {R"({"id":"foo"})", kIdSchema},
       R"([false,[{"desc":"Invalid type. Expected: integer, given: string","error":"id: Invalid type. Expected: integer, given: string","field":"id","type":"invalid_type"}]])"},
      {"a refused type hides the rest of that schema",
       {R"({"a":3.5})", R"({"properties":{"a":{"type":"string","minLength":3,"enum":["x"]}}})"},
       R"([false,[{"desc":"Invalid type. Expected: string, given: number","error":"a: Invalid type. Expected: string, given: number","field":"a","type":"invalid_type"}]])"},
      {"anyOf with the nearest branch",
       {R"({"a":5})",
        R"({"properties":{"a":{"anyOf":[{"type":"string"},{"type":"integer","minimum":10}]}}})"},
       R"j([false,[{"desc":"Must validate at least one schema (anyOf)","error":"a: Must validate at least one schema (anyOf)","field":"a","type":"number_any_of"},{"desc":"Must be greater than or equal to 10","error":"a: Must be greater than or equal to 10","field":"a","type":"number_gte"}]])j"},
      {"number limits",
       {R"({"a":12})",
        R"({"properties":{"a":{"multipleOf":5,"maximum":10,"exclusiveMinimum":13}}})"},
       R"([false,[{"desc":"Must be a multiple of 5","error":"a: Must be a multiple of 5","field":"a","type":"multiple_of"},{"desc":"Must be less than or equal to 10","error":"a: Must be less than or equal to 10","field":"a","type":"number_lte"},{"desc":"Must be greater than 13","error":"a: Must be greater than 13","field":"a","type":"number_gt"}]])"},
      {"const and format",
       {R"({"a":"x"})", R"({"properties":{"a":{"const":{"k":"<v>"},"format":"email"}}})"},
       R"([false,[{"desc":"a does not match: {\"k\":\"\\u003cv\\u003e\"}","error":"a: a does not match: {\"k\":\"\\u003cv\\u003e\"}","field":"a","type":"const"},{"desc":"Does not match format 'email'","error":"a: Does not match format 'email'","field":"a","type":"format"}]])"},
      {"a number document",
       {"10",
        R"({"$schema":"http://json-schema.org/draft-04/schema#","maximum":10,"exclusiveMaximum":true})"},
       "json.match_schema: wrong type, expected string or object"},
      {"draft 4 boolean limits on a member",
       {R"({"a":10})", R"({"properties":{"a":{"maximum":10,"exclusiveMaximum":true}}})"},
       R"([false,[{"desc":"Must be less than 10","error":"a: Must be less than 10","field":"a","type":"number_lt"}]])"},
      {"invalid schema",
       {R"({"id":"foo"})", R"({"properties":{"id":{"type":"unknown"}},"required":["id"]})"},
       "json.match_schema: has a primitive type that is NOT VALID -- given: /unknown/ Expected "
       "valid values are:[array boolean integer number null object string]"},
      {"document text that is not JSON",
       {R"("{")", "{}"},
       "json.match_schema: invalid JSON string"},
      {"schema of another kind",
       {"{}", "true"},
       "json.match_schema: wrong type, expected string or object"},
  };
  // `match_schema` is instantiated with `DefaultContext`, the same type driven by hand in
  // `KeepsEachSchemaForTheEvaluation`.
  for (const auto& c : cases) EXPECT_EQ(call<&match_schema<DefaultContext>>(c.args), c.want) << c.what;
}

// Which of several findings come out, and how each is worded, without
// depending on the order in which the validator reports them.
TEST(JsonMatchSchema, FindingsOfAnObject) {
  // Four rules fail at once: name is required but absent, x is not in properties while
  // additionalProperties is false, id is a string, and tags repeats 1.
  auto r = test_support::call_json<&match_schema<DefaultContext>>(
      {R"({"id":"foo","x":5,"tags":[1,1]})",
       R"({"type":"object","properties":{"id":{"type":"integer"},"tags":{"type":"array","uniqueItems":true},"name":{"enum":["a","b<"]}},"required":["id","name"],"additionalProperties":false})"});
  ASSERT_TRUE(r) << r.error().message();
  const auto got = nlohmann::json::parse(*r);
  // The first slot is the overall verdict, the second the list of findings.
  ASSERT_EQ(got[0], false);
  std::multiset<std::string> errors;
  // A multiset compares without regard to order but still counts duplicates, so a finding reported
  // twice would fail the check.
  for (const auto& f : got[1]) errors.insert(f["error"].get<std::string>());
  EXPECT_EQ(errors, (std::multiset<std::string>{
                        "(Root): name is required",
                        "(Root): Additional property x is not allowed",
                        "id: Invalid type. Expected: integer, given: string",
                        "tags: array items[0,1] must be unique",
                    }));
}

// `verify_schema` reports a bad schema as [false, message] with a "jsonschema: " prefix, and a
// good one as [true, null]. Unlike `match_schema`, it does not fail the call for these inputs.
TEST(JsonVerifySchema, Table) {
  const CallCase cases[] = {
      {"valid", {R"({"type":"object","properties":{"a":{"type":"string"}}})"}, "[true,null]"},
      {"valid as JSON text", {R"("{\"type\":\"object\"}")"}, "[true,null]"},
      {"unknown type",
       {R"({"type":"unknown"})"},
       R"([false,"jsonschema: has a primitive type that is NOT VALID -- given: /unknown/ Expected valid values are:[array boolean integer number null object string]"])"},
      {"negative length",
       {R"({"minLength":-1})"},
       R"([false,"jsonschema: minLength must be greater than or equal to 0"])"},
      {"length of another kind",
       {R"({"minLength":"a"})"},
       R"([false,"jsonschema: minLength must be of an integer"])"},
      {"pattern that does not compile",
       {R"({"pattern":"(("})"},
       R"([false,"jsonschema: pattern must be a valid regex"])"},
      {"text that is not JSON", {R"("{")"}, R"([false,"jsonschema: invalid JSON string"])"},
      {"another kind", {"5"}, R"([false,"jsonschema: wrong type, expected string or object"])"},
  };
  for (const auto& c : cases) EXPECT_EQ(call<&verify_schema>(c.args), c.want) << c.what;
}

// [valid, findings] as the built-in writes it, from (field, type, desc).
std::string verdict(bool valid, std::vector<std::array<const char*, 3>> findings) {
  // Builds the expected text from (field, type, desc) triples. For example ("a", "x", "d") becomes
  // `{"desc":"d","error":"a: d","field":"a","type":"x"}`. The sorted object keys give the same
  // member order as the built-in's output in the tables above.
  json list = json::array();
  for (const auto& [field, type, desc] : findings)
    list.push_back({{"desc", desc},
                    {"error", std::string(field) + ": " + desc},
                    {"field", field},
                    {"type", type}});
  // `json::array` is spelled out so that the two-element braced list is read as an array, not as a
  // key/value pair.
  return json::array({valid, list}).dump();
}

// The reference's order and summaries: an array's items before the array's
// own keywords, a failed allOf summed up after its findings, a failed then
// announced before its findings, and a property name's own finding after
// the name.
TEST(JsonMatchSchema, FindingsInTheReferenceOrder) {
  // Kept in a `std::string` so that the `c_str()` pointers in `wants` stay valid while `verdict`
  // copies them into JSON.
  const std::string kTypeErr = "Invalid type. Expected: string, given: integer";
  // The expected text for each row is held in `wants` at the same index, because it is built with
  // `verdict` at run time.
  const CallCase cases[] = {
      {"items before the array's keywords",
       {R"({"a":[1,2,3]})",
        R"({"properties":{"a":{"items":{"type":"string"},"minItems":4,"maxItems":2}}})"},
       ""},
      {"allOf", {R"({"a":1})", R"({"allOf":[{"required":["b"]},{"required":["c"]}]})"}, ""},
      {"if and then", {R"({"a":1})", R"({"if":{"required":["a"]},"then":{"required":["b"]}})"}, ""},
      {"property names", {R"({"xx":1})", R"({"propertyNames":{"maxLength":1}})"}, ""},
      {"through a reference",
       {R"({"a":1})",
        R"({"properties":{"a":{"$ref":"#/definitions/s"}},"definitions":{"s":{"type":"string"}}})"},
       ""},
      {"a missing dependency is no missing requirement",
       {R"({"a":1})", R"({"required":["c"],"dependencies":{"a":["b"],"x":["y"]}})"},
       ""},
  };
  // Must list exactly one entry per row of `cases`, in the same order; the loop below indexes both
  // by `cases`' size. For example, the items row expects the three per-element type findings (a.0
  // to a.2) before the array's own minItems and maxItems findings.
  const std::string wants[] = {
      verdict(false, {{"a.0", "invalid_type", kTypeErr.c_str()},
                      {"a.1", "invalid_type", kTypeErr.c_str()},
                      {"a.2", "invalid_type", kTypeErr.c_str()},
                      {"a", "array_min_items", "Array must have at least 4 items"},
                      {"a", "array_max_items", "Array must have at most 2 items"}}),
      verdict(false, {{"(Root)", "required", "b is required"},
                      {"(Root)", "required", "c is required"},
                      {"(Root)", "number_all_of", "Must validate all the schemas (allOf)"}}),
      verdict(false, {{"(Root)", "condition_then", "Must validate \"then\" as \"if\" was valid"},
                      {"(Root)", "required", "b is required"}}),
      verdict(false, {{"(Root)", "invalid_property_name", "Property name of \"xx\" does not match"},
                      {"(Root)", "string_lte", "String length must be less than or equal to 1"}}),
      verdict(false, {{"a", "invalid_type", kTypeErr.c_str()}}),
      verdict(false, {{"(Root)", "missing_dependency", "Has a dependency on b"},
                      {"(Root)", "required", "c is required"}}),
  };
  // Exact text comparison, so both the order of findings and their wording are checked.
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(call<&match_schema<DefaultContext>>(cases[i].args), wants[i]) << cases[i].what;
}

// Each row gives only the reason. The loop adds the "jsonschema: " prefix and wraps it as [false,
// reason] before comparing, so the whole returned text must match.
TEST(JsonVerifySchema, StructureInTheReferenceWords) {
  const CallCase cases[] = {
      {"duplicated type", {R"({"type":["string","string"]})"}, "string type is duplicated"},
      {"type of another kind",
       {R"({"type":5})"},
       "Invalid type. Expected: type, given: string/Array Of Strings"},
      {"maximum of another kind", {R"({"maximum":"x"})"}, "maximum must be of a Number"},
      {"multipleOf zero", {R"({"multipleOf":0})"}, "multipleOf must be strictly greater than 0"},
      {"multipleOf of another kind",
       {R"({"multipleOf":"a"})"},
       "Invalid type. Expected: Number, given: multipleOf"},
      {"required not an array", {R"({"required":"a"})"}, "required must be of an array"},
      {"required twice", {R"({"required":["a","a"]})"}, "required items must be unique"},
      {"properties not an object", {R"({"properties":5})"}, "Properties must be of type object"},
      {"items of another kind",
       {R"({"items":5})"},
       "Invalid type. Expected: Valid Schema/Array Of Schemas, given: items"},
      {"$schema not a string", {R"({"$schema":5})"}, "$schema must be of type string"},
      {"pattern not a string",
       {R"({"pattern":5})"},
       "Invalid type. Expected: string, given: pattern"},
      {"additionalProperties of another kind",
       {R"({"additionalProperties":5})"},
       "Invalid type. Expected: boolean/Valid Schema, given: additionalProperties"},
      {"minLength above maxLength",
       {R"({"minLength":5,"maxLength":1})"},
       "minLength cannot be greater than maxLength"},
      {"minProperties above maxProperties",
       {R"({"minProperties":3,"maxProperties":1})"},
       "minProperties cannot be greater than maxProperties"},
      {"draft 4 exclusive limit alone",
       {R"({"$schema":"http://json-schema.org/draft-04/schema#","exclusiveMinimum":true})"},
       "exclusiveMinimum cannot be used without minimum"},
      {"a nested schema",
       {R"({"properties":{"a":{"anyOf":[{"minItems":-1}]}}})"},
       "minItems must be greater than or equal to 0"},
      {"a reference that leads nowhere", {R"({"$ref":"#/nope"})"}, "Object has no key 'nope'"},
      {"an array schema", {"[]"}, "schema is invalid"},
  };
  // The dump of the wrapped pair is compared, so quotes in a reason would appear escaped in both
  // sides.
  for (const auto& c : cases)
    EXPECT_EQ(call<&verify_schema>(c.args),
              json::array({false, std::string("jsonschema: ") + c.want}).dump())
        << c.what;
  // minItems above maxItems is no fault to the reference.
  EXPECT_EQ(call<&verify_schema>({R"({"minItems":4,"maxItems":2})"}), "[true,null]");
}

TEST(JsonVerifySchema, FetchesNoReference) {
  // Neither a network nor a file reference is followed: both are schema
  // errors, whatever the reason text.
  for (const char* ref :
       {R"({"$ref":"http://127.0.0.1:9/x.json"})", R"({"$ref":"file:///etc/passwd"})"}) {
    // The call itself must succeed; a refused reference shows up only as false in the first slot.
    auto r = test_support::call_json<&verify_schema>({ref});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(nlohmann::json::parse(*r)[0], false) << ref;
  }
}

// Self-referring schemas validate without end only in theory: the
// validator stops at a reference cycle, and a document too deep for its
// reader fails the call instead of passing unchecked.
TEST(JsonMatchSchema, ReferenceCyclesAndDeepDocuments) {
  // The document nests "a" twice, yet the self-reference through allOf ends at the cycle, so the
  // result is a plain valid verdict.
  EXPECT_EQ(call<&match_schema<DefaultContext>>({R"({"a":{"a":1}})", R"({"allOf":[{"$ref":"#"}]})"}), "[true,[]]");
  // Against `{"items":{"$ref":"#"}}` each nested array level recurses through the whole schema
  // again. At 200 levels this trips the validator's limit. The check is on the prefix only, so
  // further detail may follow it.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::string out = call<&match_schema<DefaultContext>>({deep, R"({"items":{"$ref":"#"}})"});
  EXPECT_EQ(out.rfind("json.match_schema: recursion limit exceeded", 0), 0u) << out;
}

// A schema is compiled once per evaluation: its validator stays in the
// context until the next evaluation starts, and answers every later call
// (findings included) as a fresh one would.
TEST(JsonMatchSchema, KeepsEachSchemaForTheEvaluation) {
  // `evaluation_start` is called before the first validation, as at the start of a real
  // evaluation.
  DefaultContext ctx;
  ctx.evaluation_start();
  const json schema = json::parse(R"({"properties":{"s":{"type":"string","pattern":"^a+$"}}})");
  // Calls `match_schema` directly with this context. A success is dumped as JSON so that it
  // compares with the adapter-shaped texts from `verdict`.
  auto run = [&](const json& doc, const json& s) {
    auto r = match_schema(ctx, doc, s);
    return r ? json(*r).dump() : r.error().message();
  };
  const std::string bad = run(json{{"s", "b"}}, schema);
  EXPECT_EQ(bad,
            verdict(false, {{"s", "pattern", "Does not match pattern '^a+$'"}}));
  // The first schema is compiled once and stored as one entry.
  EXPECT_EQ(ctx.object_cache.size(), 1u);
  EXPECT_EQ(run(json{{"s", "aa"}}, schema), "[true,[]]");
  // The same schema as JSON text is the same schema.
  EXPECT_EQ(run(json{{"s", "b"}}, json(schema.dump())), bad);
  EXPECT_EQ(ctx.object_cache.size(), 1u);
  // A schema that does not compile keeps failing the same way.
  const json broken = json::parse(R"({"pattern":"(("})");
  const std::string refused = run(json::object(), broken);
  EXPECT_EQ(run(json::array(), broken), refused);
  EXPECT_EQ(refused.rfind("json.match_schema: ", 0), 0u) << refused;
  // A schema that fails to compile is cached too, which is why the second failing call returns the
  // same text and the count rises to 2.
  EXPECT_EQ(ctx.object_cache.size(), 2u);
  // What is kept is bounded; schemas beyond it still answer.
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(run(json::array({i}), json{{"items", {{"maximum", i}}}}), "[true,[]]") << i;
  // The cache never grows past 32 entries, although all 100 calls answered.
  EXPECT_LE(ctx.object_cache.size(), 32u);
  // Starting a new evaluation empties the cache.
  ctx.evaluation_start();
  EXPECT_TRUE(ctx.object_cache.empty());
}

// `depth` schemas nested under `keyword` (an object per level, so as deep
// in JSON as in schema levels).
std::string nested_schema(const char* keyword, int depth) {
  // Example: `("items", 2)` gives `{"items":{"items":{"type":"array"}}}`, so `depth` levels wrap
  // one innermost schema, and the JSON is `depth` + 1 objects deep.
  std::string s;
  for (int i = 0; i < depth; ++i) s += std::string(R"({")") + keyword + R"(":)";
  s += R"({"type":"array"})";
  s += std::string(static_cast<size_t>(depth), '}');
  return s;
}

// Schemas nest deeper than documents may (the reference has no limit on
// either); the deepest that an argument can hold compiles and validates
// even on a thread with a small stack.
TEST(JsonVerifySchema, DeepSchemas) {
  // 200 nested levels are accepted both under items and under not.
  EXPECT_EQ(call<&verify_schema>({nested_schema("items", 200)}), "[true,null]");
  EXPECT_EQ(call<&verify_schema>({nested_schema("not", 200)}), "[true,null]");
  const std::string doc = std::string(100, '[') + std::string(100, ']');
  // A 100-deep document reaches only 100 of the 200 items levels. The innermost empty array has no
  // elements, so the deeper levels are never applied, and the verdict is valid.
  EXPECT_EQ(call<&match_schema<DefaultContext>>({doc, nested_schema("items", 200)}), "[true,[]]");

  // Carries results out of the thread, since the thread entry sees only a `void*`.
  struct Run {
    std::string verified, matched;
  } run;
  // A lambda without captures converts to the `void*(*)(void*)` function pointer that
  // `pthread_create` needs.
  auto body = [](void* arg) -> void* {
    auto* r = static_cast<Run*>(arg);
    // 250 levels, deeper than the 200 tested above, now on the small stack.
    r->verified = call<&verify_schema>({nested_schema("items", 250)});
    // The 250 nots cancel in pairs, so [[1]] is judged by the innermost `{"type":"array"}` alone
    // and passes.
    r->matched = call<&match_schema<DefaultContext>>({"[[1]]", nested_schema("not", 250)});
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 1 << 20 gives a 1 MiB stack for the thread.
  pthread_attr_setstacksize(&attr, size_t{1} << 20);
  pthread_t thread;
  // `pthread_create` returns 0 on success, and any other value is an error number.
  ASSERT_EQ(pthread_create(&thread, &attr, body, &run), 0);
  // Joined before `run` is read, so both strings are fully written by then.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(run.verified, "[true,null]");
  EXPECT_EQ(run.matched, "[true,[]]");  // an even number of "not"
}

// 5000 a's followed by "!" can never match `^(a+)+$`. A backtracking engine would try every split
// of the run into groups before failing, while the result here is one plain pattern finding.
TEST(JsonMatchSchema, HostilePatternRunsInLinearTime) {
  // A pattern that backtracking engines take exponential time over.
  const std::string doc = R"({"s":")" + std::string(5000, 'a') + R"(!"})";
  EXPECT_EQ(
      call<&match_schema<DefaultContext>>({doc, R"j({"properties":{"s":{"pattern":"^(a+)+$"}}})j"}),
      R"j([false,[{"desc":"Does not match pattern '^(a+)+$'","error":"s: Does not match pattern '^(a+)+$'","field":"s","type":"pattern"}]])j");
}

}  // namespace
}  // namespace virelantix::opawasm::builtins::impls::json
