#include "session/tagging.h"

#include <algorithm>
#include <functional>
#include <map>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/hash.h"
#include "base/saturating.h"
#include "capsule/cells.h"

namespace virelantix::session {
namespace {

using capsule::CapsuleTag;
using capsule::SpanTag;
using capsule::TagType;

using base::hash_combine;
size_t hash_text(std::string_view s) { return std::hash<std::string_view>{}(s); }

// Capsule-model tags by all five fields, through pointers into a list that
// outlives the index.
struct CapsuleTagHash {
  size_t operator()(const CapsuleTag* t) const {
    size_t h = hash_text(t->name);
    h = hash_combine(h, hash_text(t->value));
    h = hash_combine(h, static_cast<size_t>(t->tag_type));
    h = hash_combine(h, hash_text(t->source));
    for (int32_t v : t->hook_version) h = hash_combine(h, std::hash<int32_t>{}(v));
    return h;
  }
};
struct CapsuleTagEq {
  bool operator()(const CapsuleTag* a, const CapsuleTag* b) const { return *a == *b; }
};

// Service tags by all five fields.
struct ServiceTagHash {
  size_t operator()(const models::Tag* t) const { return hash_tag(*t); }
};
struct ServiceTagEq {
  bool operator()(const models::Tag* a, const models::Tag* b) const { return *a == *b; }
};

// The identity under which a service tag (with a hook version) meets a
// capsule-model tag: the type by meaning, the version as text.
struct CrossKey {
  std::string_view name, value, source, version;
  TagType type;
  bool operator==(const CrossKey&) const = default;
};
struct CrossKeyHash {
  size_t operator()(const CrossKey& k) const {
    size_t h = hash_text(k.name);
    h = hash_combine(h, hash_text(k.value));
    h = hash_combine(h, static_cast<size_t>(k.type));
    h = hash_combine(h, hash_text(k.source));
    return hash_combine(h, hash_text(k.version));
  }
};

// Removes the elements for which `drop` holds, keeping the others' order.
template <class T, class Pred>
void remove_where(std::vector<T>& items, Pred drop) {
  items.erase(std::remove_if(items.begin(), items.end(), drop), items.end());
}

// Keeps the first of every group of equal items (by Hash/Eq over pointers).
template <class T, class Hash, class Eq>
void keep_first_of_equals(std::vector<T>& items) {
  if (items.size() < 2) return;
  std::vector<bool> keep(items.size());
  {
    std::unordered_set<const T*, Hash, Eq> seen;
    seen.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) keep[i] = seen.insert(&items[i]).second;
  }
  size_t out = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!keep[i]) continue;
    if (out != i) items[out] = std::move(items[i]);
    ++out;
  }
  items.resize(out);
}

}  // namespace

size_t hash_tag(const models::Tag& tag) {
  size_t h = hash_text(tag.name);
  h = hash_combine(h, hash_text(tag.value));
  h = hash_combine(h, static_cast<size_t>(tag.type));
  h = hash_combine(h, hash_text(tag.source));
  return hash_combine(h, tag.hook_version ? hash_text(*tag.hook_version) + 1 : 0);
}

std::string hook_version_text(const capsule::HookVersion& version) {
  return std::to_string(version[0]) + "." + std::to_string(version[1]) + "." +
         std::to_string(version[2]);
}

namespace {

// What one pass over a table's span tags drops and merges: the span tags
// of tags equal to a capsule tag (by id), in each column's cells those of
// tags equal to one of the column's tags, and with `combine` the overlaps
// of equal tags in each cell (combine_span_tags).
struct SpanPass {
  std::vector<bool> drop_id;
  std::vector<std::vector<uint32_t>> drop_in_column;  // each sorted
  bool combine = false;
  bool drops() const {
    return std::find(drop_id.begin(), drop_id.end(), true) != drop_id.end() ||
           std::any_of(drop_in_column.begin(), drop_in_column.end(),
                       [](const auto& ids) { return !ids.empty(); });
  }
};

// The capsule level: keeps the first of equal capsule tags, removes the
// column tags equal to a survivor, and marks the table's tags equal to one.
void capsule_level(std::vector<models::Tag>& capsule_tags, std::vector<capsule::Column>& columns,
                   const capsule::TagList& tags, SpanPass& pass) {
  keep_first_of_equals<models::Tag, ServiceTagHash, ServiceTagEq>(capsule_tags);

  std::unordered_set<CrossKey, CrossKeyHash> survivors;
  for (const auto& t : capsule_tags) {
    if (!t.hook_version) continue;  // never matches a capsule-model tag
    survivors.insert({t.name, t.value, t.source, *t.hook_version, capsule::tag_type_from(t.type)});
  }
  if (survivors.empty()) return;
  std::string version;
  auto matches = [&](const CapsuleTag& t) {
    version = hook_version_text(t.hook_version);
    return survivors.count({t.name, t.value, t.source, version, t.tag_type}) > 0;
  };
  for (auto& column : columns) remove_where(column.tags, matches);
  pass.drop_id.resize(tags.size());
  for (uint32_t id = 0; id < tags.size(); ++id) pass.drop_id[id] = matches(tags[id]);
}

// The column level: keeps the first of equal tags of each column and marks,
// per column, the table's tags equal to one of them.
void column_level(std::vector<capsule::Column>& columns, const capsule::TagList& tags,
                  SpanPass& pass) {
  pass.drop_in_column.resize(columns.size());
  for (size_t c = 0; c < columns.size(); ++c) {
    auto& own = columns[c].tags;
    keep_first_of_equals<CapsuleTag, CapsuleTagHash, CapsuleTagEq>(own);
    auto& ids = pass.drop_in_column[c];
    for (const auto& t : own) {
      if (auto id = tags.find(t)) ids.push_back(*id);
    }
    std::sort(ids.begin(), ids.end());
  }
}

// One merging pass over one cell's span tags (combine_span_tags), equal
// tags named by equal keys: key(i) is the key of spans[i]. The survivors
// move to the front, in order; returns how many there are.
template <class Span, class Key>
size_t combine_ranges(std::span<Span> spans, const Key& key) {
  const size_t n = spans.size();
  if (n < 2) return n;

  // Indices of equal tags, each group in list order.
  std::unordered_map<uint32_t, std::vector<size_t>> groups;
  groups.reserve(n);
  for (size_t i = 0; i < n; ++i) groups[key(i)].push_back(i);

  std::vector<bool> keep(n, true);
  std::vector<std::pair<uint64_t, uint64_t>> hull(n);
  for (auto& [tag, members] : groups) {
    if (members.size() < 2) continue;

    // Survivors in list order: a member survives unless an earlier survivor
    // overlaps it. Survivors are pairwise disjoint, so in a map ordered by
    // start their ends ascend too, and only the last survivor starting at or
    // before a range's end can overlap it.
    std::map<uint64_t, uint64_t> taken;  // start -> end
    std::vector<size_t> survivors;
    for (size_t i : members) {
      // By value: a table's span tags are packed.
      const uint64_t start = spans[i].start, end = spans[i].end;
      auto after = taken.upper_bound(end);
      if (after != taken.begin() && std::prev(after)->second >= start) {
        keep[i] = false;
        continue;
      }
      taken.emplace(start, end);
      survivors.push_back(i);
    }
    if (survivors.size() == members.size()) continue;

    // A survivor's hull over all members that overlap it. With the members
    // sorted by start and the running maximum of their ends: the first member
    // whose running maximum reaches the survivor's start has the least start
    // of all members that reach it; the running maximum over the members
    // that start at or before the survivor's end is the greatest end.
    std::vector<std::pair<uint64_t, uint64_t>> sorted;
    sorted.reserve(members.size());
    for (size_t i : members) sorted.emplace_back(uint64_t{spans[i].start}, uint64_t{spans[i].end});
    std::sort(sorted.begin(), sorted.end());
    std::vector<uint64_t> max_end(sorted.size());
    uint64_t running = 0;
    for (size_t k = 0; k < sorted.size(); ++k)
      max_end[k] = running = std::max(running, sorted[k].second);
    for (size_t i : survivors) {
      const uint64_t start = spans[i].start, end = spans[i].end;
      const size_t first =
          std::lower_bound(max_end.begin(), max_end.end(), start) - max_end.begin();
      const size_t past = std::upper_bound(sorted.begin(), sorted.end(),
                                           std::pair<uint64_t, uint64_t>(end, UINT64_MAX)) -
                          sorted.begin();
      hull[i] = {sorted[first].first, max_end[past - 1]};
    }
    for (size_t i : survivors) {
      spans[i].start = hull[i].first;
      spans[i].end = hull[i].second;
    }
  }

  size_t out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!keep[i]) continue;
    if (out != i) spans[out] = std::move(spans[i]);
    ++out;
  }
  return out;
}

// Whether `pass` changes anything of `cells`.
bool changes(const capsule::CellTable& cells, const SpanPass& pass) {
  if (pass.drops()) return true;
  if (!pass.combine) return false;
  for (size_t i = 0; i < cells.cells(); ++i) {
    if (cells.spans(i).size() > 1) return true;
  }
  return false;
}

// Builds every cell's span tags anew under `pass`.
void run_pass(capsule::CellTable& cells, const SpanPass& pass) {
  if (!changes(cells, pass)) return;
  capsule::CellTable::NewSpans out = cells.new_spans();
  const auto& by_column = pass.drop_in_column;
  for (size_t r = 0; r < cells.rows(); ++r) {
    const size_t begin = cells.row_begin(r);
    for (size_t i = begin; i < cells.row_end(r); ++i) {
      const size_t column = i - begin;
      const std::vector<uint32_t>* own = column < by_column.size() ? &by_column[column] : nullptr;
      for (const capsule::CellSpan& s : cells.spans(i)) {
        if (s.tag < pass.drop_id.size() && pass.drop_id[s.tag]) continue;
        if (own != nullptr && std::binary_search(own->begin(), own->end(), s.tag)) continue;
        out.add(s);
      }
      if (pass.combine) {
        const std::span<capsule::CellSpan> open = out.open_cell();
        out.keep(combine_ranges(open, [&](size_t k) { return open[k].tag; }));
      }
      out.end_cell();
    }
  }
  cells.replace_spans(std::move(out));
}

// `pass`, made by `make` from the table of `rows`, on the rows.
template <class Make>
void pass_on_rows(std::vector<std::vector<capsule::DataElement>>& rows, const Make& make) {
  capsule::CellTable cells = capsule::CellTable::from_rows(rows);
  SpanPass pass;
  make(cells.tags(), pass);
  if (!changes(cells, pass)) return;
  run_pass(cells, pass);
  rows = cells.to_rows();
}

}  // namespace

void deduplicate_tags(std::vector<models::Tag>& capsule_tags, std::vector<capsule::Column>& columns,
                      capsule::CellTable& cells) {
  SpanPass pass;
  capsule_level(capsule_tags, columns, cells.tags(), pass);
  column_level(columns, cells.tags(), pass);
  pass.combine = true;
  run_pass(cells, pass);
}

void deduplicate_capsule_tags(std::vector<models::Tag>& capsule_tags,
                              std::vector<capsule::Column>& columns,
                              std::vector<std::vector<capsule::DataElement>>& rows) {
  pass_on_rows(rows, [&](const capsule::TagList& tags, SpanPass& pass) {
    capsule_level(capsule_tags, columns, tags, pass);
  });
}

void deduplicate_column_tags(std::vector<capsule::Column>& columns,
                             std::vector<std::vector<capsule::DataElement>>& rows) {
  pass_on_rows(rows, [&](const capsule::TagList& tags, SpanPass& pass) {
    column_level(columns, tags, pass);
  });
}

void deduplicate_span_tags(std::vector<std::vector<capsule::DataElement>>& rows) {
  pass_on_rows(rows, [](const capsule::TagList&, SpanPass& pass) { pass.combine = true; });
}

bool tags_overlap(const SpanTag& a, const SpanTag& b) {
  return a.start <= b.end && b.start <= a.end;
}

void combine_span_tags(std::vector<SpanTag>& span_tags) {
  if (span_tags.size() < 2) return;
  // Equal tags get equal keys: the position of the first of them.
  std::unordered_map<const CapsuleTag*, uint32_t, CapsuleTagHash, CapsuleTagEq> first;
  first.reserve(span_tags.size());
  std::vector<uint32_t> keys(span_tags.size());
  for (size_t i = 0; i < span_tags.size(); ++i) {
    keys[i] = first.try_emplace(&span_tags[i].tag, static_cast<uint32_t>(i)).first->second;
  }
  span_tags.resize(
      combine_ranges(std::span<SpanTag>(span_tags), [&](size_t k) { return keys[k]; }));
}

std::vector<SpanTag> collect_span_tags(const std::vector<std::vector<capsule::DataElement>>& rows) {
  size_t total = 0;
  for (const auto& row : rows)
    for (const auto& cell : row) total += cell.span_tags.size();
  std::vector<SpanTag> out;
  out.reserve(total);
  for (const auto& row : rows)
    for (const auto& cell : row)
      out.insert(out.end(), cell.span_tags.begin(), cell.span_tags.end());
  return out;
}

std::pair<std::vector<models::TagSummaryUniqueTagsInner>,
          std::vector<models::TagSummaryElidedTagsInner>>
process_tags_to_unique_elided(std::vector<SpanTag> span_tags) {
  // A distinct tag (name and the rest) with its count, and per name its
  // distinct tags in order of first occurrence.
  struct Distinct {
    const CapsuleTag* tag;
    size_t name;
    int64_t count;
  };
  struct Name {
    std::vector<size_t> distinct;
    int64_t total = 0;
  };
  std::vector<Distinct> distinct;
  std::unordered_map<const CapsuleTag*, size_t, CapsuleTagHash, CapsuleTagEq> distinct_at;
  std::vector<Name> names;
  std::unordered_map<std::string_view, size_t> name_at;
  distinct_at.reserve(span_tags.size());

  for (const auto& s : span_tags) {
    auto [it, fresh] = distinct_at.try_emplace(&s.tag, distinct.size());
    if (fresh) {
      auto [n, new_name] = name_at.try_emplace(s.tag.name, names.size());
      if (new_name) names.emplace_back();
      names[n->second].distinct.push_back(distinct.size());
      distinct.push_back({&s.tag, n->second, 0});
    }
    Distinct& d = distinct[it->second];
    ++d.count;
    ++names[d.name].total;
  }

  std::vector<models::TagSummaryUniqueTagsInner> unique;
  std::vector<models::TagSummaryElidedTagsInner> elided;
  for (const auto& name : names) {
    const CapsuleTag& first = *distinct[name.distinct.front()].tag;
    if (name.distinct.size() >= kElisionThreshold) {
      elided.push_back({first.name, base::saturating_cast<int32_t>(name.distinct.size()),
                        base::saturating_cast<int32_t>(name.total)});
      continue;
    }
    for (size_t d : name.distinct) {
      const CapsuleTag& t = *distinct[d].tag;
      unique.push_back({models::Tag{t.name, t.value, capsule::tag_type_field_from(t.tag_type),
                                    t.source, hook_version_text(t.hook_version)},
                        base::saturating_cast<int32_t>(distinct[d].count)});
    }
  }
  return {std::move(unique), std::move(elided)};
}

std::pair<std::vector<models::TagSummaryUniqueTagsInner>,
          std::vector<models::TagSummaryElidedTagsInner>>
summarize_tag_counts(const TagCounts& counts,
                     const std::function<const capsule::CapsuleTag&(uint32_t)>& tag_of) {
  // Per name, in order of first occurrence: its ids in order of first
  // occurrence and the sum of their counts.
  struct Name {
    std::vector<uint32_t> ids;
    int64_t total = 0;
  };
  std::vector<Name> names;
  std::unordered_map<std::string_view, size_t> name_at;
  for (uint32_t id : counts.order()) {
    auto [n, fresh] = name_at.try_emplace(tag_of(id).name, names.size());
    if (fresh) names.emplace_back();
    names[n->second].ids.push_back(id);
    names[n->second].total += counts.count(id);
  }
  std::vector<models::TagSummaryUniqueTagsInner> unique;
  std::vector<models::TagSummaryElidedTagsInner> elided;
  for (const auto& name : names) {
    if (name.ids.size() >= kElisionThreshold) {
      elided.push_back({tag_of(name.ids.front()).name,
                        base::saturating_cast<int32_t>(name.ids.size()),
                        base::saturating_cast<int32_t>(name.total)});
      continue;
    }
    for (uint32_t id : name.ids) {
      const CapsuleTag& t = tag_of(id);
      unique.push_back({models::Tag{t.name, t.value, capsule::tag_type_field_from(t.tag_type),
                                    t.source, hook_version_text(t.hook_version)},
                        base::saturating_cast<int32_t>(counts.count(id))});
    }
  }
  return {std::move(unique), std::move(elided)};
}

models::TagSummary tag_summary(const TagCounts& counts,
                               const std::function<const capsule::CapsuleTag&(uint32_t)>& tag_of) {
  auto [unique, elided] = summarize_tag_counts(counts, tag_of);
  return models::TagSummary{std::move(unique), std::move(elided)};
}

}  // namespace virelantix::session
