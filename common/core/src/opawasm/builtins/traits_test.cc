/*
 * Tests the adapter that wraps plain functions as built-ins, and the json_io text reader and
 * writer that the adapter relies on. Sample functions of each supported shape sit at the top, and
 * several of them increment g_calls so a test can prove a function never ran. The run helper wraps
 * one function with BuiltinFunc, calls it on JSON argument texts and drives the operation to its
 * end. It uses a fresh DefaultContext unless the caller passes one. The JsonText tests feed
 * json_io::parse and its neighbours edge-case texts and compare the answers with the nlohmann
 * parser.
 */
#include "opawasm/builtins/traits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace virelantix::opawasm::builtins {
namespace {

// Plain functions of every shape, counting their calls.
int g_calls = 0;

// Counts each call. The std::string parameter accepts only a JSON string, and the result is
// written back as a JSON string.
std::string upper(std::string s) {
  ++g_calls;
  // The cast to unsigned char keeps std::toupper defined for bytes above 127. Such bytes, as in
  // the UTF-8 of an accented letter, come back unchanged in the default locale.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
// The int32_t second parameter lets the conversion tests probe a narrower range: 2147483648 is one
// past its maximum and is refused, while the int64_t first parameter still takes INT64_MIN.
Result<int64_t> add(int64_t a, int32_t b) {
  ++g_calls;
  return a + b;
}
// Never succeeds. It checks that a function's own error reaches the caller as it stands, and that
// a wrong argument count is caught before the function is reached.
Result<std::string> fails(std::string) { return fail("not implemented"); }
// Four parameters, the most a function shape allows, so the error messages can name positions up
// to "fourth".
std::string four(std::string a, std::string b, std::string c, std::string d) {
  return a + b + c + d;
}
bool none() { return true; }
// Takes the context as its first parameter and is registered as clock<DefaultContext>. The context
// counts as no argument, and the function returns the tick count of the context's now().
template <class Ctx>
int64_t clock(Ctx& ctx) {
  return ctx.now().time_since_epoch().count();
}
template <class Ctx>
Result<int64_t> cached(Ctx& ctx, std::string k) {
  // cache_get yields a Result around an optional. Its error is passed on, a hit returns the stored
  // value, and a miss stores 42 and answers -1, so two calls on one context give "-1" and then
  // "42".
  auto hit = ctx.template cache_get<int64_t>(k);
  if (!hit) return tl::unexpected(hit.error());
  if (*hit) return **hit;
  if (auto r = ctx.cache_set(k, int64_t{42}); !r) return tl::unexpected(r.error());
  return int64_t{-1};
}
// 2^100 + 7 = 1267650600228229401496703205383, beyond any 64-bit integer, so the test sees whether
// all decimal digits are written.
Result<unsigned __int128> big(std::string) {
  return (static_cast<unsigned __int128>(1) << 100) + 7;
}
// A tuple is written as an array in element order. The argument comes back as the middle element
// with its object keys re-sorted.
std::tuple<bool, nlohmann::json, std::string> group(nlohmann::json v) { return {true, v, "x"}; }
// Each member value is stored as its own dump, so the string "q" becomes the text "\"q\"", and
// that text is then written as a JSON string again.
std::map<std::string, std::vector<std::string>> ordered(nlohmann::json::object_t o) {
  std::map<std::string, std::vector<std::string>> out;
  for (auto& [k, v] : o) out[k].push_back(v.dump());
  return out;
}
// std::set sorts and drops repeats, so ["b","a","b"] is written as ["a","b"].
std::set<std::string> as_set(std::vector<std::string> v) { return {v.begin(), v.end()}; }
// Returns a lone byte that is not UTF-8, so the function succeeds but writing its result fails.
Result<std::string> bad_utf8(std::string) { return std::string("\xff"); }
// A negative input gives an empty optional, which the adapter writes as the empty text. Zero is
// still a value.
std::optional<int64_t> maybe(int64_t v) {
  if (v < 0) return std::nullopt;
  return v;
}
// Covers all three outcomes of a fallible optional: an error for "", an undefined result for
// "none", and the string otherwise.
Result<std::optional<std::string>> maybe_fails(std::string s) {
  if (s.empty()) return fail("empty");
  if (s == "none") return std::nullopt;
  return s;
}

// A family type read through its own from_json.
struct Even {
  int64_t v;
  // Read through this from_json rather than as a plain integer. A non-integer or an odd number
  // fails with "not even", and the adapter keeps that as the cause of its conversion error.
  static Result<Even> from_json(const nlohmann::json& j) {
    if (!j.is_number_integer() || j.get<int64_t>() % 2 != 0) return fail("not even");
    return Even{j.get<int64_t>()};
  }
};
// 10 reads as Even{10} and gives 5. The value 3 never reaches this function.
int64_t half(Even e) { return e.v / 2; }

// An asynchronous function pending for two polls before it finishes.
Async<std::vector<std::string>> slow(std::string name) {
  // polls lives in the mutable lambda, one counter per operation. Polls 1 and 2 return nothing,
  // and poll 3 finishes with {name}.
  return Async<std::vector<std::string>>(
      [name, polls = 0]() mutable -> Async<std::vector<std::string>>::Poll {
        if (++polls < 3) return std::nullopt;
        return Result<std::vector<std::string>>(std::vector<std::string>{name});
      });
}
Async<std::vector<std::string>> slow_fail(std::string) {
  // ready completes at the first poll, so the error appears as soon as run_to_end polls.
  return Async<std::vector<std::string>>::ready(fail("not implemented"));
}

// Wraps F, calls it on the given argument texts and polls the operation to its end. The Result
// holds either the written JSON text or the adapter's error.
template <auto F>
Result<std::string> run(std::vector<std::string_view> args, DefaultContext* ctx = nullptr) {
  // Used when no context is given. It outlives the operation because run_to_end has finished
  // before run returns.
  DefaultContext local;
  auto b = BuiltinFunc<DefaultContext, F>::wrap();
  return run_to_end(b->call(ctx ? *ctx : local, Args(args)));
}

TEST(BuiltinAdapter, CountsArgumentsBeforeConverting) {
  g_calls = 0;
  // upper takes exactly one argument, so both zero and two arguments must be refused. No reader
  // ran, so there is no cause.
  struct Case {
    std::vector<std::string_view> args;
  } cases[] = {{{}}, {{R"("a")", R"("b")"}}};
  for (const auto& c : cases) {
    auto r = run<&upper>(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid arguments");
    EXPECT_EQ(r.error().cause(), nullptr);
  }
  // none takes no arguments, so one argument is too many.
  EXPECT_FALSE(run<&none>({"1"}));
  // The context parameter is not an argument. clock takes none, so one argument is refused.
  EXPECT_EQ(run<&clock<DefaultContext>>({"1"}).error().message(), "invalid arguments");
  // Count comes before conversion, even for an argument that would not read.
  EXPECT_EQ(run<&fails>({"1", "2"}).error().message(), "invalid arguments");
  // Every refused call stopped before reaching its function, so neither upper nor add ran.
  EXPECT_EQ(g_calls, 0);
}

TEST(BuiltinAdapter, ConversionFailureNamesTheFirstBadPositionWithReaderCause) {
  // Each row has at least one text that add cannot read. The message names the first bad position,
  // and the reader's own error must be attached as the cause. For example, "1.0" and "1e3" are
  // integral but carry a fraction or exponent, and 9223372036854775808 is one past INT64_MAX. In
  // the row of two strings both texts are bad, but only the first is named.
  struct Case {
    std::vector<std::string_view> args;
    std::string message;
  } cases[] = {
      {{"true", "1"}, "failed to convert first argument"},
      {{"1", "\"1\""}, "failed to convert second argument"},
      {{"1.0", "1"}, "failed to convert first argument"},
      {{"1e3", "1"}, "failed to convert first argument"},
      {{"1", "2147483648"}, "failed to convert second argument"},
      {{"9223372036854775808", "1"}, "failed to convert first argument"},
      {{"1 2", "1"}, "failed to convert first argument"},
      {{"\"a\"", "\"b\""}, "failed to convert first argument"},
      {{"", "1"}, "failed to convert first argument"},
  };
  g_calls = 0;
  for (const auto& c : cases) {
    auto r = run<&add>(c.args);
    ASSERT_FALSE(r) << c.args[0];
    EXPECT_EQ(r.error().message(), c.message) << c.args[0] << " " << c.args[1];
    ASSERT_NE(r.error().cause(), nullptr);
  }
  // Conversion failed in every row, so add never ran.
  EXPECT_EQ(g_calls, 0);
  // Whitespace around a number is allowed: 40 + 2 gives the text "42".
  auto ok = run<&add>({" 40 ", "\n2\t"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "42");
  // INT64_MIN itself is in range for the int64_t parameter.
  EXPECT_EQ(*run<&add>({"-9223372036854775808", "0"}), "-9223372036854775808");
  EXPECT_EQ(run<&four>({"1", "\"b\"", "\"c\"", "\"d\""}).error().message(),
            "failed to convert first argument");
  EXPECT_EQ(run<&four>({"\"a\"", "\"b\"", "\"c\"", "null"}).error().message(),
            "failed to convert fourth argument");
  // Both the third and fourth texts are wrong for string parameters, but only the third is named.
  EXPECT_EQ(run<&four>({"\"a\"", "\"b\"", "[]", "null"}).error().message(),
            "failed to convert third argument");
}

TEST(BuiltinAdapter, StringsAcceptOnlyJsonStringsWithEscapesDecoded) {
  for (std::string_view bad : {"5", "true", "null", "[]", "{}", "\"\\ud800\"", "\"\xff\""}) {
    EXPECT_EQ(run<&upper>({bad}).error().message(), "failed to convert first argument") << bad;
  }
  // Escapes are decoded before upper sees the text, so the quote and newline are plain characters.
  // On writing they are escaped again, while é is written as raw UTF-8.
  EXPECT_EQ(*run<&upper>({R"("a\"b\u00e9\n")"}), "\"A\\\"B\u00e9\\n\"");
}

TEST(BuiltinAdapter, WritesResultsAsCompactJson) {
  struct Case {
    Result<std::string> got;
    std::string want;
  } cases[] = {
      {run<&none>({}), "true"},
      {run<&big>({"\"\""}), "1267650600228229401496703205383"},
      {run<&group>({R"({"b": [1, 2], "a": null})"}), R"([true,{"a":null,"b":[1,2]},"x"])"},
      {run<&ordered>({R"({"z":1,"a":"q"})"}), R"({"a":["\"q\""],"z":["1"]})"},
      {run<&as_set>({R"(["b","a","b"])"}), R"(["a","b"])"},
      {run<&four>({"\"a\"", "\"b\"", "\"c\"", "\"d\""}), R"("abcd")"},
      {run<&half>({"10"}), "5"},
  };
  // Every case ran when the array was built. Each must hold the expected compact text, such as
  // group's object with key a before b and no spaces.
  for (const auto& c : cases) {
    ASSERT_TRUE(c.got) << c.got.error().message();
    EXPECT_EQ(*c.got, c.want);
  }
  // 3 is odd, so Even::from_json refuses it, and its message becomes the cause.
  EXPECT_EQ(run<&half>({"3"}).error().message(), "failed to convert first argument");
  EXPECT_EQ(run<&half>({"3"}).error().cause()->message(), "not even");
}

// An undefined result is the empty text, which no JSON value writes as; a
// fallible function's error still passes through.
TEST(BuiltinAdapter, UndefinedResultIsTheEmptyText) {
  // -1 makes maybe return an empty optional, which is written as the empty text that no JSON value
  // is written as.
  EXPECT_EQ(*run<&maybe>({"-1"}), "");
  EXPECT_EQ(*run<&maybe>({"0"}), "0");
  // maybe_fails maps "none" to an undefined result, while an empty string still fails with the
  // function's own message.
  EXPECT_EQ(*run<&maybe_fails>({R"("none")"}), "");
  EXPECT_EQ(*run<&maybe_fails>({R"("x")"}), R"("x")");
  EXPECT_EQ(run<&maybe_fails>({R"("")"}).error().message(), "empty");
}

TEST(BuiltinAdapter, FunctionErrorsPassThroughUnchanged) {
  auto r = run<&fails>({"\"x\""});
  ASSERT_FALSE(r);
  // The chain holds only the function's message; the adapter adds no context of its own.
  EXPECT_EQ(r.error().chain(), std::vector<std::string>{"not implemented"});
}

TEST(BuiltinAdapter, UnwritableResultIsReported) {
  auto r = run<&bad_utf8>({"\"x\""});
  ASSERT_FALSE(r);
  // The function itself succeeded. The error comes from writing its result, with the writer's
  // error as its cause.
  EXPECT_EQ(r.error().message(), "could not serialize result");
  EXPECT_NE(r.error().cause(), nullptr);
}

TEST(BuiltinAdapter, ContextTakingFunctionsGetTheCallersContext) {
  DefaultContext ctx;
  // Starts an evaluation before the calls. The test reads now() again afterwards and expects the
  // same ticks the function wrote.
  ctx.evaluation_start();
  auto now = run<&clock<DefaultContext>>({}, &ctx);
  EXPECT_EQ(*now, std::to_string(ctx.now().time_since_epoch().count()));
  // Both calls share ctx, so the value stored on the first miss is the hit of the second call.
  EXPECT_EQ(*run<&cached<DefaultContext>>({"\"k\""}, &ctx), "-1");
  EXPECT_EQ(*run<&cached<DefaultContext>>({"\"k\""}, &ctx), "42");
}

TEST(BuiltinAdapter, AsynchronousFunctionsArePolledUntilTheyFinish) {
  DefaultContext ctx;
  std::vector<std::string_view> args = {"\"h\""};
  auto b = BuiltinFunc<DefaultContext, &slow>::wrap();
  // The call hands back the operation without running it, and the test polls it by hand instead of
  // going through run.
  auto op = b->call(ctx, Args(args));
  // slow needs three polls, so the first two are pending.
  EXPECT_FALSE(op.poll().has_value());
  EXPECT_FALSE(op.poll().has_value());
  auto done = op.poll();
  ASSERT_TRUE(done.has_value());
  // done is an optional around a Result, hence the double dereference to reach the text.
  EXPECT_EQ(**done, R"(["h"])");

  auto stub = run<&slow_fail>({"\"h\""});
  EXPECT_EQ(stub.error().chain(), std::vector<std::string>{"not implemented"});
  // A number for its string parameter fails conversion before slow_fail is called, giving the same
  // message as for synchronous functions.
  EXPECT_EQ(run<&slow_fail>({"1"}).error().message(), "failed to convert first argument");
}

TEST(BuiltinAdapter, NothingRunsBeforeTheOperationIsPolled) {
  g_calls = 0;
  DefaultContext ctx;
  std::vector<std::string_view> args = {"\"a\""};
  // call is used here as a static member, without wrap.
  auto op = BuiltinFunc<DefaultContext, &upper>::call(ctx, Args(args));
  // Creating the operation ran nothing yet; the function runs only on the first poll.
  EXPECT_EQ(g_calls, 0);
  EXPECT_EQ(**op.poll(), "\"A\"");
  EXPECT_EQ(g_calls, 1);
}

TEST(BuiltinAdapter, DeeplyNestedArgumentIsRefused) {
  // 100000 opening and closing brackets, far past json_io::kMaxDepth. The reader must refuse the
  // text rather than recurse that deep.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  auto r = run<&group>({deep});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to convert first argument");
}

TEST(JsonText, ParsesOneValueWithinTheNestingLimit) {
  // Builds n openings, a 1 and n closings; for example, nested(2, "[", "]") is "[[1]]".
  auto nested = [](int n, const char* open, const char* close) {
    std::string t;
    for (int i = 0; i < n; ++i) t += open;
    t += "1";
    for (int i = 0; i < n; ++i) t += close;
    return t;
  };
  const int limit = json_io::kMaxDepth + 1;  // containers that may be open at once
  struct Row {
    std::string text;
    const char* error;  // null: parses
  } rows[] = {
      {" {\"b\":[1,2.5,-0,\"x\"],\"a\":null} ", nullptr},
      {nested(limit, "[", "]"), nullptr},
      {nested(limit + 1, "[", "]"), "recursion limit exceeded"},
      {nested(limit, "{\"k\":", "}"), nullptr},
      {nested(limit + 1, "{\"k\":", "}"), "recursion limit exceeded"},
      {"[1] [2]", "parse error"},
      {"", "parse error"},
      {"\"\xff\"", "ill-formed UTF-8"},
      {"[1,]", "parse error"},
  };
  // A row with a null error must parse and equal the library's value. Otherwise the message must
  // contain the expected words, such as for the second value in "[1] [2]" or the trailing comma in
  // "[1,]".
  for (const auto& r : rows) {
    auto got = json_io::parse(r.text);
    if (r.error == nullptr) {
      ASSERT_TRUE(got) << r.text.substr(0, 40) << ": " << got.error().message();
      EXPECT_EQ(*got, nlohmann::json::parse(r.text)) << r.text.substr(0, 40);
    } else {
      ASSERT_FALSE(got) << r.text.substr(0, 40);
      EXPECT_NE(got.error().message().find(r.error), std::string::npos)
          << r.text.substr(0, 40) << ": " << got.error().message();
    }
  }
}

// The library's reader stops at a NUL byte as if the text ended there; the
// readers must refuse such a text instead of answering with its first value.
// A family type that reads the text itself gets the same treatment.
struct OwnTextReader {
  std::string text;
  // Keeps whatever text it is given, so any refusal of a NUL byte must happen before this method
  // is called.
  static Result<OwnTextReader> from_json_text(std::string_view t) {
    return OwnTextReader{std::string(t)};
  }
};

TEST(JsonText, AnythingAfterTheOneValueIsRefusedEvenBehindANulByte) {
  using namespace std::string_literals;
  using namespace std::string_view_literals;
  struct Row {
    std::string text;
    // offset is the byte index of the first NUL, whether it follows a value or, as in "\"a\0b\"",
    // sits inside a string.
    size_t offset;
  } rows[] = {
      {"\"a\"\0garbage"s, 3},
      {"{}\0{\"a\":1}"s, 2},
      {"1\0"
       "5"s,
       1},
      {"[1]\0"s, 3},
      {"\0"s, 0},
      {"\"a\0b\""s, 2},
  };
  // All three readers must give the same message for the same text.
  for (const auto& r : rows) {
    const std::string want = "invalid JSON text: NUL byte at offset " + std::to_string(r.offset);
    auto parsed = json_io::parse(r.text);
    ASSERT_FALSE(parsed) << r.text << " gave " << parsed->dump();
    EXPECT_EQ(parsed.error().message(), want);
    auto as_json = json_io::read_text<nlohmann::json>(r.text);
    ASSERT_FALSE(as_json) << r.text;
    EXPECT_EQ(as_json.error().message(), want);
    auto own = json_io::read_text<OwnTextReader>(r.text);
    ASSERT_FALSE(own) << r.text;
    EXPECT_EQ(own.error().message(), want);
  }
  // The first argument of a built-in call, read through the adapter.
  auto out = run<&upper>({"\"ab\"\0\"cd\""sv});
  ASSERT_FALSE(out);
  // The adapter's message comes first, with the reader's message as its cause. The NUL follows the
  // four bytes of "\"ab\"".
  EXPECT_EQ(out.error().chain(),
            (std::vector<std::string>{"failed to convert first argument",
                                      "invalid JSON text: NUL byte at offset 4"}));
}

TEST(JsonText, ModuleNumbersWithoutADigitBeforeThePointGetOne) {
  struct Row {
    const char* text;
    const char* want;
  } rows[] = {
      {".5", "0.5"},
      {"-.5", "-0.5"},
      {"[.0,-.25e+1,.5E-2]", "[0.0,-0.25e+1,0.5E-2]"},
      {"{\"a.b\": .5, \"c\":[1.5, .5]}", "{\"a.b\": 0.5, \"c\":[1.5, 0.5]}"},
      // Points inside strings stay, escaped quotes included.
      {R"(["x .5", "\" .5", "\\", .5])", R"(["x .5", "\" .5", "\\", 0.5])"},
      {"[1.5, 2, \"a.b\"]", "[1.5, 2, \"a.b\"]"},
      {"", ""},
  };
  // A 0 goes before each point that starts a number outside strings, so -.25e+1 becomes -0.25e+1.
  // The texts "a.b" and ".5" inside strings stay as they are, and the empty text stays empty.
  for (const auto& r : rows) {
    std::string scratch;
    EXPECT_EQ(json_io::module_numbers_as_json(r.text, scratch), r.want) << r.text;
  }
  // A text with nothing to change is returned as it is, without a copy.
  std::string scratch;
  const std::string_view same = "[1.5, \"a.b\"]";
  // Equal data pointers show that the input view itself came back and scratch was not used.
  EXPECT_EQ(json_io::module_numbers_as_json(same, scratch).data(), same.data());
}

TEST(JsonText, ReadingWithADeadlineStopsOnceItHasPassed) {
  // Builds 10001 zeros, far more values than the reader reads between looks at the clock.
  std::string many = "[0";
  for (int i = 0; i < 10000; ++i) many += ",0";
  many += "]";
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  const auto future = std::chrono::steady_clock::now() + std::chrono::hours(1);
  // A deadline already one second past stops the long text.
  auto late = json_io::parse(many, past);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "deadline passed while reading the text");
  // A deadline an hour ahead leaves time for all 10001 elements.
  auto in_time = json_io::parse(many, future);
  ASSERT_TRUE(in_time) << in_time.error().message();
  EXPECT_EQ(in_time->size(), 10001u);
  // The clock is looked at every 4096 values: a short text always reads.
  EXPECT_TRUE(json_io::parse("[1,2,3]", past));
}

// Whatever text it is given, json_io::parse must answer as the library's own
// parser does: the same value with the same number kinds, or the same error.
// A number that neither 64-bit integers nor a finite double hold keeps its
// text, where the library would round it or refuse it as an overflow; it
// reads back as a raw number and is written with the same digits, alone or
// deep in a document, while every other number stays as the library has it.
TEST(JsonText, NumbersBeyondSixtyFourBitsKeepTheirDigits) {
  const std::string modulus = "2" + std::string(616, '7');  // an RSA-2048 modulus's size
  struct Row {
    std::string text;
    // Marks texts that must come back as raw numbers. 18446744073709551615 is UINT64_MAX and
    // -9223372036854775808 is INT64_MIN, so both stay library numbers, while one step beyond each
    // becomes raw. 1e400 overflows a double and is raw, while 1e-400 stays a library number.
    bool raw;
  } rows[] = {
      {"18446744073709551615", false},
      {"18446744073709551616", true},
      {"-9223372036854775808", false},
      {"-9223372036854775809", true},
      {"115792089210356248762697446949407573529996955224135760342422259061068512044369", true},
      {modulus, true},
      {"-" + modulus, true},
      {"1e400", true},
      {"-2.5E+999", true},
      {"1e-400", false},
      {"1.5", false},
      {"1e30", false},
  };
  for (const auto& r : rows) {
    auto got = json_io::parse(r.text);
    ASSERT_TRUE(got) << r.text << ": " << got.error().message();
    EXPECT_EQ(json_io::is_raw_number(*got), r.raw) << r.text;
    if (r.raw) {
      EXPECT_EQ(json_io::raw_number_text(*got), r.text);
      EXPECT_EQ(std::string(json_io::kind_name(*got)), "floating point number");
    }
    // Places the number inside nested containers next to an escaped é, so the writer is also
    // checked deep inside a document.
    const std::string doc = "{\"k\":[1,{\"n\":" + r.text + "}],\"z\":\"\\u00e9\"}";
    auto nested = json_io::parse(doc);
    ASSERT_TRUE(nested) << doc;
    auto written = json_io::dump(*nested);
    ASSERT_TRUE(written);
    if (r.raw) {
      // Raw numbers keep their digits, and é is expected to be written as raw UTF-8 rather than
      // escaped.
      EXPECT_EQ(*written, "{\"k\":[1,{\"n\":" + r.text + "}],\"z\":\"\u00e9\"}");
    } else {
      // Without raw numbers, the output must equal the library's own dump.
      EXPECT_EQ(*written, nested->dump());
    }
  }
  // The double value of a raw number is infinity for 1e400 and the nearest double for
  // -18446744073709551616.
  EXPECT_EQ(json_io::raw_number_value(*json_io::parse("1e400")), HUGE_VAL);
  EXPECT_EQ(json_io::raw_number_value(*json_io::parse("-18446744073709551616")),
            -18446744073709551616.0);
  // A double parameter takes one within the range of a double, as it took
  // the double that such a number was read as before.
  auto as_double = json_io::read<double>(*json_io::parse("123456789012345678901234567890"));
  ASSERT_TRUE(as_double);
  // The 30-digit integer is raw yet within double range, so read<double> accepts it. 1e400 lies
  // outside that range and is refused.
  EXPECT_EQ(*as_double, 123456789012345678901234567890.0);
  EXPECT_FALSE(json_io::read<double>(*json_io::parse("1e400")));
  // Written back for the module, a result keeps them too.
  auto out = json_io::write(*json_io::parse("[" + modulus + "]"));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "[" + modulus + "]");
}

TEST(JsonText, AgreesWithTheLibraryParserOnEveryText) {
  using namespace std::string_literals;
  const std::string texts[] = {
      "0",
      "-0",
      "1",
      "-1",
      "18446744073709551615",
      "-9223372036854775808",
      "1.5",
      "-0.0",
      "1e2",
      "1E-2",
      "2.5e+3",
      "1e-400",
      "0.1",
      "01",
      "1.",
      ".5",
      "+1",
      "-",
      "[-]",
      "1e",
      "[1e+]",
      "true",
      "false",
      "null",
      "nul",
      "\"\"",
      "\"a\\n\\t\\\"\\/\\\\\"",
      "\"\\u00e9\"",
      "\"\\ud83d\\ude00\"",
      "\"\\ud83d\"",
      "\"\\ude00\"",
      "\"\\ud83dx\"",
      "\"\\u0000\"",
      "\"\\x\"",
      "\"a\x01b\"",
      "\"\xc3\xa9\"",
      "\"\xc3\"",
      "\"\xc0\xaf\"",
      "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xff\"",
      "{\"\xff\":1}",
      "{\"a\":1,\"a\":2}",
      "{\"b\":[1,{\"c\":null}],\"a\":{}}",
      " \t\r\n[ 1 , 2 ]\n ",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{1:2}",
      "[1] x",
      "",
      "   ",
      "[",
      "]",
      "{}",
      "[]",
      "[[[[[]]]]]",
      "NaN",
      "Infinity",
      "'a'",
      "[1 2]",
  };
  for (const auto& text : texts) {
    // want holds the library's value, or want_error holds its exception text when the library
    // throws.
    std::optional<nlohmann::json> want;
    std::string want_error;
    try {
      want = nlohmann::json::parse(text);
    } catch (const std::exception& e) {
      want_error = e.what();
    }
    auto got = json_io::parse(text);
    if (want) {
      ASSERT_TRUE(got) << text << ": " << got.error().message();
      // Dump and type must both match, so an integer is never turned into a float or the other way
      // round.
      EXPECT_EQ(got->dump(), want->dump()) << text;
      EXPECT_EQ(got->type(), want->type()) << text;
      // The top-level type alone would miss a changed number kind inside an array, so the type of
      // the first element is checked too.
      if (got->is_array() && !got->empty()) {
        EXPECT_EQ((*got)[0].type(), (*want)[0].type()) << text;
      }
    } else {
      ASSERT_FALSE(got) << text << " gave " << got->dump();
      // Errors must match the library's message word for word.
      EXPECT_EQ(got.error().message(), want_error) << text;
    }
  }
}

}  // namespace
}  // namespace virelantix::opawasm::builtins
