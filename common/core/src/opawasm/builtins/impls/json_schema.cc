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
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/try.h"
#include "opawasm/builtins/impls/json.h"
#include "opawasm/builtins/json_io.h"

extern "C" {
uint8_t* vlx_json_schema_check(int32_t draft, const uint8_t* schema, size_t schema_len,
                               const uint8_t* instance, size_t instance_len, size_t* out_len);
void vlx_json_schema_free(uint8_t* ptr, size_t len);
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

// Draft 4, 6 or 7 as "$schema" names it (with or without the empty
// fragment); otherwise the reference mixes the drafts' keywords, which draft
// 7 matches but for the boolean limits of draft 4.
int draft_of(const json& schema) {
  if (schema.is_object()) {
    auto it = schema.find("$schema");
    if (it != schema.end() && it->is_string()) {
      std::string url = it->get<std::string>();
      if (!url.empty() && url.back() == '#') url.pop_back();
      if (url == "http://json-schema.org/draft-04/schema") return 4;
      if (url == "http://json-schema.org/draft-06/schema") return 6;
      if (url == "http://json-schema.org/draft-07/schema") return 7;
    }
  }
  return has_boolean_exclusive_limit(schema) ? 4 : 7;
}

struct TextDeleter {
  size_t len;
  void operator()(uint8_t* p) const { vlx_json_schema_free(p, len); }
};

// The crate's report (see json_schema.rs) for `schema`, and `instance` when
// given.
Result<json> run_validator(int draft, const json& schema, const json* instance) {
  const std::string schema_text = schema.dump();
  const std::string instance_text = instance ? instance->dump() : std::string();
  size_t len = 0;
  uint8_t* out = vlx_json_schema_check(
      draft, reinterpret_cast<const uint8_t*>(schema_text.data()), schema_text.size(),
      instance ? reinterpret_cast<const uint8_t*>(instance_text.data()) : nullptr,
      instance_text.size(), &len);
  if (out == nullptr) return fail("the JSON Schema validator failed");
  std::unique_ptr<uint8_t, TextDeleter> owned(out, TextDeleter{len});
  auto report = json_io::parse(std::string_view(reinterpret_cast<const char*>(out), len));
  if (!report) return fail("the JSON Schema validator gave an unreadable report");
  return std::move(*report);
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

// The crate's findings in the reference's order: a value before its members
// (members by name, which the reference leaves to chance), and one value's
// findings by keyword_rank.
json in_reference_order(const json& errors) {
  std::vector<std::pair<std::pair<std::vector<std::string>, int>, const json*>> keyed;
  for (const auto& e : errors)
    keyed.push_back(
        {{pointer_segments(e.value("instance_path", "")), keyword_rank(e.value("keyword", ""))},
         &e});
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  json out = json::array();
  for (const auto& k : keyed) out.push_back(*k.second);
  return out;
}

class Wording {
 public:
  Wording(const json& schema, const json& instance) : schema_(schema), instance_(instance) {}

  // The reference stops at a value whose type the schema refuses: nothing
  // else that schema object (or any schema below it) says about that value
  // or its members is reported. The crate reports them all, so they are
  // dropped here.
  void add_all(const json& unordered) {
    const json errors = in_reference_order(unordered);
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
    for (const auto& e : errors) {
      const std::string ip = e.value("instance_path", "");
      const std::string sp = e.value("schema_path", "");
      bool hidden = false;
      if (e.value("keyword", "") != "type")
        for (const auto& [rip, rsp] : refused)
          if (under(ip, rip) && under(sp, rsp)) hidden = true;
      if (!hidden) add(e);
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
    for (const auto& n : e.value("types", json::array()))
      out += (out.empty() ? "" : ",") + n.get<std::string>();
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
    const json instance = e.value("instance", json());
    if (keyword == "type") {
      push("invalid_type", e,
           "Invalid type. Expected: " + expected_types(e) + ", given: " + kind_of(instance));
    } else if (keyword == "required") {
      const json p = e.value("property", json());
      push("required", e, (p.is_string() ? p.get<std::string>() : p.dump()) + " is required");
    } else if (keyword == "anyOf") {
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
    } else if (keyword == "additionalItems") {
      push("array_no_additional_items", e, "No additional items allowed on array");
    } else if (keyword == "minItems") {
      push("array_min_items", e,
           "Array must have at least " + number_text(e.value("limit", json())) + " items");
    } else if (keyword == "maxItems") {
      push("array_max_items", e,
           "Array must have at most " + number_text(e.value("limit", json())) + " items");
    } else if (keyword == "uniqueItems") {
      add_unique(e, instance);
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
      const json inner = e.value("error", json::object());
      const json name = inner.value("instance", json());
      push("invalid_property_name", e,
           "Property name of \"" + (name.is_string() ? name.get<std::string>() : name.dump()) +
               "\" does not match");
    } else if (keyword == "minLength") {
      push("string_gte", e,
           "String length must be greater than or equal to " +
               number_text(e.value("limit", json())));
    } else if (keyword == "maxLength") {
      push("string_lte", e,
           "String length must be less than or equal to " + number_text(e.value("limit", json())));
    } else if (keyword == "pattern") {
      push("pattern", e, "Does not match pattern '" + e.value("pattern", "") + "'");
    } else if (keyword == "format") {
      push("format", e, "Does not match format '" + e.value("format", "") + "'");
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
    } else if (keyword == "falseSchema") {
      push("false", e, "False always fails validation");
    } else {
      push("internal", e, "Internal Error " + e.value("message", ""));
    }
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
  return e.value("message", std::string("invalid schema"));
}

// The crate's verdict on a schema: nothing when it compiles, else the text.
Result<std::optional<std::string>> compile_problem(const json& schema) {
  if (!schema.is_object() && !schema.is_boolean())
    return std::optional<std::string>("schema is invalid");
  VLX_ASSIGN_OR_RETURN(json report, run_validator(draft_of(schema), schema, nullptr));
  if (auto it = report.find("schema_error"); it != report.end())
    return std::optional<std::string>(schema_error_text(*it, schema));
  return std::optional<std::string>();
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

Result<std::tuple<bool, nlohmann::json>> match_schema(nlohmann::json document,
                                                      nlohmann::json schema) {
  auto doc = load_operand(document);
  if (!doc) return fail("json.match_schema: " + doc.error().message());
  auto sch = load_operand(schema);
  if (!sch) return fail("json.match_schema: " + sch.error().message());
  if (!sch->is_object() && !sch->is_boolean()) return fail("json.match_schema: schema is invalid");
  auto report = run_validator(draft_of(*sch), *sch, &*doc);
  if (!report) return fail("json.match_schema: " + report.error().message());
  if (auto it = report->find("schema_error"); it != report->end())
    return fail("json.match_schema: " + schema_error_text(*it, *sch));
  // The crate's reader refused the document (it nests more than 128 deep).
  if (auto it = report->find("instance_error"); it != report->end())
    return fail("json.match_schema: " + it->get<std::string>());
  Wording wording(*sch, *doc);
  wording.add_all(report->value("errors", json::array()));
  const bool valid = report->value("errors", json::array()).empty();
  return std::make_tuple(valid, wording.take());
}

}  // namespace virelantix::opawasm::builtins::impls::json
