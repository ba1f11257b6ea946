// "json.verify_schema" and "json.match_schema" over the validator of the
// Rust `jsonschema` crate, reached through the small C entry point in
// cmake/wasmtime-capi/src/json_schema.rs (built into the same static library
// as the WebAssembly runtime). The crate compiles and validates; this file
// keeps the built-ins' own rules: which operands are read how, which draft
// applies, and how each finding is worded (the reference validator's error
// types and texts).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/try.h"
#include "opawasm/builtins/impls/json.h"
#include "opawasm/builtins/json_io.h"
#include "opawasm/builtins/work.h"

extern "C" {
struct VlxValidator;
uint8_t* vlx_json_schema_check(int32_t draft, const uint8_t* schema, size_t schema_len,
                               const uint8_t* instance, size_t instance_len, size_t* out_len);
void vlx_json_schema_free(uint8_t* ptr, size_t len);
VlxValidator* vlx_json_schema_compile(int32_t draft, const uint8_t* schema, size_t schema_len,
                                      uint8_t** report, size_t* report_len);
uint8_t* vlx_json_schema_validate(const VlxValidator* validator, const uint8_t* instance,
                                  size_t instance_len, size_t* out_len,
                                  bool (*keep_going)(void*, size_t), void* ctx);
void vlx_json_schema_validator_free(VlxValidator* validator);
}

namespace virelantix::opawasm::builtins::impls::json {
namespace {

using nlohmann::json;

// An operand as the reference loads it: a string must hold JSON text, an
// object or array is the value itself; anything else is refused.
Result<json> load_operand(const json& v) {
  if (v.is_string()) {
    auto parsed = json_io::parse(v.get_ref<const std::string&>());
    if (!parsed) return fail("invalid JSON string");
    return std::move(*parsed);
  }
  if (v.is_object() || v.is_array()) return v;
  return fail("wrong type, expected string or object");
}

bool has_boolean_exclusive_limit(const json& schema, int depth = 0) {
  if (depth > json_io::kMaxDepth) return false;
  if (schema.is_object()) {
    for (const char* key : {"exclusiveMinimum", "exclusiveMaximum"}) {
      auto it = schema.find(key);
      if (it != schema.end() && it->is_boolean()) return true;
    }
  }
  if (schema.is_object() || schema.is_array())
    for (const auto& e : schema)
      if (has_boolean_exclusive_limit(e, depth + 1)) return true;
  return false;
}

// The draft that "$schema" names (with or without the empty fragment): 4, 6
// or 7, or 0 for none of them.
int named_draft(const json& schema) {
  if (!schema.is_object()) return 0;
  auto it = schema.find("$schema");
  if (it == schema.end() || !it->is_string()) return 0;
  std::string url = it->get<std::string>();
  if (!url.empty() && url.back() == '#') url.pop_back();
  if (url == "http://json-schema.org/draft-04/schema") return 4;
  if (url == "http://json-schema.org/draft-06/schema") return 6;
  if (url == "http://json-schema.org/draft-07/schema") return 7;
  return 0;
}

// The draft the crate applies: the named one; otherwise the reference mixes
// the drafts' keywords, which draft 7 matches but for the boolean limits of
// draft 4.
int draft_of(const json& schema) {
  if (int named = named_draft(schema)) return named;
  return has_boolean_exclusive_limit(schema) ? 4 : 7;
}

struct TextDeleter {
  size_t len;
  void operator()(uint8_t* p) const { vlx_json_schema_free(p, len); }
};

// The validator's watch over a validation: each step is one unit of work,
// each error kept its bytes.
bool keep_going(void*, size_t bytes) noexcept {
  try {
    return (bytes == 0 ? work::step() : work::take(bytes)).has_value();
  } catch (...) {
    return false;
  }
}

// A report text of the crate, read and given back; a watched run that was
// stopped fails with the budget's own error.
Result<json> read_report(uint8_t* out, size_t len) {
  std::unique_ptr<uint8_t, TextDeleter> owned(out, TextDeleter{len});
  // The report read as a value takes a few times its text.
  VLX_TRY(work::take(2 * len));
  auto report = json_io::parse(std::string_view(reinterpret_cast<const char*>(out), len));
  if (!report) return fail("the JSON Schema validator gave an unreadable report");
  if (report->contains("stopped")) {
    VLX_TRY(work::take(0));
    return fail("the JSON Schema validator stopped");
  }
  return std::move(*report);
}

// The crate's report (see json_schema.rs) for `schema`, and `instance` when
// given.
Result<json> run_validator(int draft, const json& schema, const json* instance) {
  // Numbers beyond 64 bits go to the validator with their digits.
  VLX_ASSIGN_OR_RETURN(const std::string schema_text, json_io::dump(schema));
  std::string instance_text;
  if (instance) {
    VLX_ASSIGN_OR_RETURN(instance_text, json_io::dump(*instance));
  }
  size_t len = 0;
  uint8_t* out = vlx_json_schema_check(
      draft, reinterpret_cast<const uint8_t*>(schema_text.data()), schema_text.size(),
      instance ? reinterpret_cast<const uint8_t*>(instance_text.data()) : nullptr,
      instance_text.size(), &len);
  if (out == nullptr) return fail("the JSON Schema validator failed");
  return read_report(out, len);
}

// --- wording --------------------------------------------------------------

// A JSON pointer's segments, unescaped.
std::vector<std::string> pointer_segments(const std::string& pointer) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < pointer.size()) {
    if (pointer[i] != '/') break;
    const size_t next = pointer.find('/', i + 1);
    std::string seg =
        pointer.substr(i + 1, next == std::string::npos ? std::string::npos : next - i - 1);
    std::string unescaped;
    for (size_t k = 0; k < seg.size(); ++k) {
      if (seg[k] == '~' && k + 1 < seg.size() && (seg[k + 1] == '0' || seg[k + 1] == '1')) {
        unescaped += seg[k + 1] == '0' ? '~' : '/';
        ++k;
      } else {
        unescaped += seg[k];
      }
    }
    out.push_back(std::move(unescaped));
    if (next == std::string::npos) break;
    i = next;
  }
  return out;
}

// "(Root)" for the document, else its member names and indexes joined by ".".
std::string field_of(const std::string& instance_path) {
  const auto segs = pointer_segments(instance_path);
  if (segs.empty()) return "(Root)";
  std::string out;
  for (const auto& s : segs) out += (out.empty() ? "" : ".") + s;
  return out;
}

// The value that `pointer` names inside `doc`, or null.
const json* at_pointer(const json& doc, const std::string& pointer) {
  const json* cur = &doc;
  for (const auto& seg : pointer_segments(pointer)) {
    if (cur->is_object()) {
      auto it = cur->find(seg);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (cur->is_array()) {
      size_t idx = 0;
      if (seg.empty() || seg.size() > 9) return nullptr;
      for (char c : seg) {
        if (c < '0' || c > '9') return nullptr;
        idx = idx * 10 + static_cast<size_t>(c - '0');
      }
      if (idx >= cur->size()) return nullptr;
      cur = &(*cur)[idx];
    } else {
      return nullptr;
    }
  }
  return cur;
}

bool is_integral(const json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return true;
  if (!v.is_number_float()) return false;
  const double d = v.get<double>();
  return std::isfinite(d) && std::floor(d) == d;
}

// The reference's name for an instance's kind ("integer" for whole numbers).
std::string kind_of(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return is_integral(v) ? "integer" : "number";
  }
}

// A limit as the reference prints it: integers in full, other numbers with
// ten significant digits.
std::string number_text(const json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (!v.is_number()) return v.dump();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.10g", v.get<double>());
  return buf;
}

// A value written by the reference's encoder: compact, keys sorted, the
// HTML characters escaped.
std::string encoded(const json& v) {
  std::string text = v.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string out;
  for (char c : text) {
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else
      out += c;
  }
  return out;
}

struct Finding {
  std::string type, field, desc;
};

json finding_json(const Finding& f) {
  return json{
      {"desc", f.desc}, {"error", f.field + ": " + f.desc}, {"field", f.field}, {"type", f.type}};
}

// Where the reference reports a keyword's finding among those for one value:
// the type first, then the combinators, then the keywords of the value's
// kind and the common ones, in the order its validator checks them (for a
// string the common keywords come before the string ones).
int keyword_rank(const std::string& keyword) {
  static const std::pair<const char*, int> kRanks[] = {
      {"type", 0},
      {"anyOf", 1},
      {"oneOf", 2},
      {"allOf", 3},
      {"not", 4},
      {"if", 6},
      {"then", 6},
      {"else", 6},
      {"dependencies", 5},
      {"multipleOf", 10},
      {"maximum", 11},
      {"exclusiveMaximum", 11},
      {"minimum", 12},
      {"exclusiveMinimum", 12},
      {"additionalItems", 30},
      {"minItems", 31},
      {"maxItems", 32},
      {"uniqueItems", 33},
      {"contains", 34},
      {"minProperties", 40},
      {"maxProperties", 41},
      {"required", 42},
      {"additionalProperties", 43},
      {"propertyNames", 44},
      {"const", 50},
      {"enum", 51},
      {"format", 52},
      {"minLength", 60},
      {"maxLength", 61},
      {"pattern", 62},
  };
  for (const auto& [k, r] : kRanks)
    if (keyword == k) return r;
  return 70;
}

// What a finding's keyword path says about where it stands: the keyword
// that led to it at each value along the way (the first keyword below the
// schema object applied to that value), and the allOf, then and else
// keywords it passed, each with the value it applied to (counted in
// segments of the instance path).
struct KeywordWalk {
  std::vector<std::string> first_keyword;  // by instance depth
  struct Passed {
    std::string keyword;
    std::string schema_path;  // up to and including the keyword
    size_t depth;
  };
  std::vector<Passed> passed;
};

bool is_index(const std::string& s) {
  return !s.empty() && s.size() <= 9 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

KeywordWalk walk_keywords(const std::string& schema_path) {
  const auto segs = pointer_segments(schema_path);
  KeywordWalk w;
  size_t depth = 0;
  std::string prefix;
  for (size_t i = 0; i < segs.size();) {
    const std::string& kw = segs[i];
    if (w.first_keyword.size() <= depth) w.first_keyword.resize(depth + 1);
    if (w.first_keyword[depth].empty()) w.first_keyword[depth] = kw;
    prefix += "/" + kw;
    const bool last = i + 1 == segs.size();
    if (kw == "allOf" || kw == "then" || kw == "else") w.passed.push_back({kw, prefix, depth});
    if (last) break;
    if (kw == "properties" || kw == "patternProperties") {
      prefix += "/" + segs[i + 1];
      i += 2;
      ++depth;
    } else if (kw == "additionalProperties" || kw == "additionalItems" || kw == "contains") {
      i += 1;
      ++depth;
    } else if (kw == "items") {
      i += 1;
      if (i < segs.size() && is_index(segs[i])) prefix += "/" + segs[i++];
      ++depth;
    } else if (kw == "allOf" || kw == "anyOf" || kw == "oneOf" || kw == "dependencies" ||
               kw == "definitions") {
      prefix += "/" + segs[i + 1];
      i += 2;
    } else {
      i += 1;  // not, if, then, else, $ref, propertyNames: the same value
    }
  }
  return w;
}

class Wording {
 public:
  Wording(const json& schema, const json& instance) : schema_(schema), instance_(instance) {}

  // The reference stops at a value whose type the schema refuses: nothing
  // else that schema object (or any schema below it) says about that value
  // or its members is reported. The crate reports them all, so they are
  // dropped here. The rest is put in the reference's order, with the
  // summaries it adds for a failed allOf and for then/else.
  void add_all(const json& errors) {
    std::vector<std::pair<std::string, std::string>> refused;  // (instance, schema object)
    for (const auto& e : errors) {
      if (e.value("keyword", "") != "type") continue;
      const std::string sp = e.value("schema_path", "");
      refused.emplace_back(e.value("instance_path", ""), sp.substr(0, sp.rfind('/')));
    }
    auto under = [](const std::string& path, const std::string& base) {
      return path.size() >= base.size() && path.compare(0, base.size(), base) == 0 &&
             (path.size() == base.size() || path[base.size()] == '/');
    };
    std::vector<Entry> entries;
    std::set<std::pair<std::string, std::string>> summarised;
    for (const auto& e : errors) {
      // Stops early once the call's budget has run out (the caller checks).
      if (!work::step(1 + refused.size())) return;
      const std::string ip = e.value("instance_path", "");
      const std::string sp = e.value("schema_path", "");
      bool hidden = false;
      if (e.value("keyword", "") != "type")
        for (const auto& [rip, rsp] : refused)
          if (under(ip, rip) && under(sp, rsp)) hidden = true;
      if (hidden) continue;
      const auto segs = pointer_segments(ip);
      const KeywordWalk walk = walk_keywords(sp);
      const std::string& first =
          walk.first_keyword.size() > segs.size() ? walk.first_keyword[segs.size()] : std::string();
      entries.push_back(
          {order_key(segs, first.empty() ? e.value("keyword", "") : first, 1), &e, {}});
      for (const auto& passed : walk.passed) {
        if (passed.depth > segs.size()) continue;
        std::vector<std::string> owner(segs.begin(), segs.begin() + passed.depth);
        std::string owner_path;
        for (const auto& o : owner) owner_path += "/" + o;
        if (!summarised.insert({passed.schema_path, owner_path}).second) continue;
        Finding f;
        f.field = field_of(owner_path);
        if (passed.keyword == "allOf") {
          f.type = "number_all_of";
          f.desc = "Must validate all the schemas (allOf)";
        } else if (passed.keyword == "then") {
          f.type = "condition_then";
          f.desc = "Must validate \"then\" as \"if\" was valid";
        } else {
          f.type = "condition_else";
          f.desc = "Must validate \"else\" as \"if\" was not valid";
        }
        // A failed allOf is summed up after its findings, then and else
        // before theirs.
        entries.push_back(
            {order_key(owner, walk.first_keyword[passed.depth], passed.keyword == "allOf" ? 2 : 0),
             nullptr, std::move(f)});
      }
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& x, const Entry& y) { return x.key < y.key; });
    for (auto& entry : entries) {
      if (entry.error)
        add(*entry.error);
      else
        findings_.push_back(std::move(entry.summary));
    }
  }

  json take() {
    json out = json::array();
    for (const auto& f : findings_) out.push_back(finding_json(f));
    return out;
  }

 private:
  void push(std::string type, const json& e, std::string desc) {
    findings_.push_back(
        Finding{std::move(type), field_of(e.value("instance_path", "")), std::move(desc)});
  }

  // The "type" value of the schema object that holds the failing keyword.
  std::string expected_types(const json& e) {
    const json* t = at_pointer(schema_, e.value("schema_path", ""));
    if (t && t->is_string()) return t->get<std::string>();
    if (t && t->is_array()) {
      std::string out = "[";
      for (size_t i = 0; i < t->size(); ++i) {
        if (i > 0) out += ",";
        out += (*t)[i].is_string() ? (*t)[i].get<std::string>() : (*t)[i].dump();
      }
      return out + "]";
    }
    std::string out;
    for (const auto& n : e.value("types", json::array())) {
      if (!out.empty()) out += ',';
      out += n.get<std::string>();
    }
    return e.value("types", json::array()).size() > 1 ? "[" + out + "]" : out;
  }

  // The branch that came closest stands for "the one meant": the reference
  // scores branches by how much of them held, which a branch whose type
  // refuses the value itself loses at once. Here: a branch without such a
  // refusal before one with it, then the one with fewer findings, then the
  // first.
  void add_best_branch(const json& e) {
    const std::string at = e.value("instance_path", "");
    auto cost = [&](const json& branch) {
      size_t refused = 0;
      for (const auto& f : branch)
        if (f.value("keyword", "") == "type" && f.value("instance_path", "") == at) refused = 1;
      return std::make_pair(refused, branch.size());
    };
    const json context = e.value("context", json::array());
    const json* best = nullptr;
    for (const auto& branch : context)
      if (best == nullptr || cost(branch) < cost(*best)) best = &branch;
    if (best) add_all(*best);
  }

  void add(const json& e) {
    const std::string keyword = e.value("keyword", "");
    if (add_value_finding(keyword, e) || add_branch_finding(keyword, e) ||
        add_container_finding(keyword, e) || add_bound_finding(keyword, e))
      return;
    push("internal", e, "Internal Error " + e.value("message", ""));
  }

  // Type, presence, fixed values, pattern and format; false for another keyword.
  bool add_value_finding(const std::string& keyword, const json& e) {
    if (keyword == "type") {
      push("invalid_type", e,
           "Invalid type. Expected: " + expected_types(e) +
               ", given: " + kind_of(e.value("instance", json())));
    } else if (keyword == "required") {
      add_required(e);
    } else if (keyword == "const") {
      push("const", e,
           field_of(e.value("instance_path", "")) +
               " does not match: " + encoded(e.value("expected", json())));
    } else if (keyword == "enum") {
      std::string allowed;
      for (const auto& o : e.value("options", json::array()))
        allowed += (allowed.empty() ? "" : ", ") + encoded(o);
      push("enum", e,
           field_of(e.value("instance_path", "")) + " must be one of the following: " + allowed);
    } else if (keyword == "pattern") {
      push("pattern", e, "Does not match pattern '" + e.value("pattern", "") + "'");
    } else if (keyword == "format") {
      push("format", e, "Does not match format '" + e.value("format", "") + "'");
    } else if (keyword == "falseSchema") {
      push("false", e, "False always fails validation");
    } else {
      return false;
    }
    return true;
  }

  void add_required(const json& e) {
    const json p = e.value("property", json());
    const std::string name = p.is_string() ? p.get<std::string>() : p.dump();
    // The crate checks a list under "dependencies" as "required" at the
    // "dependencies" keyword itself; the reference calls that a missing
    // dependency.
    const std::string sp = e.value("schema_path", "");
    constexpr std::string_view kDependencies = "/dependencies";
    if (sp.size() >= kDependencies.size() &&
        sp.compare(sp.size() - kDependencies.size(), kDependencies.size(), kDependencies) == 0)
      push("missing_dependency", e, "Has a dependency on " + name);
    else
      push("required", e, name + " is required");
  }

  // "anyOf", "oneOf" and "not"; false for another keyword.
  bool add_branch_finding(const std::string& keyword, const json& e) {
    if (keyword == "anyOf") {
      push("number_any_of", e, "Must validate at least one schema (anyOf)");
      add_best_branch(e);
    } else if (keyword == "oneOf") {
      push("number_one_of", e, "Must validate one and only one schema (oneOf)");
      // Only when no branch held are the nearest branch's findings shown.
      bool none_valid = true;
      for (const auto& branch : e.value("context", json::array()))
        if (branch.empty()) none_valid = false;
      if (none_valid) add_best_branch(e);
    } else if (keyword == "not") {
      push("number_not", e, "Must not validate the schema (not)");
    } else {
      return false;
    }
    return true;
  }

  // The items of an array and the members of an object; false for another
  // keyword.
  bool add_container_finding(const std::string& keyword, const json& e) {
    if (keyword == "additionalItems") {
      push("array_no_additional_items", e, "No additional items allowed on array");
    } else if (keyword == "minItems") {
      push("array_min_items", e,
           "Array must have at least " + number_text(e.value("limit", json())) + " items");
    } else if (keyword == "maxItems") {
      push("array_max_items", e,
           "Array must have at most " + number_text(e.value("limit", json())) + " items");
    } else if (keyword == "uniqueItems") {
      add_unique(e, e.value("instance", json()));
    } else if (keyword == "contains") {
      push("contains", e, "At least one of the items must match");
    } else if (keyword == "minProperties") {
      push("array_min_properties", e,
           "Must have at least " + number_text(e.value("limit", json())) + " properties");
    } else if (keyword == "maxProperties") {
      push("array_max_properties", e,
           "Must have at most " + number_text(e.value("limit", json())) + " properties");
    } else if (keyword == "additionalProperties") {
      for (const auto& p : e.value("unexpected", json::array()))
        push("additional_property_not_allowed", e,
             "Additional property " + p.get<std::string>() + " is not allowed");
    } else if (keyword == "propertyNames") {
      add_property_name(e);
    } else {
      return false;
    }
    return true;
  }

  void add_property_name(const json& e) {
    const json inner = e.value("error", json::object());
    const json name = inner.value("instance", json());
    push("invalid_property_name", e,
         "Property name of \"" + (name.is_string() ? name.get<std::string>() : name.dump()) +
             "\" does not match");
    // The name's own finding follows, at the object.
    json at_object = inner;
    at_object["instance_path"] = e.value("instance_path", "");
    add(at_object);
  }

  // Bounds on a string's length or a number; false for another keyword.
  bool add_bound_finding(const std::string& keyword, const json& e) {
    if (keyword == "minLength") {
      push("string_gte", e,
           "String length must be greater than or equal to " +
               number_text(e.value("limit", json())));
    } else if (keyword == "maxLength") {
      push("string_lte", e,
           "String length must be less than or equal to " + number_text(e.value("limit", json())));
    } else if (keyword == "multipleOf") {
      push("multiple_of", e,
           "Must be a multiple of " + number_text(e.value("multiple_of", json())));
    } else if (keyword == "minimum") {
      push("number_gte", e,
           "Must be greater than or equal to " + number_text(e.value("limit", json())));
    } else if (keyword == "exclusiveMinimum") {
      push("number_gt", e, "Must be greater than " + number_text(e.value("limit", json())));
    } else if (keyword == "maximum") {
      push("number_lte", e,
           "Must be less than or equal to " + number_text(e.value("limit", json())));
    } else if (keyword == "exclusiveMaximum") {
      push("number_lt", e, "Must be less than " + number_text(e.value("limit", json())));
    } else {
      return false;
    }
    return true;
  }

  // The first pair of equal items, by the later item's position.
  void add_unique(const json& e, const json& items) {
    if (!items.is_array()) return;
    for (size_t j = 1; j < items.size(); ++j)
      for (size_t i = 0; i < j; ++i)
        if (items[i] == items[j]) {
          push("unique", e,
               "array items[" + std::to_string(i) + "," + std::to_string(j) + "] must be unique");
          return;
        }
  }

  // Where the reference's walk reaches a finding: through each value from
  // the document down (an array's items are visited before the array's own
  // keywords, an object's members after all of the object's), then by the
  // keyword that led to it at its value, then `step` (0: before the
  // keyword's own findings, 1: among them, 2: after them).
  using OrderKey = std::vector<std::tuple<int, int, uint64_t, std::string>>;

  OrderKey order_key(const std::vector<std::string>& segs, const std::string& keyword,
                     int step) const {
    OrderKey key;
    std::string prefix;
    for (const auto& seg : segs) {
      const json* node = at_pointer(instance_, prefix);
      const bool array = node != nullptr && node->is_array();
      key.emplace_back(array ? 25 : 100, 0, array && is_index(seg) ? std::stoull(seg) : 0,
                       array ? std::string() : seg);
      prefix += "/" + seg;
    }
    key.emplace_back(keyword_rank(keyword), step, 0, std::string());
    return key;
  }

  struct Entry {
    OrderKey key;
    const json* error;  // a crate finding, or null for a summary
    Finding summary;
  };

  const json& schema_;
  const json& instance_;
  std::vector<Finding> findings_;
};

// A schema the crate refused, in the reference's words where the reference
// has words for that fault, else the crate's own.
std::string schema_error_text(const json& e, const json& schema) {
  const std::string path = e.value("instance_path", "");
  const auto segs = pointer_segments(path);
  std::string key = segs.empty() ? "" : segs.back();
  std::string owner = path;
  if (segs.size() >= 2 && segs[segs.size() - 2] == "type") {
    key = "type";
    owner = path.substr(0, path.rfind('/'));
  }
  const json* value = at_pointer(schema, owner);
  if (value != nullptr) {
    if (key == "type") {
      std::vector<const json*> names;
      if (value->is_array())
        for (const auto& n : *value) names.push_back(&n);
      else
        names.push_back(value);
      std::set<std::string> seen;
      for (const json* n : names) {
        if (!n->is_string()) continue;
        const std::string name = n->get<std::string>();
        static const std::set<std::string> kTypes = {"array",  "boolean", "integer", "null",
                                                     "number", "object",  "string"};
        if (kTypes.count(name) == 0)
          return "has a primitive type that is NOT VALID -- given: /" + name +
                 "/ Expected valid values are:[array boolean integer number null object string]";
        if (!seen.insert(name).second) return name + " type is duplicated";
      }
    }
    for (const char* k :
         {"minLength", "maxLength", "minItems", "maxItems", "minProperties", "maxProperties"}) {
      if (key != k) continue;
      if (!value->is_number() || !is_integral(*value)) return key + " must be of an integer";
      return key + " must be greater than or equal to 0";
    }
    if ((key == "minimum" || key == "maximum") && !value->is_number())
      return key + " must be of a number";
    if (key == "multipleOf")
      return value->is_number() ? "multipleOf must be strictly greater than 0"
                                : "Invalid type. Expected: number, given: multipleOf";
    if (key == "pattern" && value->is_string()) return "pattern must be a valid regex";
    if (key == "properties" && !value->is_object()) return "properties must be of type object";
  }
  // A reference into the schema that leads nowhere, in the reference's words
  // (which name the last member it looked for).
  const std::string message = e.value("message", std::string("invalid schema"));
  const std::string kMissing = "Pointer '";
  if (message.rfind(kMissing, 0) == 0 && message.size() > kMissing.size() + 16 &&
      message.compare(message.size() - 16, 16, "' does not exist") == 0) {
    const auto segs =
        pointer_segments(message.substr(kMissing.size(), message.size() - kMissing.size() - 16));
    if (!segs.empty()) return "Object has no key '" + segs.back() + "'";
  }
  return message;
}

// --- the reference's checks of a schema's structure --------------------------
//
// The reference compiles a schema by reading each keyword in a fixed order
// and stops at the first malformed one, with its own words. The crate checks
// a schema against the draft's meta-schema instead, and lets some things
// through that the reference refuses (a minimum above its maximum). So the
// reference's reading is repeated here, first; the crate's own refusal only
// counts for what this leaves open (references, patterns).
class StructureCheck {
 public:
  explicit StructureCheck(int draft) : draft_(draft) {}

  std::optional<std::string> schema(const json& m, int depth = 0) {
    if (depth > json_io::kMaxDepth || m.is_boolean()) return std::nullopt;
    if (!m.is_object()) return "Expected: Valid Schema, given: Invalid JSON";
    auto has = [&](const char* k) { return m.find(k) != m.end(); };
    auto at = [&](const char* k) -> const json& { return *m.find(k); };

    if (auto p = identity_keywords(m, depth)) return p;
    if (has("$ref")) {
      if (!at("$ref").is_string()) return invalid("string", "$ref");
      return std::nullopt;  // the reference reads nothing else beside a reference
    }
    if (has("type"))
      if (auto p = types(at("type"))) return p;
    if (auto p = object_keywords(m, depth)) return p;
    if (auto p = item_keywords(m, depth)) return p;
    if (auto p = value_keywords(m, depth)) return p;
    return combinator_keywords(m, depth);
  }

 private:
  // The schema's id, its definitions, title and description.
  std::optional<std::string> identity_keywords(const json& m, int depth) {
    auto has = [&](const char* k) { return m.find(k) != m.end(); };
    auto at = [&](const char* k) -> const json& { return *m.find(k); };
    const char* id_key = draft_ == 4 || (draft_ == 0 && has("id")) ? "id" : "$id";
    if (has(id_key) && !at(id_key).is_string()) return invalid("string", id_key);
    if (has("definitions")) {
      if (!at("definitions").is_object()) return invalid("Array Of Schemas", "definitions");
      for (const auto& d : at("definitions")) {
        if (!is_schema(d)) return invalid("Array Of Schemas", "definitions");
        if (auto p = schema(d, depth + 1)) return p;
      }
    }
    for (const char* k : {"title", "description"})
      if (has(k) && !at(k).is_string()) return invalid("string", k);
    return std::nullopt;
  }

  // Properties, their names and the dependencies between them.
  std::optional<std::string> object_keywords(const json& m, int depth) {
    auto has = [&](const char* k) { return m.find(k) != m.end(); };
    auto at = [&](const char* k) -> const json& { return *m.find(k); };
    auto sub = [&](const json& v) { return schema(v, depth + 1); };
    if (has("properties")) {
      if (!at("properties").is_object()) return "Properties must be of type object";
      for (const auto& v : at("properties"))
        if (auto p = sub(v)) return p;
    }
    if (has("additionalProperties")) {
      if (!is_schema(at("additionalProperties")))
        return invalid("boolean/Valid Schema", "additionalProperties");
      if (auto p = sub(at("additionalProperties"))) return p;
    }
    if (has("patternProperties")) {
      if (!at("patternProperties").is_object()) return invalid("Valid Schema", "patternProperties");
      for (const auto& v : at("patternProperties"))
        if (auto p = sub(v)) return p;
    }
    if (has("propertyNames") && draft_ != 4) {
      if (!is_schema(at("propertyNames"))) return invalid("Valid Schema", "patternProperties");
      if (auto p = sub(at("propertyNames"))) return p;
    }
    if (has("dependencies")) {
      if (!at("dependencies").is_object()) return "dependencies must be of type object";
      for (const auto& v : at("dependencies")) {
        if (v.is_array()) {
          for (const auto& e : v)
            if (!e.is_string()) return "Dependency must be of type Schema Or Array Of Strings";
        } else if (is_schema(v)) {
          if (auto p = sub(v)) return p;
        } else {
          return "Dependency must be of type Schema Or Array Of Strings";
        }
      }
    }
    return std::nullopt;
  }

  // "items" and "additionalItems".
  std::optional<std::string> item_keywords(const json& m, int depth) {
    auto has = [&](const char* k) { return m.find(k) != m.end(); };
    auto at = [&](const char* k) -> const json& { return *m.find(k); };
    if (has("items")) {
      const json& v = at("items");
      if (!v.is_array() && !is_schema(v)) return invalid("Valid Schema/Array Of Schemas", "items");
      for (const auto& e : v.is_array() ? v : json::array({v})) {
        if (!is_schema(e)) return invalid("Valid Schema/Array Of Schemas", "items");
        if (auto p = schema(e, depth + 1)) return p;
      }
    }
    if (has("additionalItems")) {
      if (!is_schema(at("additionalItems")))
        return invalid("boolean/Valid Schema", "additionalItems");
      if (auto p = schema(at("additionalItems"), depth + 1)) return p;
    }
    return std::nullopt;
  }

  // The checks on values: bounds, counts, pattern and format, required
  // members, uniqueness, "contains" and "enum", in the reference's order.
  std::optional<std::string> value_keywords(const json& m, int depth) {
    auto has = [&](const char* k) { return m.find(k) != m.end(); };
    auto at = [&](const char* k) -> const json& { return *m.find(k); };
    if (has("multipleOf")) {
      if (!at("multipleOf").is_number()) return invalid("Number", "multipleOf");
      if (at("multipleOf").get<double>() <= 0) return "multipleOf must be strictly greater than 0";
    }
    if (auto p = limit(m, "minimum", "exclusiveMinimum")) return p;
    if (auto p = limit(m, "maximum", "exclusiveMaximum")) return p;
    if (auto p = counts(m, "minLength", "maxLength")) return p;
    for (const char* k : {"pattern", "format"})
      if (has(k) && !at(k).is_string()) return invalid("string", k);
    if (auto p = counts(m, "minProperties", "maxProperties")) return p;
    if (has("required")) {
      if (!at("required").is_array()) return "required must be of an array";
      std::set<std::string> seen;
      for (const auto& r : at("required")) {
        if (!r.is_string()) return invalid("string", "required");
        if (!seen.insert(r.get<std::string>()).second) return "required items must be unique";
      }
    }
    if (auto p = counts(m, "minItems", "maxItems", false)) return p;
    if (has("uniqueItems") && !at("uniqueItems").is_boolean())
      return "uniqueItems must be of a boolean";
    if (has("contains") && draft_ != 4)
      if (auto p = schema(at("contains"), depth + 1)) return p;
    if (has("enum")) {
      if (!at("enum").is_array()) return "enum must be of an array";
      std::set<std::string> seen;
      for (const auto& e : at("enum"))
        if (!seen.insert(e.dump()).second) return "enum items must be unique";
    }
    return std::nullopt;
  }

  // "oneOf", "anyOf", "allOf", "not", and (after draft 6) "if", "then", "else".
  std::optional<std::string> combinator_keywords(const json& m, int depth) {
    auto has = [&](const char* k) { return m.find(k) != m.end(); };
    auto at = [&](const char* k) -> const json& { return *m.find(k); };
    auto sub = [&](const json& v) { return schema(v, depth + 1); };
    for (const char* k : {"oneOf", "anyOf", "allOf"}) {
      if (!has(k)) continue;
      if (!at(k).is_array()) return std::string(k) + " must be of an array";
      for (const auto& e : at(k))
        if (auto p = sub(e)) return p;
    }
    if (has("not")) {
      if (!is_schema(at("not"))) return "not must be of an object";
      if (auto p = sub(at("not"))) return p;
    }
    if (draft_ != 4 && draft_ != 6) {
      for (const char* k : {"if", "then", "else"}) {
        if (!has(k)) continue;
        if (!is_schema(at(k))) return std::string(k) + " must be of an object";
        if (auto p = sub(at(k))) return p;
      }
    }
    return std::nullopt;
  }

  static bool is_schema(const json& v) { return v.is_object() || v.is_boolean(); }

  static std::string invalid(const std::string& expected, const std::string& given) {
    return "Invalid type. Expected: " + expected + ", given: " + given;
  }

  static std::optional<std::string> types(const json& t) {
    std::vector<const json*> names;
    if (t.is_string()) {
      names.push_back(&t);
    } else if (t.is_array()) {
      for (const auto& n : t) {
        if (!n.is_string()) return invalid("type", "string/Array Of Strings");
        names.push_back(&n);
      }
    } else {
      return invalid("type", "string/Array Of Strings");
    }
    static const std::set<std::string> kTypes = {"array",  "boolean", "integer", "null",
                                                 "number", "object",  "string"};
    std::set<std::string> seen;
    for (const json* n : names) {
      const std::string name = n->get<std::string>();
      if (kTypes.count(name) == 0)
        return "has a primitive type that is NOT VALID -- given: /" + name +
               "/ Expected valid values are:[array boolean integer number null object string]";
      if (!seen.insert(name).second) return name + " type is duplicated";
    }
    return std::nullopt;
  }

  // A numeric limit and its exclusive form: a boolean beside the limit in
  // draft 4 (and in the mix, when it is a boolean), a number otherwise.
  std::optional<std::string> limit(const json& m, const char* bound, const char* exclusive) const {
    auto b = m.find(bound);
    if (b != m.end() && !b->is_number()) return std::string(bound) + " must be of a Number";
    auto e = m.find(exclusive);
    if (e == m.end()) return std::nullopt;
    if (draft_ == 4 || (draft_ == 0 && e->is_boolean())) {
      if (!e->is_boolean()) return invalid("boolean", exclusive);
      if (b == m.end()) return std::string(exclusive) + " cannot be used without " + bound;
    } else if (!e->is_number()) {
      return invalid(draft_ == 0 ? "boolean/number" : "number", exclusive);
    }
    return std::nullopt;
  }

  // A pair of counts: each a non-negative integer and, when `ordered`, the
  // first not above the second (the reference does not compare minItems with
  // maxItems).
  static std::optional<std::string> counts(const json& m, const char* lo, const char* hi,
                                           bool ordered = true) {
    std::optional<uint64_t> values[2];
    const char* keys[2] = {lo, hi};
    for (int i = 0; i < 2; ++i) {
      auto it = m.find(keys[i]);
      if (it == m.end()) continue;
      if (it->is_number_unsigned()) {
        values[i] = it->get<uint64_t>();
      } else if (it->is_number_integer()) {
        return std::string(keys[i]) + " must be greater than or equal to 0";
      } else {
        return std::string(keys[i]) + " must be of an integer";
      }
    }
    if (ordered && values[0] && values[1] && *values[0] > *values[1])
      return std::string(lo) + " cannot be greater than " + hi;
    return std::nullopt;
  }

  int draft_;  // 4, 6, 7, or 0 for the reference's mix of them
};

// Why the reference would not compile `schema`, before the crate is asked.
std::optional<std::string> structure_problem(const json& schema) {
  if (!schema.is_object() && !schema.is_boolean()) return "schema is invalid";
  if (schema.is_object()) {
    auto it = schema.find("$schema");
    if (it != schema.end() && !it->is_string()) return "$schema must be of type string";
  }
  return StructureCheck(named_draft(schema)).schema(schema);
}

// The verdict on a schema: nothing when it compiles, else the text.
Result<std::optional<std::string>> compile_problem(const json& schema) {
  if (auto p = structure_problem(schema)) return p;
  VLX_ASSIGN_OR_RETURN(json report, run_validator(draft_of(schema), schema, nullptr));
  if (auto it = report.find("schema_error"); it != report.end())
    return std::optional<std::string>(schema_error_text(*it, schema));
  return std::optional<std::string>();
}

// --- compiled schemas, kept for one evaluation ---------------------------------

struct ValidatorFree {
  void operator()(VlxValidator* v) const { vlx_json_schema_validator_free(v); }
};

// A schema as "json.match_schema" uses it: the loaded value (which the
// wording reads), and either why it does not compile or its validator.
struct CompiledSchema {
  json schema;
  std::optional<std::string> problem;
  std::unique_ptr<VlxValidator, ValidatorFree> validator;
};

// Schemas are kept, by their compact text, for the rest of the evaluation,
// so that a policy that checks many values against one schema compiles it
// (and its patterns) once. At most this many are kept, each at most this
// long; others are compiled for the one call.
constexpr size_t kMaxKeptSchemas = 32;
constexpr size_t kMaxKeptSchemaBytes = size_t{1} << 20;
constexpr std::string_view kCachePrefix = "json.match_schema\n";

Result<std::shared_ptr<const CompiledSchema>> compiled_schema(ObjectCache* cache, json schema) {
  const std::string text = schema.dump();
  std::string key;
  if (cache != nullptr && text.size() <= kMaxKeptSchemaBytes) {
    key = std::string(kCachePrefix) + text;
    if (auto it = cache->find(key); it != cache->end())
      return std::static_pointer_cast<const CompiledSchema>(it->second);
  }
  auto c = std::make_shared<CompiledSchema>();
  c->problem = structure_problem(schema);
  if (!c->problem) {
    uint8_t* report = nullptr;
    size_t len = 0;
    VlxValidator* v =
        vlx_json_schema_compile(draft_of(schema), reinterpret_cast<const uint8_t*>(text.data()),
                                text.size(), &report, &len);
    if (v != nullptr) {
      c->validator.reset(v);
    } else {
      if (report == nullptr) return fail("the JSON Schema validator failed");
      VLX_ASSIGN_OR_RETURN(json refusal, read_report(report, len));
      c->problem = schema_error_text(refusal.value("schema_error", json::object()), schema);
    }
  }
  c->schema = std::move(schema);
  if (!key.empty()) {
    size_t kept = 0;
    for (const auto& [k, v] : *cache) kept += k.rfind(kCachePrefix, 0) == 0;
    if (kept < kMaxKeptSchemas) cache->emplace(std::move(key), c);
  }
  return std::shared_ptr<const CompiledSchema>(std::move(c));
}

}  // namespace

std::tuple<bool, nlohmann::json> verify_schema(nlohmann::json schema) {
  auto loaded = load_operand(schema);
  if (!loaded) return {false, "jsonschema: " + loaded.error().message()};
  auto problem = compile_problem(*loaded);
  if (!problem) return {false, "jsonschema: " + problem.error().message()};
  if (*problem) return {false, "jsonschema: " + **problem};
  return {true, nullptr};
}

Result<std::tuple<bool, nlohmann::json>> match_schema_cached(ObjectCache* cache,
                                                             nlohmann::json document,
                                                             nlohmann::json schema) {
  auto doc = load_operand(document);
  if (!doc) return fail("json.match_schema: " + doc.error().message());
  auto sch = load_operand(schema);
  if (!sch) return fail("json.match_schema: " + sch.error().message());
  auto compiled = compiled_schema(cache, std::move(*sch));
  if (!compiled) return fail("json.match_schema: " + compiled.error().message());
  const CompiledSchema& c = **compiled;
  if (c.problem) return fail("json.match_schema: " + *c.problem);
  const std::string instance_text = doc->dump();
  VLX_TRY(work::take(4 * instance_text.size()));
  size_t len = 0;
  uint8_t* out = vlx_json_schema_validate(c.validator.get(),
                                          reinterpret_cast<const uint8_t*>(instance_text.data()),
                                          instance_text.size(), &len, keep_going, nullptr);
  if (out == nullptr) return fail("json.match_schema: the JSON Schema validator failed");
  auto report = read_report(out, len);
  if (!report) return fail("json.match_schema: " + report.error().message());
  // The crate's reader refused the document.
  if (auto it = report->find("instance_error"); it != report->end())
    return fail("json.match_schema: " + it->get<std::string>());
  Wording wording(c.schema, *doc);
  wording.add_all(report->value("errors", json::array()));
  VLX_TRY(work::take(0));
  const bool valid = report->value("errors", json::array()).empty();
  return std::make_tuple(valid, wording.take());
}

}  // namespace virelantix::opawasm::builtins::impls::json
