#include "session/hooks.h"

#include <gtest/gtest.h>

#include <map>

#include "session/session.h"
#include "session/session_test_util.h"

namespace virelantix::session {
namespace {

using capsule::CapsuleTag;
using capsule::Column;
using capsule::DataElement;
using capsule::SpanTag;
using models::DataTaggingHookResponse;
using models::TagSet;
using models::TagSetSpanTagsInner;

capsule::Bytes bytes(std::string_view s) { return capsule::Bytes(s.begin(), s.end()); }

models::Tag stag(std::string name, std::string value = "v",
                 std::optional<std::string> version = "1.0.0") {
  return models::Tag{std::move(name), std::move(value), models::TagTypeField::String, "hook",
                     std::move(version)};
}

models::WriteContextConfigInfoRequiredHooksInner required(std::string hook) {
  return {std::move(hook), "", models::Mode::Sync};
}

// Answers from a table by hook name and remembers every call.
class FakeInvoker : public DataHookInvoker {
 public:
  std::map<std::string, DataTaggingHookResponse> answers;
  mutable std::vector<std::pair<std::string, models::DataTaggingHookInput>> calls;

  SessionResult<DataTaggingHookResponse> invoke_hook(
      const ServiceAccess&, const std::string&, const std::string&, const std::string& hook,
      models::DataTaggingHookInput input) const override {
    calls.emplace_back(hook, std::move(input));
    auto it = answers.find(hook);
    if (it == answers.end()) return tl::unexpected(SessionError::api("no answer for " + hook));
    return it->second;
  }
};

// One record per row, each with `per_row` elements holding `tag_set`.
DataTaggingHookResponse answer(size_t rows, size_t per_row, TagSet tag_set = {},
                               std::string version = "2.1.0") {
  DataTaggingHookResponse a;
  a.version = std::move(version);
  for (size_t r = 0; r < rows; ++r) {
    auto& record = a.records.emplace_back();
    record.elements.assign(per_row, tag_set);
  }
  return a;
}

struct Table {
  std::vector<Column> columns;
  std::vector<std::vector<DataElement>> rows;
  std::vector<models::Tag> capsule_tags;
};

Table two_columns(std::string_view a = "Ann", std::string_view b = "Bob", bool skip_first = false) {
  Table t;
  t.columns = {{"a", {}, skip_first}, {"b", {}, false}};
  t.rows = {{DataElement{bytes(a), {}}, DataElement{bytes(b), {}}}};
  return t;
}

SessionResult<HookResult> run(Table& t, std::vector<std::string> hooks, const FakeInvoker& inv) {
  std::vector<models::WriteContextConfigInfoRequiredHooksInner> req;
  for (auto& h : hooks) req.push_back(required(h));
  return process_hooks("dm-1", "ctx", apis::Configuration{}, std::move(req), t.columns, t.rows, inv,
                       t.capsule_tags);
}

TEST(ProcessHooks, WithoutHooksTheTagsStayAsGiven) {
  Table t = two_columns();
  const CapsuleTag k{"k", capsule::TagType::String, "v", "s", {1, 0, 0}};
  t.rows[0][0].span_tags = {SpanTag{k, 0, 1}, SpanTag{k, 0, 1}};
  t.capsule_tags = {stag("c"), stag("c")};
  FakeInvoker inv;
  auto r = run(t, {}, inv);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->span_tags.size(), 2u);  // no deduplication
  EXPECT_TRUE(r->hooks.empty());
  EXPECT_EQ(t.capsule_tags.size(), 2u);
}

TEST(ProcessHooks, TheLocalClassifierTagsEveryColumnOnce) {
  Table t = two_columns("\xff\xfe", "b", /*skip_first=*/true);  // invalid UTF-8 is fine here
  FakeInvoker inv;
  auto r = run(t, {"data-structure-classifier", "data-structure-classifier"}, inv);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(inv.calls.empty());
  EXPECT_TRUE(r->hooks.empty());
  for (const auto& column : t.columns) {
    ASSERT_EQ(column.tags.size(), 1u) << column.name;
    EXPECT_EQ(column.tags[0], (CapsuleTag{"virelantix.io/key",
                                          capsule::TagType::String,
                                          column.name,
                                          "data-structure-classifier",
                                          {1, 0, 0}}));
  }
}

TEST(ProcessHooks, ServiceHooksShareTheInputAndAppendInOrder) {
  Table t = two_columns("Ann", "Zoë", /*skip_first=*/true);
  FakeInvoker inv;
  // The differently cased classifier name is an ordinary service hook.
  inv.answers["Data-Structure-Classifier"] = answer(
      1, 1, TagSet{{stag("first")}, {TagSetSpanTagsInner{0, 3, {stag("p", "Zoë")}}}}, "1.0.0");
  inv.answers["second"] = answer(1, 1, TagSet{{stag("second")}, {}}, "3.0.0");
  auto r = run(t, {"Data-Structure-Classifier", "second"}, inv);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(inv.calls.size(), 2u);
  for (const auto& [hook, input] : inv.calls) {
    ASSERT_EQ(input.records.size(), 1u);
    ASSERT_EQ(input.records[0].elements.size(), 1u);  // the skipped column is left out
    EXPECT_EQ(input.records[0].elements[0].content, "Zoë");
    EXPECT_EQ(input.records[0].elements[0].path, "b");
  }
  ASSERT_EQ(r->hooks.size(), 2u);
  EXPECT_EQ(r->hooks[0].hook, "Data-Structure-Classifier");
  EXPECT_EQ(r->hooks[0].version, "1.0.0");
  EXPECT_EQ(r->hooks[1].version, "3.0.0");
  ASSERT_EQ(t.capsule_tags.size(), 2u);
  EXPECT_EQ(t.capsule_tags[0].name, "first");
  EXPECT_EQ(t.capsule_tags[1].name, "second");
  EXPECT_TRUE(t.rows[0][0].span_tags.empty());
  ASSERT_EQ(t.rows[0][1].span_tags.size(), 1u);
  EXPECT_EQ(t.rows[0][1].span_tags[0].end, 4u);  // three code points, four bytes
  EXPECT_EQ(r->span_tags.size(), 1u);
}

TEST(ProcessHooks, RowsWithoutClassifiedCellsStillNeedARecord) {
  Table t = two_columns();
  t.columns[0].skip_classification = t.columns[1].skip_classification = true;
  FakeInvoker inv;
  inv.answers["h"] = answer(1, 0);
  auto r = run(t, {"h"}, inv);
  ASSERT_TRUE(r);
  EXPECT_TRUE(inv.calls[0].second.records[0].elements.empty());
  inv.answers["h"] = answer(0, 0);
  r = run(t, {"h"}, inv);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "OPAError: failed to apply hook answer: hook h answered 0 records for 1 rows");
}

TEST(ProcessHooks, AnswersThatCannotBeAppliedAreErrors) {
  const TagSetSpanTagsInner good{0, 1, {stag("t")}};
  const struct {
    const char* why;
    DataTaggingHookResponse answer;
    std::string text;
  } cases[] = {
      {"fewer elements than classified cells", answer(1, 1),
       "OPAError: failed to apply hook answer: hook h answered 1 elements for row 0, which has "
       "2 classified cells"},
      {"span tag without a hook version",
       answer(1, 2, TagSet{{}, {TagSetSpanTagsInner{0, 1, {stag("t", "v", std::nullopt)}}}}),
       "OPAError: failed to convert hook span tag to span tag: tag has no hook version"},
      {"hook version of two parts",
       answer(1, 2, TagSet{{}, {TagSetSpanTagsInner{0, 1, {stag("t", "v", "1.0")}}}}),
       "OPAError: failed to convert hook span tag to span tag: Input string does not contain "
       "exactly three parts"},
      {"start after end", answer(1, 2, TagSet{{}, {TagSetSpanTagsInner{3, 1, {stag("t")}}}}),
       "OPAError: failed to convert hook span tag to span tag: span start 3 is after its end 1"},
      {"position beyond the text",
       answer(1, 2, TagSet{{}, {TagSetSpanTagsInner{0, 4, {stag("t")}}}}),
       "Error: failed to convert rune index to byte index: Error(\"span tag rune byte index not "
       "processed\")"},
      {"negative position", answer(1, 2, TagSet{{}, {TagSetSpanTagsInner{-1, 2, {stag("t")}}}}),
       "Error: failed to convert rune index to byte index: Error(\"span tag rune byte index not "
       "processed\")"},
      {"a bad position before a bad version wins",
       answer(1, 2,
              TagSet{{},
                     {TagSetSpanTagsInner{0, 9, {stag("t")}},
                      TagSetSpanTagsInner{0, 1, {stag("t", "v", std::nullopt)}}}}),
       "Error: failed to convert rune index to byte index: Error(\"span tag rune byte index not "
       "processed\")"},
  };
  for (const auto& c : cases) {
    Table t = two_columns();
    FakeInvoker inv;
    inv.answers["h"] = c.answer;
    auto r = run(t, {"h"}, inv);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().to_string(), c.text) << c.why;
  }
  // A good answer for comparison.
  Table t = two_columns();
  FakeInvoker inv;
  inv.answers["h"] = answer(1, 2, TagSet{{}, {good}});
  EXPECT_TRUE(run(t, {"h"}, inv));
}

TEST(AssembleHookRequestData, InvalidUtf8InAClassifiedCellNamesRowAndColumn) {
  Table t = two_columns();
  t.rows.push_back({DataElement{bytes("ok"), {}}, DataElement{bytes("bad \xc3"), {}}});
  auto input = assemble_hook_request_data(t.rows, t.columns);
  ASSERT_FALSE(input);
  EXPECT_EQ(input.error().to_string(),
            "CapsuleError: hook input error: invalid UTF-8 sequence in data (row 1, column 1)");
  t.columns[1].skip_classification = true;
  EXPECT_TRUE(assemble_hook_request_data(t.rows, t.columns));
}

TEST(SpansToByteIdx, CodePointsBecomeByteOffsets) {
  // "é€😀1": four code points of 2, 3, 4 and 1 bytes.
  const auto cell = bytes(
      "\xc3\xa9"
      "\xe2\x82\xac"
      "\xf0\x9f\x98\x80"
      "1");
  const CapsuleTag k{"k", capsule::TagType::String, "v", "s", {1, 0, 0}};
  const struct {
    uint64_t start, end;
    bool ok;
    uint64_t byte_start, byte_end;
  } cases[] = {
      {0, 1, true, 0, 2},    // the 2-byte character
      {1, 2, true, 2, 5},    // the 3-byte character
      {2, 3, true, 5, 9},    // the 4-byte character
      {3, 4, true, 9, 10},   // after it
      {0, 4, true, 0, 10},   // the whole text
      {4, 4, true, 10, 10},  // empty, at the end
      {0, 0, true, 0, 0},   {0, 5, false, 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<SpanTag> tags = {SpanTag{k, c.start, c.end}};
    auto r = spans_to_byte_idx(cell, tags);
    ASSERT_EQ(bool(r), c.ok) << c.start << ".." << c.end;
    if (c.ok) {
      EXPECT_EQ(tags[0].start, c.byte_start) << c.start << ".." << c.end;
      EXPECT_EQ(tags[0].end, c.byte_end) << c.start << ".." << c.end;
    } else {
      EXPECT_EQ(r.error().to_string(), "Error: span tag rune byte index not processed");
    }
  }
  std::vector<SpanTag> tags = {SpanTag{k, 0, 1}};
  auto r = spans_to_byte_idx(bytes("a\xff"), tags);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "Error: failed to convert to UTF-8: Utf8Error { valid_up_to: 1, error_len: Some(1) }");
}

// The stateless invoker against the service double's word-tagging hook.
using DataTaggerTest = SessionDoubleTest;

TEST_F(DataTaggerTest, WordsAreTaggedByCodePoint) {
  ASSERT_TRUE(service().set_hook(
      {{"name", "people"}, {"version", "4.5.6"}, {"words", {{"Zoë", {{"name", "person"}}}}}}));
  Table t = two_columns("x", "ein Zoë, zwei Zoë");
  std::vector<models::WriteContextConfigInfoRequiredHooksInner> req = {required("people")};
  auto r = process_hooks("dm-1", "ctx", configuration(), req, t.columns, t.rows, DataTagger{},
                         t.capsule_tags);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->hooks.size(), 1u);
  EXPECT_EQ(r->hooks[0].version, "4.5.6");
  const auto& spans = t.rows[0][1].span_tags;
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].start, 4u);
  EXPECT_EQ(spans[0].end, 8u);
  EXPECT_EQ(spans[1].start, 15u);
  EXPECT_EQ(spans[1].end, 19u);
  EXPECT_EQ(spans[0].tag.hook_version, (capsule::HookVersion{4, 5, 6}));
  auto requests = recorded();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/domains/dm-1/hooks/data-tagging/people/invoke");
  EXPECT_EQ(requests[0].query, "writeContext=ctx");

  // Characters of 3 and 4 bytes before the word.
  const struct {
    const char* cell;
    uint64_t start, end;
  } wider[] = {
      {"\xe2\x82\xac Zo\xc3\xab", 4, 8},                                   // "€ Zoë"
      {"\xf0\x9f\x98\x80 Zo\xc3\xab", 5, 9},                               // "😀 Zoë"
      {"\xf0\x9f\x98\x80\xe2\x82\xac\xf0\x9f\x98\x80Zo\xc3\xab", 11, 15},  // "😀€😀Zoë"
  };
  for (const auto& c : wider) {
    Table w = two_columns("x", c.cell);
    auto tagged = process_hooks("dm-1", "ctx", configuration(), req, w.columns, w.rows,
                                DataTagger{}, w.capsule_tags);
    ASSERT_TRUE(tagged) << tagged.error().to_string();
    const auto& found = w.rows[0][1].span_tags;
    ASSERT_EQ(found.size(), 1u) << c.cell;
    EXPECT_EQ(found[0].start, c.start) << c.cell;
    EXPECT_EQ(found[0].end, c.end) << c.cell;
  }
}

TEST_F(DataTaggerTest, ServiceFailuresAreClippedApiErrors) {
  script(testing::reply_rule("domain_data_tagging_hook_invoke",
                             {{"status", 500}, {"body", std::string(6000, 'e')}}));
  models::DataTaggingHookInput input;
  auto r = DataTagger{}.invoke_hook(configuration(), "dm-1", "ctx", "h", input);
  ASSERT_FALSE(r);
  const std::string& m = r.error().message();
  EXPECT_EQ(r.error().kind(), SessionError::Kind::APIError);
  EXPECT_EQ(m.rfind("failed to invoke hook: ResponseError(ResponseContent { status: 500, "
                    "content: \"eeee",
                    0),
            0u)
      << m;
  EXPECT_NE(m.find("... (6000 bytes in all)"), std::string::npos) << m;
  EXPECT_LT(m.size(), 4096u + 200u);
}

}  // namespace
}  // namespace virelantix::session
