#pragma once

// Tag deduplication, range merging and tag summaries of one capsule write.
//
// After the data-tagging hooks have run, a capsule's tags live at three
// levels: capsule tags (service Tag records), column tags and span tags
// (capsule-model records). These functions remove repetitions within and
// across the levels, merge overlapping ranges of one span tag, and condense
// the span tags into the summary that the seal report carries.
//
// Tag identity, everywhere below: name, value, type, source and hook
// version. Two tags that differ in value or type are different tags: neither
// removes, absorbs or overwrites the other. Between a service Tag and a
// capsule-model tag, the service tag's "hook_version" must be present and
// equal to the capsule-model tag's hook_version_text; a service tag without
// one never matches a capsule-model tag.
//
// Every function is linear (hashed indexes) or n log n in the number of tags
// it looks at, since a hook answer decides how many there are; where a tag
// survives out of a group of equal ones it is the first, and survivors keep
// their relative order.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "capsule/common.h"
#include "models/tag.h"
#include "models/tag_summary.h"
#include "models/tag_summary_elided_tags_inner.h"
#include "models/tag_summary_unique_tags_inner.h"

namespace virelantix::capsule {
class CellTable;
}  // namespace virelantix::capsule

namespace virelantix::session {

// A hash over all five fields of a service tag, agreeing with its ==.
size_t hash_tag(const models::Tag& tag);

// "major.mid.minor" in decimal without leading zeros ("-1.0.3" keeps its
// sign): the text under which a capsule-model hook version meets a service
// tag's "hook_version".
std::string hook_version_text(const capsule::HookVersion& version);

// deduplicate_capsule_tags, deduplicate_column_tags and
// deduplicate_span_tags one after another, over a table's cells: one pass
// over its span tags, which are built anew beside the cells (the cells'
// bytes stay where they are). Those three row forms are the same code over
// a table made of the rows, turned back into rows.
void deduplicate_tags(std::vector<models::Tag>& capsule_tags, std::vector<capsule::Column>& columns,
                      capsule::CellTable& cells);

// Keeps the first of every group of equal capsule tags, then removes from
// every column and every cell the tags that equal a surviving capsule tag.
void deduplicate_capsule_tags(std::vector<models::Tag>& capsule_tags,
                              std::vector<capsule::Column>& columns,
                              std::vector<std::vector<capsule::DataElement>>& rows);

// Keeps the first of every group of equal tags of each column, then removes
// from the cells of column i the span tags equal to one of column i's tags.
// Cells beyond the last column are left alone.
void deduplicate_column_tags(std::vector<capsule::Column>& columns,
                             std::vector<std::vector<capsule::DataElement>>& rows);

// combine_span_tags on every cell.
void deduplicate_span_tags(std::vector<std::vector<capsule::DataElement>>& rows);

// One merging pass over one cell's span tags, on the ranges as they stood
// before the pass. Walking the list in order, a tag survives unless an
// earlier survivor equal to it overlaps it; each survivor's range becomes
// the hull of its own and of every equal tag that overlaps it. The pass does
// not repeat: of 0..5, 4..10 and 9..20 (equal tags) it leaves 0..10 and
// 4..20.
void combine_span_tags(std::vector<capsule::SpanTag>& span_tags);

// Whether the two ranges share a point; ranges that only touch overlap.
bool tags_overlap(const capsule::SpanTag& a, const capsule::SpanTag& b);

// Copies of every span tag: rows in order, cells in order, then each cell's
// own order.
std::vector<capsule::SpanTag> collect_span_tags(
    const std::vector<std::vector<capsule::DataElement>>& rows);

// Names with fewer than this many distinct (value, type, source, hook
// version) combinations are listed tag by tag; the others are elided to a
// count.
inline constexpr size_t kElisionThreshold = 10;

// The tag summary of a span-tag list: unique tags with their occurrence
// counts, and elided names. Names, and tags within a name, come in the order
// of their first occurrence. Counts saturate at the largest signed 32-bit
// value.
std::pair<std::vector<models::TagSummaryUniqueTagsInner>,
          std::vector<models::TagSummaryElidedTagsInner>>
process_tags_to_unique_elided(std::vector<capsule::SpanTag> span_tags);

// Occurrences of tags counted by id (ids of one table whose distinct ids are
// distinct tags), with the order in which the ids first occurred: all that a
// tag summary needs, without a copy of any tag.
class TagCounts {
 public:
  void add(uint32_t id) { add(id, 1); }
  void add(uint32_t id, int64_t n) {
    if (n == 0) return;
    if (id >= counts_.size()) counts_.resize(id + 1, 0);
    if (counts_[id] == 0) order_.push_back(id);
    counts_[id] += n;
  }
  // Ids in the order of their first occurrence.
  const std::vector<uint32_t>& order() const { return order_; }
  int64_t count(uint32_t id) const { return counts_[id]; }
  bool empty() const { return order_.empty(); }
  // Adds the counts of `other` as if its ids had occurred after these.
  void merge(const TagCounts& other) {
    for (uint32_t id : other.order_) {
      if (id >= counts_.size()) counts_.resize(id + 1, 0);
      if (counts_[id] == 0) order_.push_back(id);
      counts_[id] += other.counts_[id];
    }
  }

 private:
  std::vector<int64_t> counts_;
  std::vector<uint32_t> order_;
};

// process_tags_to_unique_elided over counted ids; `tag_of` gives the tag of
// an id.
std::pair<std::vector<models::TagSummaryUniqueTagsInner>,
          std::vector<models::TagSummaryElidedTagsInner>>
summarize_tag_counts(const TagCounts& counts,
                     const std::function<const capsule::CapsuleTag&(uint32_t)>& tag_of);
// The same, as a TagSummary record.
models::TagSummary tag_summary(const TagCounts& counts,
                               const std::function<const capsule::CapsuleTag&(uint32_t)>& tag_of);

}  // namespace virelantix::session
