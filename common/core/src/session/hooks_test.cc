/*
 * Exercises the hook pipeline declared in hooks.h through its row-based entry points, with
 * invokers written here in place of the service. FakeInvoker returns one fixed answer per hook
 * name and records every call; ContentInvoker answers each element by its text; PositionInvoker
 * tags each element by its row and can, per batch, fail, answer short, change version or wait for
 * another batch. Helpers build small tables (two_columns, numbered) and run process_hooks or
 * enrich_data_elements over them. One test runs the contiguous CellTable road beside the row road
 * and compares the results. The last tests call the real DataTagger against the session service
 * double.
 */
#include "session/hooks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>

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

// Copies the view's characters and adds no terminator, so an empty view gives an empty cell.
capsule::Bytes bytes(std::string_view s) { return capsule::Bytes(s.begin(), s.end()); }

// A String tag from source "hook"; the default version "1.0.0" parses as three parts, while
// std::nullopt or "1.0" make the span-tag conversion fail (see
// AnswersThatCannotBeAppliedAreErrors).
models::Tag stag(std::string name, std::string value = "v",
                 std::optional<std::string> version = "1.0.0") {
  return models::Tag{std::move(name), std::move(value), models::TagTypeField::String, "hook",
                     std::move(version)};
}

// The tests vary only the hook name; every entry has an empty second field and Sync mode.
models::WriteContextConfigInfoRequiredHooksInner required(std::string hook) {
  return {std::move(hook), "", models::Mode::Sync};
}

// Answers from a table by hook name and remembers every call.
class FakeInvoker : public DataHookInvoker {
 public:
  // Keyed by the exact hook name; a name with no entry makes invoke_hook return an APIError rather
  // than an answer.
  std::map<std::string, DataTaggingHookResponse> answers;
  // Mutable because invoke_hook is const; it is guarded by mu_ because invoke_hook may run on
  // several pool workers at once.
  mutable std::vector<std::pair<std::string, models::DataTaggingHookInput>> calls;

  SessionResult<DataTaggingHookResponse> invoke_hook(
      const ServiceAccess&, const std::string&, const std::string&, const std::string& hook,
      models::DataTaggingHookInput input) const override {
    std::lock_guard lock(mu_);
    calls.emplace_back(hook, std::move(input));
    auto it = answers.find(hook);
    if (it == answers.end()) return tl::unexpected(SessionError::api("no answer for " + hook));
    // Every call of one hook gets a copy of the same stored answer, whatever the size of its
    // batch.
    return it->second;
  }

 private:
  mutable std::mutex mu_;
};

// One record per row, each with `per_row` elements holding `tag_set`.
DataTaggingHookResponse answer(size_t rows, size_t per_row, TagSet tag_set = {},
                               std::string version = "2.1.0") {
  DataTaggingHookResponse a;
  a.version = std::move(version);
  for (size_t r = 0; r < rows; ++r) {
    auto& record = a.records.emplace_back();
    // Each element receives a copy of the same tag set, so span positions must fit every cell they
    // land on.
    record.elements.assign(per_row, tag_set);
  }
  return a;
}

// Holds the three things process_hooks changes: column tags, the cells' span tags, and the capsule
// tags.
struct Table {
  std::vector<Column> columns;
  std::vector<std::vector<DataElement>> rows;
  std::vector<models::Tag> capsule_tags;
};

Table two_columns(std::string_view a = "Ann", std::string_view b = "Bob", bool skip_first = false) {
  Table t;
  // Each column is {name, tags, skip_classification}; a skipped column is left out of hook input
  // but still receives the key tag.
  t.columns = {{"a", {}, skip_first}, {"b", {}, false}};
  t.rows = {{DataElement{bytes(a), {}}, DataElement{bytes(b), {}}}};
  return t;
}

SessionResult<HookResult> run(Table& t, std::vector<std::string> hooks, const FakeInvoker& inv) {
  std::vector<models::WriteContextConfigInfoRequiredHooksInner> req;
  for (auto& h : hooks) req.push_back(required(h));
  // Uses the row overload; the fakes ignore the domain, the write context and the default
  // Configuration passed as access.
  return process_hooks("dm-1", "ctx", apis::Configuration{}, std::move(req), t.columns, t.rows, inv,
                       t.capsule_tags);
}

TEST(ProcessHooks, WithoutHooksTheTagsStayAsGiven) {
  Table t = two_columns();
  const CapsuleTag k{"k", capsule::TagType::String, "v", "s", {1, 0, 0}};
  // Two identical span tags, so that a surviving pair shows no deduplication ran.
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
  // The local classifier reads no cell, and column a is skipped anyway, so its bytes are never
  // checked.
  Table t = two_columns("\xff\xfe", "b", /*skip_first=*/true);  // invalid UTF-8 is fine here
  FakeInvoker inv;
  // The classifier is listed twice, yet each column still ends with a single key tag after
  // deduplication.
  auto r = run(t, {"data-structure-classifier", "data-structure-classifier"}, inv);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(inv.calls.empty());
  // The local classifier is neither called through the invoker nor reported among the hooks that
  // ran.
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
  // Capsule tags are appended in the order of the required hooks, after any that were already
  // there.
  ASSERT_EQ(t.capsule_tags.size(), 2u);
  EXPECT_EQ(t.capsule_tags[0].name, "first");
  EXPECT_EQ(t.capsule_tags[1].name, "second");
  EXPECT_TRUE(t.rows[0][0].span_tags.empty());
  ASSERT_EQ(t.rows[0][1].span_tags.size(), 1u);
  EXPECT_EQ(t.rows[0][1].span_tags[0].end, 4u);  // three code points, four bytes
  EXPECT_EQ(r->span_tags.size(), 1u);
}

// Even a row with no classified cell counts as a record: the answer must hold one record for it,
// with no elements.
TEST(ProcessHooks, RowsWithoutClassifiedCellsStillNeedARecord) {
  Table t = two_columns();
  t.columns[0].skip_classification = t.columns[1].skip_classification = true;
  FakeInvoker inv;
  inv.answers["h"] = answer(1, 0);
  auto r = run(t, {"h"}, inv);
  ASSERT_TRUE(r);
  EXPECT_TRUE(inv.calls[0].second.records[0].elements.empty());
  // With zero records for one row the answer cannot be applied, and the error carries the Hook
  // cause.
  inv.answers["h"] = answer(0, 0);
  r = run(t, {"h"}, inv);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "OPAError: failed to apply hook answer: hook h answered 0 records for 1 rows");
  EXPECT_EQ(r.error().cause(), SessionError::Cause::Hook);
}

TEST(ProcessHooks, AnswersThatCannotBeAppliedAreErrors) {
  // Rows "Ann" and "Bob" have three code points each, so valid positions run from 0 to 3 and 0..1
  // fits both cells.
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
  // A fresh table and invoker for each case, so tags merged before one case's failure cannot leak
  // into the next.
  for (const auto& c : cases) {
    Table t = two_columns();
    FakeInvoker inv;
    inv.answers["h"] = c.answer;
    auto r = run(t, {"h"}, inv);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().to_string(), c.text) << c.why;
    EXPECT_EQ(r.error().cause(), SessionError::Cause::Hook) << c.why;
  }
  // A good answer for comparison.
  Table t = two_columns();
  FakeInvoker inv;
  inv.answers["h"] = answer(1, 2, TagSet{{}, {good}});
  // The same answer with valid spans and versions applies cleanly, so each case above fails only
  // on its one defect.
  EXPECT_TRUE(run(t, {"h"}, inv));
}

// Answers every element by its content, per hook; other contents get an
// empty tag set.
class ContentInvoker : public DataHookInvoker {
 public:
  // Hook name to (version, content to tag set); contents missing from the map get an empty tag
  // set.
  std::map<std::string, std::pair<std::string, std::map<std::string, TagSet>>> hooks;

  SessionResult<DataTaggingHookResponse> invoke_hook(
      const ServiceAccess&, const std::string&, const std::string&, const std::string& hook,
      models::DataTaggingHookInput input) const override {
    // at() throws on an unknown hook, which would abort the test rather than return an error.
    const auto& [version, by_content] = hooks.at(hook);
    DataTaggingHookResponse a;
    a.version = version;
    // The answer mirrors the input record for record and element for element, so counts always
    // match whatever the batching.
    for (const auto& record : input.records) {
      auto& out = a.records.emplace_back();
      for (const auto& element : record.elements) {
        auto it = by_content.find(element.content);
        out.elements.push_back(it == by_content.end() ? TagSet{} : it->second);
      }
    }
    return a;
  }
};

// Every cell's span tags in order, cell by cell, row by row.
std::string describe(const std::vector<std::vector<DataElement>>& rows) {
  // Renders each row as "|" followed by one "[ ... ]" per cell, listing name=value@start..end, so
  // both roads compare as a single string.
  std::string out;
  for (const auto& row : rows) {
    out += "|";
    for (const auto& cell : row) {
      out += " [";
      for (const auto& s : cell.span_tags)
        out += " " + s.tag.name + "=" + s.tag.value + "@" + std::to_string(s.start) + ".." +
               std::to_string(s.end);
      out += " ]";
    }
  }
  return out;
}

// The write's road (the contiguous cells) and the list API's (rows) give the
// same cells, columns, capsule tags and hooks: positions in code points
// become byte offsets (characters of 2, 3 and 4 bytes, an empty cell), the
// caller's own span tags come first, duplicate and overlapping ranges of a
// tag merge, span tags equal to a capsule tag or to their column's tag go,
// and cells beyond the last column are merged but never classified. The
// table's cells keep their bytes where they lie.
TEST(ProcessHooks, TheTableRoadAndTheRowRoadAgree) {
  const CapsuleTag caller_x{"x", capsule::TagType::String, "v", "s", {1, 0, 0}};
  const CapsuleTag person{"person", capsule::TagType::String, "Zoë", "hook", {1, 0, 0}};
  const CapsuleTag email{"email", capsule::TagType::String, "e", "hook", {1, 0, 0}};
  Table t;
  // Column c is skipped, so "x" and "skipped" are never sent to a hook; the fourth cell of the
  // last row lies beyond the last column.
  t.columns = {{"a", {}, false}, {"b", {}, false}, {"c", {}, true}};
  t.rows = {
      {DataElement{bytes("Zoë Zoë"), {SpanTag{person, 0, 4}}}, DataElement{bytes(""), {}},
       DataElement{bytes("x"), {}}},
      {DataElement{bytes("😀€Zoë"), {SpanTag{caller_x, 0, 4}}}, DataElement{bytes("Zoë"), {}}},
      {DataElement{bytes("plain"), {}}, DataElement{bytes("Zoë"), {}},
       DataElement{bytes("skipped"), {SpanTag{email, 0, 3}}},
       DataElement{bytes("extra"), {SpanTag{caller_x, 0, 5}, SpanTag{caller_x, 0, 5}}}},
  };
  // h1 adds no capsule tags; h2 adds e. So the expected capsule tags are this one plus a single e,
  // even though two cells contain "Zoë".
  t.capsule_tags = {stag("cap", "1")};
  const models::Tag p = stag("person", "Zoë");
  // Equal to column a's key tag, so h1's span 0..1 carrying it is dropped from the cell.
  const models::Tag key_a{"virelantix.io/key", "a", models::TagTypeField::String,
                          "data-structure-classifier", "1.0.0"};
  const models::Tag e{"email", "e", models::TagTypeField::String, "hook", "1.0.0"};
  ContentInvoker inv;
  inv.hooks["h1"] = {
      "1.0.0",
      {{"Zoë Zoë", TagSet{{},
                          {TagSetSpanTagsInner{0, 3, {p}}, TagSetSpanTagsInner{4, 7, {p}},
                           TagSetSpanTagsInner{2, 5, {p}}, TagSetSpanTagsInner{0, 1, {key_a}}}}},
       {"", TagSet{{}, {TagSetSpanTagsInner{0, 0, {p, p}}}}},
       {"😀€Zoë", TagSet{{}, {TagSetSpanTagsInner{2, 5, {p}}}}},
       {"Zoë", TagSet{{}, {TagSetSpanTagsInner{0, 3, {p}}}}}}};
  inv.hooks["h2"] = {
      "2.0.0",
      {{"Zoë", TagSet{{e}, {TagSetSpanTagsInner{0, 3, {e}}, TagSetSpanTagsInner{1, 2, {p}}}}}}};
  std::vector<models::WriteContextConfigInfoRequiredHooksInner> req = {
      required("data-structure-classifier"), required("h1"), required("h2")};

  // Each road starts from its own copy of the same table, so differences can only come from the
  // road taken.
  Table by_rows = t;
  auto rows_road = process_hooks("dm-1", "ctx", apis::Configuration{}, req, by_rows.columns,
                                 by_rows.rows, inv, by_rows.capsule_tags);
  ASSERT_TRUE(rows_road) << rows_road.error().to_string();

  Table by_cells = t;
  capsule::CellTable cells = capsule::CellTable::from_rows(by_cells.rows);
  std::vector<const uint8_t*> at;
  // Records where each cell's bytes lie, to check after the hooks that none was moved or copied.
  for (size_t i = 0; i < cells.cells(); ++i) at.push_back(cells.data(i).data());
  auto table_road = process_hooks("dm-1", "ctx", apis::Configuration{}, req, by_cells.columns,
                                  cells, inv, by_cells.capsule_tags);
  ASSERT_TRUE(table_road) << table_road.error().to_string();
  for (size_t i = 0; i < cells.cells(); ++i) EXPECT_EQ(cells.data(i).data(), at[i]) << i;

  // "Zoë Zoë": code points 0..3, 4..7 and 2..5 are bytes 0..4, 5..9 and
  // 2..6; the caller's 0..4 absorbs the first, 2..6 joins both survivors.
  const std::string want =
      "| [ person=Zoë@0..6 person=Zoë@2..9 ] [ person=Zoë@0..0 ] [ ]"
      "| [ x=v@0..4 person=Zoë@7..11 ] [ person=Zoë@0..4 ]"
      "| [ ] [ person=Zoë@0..4 ] [ ] [ x=v@0..5 ]";
  EXPECT_EQ(describe(by_rows.rows), want);
  EXPECT_EQ(describe(cells.to_rows()), want);
  EXPECT_EQ(by_cells.capsule_tags, by_rows.capsule_tags);
  EXPECT_EQ(by_rows.capsule_tags, (std::vector<models::Tag>{stag("cap", "1"), e}));
  ASSERT_EQ(by_cells.columns.size(), by_rows.columns.size());
  for (size_t c = 0; c < by_rows.columns.size(); ++c) {
    EXPECT_EQ(by_cells.columns[c].tags, by_rows.columns[c].tags) << c;
    // The key tag is each column's only tag, whether the column is skipped or classified.
    EXPECT_EQ(by_rows.columns[c].tags, std::vector<CapsuleTag>{key_tag(t.columns[c].name)}) << c;
  }
  // Two entries: h1 and h2; the local classifier is not reported.
  ASSERT_EQ(table_road->size(), 2u);
  ASSERT_EQ(rows_road->hooks.size(), 2u);
  for (size_t h = 0; h < 2; ++h) {
    EXPECT_EQ(rows_road->hooks[h].hook, (*table_road)[h].hook);
    EXPECT_EQ(rows_road->hooks[h].version, (*table_road)[h].version);
  }
  EXPECT_EQ((*table_road)[1].version, "2.0.0");
  // The row road's copies cover every span tag the table holds.
  EXPECT_EQ(rows_road->span_tags.size(), cells.span_count());
}

TEST(AssembleHookRequestData, InvalidUtf8InAClassifiedCellNamesRowAndColumn) {
  Table t = two_columns();
  // The second row's second cell is not valid UTF-8; row and column in the message are zero-based.
  t.rows.push_back({DataElement{bytes("ok"), {}}, DataElement{bytes("bad \xc3"), {}}});
  auto input = assemble_hook_request_data(t.rows, t.columns);
  ASSERT_FALSE(input);
  EXPECT_EQ(input.error().to_string(),
            "CapsuleError: hook input error: invalid UTF-8 sequence in data (row 1, column 1)");
  EXPECT_EQ(input.error().cause(), SessionError::Cause::Hook);
  // Only classified cells are checked, so skipping the column lets the same row through.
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
      EXPECT_EQ(r.error().cause(), SessionError::Cause::Hook);
    }
  }
  std::vector<SpanTag> tags = {SpanTag{k, 0, 1}};
  // Invalid text fails with the UTF-8 conversion error, not the position error, even though 0..1
  // would fit.
  auto r = spans_to_byte_idx(bytes("a\xff"), tags);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "Error: failed to convert to UTF-8: Utf8Error { valid_up_to: 1, error_len: Some(1) }");
  EXPECT_EQ(r.error().cause(), SessionError::Cause::Hook);
}

// ---------------------------------------------------------------------------------------------
// Batches

// Column "a" (skipped) holds "-", column "b" holds "r<i>" in row i: a hook
// that answers by content answers by position.
Table numbered(size_t n) {
  Table t;
  // Column a is skipped, so each record holds the single element "r<i>" and its content tells
  // which row it stands for.
  t.columns = {{"a", {}, true}, {"b", {}, false}};
  t.rows.reserve(n);
  for (size_t i = 0; i < n; ++i)
    t.rows.push_back(
        {DataElement{bytes("-"), {}}, DataElement{bytes("r" + std::to_string(i)), {}}});
  return t;
}

// Tags every element by the row it stands for: one span tag over its text
// and one capsule tag, both with the text as value. Per batch (named by its
// first row) a call can fail, answer one record or element short, answer
// another version, or wait (bounded) until another batch was answered, so
// that answers arrive out of row order.
class PositionInvoker : public DataHookInvoker {
 public:
  // Keyed by a batch's first row, which invoke_hook reads back from the first element's content.
  std::set<size_t> fail, fewer_records, fewer_elements;
  std::map<size_t, std::string> versions;
  std::map<size_t, size_t> hold_until_answered;

  SessionResult<DataTaggingHookResponse> invoke_hook(
      const ServiceAccess&, const std::string&, const std::string&, const std::string&,
      models::DataTaggingHookInput input) const override {
    // Drops the leading 'r' of "r<n>"; this needs at least one record with one element, which
    // numbered tables always give.
    const size_t first = std::stoul(input.records.at(0).elements.at(0).content.substr(1));
    if (auto held = hold_until_answered.find(first); held != hold_until_answered.end()) {
      std::unique_lock lock(mu_);
      // Bounded to 20 seconds so a test cannot hang if the awaited batch is never called, as after
      // a failure stops new calls.
      cv_.wait_for(lock, std::chrono::seconds(20), [&] { return answered_.count(held->second); });
    }
    DataTaggingHookResponse a;
    a.version = versions.count(first) ? versions.at(first) : "1.0.0";
    for (const auto& record : input.records) {
      auto& out = a.records.emplace_back();
      for (const auto& element : record.elements) {
        const auto tag = stag("row", element.content);
        // The end is the content's size in bytes, which equals its code-point count because
        // "r<digits>" is ASCII.
        out.elements.push_back(
            TagSet{{tag}, {TagSetSpanTagsInner{0, int64_t(element.content.size()), {tag}}}});
      }
      // Drops one element from every record of this batch; with one classified column, that leaves
      // each record empty.
      if (fewer_elements.count(first)) out.elements.pop_back();
    }
    if (fewer_records.count(first)) a.records.pop_back();
    {
      std::lock_guard lock(mu_);
      calls.push_back(first);
      // Recorded under the lock before notify_all, so a waiting batch sees it; failing calls are
      // recorded too, so they also count as answered.
      answered_.insert(first);
    }
    cv_.notify_all();
    if (fail.count(first))
      return tl::unexpected(SessionError::api("batch " + std::to_string(first) + " failed"));
    return a;
  }

  mutable std::vector<size_t> calls;  // the first row of every call

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::set<size_t> answered_;
};

SessionResult<std::string> enrich(Table& t, const std::vector<HookBatch>& batches,
                                  const DataHookInvoker& inv) {
  // The row overload with hook name "h"; the caller supplies the batches, so a plan can be
  // replaced by a single whole-table batch.
  return enrich_data_elements("dm-1", "ctx", apis::Configuration{}, "h", t.rows, batches, inv,
                              t.columns, t.capsule_tags);
}

TEST(PlanHookBatches, RowsAndTextBoundEveryCall) {
  constexpr size_t MiB = size_t(1) << 20;
  // Column "b" has a one-byte name: a cell of c bytes carries c + 1 bytes of text.
  auto sized = [](std::vector<size_t> contents, bool skipped = false) {
    Table t;
    t.columns = {{"b", {}, skipped}};
    for (size_t c : contents) t.rows.push_back({DataElement{capsule::Bytes(c, 'x'), {}}});
    return t;
  };
  const struct {
    const char* why;
    std::function<Table()> table;
    std::vector<HookBatch> batches;
  } cases[] = {
      {"no rows: still one call", [&] { return sized({}); }, {{0, 0}}},
      {"at most 10,000 rows a call",
       [] { return numbered(25'001); },
       {{0, 10'000}, {10'000, 20'000}, {20'000, 25'001}}},
      {"8 MiB of contents and paths fit",
       [&] {
         // 4 MiB of text each, 8 MiB together: exactly kHookBatchBytes, which still fits.
         return sized({4 * MiB - 1, 4 * MiB - 1});
       },
       {{0, 2}}},
      {"one byte more starts a call",
       [&] {
         // 4 MiB plus 4 MiB + 1 exceeds the limit by one byte, so the second row starts a new
         // call.
         return sized({4 * MiB - 1, 4 * MiB});
       },
       {{0, 1}, {1, 2}}},
      {"a row over 8 MiB goes alone",
       [&] {
         // Row 0 carries 2 bytes, row 1 over 9 MiB goes alone, and rows 2 and 3 (1 and 2 bytes)
         // share the last call.
         return sized({1, 9 * MiB, 0, 1});
       },
       {{0, 1}, {1, 2}, {2, 4}}},
      {"skipped columns carry nothing",
       [&] {
         return sized({9 * MiB, 9 * MiB}, true);
       },
       {{0, 2}}},
  };
  for (const auto& c : cases) {
    const Table t = c.table();
    auto planned = plan_hook_batches(t.rows, t.columns);
    ASSERT_TRUE(planned) << c.why;
    EXPECT_EQ(*planned, c.batches) << c.why;
  }
  Table bad = numbered(20'001);
  // A bad cell in the second would-be batch fails the whole plan, and the message gives its row in
  // the whole table.
  bad.rows[15'000][1].data = bytes("\xc3");
  auto planned = plan_hook_batches(bad.rows, bad.columns);
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().to_string(),
            "CapsuleError: hook input error: invalid UTF-8 sequence in data (row 15000, column 1)");
}

TEST(EnrichDataElements, BatchAnswersMergeByPositionAsOneAnswerWould) {
  constexpr size_t kRows = 25'001;
  Table batched = numbered(kRows);
  Table whole = numbered(kRows);
  auto batches = plan_hook_batches(batched.rows, batched.columns);
  ASSERT_TRUE(batches);
  ASSERT_EQ(batches->size(), 3u);
  PositionInvoker inv;
  // Batch 0 waits for batch 20,000, so answers arrive out of row order and the merge must still
  // place them by position.
  inv.hold_until_answered[0] = 20'000;  // the first batch is answered last
  auto version = enrich(batched, *batches, inv);
  ASSERT_TRUE(version) << version.error().to_string();
  EXPECT_EQ(*version, "1.0.0");
  // Compared as a multiset because the order in which calls happen is not fixed.
  EXPECT_EQ(std::multiset<size_t>(inv.calls.begin(), inv.calls.end()),
            (std::multiset<size_t>{0, 10'000, 20'000}));

  PositionInvoker one;
  // One batch over the whole table gives the reference result that the three batches must match
  // exactly.
  ASSERT_TRUE(enrich(whole, {HookBatch{0, kRows}}, one));
  ASSERT_EQ(one.calls.size(), 1u);
  EXPECT_EQ(batched.capsule_tags, whole.capsule_tags);
  for (size_t i = 0; i < kRows; ++i) {
    ASSERT_TRUE(batched.rows[i][0].span_tags.empty()) << i;
    const auto& got = batched.rows[i][1].span_tags;
    const auto& want = whole.rows[i][1].span_tags;
    ASSERT_EQ(got.size(), want.size()) << i;
    for (size_t k = 0; k < got.size(); ++k) {
      ASSERT_EQ(got[k].tag, want[k].tag) << i;
      ASSERT_EQ(got[k].start, want[k].start) << i;
      ASSERT_EQ(got[k].end, want[k].end) << i;
    }
  }
  // Each row adds one capsule tag with its own value, so none collapse and there are as many tags
  // as rows.
  ASSERT_EQ(batched.capsule_tags.size(), kRows);
  EXPECT_EQ(batched.capsule_tags[12'345].value, "r12345");
  const auto& cell = batched.rows[12'345][1].span_tags;
  ASSERT_EQ(cell.size(), 1u);
  EXPECT_EQ(cell[0].tag.value, "r12345");
  // "r12345" has six ASCII characters, so its span ends at byte 6.
  EXPECT_EQ(cell[0].end, 6u);
}

TEST(EnrichDataElements, TheFirstFailingBatchInRowOrderIsReturned) {
  // Six batches, starting at rows 0, 10,000, ..., 50,000.
  const struct {
    const char* why;
    std::function<void(PositionInvoker&)> set;
    const char* text;
  } cases[] = {
      {"a failed call", [](PositionInvoker& i) { i.fail = {10'000}; },
       "APIError: batch 10000 failed"},
      {"two failed calls, the later one first",
       [](PositionInvoker& i) {
         // Batch 30,000 fails first in time because 10,000 waits for it, but 10,000 comes first in
         // row order and its error is returned.
         i.fail = {10'000, 30'000};
         i.hold_until_answered[10'000] = 30'000;
       },
       "APIError: batch 10000 failed"},
      {"a short answer before a failed call",
       [](PositionInvoker& i) {
         // The merge error of batch 10,000 wins over the call error of batch 20,000 because it
         // comes first in row order.
         i.fewer_records = {10'000};
         i.fail = {20'000};
         i.hold_until_answered[10'000] = 20'000;
       },
       "OPAError: failed to apply hook answer: hook h answered 9999 records for 10000 rows from "
       "row 10000"},
      {"a failed call before a short answer",
       [](PositionInvoker& i) {
         i.fail = {10'000};
         i.fewer_records = {20'000};
       },
       "APIError: batch 10000 failed"},
      {"rows are counted in the whole table",
       [](PositionInvoker& i) { i.fewer_elements = {30'000}; },
       "OPAError: failed to apply hook answer: hook h answered 0 elements for row 30000, which "
       "has 1 classified cells"},
      {"another version in a later batch", [](PositionInvoker& i) { i.versions[20'000] = "1.1.0"; },
       "OPAError: failed to apply hook answer: hook h answered version \"1.1.0\" from row 20000 "
       "after version \"1.0.0\""},
      {"another version in the first batch", [](PositionInvoker& i) { i.versions[0] = "0.9.0"; },
       "OPAError: failed to apply hook answer: hook h answered version \"1.0.0\" from row 10000 "
       "after version \"0.9.0\""},
  };
  // 50,001 rows make five full batches and a sixth with one row.
  Table pristine = numbered(50'001);
  auto batches = plan_hook_batches(pristine.rows, pristine.columns);
  ASSERT_TRUE(batches);
  ASSERT_EQ(batches->size(), 6u);
  for (const auto& c : cases) {
    // Each case works on its own copy, since tags merged before a failure stay in the rows.
    Table t = pristine;
    PositionInvoker inv;
    c.set(inv);
    auto r = enrich(t, *batches, inv);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().to_string(), c.text) << c.why;
  }

  // When every call fails, each worker stops after its first: no batch
  // beyond those already in flight is called, and batch 0's error stands.
  Table t = pristine;
  PositionInvoker inv;
  for (const auto& b : *batches) inv.fail.insert(b.first_row);
  auto r = enrich(t, *batches, inv);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "APIError: batch 0 failed");
  // Only calls begun before the first failure was seen may happen, which is at most one per worker
  // slot.
  EXPECT_LE(inv.calls.size(), kHookCallsInFlight);
}

// The stateless invoker against the service double's word-tagging hook.
using DataTaggerTest = SessionDoubleTest;

TEST_F(DataTaggerTest, WordsAreTaggedByCodePoint) {
  // The double's hook "people" answers version 4.5.6 and tags every "Zoë" as person.
  ASSERT_TRUE(service().set_hook(
      {{"name", "people"}, {"version", "4.5.6"}, {"words", {{"Zoë", {{"name", "person"}}}}}}));
  // "ein Zoë, zwei Zoë": code points 4..7 and 14..17 become bytes 4..8 and 15..19, because each
  // earlier ë takes two bytes.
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
  // Domain and hook name go in the path; the write context goes in the "writeContext" query
  // parameter.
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
  // Called directly with an empty input, so the error comes from the service answer alone.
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
  // The clipped message stays within about 4 KiB plus the prefix and the note of the full size.
  EXPECT_LT(m.size(), 4096u + 200u);
}

}  // namespace
}  // namespace virelantix::session
