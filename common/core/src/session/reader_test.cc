// process_capsule against a straightforward reading of the same capsule: every
// element cut by generate_spans, every span asked of the evaluator, the
// element rebuilt by enforce_policies. Generated capsules cover repeated and
// changing layouts, equal tags from capsule, column and span, names won by
// later activations, ranges beyond the element, denials, failing and
// clock-dependent decisions.

#include "session/reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "base/try.h"
#include "session/tagging.h"

namespace virelantix::session {
namespace {

using capsule::CapsuleTag;
using capsule::SpanTag;
using D = PolicyDecision;

// Decides by the input text. An input with a "clock" tag stands for a policy
// that read the clock: its decision changes with every asking and is never
// reusable. An input whose tags hold the value "fail" fails.
class TextEvaluator : public PolicyEngineEvaluator {
 public:
  SessionResult<std::vector<D>> evaluate(const std::vector<Span>& spans) override {
    std::vector<D> out;
    for (const Span& span : spans) {
      VLX_ASSIGN_OR_RETURN(InputDecision d, decide_text(span.input_text(), span.input_tags));
      out.push_back(d.decision);
    }
    return out;
  }
  SessionResult<InputDecision> decide(const std::shared_ptr<const SpanContext>& context,
                                      const StringMap& tags) override {
    return decide_text(policy_input_text(*context, tags), tags);
  }

  size_t asked = 0;
  // Whether a "clock" input's decision changes with every asking (else it
  // is the same each time, yet never reusable).
  bool clock_varies = true;
  // How long each asking takes: long enough, threads that ask alike meet.
  std::chrono::microseconds pause{0};

 private:
  SessionResult<InputDecision> decide_text(const std::string& text, const StringMap& tags) {
    ++asked;
    if (pause.count() != 0) std::this_thread::sleep_for(pause);
    for (const auto& [name, value] : tags)
      if (value == "fail") return tl::unexpected(SessionError::opa("failed on " + text));
    const size_t h = std::hash<std::string>{}(text);
    if (tags.count("clock")) {
      const size_t n = clock_varies ? times_[text]++ : 0;
      return InputDecision{(h + n) % 2 ? D::Redact : D::Allow, false};
    }
    // Denials are rare so that most generated capsules are read through.
    static constexpr D kMostly[] = {D::Allow, D::NoMatch, D::Redact, D::Tokenize, D::Allow};
    D d = kMostly[h % 5];
    if (h % 97 == 0) d = D::DenyRecord;
    if (h % 1499 == 0) d = D::DenyCapsule;
    return InputDecision{d, true};
  }

  std::map<std::string, size_t> times_;
};

models::TagSummary summary_of(std::vector<SpanTag> tags) {
  auto [unique, elided] = process_tags_to_unique_elided(std::move(tags));
  return models::TagSummary{std::move(unique), std::move(elided)};
}

// The read of one capsule as it was written before spans were decided by tag
// ids, over rows of elements: the reference for every result and error.
SessionResult<ProcessedCapsule> reference(const capsule::Capsule& capsule,
                                          const std::shared_ptr<const SpanContext>& context,
                                          PolicyEngineEvaluator& evaluator, bool collect_tags) {
  ProcessedCapsule out;
  const auto& body = capsule.body;
  const auto rows = body.cells.to_rows();
  int32_t returned = 0;
  std::vector<SpanTag> allowed, redacted, tokenized;
  for (const auto& row : rows) {
    bool denied = false;
    std::vector<capsule::DataElement> cells;
    std::vector<SpanTag> row_allowed, row_redacted, row_tokenized;
    for (size_t i = 0; i < row.size(); ++i) {
      if (i >= body.columns.size())
        return tl::unexpected(
            SessionError::capsule("no column item at index " + std::to_string(i)));
      const auto& element = row[i];
      auto spans = generate_spans(element.span_tags, body.columns[i].tags, body.capsule_tags,
                                  context, element.data.size());
      VLX_ASSIGN_OR_RETURN(EnforcedElement enforced,
                           enforce_policies(element.data, std::move(spans), evaluator));
      if (enforced.record == D::DenyRecord) {
        denied = true;
        break;
      }
      if (enforced.record == D::DenyCapsule)
        return tl::unexpected(SessionError::capsule("policy denied access to capsule"));
      std::vector<SpanTag> tags;
      for (auto& [decision, tag] : enforced.tagged) {
        if (collect_tags) {
          (decision == D::Redact     ? row_redacted
           : decision == D::Tokenize ? row_tokenized
                                     : row_allowed)
              .push_back(tag);
        }
        if (decision == D::Redact || decision == D::Tokenize) tag.tag.value = kRedactionMarker;
        tags.push_back(std::move(tag));
      }
      cells.push_back({std::move(enforced.data), std::move(tags)});
    }
    if (denied) continue;
    ++returned;
    out.cells.begin_row();
    for (const auto& cell : cells) {
      out.cells.add_cell(cell.data);
      for (const auto& t : cell.span_tags) out.cells.add_span(t.tag, t.start, t.end);
    }
    allowed.insert(allowed.end(), row_allowed.begin(), row_allowed.end());
    redacted.insert(redacted.end(), row_redacted.begin(), row_redacted.end());
    tokenized.insert(tokenized.end(), row_tokenized.begin(), row_tokenized.end());
  }
  out.metadata.allowed_tags = summary_of(std::move(allowed));
  out.metadata.redacted_tags = summary_of(std::move(redacted));
  out.metadata.tokenized_tags = summary_of(std::move(tokenized));
  out.metadata.returned_records = returned;
  out.metadata.filtered_records = static_cast<int32_t>(rows.size()) - returned;
  return out;
}

// A comparable text of a span tag list.
std::string show(const std::vector<SpanTag>& tags) {
  std::string s;
  for (const auto& t : tags) {
    s += t.tag.name + "|" + std::to_string(int(t.tag.tag_type)) + "|" + t.tag.value + "|" +
         t.tag.source + "|" + std::to_string(t.tag.hook_version[0]) + "." +
         std::to_string(t.tag.hook_version[1]) + "." + std::to_string(t.tag.hook_version[2]) + "@" +
         std::to_string(t.start) + ":" + std::to_string(t.end) + ";";
  }
  return s;
}

// A comparable text of a tag summary.
std::string show(const models::TagSummary& summary) {
  std::string s;
  for (const auto& u : summary.unique_tags) {
    s += u.tag.name + "|" + u.tag.value + "|" + std::to_string(int(u.tag.type)) + "|" +
         u.tag.source + "|" + u.tag.hook_version.value_or("-") + "x" +
         std::to_string(u.occurrences) + ";";
  }
  for (const auto& e : summary.elided_tags) {
    s += e.tag_name + "/" + std::to_string(e.num_unique_tags) + "/" +
         std::to_string(e.total_occurrences) + ";";
  }
  return s;
}

// With `spans` false the records' span tags are not compared (an output
// that does not keep them).
void expect_same(const SessionResult<ProcessedCapsule>& got,
                 const SessionResult<ProcessedCapsule>& want, const std::string& why,
                 bool spans = true) {
  ASSERT_EQ(got.has_value(), want.has_value())
      << why << ": " << (got ? want.error().to_string() : got.error().to_string());
  if (!want) {
    EXPECT_EQ(got.error().to_string(), want.error().to_string()) << why;
    return;
  }
  const auto got_rows = got->cells.to_rows();
  const auto want_rows = want->cells.to_rows();
  ASSERT_EQ(got_rows.size(), want_rows.size()) << why;
  for (size_t r = 0; r < want_rows.size(); ++r) {
    ASSERT_EQ(got_rows[r].size(), want_rows[r].size()) << why;
    for (size_t c = 0; c < want_rows[r].size(); ++c) {
      EXPECT_EQ(got_rows[r][c].data, want_rows[r][c].data) << why << " " << r;
      if (spans) {
        EXPECT_EQ(show(got_rows[r][c].span_tags), show(want_rows[r][c].span_tags))
            << why << " " << r;
      }
    }
  }
  EXPECT_EQ(show(got->metadata.allowed_tags), show(want->metadata.allowed_tags)) << why;
  EXPECT_EQ(show(got->metadata.redacted_tags), show(want->metadata.redacted_tags)) << why;
  EXPECT_EQ(show(got->metadata.tokenized_tags), show(want->metadata.tokenized_tags)) << why;
  EXPECT_EQ(got->metadata.returned_records, want->metadata.returned_records) << why;
  EXPECT_EQ(got->metadata.filtered_records, want->metadata.filtered_records) << why;
}

// Tags from a small pool, so that equal tags and equal names with other
// values, sources or versions meet in one span.
CapsuleTag random_tag(std::mt19937& rng, bool rare) {
  static const char* kNames[] = {"a", "b", "pii"};
  static const char* kValues[] = {"1", "2", ""};
  CapsuleTag t;
  t.name = kNames[rng() % 3];
  t.value = kValues[rng() % 3];
  if (rare && rng() % 40 == 0) t.name = "clock";
  if (rare && rng() % 400 == 0) t.value = "fail";
  t.tag_type = static_cast<capsule::TagType>(rng() % 2);
  t.source = rng() % 4 ? "hook" : "other";
  t.hook_version = {1, 0, static_cast<int32_t>(rng() % 2)};
  return t;
}

// With `plain`, most cells hold bytes and no span tags, row after row (the
// rows that a read takes whole), among the others.
capsule::Capsule random_capsule(std::mt19937& rng, bool plain = false) {
  capsule::Capsule c;
  auto& body = c.body;
  std::vector<std::vector<capsule::DataElement>> body_rows;
  for (size_t n = rng() % 3; n > 0; --n) body.capsule_tags.push_back(random_tag(rng, false));
  const size_t columns = 1 + rng() % 4;
  for (size_t i = 0; i < columns; ++i) {
    capsule::Column column{"c" + std::to_string(i), {}, false};
    for (size_t n = rng() % 3; n > 0; --n) column.tags.push_back(random_tag(rng, false));
    body.columns.push_back(std::move(column));
  }
  const size_t rows = plain ? rng() % 200 : rng() % 40;
  for (size_t r = 0; r < rows; ++r) {
    std::vector<capsule::DataElement> row;
    // Rarely an element beyond the columns.
    const size_t cells = rng() % 60 == 0 ? columns + 1 : columns;
    for (size_t i = 0; i < cells; ++i) {
      capsule::DataElement e;
      const bool repeat = r > 0 && i < body_rows.back().size() && rng() % 3 != 0;
      if (repeat) {
        // The span tags of the cell above, often with other bytes, now and
        // then of another length (so that a span reaching the end may
        // appear, move or vanish).
        e = body_rows.back()[i];
        if (rng() % 3 == 0) e.data.resize(rng() % 12);
        if (rng() % 2) {
          for (auto& b : e.data) b = static_cast<uint8_t>('a' + rng() % 26);
        }
      } else {
        const bool bare = plain && rng() % 8 != 0;
        e.data.resize(bare ? 1 + rng() % 11 : rng() % 12);
        for (auto& b : e.data) b = static_cast<uint8_t>('a' + rng() % 26);
        const uint64_t bound = e.data.size() + 3;  // ranges may pass the end
        for (size_t n = bare ? 0 : rng() % 5; n > 0; --n) {
          SpanTag s{random_tag(rng, true), rng() % (bound + 1), rng() % (bound + 1)};
          if (rng() % 50 == 0) s.end = std::numeric_limits<uint64_t>::max();
          e.span_tags.push_back(std::move(s));
        }
      }
      row.push_back(std::move(e));
    }
    body_rows.push_back(std::move(row));
  }
  body.cells = capsule::CellTable::from_rows(body_rows);
  return c;
}

TEST(ProcessCapsule, MatchesTheSpanBySpanReadingOnGeneratedCapsules) {
  const auto context = SpanContext::create({{"role", "analyst"}});
  size_t failures = 0, read = 0;
  for (uint32_t seed = 0; seed < 1500; ++seed) {
    std::mt19937 rng(seed);
    const capsule::Capsule c = random_capsule(rng);
    for (bool collect : {true, false}) {
      TextEvaluator ours, theirs;
      auto got = process_capsule(c, context, ours, collect);
      auto want = reference(c, context, theirs, collect);
      expect_same(got, want, "seed " + std::to_string(seed));
      if (::testing::Test::HasFailure()) return;
      (want ? read : failures)++;
    }
  }
  // Both outcomes are exercised by the generator.
  EXPECT_GT(read, 0u);
  EXPECT_GT(failures, 0u);
}

// What a caller sees of the output beyond its records: the tag list and
// the tag ids of its spans (the Arrow dictionary of span tags follows the
// list's order), and the count of its bytes.
struct OutputFacts {
  std::vector<CapsuleTag> list;
  std::vector<capsule::CellSpan> spans;
  uint64_t data_bytes = 0;
  friend bool operator==(const OutputFacts&, const OutputFacts&) = default;
};

OutputFacts facts_of(const capsule::CellTable& cells) {
  const auto spans = cells.all_spans();
  return {cells.tags().tags(), {spans.begin(), spans.end()}, cells.data_bytes()};
}

// Rows read in chunks by several threads, each with its own evaluator, give
// what one thread gives: records, tags, counts, the failure of the first row
// that fails, and on a failure the records before it. Also where a slow
// policy has threads meet inputs that another is deciding (and decide the
// inputs of their rows ahead).
TEST(ProcessCapsule, WorkersGiveWhatOneThreadGives) {
  const auto context = SpanContext::create({{"role", "analyst"}});
  auto read = [&](const capsule::Capsule& c, bool collect, size_t workers, size_t chunk,
                  std::chrono::microseconds pause = {}) {
    std::vector<TextEvaluator> evaluators(workers + 1);
    std::vector<PolicyEngineEvaluator*> helpers;
    for (auto& e : evaluators) {
      e.clock_varies = false;
      e.pause = pause;
    }
    for (size_t i = 1; i < evaluators.size(); ++i) helpers.push_back(&evaluators[i]);
    ProcessedCapsule out;
    auto metadata = process_capsule_into(c, context, evaluators[0], collect, out.cells, true,
                                         ReadWorkers{helpers, chunk});
    auto rows = out.cells.to_rows();
    auto facts = facts_of(out.cells);
    SessionResult<ProcessedCapsule> result = tl::unexpected(SessionError::opa(""));
    if (metadata) {
      out.metadata = std::move(*metadata);
      result = std::move(out);
    } else {
      result = tl::unexpected(std::move(metadata.error()));
    }
    return std::tuple{std::move(result), std::move(rows), std::move(facts)};
  };
  size_t failures = 0, read_through = 0;
  for (uint32_t seed = 0; seed < 800; ++seed) {
    std::mt19937 rng(seed);
    const capsule::Capsule c = random_capsule(rng);
    for (bool collect : {true, false}) {
      const auto [want, want_rows, want_facts] = read(c, collect, 0, 0);
      const struct {
        size_t workers, chunk;
        std::chrono::microseconds pause;
      } ways[] = {{1, 1, {}}, {3, 1, {}}, {3, 3, {}},
                  {2, 7, {}}, {8, 2, {}}, {3, 1, std::chrono::microseconds(seed < 60 ? 200 : 0)}};
      for (const auto& [workers, chunk, pause] : ways) {
        const std::string why = "seed " + std::to_string(seed) + " workers " +
                                std::to_string(workers) + " chunk " + std::to_string(chunk) +
                                " pause " + std::to_string(pause.count());
        const auto [got, got_rows, got_facts] = read(c, collect, workers, chunk, pause);
        expect_same(got, want, why);
        EXPECT_TRUE(got_facts == want_facts) << why;
        if (!want) {
          ASSERT_EQ(got_rows.size(), want_rows.size()) << why;
          for (size_t r = 0; r < want_rows.size(); ++r) {
            ASSERT_EQ(got_rows[r].size(), want_rows[r].size()) << why;
            for (size_t i = 0; i < want_rows[r].size(); ++i) {
              EXPECT_EQ(got_rows[r][i].data, want_rows[r][i].data) << why;
              EXPECT_EQ(show(got_rows[r][i].span_tags), show(want_rows[r][i].span_tags)) << why;
            }
          }
        }
        if (::testing::Test::HasFailure()) return;
      }
      (want ? read_through : failures)++;
    }
  }
  EXPECT_GT(read_through, 0u);
  EXPECT_GT(failures, 0u);
}

// Decides by tag names alone: a "drop" tag drops the record, a "hide" tag
// redacts its stretch, anything else is allowed.
class NameEvaluator : public PolicyEngineEvaluator {
 public:
  SessionResult<std::vector<D>> evaluate(const std::vector<Span>& spans) override {
    std::vector<D> out;
    for (const Span& span : spans) out.push_back(by_names(span.input_tags));
    return out;
  }
  SessionResult<InputDecision> decide(const std::shared_ptr<const SpanContext>&,
                                      const StringMap& tags) override {
    return InputDecision{by_names(tags), true};
  }

 private:
  static D by_names(const StringMap& tags) {
    if (tags.count("drop")) return D::DenyRecord;
    if (tags.count("hide")) return D::Redact;
    return D::Allow;
  }
};

// Chunks read apart carry their tags by the capsule's ids, which the join
// turns into the output's in the order one pass interns them: the output's
// tag list and its spans' ids are the same as one thread's.
TEST(ProcessCapsule, WorkersNumberTheTagsAsOneThreadDoes) {
  const auto context = SpanContext::create({});
  auto tag = [](std::string name, std::string value) {
    return CapsuleTag{std::move(name), capsule::TagType::String, std::move(value), "s", {1, 0, 0}};
  };
  const std::string marker(kRedactionMarker);
  const struct {
    const char* why;
    std::vector<SpanTag> (*tags)(size_t row, decltype(tag)&);
    std::string listed;  // name=value of a tag the list must hold, so that the case shows it
  } cases[] = {
      {"a tag first met in the last chunk",
       [](size_t r, decltype(tag)& t) {
         std::vector<SpanTag> v{{t("a", "1"), 0, 4}};
         if (r >= 10) v.insert(v.begin(), {t("late", "2"), 1, 3});
         return v;
       },
       "late=2"},
      {"the marker variant of a tag over a hidden stretch, met after its plain form",
       [](size_t r, decltype(tag)& t) {
         std::vector<SpanTag> v{{t("pii", "x"), 0, 4}};
         if (r >= 5) v.push_back({t("hide", "y"), 2, 6});
         return v;
       },
       "pii=" + marker},
      {"a tag first met in a dropped row, which one pass keeps in the list",
       [](size_t r, decltype(tag)& t) {
         std::vector<SpanTag> v{{t("a", std::to_string(r % 2)), 0, 4}};
         if (r == 5) {
           v.push_back({t("only-here", "w"), 0, 1});
           v.push_back({t("drop", "z"), 2, 3});
         }
         return v;
       },
       "only-here=w"},
  };
  for (const auto& c : cases) {
    capsule::Capsule capsule;
    capsule.body.columns = {{"x", {}, false}};
    std::vector<std::vector<capsule::DataElement>> rows;
    for (size_t r = 0; r < 12; ++r) rows.push_back({{capsule::Bytes(8, 'q'), c.tags(r, tag)}});
    capsule.body.cells = capsule::CellTable::from_rows(rows);
    auto read = [&](size_t workers) {
      std::vector<NameEvaluator> evaluators(workers + 1);
      std::vector<PolicyEngineEvaluator*> helpers;
      for (size_t i = 1; i < evaluators.size(); ++i) helpers.push_back(&evaluators[i]);
      capsule::CellTable out;
      EXPECT_TRUE(process_capsule_into(capsule, context, evaluators[0], true, out, true,
                                       ReadWorkers{helpers, 2}))
          << c.why;
      return facts_of(out);
    };
    const OutputFacts want = read(0);
    EXPECT_TRUE(std::any_of(want.list.begin(), want.list.end(), [&](const CapsuleTag& t) {
      return t.name + "=" + t.value == c.listed;
    })) << c.why;
    EXPECT_TRUE(read(3) == want) << c.why;
  }
}

// Threads reading chunks of one capsule side by side ask each reusable
// input once between them (a thread that misses an input another is
// deciding decides the inputs of its rows ahead, or waits for that answer),
// and a clock input every time it occurs; a thread deciding ahead may ask
// a clock input once more, the first time it is met.
TEST(ProcessCapsule, WorkersAskEachReusableInputOnceBetweenThem) {
  const auto context = SpanContext::create({});
  const struct {
    const char* why;
    const char* name;
    size_t values;
    size_t asked;  // over 600 rows of 2 cells
    size_t ahead;  // more askings allowed
  } cases[] = {
      {"a few inputs, every chunk asks them first", "a", 3, 3 + 1, 0},
      {"many inputs", "a", 200, 200 + 1, 0},
      {"clock inputs", "clock", 5, 600 * 2 + 1, 5},
  };
  for (const auto& c : cases) {
    capsule::Capsule capsule;
    capsule.body.columns = {{"x", {}, false}, {"y", {}, false}};
    std::vector<std::vector<capsule::DataElement>> rows;
    for (size_t r = 0; r < 600; ++r) {
      std::vector<capsule::DataElement> row;
      for (size_t i = 0; i < 2; ++i) {
        const CapsuleTag t{c.name,
                           capsule::TagType::String,
                           std::to_string((r * 2 + i) % c.values),
                           "s",
                           {1, 0, 0}};
        // Lengths vary: the span after the tag reaches the end.
        row.push_back({capsule::Bytes(6 + r % 5, 'q'), {{t, 0, 4}}});
      }
      rows.push_back(std::move(row));
    }
    capsule.body.cells = capsule::CellTable::from_rows(rows);
    std::vector<TextEvaluator> evaluators(4);
    std::vector<PolicyEngineEvaluator*> helpers;
    for (auto& e : evaluators) {
      e.clock_varies = false;
      e.pause = std::chrono::microseconds(500);
    }
    for (size_t i = 1; i < evaluators.size(); ++i) helpers.push_back(&evaluators[i]);
    ProcessedCapsule out;
    auto metadata = process_capsule_into(capsule, context, evaluators[0], true, out.cells, false,
                                         ReadWorkers{helpers, 5});
    ASSERT_TRUE(metadata) << c.why;
    size_t asked = 0;
    for (const auto& e : evaluators) asked += e.asked;
    EXPECT_GE(asked, c.asked) << c.why;
    EXPECT_LE(asked, c.asked + c.ahead) << c.why;
  }
}

// A policy that throws on the first asking of a "boom" input, after a pause in
// which the other threads meet that input and wait for its answer; later
// askings are counted.
class ThrowingEvaluator : public PolicyEngineEvaluator {
 public:
  ThrowingEvaluator(std::atomic<bool>& thrown, std::atomic<size_t>& asked)
      : thrown_(thrown), asked_(asked) {}
  SessionResult<std::vector<D>> evaluate(const std::vector<Span>& spans) override {
    return std::vector<D>(spans.size(), D::Allow);
  }
  SessionResult<InputDecision> decide(const std::shared_ptr<const SpanContext>&,
                                      const StringMap& tags) override {
    if (tags.count("boom")) {
      if (!thrown_.exchange(true)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        throw std::runtime_error("the policy threw");
      }
      asked_.fetch_add(1);
    }
    return InputDecision{D::Allow, true};
  }

 private:
  std::atomic<bool>& thrown_;
  std::atomic<size_t>& asked_;
};

// A decision whose policy threw is given up like one that failed: the threads
// waiting for it stop waiting, one of them decides the input and the others
// take its answer, instead of each waiting out its bound and asking again.
TEST(ProcessCapsule, AThrowingPolicyReleasesTheInputItWasDeciding) {
  const auto context = SpanContext::create({});
  capsule::Capsule capsule;
  capsule.body.columns = {{"x", {}, false}};
  std::vector<std::vector<capsule::DataElement>> rows;
  const CapsuleTag boom{"boom", capsule::TagType::String, "1", "s", {1, 0, 0}};
  for (size_t r = 0; r < 400; ++r) rows.push_back({{capsule::Bytes(8, 'q'), {{boom, 0, 4}}}});
  capsule.body.cells = capsule::CellTable::from_rows(rows);
  std::atomic<bool> thrown{false};
  std::atomic<size_t> asked{0};
  std::vector<ThrowingEvaluator> evaluators(4, ThrowingEvaluator(thrown, asked));
  std::vector<PolicyEngineEvaluator*> helpers;
  for (size_t i = 1; i < evaluators.size(); ++i) helpers.push_back(&evaluators[i]);
  capsule::CellTable out;
  EXPECT_THROW((void)process_capsule_into(capsule, context, evaluators[0], true, out, false,
                                          ReadWorkers{helpers, 1}),
               std::runtime_error);
  EXPECT_TRUE(thrown.load());
  EXPECT_LE(asked.load(), 1u);
}

// An opened capsule read into an output that shares its decrypted body
// gives the same records, its elements returned whole as views of the body.
// The same with or without the span tags kept, and with or without the
// access-log counts: an output that keeps neither takes most rows whole.
TEST(ProcessCapsule, OutputsThatShareTheBodyViewWholeElements) {
  const auto context = SpanContext::create({{"role", "analyst"}});
  const capsule::Bytes key(32, 3);
  size_t views = 0, copies = 0;
  for (uint32_t seed = 0; seed < 1200; ++seed) {
    std::mt19937 rng(seed);
    const capsule::Capsule c = random_capsule(rng, seed % 8 >= 4);
    auto sealed = c.seal(key, capsule::Nonce{});
    ASSERT_TRUE(sealed) << seed;
    const auto opened = sealed->unseal(key, "", false).value();
    const auto& body = opened.body.cells;
    const bool keep_spans = seed % 2 == 0, collect = seed % 4 < 2;
    TextEvaluator ours, theirs;
    capsule::CellTable shared(body.shared());
    auto metadata = process_capsule_into(opened, context, ours, collect, shared, keep_spans);
    auto want = reference(c, context, theirs, collect);
    SessionResult<ProcessedCapsule> got = tl::unexpected(SessionError::error("unset"));
    if (metadata) {
      got = ProcessedCapsule{std::move(shared), std::move(*metadata)};
    } else {
      got = tl::unexpected(std::move(metadata.error()));
    }
    expect_same(got, want, "seed " + std::to_string(seed), keep_spans);
    if (::testing::Test::HasFailure()) return;
    if (!got) continue;
    const uint8_t* lo = body.shared_buffer()->data();
    for (size_t i = 0; i < got->cells.cells(); ++i) {
      const auto data = got->cells.data(i);
      if (data.empty()) continue;
      const bool inside = data.data() >= lo && data.data() < lo + body.shared_buffer()->size();
      (inside ? views : copies)++;
    }
  }
  // Both kinds occur in the generated capsules.
  EXPECT_GT(views, 0u);
  EXPECT_GT(copies, 0u);
}

// Repeated layouts and repeated inputs are decided once per capsule; a
// decision that read the clock is asked again for every span.
TEST(ProcessCapsule, AsksOncePerDistinctInputExceptForClockDecisions) {
  const auto context = SpanContext::create({});
  auto tag = [](std::string name, std::string value) {
    return CapsuleTag{std::move(name), capsule::TagType::String, std::move(value), "s", {1, 0, 0}};
  };
  const struct {
    const char* why;
    std::vector<SpanTag> (*tags)(size_t row, decltype(tag)&);
    size_t asked;  // over 100 rows of 2 cells of 8 bytes
  } cases[] = {
      {"one layout",
       [](size_t, decltype(tag)& t) {
         return std::vector<SpanTag>{{t("a", "1"), 0, 4}};
       },
       2},
      {"layouts that change, inputs that repeat",
       [](size_t r, decltype(tag)& t) {
         return std::vector<SpanTag>{{t("a", std::to_string(r % 3)), 0, 1 + r % 5}};
       },
       4},
      {"a clock decision in every layout",
       [](size_t, decltype(tag)& t) {
         return std::vector<SpanTag>{{t("clock", "x"), 0, 4}};
       },
       2 * 100 * 1 + 1},
  };
  for (const auto& c : cases) {
    capsule::Capsule capsule;
    capsule.body.columns = {{"x", {}, false}, {"y", {}, false}};
    std::vector<std::vector<capsule::DataElement>> rows;
    for (size_t r = 0; r < 100; ++r) {
      std::vector<capsule::DataElement> row;
      for (int i = 0; i < 2; ++i) row.push_back({capsule::Bytes(8, 'q'), c.tags(r, tag)});
      rows.push_back(std::move(row));
    }
    capsule.body.cells = capsule::CellTable::from_rows(rows);
    TextEvaluator evaluator;
    auto got = process_capsule(capsule, context, evaluator);
    TextEvaluator reference_evaluator;
    expect_same(got, reference(capsule, context, reference_evaluator, true), c.why);
    EXPECT_EQ(evaluator.asked, c.asked) << c.why;
  }
}

// Allows every span and notes the tag names the policy was asked about.
class AllowingEvaluator : public PolicyEngineEvaluator {
 public:
  SessionResult<std::vector<D>> evaluate(const std::vector<Span>& spans) override {
    for (const Span& span : spans) note(span.input_tags);
    return std::vector<D>(spans.size(), D::Allow);
  }
  SessionResult<InputDecision> decide(const std::shared_ptr<const SpanContext>&,
                                      const StringMap& tags) override {
    note(tags);
    return InputDecision{D::Allow, true};
  }
  std::set<std::string> seen;

 private:
  void note(const StringMap& tags) {
    for (const auto& [name, value] : tags) seen.insert(name);
  }
};

// A mark on an empty cell comes back on that cell, over 0..0, with or
// without the other span tags, on one thread or several; no policy is asked
// about it and the access log does not count it. On a cell with bytes a
// tag of that name is an ordinary tag; without the mark asked for, an empty
// cell comes back bare.
TEST(ProcessCapsule, EmptyCellsKeepTheirMark) {
  const auto context = SpanContext::create({});
  const CapsuleTag pii{"pii", capsule::TagType::String, "", "s", {1, 0, 0}};
  const CapsuleTag mark{"mark", capsule::TagType::Unary, "", "e", {1, 0, 0}};
  capsule::Capsule capsule;
  capsule.body.columns = {{"x", {pii}, false}, {"y", {}, false}};
  std::vector<std::vector<capsule::DataElement>> rows;
  constexpr size_t kRows = 400;
  for (size_t r = 0; r < kRows; ++r) {
    capsule::DataElement x{r % 2 ? capsule::Bytes{} : capsule::Bytes{'a'}, {}};
    if (r % 2) x.span_tags.push_back({mark, 0, 0});
    capsule::DataElement y{capsule::Bytes{'b'}, {}};
    if (r % 3 == 0) y.span_tags.push_back({mark, 0, 1});
    rows.push_back({x, y});
  }
  capsule.body.cells = capsule::CellTable::from_rows(rows);
  for (const bool keep_spans : {true, false}) {
    for (const bool asked : {true, false}) {
      for (const size_t threads : {1, 4}) {
        SCOPED_TRACE(std::to_string(keep_spans) + std::to_string(asked) + std::to_string(threads));
        std::vector<AllowingEvaluator> evaluators(threads);
        std::vector<PolicyEngineEvaluator*> helpers;
        for (size_t i = 1; i < threads; ++i) helpers.push_back(&evaluators[i]);
        capsule::CellTable out;
        auto metadata = process_capsule_into(capsule, context, evaluators[0], true, out, keep_spans,
                                              ReadWorkers{helpers, 7}, asked ? "mark" : "");
        ASSERT_TRUE(metadata.has_value());
        ASSERT_EQ(out.rows(), kRows);
        for (size_t r = 0; r < kRows; ++r) {
          const size_t x = out.row_begin(r), y = x + 1;
          std::vector<std::tuple<std::string, uint64_t, uint64_t>> want_x, want_y, got_x, got_y;
          if (r % 2 && asked) want_x.emplace_back("mark", 0, 0);
          if (!(r % 2) && keep_spans) want_x.emplace_back("pii", 0, 1);
          if (r % 3 == 0 && keep_spans) want_y.emplace_back("mark", 0, 1);
          for (const auto& s : out.spans(x)) got_x.emplace_back(out.tags()[s.tag].name, s.start, s.end);
          for (const auto& s : out.spans(y)) got_y.emplace_back(out.tags()[s.tag].name, s.start, s.end);
          ASSERT_EQ(got_x, want_x) << r;
          ASSERT_EQ(got_y, want_y) << r;
          ASSERT_EQ(out.data(x).size(), r % 2 ? 0u : 1u);
        }
        std::map<std::string, int32_t> allowed;
        for (const auto& u : metadata->allowed_tags.unique_tags) allowed[u.tag.name] += u.occurrences;
        EXPECT_EQ(allowed, (std::map<std::string, int32_t>{{"pii", 200}, {"mark", 134}}));
        for (const auto& e : evaluators) {
          for (const auto& name : e.seen) EXPECT_TRUE(name == "pii" || name == "mark") << name;
        }
      }
    }
  }
}

}  // namespace
}  // namespace virelantix::session
