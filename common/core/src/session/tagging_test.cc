/*
 * Tests the tagging functions against worked examples and, for the two functions that have a
 * simpler equivalent, against that equivalent on random inputs. The builders ctag, stag and span
 * give every tag value "v", source "src", hook version 1.0.0 and string type unless told
 * otherwise, so each test names only the fields it varies. describe renders a span list as one
 * string, so a whole list is checked in one assertion. combine_span_tags is checked against
 * reference_combine, a quadratic walk of its rule, and summarize_tag_counts over cell-table ids is
 * checked against process_tags_to_unique_elided over the same list.
 */
#include "session/tagging.h"

#include <gtest/gtest.h>

#include <random>

#include "capsule/cells.h"

namespace virelantix::session {
namespace {

using capsule::CapsuleTag;
using capsule::Column;
using capsule::DataElement;
using capsule::SpanTag;
using capsule::TagType;
using Rows = std::vector<std::vector<DataElement>>;

// The defaults of ctag and stag agree field for field, with the version {1, 0, 0} against the text
// "1.0.0", so ctag("k") and stag("k") are the same tag across the two levels.
CapsuleTag ctag(std::string name, std::string value = "v", std::string source = "src",
                capsule::HookVersion version = {1, 0, 0}, TagType type = TagType::String) {
  return CapsuleTag{std::move(name), type, std::move(value), std::move(source), version};
}
models::Tag stag(std::string name, std::string value = "v", std::string source = "src",
                 std::optional<std::string> version = "1.0.0",
                 models::TagTypeField type = models::TagTypeField::String) {
  return models::Tag{std::move(name), std::move(value), type, std::move(source),
                     std::move(version)};
}
SpanTag span(CapsuleTag tag, uint64_t start, uint64_t end) {
  return SpanTag{std::move(tag), start, end};
}

// Each span prints as "name=value@start..end " with a trailing space, so every expected string
// ends in a space. Source, type and hook version are not printed, so tags that differ only there
// print alike, as in the "other type" case.
std::string describe(const std::vector<SpanTag>& spans) {
  std::string out;
  for (const auto& s : spans)
    out += s.tag.name + "=" + s.tag.value + "@" + std::to_string(s.start) + ".." +
           std::to_string(s.end) + " ";
  return out;
}

TEST(HookVersionText, DecimalWithoutLeadingZeros) {
  EXPECT_EQ(hook_version_text({1, 0, 0}), "1.0.0");
  EXPECT_EQ(hook_version_text({-1, 20, 3}), "-1.20.3");
}

TEST(DeduplicateCapsuleTags, FirstOfEqualTagsSurvivesAndOthersAreKept) {
  // The fourth tag equals the first and the sixth equals the second, so four tags remain in their
  // first order.
  std::vector<models::Tag> tags = {stag("a", "1"),
                                   stag("b"),
                                   stag("a", "2"),
                                   stag("a", "1"),
                                   stag("a", "1", "src", std::nullopt),
                                   stag("b")};
  std::vector<Column> columns;
  Rows rows;
  deduplicate_capsule_tags(tags, columns, rows);
  // Tags with another value, or without a hook version, are other tags.
  ASSERT_EQ(tags.size(), 4u);
  EXPECT_EQ(tags[0], stag("a", "1"));
  EXPECT_EQ(tags[1], stag("b"));
  EXPECT_EQ(tags[2], stag("a", "2"));
  EXPECT_EQ(tags[3], stag("a", "1", "src", std::nullopt));
}

// Each case sets one capsule tag against column tag k and span tag k, both built with ctag's
// defaults. Only a match of all five fields removes them. "1.0" and "01.0.0" fail because the
// version text must equal hook_version_text exactly.
TEST(DeduplicateCapsuleTags, RemovesColumnAndSpanTagsEqualToACapsuleTag) {
  const struct {
    const char* why;
    models::Tag capsule_tag;
    bool removes;
  } cases[] = {
      {"same name, source, version, value, type", stag("k"), true},
      {"version of two numbers", stag("k", "v", "src", "1.0"), false},
      {"version with a leading zero", stag("k", "v", "src", "01.0.0"), false},
      {"no hook version", stag("k", "v", "src", std::nullopt), false},
      {"other value", stag("k", "w"), false},
      {"other type", stag("k", "v", "src", "1.0.0", models::TagTypeField::Number), false},
      {"other source", stag("k", "v", "other"), false},
  };
  for (const auto& c : cases) {
    std::vector<models::Tag> tags = {c.capsule_tag};
    std::vector<Column> columns = {{"col", {ctag("x"), ctag("k")}, false}};
    Rows rows = {{DataElement{{}, {span(ctag("k"), 0, 1), span(ctag("y"), 0, 1)}}}};
    deduplicate_capsule_tags(tags, columns, rows);
    // Column tag x and span tag y match no case, so they stay in every case: first in the column
    // list and last in the span list.
    EXPECT_EQ(columns[0].tags.size(), c.removes ? 1u : 2u) << c.why;
    EXPECT_EQ(columns[0].tags[0].name, "x") << c.why;
    EXPECT_EQ(rows[0][0].span_tags.size(), c.removes ? 1u : 2u) << c.why;
    EXPECT_EQ(rows[0][0].span_tags.back().tag.name, "y") << c.why;
  }
}

// Column a keeps one k and k=other. Cell 0 of row 0 loses its k, which equals a column-a tag, but
// keeps k=third. Cell 1 sits under column b, which has no tags, so its k stays. Row 1's single
// cell is under column a and loses its k.
TEST(DeduplicateColumnTags, OwnColumnOnlyAndShortRowsAreSafe) {
  std::vector<Column> columns = {{"a", {ctag("k"), ctag("k"), ctag("k", "other")}, false},
                                 {"b", {}, false}};
  Rows rows = {
      {DataElement{{}, {span(ctag("k"), 0, 1), span(ctag("k", "third"), 0, 1)}},
       DataElement{{}, {span(ctag("k"), 0, 1)}}},
      {DataElement{{}, {span(ctag("k"), 2, 3)}}},  // shorter than the columns
  };
  deduplicate_column_tags(columns, rows);
  ASSERT_EQ(columns[0].tags.size(), 2u);
  EXPECT_EQ(columns[0].tags[1].value, "other");
  EXPECT_EQ(describe(rows[0][0].span_tags), "k=third@0..1 ");
  EXPECT_EQ(describe(rows[0][1].span_tags), "k=v@0..1 ");  // another column's tag stays
  EXPECT_TRUE(rows[1][0].span_tags.empty());
}

TEST(CombineSpanTags, MergesOverlapsOfEqualTagsInOnePass) {
  const CapsuleTag k = ctag("k");
  // In "a later wide range joins two survivors", 0..1 and 5..6 do not overlap, so both survive.
  // 0..10 overlaps each of them, so each widens to 0..10, and 0..10 itself is dropped. In the last
  // case, k@4..6 and k@2..4 touch at 4, so the first becomes 2..6 and the second goes, while a and
  // b keep their places.
  const struct {
    const char* why;
    std::vector<SpanTag> in;
    std::string out;
  } cases[] = {
      {"touching ranges merge", {span(k, 0, 5), span(k, 5, 9)}, "k=v@0..9 "},
      {"one pass over a chain",
       {span(k, 0, 5), span(k, 4, 10), span(k, 9, 20)},
       "k=v@0..10 k=v@4..20 "},
      {"identical tags collapse", {span(k, 3, 4), span(k, 3, 4)}, "k=v@3..4 "},
      {"disjoint ranges stay", {span(k, 0, 2), span(k, 4, 6)}, "k=v@0..2 k=v@4..6 "},
      {"other value is another tag",
       {span(k, 0, 5), span(ctag("k", "w"), 2, 9)},
       "k=v@0..5 k=w@2..9 "},
      {"other type is another tag",
       {span(k, 0, 5), span(ctag("k", "v", "src", {1, 0, 0}, TagType::Number), 2, 9)},
       "k=v@0..5 k=v@2..9 "},
      {"a later wide range joins two survivors",
       {span(k, 0, 1), span(k, 5, 6), span(k, 0, 10)},
       "k=v@0..10 k=v@0..10 "},
      {"order of others is kept",
       {span(ctag("a"), 1, 1), span(k, 4, 6), span(ctag("b"), 0, 0), span(k, 2, 4)},
       "a=v@1..1 k=v@2..6 b=v@0..0 "},
  };
  for (const auto& c : cases) {
    auto spans = c.in;
    combine_span_tags(spans);
    EXPECT_EQ(describe(spans), c.out) << c.why;
  }
}

// The merging pass as a plain quadratic walk, written the way the rule
// reads: the indexed version must agree with it on every input.
void reference_combine(std::vector<SpanTag>& tags) {
  // Overlap tests and hulls read this copy, so they use the ranges as they stood before the pass.
  // Updates and removals are applied only after the walk.
  const auto before = tags;
  std::vector<std::tuple<size_t, uint64_t, uint64_t>> updates;
  std::vector<size_t> removals;
  for (size_t i = 0; i < before.size(); ++i) {
    // A tag already absorbed by an earlier survivor neither survives nor widens anything.
    if (std::find(removals.begin(), removals.end(), i) != removals.end()) continue;
    uint64_t start = before[i].start, end = before[i].end;
    for (size_t j = 0; j < before.size(); ++j) {
      // Every other index is scanned, earlier ones included, so a survivor's hull takes in equal
      // overlapping tags on both sides. Each tag it meets is marked for removal, and a tag can be
      // marked once per survivor it overlaps.
      if (j == i || !(before[j].tag == before[i].tag) || !tags_overlap(before[i], before[j]))
        continue;
      start = std::min(start, before[j].start);
      end = std::max(end, before[j].end);
      removals.push_back(j);
    }
    if (start != before[i].start || end != before[i].end) updates.emplace_back(i, start, end);
  }
  for (auto [i, s, e] : updates) {
    tags[i].start = s;
    tags[i].end = e;
  }
  // Repeated marks are sorted and made unique. Erasing from the back keeps the indexes still to be
  // erased valid.
  std::sort(removals.begin(), removals.end());
  removals.erase(std::unique(removals.begin(), removals.end()), removals.end());
  for (auto it = removals.rbegin(); it != removals.rend(); ++it) tags.erase(tags.begin() + *it);
}

TEST(CombineSpanTags, AgreesWithTheQuadraticRuleOnRandomLists) {
  std::mt19937 rng(7);
  // The rounds build up to 12 tags each, starting in 0..20 and at most 6 long. who picks a=v, a=w
  // or b=v, so equal and near-equal tags overlap often. The seed is fixed so a failure repeats,
  // and the failing input is printed.
  for (int round = 0; round < 2000; ++round) {
    std::vector<SpanTag> tags;
    const int n = std::uniform_int_distribution<int>(0, 12)(rng);
    for (int i = 0; i < n; ++i) {
      const auto start = std::uniform_int_distribution<uint64_t>(0, 20)(rng);
      const auto len = std::uniform_int_distribution<uint64_t>(0, 6)(rng);
      const int who = std::uniform_int_distribution<int>(0, 2)(rng);
      tags.push_back(span(ctag(who == 2 ? "b" : "a", who == 1 ? "w" : "v"), start, start + len));
    }
    auto fast = tags;
    auto slow = tags;
    combine_span_tags(fast);
    reference_combine(slow);
    ASSERT_EQ(describe(fast), describe(slow)) << "input " << describe(tags);
  }
}

TEST(CollectSpanTags, RowThenCellThenOwnOrder) {
  // The first row has two cells and the second row one. The names read a, b from the first cell, c
  // from the second, then d from the next row.
  Rows rows = {{DataElement{{}, {span(ctag("a"), 0, 1), span(ctag("b"), 0, 1)}},
                DataElement{{}, {span(ctag("c"), 0, 1)}}},
               {DataElement{{}, {span(ctag("d"), 0, 1)}}}};
  std::string names;
  for (const auto& s : collect_span_tags(rows)) names += s.tag.name;
  EXPECT_EQ(names, "abcd");
}

TEST(TagSummary, CountsDistinctTagsAndElidesBusyNames) {
  // "nine" has nine distinct values, below kElisionThreshold, so all nine are listed and value 0
  // counts twice. "ten" reaches ten distinct values and is elided: 10 distinct tags and 11
  // occurrences. The three "kinds" tags differ only in source or type, so all are listed. That
  // puts nine at indexes 0..8 and kinds at 9..11.
  std::vector<SpanTag> spans;
  for (int i = 0; i < 9; ++i) spans.push_back(span(ctag("nine", std::to_string(i)), 0, 1));
  spans.push_back(span(ctag("nine", "0"), 4, 5));  // a repeat counts, adds no value
  for (int i = 0; i < 10; ++i) spans.push_back(span(ctag("ten", std::to_string(i)), 0, 1));
  spans.push_back(span(ctag("ten", "3"), 0, 1));
  spans.push_back(span(ctag("kinds", "x", "s1"), 0, 1));
  spans.push_back(span(ctag("kinds", "x", "s2"), 0, 1));
  spans.push_back(span(ctag("kinds", "x", "s1", {1, 0, 0}, TagType::Number), 0, 1));

  auto [unique, elided] = process_tags_to_unique_elided(spans);
  ASSERT_EQ(unique.size(), 12u);
  EXPECT_EQ(unique[0].tag, stag("nine", "0"));
  EXPECT_EQ(unique[0].occurrences, 2);
  EXPECT_EQ(unique[8].tag, stag("nine", "8"));
  EXPECT_EQ(unique[8].occurrences, 1);
  EXPECT_EQ(unique[9].tag, stag("kinds", "x", "s1"));
  EXPECT_EQ(unique[10].tag, stag("kinds", "x", "s2"));
  EXPECT_EQ(unique[11].tag.type, models::TagTypeField::Number);
  ASSERT_EQ(elided.size(), 1u);
  EXPECT_EQ(elided[0].tag_name, "ten");
  EXPECT_EQ(elided[0].num_unique_tags, 10);
  EXPECT_EQ(elided[0].total_occurrences, 11);

  // An empty list gives an empty unique list and an empty elided list.
  auto [none, nothing] = process_tags_to_unique_elided({});
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(nothing.empty());
}

// Counting by the ids of a cell table gives the summary of the span-tag
// list, on random lists with busy names, repeats and near-equal tags.
TEST(TagSummary, CountsByIdAgreeWithTheListOnRandomLists) {
  // Each seed builds up to 79 spans. Source, minor version and type vary as well as value, so
  // every name can have many distinct tags. "busy" draws from 15 values, so it can pass the
  // elision threshold.
  for (uint32_t seed = 0; seed < 200; ++seed) {
    std::mt19937 rng(seed);
    std::vector<SpanTag> spans;
    for (size_t n = rng() % 80; n > 0; --n) {
      const char* names[] = {"a", "b", "busy"};
      const size_t name = rng() % 3;
      spans.push_back(span(ctag(names[name], std::to_string(rng() % (name == 2 ? 15 : 3)),
                                rng() % 4 ? "src" : "other", {1, 0, int32_t(rng() % 2)},
                                rng() % 5 ? TagType::String : TagType::Number),
                           0, 1));
    }
    // Every span goes into the one cell of one row, so the ids are added to the counts in the
    // list's own order.
    capsule::CellTable cells;
    cells.begin_row();
    cells.add_cell(capsule::Bytes{'x'});
    TagCounts counts;
    for (const auto& s : spans) {
      cells.add_span(s.tag, s.start, s.end);
      // The id counted is the one the table gave the span just added, read from the cell's last
      // span.
      counts.add(cells.spans(0).back().tag);
    }
    // tag_of turns an id back into the table's tag, the only way the summary sees tag fields.
    auto [unique, elided] = summarize_tag_counts(
        counts, [&](uint32_t id) -> const CapsuleTag& { return cells.tags()[id]; });
    auto [want_unique, want_elided] = process_tags_to_unique_elided(spans);
    ASSERT_EQ(unique.size(), want_unique.size()) << seed;
    for (size_t i = 0; i < unique.size(); ++i) {
      EXPECT_EQ(unique[i].tag, want_unique[i].tag) << seed;
      EXPECT_EQ(unique[i].occurrences, want_unique[i].occurrences) << seed;
    }
    ASSERT_EQ(elided.size(), want_elided.size()) << seed;
    for (size_t i = 0; i < elided.size(); ++i) {
      EXPECT_EQ(elided[i].tag_name, want_elided[i].tag_name) << seed;
      EXPECT_EQ(elided[i].num_unique_tags, want_elided[i].num_unique_tags) << seed;
      EXPECT_EQ(elided[i].total_occurrences, want_elided[i].total_occurrences) << seed;
    }
  }
}

}  // namespace
}  // namespace virelantix::session
