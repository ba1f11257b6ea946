// "strings.render_template": Go's text/template, as OPA runs it: the
// template is parsed and executed over the variables decoded as Go's JSON
// decoder decodes them for OPA (objects are maps whose keys Go visits in
// sorted order, arrays are slices, numbers keep their text as json.Number,
// which Go counts as a string), then every "<no value>" in the output becomes
// "<undefined>".
//
// Supported: text and actions with trim markers ("{{- " and " -}}") and
// comments; pipelines of commands joined by "|", with field chains (.a.b),
// variables ($, $x, $x.a), parenthesised pipelines with field chains after
// them, literals (strings, raw strings, characters, numbers, true, false,
// nil); variable declaration and assignment; if / else if / else, range over
// arrays and maps (one or two variables, else, break, continue), with / else
// with, define, template and block; the functions and, or, not, len, index,
// slice, eq, ne, lt, le, gt, ge, print, println, printf, html, js, urlquery
// and call (which always fails: no value is a function).
//
// printf is Go's fmt.Sprintf over these values (GoPrinter): every verb, the
// flags "-+# 0", width, precision, "*" and argument indexes; a value of the
// wrong kind for its verb is written as Go writes it ("%!d(json.Number=5)").
// The output is valid UTF-8: where Go would hand on bytes that are not (a
// string sliced inside a character), its JSON writer's U+FFFD stands.
//
// Work is bounded: templates nest at most kMaxDepth deep (in the text and in
// calls of named templates), execution takes at most kMaxSteps steps, and the
// output may exceed the inputs by at most kMaxOutputBytes.
//
// The parts (strings_template_internal.h): the variables here, values,
// printf, lexing, parsing and execution each in a file of its own.

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_sax.h"
#include "base/try.h"
#include "base/utf8.h"
#include "opawasm/builtins/impls/strings.h"
#include "opawasm/builtins/impls/strings_template_internal.h"
#include "opawasm/builtins/json_io.h"
#include "opawasm/builtins/types.h"

namespace virelantix::opawasm::builtins::impls::strings::template_internal {

const Data* Data::member(std::string_view key) const {
  auto it = std::lower_bound(members.begin(), members.end(), key,
                             [](const Member& m, std::string_view k) { return m.first < k; });
  return it != members.end() && it->first == key ? &it->second : nullptr;
}

}  // namespace virelantix::opawasm::builtins::impls::strings::template_internal

namespace virelantix::opawasm::builtins::impls::strings {
namespace {

using template_internal::Data;
using template_internal::Member;

// SAX handler that builds Data, numbers kept as their text; nesting deeper
// than json_io::kMaxDepth stops the reader.
class DataBuilder : public base::json_sax::NumbersAsText {
 public:
  Data root;
  bool too_deep = false;

  bool Null() { return put(Data{}); }
  bool Bool(bool b) {
    Data d;
    d.kind = Data::Kind::kBool;
    d.b = b;
    return put(std::move(d));
  }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    Data d;
    d.kind = Data::Kind::kNumber;
    d.text.assign(s, n);
    return put(std::move(d));
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    Data d;
    d.kind = Data::Kind::kString;
    d.text.assign(s, n);
    return put(std::move(d));
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    keys_.back().assign(s, n);
    return true;
  }
  bool StartObject() { return open(Data::Kind::kObject); }
  bool StartArray() { return open(Data::Kind::kArray); }
  bool EndObject(rapidjson::SizeType) {
    Data& d = open_.back();
    // Sorted; of repeated keys the last counts, as in Go's decoder.
    const std::vector<size_t> kept = base::json_sax::members_in_key_order(
        d.members.size(), [&](size_t i) -> const std::string& { return d.members[i].first; });
    std::vector<Member> unique;
    unique.reserve(kept.size());
    for (const size_t i : kept) unique.push_back(std::move(d.members[i]));
    d.members = std::move(unique);
    return close();
  }
  bool EndArray(rapidjson::SizeType) { return close(); }

 private:
  bool open(Data::Kind kind) {
    if (open_.size() >= static_cast<size_t>(json_io::kMaxDepth)) {
      too_deep = true;
      return false;
    }
    open_.emplace_back();
    open_.back().kind = kind;
    keys_.emplace_back();
    return true;
  }
  bool close() {
    Data d = std::move(open_.back());
    open_.pop_back();
    keys_.pop_back();
    return put(std::move(d));
  }
  bool put(Data d) {
    if (open_.empty()) {
      root = std::move(d);
    } else if (open_.back().kind == Data::Kind::kArray) {
      open_.back().items.push_back(std::move(d));
    } else {
      open_.back().members.push_back(Member{std::move(keys_.back()), std::move(d)});
    }
    return true;
  }
  std::vector<Data> open_;
  std::vector<std::string> keys_;
};

}  // namespace

struct TemplateData {
  Data root;
};

Result<TemplateVars> TemplateVars::from_json_text(std::string_view text) {
  VLX_ASSIGN_OR_RETURN(nlohmann::json checked, json_io::parse(text));
  if (!checked.is_object()) return tl::unexpected(json_io::type_error(checked, "a map"));
  DataBuilder builder;
  rapidjson::MemoryStream in(text.data(), text.size());
  rapidjson::Reader reader;
  auto r = reader.Parse<rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag>(
      in, builder);
  if (builder.too_deep) return fail("the variables nest too deeply");
  if (r.IsError()) return fail(rapidjson::GetParseError_En(r.Code()));
  auto data = std::make_shared<TemplateData>();
  data->root = std::move(builder.root);
  return TemplateVars{std::move(data), text.size()};
}

namespace {

// A template may cut a string inside a character ({{slice .s 1}}), and Go
// hands such bytes on; its JSON writer then puts U+FFFD for every byte that
// does not belong to a well-formed sequence. The result here is that text.
std::string go_json_string(std::string text) {
  if (base::utf8::is_valid(text)) return text;
  std::string out;
  out.reserve(text.size() + 16);
  std::string_view rest = text;
  while (!rest.empty()) {
    const base::utf8::Unit unit = base::utf8::next_unit(rest);
    if (unit.kind == base::utf8::Unit::Kind::kValid) {
      out.append(rest.substr(0, unit.length));
    } else {
      // Every byte of an ill-formed stretch after its first is a
      // continuation byte, which Go replaces on its own too.
      for (size_t k = 0; k < unit.length; ++k) out += base::utf8::kReplacement;
    }
    rest.remove_prefix(unit.length);
  }
  return out;
}

}  // namespace

Result<std::string> render_template(std::string value, TemplateVars vars) {
  const auto named = [](ChainedError e) {
    return ChainedError("strings.render_template: " + e.message());
  };
  template_internal::Template t;
  t.source = value;
  if (auto parsed = template_internal::parse(t); !parsed)
    return tl::unexpected(named(std::move(parsed.error())));
  auto out =
      template_internal::execute(t, vars.data->root, value.size() + vars.bytes + kMaxOutputBytes);
  if (!out) return tl::unexpected(named(std::move(out.error())));
  // OPA writes what Go prints for "no value" as "<undefined>".
  std::string result;
  result.reserve(out->size());
  constexpr std::string_view kNoValue = "<no value>";
  size_t from = 0;
  for (size_t at = out->find(kNoValue); at != std::string::npos; at = out->find(kNoValue, from)) {
    result.append(*out, from, at - from);
    result += "<undefined>";
    from = at + kNoValue.size();
  }
  result.append(*out, from);
  return go_json_string(std::move(result));
}

}  // namespace virelantix::opawasm::builtins::impls::strings
