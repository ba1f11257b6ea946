/*
 * Implements yaml.is_valid, yaml.unmarshal and yaml.marshal over libyaml. Loader turns parser
 * events into a tree of shared nodes in which each alias points at its anchor's node instead of
 * copying it, and it counts events and the alias expansions a full copy would replay. is_valid
 * walks that tree once per distinct node. unmarshal converts it to JSON with JsonBuilder, which
 * charges every node it visits, repeats included, against budgets sized from the event count and
 * the text length. Writing parses JSON text through ValueSax into a Value that keeps member order,
 * and Writer then emits it as block YAML, quoting strings that would read back as another type.
 */
#include "opawasm/builtins/impls/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/debug_str.h"
#include "base/hash.h"
#include "base/nesting.h"
#include "base/number_text.h"
#include "base/try.h"
#include "opawasm/builtins/json_io.h"
#include "opawasm/builtins/work.h"

namespace virelantix::opawasm::builtins::impls::yaml {
namespace {

using nlohmann::json;

// Reading limits. Nesting and alias expansion are the reader's documented
// limits; the alias byte and node budgets additionally bound what aliases can
// make one call materialise (a document of a few kilobytes can otherwise name
// a value billions of times).
constexpr size_t kMaxNesting = base::nesting::kYamlRead;
// A document may contain at most this many alias expansions per event. For example, 10 events
// allow at most 1000 expansions; the check runs once, after the whole stream is read.
constexpr uint64_t kExpansionsPerEvent = 100;
// Added to the event count, this gives how many nodes conversion may visit, repeats through
// aliases included.
constexpr uint64_t kMaxMaterialisedNodes = uint64_t{1} << 20;
// Added to the input length, this gives how many bytes of scalar and key text conversion may copy.
constexpr uint64_t kMaxMaterialisedBytes = uint64_t{32} << 20;
// Nesting accepted when a value to write is read from JSON: as deep as the
// runtime's argument reader allows.
constexpr size_t kMaxWriteNesting = base::nesting::kPolicyJson;

constexpr const char* kRepetitionLimit = "repetition limit exceeded";
constexpr const char* kRecursionLimit = "recursion limit exceeded";

// Clamps at UINT64_MAX instead of wrapping, so deeply nested expansion counts stay an upper bound
// and still trip the limits.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// ---------------------------------------------------------------------------
// Scalar resolution.

enum class ScalarKind { kNull, kBool, kUnsigned, kSigned, kFloat, kString, kBigInteger, kBadValue };

// Only the member that matches kind is meaningful. A default Scalar is a string, which is also
// what resolve returns for quoted scalars and for unknown global tags.
struct Scalar {
  ScalarKind kind = ScalarKind::kString;
  bool boolean = false;
  uint64_t unsigned_value = 0;
  int64_t signed_value = 0;
  double float_value = 0;
  // kBigInteger: the value in decimal; kBadValue: the kind the tag asked for.
  std::string detail;
};

// Empty text counts as null, so a plain scalar with nothing in it resolves to null.
bool is_null_word(std::string_view t) {
  return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

// Only these three spellings per value count; "yes", "on" or "tRUE" stay strings.
std::optional<bool> bool_word(std::string_view t) {
  if (t == "true" || t == "True" || t == "TRUE") return true;
  if (t == "false" || t == "False" || t == "FALSE") return false;
  return std::nullopt;
}

// A decimal integer of two or more digits that begins with "0", after an
// optional sign ("007", "-01"): not a number at all.
bool is_leading_zero_decimal(std::string_view t) {
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
  // A single "0" or "-0" is not matched and stays a number.
  return t.size() > 1 && t.front() == '0' &&
         std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// [+|-] ("0x" hex | "0o" octal | "0b" binary | decimal). Values beyond 64 bits
// but within 128 are integers that have no JSON value (kBigInteger); longer
// digit strings are not integers.
std::optional<Scalar> read_integer(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  int radix = 10;
  // Radix prefixes are recognised only in lower case. Any other "0" followed by more characters is
  // refused here. A bare "0x" leaves t empty and is refused just below.
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o' || t[1] == 'b')) {
    radix = t[1] == 'x' ? 16 : (t[1] == 'o' ? 8 : 2);
    t.remove_prefix(2);
  } else if (t.size() > 1 && t[0] == '0') {
    return std::nullopt;
  }
  if (t.empty()) return std::nullopt;
  const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
  unsigned __int128 v = 0;
  for (char c : t) {
    // Digits at or beyond the radix are refused, so octal takes only 0–7 and binary only 0–1, and
    // separators such as "_" end the match.
    const int d = base::hex_digit_value(static_cast<unsigned char>(c));
    if (d < 0 || d >= radix) return std::nullopt;
    // Refuses before v * radix + d could pass 2^128 - 1, so a longer digit string is not an
    // integer at all, not even a big one.
    if (v > (max - static_cast<unsigned>(d)) / static_cast<unsigned>(radix)) return std::nullopt;
    v = v * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
  }
  Scalar out;
  const unsigned __int128 i64_limit = static_cast<unsigned __int128>(1) << 63;
  const unsigned __int128 i128_limit = static_cast<unsigned __int128>(1) << 127;
  // Non-negative values, and "-0", up to 2^64 - 1 are unsigned. For example "18446744073709551616"
  // (2^64) becomes kBigInteger with that decimal text.
  if (!negative || v == 0) {
    if (v <= UINT64_MAX) {
      out.kind = ScalarKind::kUnsigned;
      out.unsigned_value = static_cast<uint64_t>(v);
    } else {
      out.kind = ScalarKind::kBigInteger;
      out.detail = base::decimal_text(v);
    }
  } else if (v <= i64_limit) {
    out.kind = ScalarKind::kSigned;
    out.signed_value = static_cast<int64_t>(0 - static_cast<uint64_t>(v));
  } else if (v <= i128_limit) {
    out.kind = ScalarKind::kBigInteger;
    out.detail = "-" + base::decimal_text(v);
  } else {
    return std::nullopt;
  }
  return out;
}

// ".inf" forms, ".nan" forms, or [+|-] (digits ["." digits*] | "." digits)
// [("e"|"E") [+|-] digits] whose value is finite.
std::optional<double> read_float(std::string_view t) {
  static constexpr std::string_view kPosInf[] = {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"};
  static constexpr std::string_view kNegInf[] = {"-.inf", "-.Inf", "-.INF"};
  static constexpr std::string_view kNan[] = {".nan", ".NaN", ".NAN"};
  // Only these exact spellings count as special; "-.nan" or "inf" is not among them.
  for (auto w : kPosInf)
    if (t == w) return HUGE_VAL;
  for (auto w : kNegInf)
    if (t == w) return -HUGE_VAL;
  for (auto w : kNan)
    if (t == w) return std::nan("");
  // The syntax is checked by hand before the text is converted, so only the decimal form described
  // above reaches the conversion.
  size_t p = 0;
  auto digits = [&] {
    const size_t start = p;
    while (p < t.size() && t[p] >= '0' && t[p] <= '9') ++p;
    return p - start;
  };
  if (p < t.size() && (t[p] == '+' || t[p] == '-')) ++p;
  size_t mantissa = digits();
  if (p < t.size() && t[p] == '.') {
    ++p;
    mantissa += digits();
  }
  // The mantissa needs at least one digit on either side of the point: "1." and ".5" pass, while
  // "." and "+" do not.
  if (mantissa == 0) return std::nullopt;
  if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
    ++p;
    if (p < t.size() && (t[p] == '+' || t[p] == '-')) ++p;
    if (digits() == 0) return std::nullopt;
  }
  if (p != t.size()) return std::nullopt;
  return base::read_c_double(t);
}

// Order matters. Null and bool words come first. Leading-zero decimals are caught next, so "007"
// stays a string instead of falling through to read_float as 7.0. Integers are tried before
// floats, so "10" is an integer. Text that matches nothing stays a string.
Scalar resolve_plain(std::string_view t) {
  Scalar out;
  if (is_null_word(t)) {
    out.kind = ScalarKind::kNull;
  } else if (auto b = bool_word(t)) {
    out.kind = ScalarKind::kBool;
    out.boolean = *b;
  } else if (is_leading_zero_decimal(t)) {
    out.kind = ScalarKind::kString;
  } else if (auto i = read_integer(t)) {
    out = std::move(*i);
  } else if (auto f = read_float(t)) {
    out.kind = ScalarKind::kFloat;
    out.float_value = *f;
  }
  return out;
}

// detail carries the expected kind, which unmarshal puts into its error message.
Scalar bad_value(const char* expected) {
  Scalar out;
  out.kind = ScalarKind::kBadValue;
  out.detail = expected;
  return out;
}

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// Core tags force a kind; other global tags leave the text a string; an
// untagged (or locally tagged) plain scalar goes through plain resolution.
Scalar resolve(std::string_view tag, std::string_view text, bool plain) {
  // A tag starting with "!" is local and is resolved like an untagged scalar here. JsonBuilder
  // refuses the node later through local_tag.
  const bool local = !tag.empty() && tag.front() == '!';
  if (!tag.empty() && !local) {
    // Only the core prefix yields a name. Any other global tag gets an empty name, and the scalar
    // stays a string whatever its text looks like.
    const std::string_view name = tag.substr(0, kCoreTagPrefix.size()) == kCoreTagPrefix
                                      ? tag.substr(kCoreTagPrefix.size())
                                      : "";
    Scalar out;
    if (name == "bool") {
      if (auto b = bool_word(text)) {
        out.kind = ScalarKind::kBool;
        out.boolean = *b;
        return out;
      }
      return bad_value("a boolean");
    }
    if (name == "int") {
      if (auto i = read_integer(text)) return *i;
      return bad_value("an integer");
    }
    if (name == "float") {
      // A float tag refuses leading-zero decimals such as "007", which read_float alone would
      // accept.
      if (auto f = is_leading_zero_decimal(text) ? std::nullopt : read_float(text)) {
        out.kind = ScalarKind::kFloat;
        out.float_value = *f;
        return out;
      }
      return bad_value("a float");
    }
    if (name == "null") {
      if (is_null_word(text)) {
        out.kind = ScalarKind::kNull;
        return out;
      }
      return bad_value("null");
    }
    // Other core tag names, such as str, leave a string.
    return out;
  }
  // Untagged quoted and block scalars are always strings, so 'true' stays text.
  return plain ? resolve_plain(text) : Scalar{};
}

// ---------------------------------------------------------------------------
// Reading: libyaml events into a tree whose aliases share their anchor's node.

struct Mark {
  size_t line = 0;
  size_t column = 0;
};

// libyaml marks are zero-based; messages show them one-based.
std::string place(const Mark& m) {
  return "line " + std::to_string(m.line + 1) + " column " + std::to_string(m.column + 1);
}

struct Node;
using NodeRef = std::shared_ptr<const Node>;

// Nodes are shared: an alias adds another reference to its anchor's node. A tree with aliases is
// therefore a DAG whose expanded size can far exceed its node count.
struct Node {
  enum class Type { kScalar, kSequence, kMapping };
  Type type = Type::kScalar;
  Mark mark;
  bool local_tag = false;
  std::string text;               // scalars: the text as written, escapes decoded
  Scalar value;                   // scalars: the resolved value
  std::vector<NodeRef> children;  // mappings: key, value, key, value, ...
  // Alias expansions that a copy of this node would replay, nested ones
  // included (saturating).
  uint64_t expansions = 0;
  size_t nesting = 0;  // collection levels, 0 for a scalar
  uint64_t hash = 0;   // structural, for comparing mapping keys
};

uint64_t mix(uint64_t h, uint64_t v) { return base::hash_combine(h, v); }

uint64_t scalar_hash(const Scalar& s, const std::string& text) {
  uint64_t h = mix(0, static_cast<uint64_t>(s.kind));
  switch (s.kind) {
    case ScalarKind::kBool:
      return mix(h, s.boolean);
    case ScalarKind::kUnsigned:
      return mix(h, s.unsigned_value);
    case ScalarKind::kSigned:
      return mix(h, static_cast<uint64_t>(s.signed_value));
    case ScalarKind::kFloat: {
      if (std::isnan(s.float_value)) return mix(h, 1);
      const double v = s.float_value == 0 ? 0.0 : s.float_value;
      uint64_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      return mix(h, bits);
    }
    case ScalarKind::kString:
      return mix(h, std::hash<std::string>{}(text));
    default:
      return h;
  }
}

template <class T>
int three_way(const T& x, const T& y) {
  return x < y ? -1 : (y < x ? 1 : 0);
}

// Orders scalars so that two compare equal exactly when they are the same
// value: every NaN is one value (above all others), and 0.0 equals -0.0.
int scalar_compare(const Node& a, const Node& b) {
  const Scalar& x = a.value;
  const Scalar& y = b.value;
  // Different kinds never compare equal, so the integer 1 and the float 1.0 are distinct keys.
  if (x.kind != y.kind) return three_way(x.kind, y.kind);
  switch (x.kind) {
    case ScalarKind::kNull:
      return 0;
    case ScalarKind::kBool:
      return three_way(x.boolean, y.boolean);
    case ScalarKind::kUnsigned:
      return three_way(x.unsigned_value, y.unsigned_value);
    case ScalarKind::kSigned:
      return three_way(x.signed_value, y.signed_value);
    case ScalarKind::kFloat: {
      const bool nan_x = std::isnan(x.float_value), nan_y = std::isnan(y.float_value);
      if (nan_x || nan_y) return three_way(nan_x, nan_y);
      return three_way(x.float_value, y.float_value);
    }
    default:
      // Strings, big integers and bad values compare by their written text, then by detail.
      if (int c = a.text.compare(b.text); c != 0) return c < 0 ? -1 : 1;
      return three_way(x.detail, y.detail);
  }
}

// A total order on nodes whose equality is structural equality: the
// structural hash first (equal nodes have equal hashes, and most unequal ones
// differ there), then the structure itself. Mapping keys are kept in an
// ordered set under this order, so keys whose hashes collide, whether by
// chance or because a document was written to make them, cost a logarithmic
// number of comparisons each rather than a scan of one ever-growing bucket.
int node_compare(const Node& a, const Node& b) {
  // A key that is the same shared node, for example through an alias, matches without a walk.
  if (&a == &b) return 0;
  // Equal structures always hash alike, so differing hashes settle the order. Equal hashes fall
  // through to the structural walk, which decides.
  if (a.hash != b.hash) return three_way(a.hash, b.hash);
  if (a.type != b.type) return three_way(a.type, b.type);
  if (a.type == Node::Type::kScalar) return scalar_compare(a, b);
  if (a.children.size() != b.children.size())
    return three_way(a.children.size(), b.children.size());
  // Children are compared in order, so two mappings holding the same pairs in a different order
  // are different keys.
  for (size_t i = 0; i < a.children.size(); ++i)
    if (int c = node_compare(*a.children[i], *b.children[i]); c != 0) return c;
  return 0;
}

// Reader errors, such as bad encoding, carry a byte offset rather than a line and column. The
// context place is added only when it differs from the problem's place.
std::string reader_error(const yaml_parser_t& p) {
  if (p.error == YAML_MEMORY_ERROR) return "out of memory";
  std::string msg = p.problem != nullptr ? p.problem : "invalid YAML";
  if (p.error == YAML_READER_ERROR) {
    msg += " at position " + std::to_string(p.problem_offset);
  } else {
    msg += " at " + place({p.problem_mark.line, p.problem_mark.column});
  }
  if (p.context != nullptr) {
    msg += ", ";
    msg += p.context;
    if (p.context_mark.line != p.problem_mark.line ||
        p.context_mark.column != p.problem_mark.column) {
      msg += " at " + place({p.context_mark.line, p.context_mark.column});
    }
  }
  return msg;
}

// Builds the tree in one pass. open_ is the stack of collections still being filled, and each
// finished node goes to its parent or becomes root_. anchors_ maps each anchor to its finished
// node so later aliases can share it. text_ is a view, so the caller's string must outlive load().
class Loader {
 public:
  explicit Loader(std::string_view text) : text_(text) {}

  struct Document {
    NodeRef root;
    uint64_t events = 0;
  };

  // At most one document is accepted. The event guard frees each event on every return, early ones
  // included.
  Result<Document> load() {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return fail("out of memory");
    // The guard frees the parser on every return path, failures included.
    std::unique_ptr<yaml_parser_t, void (*)(yaml_parser_t*)> guard(&parser, yaml_parser_delete);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text_.data()),
                                 text_.size());
    yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
    int documents = 0;
    while (true) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser, &event)) return fail(reader_error(parser));
      std::unique_ptr<yaml_event_t, void (*)(yaml_event_t*)> event_guard(&event, yaml_event_delete);
      // Each event passes through work::step, and a failure there ends the load.
      VLX_TRY(work::step());
      if (event.type == YAML_STREAM_END_EVENT) break;
      if (event.type == YAML_DOCUMENT_START_EVENT && ++documents > 1) {
        return fail("deserializing from YAML containing more than one document is not supported");
      }
      VLX_TRY(handle(event));
    }
    // The ratio is checked once for the whole stream. For example, 5 events carrying 600
    // expansions fail, since 600 > 500.
    if (events_ > 0 && expansions_ > events_ * kExpansionsPerEvent) return fail(kRepetitionLimit);
    // An empty stream yields a single null root, hashed like any other null.
    if (!root_) {
      auto empty = std::make_shared<Node>();
      empty->value.kind = ScalarKind::kNull;
      empty->hash = scalar_hash(empty->value, empty->text);
      root_ = std::move(empty);
    }
    return Document{root_, events_};
  }

 private:
  // A collection still receiving children, with the anchor it will be registered under once it
  // closes.
  struct Open {
    std::shared_ptr<Node> node;
    std::string anchor;
  };

  static std::string anchor_of(const yaml_char_t* anchor) {
    return anchor != nullptr ? reinterpret_cast<const char*>(anchor) : "";
  }

  static std::shared_ptr<Node> start_node(Node::Type type, const yaml_event_t& event,
                                          const yaml_char_t* tag) {
    auto node = std::make_shared<Node>();
    node->type = type;
    node->mark = {event.start_mark.line, event.start_mark.column};
    // local_tag records a tag starting with "!" so that conversion can refuse the node.
    node->local_tag = tag != nullptr && tag[0] == '!';
    return node;
  }

  Result<void> handle(const yaml_event_t& event) {
    const Mark mark{event.start_mark.line, event.start_mark.column};
    switch (event.type) {
      case YAML_SCALAR_EVENT: {
        ++events_;
        const auto& s = event.data.scalar;
        auto node = start_node(Node::Type::kScalar, event, s.tag);
        node->text.assign(reinterpret_cast<const char*>(s.value), s.length);
        const std::string_view tag = s.tag != nullptr ? reinterpret_cast<const char*>(s.tag) : "";
        node->value = resolve(tag, node->text, s.style == YAML_PLAIN_SCALAR_STYLE);
        node->hash = scalar_hash(node->value, node->text);
        finish(std::move(node), anchor_of(s.anchor));
        return {};
      }
      case YAML_ALIAS_EVENT: {
        ++events_;
        // An anchor is registered only when its node finishes, so an alias inside its own anchor's
        // collection is unknown and fails.
        auto it = anchors_.find(anchor_of(event.data.alias.anchor));
        if (it == anchors_.end()) return fail("unknown anchor at " + place(mark));
        const NodeRef& target = it->second;
        // The alias's subtree would sit at the current depth, so its own nesting counts toward the
        // limit.
        if (open_.size() + target->nesting > kMaxNesting)
          return fail(std::string(kRecursionLimit) + " at " + place(mark));
        // An alias counts once plus every expansion its target already holds. For example, an
        // alias of a list that holds ten aliases of a scalar counts 1 + 10 = 11.
        const uint64_t replays = saturating_add(1, target->expansions);
        expansions_ = saturating_add(expansions_, replays);
        attach(target, replays);
        return {};
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        ++events_;
        // A new collection adds one level, and the check runs before it is pushed.
        if (open_.size() + 1 > kMaxNesting)
          return fail(std::string(kRecursionLimit) + " at " + place(mark));
        const bool seq = event.type == YAML_SEQUENCE_START_EVENT;
        const yaml_char_t* tag = seq ? event.data.sequence_start.tag : event.data.mapping_start.tag;
        const yaml_char_t* anchor =
            seq ? event.data.sequence_start.anchor : event.data.mapping_start.anchor;
        open_.push_back({start_node(seq ? Node::Type::kSequence : Node::Type::kMapping, event, tag),
                         anchor_of(anchor)});
        return {};
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        ++events_;
        Open done = std::move(open_.back());
        open_.pop_back();
        // The +100 keeps a collection's seed apart from the kind-based seeds of scalars; the
        // children's hashes are then mixed in order.
        uint64_t h = mix(0, static_cast<uint64_t>(done.node->type) + 100);
        size_t nesting = 0;
        for (const auto& child : done.node->children) {
          nesting = std::max(nesting, child->nesting);
          h = mix(h, child->hash);
        }
        // Nesting counts collection levels: a sequence of scalars is 1, and a sequence holding it
        // is 2.
        done.node->nesting = nesting + 1;
        done.node->hash = h;
        finish(std::move(done.node), done.anchor);
        return {};
      }
      default:
        return {};
    }
  }

  void finish(std::shared_ptr<Node> node, const std::string& anchor) {
    NodeRef done = std::move(node);
    // A repeated anchor name is rebound, so later aliases see the newest node.
    if (!anchor.empty()) anchors_[anchor] = done;
    // Passes the node's own expansions up, so each ancestor's count includes everything nested in
    // it.
    const uint64_t replays = done->expansions;
    attach(std::move(done), replays);
  }

  void attach(NodeRef node, uint64_t replays) {
    if (open_.empty()) {
      root_ = std::move(node);
      return;
    }
    Node& parent = *open_.back().node;
    // A parent accumulates both the aliases placed directly in it and those inside its children.
    parent.expansions = saturating_add(parent.expansions, replays);
    parent.children.push_back(std::move(node));
  }

  std::string_view text_;
  std::vector<Open> open_;
  std::unordered_map<std::string, NodeRef> anchors_;
  NodeRef root_;
  uint64_t events_ = 0;
  uint64_t expansions_ = 0;
};

// ---------------------------------------------------------------------------
// "yaml.is_valid": every scalar has a value and no mapping repeats a key.
// Shared (aliased) nodes are checked once.

struct KeyLess {
  // Orders key pointers by node_compare, so structurally equal keys land on the same set entry.
  bool operator()(const Node* a, const Node* b) const { return node_compare(*a, *b) < 0; }
};

// checked is shared across the whole walk, so a node reached again through an alias returns true
// at once. Its first visit already decided it, and a false result would have ended the walk.
bool valid(const Node& n, std::unordered_set<const Node*>& checked) {
  if (!checked.insert(&n).second) return true;
  switch (n.type) {
    case Node::Type::kScalar:
      // Big integers and values that failed their core tag make the document invalid; local tags
      // do not.
      return n.value.kind != ScalarKind::kBigInteger && n.value.kind != ScalarKind::kBadValue;
    case Node::Type::kSequence:
      for (const auto& child : n.children)
        if (!valid(*child, checked)) return false;
      return true;
    case Node::Type::kMapping: {
      std::set<const Node*, KeyLess> keys;
      // Children come in key/value pairs. Duplicate keys are found by structural comparison, so
      // "1" and "0x1" (both the integer 1) count as the same key.
      for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
        const Node& key = *n.children[i];
        if (!valid(key, checked) || !valid(*n.children[i + 1], checked)) return false;
        if (!keys.insert(&key).second) return false;
      }
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// "yaml.unmarshal": the tree as a JSON value. Errors name the node's path
// (member names joined by ".", indices as "[i]") and its place.

class JsonBuilder {
 public:
  // The node budget is one node per event plus kMaxMaterialisedNodes, and the byte budget is the
  // input length plus kMaxMaterialisedBytes. A 1,000-event document can therefore produce at most
  // 1,000 + 2^20 values, however its aliases multiply them.
  JsonBuilder(uint64_t events, size_t text_size)
      : nodes_left_(saturating_add(events, kMaxMaterialisedNodes)),
        bytes_left_(saturating_add(text_size, kMaxMaterialisedBytes)) {}

  Result<json> convert(const Node& n) {
    // Each visit, including every repeat through an alias, spends one node and the node's text
    // bytes. Expansion that the loader's ratio check let through is still capped here.
    if (nodes_left_ == 0 || bytes_left_ < n.text.size()) return fail(kRepetitionLimit);
    VLX_TRY(work::take(n.text.size() + work::kItemOverhead));
    --nodes_left_;
    bytes_left_ -= n.text.size();
    // Local tags are refused on any node, before its type matters.
    if (n.local_tag) return node_error(n, "invalid type: enum, expected any valid JSON value");
    switch (n.type) {
      case Node::Type::kScalar:
        return scalar(n);
      case Node::Type::kSequence: {
        json out = json::array();
        auto& arr = out.get_ref<json::array_t&>();
        arr.reserve(n.children.size());
        for (size_t i = 0; i < n.children.size(); ++i) {
          // path_ is a single string that grows for each child and is cut back afterwards, so an
          // error deep down names the full path, such as "a.b[2]".
          const size_t mark = path_.size();
          path_ += "[" + std::to_string(i) + "]";
          VLX_ASSIGN_OR_RETURN(json item, convert(*n.children[i]));
          path_.resize(mark);
          arr.push_back(std::move(item));
        }
        return out;
      }
      case Node::Type::kMapping: {
        json out = json::object();
        auto& obj = out.get_ref<json::object_t&>();
        for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
          const Node& key = *n.children[i];
          // Keys are checked here because they are never passed to convert themselves.
          if (key.local_tag)
            return node_error(key, "invalid type: enum, expected any valid JSON value");
          if (key.type != Node::Type::kScalar) {
            return node_error(key, key.type == Node::Type::kSequence
                                       ? "invalid type: sequence, expected a string"
                                       : "invalid type: map, expected a string");
          }
          // Key text is charged against the byte budget; keys spend no node, since they are not
          // converted.
          if (bytes_left_ < key.text.size()) return fail(kRepetitionLimit);
          bytes_left_ -= key.text.size();
          const size_t mark = path_.size();
          if (!path_.empty()) path_ += '.';
          path_ += key.text;
          VLX_ASSIGN_OR_RETURN(json value, convert(*n.children[i + 1]));
          path_.resize(mark);
          // The JSON name is the key's text as written, so a key 1 or true becomes "1" or "true".
          // A repeated key text keeps the last value.
          obj.insert_or_assign(key.text, std::move(value));
        }
        return out;
      }
    }
    return fail("invalid YAML node");
  }

 private:
  Result<json> scalar(const Node& n) {
    const Scalar& s = n.value;
    switch (s.kind) {
      case ScalarKind::kNull:
        return json(nullptr);
      case ScalarKind::kBool:
        return json(s.boolean);
      case ScalarKind::kUnsigned:
        return json(s.unsigned_value);
      case ScalarKind::kSigned:
        return json(s.signed_value);
      case ScalarKind::kFloat:
        // JSON has no infinity or NaN, so .inf and .nan become null.
        return std::isfinite(s.float_value) ? json(s.float_value) : json(nullptr);
      case ScalarKind::kString:
        return json(n.text);
      case ScalarKind::kBigInteger:
        return node_error(n,
                          "invalid type: integer " + s.detail + ", expected any valid JSON value");
      case ScalarKind::kBadValue:
        return node_error(
            n, "invalid value: string " + base::debug_str(n.text) + ", expected " + s.detail);
    }
    return fail("invalid YAML scalar");
  }

  Result<json> node_error(const Node& n, const std::string& message) {
    return fail((path_.empty() ? "" : path_ + ": ") + message + " at " + place(n.mark));
  }

  uint64_t nodes_left_;
  uint64_t bytes_left_;
  std::string path_;
};

// ---------------------------------------------------------------------------
// Writing.

// Shortest text that reads back to `v`: plain digits with ".0" for integral
// values below 1e16, a decimal fraction down to 1e-5, and otherwise an
// exponent without "+" or leading zeros ("1e20", "1.5e-7").
std::string format_float(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  char buf[64];
  // to_chars in scientific form without a precision gives the shortest digits that read back
  // exactly, for example 1500 as "1.5e+03". The digits and exponent are then laid out by hand.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int n = static_cast<int>(digits.size());
  // Example 1500: digits "15", exponent 3, n = 2, so k = 2 and kk = 4. The first branch then
  // writes "1500.0".
  const int k = exponent - (n - 1);  // value = digits * 10^k
  const int kk = n + k;              // 10^(kk-1) <= value < 10^kk
  // signbit keeps the sign of -0.0: fabs gives "0e+00", digits "0", k = 0, so the result is
  // "-0.0".
  std::string out = std::signbit(v) ? "-" : "";
  if (k >= 0 && kk <= 16) {
    out += digits + std::string(static_cast<size_t>(k), '0') + ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk)) + "." + digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0." + std::string(static_cast<size_t>(-kk), '0') + digits;
  } else {
    out += digits.substr(0, 1);
    if (n > 1) out += "." + digits.substr(1);
    out += "e" + std::to_string(kk - 1);
  }
  return out;
}

// Owns one libyaml emitter, and out_ collects its text through append. write emits stream start,
// document start, the value, document end and stream end in that order, then flushes.
class Writer {
 public:
  // ok_ makes the destructor delete the emitter only if initialisation succeeded.
  Writer() { ok_ = yaml_emitter_initialize(&emitter_) != 0; }
  ~Writer() {
    if (ok_) yaml_emitter_delete(&emitter_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Result<std::string> write(const Value& root) {
    if (!ok_) return fail("out of memory");
    yaml_emitter_set_output(&emitter_, &Writer::append, &out_);
    yaml_emitter_set_unicode(&emitter_, 1);
    yaml_emitter_set_width(&emitter_, -1);
    yaml_emitter_set_indent(&emitter_, 2);
    yaml_emitter_set_break(&emitter_, YAML_LN_BREAK);
    yaml_event_t event;
    yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING);
    VLX_TRY(emit(event));
    yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1);
    VLX_TRY(emit(event));
    VLX_TRY(value(root, 0));
    yaml_document_end_event_initialize(&event, 1);
    VLX_TRY(emit(event));
    yaml_stream_end_event_initialize(&event);
    VLX_TRY(emit(event));
    if (!yaml_emitter_flush(&emitter_)) return fail(problem());
    return std::move(out_);
  }

 private:
  // Called from libyaml's C frames, which no exception may cross: a failed
  // append returns 0, and the emitter fails with its write error.
  static int append(void* data, unsigned char* buffer, size_t size) noexcept {
    try {
      // Over the call's budget: the emitter fails with a write error.
      if (!work::take(size)) return 0;
      static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
      return 1;
    } catch (...) {
      return 0;
    }
  }

  std::string problem() const {
    return emitter_.problem != nullptr ? emitter_.problem : "failed to write YAML";
  }

  // The emitter takes the event over and frees it, also when it fails.
  Result<void> emit(yaml_event_t& event) {
    if (!yaml_emitter_emit(&emitter_, &event)) return fail(problem());
    return {};
  }

  Result<void> scalar(const std::string& text, yaml_scalar_style_t style) {
    yaml_event_t event;
    // The two 1s mark the scalar as implicit for both plain and quoted styles, so no tag is
    // written. Any failure here is reported as invalid UTF-8.
    if (!yaml_scalar_event_initialize(&event, nullptr, nullptr,
                                      reinterpret_cast<const yaml_char_t*>(text.data()),
                                      static_cast<int>(text.size()), 1, 1, style)) {
      return fail("invalid UTF-8 in a string");
    }
    return emit(event);
  }

  // A string that would read back as something else is single-quoted; one
  // with a line feed asks for a literal block. The emitter falls back to a
  // quoted style wherever the requested one is not allowed.
  Result<void> string(const std::string& text) {
    // libyaml takes the length as an int, so longer strings are refused before the cast.
    if (text.size() > static_cast<size_t>(INT32_MAX)) return fail("string too long");
    if (text.find('\n') != std::string::npos) return scalar(text, YAML_LITERAL_SCALAR_STYLE);
    // Text such as "true", "12", "~" or "" would read back as a bool, integer or null, so it is
    // single-quoted. "007"-like text is added to that set separately, because resolve_plain itself
    // calls it a string.
    const bool reads_as_other =
        resolve_plain(text).kind != ScalarKind::kString || is_leading_zero_decimal(text);
    return scalar(text, reads_as_other ? YAML_SINGLE_QUOTED_SCALAR_STYLE : YAML_PLAIN_SCALAR_STYLE);
  }

  Result<void> value(const Value& v, size_t depth) {
    // depth counts collection levels below the root; deeper values fail before anything more is
    // emitted.
    if (depth > kMaxWriteNesting) return fail(kRecursionLimit);
    VLX_TRY(work::step());
    yaml_event_t event;
    switch (v.kind) {
      case Value::Kind::kNull:
        return scalar("null", YAML_PLAIN_SCALAR_STYLE);
      case Value::Kind::kBool:
        return scalar(v.boolean ? "true" : "false", YAML_PLAIN_SCALAR_STYLE);
      case Value::Kind::kUnsigned:
        return scalar(std::to_string(v.unsigned_value), YAML_PLAIN_SCALAR_STYLE);
      case Value::Kind::kSigned:
        return scalar(std::to_string(v.signed_value), YAML_PLAIN_SCALAR_STYLE);
      case Value::Kind::kFloat:
        return scalar(format_float(v.float_value), YAML_PLAIN_SCALAR_STYLE);
      case Value::Kind::kString:
        return string(v.string);
      case Value::Kind::kSequence: {
        yaml_sequence_start_event_initialize(&event, nullptr, nullptr, 1,
                                             YAML_BLOCK_SEQUENCE_STYLE);
        VLX_TRY(emit(event));
        for (const auto& item : v.sequence) VLX_TRY(value(item, depth + 1));
        yaml_sequence_end_event_initialize(&event);
        return emit(event);
      }
      case Value::Kind::kMapping: {
        yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
        VLX_TRY(emit(event));
        for (const auto& [key, item] : v.mapping) {
          // Keys go through string() too, so a key such as "true" or "1" is quoted and reads back
          // as a string.
          VLX_TRY(string(key));
          VLX_TRY(value(item, depth + 1));
        }
        yaml_mapping_end_event_initialize(&event);
        return emit(event);
      }
    }
    return fail("invalid value");
  }

  yaml_emitter_t emitter_;
  bool ok_ = false;
  std::string out_;
};

// ---------------------------------------------------------------------------
// Values from JSON.

// Builds a Value from JSON text events, keeping member order and refusing
// repeated member names.
class ValueSax : public nlohmann::json_sax<json> {
 public:
  // Each leaf goes to the open collection through put. number_float ignores the source text and
  // keeps the parsed double.
  bool null() override { return put(Value{}); }
  bool boolean(bool b) override { return put(make(Value::Kind::kBool, &Value::boolean, b)); }
  bool number_integer(number_integer_t i) override {
    return put(make(Value::Kind::kSigned, &Value::signed_value, i));
  }
  bool number_unsigned(number_unsigned_t u) override {
    return put(make(Value::Kind::kUnsigned, &Value::unsigned_value, u));
  }
  bool number_float(number_float_t f, const string_t&) override {
    return put(make(Value::Kind::kFloat, &Value::float_value, f));
  }
  bool string(string_t& s) override {
    return put(make(Value::Kind::kString, &Value::string, std::move(s)));
  }
  bool binary(binary_t&) override { return error("invalid type: binary"); }
  bool start_object(std::size_t) override {
    Value v;
    v.kind = Value::Kind::kMapping;
    return open(std::move(v));
  }
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    // Each open object keeps its own key set, so duplicates are refused only within one object,
    // and the first duplicate ends the parse.
    if (!f.keys.insert(k).second) return error("duplicate entry with key " + base::debug_str(k));
    f.key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    Value v;
    v.kind = Value::Kind::kSequence;
    return open(std::move(v));
  }
  bool end_array() override { return close(); }
  // Returning false from any callback stops sax_parse. error_ keeps only the first message, so a
  // later report does not replace it.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return error(e.what());
  }

  // Without an error, a root that never completed still fails, as "invalid JSON".
  Result<Value> result() {
    if (!error_.empty()) return fail(error_);
    if (!done_) return fail("invalid JSON");
    return std::move(root_);
  }

 private:
  struct Frame {
    Value value;
    std::string key;
    // Ordered, like the keys of a YAML mapping: no hash for chosen names to
    // collide under.
    std::set<std::string> keys;
  };

  // Builds a leaf of the given kind, setting only the member that kind uses.
  template <class Field, class T>
  static Value make(Value::Kind kind, Field Value::*field, T&& x) {
    Value v;
    v.kind = kind;
    v.*field = std::forward<T>(x);
    return v;
  }

  bool error(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  // With no open frame, the value becomes the root. Inside a mapping it pairs with the key just
  // read, and that key is moved out of the frame.
  bool put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      done_ = true;
      return true;
    }
    Frame& f = stack_.back();
    if (f.value.kind == Value::Kind::kSequence) {
      f.value.sequence.push_back(std::move(v));
    } else {
      f.value.mapping.emplace_back(std::move(f.key), std::move(v));
    }
    return true;
  }

  bool open(Value v) {
    // stack_ size is the open depth; opening beyond kMaxWriteNesting stops the parse with the
    // recursion message.
    if (stack_.size() >= kMaxWriteNesting) return error(kRecursionLimit);
    stack_.push_back(Frame{std::move(v), {}, {}});
    return true;
  }

  // Closing pops the finished collection and hands it to its parent, or makes it the root.
  bool close() {
    Value v = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(v));
  }

  std::vector<Frame> stack_;
  Value root_;
  bool done_ = false;
  std::string error_;
};

}  // namespace

// One reading path for both forms: the parsed value is written back to text
// (exactly, floating-point numbers included) and read like an argument text.
Result<Value> Value::from_json(const nlohmann::json& j) {
  VLX_ASSIGN_OR_RETURN(std::string text, json_io::dump(j));
  return from_json_text(text);
}

Result<Value> Value::from_json_text(std::string_view text) {
  ValueSax sax;
  try {
    // Exceptions thrown while parsing become a failed result instead of escaping the builtin.
    json::sax_parse(text, &sax);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return sax.result();
}

// Any load failure, such as bad syntax, more than one document or an exceeded limit, makes the
// text invalid rather than raising an error.
bool is_valid(std::string x) {
  auto doc = Loader(x).load();
  if (!doc) return false;
  // checked must live for the whole walk so that shared nodes are checked once.
  std::unordered_set<const Node*> checked;
  return valid(*doc->root, checked);
}

// A fresh Writer per call; its emitter is freed when the temporary is destroyed.
Result<std::string> marshal(Value x) { return Writer().write(x); }

Result<nlohmann::json> unmarshal(std::string x) {
  VLX_ASSIGN_OR_RETURN(auto doc, Loader(x).load());
  // The budgets take the event count and text size from this same load, so they scale with the
  // document being converted.
  return JsonBuilder(doc.events, x.size()).convert(*doc.root);
}

}  // namespace virelantix::opawasm::builtins::impls::yaml
