/*
 * Turns the tags of one data element into spans, decides each span with a compiled policy module,
 * and rebuilds the element from those decisions. generate_spans cuts the element at tag boundaries
 * into Spans; generate_id_spans makes the same cuts with ids interned in a TagTable, and
 * retag_id_spans reuses those cuts for other ids. Each span's input text is the SpanContext
 * prefix, written once per read, followed by the span's tags object. PolicyEngine decides a text
 * from its share of the decision cache or by running the module and parsing the output with
 * decision_from_output. enforce_policies asks any PolicyEngineEvaluator for one decision per span,
 * then copies, masks or drops the bytes.
 */
#include "session/policy_engine.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>

#include "base/hash.h"
#include "base/try.h"
#include "models/json_record.h"
#include "opawasm/policy.h"
#include "session/module_cache.h"

namespace virelantix::session {

// ---------------------------------------------------------------- decisions

std::string_view to_string(PolicyDecision decision) {
  switch (decision) {
    case PolicyDecision::Allow:
      return "Allow";
    case PolicyDecision::Redact:
      return "Redact";
    case PolicyDecision::Tokenize:
      return "Tokenize";
    case PolicyDecision::DenyRecord:
      return "DenyRecord";
    case PolicyDecision::DenyCapsule:
      return "DenyCapsule";
    case PolicyDecision::NoMatch:
      return "NoMatch";
  }
  // Reached only for a value outside the enumerators, such as a cast integer, which is named
  // "NoMatch".
  return "NoMatch";
}

SessionResult<PolicyDecision> policy_decision_from_str(std::string_view text) {
  static constexpr PolicyDecision kAll[] = {PolicyDecision::Allow,       PolicyDecision::Redact,
                                            PolicyDecision::Tokenize,    PolicyDecision::DenyRecord,
                                            PolicyDecision::DenyCapsule, PolicyDecision::NoMatch};
  // Compares the exact bytes against the six names in turn, so "allow" or "Allow " is an unknown
  // type.
  for (PolicyDecision d : kAll)
    if (to_string(d) == text) return d;
  return tl::unexpected(SessionError::opa("unknown policy type " + clip_remote_text(text)));
}

SessionResult<PolicyDecision> policy_decision_from_str_vec(const std::vector<std::string>& texts) {
  for (const auto& text : texts) {
    auto decision = policy_decision_from_str(text);
    // Stops at an error or at the first real decision: ["NoMatch","Redact","bogus"] gives Redact
    // without reading "bogus", while ["bogus","Allow"] fails.
    if (!decision || *decision != PolicyDecision::NoMatch) return decision;
  }
  return PolicyDecision::NoMatch;
}

SessionResult<PolicyDecision> decision_from_output(const nlohmann::json& output) {
  // Every element is checked for its shape before the count, as a reader of
  // the whole list into typed records would.
  auto malformed = [] {
    return tl::unexpected(SessionError::opa(
        "malformed evaluation output, expected an array of objects whose \"result\" is a list "
        "of lists of texts"));
  };
  // The whole shape is checked before the count, so a two-element output with one bad element
  // reports "malformed" rather than the count.
  if (!output.is_array()) return malformed();
  for (const auto& element : output) {
    if (!element.is_object()) return malformed();
    auto result = element.find("result");
    if (result == element.end() || !result->is_array()) return malformed();
    for (const auto& inner : *result) {
      if (!inner.is_array()) return malformed();
      for (const auto& text : inner)
        if (!text.is_string()) return malformed();
    }
  }
  // An empty array passes the shape loop and fails here with "got 0".
  if (output.size() != 1) {
    return tl::unexpected(SessionError::opa(
        "malformed evaluation output, expected 1 response, got " + std::to_string(output.size())));
  }
  // at() cannot throw here, because the loop above proved that the single element is an object
  // with an array "result".
  const auto& lists = output.front().at("result");
  std::optional<PolicyDecision> decided;
  size_t count = 0;
  for (const auto& inner : lists) {
    VLX_ASSIGN_OR_RETURN(PolicyDecision decision,
                         policy_decision_from_str_vec(inner.get<std::vector<std::string>>()));
    // Only the first inner list gives the decision, but every list is still parsed, so an unknown
    // text in a later list is still an error.
    if (count++ == 0) decided = decision;
  }
  // For example, "result":[] fails here; [[]] gives NoMatch because the empty list decides
  // nothing; [["Allow"],["Redact"]] fails on the next line.
  if (count == 0) return tl::unexpected(SessionError::opa("no policy decision reached"));
  if (count > 1) return tl::unexpected(SessionError::opa("only one policy decision expected"));
  return *decided;
}

// ---------------------------------------------------------------- spans

namespace {

// StringMap is a std::map, so members come out in key order and equal maps always give the same
// text.
void write_map(models::json::JsonWriter& w, const StringMap& map) {
  w.begin_object();
  for (const auto& [k, v] : map) {
    w.key(k);
    w.string(v);
  }
  w.end_object();
}

}  // namespace

std::shared_ptr<const SpanContext> SpanContext::create(StringMap read_parameters,
                                                       StringMap domain_identity) {
  // The constructor is private, so std::make_shared cannot reach it.
  auto context = std::shared_ptr<SpanContext>(new SpanContext());
  context->read_parameters_ = std::move(read_parameters);
  context->domain_identity_ = std::move(domain_identity);
  models::json::JsonWriter w;
  w.begin_array();
  w.begin_object();
  w.key("domainIdentity");
  write_map(w, context->domain_identity_);
  w.key("readParameters");
  write_map(w, context->read_parameters_);
  w.key("tags");
  // The writer is left open here: the "tags" object and the two closing
  // brackets are appended per span.
  context->input_prefix_ = w.take();
  return context;
}

std::string policy_input_text(const SpanContext& context, const StringMap& input_tags) {
  models::json::JsonWriter w;
  write_map(w, input_tags);
  std::string tags = w.take();
  const std::string& prefix = context.input_prefix();
  std::string out;
  // The size is exact: the prefix, the tags object, then one brace closing the object and one
  // bracket closing the array.
  out.reserve(prefix.size() + tags.size() + 2);
  out += prefix;
  out += tags;
  out += "}]";
  return out;
}

std::string Span::input_text() const { return policy_input_text(*context, input_tags); }

std::vector<Span> generate_spans(const std::vector<capsule::SpanTag>& span_tags,
                                 const std::vector<capsule::CapsuleTag>& column_tags,
                                 const std::vector<capsule::CapsuleTag>& capsule_tags,
                                 const std::shared_ptr<const SpanContext>& context,
                                 uint64_t length) {
  // Boundary positions, each with the span tags (by index) that start and
  // end there. Position 0 is always a boundary.
  struct Event {
    std::vector<size_t> starts;
    std::vector<size_t> ends;
  };
  // std::map keeps boundaries sorted and merges tags that start or end at the same position into
  // one event.
  std::map<uint64_t, Event> events;
  events[0];
  for (size_t i = 0; i < span_tags.size(); ++i) {
    const auto& t = span_tags[i];
    if (t.start >= t.end) continue;  // never active
    events[t.start].starts.push_back(i);
    events[t.end].ends.push_back(i);
  }

  // One activation per applied tag; base tags (capsule, then column) carry
  // no span index and stay active to the end.
  constexpr size_t kBase = std::numeric_limits<size_t>::max();
  struct Activation {
    const capsule::CapsuleTag* tag;
    size_t index;
  };
  std::vector<Activation> active;
  active.reserve(capsule_tags.size() + column_tags.size() + span_tags.size());
  // Capsule tags are pushed before column tags, and span tags after both, so the later
  // insert_or_assign in span_at wins a name: column over capsule, span over either.
  for (const auto& t : capsule_tags) active.push_back({&t, kBase});
  for (const auto& t : column_tags) active.push_back({&t, kBase});

  // Builds the span that starts at `start` from the activations in force after that position's
  // events; its end is set when the next boundary is reached.
  auto span_at = [&](uint64_t start) {
    Span span;
    span.start = start;
    span.context = context;
    span.tags.reserve(active.size());
    for (const auto& a : active) {
      span.tags.push_back(*a.tag);
      span.input_tags.insert_or_assign(a.tag->name, a.tag->value);
    }
    return span;
  };

  std::vector<Span> spans;
  spans.reserve(events.size());
  // current starts at [0,0), so the first event (position 0) emits nothing and only replaces it.
  Span current;
  current.context = context;
  for (auto& [position, event] : events) {
    if (current.start < position) {
      current.end = position;
      spans.push_back(std::move(current));
    }
    // Ends are applied before starts, and matching is by span index alone. kBase never equals a
    // real index, so an equal capsule or column tag stays active.
    for (size_t ended : event.ends) {
      for (auto it = active.begin(); it != active.end(); ++it) {
        if (it->index == ended) {
          active.erase(it);
          break;
        }
      }
    }
    // Starts are applied in span tag order, so of two tags starting at one position the higher
    // index wins a shared name.
    for (size_t started : event.starts) active.push_back({&span_tags[started].tag, started});
    current = span_at(position);
  }
  // Trace with length 10 and one tag [2,5): the boundaries 0, 2 and 5 give [0,2) and [2,5) in the
  // loop, and [5,10) here. With a tag [0,10), the only span is [0,10), and this test fails because
  // 10 < 10 is false.
  if (current.start < length) {
    current.end = length;
    spans.push_back(std::move(current));
  }
  return spans;
}

// ---------------------------------------------------------------- spans by tag ids

namespace {

// Hashes the name, value, source, type and every hook version part, the fields that make up a
// tag's identity.
struct TagHash {
  size_t operator()(const capsule::CapsuleTag& t) const noexcept {
    const std::hash<std::string_view> text;
    size_t h = text(t.name);
    auto mix = [&h](size_t v) { h = base::hash_combine(h, v); };
    mix(text(t.value));
    mix(text(t.source));
    mix(static_cast<size_t>(t.tag_type));
    for (int32_t part : t.hook_version) mix(static_cast<uint32_t>(part));
    return h;
  }
};

}  // namespace

struct TagTable::Index {
  std::unordered_map<capsule::CapsuleTag, uint32_t, TagHash> ids;
  // The views point at names inside the keys of `ids`. unordered_map nodes never move on rehash
  // and nothing here erases, so the views stay valid.
  std::unordered_map<std::string_view, uint32_t> names;  // views of keys in `ids`
};

TagTable::TagTable() : index_(std::make_unique<Index>()) {}
TagTable::~TagTable() = default;
// A moved-from table has no index_ and must not be interned into or searched.
TagTable::TagTable(TagTable&&) noexcept = default;
TagTable& TagTable::operator=(TagTable&&) noexcept = default;

uint32_t TagTable::intern(const capsule::CapsuleTag& tag) {
  if (auto found = index_->ids.find(tag); found != index_->ids.end()) return found->second;
  // Ids are dense, so the next new tag's id is the current count of tags.
  const auto id = static_cast<uint32_t>(tags_.size());
  const auto& [key, _] = *index_->ids.emplace(tag, id).first;
  // The pointer targets the key inside its map node, which stays put as the map grows.
  tags_.push_back(&key);
  // emplace keeps an existing entry, so a name keeps the id it got when first seen. Interning
  // {a,x}, {b,y}, {a,z} gives tag ids 0, 1, 2, name ids 0, 1, 0, and names() == 2.
  auto [name, added] =
      index_->names.emplace(std::string_view(key.name), static_cast<uint32_t>(name_count_));
  if (added) ++name_count_;
  names_of_.push_back(name->second);
  return id;
}

std::optional<uint32_t> TagTable::find(const capsule::CapsuleTag& tag) const {
  if (auto found = index_->ids.find(tag); found != index_->ids.end()) return found->second;
  return std::nullopt;
}

void generate_id_spans(std::span<const IdSpanTag> span_tags, std::span<const uint32_t> base,
                       uint64_t length, SpanScratch& scratch, IdSpans& out) {
  constexpr uint32_t kBase = std::numeric_limits<uint32_t>::max();
  // Clearing keeps each vector's capacity, so later elements reuse the memory.
  out.spans.clear();
  out.ids.clear();
  out.from.clear();
  // Boundaries in position order; at one position the ends come before the
  // starts, each in span tag order (as generate_spans handles them).
  auto& events = scratch.events;
  events.clear();
  for (size_t i = 0; i < span_tags.size(); ++i) {
    const auto& t = span_tags[i];
    if (t.start >= t.end) continue;  // never active
    // Ends get starts = 0, so the sort puts them before starts at the same position.
    events.push_back({t.start, 1, static_cast<uint32_t>(i)});
    events.push_back({t.end, 0, static_cast<uint32_t>(i)});
  }
  std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) {
    if (a.position != b.position) return a.position < b.position;
    if (a.starts != b.starts) return a.starts < b.starts;
    return a.index < b.index;
  });
  auto& active = scratch.active;
  active.clear();
  // kBase has the same value as IdSpans::kFromBase, which is how retag_id_spans recognizes base
  // entries.
  for (uint32_t id : base) active.push_back({id, kBase});

  auto emit = [&](uint64_t start, uint64_t end) {
    out.spans.push_back(
        {start, end, static_cast<uint32_t>(out.ids.size()), static_cast<uint32_t>(active.size())});
    for (const auto& a : active) {
      out.ids.push_back(a.id);
      out.from.push_back(a.index);
    }
  };
  // Position 0 is always a boundary; a span runs from one boundary to the
  // next with the tags active after the first one's events.
  uint64_t current = 0;
  // No event is added at 0; current = 0 plays that part, and emit is skipped whenever a boundary
  // adds no bytes.
  for (size_t e = 0; e < events.size();) {
    const uint64_t position = events[e].position;
    if (current < position) emit(current, position);
    for (; e < events.size() && events[e].position == position; ++e) {
      const auto& event = events[e];
      if (event.starts) {
        active.push_back({span_tags[event.index].id, event.index});
      } else {
        auto it = std::find_if(active.begin(), active.end(),
                               [&](const auto& a) { return a.index == event.index; });
        // Removes only the activation of this span tag's index; base activations carry kBase and
        // are never matched.
        if (it != active.end()) active.erase(it);
      }
    }
    current = position;
  }
  if (current < length) emit(current, length);
}

void retag_id_spans(std::span<const IdSpanTag> span_tags, IdSpans& spans) {
  for (size_t k = 0; k < spans.ids.size(); ++k) {
    // Only span tag entries are rewritten, by index. If element A has tag {id 7, [2,5)} and
    // element B has {id 9, [2,5)}, A's spans retagged with B's tags carry 9 where they carried 7.
    if (spans.from[k] != IdSpans::kFromBase) spans.ids[k] = span_tags[spans.from[k]].id;
  }
}

SessionResult<PolicyEngineEvaluator::InputDecision> PolicyEngineEvaluator::decide(
    const std::shared_ptr<const SpanContext>& context, const StringMap& tags) {
  // The single span has only context and tags; its range and tag list stay empty because the
  // policy input reads neither.
  std::vector<Span> one(1);
  one[0].context = context;
  one[0].input_tags = tags;
  VLX_ASSIGN_OR_RETURN(std::vector<PolicyDecision> decisions, evaluate(one));
  if (decisions.size() != 1) {
    return tl::unexpected(SessionError::opa("length mismatch between spans (1) and decisions (" +
                                            std::to_string(decisions.size()) + ")"));
  }
  // The default never reports a decision as reusable, since evaluate() gives no clock or random
  // information.
  return InputDecision{decisions[0], false};
}

// ---------------------------------------------------------------- enforcement

SessionResult<EnforcedElement> enforce_policies(std::span<const uint8_t> data,
                                                std::vector<Span> spans,
                                                PolicyEngineEvaluator& evaluator) {
  EnforcedElement out;
  // With no spans, the evaluator is not asked, and the result is empty data with record NoMatch.
  if (spans.empty()) return out;
  VLX_ASSIGN_OR_RETURN(std::vector<PolicyDecision> decisions, evaluator.evaluate(spans));
  if (decisions.size() != spans.size()) {
    return tl::unexpected(SessionError::opa("length mismatch between spans (" +
                                            std::to_string(spans.size()) + ") and decisions (" +
                                            std::to_string(decisions.size()) + ")"));
  }
  out.data.reserve(data.size());
  size_t pairs = 0;
  for (const Span& span : spans) pairs += span.tags.size();
  out.tagged.reserve(pairs);
  bool hidden = false;  // inside a run of redacted or tokenized stretches
  for (size_t i = 0; i < spans.size(); ++i) {
    Span& span = spans[i];
    const PolicyDecision decision = decisions[i];
    const size_t before = out.data.size();
    switch (decision) {
      case PolicyDecision::DenyRecord:
      case PolicyDecision::DenyCapsule:
        // Pairs from earlier spans stay in tagged, while data is emptied.
        out.data.clear();
        out.record = decision;
        return out;
      case PolicyDecision::Redact:
      case PolicyDecision::Tokenize:
        // Only the first span of a hidden run writes the marker. On "abcdefghij" with Allow [0,3),
        // Redact [3,5), Tokenize [5,8) and Allow [8,10), the output is "abc{redacted}ij".
        if (!hidden)
          out.data.insert(out.data.end(), kRedactionMarker.begin(), kRedactionMarker.end());
        hidden = true;
        break;
      case PolicyDecision::Allow:
      case PolicyDecision::NoMatch:
        hidden = false;
        // Only copied spans are bounds-checked; hidden spans never read `data`.
        if (span.start > span.end || span.end > data.size()) {
          return tl::unexpected(SessionError::opa(
              "Span is out of bounds. Data element: [0:" + std::to_string(data.size()) +
              "], span: [" + std::to_string(span.start) + ":" + std::to_string(span.end) + "]"));
        }
        out.data.insert(out.data.end(), data.begin() + static_cast<ptrdiff_t>(span.start),
                        data.begin() + static_cast<ptrdiff_t>(span.end));
        break;
    }
    const size_t after = out.data.size();
    // Each tag is anchored at [before, after) of the output. In the example above, the Redact tags
    // get [3,13) and the Tokenize tags the empty [13,13). Tags are moved out of the by-value
    // spans.
    for (auto& tag : span.tags)
      out.tagged.push_back({decision, capsule::SpanTag{std::move(tag), before, after}});
  }
  out.record = PolicyDecision::NoMatch;
  return out;
}

// ---------------------------------------------------------------- engines

uint64_t policy_module_compiles() { return module_cache_stats().compiles; }

// decisions_ is declared after cache_, so cache_ already holds the moved pointer when the
// partition is taken from it.
PolicyEngine::PolicyEngine(CompiledModule compiled, std::shared_ptr<DecisionCache> cache,
                           std::unique_ptr<opawasm::policy::Policy> policy)
    : compiled_(std::move(compiled)),
      cache_(std::move(cache)),
      policy_(std::move(policy)),
      decisions_(DecisionCache::partition(cache_)) {}

PolicyEngine::~PolicyEngine() = default;

SessionResult<std::unique_ptr<PolicyEngine>> PolicyEngine::create(
    std::span<const uint8_t> module, std::shared_ptr<DecisionCache> decisions) {
  VLX_ASSIGN_OR_RETURN(CompiledModule compiled, compiled_module(module));
  if (!decisions) decisions = std::make_shared<DecisionCache>();
  return instantiate(std::move(compiled), std::move(decisions));
}

SessionResult<std::unique_ptr<PolicyEngine>> PolicyEngine::sibling() const {
  // Shares the compiled module and cache, but instantiate builds a fresh runtime and policy for
  // the new engine.
  return instantiate(compiled_, cache_);
}

SessionResult<std::unique_ptr<PolicyEngine>> PolicyEngine::instantiate(
    CompiledModule compiled, std::shared_ptr<DecisionCache> cache) {
  auto runtime = opawasm::policy::Runtime::create(compiled.engine, compiled.module);
  if (!runtime) {
    return tl::unexpected(
        SessionError::opa("runtime: " + clip_remote_text(runtime.error().message())));
  }
  // The policy comes from the runtime with no data document; each failure message is clipped
  // before it is wrapped.
  auto policy = opawasm::policy::Runtime::without_data(std::move(*runtime));
  if (!policy) {
    return tl::unexpected(
        SessionError::opa("policy: " + clip_remote_text(policy.error().message())));
  }
  return std::unique_ptr<PolicyEngine>(
      new PolicyEngine(std::move(compiled), std::move(cache),
                       std::make_unique<opawasm::policy::Policy>(std::move(*policy))));
}

SessionResult<PolicyDecision> PolicyEngine::evaluate_span(const Span& span) {
  return evaluate_input(span.input_text());
}

SessionResult<PolicyDecision> PolicyEngine::evaluate_input(std::string input_text) {
  VLX_ASSIGN_OR_RETURN(InputDecision decided, decide_text(std::move(input_text)));
  return decided.decision;
}

SessionResult<PolicyEngine::InputDecision> PolicyEngine::decide(
    const std::shared_ptr<const SpanContext>& context, const StringMap& tags) {
  return decide_text(policy_input_text(*context, tags));
}

SessionResult<PolicyEngine::InputDecision> PolicyEngine::decide_text(std::string input_text) {
  // The key is the exact input text, so only byte-identical inputs hit the cache.
  if (const auto hit = decisions_.get(input_text)) {
    ++stats_.cache_hits;
    return InputDecision{*hit, true};
  }
  ++stats_.evaluations;
  auto output = policy_->evaluate_text(kEntrypoint, input_text);
  if (!output) {
    return tl::unexpected(SessionError::opa("failed to evaluate policy with data: " +
                                            clip_remote_text(output.error().message())));
  }
  VLX_ASSIGN_OR_RETURN(PolicyDecision decision, decision_from_output(*output));
  // Not kept when decided by the instant or by chance (the next span with
  // this input must be evaluated again), or when too long to keep.
  const bool reusable = !policy_->last_evaluation_used_clock_or_rng();
  // When the decision is not reusable, put is skipped by short-circuit; a refused put (input too
  // long) is counted the same way.
  if (!reusable || !decisions_.put(std::move(input_text), decision)) ++stats_.uncacheable;
  // reusable reflects only the clock and random check, so it can be true for an input the cache
  // refused.
  return InputDecision{decision, reusable};
}

SessionResult<std::vector<PolicyDecision>> PolicyEngine::evaluate(const std::vector<Span>& spans) {
  std::vector<PolicyDecision> decisions;
  decisions.reserve(spans.size());
  // Decision i belongs to span i; the first error returns at once and discards the decisions
  // before it.
  for (const Span& span : spans) {
    VLX_ASSIGN_OR_RETURN(PolicyDecision decision, evaluate_span(span));
    decisions.push_back(decision);
  }
  return decisions;
}

}  // namespace virelantix::session
