/*
 * Tests the session policy layer. It checks how decision names and module output become
 * PolicyDecision values, and how generate_spans cuts an element into spans where the set of active
 * tags changes. It checks how enforce_policies rebuilds data from one decision per span, and how
 * PolicyEngine runs policy modules from tests/policies behind a decision cache. Small builders
 * (fixture, tag, span_with) keep cases short, and FixedEvaluator hands back set decisions so
 * enforcement is checked without any module. Engine tests read stats() counters and
 * policy_module_compiles() to tell which calls reached a module and which were served from a
 * cache.
 */
#include "session/policy_engine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace virelantix::session {
namespace {

using capsule::CapsuleTag;
using capsule::SpanTag;
using D = PolicyDecision;

// Reads a whole fixture file as raw bytes; a missing file records a failure but still returns an
// empty vector, so the caller's own checks fail next rather than crashing here.
std::vector<uint8_t> fixture(const std::string& name) {
  std::ifstream in(std::string(VIRELANTIX_SOURCE_DIR) + "/tests/policies/" + name,
                   std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), {}};
}

// Builds a string-typed CapsuleTag whose value and source default to "v" and "s", so cases only
// spell out the parts they vary; every tag built here shares the same last field.
CapsuleTag tag(std::string name, std::string value = "v", std::string source = "s") {
  return CapsuleTag{
      std::move(name), capsule::TagType::String, std::move(value), std::move(source), {1, 0, 0}};
}

// ---------------------------------------------------------------- decisions

TEST(PolicyDecision, TextForms) {
  // Each decision must survive a round trip through to_string and policy_decision_from_str
  // unchanged.
  for (D d : {D::Allow, D::Redact, D::Tokenize, D::DenyRecord, D::DenyCapsule, D::NoMatch}) {
    auto back = policy_decision_from_str(to_string(d));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, d);
  }
  // Parsing is exact: case differs, surrounding spaces, the empty string and unknown words all
  // fail, and the error echoes the input after "unknown policy type ".
  for (const char* text : {"allow", "ALLOW", " Allow", "Allow ", "", "Permit"}) {
    auto r = policy_decision_from_str(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().to_string(), std::string("OPAError: unknown policy type ") + text);
  }
}

TEST(PolicyDecision, EchoedTextIsClipped) {
  // A 10000-byte input keeps the message under 4200 bytes while still reporting the full length,
  // so the echoed text is clipped.
  auto r = policy_decision_from_str(std::string(10000, 'x'));
  ASSERT_FALSE(r);
  EXPECT_LT(r.error().message().size(), 4200u);
  EXPECT_NE(r.error().message().find("(10000 bytes in all)"), std::string::npos);
}

// The texts are read in order, skipping NoMatch, and the first other decision is returned; an
// empty list or only NoMatch gives NoMatch. An unknown text fails only when it is reached before a
// decision: "Allow","Permit" stops at Allow, while "NoMatch","Permit","Allow" fails on Permit.
TEST(PolicyDecision, FirstDecisionOtherThanNoMatch) {
  const struct {
    const char* why;
    std::vector<std::string> texts;
    std::optional<D> decision;  // nothing: unknown policy type
  } cases[] = {
      {"empty", {}, D::NoMatch},
      {"only NoMatch", {"NoMatch", "NoMatch"}, D::NoMatch},
      {"first after NoMatch", {"NoMatch", "Redact", "Allow"}, D::Redact},
      {"text after the decision is never read", {"Allow", "Permit"}, D::Allow},
      {"unknown before the decision", {"NoMatch", "Permit", "Allow"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = policy_decision_from_str_vec(c.texts);
    if (c.decision) {
      ASSERT_TRUE(r) << c.why;
      EXPECT_EQ(*r, *c.decision) << c.why;
    } else {
      EXPECT_FALSE(r) << c.why;
    }
  }
}

// Output must be an array with exactly one object whose "result" is a list holding exactly one
// list of texts; other keys are ignored. Every wrong shape gets the same malformed message. Errors
// carry kind OPAError but no "OPAError: " prefix in message(). Texts are parsed before the
// one-list rule is checked: two lists fail as "only one policy decision expected" unless a text is
// unknown, as with "allow".
TEST(PolicyDecision, FromModuleOutput) {
  const std::string malformed =
      "malformed evaluation output, expected an array of objects whose \"result\" is a list of "
      "lists of texts";
  const struct {
    const char* output;
    std::optional<D> decision;
    std::string error;
  } cases[] = {
      {R"([{"result":[["Allow"]]}])", D::Allow, ""},
      {R"([{"result":[["NoMatch","Redact","Allow"]]}])", D::Redact, ""},
      {R"([{"result":[["NoMatch"]]}])", D::NoMatch, ""},
      {R"([{"result":[[]]}])", D::NoMatch, ""},
      {R"([{"result":[["Allow"]],"other":1}])", D::Allow, ""},
      {R"([])", {}, "malformed evaluation output, expected 1 response, got 0"},
      {R"([{"result":[["Allow"]]},{"result":[["Allow"]]}])",
       {},
       "malformed evaluation output, expected 1 response, got 2"},
      {R"([{"result":[]}])", {}, "no policy decision reached"},
      {R"([{"result":[["Allow"],["Redact"]]}])", {}, "only one policy decision expected"},
      {R"([{"result":[["Allow"],["allow"]]}])", {}, "unknown policy type allow"},
      {R"([{"result":[["allow"]]}])", {}, "unknown policy type allow"},
      {R"(7)", {}, malformed},
      {R"({"result":[["Allow"]]})", {}, malformed},
      {R"([7])", {}, malformed},
      {R"([{"x":1}])", {}, malformed},
      {R"([{"result":"Allow"}])", {}, malformed},
      {R"([{"result":["Allow"]}])", {}, malformed},
      {R"([{"result":[[1]]}])", {}, malformed},
      {R"([{"result":[["Allow"]]},7])", {}, malformed},
  };
  for (const auto& c : cases) {
    // Every case output is valid JSON, so parse itself never throws here.
    auto r = decision_from_output(nlohmann::json::parse(c.output));
    if (c.decision) {
      // gtest builds the streamed message only on failure, so r.error() is read only when r holds
      // an error.
      ASSERT_TRUE(r) << c.output << ": " << r.error().message();
      EXPECT_EQ(*r, *c.decision) << c.output;
    } else {
      ASSERT_FALSE(r) << c.output;
      EXPECT_EQ(r.error().kind(), SessionError::Kind::OPAError);
      EXPECT_EQ(r.error().message(), c.error) << c.output;
    }
  }
}

// ---------------------------------------------------------------- spans

struct SpanView {
  // Reduces a Span to its bounds, tag names and input map, so a whole expected list can be
  // compared with the defaulted operator==.
  uint64_t start, end;
  std::vector<std::string> tags;  // names, activation order
  // One entry per tag name holding the winning value, even when the same name appears more than
  // once in tags.
  std::map<std::string, std::string> input;
  friend bool operator==(const SpanView&, const SpanView&) = default;
};

// Drops the context and the tags' other fields, so expected spans can be written as plain names
// and maps.
std::vector<SpanView> view(const std::vector<Span>& spans) {
  std::vector<SpanView> out;
  for (const auto& s : spans) {
    SpanView v{s.start, s.end, {}, s.input_tags};
    for (const auto& t : s.tags) v.tags.push_back(t.name);
    out.push_back(std::move(v));
  }
  return out;
}

// A cut falls wherever a span tag starts or ends. Each span lists capsule tags, then column tags,
// then span tags in activation order. For a repeated name the later value wins in the input map:
// column over capsule, span over column, a later span tag over an earlier one. Length 0 gives no
// spans, and a stretch with no tags still gets a span. Ending a span tag removes one matching
// occurrence only, and a tag running past the element stretches the last span to its end.
TEST(GenerateSpans, CutsAtTagBoundaries) {
  // Every produced span must carry this same context pointer, as checked after each case.
  auto ctx = SpanContext::create({{"role", "x"}});
  const struct {
    const char* why;
    std::vector<SpanTag> span_tags;
    std::vector<CapsuleTag> column;
    std::vector<CapsuleTag> capsule;
    uint64_t length;
    std::vector<SpanView> expected;
  } cases[] = {
      {"one span tag in the middle",
       {{tag("pii"), 2, 4}},
       {},
       {},
       6,
       {{0, 2, {}, {}}, {2, 4, {"pii"}, {{"pii", "v"}}}, {4, 6, {}, {}}}},
      {"no span tags: one span with capsule then column tags",
       {},
       {tag("col")},
       {tag("cap")},
       5,
       {{0, 5, {"cap", "col"}, {{"cap", "v"}, {"col", "v"}}}}},
      {"empty element without span tags", {}, {tag("col")}, {tag("cap")}, 0, {}},
      {"column tag wins over capsule tag of the same name",
       {},
       {tag("k", "column")},
       {tag("k", "capsule")},
       3,
       {{0, 3, {"k", "k"}, {{"k", "column"}}}}},
      {"span tag at 0 wins over base tags and comes after them",
       {{tag("k", "span"), 0, 2}},
       {tag("k", "column")},
       {},
       4,
       {{0, 2, {"k", "k"}, {{"k", "span"}}}, {2, 4, {"k"}, {{"k", "column"}}}}},
      {"span tag at 1 wins the same way",
       {{tag("k", "span"), 1, 2}},
       {tag("k", "column")},
       {},
       4,
       {{0, 1, {"k"}, {{"k", "column"}}},
        {1, 2, {"k", "k"}, {{"k", "span"}}},
        {2, 4, {"k"}, {{"k", "column"}}}}},
      {"ending a span tag keeps an equal capsule tag active",
       {{tag("cap"), 2, 4}},
       {},
       {tag("cap")},
       6,
       {{0, 2, {"cap"}, {{"cap", "v"}}},
        {2, 4, {"cap", "cap"}, {{"cap", "v"}}},
        {4, 6, {"cap"}, {{"cap", "v"}}}}},
      {"zero-length and reversed span tags are never active",
       {{tag("zero"), 3, 3}, {tag("back"), 5, 2}},
       {},
       {},
       10,
       {{0, 10, {}, {}}}},
      {"two equal span tags end one at a time",
       {{tag("t"), 0, 4}, {tag("t"), 2, 6}},
       {},
       {},
       8,
       {{0, 2, {"t"}, {{"t", "v"}}},
        {2, 4, {"t", "t"}, {{"t", "v"}}},
        {4, 6, {"t"}, {{"t", "v"}}},
        {6, 8, {}, {}}}},
      {"later span tag wins",
       {{tag("k", "first"), 0, 4}, {tag("k", "second"), 2, 4}},
       {},
       {},
       4,
       {{0, 2, {"k"}, {{"k", "first"}}}, {2, 4, {"k", "k"}, {{"k", "second"}}}}},
      {"a tag beyond the element gives a span beyond it",
       {{tag("far"), 2, 9}},
       {},
       {},
       4,
       {{0, 2, {}, {}}, {2, 9, {"far"}, {{"far", "v"}}}}},
  };
  for (const auto& c : cases) {
    // Argument order is span tags, then column tags, then capsule tags.
    auto spans = generate_spans(c.span_tags, c.column, c.capsule, ctx, c.length);
    EXPECT_EQ(view(spans), c.expected) << c.why;
    for (const auto& s : spans) EXPECT_EQ(s.context, ctx) << c.why;
  }
}

// input_text is a one-object JSON array whose keys are sorted, with no whitespace and escaped
// strings. readParameters comes from the context and tags from the input map; "a" in the capsule
// tags and "b" in the span tag end up sorted.
TEST(GenerateSpans, InputTextIsSortedCompactJson) {
  // "z" is given before "a" to show key sorting, and the quote and newline in "a" show string
  // escaping.
  auto ctx = SpanContext::create({{"z", "1"}, {"a", "\"q\"\n"}});
  auto spans = generate_spans({{tag("b", "2"), 0, 1}}, {}, {tag("a", "1")}, ctx, 1);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].input_text(),
            R"([{"domainIdentity":{},"readParameters":{"a":"\"q\"\n","z":"1"},)"
            R"("tags":{"a":"1","b":"2"}}])");
}

// ---------------------------------------------------------------- enforcement

// Hands out fixed decisions and counts the spans it was asked about.
class FixedEvaluator : public PolicyEngineEvaluator {
 public:
  explicit FixedEvaluator(std::vector<D> decisions) : decisions_(std::move(decisions)) {}
  // Returns the same decisions whatever the span count, which lets a test provoke the length
  // check; asked adds up spans over every call.
  SessionResult<std::vector<D>> evaluate(const std::vector<Span>& spans) override {
    asked += spans.size();
    return decisions_;
  }
  size_t asked = 0;

 private:
  std::vector<D> decisions_;
};

// Converts between strings and Bytes one char per byte, in both directions.
std::string text(const capsule::Bytes& b) { return std::string(b.begin(), b.end()); }
capsule::Bytes bytes(std::string_view s) { return capsule::Bytes(s.begin(), s.end()); }

// Allow and NoMatch spans are copied as they are. Each run of consecutive Redact or Tokenize spans
// becomes a single "{redacted}" of 10 bytes. tagged gives each span's decision, tag and range in
// the output. In the second case, spans 0-2 and 2-4 are both Redact, so one marker covers 0-10 and
// the second span gets the empty range 10-10. Then "ef" lands at 10-12 and "gh" at 12-14, giving
// "{redacted}efgh".
TEST(EnforcePolicies, RebuildsFromDecisions) {
  auto ctx = SpanContext::create({});
  const auto data = bytes("abcdefgh");
  // Spans 0-2, 2-4, 4-6, 6-8, each with the tag "t".
  std::vector<Span> spans;
  // Four 2-byte spans exactly cover the 8 bytes of data.
  for (uint64_t s = 0; s < 8; s += 2)
    spans.push_back(Span{{tag("t")}, {{"t", "v"}}, ctx, s, s + 2});

  const struct {
    std::vector<D> decisions;
    std::string data;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
  } cases[] = {
      {{D::Allow, D::Redact, D::Allow, D::NoMatch},
       "ab{redacted}efgh",
       {{0, 2}, {2, 12}, {12, 14}, {14, 16}}},
      {{D::Redact, D::Redact, D::Allow, D::Allow},
       "{redacted}efgh",
       {{0, 10}, {10, 10}, {10, 12}, {12, 14}}},
      {{D::Redact, D::Allow, D::Redact, D::Allow},
       "{redacted}cd{redacted}gh",
       {{0, 10}, {10, 12}, {12, 22}, {22, 24}}},
      // A tokenized stretch never comes back in the clear and joins a run of
      // redacted ones.
      {{D::Tokenize, D::Allow, D::Allow, D::Allow},
       "{redacted}cdefgh",
       {{0, 10}, {10, 12}, {12, 14}, {14, 16}}},
      {{D::Redact, D::Tokenize, D::Allow, D::Allow},
       "{redacted}efgh",
       {{0, 10}, {10, 10}, {10, 12}, {12, 14}}},
  };
  for (const auto& c : cases) {
    FixedEvaluator evaluator(c.decisions);
    auto r = enforce_policies(data, spans, evaluator);
    ASSERT_TRUE(r);
    EXPECT_EQ(text(r->data), c.data);
    // No decision here denies anything, so the record decision stays NoMatch.
    EXPECT_EQ(r->record, D::NoMatch);
    ASSERT_EQ(r->tagged.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(r->tagged[i].first, c.decisions[i]);
      EXPECT_EQ(r->tagged[i].second.tag, tag("t"));
      EXPECT_EQ(std::make_pair(r->tagged[i].second.start, r->tagged[i].second.end), c.ranges[i])
          << c.data << " " << i;
    }
  }
}

// A DenyRecord on the third span still returns a result: record becomes DenyRecord and tagged
// keeps only the two spans before it. A decision count that differs from the span count is an
// error naming both counts. An allowed span past the data is out of bounds, but a redacted one is
// replaced without reading any data.
TEST(EnforcePolicies, DenialsAndFailures) {
  auto ctx = SpanContext::create({});
  const auto data = bytes("abcdef");
  std::vector<Span> spans{Span{{tag("a")}, {}, ctx, 0, 2}, Span{{tag("b")}, {}, ctx, 2, 4},
                          Span{{tag("c")}, {}, ctx, 4, 6}};
  {
    FixedEvaluator evaluator({D::Allow, D::Redact, D::DenyRecord});
    auto r = enforce_policies(data, spans, evaluator);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->record, D::DenyRecord);
    EXPECT_EQ(r->tagged.size(), 2u);
  }
  {
    FixedEvaluator evaluator({D::DenyCapsule, D::Allow, D::Allow});
    auto r = enforce_policies(data, spans, evaluator);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->record, D::DenyCapsule);
  }
  {
    FixedEvaluator evaluator({D::Allow, D::Allow});
    auto r = enforce_policies(data, spans, evaluator);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "OPAError: length mismatch between spans (3) and decisions (2)");
  }
  // The second span ends at 9, past the 6 data bytes.
  std::vector<Span> beyond{Span{{}, {}, ctx, 0, 4}, Span{{}, {}, ctx, 4, 9}};
  {
    FixedEvaluator evaluator({D::Allow, D::Allow});
    auto r = enforce_policies(data, beyond, evaluator);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Span is out of bounds. Data element: [0:6], span: [4:9]");
  }
  {
    FixedEvaluator evaluator({D::Allow, D::Redact});
    auto r = enforce_policies(data, beyond, evaluator);
    ASSERT_TRUE(r);
    EXPECT_EQ(text(r->data), "abcd{redacted}");
  }
  {
    // Empty data and no spans succeed with empty output, and no span is sent to the evaluator.
    FixedEvaluator evaluator({});
    auto r = enforce_policies({}, {}, evaluator);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->data.empty());
    EXPECT_EQ(evaluator.asked, 0u);
  }
}

// ---------------------------------------------------------------- engines

std::unique_ptr<PolicyEngine> engine(const std::string& name) {
  // Compiles a fixture module; on failure it records the message and returns null, so callers must
  // ASSERT_TRUE on the pointer.
  auto e = PolicyEngine::create(fixture(name));
  // The conditional keeps error() from being called on a success.
  EXPECT_TRUE(e) << name << ": " << (e ? "" : e.error().message());
  return e ? std::move(*e) : nullptr;
}

// A one-byte span with no tag objects: only its input map and context shape input_text, which is
// what the engine is asked about.
Span span_with(const std::shared_ptr<const SpanContext>& ctx,
               std::map<std::string, std::string> tags) {
  return Span{{}, std::move(tags), ctx, 0, 1};
}

// Three rounds with one input: only the first reaches the module, and the next two are cache hits.
// read_redact.wasm also shows a decision depending on which tag name is present.
TEST(PolicyEngine, DecidesWithRealPoliciesAndCachesDecisions) {
  auto ctx = SpanContext::create({{"purpose", "analytics"}});
  const struct {
    const char* module;
    std::map<std::string, std::string> tags;
    D decision;
  } cases[] = {
      {"read_allow.wasm", {{"pii", "x"}}, D::Allow},
      {"read_nomatch.wasm", {}, D::NoMatch},
      {"read_redact.wasm", {{"pii", "x"}}, D::Redact},
      {"read_redact.wasm", {{"other", "x"}}, D::Allow},
      {"read_deny_record.wasm", {{"secret", "x"}}, D::DenyRecord},
      {"read_deny_capsule.wasm", {{"export-control", "x"}}, D::DenyCapsule},
      {"read_tokenize.wasm", {{"email", "x"}}, D::Tokenize},
      {"simple.wasm", {{"pii", "x"}}, D::Redact},
      {"simple_abi_1_1.wasm", {{"pii", "x"}}, D::Redact},
      {"tagmatch.wasm", {{"email", "a@b"}}, D::Tokenize},
  };
  for (const auto& c : cases) {
    auto e = engine(c.module);
    ASSERT_TRUE(e);
    for (int round = 0; round < 3; ++round) {
      auto d = e->evaluate_span(span_with(ctx, c.tags));
      ASSERT_TRUE(d) << c.module << ": " << d.error().message();
      EXPECT_EQ(*d, c.decision) << c.module;
    }
    EXPECT_EQ(e->stats().evaluations, 1u) << c.module;
    EXPECT_EQ(e->stats().cache_hits, 2u) << c.module;
  }
}

// A second create from the same bytes reuses the compiled module, so the compile counter does not
// move. Caches are still per engine: the second engine evaluates its first input itself.
TEST(PolicyEngine, ModulesCompileOncePerProcess) {
  const auto bytes = fixture("read_deny_record.wasm");
  auto first = PolicyEngine::create(bytes);
  ASSERT_TRUE(first);
  const uint64_t before = policy_module_compiles();
  auto second = PolicyEngine::create(bytes);
  ASSERT_TRUE(second);
  EXPECT_EQ(policy_module_compiles(), before);
  // Each engine has its own decision cache.
  auto ctx = SpanContext::create({});
  ASSERT_TRUE((*first)->evaluate_span(span_with(ctx, {})));
  ASSERT_TRUE((*second)->evaluate_span(span_with(ctx, {})));
  EXPECT_EQ((*second)->stats().evaluations, 1u);
}

TEST(PolicyEngine, LoadFailures) {
  // Bytes that fail to load as a module.
  const std::vector<uint8_t> garbage{0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, 0xff};
  auto first = PolicyEngine::create(garbage);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), SessionError::Kind::OPAError);
  // rfind with position 0 checks that the message starts with the prefix.
  EXPECT_EQ(first.error().message().rfind("failed to load bundle: ", 0), 0u)
      << first.error().message();
  // A failed compile is remembered and fails the same way without compiling.
  const uint64_t before = policy_module_compiles();
  auto again = PolicyEngine::create(garbage);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), first.error().message());
  EXPECT_EQ(policy_module_compiles(), before);

  // A module that loads but needs a builtin the runtime reports as unknown fails already at
  // create.
  auto unknown = PolicyEngine::create(fixture("unknown_builtin.wasm"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "OPAError: runtime: unknown builtin");
}

// Evaluation errors are not cached: both rounds reach the module, and a valid size afterwards
// still decides DenyRecord.
TEST(PolicyEngine, FailedEvaluationsAreNotCached) {
  auto e = engine("read_failing_builtin.wasm");
  ASSERT_TRUE(e);
  auto ctx = SpanContext::create({});
  for (int round = 0; round < 2; ++round) {
    auto d = e->evaluate_span(span_with(ctx, {{"size", "not a size"}}));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind(), SessionError::Kind::OPAError);
    EXPECT_EQ(d.error().message().rfind("failed to evaluate policy with data: ", 0), 0u)
        << d.error().message();
  }
  EXPECT_EQ(e->stats().evaluations, 2u);
  // The engine stays usable.
  auto ok = e->evaluate_span(span_with(ctx, {{"size", "2KB"}}));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, D::DenyRecord);
}

// The "shape" read parameter selects the module's output shape, and each bad shape fails with the
// same message decision_from_output gives. A fresh context per case keeps one case from hitting
// another's cache entry.
TEST(PolicyEngine, MalformedOutputsOfARealModule) {
  auto e = engine("shapes.wasm");
  ASSERT_TRUE(e);
  const struct {
    const char* shape;
    std::string error;  // empty: decided
  } cases[] = {
      {"first-after-nomatch", ""},
      {"empty", "no policy decision reached"},
      {"two-lists", "only one policy decision expected"},
      {"two-lists-unknown", "unknown policy type allow"},
      {"number",
       "malformed evaluation output, expected an array of objects whose \"result\" is a list of "
       "lists of texts"},
      {"text",
       "malformed evaluation output, expected an array of objects whose \"result\" is a list of "
       "lists of texts"},
      {"nested-number",
       "malformed evaluation output, expected an array of objects whose \"result\" is a list of "
       "lists of texts"},
      {"missing", "malformed evaluation output, expected 1 response, got 0"},
  };
  for (const auto& c : cases) {
    auto d = e->evaluate_span(span_with(SpanContext::create({{"shape", c.shape}}), {}));
    if (c.error.empty()) {
      ASSERT_TRUE(d) << c.shape;
      EXPECT_EQ(*d, D::Redact);
    } else {
      ASSERT_FALSE(d) << c.shape;
      EXPECT_EQ(d.error().message(), c.error) << c.shape;
    }
  }
}

// Decisions from modules that read the clock, randomness or a uuid are counted uncacheable and
// evaluated every round; with read_clock.wasm a past "until" gives Redact instead of Allow.
TEST(PolicyEngine, DecisionsThatReadTheClockOrChanceAreNotCached) {
  // "until" far in the future: allowed, and evaluated every time.
  for (const char* module : {"read_clock.wasm", "read_random.wasm", "read_uuid.wasm"}) {
    auto e = engine(module);
    ASSERT_TRUE(e);
    auto ctx = SpanContext::create({{"until", "9000000000000000000"}});
    for (int round = 0; round < 3; ++round) {
      auto d = e->evaluate_span(span_with(ctx, {}));
      ASSERT_TRUE(d) << module << ": " << d.error().message();
      EXPECT_EQ(*d, D::Allow);
    }
    EXPECT_EQ(e->stats().evaluations, 3u) << module;
    EXPECT_EQ(e->stats().uncacheable, 3u) << module;
  }
  // A time-bounded decision changes once the bound has passed.
  auto e = engine("read_clock.wasm");
  ASSERT_TRUE(e);
  auto past = SpanContext::create({{"until", "1"}});
  auto d = e->evaluate_span(span_with(past, {}));
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, D::Redact);
}

// Only inputs strictly shorter than kMaxCachedInputBytes are kept. empty is the input_text size
// with an empty pii value, and each added 'x' adds one byte, as checked before evaluating. So
// limit-1 is cached (1 evaluation, 1 entry), while limit and limit+1 are evaluated both rounds and
// counted uncacheable.
TEST(PolicyEngine, InputsOfTheCacheLimitOrLongerAreDecidedButNotKept) {
  auto ctx = SpanContext::create({});
  const size_t empty = span_with(ctx, {{"pii", ""}}).input_text().size();
  const size_t limit = PolicyEngine::kMaxCachedInputBytes;
  const struct {
    size_t input_bytes;
    bool kept;
  } cases[] = {{limit - 1, true}, {limit, false}, {limit + 1, false}};
  for (const auto& c : cases) {
    auto e = engine("read_redact.wasm");
    ASSERT_TRUE(e);
    // Assumes limit-1 is at least empty; otherwise the unsigned subtraction would wrap.
    const auto span = span_with(ctx, {{"pii", std::string(c.input_bytes - empty, 'x')}});
    ASSERT_EQ(span.input_text().size(), c.input_bytes);
    for (int round = 0; round < 2; ++round) {
      auto d = e->evaluate_span(span);
      ASSERT_TRUE(d) << d.error().message();
      EXPECT_EQ(*d, D::Redact);
    }
    EXPECT_EQ(e->stats().evaluations, c.kept ? 1u : 2u) << c.input_bytes;
    EXPECT_EQ(e->stats().uncacheable, c.kept ? 0u : 2u) << c.input_bytes;
    EXPECT_EQ(e->decisions().size(), c.kept ? 1u : 0u) << c.input_bytes;
  }
}

// Entries are kept per engine in the shared cache: the same input decided by both engines counts
// twice, giving 3 entries. The shared byte total equals the sum over the engines, and reset on one
// engine removes just its entries.
TEST(PolicyEngine, EnginesGiveTheirDecisionsToTheSharedCache) {
  auto shared = std::make_shared<DecisionCache>();
  auto first = PolicyEngine::create(fixture("read_allow.wasm"), shared);
  auto second = PolicyEngine::create(fixture("read_allow.wasm"), shared);
  ASSERT_TRUE(first && second);
  auto ctx = SpanContext::create({});
  ASSERT_TRUE((*first)->evaluate_span(span_with(ctx, {{"a", "1"}})));
  ASSERT_TRUE((*second)->evaluate_span(span_with(ctx, {{"a", "1"}})));
  ASSERT_TRUE((*second)->evaluate_span(span_with(ctx, {{"b", "2"}})));
  EXPECT_EQ(shared->size(), 3u);
  EXPECT_EQ(shared->bytes(), (*first)->decisions().bytes() + (*second)->decisions().bytes());
  first->reset();
  EXPECT_EQ(shared->size(), 2u);
  EXPECT_EQ(shared->bytes(), (*second)->decisions().bytes());
}

TEST(PolicyEngine, LeastRecentlyUsedDecisionIsEvicted) {
  // Room for about 100 of these inputs in the engine's byte budget.
  const size_t one = DecisionCache::kEntryOverhead + 100;
  // Only bytes_per_engine is set, which gives 100 entries of size `one`; the other Limits fields
  // keep their defaults.
  auto shared =
      std::make_shared<DecisionCache>(DecisionCache::Limits{.bytes_per_engine = 100 * one});
  auto made = PolicyEngine::create(fixture("read_allow.wasm"), shared);
  ASSERT_TRUE(made);
  auto& e = *made;
  auto ctx = SpanContext::create({});
  // Each index gives a distinct input, so every first call is a cache miss.
  auto input = [&](size_t i) { return span_with(ctx, {{"n", std::to_string(i)}}); };
  const size_t n = 1000;
  for (size_t i = 0; i < n; ++i) ASSERT_TRUE(e->evaluate_span(input(i)));
  EXPECT_EQ(e->stats().evaluations, n);
  EXPECT_LE(shared->bytes(), 100 * one);
  // After 1000 distinct inputs the most recent is still cached and the oldest has been evicted, so
  // it is evaluated again.
  ASSERT_TRUE(e->evaluate_span(input(n - 1)));  // still cached
  EXPECT_EQ(e->stats().cache_hits, 1u);
  ASSERT_TRUE(e->evaluate_span(input(0)));  // evicted
  EXPECT_EQ(e->stats().evaluations, n + 1);
}

// The default budget holds all 5000 small entries, so the second round is answered entirely from
// the cache.
TEST(PolicyEngine, ManyDistinctInputsStayCachedWhileTheyFitTheBudget) {
  // More distinct inputs than any fixed count of old (2,000), far below the
  // default byte budget: every one is decided once.
  auto e = engine("read_allow.wasm");
  ASSERT_TRUE(e);
  auto ctx = SpanContext::create({});
  auto input = [&](size_t i) { return span_with(ctx, {{"n", std::to_string(i)}}); };
  const size_t n = 5000;
  for (int round = 0; round < 2; ++round)
    for (size_t i = 0; i < n; ++i) ASSERT_TRUE(e->evaluate_span(input(i)));
  EXPECT_EQ(e->stats().evaluations, n);
  EXPECT_EQ(e->stats().cache_hits, n);
}

}  // namespace
}  // namespace virelantix::session
