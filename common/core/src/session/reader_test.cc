// process_capsule against a straightforward reading of the same capsule: every
// element cut by generate_spans, every span asked of the evaluator, the
// element rebuilt by enforce_policies. Generated capsules cover repeated and
// changing layouts, equal tags from capsule, column and span, names won by
// later activations, ranges beyond the element, denials, failing and
// clock-dependent decisions.

#include "session/reader.h"

#include <gtest/gtest.h>

#include <iterator>
#include <limits>
#include <map>
#include <random>

#include "base/try.h"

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

 private:
  SessionResult<InputDecision> decide_text(const std::string& text, const StringMap& tags) {
    ++asked;
    for (const auto& [name, value] : tags)
      if (value == "fail") return tl::unexpected(SessionError::opa("failed on " + text));
    const size_t h = std::hash<std::string>{}(text);
    if (tags.count("clock")) {
      const size_t n = times_[text]++;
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

// The read of one capsule as it was written before spans were decided by tag
// ids: the reference for every result and error.
SessionResult<ProcessedCapsule> reference(const capsule::Capsule& capsule,
                                          const std::shared_ptr<const SpanContext>& context,
                                          PolicyEngineEvaluator& evaluator, bool collect_tags) {
  ProcessedCapsule out;
  const auto& body = capsule.body;
  int32_t returned = 0;
  for (const auto& row : body.rows) {
    bool denied = false;
    std::vector<capsule::Bytes> cells;
    std::vector<std::vector<SpanTag>> cell_tags;
    ProcessMetadata row_metadata;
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
          (decision == D::Redact     ? row_metadata.redacted_tags
           : decision == D::Tokenize ? row_metadata.tokenized_tags
                                     : row_metadata.allowed_tags)
              .push_back(tag);
        }
        if (decision == D::Redact || decision == D::Tokenize) tag.tag.value = kRedactionMarker;
        tags.push_back(std::move(tag));
      }
      cells.push_back(std::move(enforced.data));
      cell_tags.push_back(std::move(tags));
    }
    if (denied) continue;
    ++returned;
    out.rows.push_back(std::move(cells));
    out.span_tags.push_back(std::move(cell_tags));
    for (std::vector<SpanTag> ProcessMetadata::*list :
         {&ProcessMetadata::allowed_tags, &ProcessMetadata::redacted_tags,
          &ProcessMetadata::tokenized_tags})
      (out.metadata.*list)
          .insert((out.metadata.*list).end(), (row_metadata.*list).begin(),
                  (row_metadata.*list).end());
  }
  out.metadata.returned_records = returned;
  out.metadata.filtered_records = static_cast<int32_t>(body.rows.size()) - returned;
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

void expect_same(const SessionResult<ProcessedCapsule>& got,
                 const SessionResult<ProcessedCapsule>& want, const std::string& why) {
  ASSERT_EQ(got.has_value(), want.has_value())
      << why << ": " << (got ? want.error().to_string() : got.error().to_string());
  if (!want) {
    EXPECT_EQ(got.error().to_string(), want.error().to_string()) << why;
    return;
  }
  EXPECT_EQ(got->rows, want->rows) << why;
  ASSERT_EQ(got->span_tags.size(), want->span_tags.size()) << why;
  for (size_t r = 0; r < want->span_tags.size(); ++r) {
    ASSERT_EQ(got->span_tags[r].size(), want->span_tags[r].size()) << why;
    for (size_t c = 0; c < want->span_tags[r].size(); ++c)
      EXPECT_EQ(show(got->span_tags[r][c]), show(want->span_tags[r][c])) << why << " " << r;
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

capsule::Capsule random_capsule(std::mt19937& rng) {
  capsule::Capsule c;
  auto& body = c.body;
  for (size_t n = rng() % 3; n > 0; --n) body.capsule_tags.push_back(random_tag(rng, false));
  const size_t columns = 1 + rng() % 4;
  for (size_t i = 0; i < columns; ++i) {
    capsule::Column column{"c" + std::to_string(i), {}, false};
    for (size_t n = rng() % 3; n > 0; --n) column.tags.push_back(random_tag(rng, false));
    body.columns.push_back(std::move(column));
  }
  const size_t rows = rng() % 40;
  for (size_t r = 0; r < rows; ++r) {
    std::vector<capsule::DataElement> row;
    // Rarely an element beyond the columns.
    const size_t cells = rng() % 60 == 0 ? columns + 1 : columns;
    for (size_t i = 0; i < cells; ++i) {
      capsule::DataElement e;
      const bool repeat = r > 0 && i < body.rows.back().size() && rng() % 3 != 0;
      if (repeat) {
        // The layout of the cell above, often with other bytes.
        e = body.rows.back()[i];
        if (rng() % 2) {
          for (auto& b : e.data) b = static_cast<uint8_t>('a' + rng() % 26);
        }
      } else {
        e.data.resize(rng() % 12);
        for (auto& b : e.data) b = static_cast<uint8_t>('a' + rng() % 26);
        const uint64_t bound = e.data.size() + 3;  // ranges may pass the end
        for (size_t n = rng() % 5; n > 0; --n) {
          SpanTag s{random_tag(rng, true), rng() % (bound + 1), rng() % (bound + 1)};
          if (rng() % 50 == 0) s.end = std::numeric_limits<uint64_t>::max();
          e.span_tags.push_back(std::move(s));
        }
      }
      row.push_back(std::move(e));
    }
    body.rows.push_back(std::move(row));
  }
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
    for (size_t r = 0; r < 100; ++r) {
      std::vector<capsule::DataElement> row;
      for (int i = 0; i < 2; ++i) row.push_back({capsule::Bytes(8, 'q'), c.tags(r, tag)});
      capsule.body.rows.push_back(std::move(row));
    }
    TextEvaluator evaluator;
    auto got = process_capsule(capsule, context, evaluator);
    TextEvaluator reference_evaluator;
    expect_same(got, reference(capsule, context, reference_evaluator, true), c.why);
    EXPECT_EQ(evaluator.asked, c.asked) << c.why;
  }
}

}  // namespace
}  // namespace virelantix::session
