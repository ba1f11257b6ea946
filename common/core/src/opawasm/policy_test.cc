/*
 * Tests the policy runtime end to end on compiled fixture modules under tests/policies. It covers
 * loading and ABI checks, the decisions of real policies and built-ins, the evaluation corners of
 * hand-written modules, error texts and their bounds, rebuilds after failures, and the deadline
 * and memory ceiling. The helpers form one chain: fixture_path names a file, compile turns it into
 * a Module on the one shared engine, runtime instantiates it with the given Limits, and load adds
 * the empty data to give a Policy. A few tests go below the runtime: they read strings from a raw
 * memory, count heap pages, or run a case through in_child while the deadline clock is moved.
 */
#include "opawasm/policy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "base/utf8.h"
#include "opawasm/builtins/impls/crypto_test_util.h"
#include "opawasm/builtins/json_io.h"
#include "opawasm/fork_test_util.h"
#include "opawasm/memory.h"
#include "opawasm/wasm.h"

namespace virelantix::opawasm::policy {
namespace {

using nlohmann::json;

// Every test here runs as if the shell asked for backtraces of runtime
// errors: no text or cost may depend on it. Set before any engine exists.
const bool kBacktracesAsked = setenv("RUST_BACKTRACE", "full", 1) == 0;
// Read during static initialisation, before any test asks for an engine.
// TrapTextsHoldNoHostBacktrace can then check that the engine left RUST_LIB_BACKTRACE as it found
// it. An unset variable is recorded as the text "(unset)" so that both states compare as strings.
const char* const kLibBacktraceAtStart = std::getenv("RUST_LIB_BACKTRACE");
const std::string kLibBacktraceWas = kLibBacktraceAtStart ? kLibBacktraceAtStart : "(unset)";

// Made on its first call and shared by every test in this file, as the header advises one engine
// per process. Every module compiled here and every runtime made from it belongs to this engine.
std::shared_ptr<Engine> engine() {
  static std::shared_ptr<Engine> e = *Engine::create();
  return e;
}

// VIRELANTIX_SOURCE_DIR from the environment takes precedence over the compiled-in macro of the
// same name. This lets the tests read fixtures from a tree other than the one they were built
// from; all fixtures sit below tests/policies.
std::string fixture_path(const std::string& name) {
  const char* root = std::getenv("VIRELANTIX_SOURCE_DIR");
  return std::string(root ? root : VIRELANTIX_SOURCE_DIR) + "/tests/policies/" + name;
}

// Reads the whole file as bytes and compiles it on the shared engine. A missing file or a module
// the engine refuses is reported through EXPECT_TRUE, with the fixture's name and the engine's
// message.
Module compile(const std::string& name) {
  std::ifstream in(fixture_path(name), std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  auto m = engine()->compile(bytes);
  EXPECT_TRUE(m) << name << ": " << (m ? "" : m.error().message());
  return *m;
}

using opawasm::test_support::in_child;

// Each call reads and compiles the fixture anew, then instantiates it with a fresh default
// context. Limits default to the header's defaults unless a test passes its own.
Result<Runtime> runtime(const std::string& name, Limits limits = {}) {
  return Runtime::create(engine(), compile(name), limits);
}

// An instantiation error is passed on unchanged through tl::unexpected, so the tests that compare
// messages see the runtime's own text. On success the empty object becomes the data, through
// without_data.
Result<Policy> load(const std::string& name, Limits limits = {}) {
  auto rt = runtime(name, limits);
  if (!rt) return tl::unexpected(rt.error());
  return Runtime::without_data(std::move(*rt));
}

// The input shape that the read policies (simple, tagmatch, heavy) look at: an array of one object
// holding tags, readParameters and an empty domainIdentity.
json read_input(const json& tags, const json& params) {
  return json::array(
      {{{"tags", tags}, {"readParameters", params}, {"domainIdentity", json::object()}}});
}

// ---------------------------------------------------------------------------
// Loading

TEST(PolicyLoading, AbiAndExportCornersFailWithTheirMessages) {
  // Each hand-written fixture paired with the exact message that Runtime::create must fail with.
  // The messages cover a missing or wrongly typed ABI global, an ABI the host refuses, missing or
  // mistyped exports, and built-in tables that do not check out.
  struct Case {
    std::string file;
    std::string message;
  } cases[] = {
      {"wat/abi_1_2_without_opa_eval.wasm", "could not find export \"opa_eval\""},
      {"wat/abi_major_0.wasm", "unsupported ABI version 0.2"},
      {"wat/abi_major_2.wasm", "unsupported ABI version 2.0"},
      {"wat/abi_minor_negative.wasm", "unsupported ABI version 1.-1"},
      {"wat/abi_major_missing.wasm", "missing global opa_wasm_abi_version"},
      {"wat/abi_major_missing_minor_missing.wasm", "missing global opa_wasm_abi_version"},
      {"wat/abi_minor_missing.wasm", "missing global opa_wasm_abi_minor_version"},
      {"wat/abi_major_i64.wasm", "opa_wasm_abi_version is not an i32"},
      {"wat/abi_minor_f32.wasm", "opa_wasm_abi_minor_version is not an i32"},
      {"wat/abi_major_function.wasm", "missing global opa_wasm_abi_version"},
      {"wat/missing_export_eval.wasm", "could not find export \"eval\""},
      {"wat/export_not_function.wasm", "export \"opa_json_dump\" is not a function"},
      {"wat/wrong_signature.wasm",
       "exported function \"opa_malloc\" does not have the right signature"},
      {"wat/start_calls_builtin.wasm", "builtins where never initialized"},
      {"wat/builtins_upper_case.wasm", "unknown builtin"},
      {"wat/builtins_trailing_blank.wasm", "unknown builtin"},
      {"wat/builtins_bad_address.wasm", "memory address out of bounds"},
      {"unknown_builtin.wasm", "unknown builtin"},
  };
  // Every case fails inside runtime(), before any data is loaded. The whole message is compared,
  // so a change in wording shows up here.
  for (const auto& c : cases) {
    auto rt = runtime(c.file);
    ASSERT_FALSE(rt) << c.file;
    EXPECT_EQ(rt.error().message(), c.message) << c.file;
  }
  // The signature mismatch keeps the runtime's own report beneath.
  auto sig = runtime("wat/wrong_signature.wasm");
  // The host states the mismatch in its own words; cause() must still hold the WebAssembly
  // runtime's report as the error beneath it.
  ASSERT_FALSE(sig);
  EXPECT_NE(sig.error().cause(), nullptr);
}

// These fixtures declare imports, a memory shape or a built-in table that the host cannot satisfy.
// Only the failure is checked here, not its message.
TEST(PolicyLoading, ImportsAndTablesThatDoNotFitFailToLoad) {
  for (const char* file :
       {"wat/import_memory_max.wasm", "wat/import_memory_3_pages.wasm", "wat/import_unknown.wasm",
        "wat/import_wrong_type.wasm", "wat/builtins_id_not_integer.wasm",
        "wat/builtins_id_out_of_range.wasm", "wat/builtins_not_json.wasm"}) {
    EXPECT_FALSE(runtime(file)) << file;
  }
}

// Each module's ABI minor decides the path: 1.0 and 1.1 take the context path, and 1.2 and above
// take the single-call opa_eval path. simple.wasm is a real compiled policy at 1.3.
TEST(PolicyLoading, ReadsAbiVersionAndChoosesTheEvaluationPath) {
  struct Case {
    std::string file;
    std::string display;
    bool fast;
  } cases[] = {
      {"wat/echo_abi_1_0.wasm", "1.0", false},
      {"wat/echo_abi_1_1_with_opa_eval.wasm", "1.1", false},
      {"wat/echo_abi_1_2.wasm", "1.2", true},
      {"wat/echo_abi_1_5.wasm", "1.5 (1.2+ compatible)", true},
      {"simple.wasm", "1.3 (1.2+ compatible)", true},
  };
  // load both instantiates the module and loads the empty data. A fixture whose ABI globals are
  // refused therefore fails at the ASSERT, before the version is read.
  for (const auto& c : cases) {
    auto p = load(c.file);
    ASSERT_TRUE(p) << c.file << ": " << p.error().message();
    EXPECT_EQ(p->runtime().abi_version().display(), c.display);
    EXPECT_EQ(p->runtime().abi_version().has_eval_fastpath(), c.fast);
    // The echo modules return the input itself; the ABI 1.1 one would trap
    // if its opa_eval were used.
    if (c.file.starts_with("wat/")) {
      // The input mixes an array with a string and a null, and has a non-ASCII key. Getting it
      // back equal shows that the module parses the input and dumps the result without losing any
      // of these.
      json input = {{"a", json::array({1, "x", nullptr})}, {"\u00e9", true}};
      auto out = p->evaluate("mock/echo", input);
      ASSERT_TRUE(out) << c.file << ": " << out.error().message();
      EXPECT_EQ(*out, input);
    }
  }
}

// Worked cases: minor 0 shows plainly as "1.0", while minor 3 adds "(1.2+ compatible)". Minor 1
// lacks the fast path and minor 2 has it. Major -3 is refused, and both numbers appear in the
// message.
TEST(PolicyLoading, AbiVersionRules) {
  EXPECT_EQ(AbiVersion::create(1, 0)->display(), "1.0");
  EXPECT_EQ(AbiVersion::create(1, 3)->display(), "1.3 (1.2+ compatible)");
  EXPECT_FALSE(AbiVersion::create(1, 1)->has_eval_fastpath());
  EXPECT_TRUE(AbiVersion::create(1, 2)->has_eval_fastpath());
  EXPECT_EQ(AbiVersion::create(-3, 7).error().message(), "unsupported ABI version -3.7");
}

// Instantiation succeeds here because no data has been handed over yet. without_data then fails,
// because the module's parser answers the data text with address 0.
TEST(PolicyLoading, ModuleParserRefusingTheDataFailsTheLoad) {
  auto rt = runtime("wat/json_parse_rejects_data.wasm");
  ASSERT_TRUE(rt) << rt.error().message();
  EXPECT_FALSE(Runtime::without_data(std::move(*rt)));
}

// A module with empty entrypoint and built-in tables still instantiates. It reports zero
// built-ins, and every name fails at the entrypoint lookup without the module running.
TEST(PolicyLoading, EmptyTablesLoadAndEveryEntrypointIsMissing) {
  auto p = load("wat/empty_tables.wasm");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->runtime().builtin_count() == 0);
  EXPECT_EQ(p->evaluate("mock/echo", json::object()).error().message(),
            "could not find entrypoint mock/echo");
}

// ---------------------------------------------------------------------------
// Evaluation on real compiled policies

TEST(PolicyEvaluation, SimplePolicyDecidesFromTagsAndReadParameters) {
  // simple.wasm decides from its input alone, so it declares no built-ins at all.
  auto p = load("simple.wasm");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->runtime().builtin_count() == 0);
  // Each case gives the decision that virelantix/result must return and the boolean of
  // virelantix/allowed for the same input. For example, a secret tag with role admin is allowed,
  // while the same tag with no read parameters gives DenyRecord.
  struct Case {
    json tags, params;
    std::string decision;
    bool allowed;
  } cases[] = {
      {json::object(), {{"role", "admin"}}, "Allow", true},
      {{{"secret", "x"}}, {{"role", "admin"}}, "Allow", true},
      {{{"secret", "x"}}, json::object(), "DenyRecord", false},
      {{{"pii", "email"}}, {{"purpose", "analytics"}}, "Redact", false},
      {{{"pii", "email"}}, {{"purpose", "support"}}, "Allow", true},
      {{{"pii", "email"}}, json::object(), "NoMatch", false},
      {json::object(), json::object(), "NoMatch", false},
  };
  for (const auto& c : cases) {
    auto out = p->evaluate("virelantix/result", read_input(c.tags, c.params));
    ASSERT_TRUE(out) << out.error().message();
    // A result is an array of one binding whose "result" is an array of decision arrays; this
    // policy always gives a single decision.
    EXPECT_EQ(*out, json::parse(R"([{"result":[[")" + c.decision + R"("]]}])")) << c.tags;
    auto allowed = p->evaluate("virelantix/allowed", read_input(c.tags, c.params));
    ASSERT_TRUE(allowed) << allowed.error().message();
    EXPECT_EQ(*allowed, json::array({{{"result", c.allowed}}}));
  }
  // A name that is not in the module's entrypoint table fails with the name quoted, before any
  // input is written into the module.
  EXPECT_EQ(p->evaluate("virelantix/nope", json::object()).error().message(),
            "could not find entrypoint virelantix/nope");

  // An undefined input is not a null input: with no input at all the policy
  // falls to its default, with null it sees a non-array input.
  auto undefined = p->evaluate_without_input("virelantix/allowed");
  // allowed falls to its default false, so an undefined input still yields a binding rather than
  // an empty result.
  ASSERT_TRUE(undefined) << undefined.error().message();
  EXPECT_EQ(*undefined, json::parse(R"([{"result":false}])"));
}

// tagmatch returns several decisions at once, and their order is part of the expected value. For
// example, an export-control tag and an email tag, with an admin reader in region us, give
// DenyCapsule, Allow and NoMatch.
TEST(PolicyEvaluation, TagMatchingPolicy) {
  auto p = load("tagmatch.wasm");
  ASSERT_TRUE(p) << p.error().message();
  struct Case {
    const char* tags;
    const char* params;
    const char* result;
  } cases[] = {
      {"{}", "{}", R"([["Allow","NoMatch"]])"},
      {R"({"email":"a@b"})", R"({"role":"analyst","purpose":"analytics"})",
       R"([["Tokenize","NoMatch"]])"},
      {R"({"email":"a@b","phone":"1"})", R"({"role":"analyst","purpose":"analytics"})",
       R"([["Redact","NoMatch"]])"},
      {R"({"classification":"restricted"})", R"({"role":"analyst"})",
       R"([["DenyRecord","NoMatch"]])"},
      {R"({"export-control":"eu","email":"x"})", R"({"role":"admin","region":"us"})",
       R"([["DenyCapsule","Allow","NoMatch"]])"},
      {R"({"legal-hold-2024":"y"})", R"({"purpose":"legal"})", R"([["NoMatch"]])"},
  };
  // Only the "result" of the first binding is compared, and both the tags and params texts appear
  // in the failure message.
  for (const auto& c : cases) {
    auto out =
        p->evaluate("virelantix/result", read_input(json::parse(c.tags), json::parse(c.params)));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ((*out)[0]["result"], json::parse(c.result)) << c.tags << " " << c.params;
  }
}

// The same Rego policies are compiled twice: as 1.2+ modules (single call) and as _abi_1_1 modules
// (context path). The context path must reproduce the single-call answer exactly, on every one of
// many repeated evaluations.
TEST(PolicyEvaluation, ContextPathAgreesWithTheSingleCallPath) {
  struct Case {
    const char* name;
    json tags, params;
  } cases[] = {
      {"simple", {{"pii", "email"}}, {{"purpose", "analytics"}}},
      {"tagmatch",
       {{"export-control", "eu"}, {"email", "x"}},
       {{"role", "admin"}, {"region", "us"}}},
      {"heavy", {{"email", "x"}, {"size", "2KB"}}, {{"role", "admin"}, {"clientVersion", "2.3.0"}}},
      {"heavy", {{"expires", "2001-01-01T00:00:00Z"}}, json::object()},
  };
  for (const auto& c : cases) {
    auto fast = load(std::string(c.name) + ".wasm");
    auto ctx = load(std::string(c.name) + "_abi_1_1.wasm");
    ASSERT_TRUE(fast && ctx) << c.name;
    // This guard makes sure the _abi_1_1 fixture really takes the context path; otherwise the test
    // would only compare the fast path with itself.
    ASSERT_FALSE(ctx->runtime().abi_version().has_eval_fastpath());
    auto want = fast->evaluate("virelantix/result", read_input(c.tags, c.params));
    ASSERT_TRUE(want) << want.error().message();
    uint64_t memory = 0;
    // 200 repetitions give any heap left unreset plenty of room to show up as a growing memory.
    for (int i = 0; i < 200; ++i) {
      auto got = ctx->evaluate("virelantix/result", read_input(c.tags, c.params));
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, *want) << c.name;
      // The heap is reset to the same place before every evaluation, so
      // repeating one leaves the memory as it was after the first.
      if (i == 0) memory = ctx->runtime().memory_size();
      // The size measured after the first evaluation must hold for all the later ones; a single
      // extra page would break the equality.
      EXPECT_EQ(ctx->runtime().memory_size(), memory);
    }
  }
}

TEST(PolicyEvaluation, InputTextEvaluatesLikeTheValue) {
  const char* texts[] = {
      R"([{"tags":{"email":"x","size":"2KB"},"readParameters":{"role":"admin","clientVersion":"2.3.0"},"domainIdentity":{}}])",
      // Member order and whitespace are the caller's; the module reads values.
      " [ { \"domainIdentity\" : { } , \"readParameters\" : { \"purpose\" : \"analytics\" } ,\n"
      "  \"tags\" : { \"pii\" : \"email\" , \"export-control\" : \"eu\" } } ]\t",
      R"([{"tags":{"owner":"\u00e9\ud83d\ude00"},"readParameters":{},"domainIdentity":{}}])",
      "[{\"tags\":{\"owner\":\"\xc3\xa9\xf0\x9f\x98\x80\"},\"readParameters\":{\"role\":\"admin\"},"
      "\"domainIdentity\":{}}]",
  };
  for (const char* file : {"simple.wasm", "simple_abi_1_1.wasm", "tagmatch.wasm",
                           "tagmatch_abi_1_1.wasm", "heavy.wasm", "heavy_abi_1_1.wasm"}) {
    auto p = load(file);
    ASSERT_TRUE(p) << file << ": " << p.error().message();
    // want comes from the value path through json::parse and got from the text path. A difference
    // between the two would come only from how the module reads the text.
    for (const char* text : texts) {
      auto want = p->evaluate("virelantix/result", json::parse(text));
      ASSERT_TRUE(want) << file << ": " << want.error().message();
      auto got = p->evaluate_text("virelantix/result", text);
      ASSERT_TRUE(got) << file << ": " << got.error().message();
      EXPECT_EQ(*got, *want) << file << ": " << text;
    }
  }
}

TEST(PolicyEvaluation, InputTextThatIsNotOneJsonValueIsRefusedBeforeTheModuleRuns) {
  using namespace std::string_literals;
  // Each text breaks JSON or UTF-8 in a different way. They include no value at all, two values, a
  // trailing comma, an unclosed object, bytes that are not valid UTF-8, a NUL after or inside the
  // value, NaN, a number beyond a double, a comment and single quotes.
  const std::string bad[] = {
      "",
      " \n",
      "[1] [2]",
      "[1,]",
      "{\"a\":1",
      "\"\xff\"",
      "[\"\xc0\xaf\"]",
      "[1]\0"s,
      "[\"a\0b\"]"s,
      "[\"\xed\xa0\x80\"]",
      "[\"abcdefgh\xf4\x90\x80\x80\"]",
      "NaN",
      "1e400",
      "[1] //",
      "'a'",
  };
  // Both paths are checked, because the text is refused in the host before either path writes
  // anything into the module.
  for (const char* file : {"simple.wasm", "simple_abi_1_1.wasm"}) {
    auto p = load(file);
    ASSERT_TRUE(p) << file;
    for (const auto& text : bad) {
      auto out = p->evaluate_text("virelantix/result", text);
      ASSERT_FALSE(out) << file << ": " << text;
      EXPECT_EQ(out.error().message().rfind("input is not valid JSON: ", 0), 0u)
          << file << ": " << out.error().message();
    }
    // The entrypoint is looked up before the input is looked at.
    auto missing = p->evaluate_text("no/such", "[");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "could not find entrypoint no/such");
    // Nothing ran, so nothing had to be rebuilt, and the policy still decides.
    EXPECT_EQ(p->rebuilds(), 0u) << file;
    // "null" is exactly one JSON value, so it is accepted and evaluated; this shows the refusals
    // above left the policy usable.
    auto ok = p->evaluate_text("virelantix/result", "null");
    ASSERT_TRUE(ok) << file << ": " << ok.error().message();
  }
}

// heavy calls built-ins. Each failing evaluation damages the instance, the next one rebuilds it,
// and the built-ins must then answer as they did before the failure.
TEST(PolicyEvaluation, BuiltinCallsWorkAgainAfterTheInstanceIsRebuilt) {
  for (const char* file : {"heavy.wasm", "heavy_abi_1_1.wasm"}) {
    auto p = load(file);
    ASSERT_TRUE(p) << file;
    const json good = read_input({{"email", "x"}}, {{"clientVersion", "2.3.0"}});
    auto want = p->evaluate("virelantix/result", good);
    ASSERT_TRUE(want) << file << ": " << want.error().message();
    for (int i = 0; i < 3; ++i) {
      // A clientVersion of "x.y" makes the evaluation fail inside the module, which marks the
      // instance for rebuilding before the next call.
      auto bad = p->evaluate("virelantix/result", read_input({}, {{"clientVersion", "x.y"}}));
      ASSERT_FALSE(bad) << file;
      auto again = p->evaluate("virelantix/result", good);
      ASSERT_TRUE(again) << file << ": " << again.error().message();
      EXPECT_EQ(*again, *want) << file;
    }
    // Three failures lead to exactly three rebuilds: one per failure, done at the good evaluation
    // that follows it. A successful evaluation triggers none.
    EXPECT_EQ(p->rebuilds(), 3u) << file;
  }
}

// One call per built-in family, each through a small compiled rule that reads its arguments from
// input.args. A worked case: add_date of [0, 1, 1, 1] adds one year, one month and one day to the
// epoch, which is 397 days, or 34300800 s, given in ns. Likewise diff of 0 and 61 s gives one
// minute and one second.
TEST(PolicyEvaluation, BuiltinFamiliesThroughCompiledPolicies) {
  struct Case {
    const char* file;
    const char* entrypoint;
    const char* args;
    const char* result;
  } cases[] = {
      {"builtins_hex.wasm", "builtins/hex/encode", R"(["hi"])", R"("6869")"},
      {"builtins_sprintf.wasm", "builtins/sprintf/format", R"(["%s-%d",["a",5]])", R"("a-5")"},
      {"builtins_semver.wasm", "builtins/semver/compare", R"(["1.0.0","2.0.0"])", "-1"},
      {"builtins_crypto.wasm", "builtins/crypto/sha256", R"([""])",
       R"("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")"},
      {"builtins_base64url.wasm", "builtins/base64url/encode_no_pad", R"(["ab?"])", R"("YWI_")"},
      {"builtins_units.wasm", "builtins/units/parse_bytes", R"(["2KB"])", "2000"},
      {"builtins_duration.wasm", "builtins/duration/parse_duration_ns", R"(["1s"])", "1000000000"},
      {"builtins_time.wasm", "builtins/time/add_date", "[0, 1, 1, 1]", "34300800000000000"},
      {"builtins_time.wasm", "builtins/time/clock", R"([[0, "UTC"]])", "[0,0,0]"},
      {"builtins_urlquery.wasm", "builtins/urlquery/encode", R"(["a b"])", R"("a+b")"},
      {"builtins_yaml.wasm", "builtins/yaml/unmarshal", R"(["b: 2"])", R"({"b":2})"},
      {"builtins_opa.wasm", "builtins/opa/runtime", "[]", ""},
      {"builtins_regex.wasm", "builtins/regex/split", R"(["[,;] *","a, b;c"])", R"(["a","b","c"])"},
      {"builtins_regex.wasm", "builtins/regex/replace", R"x(["a-b","(\\w)-(\\w)","$2-$1"])x",
       R"("b-a")"},
      {"builtins_regex.wasm", "builtins/regex/find_n", R"(["a.","paranormal",2])",
       R"(["ar","an"])"},
      {"builtins_regex.wasm", "builtins/regex/globs_match", R"(["a.*","[ab]+c"])", "true"},
      {"builtins_strings.wasm", "builtins/strings/any_prefix_match", R"([["a/b","c/d"],"c/"])",
       "true"},
      {"builtins_strings.wasm", "builtins/strings/split_n", R"(["a.b.c",".",-2])", R"(["b","c"])"},
      {"builtins_strings.wasm", "builtins/strings/positions", R"(["aaa","aa"])", "[0,1]"},
      {"builtins_strings.wasm", "builtins/strings/render_template",
       R"(["{{range .n}}{{.}};{{end}}", {"n":[1.5, 2, "x"]}])", R"("1.5;2;x;")"},
      {"builtins_trace.wasm", "builtins/trace/note", R"(["x"])", "true"},
      // print statements compiled into the module reach the host, which has
      // no print hook: the rule is decided as if they were not there.
      {"builtins_internal.wasm", "builtins/internal/print_args", R"([1,"a"])", R"([1,"a"])"},
      {"builtins_numbers.wasm", "builtins/numbers/range_step", "[10, 3, 2]", "[10,8,6,4]"},
      {"builtins_glob.wasm", "builtins/glob/quote_meta", R"(["*.a"])", R"("\\*.a")"},
      {"builtins_uri.wasm", "builtins/uri/parse", R"(["http://h:1/p?q"])",
       R"({"hostname":"h","path":"/p","port":"1","raw_path":"/p","raw_query":"q","scheme":"http"})"},
      {"builtins_uri.wasm", "builtins/uri/is_valid", R"([":x"])", "false"},
      {"builtins_uuid.wasm", "builtins/uuid/parse", R"(["00000000-0000-4000-8000-000000000000"])",
       R"({"variant":"RFC4122","version":4})"},
      {"builtins_jsonpatch.wasm", "builtins/jsonpatch/patch",
       R"([{"a":1},[{"op":"add","path":"/b","value":2}]])", R"({"a":1,"b":2})"},
      {"builtins_time.wasm", "builtins/time/parse_ns", R"(["RFC822Z","02 Jun 17 19:00 -0700"])",
       "1496455200000000000"},
      {"builtins_time.wasm", "builtins/time/format", R"([[1670006453141828752,"Asia/Kolkata"]])",
       R"("2022-12-03T00:10:53.141828752+05:30")"},
      {"builtins_time.wasm", "builtins/time/diff", "[0, 61000000000]", "[0,0,0,0,1,1]"},
      {"builtins_net.wasm", "builtins/net/cidr_expand", R"(["192.168.1.1/31"])",
       R"(["192.168.1.0","192.168.1.1"])"},
      {"builtins_net.wasm", "builtins/net/cidr_is_valid", R"(["10.0.0.0/33"])", "false"},
      {"builtins_net.wasm", "builtins/net/cidr_contains_matches",
       R"([["1.1.2.0/24","1.1.1.0/24"],["1.1.1.1","1.1.2.1"]])", "[[0,1],[1,0]]"},
      {"builtins_net.wasm", "builtins/net/cidr_merge_set", "[]", R"(["10.0.0.0/24"])"},
      {"builtins_net.wasm", "builtins/net/cidr_contains_matches_sets", "[]",
       R"([["1.1.1.0/24","1.1.1.1"],["1.1.2.0/24","1.1.2.1"]])"},
      {"builtins_object.wasm", "builtins/object/subset_sets", "[]", "true"},
      {"builtins_object.wasm", "builtins/object/subset_set_in_array", "[]", "true"},
      {"builtins_json.wasm", "builtins/json/match_schema",
       R"([{"id":"x"},{"properties":{"id":{"type":"integer"}}}])",
       R"([false,[{"desc":"Invalid type. Expected: integer, given: string","error":"id: Invalid type. Expected: integer, given: string","field":"id","type":"invalid_type"}]])"},
      {"builtins_json.wasm", "builtins/json/verify_schema", R"([{"type":"object"}])",
       "[true,null]"},
      {"builtins_json.wasm", "builtins/json/marshal_with_options",
       R"([{"b":1,"a":[]},{"indent":" "}])", R"("{\n \"a\": [],\n \"b\": 1\n}")"},
      {"builtins_json.wasm", "builtins/json/marshal_literals", "[]", R"("[1.50,1e3,2]")"},
      {"builtins_object.wasm", "builtins/object/subset", R"([{"a":{"b":1,"c":2}},{"a":{"c":2}}])",
       "true"},
      {"builtins_graph.wasm", "builtins/graph/reachable_paths_sets", "[]",
       R"([["a","b","c"],["a","c"]])"},
  };
  // Each case loads its fixture afresh, so no state from an earlier built-in call can carry over
  // into this one.
  for (const auto& c : cases) {
    auto p = load(c.file);
    ASSERT_TRUE(p) << c.file << ": " << p.error().message();
    // Every rule in these fixtures reads its arguments from input.args, so the case's args text
    // becomes that member.
    auto out = p->evaluate(c.entrypoint, json{{"args", json::parse(c.args)}});
    ASSERT_TRUE(out) << c.entrypoint << ": " << out.error().message();
    // An empty expected text marks a result that varies between runs, so only its shape is
    // checked.
    if (*c.result == '\0') {  // only the shape is fixed
      EXPECT_TRUE((*out)[0]["result"].is_object()) << c.entrypoint;
      continue;
    }
    EXPECT_EQ(*out, json::array({{{"result", json::parse(c.result)}}})) << c.entrypoint;
  }
}

// A built-in whose answer is undefined makes the expression that calls it
// undefined, as the module's own built-ins do: the rule has no value and the
// evaluation goes on.
TEST(PolicyEvaluation, UndefinedBuiltinResultsLeaveTheRuleUndefined) {
  // parse gives no binding at all (an empty array) for a text that is not a UUID. parsed, which
  // wraps the call, still gives a binding with an empty object.
  auto p = load("builtins_uuid.wasm");
  ASSERT_TRUE(p) << p.error().message();
  for (const char* text : {"no uuid", ""}) {
    // Both a non-UUID text and the empty string must give an undefined answer from the built-in
    // rather than an error.
    auto parse = p->evaluate("builtins/uuid/parse", json{{"args", {text}}});
    ASSERT_TRUE(parse) << parse.error().message();
    EXPECT_EQ(*parse, json::array()) << text;
    auto parsed = p->evaluate("builtins/uuid/parsed", json{{"args", {text}}});
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(*parsed, json::parse(R"([{"result":{}}])")) << text;
  }
  // Two calls with the same key inside one evaluation must agree, and each gives a 36-character
  // UUID text.
  auto twice = p->evaluate("builtins/uuid/rfc4122_twice", json{{"args", {"k"}}});
  ASSERT_TRUE(twice) << twice.error().message();
  const json pair = (*twice)[0]["result"];
  EXPECT_EQ(pair[0], pair[1]);
  EXPECT_EQ(pair[0].get<std::string>().size(), 36u);
}

// Tokens and certificates pass through the module as the reference's host
// hands them over: verified claims drive a decision, and a certificate's
// record reaches the policy whole (its 617-digit modulus included).
TEST(PolicyEvaluation, TokensAndCertificatesThroughCompiledPolicies) {
  const std::string hs256 =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJ1c2VyIjoiYWxpY2UiLCJhenAiOiJhbGljZSIsInN1Ym9yZG"
      "luYXRlcyI6W10sImhyIjpmYWxzZX0.rz3jTY033z-NrKfwrK89_dcLF7TN4gwCMj-fVBDyLoM";
  const std::string for_reader =
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhbm4iLCJhdWQiOiJyZWFkZXIifQ."
      "jLwCTyw5NJ9JWH_JX01KhRHxxWfTidLx13Dsh-5EaOU";
  const std::string key = R"({"kty":"oct","k":"azN5"})";
  // The symmetric key of RFC 7515 appendix A.1.
  const std::string rfc_key =
      R"({"kty":"oct","k":"AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow"})";
  // The certificate is read in text mode from tests/crypto, beside the policy fixtures, and passed
  // whole as a string argument.
  std::ifstream in(fixture_path("../crypto/root.pem"));
  const std::string root((std::istreambuf_iterator<char>(in)), {});
  struct Case {
    const char* file;
    const char* entrypoint;
    json args;
    json result;
  } cases[] = {
      {"builtins_jwt.wasm", "builtins/jwt/verify_hs256", {hs256, "secret"}, true},
      {"builtins_jwt.wasm", "builtins/jwt/verify_hs256", {hs256, "Secret"}, false},
      {"builtins_jwt.wasm",
       "builtins/jwt/decode",
       {hs256},
       json::parse(R"([{"alg":"HS256","typ":"JWT"},)"
                   R"({"azp":"alice","hr":false,"subordinates":[],"user":"alice"},)"
                   R"("af3de34d8d37df3f8daca7f0acaf3dfdd70b17b4cde20c02323f9f5410f22e83"])")},
      {"builtins_jwt.wasm",
       "builtins/jwt/encode_sign",
       {json{{"typ", "JWT"}, {"alg", "HS256"}}, json::object(), json::parse(rfc_key)},
       "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.e30.6cvao8lnOu6FAdK68jQFcDMXOmaWNwWiYhCgijd-AD8"},
      {"builtins_jwt.wasm",
       "builtins/jwt/encode_sign_raw",
       {R"({"alg":"HS256","typ":"JWT"})", "{}", rfc_key},
       "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.e30.6cvao8lnOu6FAdK68jQFcDMXOmaWNwWiYhCgijd-AD8"},
      {"builtins_jwt.wasm", "builtins/jwt/subject", {for_reader, key, "reader"}, "ann"},
      {"builtins_jwt.wasm", "builtins/jwt/subject", {for_reader, key, "writer"}, "denied"},
      {"builtins_crypto.wasm", "builtins/crypto/hmac_equal", {"abc", "abc"}, true},
      {"builtins_x509.wasm", "builtins/x509/common_names", {root}, {"Fixture Root CA"}},
  };
  // The whole output is compared, so each built-in's value must reach the caller in a single
  // binding.
  for (const auto& c : cases) {
    auto p = load(c.file);
    ASSERT_TRUE(p) << c.file << ": " << p.error().message();
    auto out = p->evaluate(c.entrypoint, json{{"args", c.args}});
    ASSERT_TRUE(out) << c.entrypoint << ": " << out.error().message();
    EXPECT_EQ(*out, json::array({{{"result", c.result}}})) << c.entrypoint;
  }
  // The record's 2048-bit modulus passes through the module's own values
  // with all its 617 digits. (A result or built-in argument holding such a
  // number would not read back into the host's JSON values.)
  auto x509 = load("builtins_x509.wasm");
  ASSERT_TRUE(x509);
  // A 2048-bit modulus is below 2^2048, which is about 3.2e616, so it has 617 decimal digits; the
  // rule counts them inside the module.
  auto digits = x509->evaluate("builtins/x509/modulus_digits", json{{"args", {root}}});
  ASSERT_TRUE(digits) << digits.error().message();
  EXPECT_EQ(*digits, json::parse(R"([{"result":617}])"));
}

// A policy that returns a parsed RSA key or certificate hands its 2048-bit
// modulus, and an EC key its 256-bit coordinates, to the caller digit for
// digit, as the pinned opa answers (tests/crypto/expected); the input may
// carry such numbers into the module too.
TEST(PolicyEvaluation, IntegersBeyondSixtyFourBitsReachTheCallerExactly) {
  // Reads a file under tests/crypto whole, in binary mode, so that the PEM text and the expected
  // JSON reach the module byte for byte.
  auto text = [](const std::string& name) {
    std::ifstream in(fixture_path("../crypto/" + name), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  auto x509 = load("builtins_x509.wasm");
  ASSERT_TRUE(x509) << x509.error().message();
  // Three PEM blocks are concatenated into one argument: an RSA, an EC and an Ed25519 key. The
  // result lists their records in that order.
  auto keys = x509->evaluate(
      "builtins/x509/parse_private_keys",
      json{{"args", {text("rsa_pkcs8.pem") + text("ec_sec1.pem") + text("ed25519.pem")}}});
  ASSERT_TRUE(keys) << keys.error().message();
  // The expected file is read with json_io::parse, so that its numbers too large for a double stay
  // raw and compare equal to the module's.
  auto want = builtins::json_io::parse(text("expected/private_keys.json"));
  ASSERT_TRUE(want) << want.error().message();
  EXPECT_EQ(*keys, json::array({{{"result", *want}}}))
      << builtins::json_io::dump(*keys).value_or("?").substr(0, 400);
  // N of the RSA key must arrive as a raw number holding all 617 digits, not as a double rounded
  // to about 17 significant digits.
  const json& n = (*keys)[0]["result"][0]["N"];
  ASSERT_TRUE(builtins::json_io::is_raw_number(n)) << n.type_name();
  EXPECT_EQ(builtins::json_io::raw_number_text(n).size(), 617u);
  // The EC coordinate X is compared as text against the expected one, digit for digit.
  const json& x = (*keys)[0]["result"][1]["X"];
  ASSERT_TRUE(builtins::json_io::is_raw_number(x)) << x.type_name();
  EXPECT_EQ(builtins::json_io::raw_number_text(x),
            builtins::json_io::raw_number_text((*want)[1]["X"]));

  auto certs =
      x509->evaluate("builtins/x509/parse_certificates", json{{"args", {text("root.pem")}}});
  ASSERT_TRUE(certs) << certs.error().message();
  const json& modulus = (*certs)[0]["result"][0]["PublicKey"]["N"];
  ASSERT_TRUE(builtins::json_io::is_raw_number(modulus));
  EXPECT_EQ(builtins::json_io::raw_number_text(modulus).size(), 617u);

  // In through the input, out through the result ("abort/conflict" is
  // input.a when input.b is absent).
  auto echo = load("abort.wasm");
  ASSERT_TRUE(echo) << echo.error().message();
  // Forty nines with a minus sign are beyond int64 (19 digits) and beyond what a double holds
  // exactly, so only a raw number carries the value.
  const json big = builtins::json_io::raw_number("-" + std::string(40, '9'));
  auto back = echo->evaluate("abort/conflict", json{{"a", {big, 1}}});
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, json::array({{{"result", {big, 1}}}}));
}

// A set in a result comes out as the array of its elements in the
// language's order, as the pinned opa answers, not in the module's own order.
TEST(PolicyEvaluation, SetsInAResultComeOutInTheLanguagesOrder) {
  // sets.wasm returns sets built from the input's keys or values; the caller must get them in the
  // language's sort order.
  auto p = load("sets.wasm");
  ASSERT_TRUE(p) << p.error().message();
  // 2^64 is one above the largest uint64, so it has to travel as a raw number.
  const json big = builtins::json_io::raw_number("18446744073709551616");
  const json input = json::parse(R"({"d": 1, "c": [2], "b": -1, "a": "x", "e": {"k": 0}})");
  json with_big = input;
  with_big["f"] = big;
  // keys come out sorted a to e. values sort by type: numbers first (-1, 1, then 2^64 when
  // present), then the string, the array and the object.
  struct Case {
    const char* entrypoint;
    json input, want;
  } cases[] = {
      {"sets/keys", input, json::array({"a", "b", "c", "d", "e"})},
      {"sets/values", input, json::parse(R"([-1, 1, "x", [2], {"k": 0}])")},
      {"sets/values", with_big, json::array({-1, 1, big, "x", json::array({2}), {{"k", 0}}})},
  };
  for (const auto& c : cases) {
    auto out = p->evaluate(c.entrypoint, c.input);
    ASSERT_TRUE(out) << c.entrypoint << ": " << out.error().message();
    EXPECT_EQ(*out, json::array({{{"result", c.want}}}))
        << c.entrypoint << ": " << builtins::json_io::dump(*out).value_or("?");
  }
}

// The token-reading read policy decides as its README row says, for the
// benchmark's tokens (one per outcome).
TEST(PolicyEvaluation, ReadPolicyDecidesFromAVerifiedToken) {
  // The inputs come from the benchmark's own file, so the benchmark and this test judge the same
  // requests.
  std::ifstream in(fixture_path("../../bench/policy/jwt/inputs.json"));
  const json inputs = json::parse(in);
  const char* want[] = {"Allow", "Redact", "Allow", "DenyRecord", "DenyRecord", "DenyRecord"};
  // The guard makes a change in the number of inputs fail here, instead of reading past the end of
  // want.
  ASSERT_EQ(inputs.size(), std::size(want));
  auto p = load("read_jwt.wasm");
  ASSERT_TRUE(p) << p.error().message();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto out = p->evaluate("virelantix/result", inputs[i]);
    ASSERT_TRUE(out) << i << ": " << out.error().message();
    EXPECT_EQ(*out, json::array({{{"result", {{want[i]}}}}})) << "input " << i;
  }
}

// The schema-checking read policy decides as its README row says, for the
// benchmark's inputs; every request of an input meets the one schema, kept
// compiled within an evaluation and built anew in the next.
TEST(PolicyEvaluation, ReadPolicyDecidesFromRequestsMatchingASchema) {
  std::ifstream in(fixture_path("../../bench/policy/schema/inputs.json"));
  const json inputs = json::parse(in);
  const char* want[] = {"Allow", "Redact", "Allow", "DenyRecord", "Allow", "Allow"};
  ASSERT_EQ(inputs.size(), std::size(want));
  auto p = load("read_schema.wasm");
  ASSERT_TRUE(p) << p.error().message();
  // The second round must repeat every decision of the first, because each evaluation builds its
  // schema anew.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      auto out = p->evaluate("virelantix/result", inputs[i]);
      ASSERT_TRUE(out) << i << ": " << out.error().message();
      EXPECT_EQ(*out, json::array({{{"result", {{want[i]}}}}})) << "input " << i;
    }
  }
}

// The module writes a number literal as the Rego source spells it, and Rego
// allows a fraction with no digit before the point (".5"), which JSON does
// not: such a result, or a built-in argument holding one, once failed the
// whole evaluation with a parse error.
TEST(PolicyEvaluation, NumbersSpelledAsInTheRegoSourceReadWithTheirValue) {
  // The module writes number literals as the Rego source spells them, and both rules must still
  // read back with the right values.
  auto p = load("numbers.wasm");
  ASSERT_TRUE(p) << p.error().message();
  auto literals = p->evaluate("numbers/literals", json::object());
  ASSERT_TRUE(literals) << literals.error().message();
  // The comparison is by JSON value, so a spelling such as 0.5e3 in the module only needs to equal
  // 500, and -0 equals 0.
  const json want = json::parse(
      "[0.0, 0.5, -0.5, 0.05, 0.5e3, 0.5E-2, -0.25e+1, 1E+05, 0.0, 100.0, 1e3, 0.5E-2, -0,"
      " 12345678901234567890, 0.0e0]");
  EXPECT_EQ((*literals)[0]["result"], want);
  auto formatted = p->evaluate("numbers/formatted", json::object());
  ASSERT_TRUE(formatted) << formatted.error().message();
  EXPECT_EQ(*formatted, json::parse(R"([{"result":"0.000000, 100.0, 0.000"}])"));
}

// Clock and random built-ins use one value per evaluation, and evaluations do not share it.
TEST(PolicyEvaluation, ContextIsSharedWithinOneEvaluationOnly) {
  auto rand = load("builtins_rand.wasm");
  ASSERT_TRUE(rand) << rand.error().message();
  for (int i = 0; i < 3; ++i) {
    // Two draws with the same key and bound inside one evaluation must be equal, and so must each
    // of three repeated evaluations.
    auto out = rand->evaluate("builtins/rand/intn_twice", json{{"args", {"k", 1000000}}});
    ASSERT_TRUE(out) << out.error().message();
    auto pair = (*out)[0]["result"];
    EXPECT_EQ(pair[0], pair[1]);
  }
  auto time = load("builtins_time.wasm");
  ASSERT_TRUE(time);
  // Two reads of the clock within one evaluation must agree and be after the epoch.
  auto first = time->evaluate("builtins/time/now_ns_twice", json{{"args", json::array()}});
  ASSERT_TRUE(first) << first.error().message();
  auto pair = (*first)[0]["result"];
  EXPECT_EQ(pair[0], pair[1]);
  EXPECT_GT(pair[0].get<int64_t>(), 0);
  // A later evaluation reads the clock anew, so it can never report an earlier instant.
  auto second = time->evaluate("builtins/time/now_ns", json{{"args", json::array()}});
  EXPECT_GE((*second)[0]["result"].get<int64_t>(), pair[0].get<int64_t>());
}

// stubs.wasm calls built-ins that refuse their work or their arguments. Each message must reach
// the caller exactly as the built-in wrote it.
TEST(PolicyEvaluation, BuiltinFailuresKeepTheirOwnText) {
  auto stubs = load("stubs.wasm");
  ASSERT_TRUE(stubs) << stubs.error().message();
  struct Case {
    const char* entrypoint;
    const char* args;
    std::string message;
  } cases[] = {
      {"stubs/parse_query", R"(["x"])", "not implemented"},
      {"stubs/is_valid", R"(["a","b"])", "not implemented"},
      {"stubs/encode_sign_raw", R"(["a","b","c"])",
       "io.jwt.encode_sign_raw: failed to parse a JWK key (set): the text is not JSON"},
      {"stubs/encode_sign_raw", R"(["a","b",1.5])", "failed to convert third argument"},
      {"stubs/parse_query", "[5]", "failed to convert first argument"},
      {"stubs/template_match", R"(["{a","a","{","}"])",
       R"(regex.template_match: unbalanced braces in "{a")"},
      {"stubs/template_match", R"(["a","a","{",4])", "failed to convert fourth argument"},
      {"stubs/send", R"([{"url":"http://127.0.0.1/"}])",
       "http.send is refused: a policy evaluation runs for every span and must stay "
       "deterministic, cacheable and within its deadline, so it makes no network call; pass "
       "the data in `data` or the read parameters"},

  };
  // Every case must fail, and the whole message is compared, including the argument's position in
  // words ("first", "third", "fourth").
  for (const auto& c : cases) {
    auto out = stubs->evaluate(c.entrypoint, json{{"args", json::parse(c.args)}});
    ASSERT_FALSE(out) << c.entrypoint;
    EXPECT_EQ(out.error().message(), c.message) << c.entrypoint;
  }
  // With balanced braces, template_match succeeds, so the failures above come from the arguments
  // and not from the built-in as such.
  auto matched =
      stubs->evaluate("stubs/template_match", json{{"args", {"a{b+}", "abb", "{", "}"}}});
  ASSERT_TRUE(matched) << matched.error().message();
  EXPECT_EQ(*matched, json::parse(R"([{"result":true}])"));
  auto echo = stubs->evaluate("stubs/echo", json{{"args", {1, 2}}});
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(*echo, json::parse(R"([{"result":[1,2]}])"));
}

// abort.wasm raises a Rego conflict when input.a and input.b differ, and gives input.a when they
// agree.
TEST(PolicyEvaluation, ManyFailuresDoNotPoisonLaterEvaluations) {
  auto p = load("abort.wasm");
  ASSERT_TRUE(p) << p.error().message();
  for (int i = 0; i < 50; ++i) {
    auto bad = p->evaluate("abort/conflict", json{{"a", 1}, {"b", 2}});
    ASSERT_FALSE(bad);
    // Each of the 50 failures has a chain of exactly one message, the source position and the
    // conflict; no wrapper from the trap is added, and nothing piles up across failures.
    EXPECT_EQ(bad.error().chain(),
              std::vector<std::string>{"tests/policies/abort.rego:10:1: var assignment conflict"});
  }
  auto ok = p->evaluate("abort/conflict", json{{"a", 1}, {"b", 1}});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, json::parse(R"([{"result":1}])"));
  EXPECT_EQ(*p->evaluate("abort/ok", json::object()), json::parse(R"([{"result":true}])"));
  // Only a lower bound is checked: at least one rebuild happened between the failures and the good
  // evaluations.
  EXPECT_GE(p->rebuilds(), 1u);

  // Built-in failures are checked separately from aborts, with 50 of them in a row before a call
  // that must still succeed.
  auto stubs = load("stubs.wasm");
  ASSERT_TRUE(stubs);
  for (int i = 0; i < 50; ++i)
    EXPECT_FALSE(stubs->evaluate("stubs/parse_query", json{{"args", {"x"}}}));
  EXPECT_TRUE(stubs->evaluate("stubs/echo", json{{"args", {1}}}));
}

TEST(PolicyEvaluation, LargeInputGrowsMemoryOnlyAsNeeded) {
  // The first small evaluation sets the memory to its working size, so the second can show that it
  // does not grow.
  auto p = load("simple.wasm");
  ASSERT_TRUE(p);
  auto small = p->evaluate("virelantix/result", read_input(json::object(), json::object()));
  ASSERT_TRUE(small);
  // Measured after one small evaluation. Any growth during instantiation or the first call is
  // already counted.
  uint64_t before = p->runtime().memory_size();
  EXPECT_TRUE(p->evaluate("virelantix/result", read_input(json::object(), json::object())));
  EXPECT_EQ(p->runtime().memory_size(), before);

  json tags = json::object();
  // 20000 tags, each with a 50-character value, give over 1 MB of input, which does not fit the
  // memory measured before.
  for (int i = 0; i < 20000; ++i) tags["tag" + std::to_string(i)] = std::string(50, 'v');
  auto big = p->evaluate("virelantix/result", read_input(tags, {{"role", "admin"}}));
  ASSERT_TRUE(big) << big.error().message();
  // role admin makes the decision Allow whatever the tags, so the size of the input changes
  // nothing in the answer.
  EXPECT_EQ((*big)[0]["result"], json::parse(R"([["Allow"]])"));
  EXPECT_GT(p->runtime().memory_size(), before);
  // And a normal evaluation after it still works.
  EXPECT_TRUE(p->evaluate("virelantix/result", read_input(json::object(), json::object())));
}

// ---------------------------------------------------------------------------
// Evaluation corners (hand-written modules)

TEST(PolicyEvaluation, BadAddressesFromTheModuleAreRefused) {
  // Each hand-written module instantiates, then hands back a bad address, string or heap pointer,
  // or an unknown built-in id, at evaluation. The host must refuse each one with its own message.
  struct Case {
    std::string file;
    std::string message;
  } cases[] = {
      {"wat/result_beyond_memory.wasm", "memory address out of bounds"},
      {"wat/result_negative.wasm", "invalid address"},
      {"wat/result_unterminated.wasm", "malformed string"},
      {"wat/abort_bad_address.wasm", "memory address out of bounds"},
      {"wat/println_bad_address.wasm", "memory address out of bounds"},
      {"wat/heap_ptr_negative.wasm", "invalid heap pointer"},
      {"wat/builtin_unknown_id.wasm", "unknown builtin id 5"},
      {"wat/trap.wasm", ""},
  };
  for (const auto& c : cases) {
    auto p = load(c.file);
    ASSERT_TRUE(p) << c.file << ": " << p.error().message();
    auto out = p->evaluate("mock/echo", json{{"x", 1}});
    ASSERT_FALSE(out) << c.file;
    // An empty message marks the plain trap, where only the failure is checked and not its text.
    if (!c.message.empty()) {
      EXPECT_EQ(out.error().message(), c.message) << c.file;
    }
  }
}

TEST(PolicyEvaluation, ModuleParserRefusingTheInputFailsTheEvaluation) {
  // The module's parser accepts only the data text "{}" (3 bytes with its
  // NUL, as the host passes it) and refuses every input.
  std::ifstream in(fixture_path("wat/json_parse_rejects_input.wat"));
  std::string wat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fixture text is searched for this exact comparison, so that the edit below changes that
  // comparison and nothing else.
  auto at = wat.find("(i32.eq (local.get $n) (i32.const 2))");
  // If the fixture changes, the test fails here instead of compiling the module unedited and
  // testing something else.
  ASSERT_NE(at, std::string::npos);
  wat.replace(at, std::string("(i32.eq (local.get $n) (i32.const 2))").size(),
              "(i32.eq (local.get $n) (i32.const 3))");
  // compile_wat compiles the edited text directly, so the edit never needs a file of its own.
  auto module = engine()->compile_wat(wat);
  ASSERT_TRUE(module) << module.error().message();
  auto rt = Runtime::create(engine(), *module);
  ASSERT_TRUE(rt) << rt.error().message();
  auto p = Runtime::without_data(std::move(*rt));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_FALSE(p->evaluate("mock/echo", json{{"x", 1}}));
}

TEST(PolicyEvaluation, AbortTextsReachTheCallerUnwrapped) {
  struct Case {
    std::string file;
    std::string message;
  } cases[] = {
      {"wat/abort_message.wasm", "policy said no"},
      {"wat/abort_invalid_utf8.wasm", "bad \xEF\xBF\xBD byte, cut \xEF\xBF\xBD\xEF\xBF\xBD off"},
      {"wat/abort_empty.wasm", ""},
  };
  // Each module aborts with a text of its choosing during the evaluation.
  for (const auto& c : cases) {
    auto p = load(c.file);
    ASSERT_TRUE(p) << c.file;
    auto out = p->evaluate("mock/echo", json::object());
    ASSERT_FALSE(out) << c.file;
    // The chain holds exactly the abort text. Bytes that are not UTF-8 become U+FFFD (EF BF BD),
    // and an empty abort stays an empty message.
    EXPECT_EQ(out.error().chain(), std::vector<std::string>{c.message}) << c.file;
  }
}

// Text that the module chose reaches the caller cut at 4 KiB with its full
// length, and as valid UTF-8: a 256 MiB abort text once became a 256 MiB
// error, a stack overflow carried a 500 KB report, and a result of bytes
// that are not UTF-8 gave an error holding them raw.
TEST(PolicyEvaluation, ErrorTextsAreBoundedAndValidUtf8) {
  auto abort = load("wat/abort_long_message.wasm");
  ASSERT_TRUE(abort) << abort.error().message();
  auto aborted = abort->evaluate("mock/echo", json::object());
  ASSERT_FALSE(aborted);
  // Worked length: 10 x, the 3-byte replacement for one bad byte, and 4083 x make 4096 bytes,
  // which is the 4 KiB cut. The suffix then gives the full length, 1048576 bytes (1 MiB).
  const std::string want =
      std::string(10, 'x') + "\xEF\xBF\xBD" + std::string(4083, 'x') + "... (1048576 bytes in all)";
  EXPECT_EQ(aborted.error().chain(), std::vector<std::string>{want});

  for (const char* file : {"wat/stack_overflow.wasm", "wat/result_not_utf8.wasm"}) {
    auto p = load(file);
    ASSERT_TRUE(p) << file << ": " << p.error().message();
    auto out = p->evaluate("mock/echo", json::object());
    ASSERT_FALSE(out) << file;
    for (const std::string& m : out.error().chain()) {
      // The 40 extra bytes leave room for the "... (N bytes in all)" suffix after a cut message.
      EXPECT_LE(m.size(), kMessageLimit + 40) << file;
      EXPECT_TRUE(base::utf8::is_valid(m)) << file << ": " << m;
    }
  }
  // The stack overflow's report is longer than the limit, so its message must end with the cut's
  // suffix.
  auto deep = load("wat/stack_overflow.wasm");
  ASSERT_TRUE(deep);
  auto overflow = deep->evaluate("mock/echo", json::object());
  ASSERT_FALSE(overflow);
  EXPECT_TRUE(overflow.error().message().ends_with(" bytes in all)")) << overflow.error().message();
}

TEST(PolicyEvaluation, ModuleReadsAndGrowthAreFollowed) {
  for (const char* file : {"wat/println_then_echo.wasm", "wat/result_after_growth.wasm"}) {
    auto p = load(file);
    ASSERT_TRUE(p) << file;
    for (int i = 0; i < 3; ++i) {
      auto out = p->evaluate("mock/echo", json{{"v", i}});
      ASSERT_TRUE(out) << file << ": " << out.error().message();
      EXPECT_EQ(*out, (json{{"v", i}}));
    }
  }
}

TEST(PolicyEvaluation, BuiltinGateIgnoresTheContextArgument) {
  auto p = load("wat/builtin_echo_arg.wasm");
  ASSERT_TRUE(p) << p.error().message();
  auto out = p->evaluate("mock/echo", "hi");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "6869");
  EXPECT_EQ(p->evaluate("mock/echo", 5).error().message(), "failed to convert first argument");
  EXPECT_EQ(*p->evaluate("mock/echo", "ab"), "6162");
}

TEST(PolicyEvaluation, TrapTextsHoldNoHostBacktrace) {
  // The setenv above must have succeeded; otherwise this test would not be checking traps under
  // backtrace settings at all.
  ASSERT_TRUE(kBacktracesAsked);
  ASSERT_STREQ(std::getenv("RUST_BACKTRACE"), "full");
  auto p = load("wat/trap.wasm");
  ASSERT_TRUE(p) << p.error().message();
  // Checked twice, so the trap from the rebuilt instance is checked too, not only the first one.
  for (int i = 0; i < 2; ++i) {
    auto out = p->evaluate("mock/echo", json::object());
    ASSERT_FALSE(out);
    const std::string& text = out.error().message();
    // With RUST_BACKTRACE=full set, the message must still hold no backtrace header and no host
    // source positions.
    EXPECT_EQ(text.find("Stack backtrace"), std::string::npos) << text;
    EXPECT_EQ(text.find(".cc:"), std::string::npos) << text;
    const std::string tail = "wasm trap: wasm `unreachable` instruction executed";
    ASSERT_GE(text.size(), tail.size()) << text;
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
  }
  // The engine left the environment as it found it.
  const char* now = std::getenv("RUST_LIB_BACKTRACE");
  EXPECT_EQ(now ? std::string(now) : "(unset)", kLibBacktraceWas);
}

// infinite_loop.wasm never returns, so only the 50 ms deadline can end the evaluation.
TEST(PolicyLimits, RunawayModulesMeetTheDeadline) {
  Limits limits;
  limits.evaluation_deadline = std::chrono::milliseconds(50);
  auto p = load("wat/infinite_loop.wasm", limits);
  ASSERT_TRUE(p) << p.error().message();
  // The second run uses the rebuilt instance, and that instance must meet the same deadline.
  for (int i = 0; i < 2; ++i) {
    auto out = p->evaluate("mock/echo", json::object());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "policy evaluation exceeded its deadline of 50 ms");
  }
}

TEST(PolicyLimits, MemoryCeilingStopsGrowthWithAClearError) {
  Limits limits;
  // The module grows by 64 MiB steps: the second step passes the ceiling.
  limits.max_memory_bytes = 72ull << 20;
  // 72 MiB leaves room for one 64 MiB step and not for a second one.
  auto p = load("wat/grow_memory_forever.wasm", limits);
  ASSERT_TRUE(p) << p.error().message();
  auto out = p->evaluate("mock/echo", json::object());
  ASSERT_FALSE(out);
  // 72 × 1048576 = 75497472, the ceiling as the message spells it in bytes.
  EXPECT_EQ(out.error().message(), "policy memory limit of 75497472 bytes exceeded");
  EXPECT_LE(p->runtime().memory_size(), limits.max_memory_bytes);

  // The host refuses to grow for an input that would need ~2 GiB, before
  // touching the memory.
  auto huge = load("wat/heap_ptr_huge.wasm", limits);
  ASSERT_TRUE(huge) << huge.error().message();
  // Taken before the evaluation; the huge heap pointer must be refused without the memory growing
  // by even a page.
  uint64_t before = huge->runtime().memory_size();
  auto r = huge->evaluate("mock/echo", json{{"x", 1}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "policy memory limit of 75497472 bytes exceeded");
  EXPECT_EQ(huge->runtime().memory_size(), before);
}

// A module under the ceiling must not get more than the ceiling by holding
// more than one memory or table: without a bound, 8 memories reached eight
// times the ceiling and 100 grown tables 800 MiB, and the evaluations
// succeeded. A policy module imports the host's one memory and has at most
// one table.
TEST(PolicyLimits, ExtraMemoriesAndTablesAreRefused) {
  Limits limits;
  // The same 72 MiB ceiling as the test above, so that the refusals below come from the module's
  // layout and not from its size.
  limits.max_memory_bytes = 72ull << 20;
  struct Case {
    const char* file;
    bool compiles;  // refused when compiled, or else when instantiated
    const char* error_part;
  } cases[] = {
      {"wat/extra_memories.wasm", false, "multiple memories"},
      {"wat/own_memory.wasm", true,
       "policy module does not import its memory as \"env\" \"memory\""},
      {"wat/many_tables.wasm", true, "table"},
  };
  for (const auto& c : cases) {
    std::ifstream in(fixture_path(c.file), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    auto module = engine()->compile(bytes);
    // Case by case, the module must be refused either by the engine at compile time or by
    // Runtime::create.
    ASSERT_EQ(module.has_value(), c.compiles) << c.file;
    std::string error;
    if (!module) {
      error = module.error().message();
    } else {
      auto rt = Runtime::create(engine(), *module, limits);
      // A runtime made here means the module got past the bound; the test fails and reports what
      // the evaluation returned.
      if (rt) {
        auto p = Runtime::without_data(std::move(*rt));
        ASSERT_TRUE(p) << c.file;
        auto out = p->evaluate("mock/echo", json::object());
        FAIL() << c.file
               << " loaded and evaluated: " << (out ? out->dump() : out.error().message());
      }
      error = rt.error().message();
    }
    // Only part of the message is required, because the compile-time text comes from the
    // WebAssembly runtime.
    EXPECT_NE(error.find(c.error_part), std::string::npos) << c.file << ": " << error;
  }
}

TEST(PolicyLimits, TheTableAndTheMemoryShareOneCeiling) {
  Limits limits;
  // The table and the memory draw on this single 72 MiB budget.
  limits.max_memory_bytes = 72ull << 20;
  // The module grows its table by 2^17 function references (1 MiB), then its
  // memory until refused.
  auto p = load("wat/grow_table_and_memory.wasm", limits);
  ASSERT_TRUE(p) << p.error().message();
  auto out = p->evaluate("mock/echo", json{{"x", 1}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, json({{"x", 1}}));
  // Worked numbers: 2^17 references at 8 bytes each make 1048576 bytes, and that plus the memory
  // must stay within 75497472. The evaluation still succeeds and echoes its input.
  EXPECT_LE(p->runtime().memory_size() + (uint64_t{1} << 17) * 8, limits.max_memory_bytes);
}

// Reading a result happens in the host, beyond the runtime's own deadline: a
// 64 MiB result once took 1.1 GiB and 1.7 s past a 250 ms deadline, and the
// evaluation succeeded. A result is capped, and its reading is timed.
TEST(PolicyLimits, ResultIsCappedAndReadWithinTheDeadline) {
  auto too_long = load("wat/result_too_long.wasm");
  ASSERT_TRUE(too_long) << too_long.error().message();
  auto out = too_long->evaluate("mock/echo", json::object());
  ASSERT_FALSE(out);
  // 16777216 bytes is 16 MiB, the longest result text the host will read.
  EXPECT_EQ(out.error().message(), "policy result exceeds its limit of 16777216 bytes");

  Limits limits;
  limits.evaluation_deadline = std::chrono::milliseconds(10);
  auto slow = load("wat/result_slow_to_read.wasm", limits);
  ASSERT_TRUE(slow) << slow.error().message();
  for (int i = 0; i < 2; ++i) {
    auto late = slow->evaluate("mock/echo", json::object());
    // late->size() is only evaluated if the result unexpectedly succeeded, and it then shows how
    // much was read.
    ASSERT_FALSE(late) << "read " << late->size() << " values";
    EXPECT_EQ(late.error().message(), "policy evaluation exceeded its deadline of 10 ms");
  }
  // Under the default deadline the same result reads in full.
  auto in_time = load("wat/result_slow_to_read.wasm");
  ASSERT_TRUE(in_time);
  auto full = in_time->evaluate("mock/echo", json::object());
  ASSERT_TRUE(full) << full.error().message();
  // (15 << 20) / 2 = 7864320 values, which the default deadline allows the host to read in full.
  EXPECT_EQ(full->size(), (15u << 20) / 2);
}

// A built-in works on the host, beside the module's memory and outside its
// epoch deadline: "net.cidr_expand" of a /12 once took 223-252 MiB under a
// 32 MiB ceiling, and "crypto.parse_private_keys" ran for seconds past the
// deadline. Its work now counts against both, and running out fails the
// evaluation with the runtime's own texts, the built-in's report beneath.
bool chain_has_prefix(const ChainedError& e, const std::string& prefix) {
  // Searches every message of the chain, the outermost first, for one that begins with prefix;
  // rfind from 0 is a starts-with test.
  for (const std::string& m : e.chain())
    if (m.rfind(prefix, 0) == 0) return true;
  return false;
}

TEST(PolicyLimits, ABuiltinsOutputCountsAgainstTheMemoryCeiling) {
  Limits limits;
  // 32 MiB is 33554432 bytes, the figure the refusal must name.
  limits.max_memory_bytes = 32ull << 20;
  auto p = load("builtins_net.wasm", limits);
  ASSERT_TRUE(p) << p.error().message();
  // A /12 block holds 2^20 = 1048576 addresses, each becoming a string, which is more than 32 MiB.
  auto out = p->evaluate("builtins/net/cidr_expand", json{{"args", {"10.0.0.0/12"}}});
  ASSERT_FALSE(out) << "a result of " << out->dump().size() << " bytes";
  EXPECT_EQ(out.error().message(), "policy memory limit of 33554432 bytes exceeded");
  EXPECT_TRUE(chain_has_prefix(out.error(), "the call needed more than the "))
      << out.error().chain().back();
  // A smaller block still expands, under the same ceiling.
  auto small = p->evaluate("builtins/net/cidr_expand", json{{"args", {"10.0.0.0/20"}}});
  ASSERT_TRUE(small) << small.error().message();
  // A /20 block holds 2^12 = 4096 addresses, which fits under the same ceiling.
  EXPECT_EQ((*small)[0]["result"].size(), 4096u);
}

// The deadline clock jumps past a ten-minute deadline while the built-in
// parses its keys (each takes milliseconds; all of them take seconds): the
// call stops at its next key, instead of parsing them all and leaving the
// module to be stopped after it.
TEST(PolicyLimits, ABuiltinsWorkStopsAtTheDeadline) {
  namespace ts = builtins::impls::crypto::test_support;
  std::string keys;
  // One 2048-bit RSA key repeated 400 times, so parsing them all takes seconds.
  const std::string pem = ts::private_pem(ts::make_key("RSA", 2048));
  for (int i = 0; i < 400; ++i) keys += pem;
  Limits limits;
  // 10 minutes is 600000 ms, the figure that the deadline message must name.
  limits.evaluation_deadline = std::chrono::minutes(10);
  auto p = load("builtins_x509.wasm", limits);
  ASSERT_TRUE(p) << p.error().message();
  const json input = {{"args", {keys}}};

  // The evaluation runs through in_child, and its status is read below: 0 means every check held,
  // and -1 is reported as still running after 60 s.
  const int status = in_child([&] {
    std::atomic<bool> ended{false};
    std::thread clock([&] {
      // The module reaches the call within milliseconds of its start.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // The clock is moved 11 minutes, past the 10-minute deadline, only while the evaluation is
      // still running, so the built-in sees the deadline pass between two keys.
      if (!ended) DeadlineClock::advance_for_testing(std::chrono::minutes(11));
    });
    auto out = p->evaluate("builtins/x509/parse_private_keys", input);
    ended = true;
    clock.join();
    // Each return code names the check that failed: 1 for a success, 2 for the top message, 3 for
    // the built-in's report beneath.
    if (out) return 1;
    if (out.error().message() != "policy evaluation exceeded its deadline of 600000 ms") return 2;
    if (!chain_has_prefix(out.error(), "the call ran past the evaluation's deadline")) return 3;
    return 0;
  });
  // Any status other than 0 fails here, with a note added for the -1 case.
  EXPECT_EQ(status, 0) << (status == -1 ? "still running after 60 s" : "");
}

TEST(ModuleMemory, NulTerminatedStringsAreReadWithinTheMemoryOnly) {
  // A bare store and a one-page memory (65536 bytes) on the shared engine, with no module at all,
  // test read_nul_str on its own.
  wasmtime::Store store(wasm::raw(*engine()));
  auto memory = wasmtime::Memory::create(store, wasmtime::MemoryType(1));
  ASSERT_TRUE(memory);
  wasmtime::Memory mem = memory.ok();
  auto data = mem.data(store);
  const char text[] = "hi\0";
  std::memcpy(data.data() + 100, text, sizeof text);
  // The last byte is not a NUL, so a string starting there has no terminator before the memory
  // ends.
  data[data.size() - 1] = 'x';  // last byte: not a NUL
  const auto size = static_cast<int32_t>(data.size());
  // Worked cases: 100 reads "hi", and 102 starts at its NUL, giving "". size-1 runs off the end,
  // giving malformed. size is just past the last byte, still malformed, while size+1 is out of
  // bounds. Negative addresses are invalid.
  struct Case {
    int32_t addr;
    bool ok;
    std::string want;  // the text, or the error
  } cases[] = {
      {100, true, "hi"},
      {102, true, ""},
      {size - 1, false, "malformed string"},
      {size, false, "malformed string"},
      {size + 1, false, "memory address out of bounds"},
      {-1, false, "invalid address"},
      {std::numeric_limits<int32_t>::min(), false, "invalid address"},
  };
  // Each address is read on its own; the text or the error message must match want.
  for (const auto& c : cases) {
    auto r = read_nul_str(store, mem, NulStr{c.addr});
    ASSERT_EQ(r.has_value(), c.ok) << c.addr;
    EXPECT_EQ(c.ok ? std::string(*r) : r.error().message(), c.want) << c.addr;
  }
}

TEST(ModuleMemory, HeapPagesRoundUp) {
  // pages() rounds ptr + len up to whole 65536-byte pages. For example, 65535 + 1 = 65536 is one
  // page, and 65536 + 1 or 100 + 65437 = 65537 needs two.
  struct Case {
    Heap heap;
    uint64_t pages;
  } cases[] = {
      {{0, 0, true}, 0},
      {{0, 1, true}, 1},
      {{65535, 1, true}, 1},
      {{65536, 1, true}, 2},
      {{100, 65437, true}, 2},
      {{std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max(), true}, 65536},
      {{-5, 2, true}, 0},
  };
  // The largest case sums to 4294967294 bytes, which rounds up to 65536 pages. A negative pointer
  // gives 0 pages.
  for (const auto& c : cases) EXPECT_EQ(c.heap.pages(), c.pages) << c.heap.ptr << "+" << c.heap.len;
}

TEST(PolicyRuntime, PoliciesOnOneEngineEvaluateOnSeveralThreads) {
  auto module = compile("tagmatch.wasm");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  // Four threads each build their own runtime from the one compiled module, so only the engine and
  // the module are shared.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      auto rt = Runtime::create(engine(), module);
      if (!rt) return;
      auto p = Runtime::without_data(std::move(*rt));
      if (!p) return;
      for (int i = 0; i < 50; ++i) {
        auto out = p->evaluate("virelantix/result", read_input({{"classification", "restricted"}},
                                                               {{"role", "analyst"}}));
        // A failed or wrong evaluation ends the thread early without counting it, so good counts
        // only threads whose 50 answers were all right.
        if (!out || (*out)[0]["result"] != json::parse(R"([["DenyRecord","NoMatch"]])")) return;
      }
      ++good;
    });
  }
  for (auto& t : threads) t.join();
  // All four threads must have finished all their evaluations correctly.
  EXPECT_EQ(good.load(), 4);
}

TEST(PolicyRuntime, LoadJsonWritesTheModulesOwnCopy) {
  auto rt = runtime("wat/echo_abi_1_2.wasm");
  ASSERT_TRUE(rt);
  // load_json needs only a runtime, with no data loaded and no Policy made.
  auto addr = rt->load_json(json{{"k", "v"}});
  ASSERT_TRUE(addr) << addr.error().message();
  // Address 0 is how the module's parser signals a refusal, so any successful load must return a
  // positive address.
  EXPECT_GT(*addr, 0);
}

}  // namespace
}  // namespace virelantix::opawasm::policy
