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

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/try.h"
#include "base/utf8.h"
#include "opawasm/builtins/impls/go_text.h"
#include "opawasm/builtins/impls/strings.h"
#include "opawasm/builtins/json_io.h"
#include "opawasm/builtins/types.h"
#include "opawasm/builtins/work.h"

namespace virelantix::opawasm::builtins::impls::strings {
namespace {

constexpr int kMaxDepth = 200;
constexpr uint64_t kMaxSteps = uint64_t{1} << 24;

// ---- The variables ---------------------------------------------------------

struct Member;

struct Data {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = Kind::kNull;
  bool b = false;
  std::string text;             // number or string
  std::vector<Data> items;      // array
  std::vector<Member> members;  // object, sorted by key

  const Data* member(std::string_view key) const;
};

struct Member {
  std::string first;
  Data second;
};

const Data* Data::member(std::string_view key) const {
  auto it = std::lower_bound(members.begin(), members.end(), key,
                             [](const Member& m, std::string_view k) { return m.first < k; });
  return it != members.end() && it->first == key ? &it->second : nullptr;
}

// SAX handler that builds Data, numbers kept as their text; nesting deeper
// than json_io::kMaxDepth stops the reader.
class DataBuilder {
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
    std::stable_sort(d.members.begin(), d.members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Member> unique;
    for (auto& m : d.members) {
      if (!unique.empty() && unique.back().first == m.first) {
        unique.back().second = std::move(m.second);
      } else {
        unique.push_back(std::move(m));
      }
    }
    d.members = std::move(unique);
    return close();
  }
  bool EndArray(rapidjson::SizeType) { return close(); }
  // Unused by RawNumber parsing.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }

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

// ---- Values during execution ------------------------------------------------

// A Go value as the template sees it: "no value" (an invalid reflect.Value),
// the untyped nil of a literal, a template literal (bool, int, float64,
// string), or a part of the variables.
struct Value {
  enum class Kind { kNoValue, kNil, kBool, kInt, kFloat, kString, kData } kind = Kind::kNoValue;
  bool b = false;
  int64_t i = 0;
  bool byte = false;  // a kInt that is a byte of a string (Go's uint8)
  double f = 0;
  std::string s;
  const Data* d = nullptr;

  static Value of(bool v) {
    Value x;
    x.kind = Kind::kBool;
    x.b = v;
    return x;
  }
  static Value of_int(int64_t v) {
    Value x;
    x.kind = Kind::kInt;
    x.i = v;
    return x;
  }
  static Value of_string(std::string v) {
    Value x;
    x.kind = Kind::kString;
    x.s = std::move(v);
    return x;
  }
  static Value of_data(const Data* d) {
    Value x;
    x.kind = Kind::kData;
    x.d = d;
    return x;
  }
  bool is_data(Data::Kind k) const { return kind == Kind::kData && d->kind == k; }
  // A text for Go: a string, or a json.Number (whose kind is string).
  bool stringish() const {
    return kind == Kind::kString || is_data(Data::Kind::kString) || is_data(Data::Kind::kNumber);
  }
  std::string_view str() const { return kind == Kind::kString ? std::string_view(s) : d->text; }
  bool boolish() const { return kind == Kind::kBool || is_data(Data::Kind::kBool); }
  // Of Go's type string itself (a json.Number is a string type of its own).
  bool is_go_string() const { return kind == Kind::kString || is_data(Data::Kind::kString); }
  bool boolean() const { return kind == Kind::kBool ? b : d->b; }
};

// Go's type names, as fmt and the template's messages write them.
std::string type_name(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNoValue:
    case Value::Kind::kNil:
      return "<nil>";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kInt:
      return v.byte ? "uint8" : "int";
    case Value::Kind::kFloat:
      return "float64";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kData:
      break;
  }
  switch (v.d->kind) {
    case Data::Kind::kNull:
      return "<nil>";
    case Data::Kind::kBool:
      return "bool";
    case Data::Kind::kNumber:
      return "json.Number";
    case Data::Kind::kString:
      return "string";
    case Data::Kind::kArray:
      return "[]interface {}";
    case Data::Kind::kObject:
      return "map[string]interface {}";
  }
  return "";
}

// Go's %v of a float64: the shortest text that reads back, in exponent form
// below 1e-4 or from 1e6 on (when it has more than six significant digits
// too, e.g. 1234567 is 1.234567e+06).
std::string go_float(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, end);
  const size_t e = sci.find('e');
  const int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= 6) {
    std::string mant = sci.substr(0, e);
    std::string out = mant + "e" + (exp < 0 ? "-" : "+");
    const int a = std::abs(exp);
    if (a < 10) out += '0';
    return out + std::to_string(a);
  }
  auto [end2, ec2] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, end2);
}

void print_data(const Data& d, std::string& out);

// fmt's %v.
void print_value(const Value& v, std::string& out) {
  switch (v.kind) {
    case Value::Kind::kNoValue:
    case Value::Kind::kNil:
      out += "<nil>";
      return;
    case Value::Kind::kBool:
      out += v.b ? "true" : "false";
      return;
    case Value::Kind::kInt:
      out += std::to_string(v.i);
      return;
    case Value::Kind::kFloat:
      out += go_float(v.f);
      return;
    case Value::Kind::kString:
      out += v.s;
      return;
    case Value::Kind::kData:
      print_data(*v.d, out);
  }
}

void print_data(const Data& d, std::string& out) {
  switch (d.kind) {
    case Data::Kind::kNull:
      out += "<nil>";
      return;
    case Data::Kind::kBool:
      out += d.b ? "true" : "false";
      return;
    case Data::Kind::kNumber:
    case Data::Kind::kString:
      out += d.text;
      return;
    case Data::Kind::kArray:
      out += '[';
      for (size_t i = 0; i < d.items.size(); ++i) {
        if (i > 0) out += ' ';
        print_data(d.items[i], out);
      }
      out += ']';
      return;
    case Data::Kind::kObject:
      out += "map[";
      for (size_t i = 0; i < d.members.size(); ++i) {
        if (i > 0) out += ' ';
        out += d.members[i].first;
        out += ':';
        print_data(d.members[i].second, out);
      }
      out += ']';
      return;
  }
}

std::string sprint_value(const Value& v) {
  std::string out;
  print_value(v, out);
  return out;
}

// Go's truth: false, 0, "", nil and empty collections are false. A
// json.Number is a non-empty string, so even "0" is true.
bool truth(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNoValue:
    case Value::Kind::kNil:
      return false;
    case Value::Kind::kBool:
      return v.b;
    case Value::Kind::kInt:
      return v.i != 0;
    case Value::Kind::kFloat:
      return v.f != 0;
    case Value::Kind::kString:
      return !v.s.empty();
    case Value::Kind::kData:
      break;
  }
  switch (v.d->kind) {
    case Data::Kind::kNull:
      return false;
    case Data::Kind::kBool:
      return v.d->b;
    case Data::Kind::kNumber:
    case Data::Kind::kString:
      return !v.d->text.empty();
    case Data::Kind::kArray:
      return !v.d->items.empty();
    case Data::Kind::kObject:
      return !v.d->members.empty();
  }
  return false;
}

// ---- Go's fmt.Sprintf --------------------------------------------------------

// fmt.Sprintf over the values a template hands to printf: the untyped nil
// (no value and JSON null arrive as a nil interface{}), bool, int, float64,
// string, json.Number (a string type with a String method, so it prints as a
// string and its errors name json.Number), []interface {} and
// map[string]interface {}. Flags, width, precision, "*" and argument indexes
// ("%[2]d") behave as in Go, and so do the texts of bad verbs, missing and
// extra arguments.
class GoPrinter {
 public:
  // The text may grow to `limit` bytes; beyond it sprintf gives nothing.
  GoPrinter(const std::vector<Value>& args, size_t limit) : args_(args), limit_(limit) {}

  std::optional<std::string> sprintf(std::string_view format) {
    const size_t end = format.size();
    size_t arg_num = 0;
    bool after_index = false;
    for (size_t i = 0; i < end;) {
      good_arg_num_ = true;
      const size_t lasti = i;
      while (i < end && format[i] != '%') ++i;
      if (i > lasti) buf_.append(format.substr(lasti, i - lasti));
      if (i >= end) break;
      ++i;  // the '%'
      clear_flags();
      for (; i < end; ++i) {
        const char c = format[i];
        if (c == '#') {
          sharp_ = true;
        } else if (c == '0') {
          zero_ = true;
        } else if (c == '+') {
          plus_ = true;
        } else if (c == '-') {
          minus_ = true;
        } else if (c == ' ') {
          space_ = true;
        } else {
          break;
        }
      }
      std::tie(arg_num, i, after_index) = arg_number(arg_num, format, i);
      if (i < end && format[i] == '*') {
        ++i;
        std::tie(wid_, wid_present_, arg_num) = int_from_arg(arg_num);
        if (!wid_present_) buf_ += "%!(BADWIDTH)";
        if (wid_ < 0) {
          wid_ = -wid_;
          minus_ = true;
          zero_ = false;
        }
        after_index = false;
      } else {
        std::tie(wid_, wid_present_, i) = parse_num(format, i, end);
        if (after_index && wid_present_) good_arg_num_ = false;
      }
      if (i + 1 < end && format[i] == '.') {
        ++i;
        if (after_index) good_arg_num_ = false;
        std::tie(arg_num, i, after_index) = arg_number(arg_num, format, i);
        if (i < end && format[i] == '*') {
          ++i;
          std::tie(prec_, prec_present_, arg_num) = int_from_arg(arg_num);
          if (prec_ < 0) {
            prec_ = 0;
            prec_present_ = false;
          }
          if (!prec_present_) buf_ += "%!(BADPREC)";
          after_index = false;
        } else {
          std::tie(prec_, prec_present_, i) = parse_num(format, i, end);
          if (!prec_present_) {
            prec_ = 0;
            prec_present_ = true;
          }
        }
      }
      if (!after_index) std::tie(arg_num, i, after_index) = arg_number(arg_num, format, i);
      if (i >= end) {
        buf_ += "%!(NOVERB)";
        break;
      }
      // The verb is one character, which may take several bytes.
      size_t size = 1;
      char32_t verb = static_cast<unsigned char>(format[i]);
      if (verb >= 0x80) {
        const base::utf8::Unit unit = base::utf8::next_unit(format.substr(i));
        if (unit.kind == base::utf8::Unit::Kind::kValid) {
          size = unit.length;
          verb = decode(format.substr(i, size));
        } else {
          verb = 0xFFFD;
        }
      }
      i += size;
      if (verb == '%') {
        buf_ += '%';
      } else if (!good_arg_num_) {
        bad_arg(verb, "BADINDEX");
      } else if (arg_num >= args_.size()) {
        bad_arg(verb, "MISSING");
      } else {
        if (verb == 'v') {
          sharp_v_ = sharp_;
          sharp_ = false;
          plus_v_ = plus_;
          plus_ = false;
        }
        print_arg(args_[arg_num], verb);
        ++arg_num;
      }
      if (over_limit_ || buf_.size() > limit_) return std::nullopt;
    }
    if (!reordered_ && arg_num < args_.size()) {
      clear_flags();
      buf_ += "%!(EXTRA ";
      for (size_t k = arg_num; k < args_.size(); ++k) {
        if (k > arg_num) buf_ += ", ";
        if (!valid_value(args_[k])) {
          buf_ += "<nil>";
        } else {
          buf_ += type_name(args_[k]);
          buf_ += '=';
          print_arg(args_[k], 'v');
        }
      }
      buf_ += ')';
    }
    if (over_limit_ || buf_.size() > limit_) return std::nullopt;
    return std::move(buf_);
  }

  // No value, the nil literal and a JSON null: a nil interface{} to fmt.
  static bool valid_value(const Value& v) {
    return v.kind != Value::Kind::kNoValue && v.kind != Value::Kind::kNil &&
           !v.is_data(Data::Kind::kNull);
  }

 private:
  static char32_t decode(std::string_view s) {
    const auto b = static_cast<unsigned char>(s[0]);
    char32_t c = s.size() == 2 ? (b & 0x1F) : s.size() == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
    return c;
  }

  void clear_flags() {
    plus_ = minus_ = sharp_ = space_ = zero_ = plus_v_ = sharp_v_ = false;
    wid_present_ = prec_present_ = false;
    wid_ = prec_ = 0;
  }

  static bool too_large(int64_t x) { return x > 1000000 || x < -1000000; }

  // Go's parsenum: digits from `start` up to `end`.
  static std::tuple<int, bool, size_t> parse_num(std::string_view s, size_t start, size_t end) {
    if (start >= end) return {0, false, end};
    int num = 0;
    bool is_num = false;
    size_t i = start;
    for (; i < end && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (too_large(num)) return {0, false, end};
      num = num * 10 + (s[i] - '0');
      is_num = true;
    }
    return {num, is_num, i};
  }

  // An explicit argument index "[n]" at `i`.
  std::tuple<size_t, size_t, bool> arg_number(size_t arg_num, std::string_view format, size_t i) {
    if (format.size() <= i || format[i] != '[') return {arg_num, i, false};
    reordered_ = true;
    const std::string_view rest = format.substr(i);
    int index = 0;
    size_t wid = 1;
    bool ok = false;
    if (rest.size() >= 3) {
      for (size_t k = 1; k < rest.size(); ++k) {
        if (rest[k] == ']') {
          auto [n, is_num, newi] = parse_num(rest, 1, k);
          wid = k + 1;
          ok = is_num && newi == k;
          index = ok ? n - 1 : 0;
          break;
        }
      }
    }
    if (ok && index >= 0 && static_cast<size_t>(index) < args_.size())
      return {static_cast<size_t>(index), i + wid, true};
    good_arg_num_ = false;
    return {arg_num, i + wid, ok};
  }

  // A "*" width or precision: only an int argument serves.
  std::tuple<int, bool, size_t> int_from_arg(size_t arg_num) {
    if (arg_num >= args_.size()) return {0, false, arg_num};
    const Value& v = args_[arg_num];
    if (v.kind != Value::Kind::kInt || too_large(v.i)) return {0, false, arg_num + 1};
    return {static_cast<int>(v.i), true, arg_num + 1};
  }

  void bad_arg(char32_t verb, const char* what) {
    buf_ += "%!";
    base::utf8::append_code_point(buf_, verb);
    buf_ += '(';
    buf_ += what;
    buf_ += ')';
  }

  // ---- padding

  void write_padding(int n) {
    if (n <= 0) return;
    if (buf_.size() + static_cast<size_t>(n) > limit_) {
      over_limit_ = true;
      return;
    }
    buf_.append(static_cast<size_t>(n), zero_ && !minus_ ? '0' : ' ');
  }

  static int rune_count(std::string_view s) {
    int n = 0;
    while (!s.empty()) {
      const base::utf8::Unit unit = base::utf8::next_unit(s);
      // Go counts each byte of an ill-formed stretch as one rune.
      n += unit.kind == base::utf8::Unit::Kind::kValid ? 1 : static_cast<int>(unit.length);
      s.remove_prefix(unit.length);
    }
    return n;
  }

  void pad(std::string_view s) {
    if (!wid_present_ || wid_ == 0) {
      buf_ += s;
      return;
    }
    const int width = wid_ - rune_count(s);
    if (!minus_) {
      write_padding(width);
      buf_ += s;
    } else {
      buf_ += s;
      write_padding(width);
    }
  }

  // ---- one argument

  void print_arg(const Value& v, char32_t verb) {
    if (!valid_value(v)) {
      if (verb == 'T' || verb == 'v') {
        pad("<nil>");
      } else {
        bad_verb(verb, nullptr, nullptr);
      }
      return;
    }
    if (verb == 'T') {
      fmt_s(type_name(v));
      return;
    }
    switch (v.kind) {
      case Value::Kind::kBool:
        fmt_bool(v.b, verb, &v, nullptr);
        return;
      case Value::Kind::kInt:
        fmt_integer(v.i, verb, &v, nullptr);
        return;
      case Value::Kind::kFloat:
        fmt_float(v.f, verb, &v, nullptr);
        return;
      case Value::Kind::kString:
        fmt_string(v.s, verb, &v, nullptr);
        return;
      default:
        print_data(*v.d, verb, 0);
    }
  }

  // A part of the variables, at `depth` 0 for an argument itself.
  void print_data(const Data& d, char32_t verb, int depth) {
    switch (d.kind) {
      case Data::Kind::kNull:
        // A nil element of a slice or map.
        buf_ += sharp_v_ ? "interface {}(nil)" : "<nil>";
        return;
      case Data::Kind::kBool:
        fmt_bool(d.b, verb, nullptr, &d);
        return;
      case Data::Kind::kNumber:
      case Data::Kind::kString:
        fmt_string(d.text, verb, nullptr, &d);
        return;
      case Data::Kind::kArray:
        if (sharp_v_) {
          buf_ += "[]interface {}{";
          for (size_t k = 0; k < d.items.size(); ++k) {
            if (k > 0) buf_ += ", ";
            print_data(d.items[k], verb, depth + 1);
          }
          buf_ += '}';
        } else {
          buf_ += '[';
          for (size_t k = 0; k < d.items.size(); ++k) {
            if (k > 0) buf_ += ' ';
            print_data(d.items[k], verb, depth + 1);
          }
          buf_ += ']';
        }
        return;
      case Data::Kind::kObject:
        buf_ += sharp_v_ ? "map[string]interface {}{" : "map[";
        for (size_t k = 0; k < d.members.size(); ++k) {
          if (k > 0) buf_ += sharp_v_ ? ", " : " ";
          Data key;
          key.kind = Data::Kind::kString;
          key.text = d.members[k].first;
          fmt_string(key.text, verb, nullptr, &key);
          buf_ += ':';
          print_data(d.members[k].second, verb, depth + 1);
        }
        buf_ += sharp_v_ ? '}' : ']';
        return;
    }
  }

  // "%!verb(type=value)", the value printed with %v and the flags as they
  // stand; "%!verb(<nil>)" for nil.
  void bad_verb(char32_t verb, const Value* v, const Data* d) {
    buf_ += "%!";
    base::utf8::append_code_point(buf_, verb);
    buf_ += '(';
    if (v != nullptr) {
      buf_ += type_name(*v);
      buf_ += '=';
      print_arg(*v, 'v');
    } else if (d != nullptr) {
      buf_ += type_name(Value::of_data(d));
      buf_ += '=';
      print_data(*d, 'v', 1);
    } else {
      buf_ += "<nil>";
    }
    buf_ += ')';
  }

  void fmt_bool(bool b, char32_t verb, const Value* v, const Data* d) {
    if (verb == 't' || verb == 'v') {
      pad(b ? "true" : "false");
    } else {
      bad_verb(verb, v, d);
    }
  }

  void fmt_string(std::string_view s, char32_t verb, const Value* v, const Data* d) {
    switch (verb) {
      case 'v':
        if (sharp_v_) {
          fmt_q(s);
        } else {
          fmt_s(s);
        }
        return;
      case 's':
        fmt_s(s);
        return;
      case 'x':
        fmt_sx(s, "0123456789abcdefx");
        return;
      case 'X':
        fmt_sx(s, "0123456789ABCDEFX");
        return;
      case 'q':
        fmt_q(s);
        return;
      default:
        bad_verb(verb, v, d);
    }
  }

  // The text up to `prec_` characters, when a precision is given.
  std::string_view truncate(std::string_view s) const {
    if (!prec_present_) return s;
    int n = prec_;
    size_t at = 0;
    while (at < s.size()) {
      if (--n < 0) return s.substr(0, at);
      const base::utf8::Unit unit = base::utf8::next_unit(s.substr(at));
      at += unit.kind == base::utf8::Unit::Kind::kValid ? unit.length : 1;
    }
    return s;
  }

  void fmt_s(std::string_view s) { pad(truncate(s)); }

  void fmt_sx(std::string_view s, const char* digits) {
    size_t length = s.size();
    if (prec_present_ && static_cast<size_t>(prec_) < length) length = static_cast<size_t>(prec_);
    size_t width = 2 * length;
    if (width > 0) {
      if (space_) {
        if (sharp_) width *= 2;
        width += length - 1;
      } else if (sharp_) {
        width += 2;
      }
    } else {
      if (wid_present_) write_padding(wid_);
      return;
    }
    const bool fill = wid_present_ && static_cast<size_t>(wid_) > width;
    if (fill && !minus_) write_padding(wid_ - static_cast<int>(width));
    if (sharp_) {
      buf_ += '0';
      buf_ += digits[16];
    }
    for (size_t k = 0; k < length; ++k) {
      if (space_ && k > 0) {
        buf_ += ' ';
        if (sharp_) {
          buf_ += '0';
          buf_ += digits[16];
        }
      }
      const auto c = static_cast<unsigned char>(s[k]);
      buf_ += digits[c >> 4];
      buf_ += digits[c & 15];
    }
    if (fill && minus_) write_padding(wid_ - static_cast<int>(width));
  }

  static bool can_backquote(std::string_view s) {
    while (!s.empty()) {
      const base::utf8::Unit unit = base::utf8::next_unit(s);
      if (unit.kind != base::utf8::Unit::Kind::kValid) return false;
      if (unit.length > 1) {
        if (s.substr(0, unit.length) == "\xEF\xBB\xBF") return false;  // U+FEFF
      } else {
        const auto c = static_cast<unsigned char>(s[0]);
        if ((c < ' ' && c != '\t') || c == '`' || c == 0x7F) return false;
      }
      s.remove_prefix(unit.length);
    }
    return true;
  }

  void fmt_q(std::string_view s) {
    s = truncate(s);
    if (sharp_ && can_backquote(s)) {
      pad("`" + std::string(s) + "`");
      return;
    }
    pad(go_text::quote_with(s, '"', plus_));
  }

  void fmt_integer(int64_t value, char32_t verb, const Value* v, const Data* d) {
    switch (verb) {
      case 'v':
        if (sharp_v_ && v != nullptr && v->byte) {
          // %#v of an unsigned integer is Go's 0x form.
          const bool old_sharp = sharp_;
          sharp_ = true;
          fmt_int(value, 16, verb, "0123456789abcdefx");
          sharp_ = old_sharp;
          return;
        }
        fmt_int(value, 10, verb, "0123456789abcdefx");
        return;
      case 'd':
        fmt_int(value, 10, verb, "0123456789abcdefx");
        return;
      case 'b':
        fmt_int(value, 2, verb, "0123456789abcdefx");
        return;
      case 'o':
      case 'O':
        fmt_int(value, 8, verb, "0123456789abcdefx");
        return;
      case 'x':
        fmt_int(value, 16, verb, "0123456789abcdefx");
        return;
      case 'X':
        fmt_int(value, 16, verb, "0123456789ABCDEFX");
        return;
      case 'c': {
        std::string r;
        append_rune(r, value);
        pad(r);
        return;
      }
      case 'q': {
        std::string r;
        append_rune(r, value);
        pad(go_text::quote_with(r, '\'', plus_));
        return;
      }
      case 'U':
        fmt_unicode(static_cast<uint64_t>(value));
        return;
      default:
        bad_verb(verb, v, d);
    }
  }

  // utf8.AppendRune: U+FFFD for a value that is no Unicode scalar value.
  static void append_rune(std::string& out, int64_t value) {
    if (value < 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      out += base::utf8::kReplacement;
    } else {
      base::utf8::append_code_point(out, static_cast<char32_t>(value));
    }
  }

  void fmt_int(int64_t value, int base, char32_t verb, const char* digits) {
    const bool negative = value < 0;
    uint64_t u = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    int prec = 0;
    if (prec_present_) {
      prec = prec_;
      if (prec == 0 && u == 0) {
        const bool old_zero = zero_;
        zero_ = false;
        write_padding(wid_);
        zero_ = old_zero;
        return;
      }
    } else if (zero_ && !minus_ && wid_present_) {
      prec = wid_;
      if (negative || plus_ || space_) --prec;
    }
    std::string num;
    do {
      num += digits[u % static_cast<uint64_t>(base)];
      u /= static_cast<uint64_t>(base);
    } while (u != 0);
    while (static_cast<int>(num.size()) < prec) num += '0';
    if (sharp_) {
      if (base == 2) {
        num += "b0";
      } else if (base == 8) {
        if (num.back() != '0') num += '0';
      } else if (base == 16) {
        num += digits[16];
        num += '0';
      }
    }
    if (verb == 'O') num += "o0";
    if (negative) {
      num += '-';
    } else if (plus_) {
      num += '+';
    } else if (space_) {
      num += ' ';
    }
    std::reverse(num.begin(), num.end());
    const bool old_zero = zero_;
    zero_ = false;
    pad(num);
    zero_ = old_zero;
  }

  void fmt_unicode(uint64_t u) {
    int prec = 4;
    if (prec_present_ && prec_ > 4) prec = prec_;
    char hex[32];
    std::snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(u));
    std::string out = "U+";
    for (int k = static_cast<int>(std::strlen(hex)); k < prec; ++k) out += '0';
    out += hex;
    if (sharp_ && u <= 0x10FFFF && go_text::is_print(static_cast<char32_t>(u))) {
      out += " '";
      base::utf8::append_code_point(out, static_cast<char32_t>(u));
      out += '\'';
    }
    const bool old_zero = zero_;
    zero_ = false;
    pad(out);
    zero_ = old_zero;
  }

  void fmt_float(double f, char32_t verb, const Value* v, const Data* d) {
    switch (verb) {
      case 'v':
        fmt_float_as(f, 'g', -1);
        return;
      case 'b':
      case 'g':
      case 'G':
      case 'x':
      case 'X':
        fmt_float_as(f, static_cast<char>(verb), -1);
        return;
      case 'f':
      case 'e':
      case 'E':
        fmt_float_as(f, static_cast<char>(verb), 6);
        return;
      case 'F':
        fmt_float_as(f, 'f', 6);
        return;
      default:
        bad_verb(verb, v, d);
    }
  }

  // strconv.FormatFloat(f, verb, prec, 64) with its sign always written.
  static std::string format_float(double f, char verb, int prec) {
    if (std::isnan(f)) return "+NaN";
    if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
    std::string out = std::signbit(f) ? "-" : "+";
    const double a = std::fabs(f);
    char buf[400];
    if (prec < 0 && (verb == 'g' || verb == 'G')) {
      std::string g = go_float(a);
      if (verb == 'G')
        for (char& c : g)
          if (c == 'e') c = 'E';
      return out + g;
    }
    if (verb == 'b') {
      // The 53-bit mantissa in decimal and the binary exponent: 1 is
      // 4503599627370496p-52.
      uint64_t bits;
      std::memcpy(&bits, &a, sizeof bits);
      int exp = static_cast<int>((bits >> 52) & 0x7FF);
      uint64_t mant = bits & ((uint64_t{1} << 52) - 1);
      if (exp == 0) {
        ++exp;
      } else {
        mant |= uint64_t{1} << 52;
      }
      exp -= 1075;
      return out + std::to_string(mant) + "p" + (exp >= 0 ? "+" : "") + std::to_string(exp);
    }
    if (verb == 'x' || verb == 'X') {
      // C's hexadecimal form, with Go's exponent of at least two digits.
      if (prec < 0) {
        std::snprintf(buf, sizeof buf, verb == 'X' ? "%A" : "%a", a);
      } else {
        std::snprintf(buf, sizeof buf, verb == 'X' ? "%.*A" : "%.*a", std::min(prec, 300), a);
      }
      std::string hex = buf;
      const size_t p = hex.find_first_of("pP");
      if (p != std::string::npos && p + 2 < hex.size() + 1 && hex.size() - (p + 2) < 2)
        hex.insert(p + 2, "0");
      return out + hex;
    }
    // Beyond 300 digits the precision is held there (a wider text only adds
    // zeros, or digits of the binary value that a template has no use for).
    const int p = std::min(prec, 300);
    const char spec[] = {'%', '.', '*', verb, '\0'};
    std::snprintf(buf, sizeof buf, spec, p, a);
    return out + buf;
  }

  void fmt_float_as(double f, char verb, int prec) {
    if (prec_present_) prec = prec_;
    std::string num = format_float(f, verb, prec);
    if (space_ && num[0] == '+' && !plus_) num[0] = ' ';
    if (num[1] == 'I' || num[1] == 'N') {
      const bool old_zero = zero_;
      zero_ = false;
      if (num[1] == 'N' && !space_ && !plus_) num.erase(0, 1);
      pad(num);
      zero_ = old_zero;
      return;
    }
    if (sharp_ && verb != 'b') {
      int digits = 0;
      if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') digits = prec == -1 ? 6 : prec;
      std::string tail;
      bool has_point = false, saw_nonzero = false;
      for (size_t k = 1; k < num.size(); ++k) {
        const char c = num[k];
        if (c == '.') {
          has_point = true;
        } else if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
          tail = num.substr(k);
          num.resize(k);
          break;
        } else {
          if (c != '0') saw_nonzero = true;
          if (saw_nonzero) --digits;
        }
      }
      if (!has_point) {
        if (num.size() == 2 && num[1] == '0') --digits;
        num += '.';
      }
      for (; digits > 0; --digits) num += '0';
      num += tail;
    }
    if (plus_ || num[0] != '+') {
      if (zero_ && !minus_ && wid_present_ && wid_ > static_cast<int>(num.size())) {
        buf_ += num[0];
        write_padding(wid_ - static_cast<int>(num.size()));
        buf_.append(num, 1);
        return;
      }
      pad(num);
      return;
    }
    pad(std::string_view(num).substr(1));
  }

  const std::vector<Value>& args_;
  const size_t limit_;
  bool over_limit_ = false;
  std::string buf_;
  bool plus_ = false, minus_ = false, sharp_ = false, space_ = false, zero_ = false;
  bool plus_v_ = false, sharp_v_ = false;
  bool wid_present_ = false, prec_present_ = false;
  int wid_ = 0, prec_ = 0;
  bool good_arg_num_ = true, reordered_ = false;
};

// ---- Parsing ---------------------------------------------------------------

struct Pipe;

// One operand of a command.
struct Operand {
  enum class Kind {
    kDot,       // .
    kField,     // .a.b (fields), also after a variable or a parenthesised pipe
    kVariable,  // $x (fields may follow)
    kPipe,      // ( pipeline ) (fields may follow)
    kFunction,  // an identifier
    kBool,
    kNil,
    kString,
    kInt,
    kFloat,
    kOverflow,  // an integer beyond int64 that fits uint64
  } kind = Operand::Kind::kDot;
  std::string name;                 // variable or function name; string value
  std::vector<std::string> fields;  // field chain
  std::vector<size_t> field_pos;    // where each field's "." stands
  std::string source;               // as written, for messages
  size_t pos = 0;                   // where it is written
  size_t error_pos = 0;             // where a failing field chain is reported
  std::shared_ptr<Pipe> pipe;
  bool b = false;
  int64_t i = 0;
  double f = 0;
};

struct Command {
  std::vector<Operand> operands;
  std::string source;  // for messages
  size_t pos = 0;
};

struct Pipe {
  std::vector<std::string> vars;  // declared or assigned
  bool assign = false;            // "=" rather than ":="
  std::vector<Command> commands;
  size_t pos = 0;
};

struct Node;
using List = std::vector<Node>;

struct Node {
  enum class Kind { kText, kAction, kIf, kRange, kWith, kTemplate, kBreak, kContinue } kind;
  std::string text;  // text; template name
  std::shared_ptr<Pipe> pipe;
  std::shared_ptr<List> list, else_list;
  size_t pos = 0;
};

struct Template {
  List root;
  std::map<std::string, List> defined;
  std::string source;
};

class Parser {
 public:
  explicit Parser(std::string_view src, Template& t) : src_(src), t_(t) {}

  Result<void> parse() {
    VLX_ASSIGN_OR_RETURN(Stop stop, parse_list(t_.root, 0, false, false));
    switch (stop.kind) {
      case Stop::kEof:
        return {};
      case Stop::kEnd:
        return tl::unexpected(error_at(stop.pos, "unexpected {{end}}"));
      case Stop::kElse:
        return tl::unexpected(error_at(stop.pos, "unexpected {{else}}"));
    }
    return {};
  }

 private:
  struct Stop {
    enum Kind { kEof, kEnd, kElse } kind;
    size_t pos;
    std::string else_keyword;  // "if" or "with" in "{{else if ...}}"
    std::shared_ptr<Pipe> else_pipe;
  };

  ChainedError error_at(size_t pos, std::string_view what) const {
    return ChainedError("template: template:" + std::to_string(line(pos)) + ": " +
                        std::string(what));
  }
  size_t line(size_t pos) const {
    return 1 + static_cast<size_t>(
                   std::count(src_.begin(), src_.begin() + std::min(pos, src_.size()), '\n'));
  }

  static bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

  // Text up to the next action, whose delimiter (and trim marker) is
  // consumed; the action's content is then lexed by the caller.
  // Returns whether an action follows.
  bool next_text(std::string& text, bool& trim_after_previous) {
    const size_t open = src_.find("{{", at_);
    std::string_view chunk =
        src_.substr(at_, open == std::string_view::npos ? std::string_view::npos : open - at_);
    if (trim_after_previous) {
      while (!chunk.empty() && space(chunk.front())) chunk.remove_prefix(1);
      trim_after_previous = false;
    }
    if (open == std::string_view::npos) {
      text = std::string(chunk);
      at_ = src_.size();
      return false;
    }
    at_ = open + 2;
    // "{{- " trims the text before; "{{-3}}" is a number.
    if (at_ + 1 < src_.size() && src_[at_] == '-' && space(src_[at_ + 1])) {
      while (!chunk.empty() && space(chunk.back())) chunk.remove_suffix(1);
      at_ += 2;
    }
    text = std::string(chunk);
    return true;
  }

  // ---- lexing inside an action ----
  struct Token {
    enum Kind {
      kEnd,  // "}}"
      kField,
      kDot,
      kVariable,
      kIdentifier,
      kString,
      kNumber,
      kChar,
      kPipe,
      kOpen,
      kClose,
      kDeclare,
      kAssign,
      kComma,
    } kind;
    std::string text;
    size_t pos;
  };

  Result<Token> next_token() {
    while (at_ < src_.size() && space(src_[at_])) {
      // " -}}" closes with a trim.
      if (src_.substr(at_).starts_with(" -}}") || src_.substr(at_).starts_with("\t-}}") ||
          src_.substr(at_).starts_with("\n-}}") || src_.substr(at_).starts_with("\r-}}")) {
        ++at_;
        break;
      }
      ++at_;
    }
    const size_t pos = at_;
    if (at_ >= src_.size()) return tl::unexpected(error_at(pos, "unclosed action"));
    if (src_.substr(at_).starts_with("-}}") && at_ > 0 && space(src_[at_ - 1])) {
      at_ += 3;
      trim_next_ = true;
      return Token{Token::kEnd, "", pos};
    }
    if (src_.substr(at_).starts_with("}}")) {
      at_ += 2;
      return Token{Token::kEnd, "", pos};
    }
    const char c = src_[at_];
    const auto word_char = [](char ch) {
      return ch == '_' || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
             (ch >= '0' && ch <= '9') || static_cast<unsigned char>(ch) >= 0x80;
    };
    if (c == '|') return ++at_, Token{Token::kPipe, "|", pos};
    if (c == '(') return ++at_, Token{Token::kOpen, "(", pos};
    if (c == ')') return ++at_, Token{Token::kClose, ")", pos};
    if (c == ',') return ++at_, Token{Token::kComma, ",", pos};
    if (c == '=') return ++at_, Token{Token::kAssign, "=", pos};
    if (c == ':' && at_ + 1 < src_.size() && src_[at_ + 1] == '=')
      return at_ += 2, Token{Token::kDeclare, ":=", pos};
    if (c == '.' && (at_ + 1 >= src_.size() || !word_char(src_[at_ + 1]) ||
                     (src_[at_ + 1] >= '0' && src_[at_ + 1] <= '9'))) {
      if (at_ + 1 < src_.size() && src_[at_ + 1] >= '0' && src_[at_ + 1] <= '9') return number(pos);
      return ++at_, Token{Token::kDot, ".", pos};
    }
    if (c == '.' || c == '$') {
      ++at_;
      while (at_ < src_.size() && word_char(src_[at_])) ++at_;
      // A chain: ".a.b", "$x.a".
      while (at_ + 1 < src_.size() && src_[at_] == '.' && word_char(src_[at_ + 1]) &&
             !(src_[at_ + 1] >= '0' && src_[at_ + 1] <= '9')) {
        ++at_;
        while (at_ < src_.size() && word_char(src_[at_])) ++at_;
      }
      return Token{c == '.' ? Token::kField : Token::kVariable,
                   std::string(src_.substr(pos + 1, at_ - pos - 1)), pos};
    }
    if (c == '"' || c == '`') return string_token(pos);
    if (c == '\'') return char_token(pos);
    if ((c >= '0' && c <= '9') || c == '-' || c == '+') return number(pos);
    if (word_char(c)) {
      while (at_ < src_.size() && word_char(src_[at_])) ++at_;
      return Token{Token::kIdentifier, std::string(src_.substr(pos, at_ - pos)), pos};
    }
    return tl::unexpected(error_at(pos, "unexpected \"" + std::string(1, c) + "\" in command"));
  }

  Result<Token> number(size_t pos) {
    while (at_ < src_.size()) {
      const char ch = src_[at_];
      const bool sign_after_exp = (ch == '+' || ch == '-') && at_ > pos &&
                                  (src_[at_ - 1] == 'e' || src_[at_ - 1] == 'E' ||
                                   src_[at_ - 1] == 'p' || src_[at_ - 1] == 'P');
      if ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
          ch == '.' || ch == '_' || (at_ == pos && (ch == '+' || ch == '-')) || sign_after_exp) {
        ++at_;
      } else {
        break;
      }
    }
    return Token{Token::kNumber, std::string(src_.substr(pos, at_ - pos)), pos};
  }

  Result<Token> string_token(size_t pos) {
    const char quote = src_[at_++];
    std::string out;
    while (true) {
      if (at_ >= src_.size()) return tl::unexpected(error_at(pos, "unterminated quoted string"));
      const char ch = src_[at_++];
      if (ch == quote) break;
      if (quote == '"' && ch == '\n')
        return tl::unexpected(error_at(pos, "unterminated quoted string"));
      if (quote == '`' || ch != '\\') {
        out += ch;
        continue;
      }
      VLX_TRY(escape(out, pos));
    }
    return Token{Token::kString, std::move(out), pos};
  }

  // A character constant: one character or one escape between single
  // quotes; its value is the character's code point.
  Result<Token> char_token(size_t pos) {
    size_t k = at_ + 1;
    while (k < src_.size() && src_[k] != '\'') {
      if (src_[k] == '\\') ++k;
      if (k < src_.size() && src_[k] == '\n') break;
      ++k;
    }
    if (k >= src_.size() || src_[k] != '\'')
      return tl::unexpected(error_at(pos, "unterminated character constant"));
    const std::string_view whole = src_.substr(at_, k + 1 - at_);
    const auto malformed = [&] {
      return tl::unexpected(error_at(pos, "malformed character constant: " + std::string(whole)));
    };
    const size_t body = at_ + 1;
    UChar32 c = -1;
    if (body < k && src_[body] == '\\') {
      std::string out;
      at_ = body + 1;
      if (!escape(out, pos) || at_ != k) return malformed();
      int32_t n = 0;
      U8_NEXT(out.data(), n, static_cast<int32_t>(out.size()), c);
      if (out.size() == 1) c = static_cast<unsigned char>(out[0]);
      if (c < 0 || static_cast<size_t>(n) != out.size()) return malformed();
    } else if (body < k) {
      int32_t n = static_cast<int32_t>(body);
      U8_NEXT(src_.data(), n, static_cast<int32_t>(k), c);
      if (c < 0 || static_cast<size_t>(n) != k) return malformed();
    } else {
      return malformed();
    }
    at_ = k + 1;
    return Token{Token::kChar, std::to_string(c), pos};
  }

  // A Go escape after a backslash, appended to `out` as UTF-8.
  Result<void> escape(std::string& out, size_t pos) {
    if (at_ >= src_.size()) return tl::unexpected(error_at(pos, "unterminated quoted string"));
    const char e = src_[at_++];
    const auto hex_digits = [&](int n) -> std::optional<uint32_t> {
      if (at_ + static_cast<size_t>(n) > src_.size()) return std::nullopt;
      uint32_t v = 0;
      for (int k = 0; k < n; ++k) {
        const char h = src_[at_ + static_cast<size_t>(k)];
        int d = (h >= '0' && h <= '9')   ? h - '0'
                : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                         : -1;
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<uint32_t>(d);
      }
      at_ += static_cast<size_t>(n);
      return v;
    };
    const auto put_rune = [&](uint32_t r) -> Result<void> {
      if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF))
        return tl::unexpected(error_at(pos, "invalid syntax"));
      char buf[4];
      int32_t n = 0;
      UBool err = false;
      U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, static_cast<UChar32>(r), err);
      (void)err;  // the rune was checked above
      out.append(buf, static_cast<size_t>(n));
      return {};
    };
    switch (e) {
      case 'a':
        out += '\a';
        return {};
      case 'b':
        out += '\b';
        return {};
      case 'f':
        out += '\f';
        return {};
      case 'n':
        out += '\n';
        return {};
      case 'r':
        out += '\r';
        return {};
      case 't':
        out += '\t';
        return {};
      case 'v':
        out += '\v';
        return {};
      case '\\':
      case '\'':
      case '"':
        out += e;
        return {};
      case 'x': {
        auto v = hex_digits(2);
        if (!v) return tl::unexpected(error_at(pos, "invalid syntax"));
        out += static_cast<char>(*v);
        return {};
      }
      case 'u':
      case 'U': {
        auto v = hex_digits(e == 'u' ? 4 : 8);
        if (!v) return tl::unexpected(error_at(pos, "invalid syntax"));
        return put_rune(*v);
      }
      default:
        if (e >= '0' && e <= '7' && at_ + 1 < src_.size()) {
          uint32_t v = static_cast<uint32_t>(e - '0');
          for (int k = 0; k < 2; ++k) {
            const char o = src_[at_];
            if (o < '0' || o > '7') return tl::unexpected(error_at(pos, "invalid syntax"));
            v = v * 8 + static_cast<uint32_t>(o - '0');
            ++at_;
          }
          if (v > 255) return tl::unexpected(error_at(pos, "invalid syntax"));
          out += static_cast<char>(v);
          return {};
        }
        return tl::unexpected(error_at(pos, "invalid syntax"));
    }
  }

  // ---- operands, commands and pipelines ----
  // Go's parse.newNumber and exec's idealConstant: an integer (any base,
  // "_" between digits) within int64 is an int; one that fits only in uint64
  // fails when used ("overflows int"); a larger one without ".eEpP" does not
  // parse; anything else that reads as a finite float64 is a float.
  Result<Operand> number_operand(const Token& t) {
    Operand o;
    std::string text = t.text;
    const auto illegal = [&] {
      return tl::unexpected(error_at(t.pos, "illegal number syntax: \"" + t.text + "\""));
    };
    // Underscores only between digits (or after a base prefix).
    std::string s;
    for (size_t k = 0; k < text.size(); ++k) {
      if (text[k] != '_') {
        s += text[k];
        continue;
      }
      if (k == 0 || k + 1 == text.size() || text[k + 1] == '_' ||
          !std::isalnum(static_cast<unsigned char>(text[k - 1])))
        return illegal();
    }
    const bool negative = s[0] == '-';
    std::string_view body = s;
    if (s[0] == '-' || s[0] == '+') body.remove_prefix(1);
    int base = 10;
    std::string_view digits = body;
    if (body.size() > 1 && body[0] == '0') {
      const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(body[1])));
      base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 8;
      digits = body.substr(p == 'x' || p == 'o' || p == 'b' ? 2 : 1);
    }
    const bool float_like = body.find_first_of(".eEpP") != std::string_view::npos &&
                            !(base == 16 && body.find_first_of(".pP") == std::string_view::npos);
    if (!float_like) {
      uint64_t u = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
      if (!digits.empty() && end == digits.data() + digits.size()) {
        if (ec == std::errc::result_out_of_range) {
          return tl::unexpected(error_at(t.pos, "integer overflow: \"" + t.text + "\""));
        }
        if (u <= (negative ? uint64_t{1} << 63 : uint64_t{INT64_MAX})) {
          o.kind = Operand::Kind::kInt;
          o.i = negative ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
          return o;
        }
        if (negative) return illegal();
        o.kind = Operand::Kind::kOverflow;
        o.name = t.text;
        return o;
      }
      if (!digits.empty() && base != 10 && body.size() > 1 && digits.data() == body.data() + 1) {
        // "09": not octal, and not a float either.
        return illegal();
      }
    }
    errno = 0;
    char* end = nullptr;
    const double f = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() || std::isinf(f) || (errno == ERANGE && std::fabs(f) > 1))
      return illegal();
    o.kind = Operand::Kind::kFloat;
    o.f = f;
    return o;
  }

  // Field names after an operand: ".a.b" lexed as field tokens right after.
  void trailing_fields(Operand& o) {
    while (at_ < src_.size() && src_[at_] == '.' && at_ + 1 < src_.size() &&
           !space(src_[at_ + 1]) && src_[at_ + 1] != '}' && src_[at_ + 1] != ')' &&
           src_[at_ + 1] != '|') {
      const size_t start = ++at_;
      while (at_ < src_.size() &&
             (std::isalnum(static_cast<unsigned char>(src_[at_])) || src_[at_] == '_' ||
              static_cast<unsigned char>(src_[at_]) >= 0x80))
        ++at_;
      o.fields.emplace_back(src_.substr(start, at_ - start));
    }
  }

  static std::vector<std::string> split_fields(std::string_view chain) {
    std::vector<std::string> out;
    size_t from = 0;
    while (from <= chain.size()) {
      const size_t dot = chain.find('.', from);
      out.emplace_back(
          chain.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
      if (dot == std::string_view::npos) break;
      from = dot + 1;
    }
    return out;
  }

  // A pipeline up to "}}" (or ")" when `in_parens`).
  Result<std::shared_ptr<Pipe>> parse_pipe(std::string_view context, size_t pos, bool in_parens,
                                           bool allow_decl, bool range_decl, int depth) {
    if (depth > kMaxDepth) return tl::unexpected(error_at(pos, "template nests too deeply"));
    auto pipe = std::make_shared<Pipe>();
    pipe->pos = pos;
    // Declarations: "$x :=", "$x =", "$i, $e :=".
    if (allow_decl) {
      const size_t save = at_;
      std::vector<std::string> vars;
      bool ok = false;
      while (true) {
        auto t = next_token();
        if (!t || t->kind != Token::kVariable) break;
        vars.push_back("$" + t->text);
        auto u = next_token();
        if (!u) break;
        if (u->kind == Token::kComma && range_decl && vars.size() == 1) continue;
        if (u->kind == Token::kDeclare || (u->kind == Token::kAssign)) {
          pipe->assign = u->kind == Token::kAssign;
          ok = true;
        }
        break;
      }
      if (ok) {
        pipe->vars = std::move(vars);
      } else {
        at_ = save;
        trim_next_ = false;
      }
    }
    Command cmd;
    size_t cmd_start = at_;
    while (true) {
      VLX_ASSIGN_OR_RETURN(Token t, next_token());
      const bool end = in_parens ? t.kind == Token::kClose : t.kind == Token::kEnd;
      if (end || t.kind == Token::kPipe) {
        if (cmd.operands.empty())
          return tl::unexpected(error_at(t.pos, "missing value for " + std::string(context)));
        // Only the first stage may be a constant or the dot.
        if (!pipe->commands.empty()) {
          const auto k = cmd.operands[0].kind;
          if (k == Operand::Kind::kBool || k == Operand::Kind::kDot || k == Operand::Kind::kNil ||
              k == Operand::Kind::kInt || k == Operand::Kind::kFloat ||
              k == Operand::Kind::kOverflow || k == Operand::Kind::kString)
            return tl::unexpected(error_at(t.pos, "non executable command in pipeline stage " +
                                                      std::to_string(pipe->commands.size() + 1)));
        }
        cmd.source = trim(src_.substr(cmd_start, t.pos - cmd_start));
        pipe->commands.push_back(std::move(cmd));
        cmd = Command{};
        cmd_start = at_;
        if (end) break;
        continue;
      }
      if (!in_parens && t.kind == Token::kClose)
        return tl::unexpected(error_at(t.pos, "unexpected right paren"));
      if (in_parens && t.kind == Token::kEnd)
        return tl::unexpected(error_at(t.pos, "unclosed left paren"));
      Operand o;
      const auto field_positions = [&](size_t first_dot, size_t count) {
        // The dots of a chain, in order, from its first one.
        size_t p = first_dot;
        for (size_t k = 0; k < count; ++k) {
          o.field_pos.push_back(p);
          p = src_.find('.', p + 1);
        }
      };
      switch (t.kind) {
        case Token::kDot:
          o.kind = Operand::Kind::kDot;
          break;
        case Token::kField:
          o.kind = Operand::Kind::kField;
          o.fields = split_fields(t.text);
          field_positions(t.pos, o.fields.size());
          break;
        case Token::kVariable: {
          o.kind = Operand::Kind::kVariable;
          auto parts = split_fields(t.text);
          o.name = "$" + parts[0];
          o.fields.assign(parts.begin() + 1, parts.end());
          field_positions(src_.find('.', t.pos), o.fields.size());
          if (!declared(o.name))
            return tl::unexpected(error_at(t.pos, "undefined variable \"" + o.name + "\""));
          break;
        }
        case Token::kOpen: {
          o.kind = Operand::Kind::kPipe;
          VLX_ASSIGN_OR_RETURN(
              o.pipe, parse_pipe("parenthesized pipeline", t.pos, true, false, false, depth + 1));
          trailing_fields(o);
          break;
        }
        case Token::kString:
          o.kind = Operand::Kind::kString;
          o.name = t.text;
          break;
        case Token::kChar:
          o.kind = Operand::Kind::kInt;
          o.i = std::stoll(t.text);
          break;
        case Token::kNumber: {
          VLX_ASSIGN_OR_RETURN(o, number_operand(t));
          break;
        }
        case Token::kIdentifier:
          if (t.text == "true" || t.text == "false") {
            o.kind = Operand::Kind::kBool;
            o.b = t.text == "true";
          } else if (t.text == "nil") {
            o.kind = Operand::Kind::kNil;
          } else {
            if (!known_function(t.text))
              return tl::unexpected(error_at(t.pos, "function \"" + t.text + "\" not defined"));
            o.kind = Operand::Kind::kFunction;
            o.name = t.text;
          }
          break;
        default:
          return tl::unexpected(error_at(t.pos, "unexpected \"" + t.text + "\" in operand"));
      }
      o.source = trim(src_.substr(t.pos, at_ - t.pos));
      o.pos = t.pos;
      // Go reports a failing chain at its second field, or its first when the
      // chain follows a variable or a parenthesised pipeline.
      if (!o.field_pos.empty())
        o.error_pos = o.kind == Operand::Kind::kField && o.field_pos.size() > 1 ? o.field_pos[1]
                                                                                : o.field_pos[0];
      if (cmd.operands.empty()) cmd.pos = t.pos;
      cmd.operands.push_back(std::move(o));
    }
    // Declared variables are in scope from the end of their pipeline on.
    if (!pipe->assign) {
      for (const std::string& v : pipe->vars) scope_.push_back(v);
    }
    return pipe;
  }

  static bool known_function(std::string_view name) {
    for (std::string_view f :
         {"and", "call", "html", "index", "slice", "js", "len", "not", "or", "print", "printf",
          "println", "urlquery", "eq", "ge", "gt", "le", "lt", "ne"})
      if (f == name) return true;
    return false;
  }

  static std::string trim(std::string_view s) {
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return std::string(s);
  }

  // The keyword an action starts with, if any (the position is left after it).
  std::string keyword() {
    const size_t save = at_;
    size_t p = at_;
    while (p < src_.size() && space(src_[p])) ++p;
    size_t q = p;
    while (q < src_.size() && (std::isalnum(static_cast<unsigned char>(src_[q])) || src_[q] == '_'))
      ++q;
    const std::string_view word = src_.substr(p, q - p);
    for (std::string_view k : {"if", "else", "end", "range", "with", "define", "template", "block",
                               "break", "continue"}) {
      if (word == k) {
        at_ = q;
        return std::string(word);
      }
    }
    at_ = save;
    return "";
  }

  Result<void> expect_end(size_t pos, std::string_view what) {
    VLX_ASSIGN_OR_RETURN(Token t, next_token());
    if (t.kind != Token::kEnd)
      return tl::unexpected(error_at(pos, "unexpected \"" + t.text + "\" in " + std::string(what)));
    return {};
  }

  Result<std::string> template_name(size_t pos, std::string_view what) {
    VLX_ASSIGN_OR_RETURN(Token t, next_token());
    if (t.kind != Token::kString)
      return tl::unexpected(error_at(pos, "unexpected \"" + t.text + "\" in " + std::string(what)));
    return t.text;
  }

  // Nodes up to the end of the text, an {{end}} or an {{else}}.
  Result<Stop> parse_list(List& list, int depth, bool in_range, bool in_block) {
    if (depth > kMaxDepth) return tl::unexpected(error_at(at_, "template nests too deeply"));
    while (true) {
      std::string text;
      const bool action = next_text(text, trim_next_);
      if (!text.empty()) list.push_back(Node{Node::Kind::kText, std::move(text), {}, {}, {}, at_});
      if (!action) return Stop{Stop::kEof, at_, "", nullptr};
      const size_t pos = at_;
      // A comment fills the whole action: "{{/* ... */}}".
      {
        if (src_.substr(at_).starts_with("/*")) {
          const size_t close = src_.find("*/", at_ + 2);
          if (close == std::string_view::npos)
            return tl::unexpected(error_at(pos, "unclosed comment"));
          at_ = close + 2;
          if (src_.substr(at_).starts_with(" -}}")) {
            at_ += 4;
            trim_next_ = true;
          } else if (src_.substr(at_).starts_with("}}")) {
            at_ += 2;
          } else {
            return tl::unexpected(error_at(pos, "comment ends before closing delimiter"));
          }
          continue;
        }
      }
      const std::string kw = keyword();
      if (kw.empty()) {
        VLX_ASSIGN_OR_RETURN(auto pipe, parse_pipe("command", pos, false, true, false, depth + 1));
        Node n{Node::Kind::kAction, "", pipe, {}, {}, pos};
        list.push_back(std::move(n));
        continue;
      }
      if (kw == "end") {
        VLX_TRY(expect_end(pos, "end"));
        return Stop{Stop::kEnd, pos, "", nullptr};
      }
      if (kw == "else") {
        const std::string chained = keyword();
        if (chained == "if" || chained == "with") {
          VLX_ASSIGN_OR_RETURN(auto pipe, parse_pipe(chained, pos, false, true, false, depth + 1));
          return Stop{Stop::kElse, pos, chained, pipe};
        }
        if (!chained.empty())
          return tl::unexpected(error_at(pos, "unexpected \"" + chained + "\" in else"));
        VLX_TRY(expect_end(pos, "else"));
        return Stop{Stop::kElse, pos, "", nullptr};
      }
      if (kw == "break" || kw == "continue") {
        if (!in_range) return tl::unexpected(error_at(pos, "{{" + kw + "}} outside {{range}}"));
        VLX_TRY(expect_end(pos, kw));
        list.push_back(
            Node{kw == "break" ? Node::Kind::kBreak : Node::Kind::kContinue, "", {}, {}, {}, pos});
        continue;
      }
      if (kw == "if" || kw == "with" || kw == "range") {
        VLX_ASSIGN_OR_RETURN(Node n, parse_control(kw, pos, depth + 1, in_range, nullptr));
        list.push_back(std::move(n));
        continue;
      }
      if (kw == "template") {
        size_t name_at = at_;
        while (name_at < src_.size() && space(src_[name_at])) ++name_at;
        VLX_ASSIGN_OR_RETURN(std::string name, template_name(pos, "template clause"));
        Node n{Node::Kind::kTemplate, name, nullptr, {}, {}, name_at};
        // An optional pipeline for the template's dot.
        const size_t save = at_;
        VLX_ASSIGN_OR_RETURN(Token t, next_token());
        if (t.kind != Token::kEnd) {
          at_ = save;
          VLX_ASSIGN_OR_RETURN(n.pipe, parse_pipe("template", pos, false, false, false, depth + 1));
        }
        list.push_back(std::move(n));
        continue;
      }
      if (kw == "define" || kw == "block") {
        if (kw == "define" && (in_block || depth > 0))
          return tl::unexpected(error_at(pos, "unexpected <define> in command"));
        VLX_ASSIGN_OR_RETURN(std::string name, template_name(pos, kw + " clause"));
        std::shared_ptr<Pipe> pipe;
        if (kw == "define") {
          VLX_TRY(expect_end(pos, "define clause"));
        } else {
          VLX_ASSIGN_OR_RETURN(pipe, parse_pipe("block", pos, false, false, false, depth + 1));
        }
        List body;
        // A named template sees only "$" (its own dot).
        std::vector<std::string> outer;
        outer.swap(scope_);
        auto parsed_body = parse_list(body, depth + 1, false, true);
        scope_.swap(outer);
        VLX_ASSIGN_OR_RETURN(Stop stop, std::move(parsed_body));
        if (stop.kind != Stop::kEnd) return tl::unexpected(error_at(pos, "unexpected EOF"));
        t_.defined[name] = std::move(body);
        if (kw == "block") list.push_back(Node{Node::Kind::kTemplate, name, pipe, {}, {}, pos});
        continue;
      }
    }
  }

  // if / with / range, from after the keyword to its {{end}}. `chained` is
  // the pipeline of an "{{else if}}" or "{{else with}}" already read.
  Result<Node> parse_control(const std::string& kw, size_t pos, int depth, bool in_range,
                             std::shared_ptr<Pipe> chained) {
    Node n{kw == "if"     ? Node::Kind::kIf
           : kw == "with" ? Node::Kind::kWith
                          : Node::Kind::kRange,
           "",
           nullptr,
           std::make_shared<List>(),
           nullptr,
           pos};
    // Variables declared inside go out of scope at the {{end}}.
    struct Restore {
      std::vector<std::string>& scope;
      size_t size;
      ~Restore() { scope.resize(std::min(size, scope.size())); }
    } restore{scope_, scope_.size()};
    if (chained) {
      n.pipe = std::move(chained);
    } else {
      VLX_ASSIGN_OR_RETURN(n.pipe, parse_pipe(kw, pos, false, true, kw == "range", depth));
    }
    const bool body_in_range = in_range || kw == "range";
    VLX_ASSIGN_OR_RETURN(Stop stop, parse_list(*n.list, depth + 1, body_in_range, false));
    if (stop.kind == Stop::kEof) return tl::unexpected(error_at(stop.pos, "unexpected EOF"));
    if (stop.kind == Stop::kElse) {
      n.else_list = std::make_shared<List>();
      if (!stop.else_keyword.empty()) {
        // "{{else if x}}" is "{{else}}{{if x}}...{{end}}" sharing the {{end}}.
        if (stop.else_keyword != kw || kw == "range")
          return tl::unexpected(
              error_at(stop.pos, "unexpected <" + stop.else_keyword + "> in input"));
        VLX_ASSIGN_OR_RETURN(Node inner,
                             parse_control(kw, stop.pos, depth + 1, in_range, stop.else_pipe));
        n.else_list->push_back(std::move(inner));
        return n;
      }
      VLX_ASSIGN_OR_RETURN(Stop end, parse_list(*n.else_list, depth + 1, in_range, false));
      if (end.kind != Stop::kEnd)
        return tl::unexpected(
            error_at(end.pos, end.kind == Stop::kEof ? "unexpected EOF" : "unexpected {{else}}"));
    }
    return n;
  }

  bool declared(const std::string& name) const {
    return name == "$" || std::find(scope_.begin(), scope_.end(), name) != scope_.end();
  }

  std::string_view src_;
  Template& t_;
  size_t at_ = 0;
  bool trim_next_ = false;
  std::vector<std::string> scope_;  // variables declared so far, innermost last
};

// ---- Execution -------------------------------------------------------------

class Exec {
 public:
  Exec(const Template& t, const Data& root, size_t budget) : t_(t), root_(root), budget_(budget) {
    vars_.emplace_back("$", Value::of_data(&root));
  }

  Result<std::string> run() {
    VLX_TRY(walk(t_.root, Value::of_data(&root_), 0));
    return std::move(out_);
  }

 private:
  enum class Flow { kNormal, kBreak, kContinue };

  ChainedError error(size_t pos, std::string_view at, std::string_view what) const {
    size_t line = 1, col = 0;
    for (size_t i = 0; i < pos && i < t_.source.size(); ++i) {
      if (t_.source[i] == '\n') {
        ++line;
        col = 0;
      } else {
        ++col;
      }
    }
    return ChainedError("template: template:" + std::to_string(line) + ":" + std::to_string(col) +
                        ": executing \"template\" at <" + std::string(at) +
                        ">: " + std::string(what));
  }

  Result<void> step(size_t pos) {
    if (++steps_ > kMaxSteps)
      return tl::unexpected(ChainedError("template: executing \"template\": more than " +
                                         std::to_string(kMaxSteps) + " steps"));
    (void)pos;
    return work::step();
  }

  Result<void> emit(std::string_view s) {
    VLX_TRY(work::take(s.size()));
    out_ += s;
    if (out_.size() > budget_)
      return fail("the output exceeds the inputs by more than " + std::to_string(kMaxOutputBytes) +
                  " bytes");
    return {};
  }

  Result<Flow> walk_flow(const List& list, const Value& dot, int depth) {
    for (const Node& n : list) {
      VLX_TRY(step(n.pos));
      switch (n.kind) {
        case Node::Kind::kText:
          VLX_TRY(emit(n.text));
          break;
        case Node::Kind::kAction: {
          VLX_ASSIGN_OR_RETURN(Value v, pipeline(*n.pipe, dot, depth));
          if (n.pipe->vars.empty()) {
            std::string s;
            print_top(v, s);
            VLX_TRY(emit(s));
          }
          break;
        }
        case Node::Kind::kIf:
        case Node::Kind::kWith: {
          const size_t mark = vars_.size();
          VLX_ASSIGN_OR_RETURN(Value v, pipeline(*n.pipe, dot, depth));
          Flow flow = Flow::kNormal;
          if (truth(v)) {
            VLX_ASSIGN_OR_RETURN(flow,
                                 walk_flow(*n.list, n.kind == Node::Kind::kWith ? v : dot, depth));
          } else if (n.else_list) {
            VLX_ASSIGN_OR_RETURN(flow, walk_flow(*n.else_list, dot, depth));
          }
          vars_.resize(mark);
          if (flow != Flow::kNormal) return flow;
          break;
        }
        case Node::Kind::kRange: {
          VLX_ASSIGN_OR_RETURN(Flow flow, range(n, dot, depth));
          (void)flow;
          break;
        }
        case Node::Kind::kTemplate: {
          auto it = t_.defined.find(n.text);
          if (it == t_.defined.end())
            return tl::unexpected(error(n.pos, "{{template \"" + n.text + "\"}}",
                                        "template \"" + n.text + "\" not defined"));
          if (depth >= kMaxDepth)
            return tl::unexpected(
                error(n.pos, "{{template \"" + n.text + "\"}}",
                      "exceeded maximum template depth (" + std::to_string(kMaxDepth) + ")"));
          Value arg;
          if (n.pipe) {
            VLX_ASSIGN_OR_RETURN(arg, pipeline(*n.pipe, dot, depth));
          }
          // A named template sees only its own dot and "$" set to it.
          std::vector<std::pair<std::string, Value>> saved;
          saved.swap(vars_);
          vars_.emplace_back("$", arg);
          auto r = walk(it->second, arg, depth + 1);
          vars_.swap(saved);
          VLX_TRY(r);
          break;
        }
        case Node::Kind::kBreak:
          return Flow::kBreak;
        case Node::Kind::kContinue:
          return Flow::kContinue;
      }
    }
    return Flow::kNormal;
  }

  Result<void> walk(const List& list, const Value& dot, int depth) {
    VLX_ASSIGN_OR_RETURN(Flow flow, walk_flow(list, dot, depth));
    (void)flow;
    return {};
  }

  Result<Flow> range(const Node& n, const Value& dot, int depth) {
    const size_t mark = vars_.size();
    // The range's variables are set per element, not to the whole value.
    VLX_ASSIGN_OR_RETURN(Value v, pipeline(*n.pipe, dot, depth, false));
    const auto body = [&](Value key, Value elem) -> Result<Flow> {
      VLX_TRY(step(n.pos));  // an iteration is a step even when its body is empty
      if (!n.pipe->vars.empty()) {
        if (n.pipe->vars.size() == 1) {
          set_var(n.pipe->vars[0], elem, n.pipe->assign, mark);
        } else {
          set_var(n.pipe->vars[0], std::move(key), n.pipe->assign, mark);
          set_var(n.pipe->vars[1], elem, n.pipe->assign, mark);
        }
      }
      return walk_flow(*n.list, elem, depth);
    };
    bool any = false;
    if (v.is_data(Data::Kind::kArray)) {
      for (size_t i = 0; i < v.d->items.size(); ++i) {
        any = true;
        VLX_ASSIGN_OR_RETURN(
            Flow f, body(Value::of_int(static_cast<int64_t>(i)), Value::of_data(&v.d->items[i])));
        if (f == Flow::kBreak) break;
      }
    } else if (v.is_data(Data::Kind::kObject)) {
      for (const auto& [k, e] : v.d->members) {
        any = true;
        VLX_ASSIGN_OR_RETURN(Flow f, body(Value::of_string(k), Value::of_data(&e)));
        if (f == Flow::kBreak) break;
      }
    } else if (v.kind == Value::Kind::kInt) {
      for (int64_t i = 0; i < v.i; ++i) {
        any = true;
        VLX_ASSIGN_OR_RETURN(Flow f, body(Value::of_int(i), Value::of_int(i)));
        if (f == Flow::kBreak) break;
      }
    } else if (v.kind != Value::Kind::kNoValue && v.kind != Value::Kind::kNil &&
               !v.is_data(Data::Kind::kNull)) {
      return tl::unexpected(error(n.pipe->commands.back().pos, n.pipe->commands.back().source,
                                  "range can't iterate over " + sprint_value(v)));
    }
    if (!any && n.else_list) {
      vars_.resize(mark);
      VLX_TRY(walk(*n.else_list, dot, depth));
    }
    vars_.resize(mark);
    return Flow::kNormal;
  }

  void set_var(const std::string& name, Value v, bool assign, size_t mark) {
    if (assign) {
      for (auto it = vars_.rbegin(); it != vars_.rend(); ++it)
        if (it->first == name) {
          it->second = std::move(v);
          return;
        }
    }
    for (size_t i = mark; i < vars_.size(); ++i)
      if (vars_[i].first == name) {
        vars_[i].second = std::move(v);
        return;
      }
    vars_.emplace_back(name, std::move(v));
  }

  // What an action prints: "<no value>" for no value and for a nil from the
  // variables, else %v.
  static void print_top(const Value& v, std::string& out) {
    if (v.kind == Value::Kind::kNoValue || v.is_data(Data::Kind::kNull)) {
      out += "<no value>";
      return;
    }
    print_value(v, out);
  }

  Result<Value> pipeline(const Pipe& p, const Value& dot, int depth, bool declare = true) {
    Value v;
    bool first = true;
    for (const Command& c : p.commands) {
      VLX_ASSIGN_OR_RETURN(v, command(c, dot, first ? nullptr : &v, depth));
      first = false;
    }
    if (declare && !p.vars.empty()) {
      if (p.assign) {
        bool found = false;
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it)
          if (it->first == p.vars[0]) {
            it->second = v;
            found = true;
            break;
          }
        if (!found)
          return tl::unexpected(
              error(p.commands[0].pos, p.commands[0].source, "undefined variable: " + p.vars[0]));
      } else {
        vars_.emplace_back(p.vars[0], v);
      }
    }
    return v;
  }

  Result<Value> field_chain(Value v, const Operand& o, std::string_view at) {
    const auto& fields = o.fields;
    for (size_t k = 0; k < fields.size(); ++k) {
      const std::string& f = fields[k];
      const size_t pos = o.error_pos;
      if (v.kind == Value::Kind::kNoValue) continue;  // missing stays missing
      if (v.is_data(Data::Kind::kObject)) {
        const Data* m = v.d->member(f);
        v = m ? Value::of_data(m) : Value{};
        continue;
      }
      if (v.is_data(Data::Kind::kNull))
        return tl::unexpected(error(pos, at, "nil pointer evaluating interface {}." + f));
      return tl::unexpected(error(pos, at, "can't evaluate field " + f + " in type interface {}"));
    }
    return v;
  }

  Result<Value> lookup_var(const std::string& name, size_t pos, std::string_view at) {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it)
      if (it->first == name) return it->second;
    return tl::unexpected(error(pos, at, "undefined variable: " + name));
  }

  Result<Value> operand(const Operand& o, const Value& dot, const Command& c, int depth) {
    switch (o.kind) {
      case Operand::Kind::kDot:
        return dot;
      case Operand::Kind::kField:
        return field_chain(dot, o, o.source);
      case Operand::Kind::kVariable: {
        VLX_ASSIGN_OR_RETURN(Value v, lookup_var(o.name, c.pos, c.source));
        return field_chain(std::move(v), o, o.source);
      }
      case Operand::Kind::kPipe: {
        if (depth >= kMaxDepth)
          return tl::unexpected(error(c.pos, c.source, "template nests too deeply"));
        const size_t mark = vars_.size();
        VLX_ASSIGN_OR_RETURN(Value v, pipeline(*o.pipe, dot, depth + 1));
        vars_.resize(mark);
        return field_chain(std::move(v), o, o.source);
      }
      case Operand::Kind::kBool:
        return Value::of(o.b);
      case Operand::Kind::kNil: {
        Value v;
        v.kind = Value::Kind::kNil;
        return v;
      }
      case Operand::Kind::kString:
        return Value::of_string(o.name);
      case Operand::Kind::kInt:
        return Value::of_int(o.i);
      case Operand::Kind::kFloat: {
        Value v;
        v.kind = Value::Kind::kFloat;
        v.f = o.f;
        return v;
      }
      case Operand::Kind::kOverflow:
        return tl::unexpected(error(o.pos, o.source, o.name + " overflows int"));
      case Operand::Kind::kFunction:
        return tl::unexpected(error(c.pos, c.source, "function used as a value"));
    }
    return Value{};
  }

  Result<Value> command(const Command& c, const Value& dot, const Value* piped, int depth) {
    VLX_TRY(step(c.pos));
    const Operand& head = c.operands[0];
    if (head.kind != Operand::Kind::kFunction) {
      if (c.operands.size() > 1 || piped) {
        if (!head.fields.empty())
          return tl::unexpected(
              error(c.pos, head.source, head.fields.back() + " is not a method but has arguments"));
        return tl::unexpected(
            error(c.pos, head.source, "can't give argument to non-function " + head.source));
      }
      if (head.kind == Operand::Kind::kNil)
        return tl::unexpected(error(c.pos, c.source, "nil is not a command"));
      return operand(head, dot, c, depth);
    }
    // "and" and "or" evaluate their arguments only as far as needed.
    if (head.name == "and" || head.name == "or") {
      const bool want = head.name == "or";
      const size_t n = c.operands.size() - 1 + (piped ? 1 : 0);
      if (n < 1)
        return tl::unexpected(error(
            c.pos, c.source, "wrong number of args for " + head.name + ": want at least 1 got 0"));
      Value v;
      for (size_t k = 1; k <= n; ++k) {
        if (k < c.operands.size()) {
          VLX_ASSIGN_OR_RETURN(v, operand(c.operands[k], dot, c, depth));
        } else {
          v = *piped;
        }
        if (truth(v) == want) return v;
      }
      return v;
    }
    std::vector<Value> args;
    for (size_t k = 1; k < c.operands.size(); ++k) {
      if (c.operands[k].kind == Operand::Kind::kFunction)
        return tl::unexpected(
            error(c.pos, c.source, "can't use " + c.operands[k].name + " as a value"));
      VLX_ASSIGN_OR_RETURN(Value v, operand(c.operands[k], dot, c, depth));
      // printf's format is Go's string parameter: a json.Number is not one,
      // and nothing is no value of it.
      if (head.name == "printf" && k == 1 && !v.is_go_string()) {
        const Operand& o = c.operands[k];
        return tl::unexpected(
            error(o.pos, o.source,
                  !GoPrinter::valid_value(v)
                      ? std::string("invalid value; expected string")
                      : "wrong type for value; expected string; got " + type_name(v)));
      }
      args.push_back(std::move(v));
    }
    if (piped) args.push_back(*piped);
    if (head.name == "call") {
      const std::string what = c.operands.size() > 1 ? c.operands[1].source + " " : "";
      return tl::unexpected(error(c.pos, c.source,
                                  args.empty() ? "error calling call: wrong number of args for "
                                                 "call: want at least 1 got 0"
                                               : "error calling call: non-function " + what +
                                                     "of type " + type_name(args[0])));
    }
    auto r = call(head.name, args);
    if (!r)
      return tl::unexpected(
          error(c.pos, c.source, "error calling " + head.name + ": " + r.error().message()));
    return r;
  }

  // ---- functions ----
  static Result<void> arity(const std::vector<Value>& a, size_t n, std::string_view name) {
    if (a.size() != n)
      return fail("wrong number of args for " + std::string(name) + ": want " + std::to_string(n) +
                  " got " + std::to_string(a.size()));
    return {};
  }

  Result<Value> call(const std::string& f, std::vector<Value>& a) {
    if (f == "not") {
      VLX_TRY(arity(a, 1, f));
      return Value::of(!truth(a[0]));
    }
    if (f == "len") {
      VLX_TRY(arity(a, 1, f));
      const Value& v = a[0];
      if (v.stringish()) return Value::of_int(static_cast<int64_t>(v.str().size()));
      if (v.is_data(Data::Kind::kArray))
        return Value::of_int(static_cast<int64_t>(v.d->items.size()));
      if (v.is_data(Data::Kind::kObject))
        return Value::of_int(static_cast<int64_t>(v.d->members.size()));
      return fail("len of type " + type_name(v));
    }
    if (f == "index") {
      if (a.empty()) return fail("wrong number of args for index: want at least 1 got 0");
      Value v = a[0];
      for (size_t k = 1; k < a.size(); ++k) {
        if (v.is_data(Data::Kind::kArray)) {
          if (a[k].kind != Value::Kind::kInt)
            return fail("cannot index slice/array with type " + type_name(a[k]));
          if (a[k].i < 0 || static_cast<size_t>(a[k].i) >= v.d->items.size())
            return fail("index out of range: " + std::to_string(a[k].i));
          v = Value::of_data(&v.d->items[static_cast<size_t>(a[k].i)]);
        } else if (v.is_data(Data::Kind::kObject)) {
          if (a[k].kind != Value::Kind::kString && !a[k].is_data(Data::Kind::kString))
            return fail("value has type " + type_name(a[k]) + "; should be string");
          const Data* m = v.d->member(a[k].str());
          if (!m) return Value{};
          v = Value::of_data(m);
        } else if (v.stringish()) {
          // A string's element is a byte (Go's uint8).
          if (a[k].kind != Value::Kind::kInt)
            return fail("cannot index slice/array with type " + type_name(a[k]));
          if (a[k].i < 0 || static_cast<size_t>(a[k].i) >= v.str().size())
            return fail("index out of range: " + std::to_string(a[k].i));
          Value byte =
              Value::of_int(static_cast<unsigned char>(v.str()[static_cast<size_t>(a[k].i)]));
          byte.byte = true;
          v = std::move(byte);
        } else if (v.kind == Value::Kind::kNoValue || v.is_data(Data::Kind::kNull)) {
          return fail("index of untyped nil");
        } else {
          return fail("can't index item of type " + type_name(v));
        }
      }
      return v;
    }
    if (f == "slice") {
      if (a.empty()) return fail("wrong number of args for slice: want at least 1 got 0");
      const Value& v = a[0];
      const size_t len = v.stringish()                   ? v.str().size()
                         : v.is_data(Data::Kind::kArray) ? v.d->items.size()
                                                         : SIZE_MAX;
      if (len == SIZE_MAX) return fail("can't slice item of type " + type_name(v));
      if (a.size() > 4) return fail("too many slice indexes: " + std::to_string(a.size() - 1));
      if (v.stringish() && a.size() == 4) return fail("cannot 3-index slice a string");
      std::vector<size_t> idx = {0, len};
      for (size_t k = 1; k < a.size(); ++k) {
        if (a[k].kind != Value::Kind::kInt)
          return fail("cannot index slice/array with type " + type_name(a[k]));
        if (a[k].i < 0 || static_cast<size_t>(a[k].i) > len)
          return fail("index out of range: " + std::to_string(a[k].i));
        if (k <= 2) idx[k - 1] = static_cast<size_t>(a[k].i);
      }
      if (idx[0] > idx[1])
        return fail("invalid slice index: " + std::to_string(idx[0]) + " > " +
                    std::to_string(idx[1]));
      if (v.stringish())
        return Value::of_string(std::string(v.str().substr(idx[0], idx[1] - idx[0])));
      // A slice of the variables' array: kept as its own array.
      auto part = std::make_shared<Data>();
      part->kind = Data::Kind::kArray;
      part->items.assign(v.d->items.begin() + static_cast<std::ptrdiff_t>(idx[0]),
                         v.d->items.begin() + static_cast<std::ptrdiff_t>(idx[1]));
      keep_.push_back(part);
      return Value::of_data(part.get());
    }
    if (f == "eq" || f == "ne" || f == "lt" || f == "le" || f == "gt" || f == "ge")
      return compare(f, a);
    if (f == "print" || f == "println") {
      std::string s;
      for (size_t k = 0; k < a.size(); ++k) {
        // print spaces operands when neither is a string; println always.
        if (k > 0 && (f == "println" || (!a[k - 1].stringish() && !a[k].stringish()))) s += ' ';
        print_value(a[k], s);
      }
      if (f == "println") s += '\n';
      return Value::of_string(std::move(s));
    }
    if (f == "printf") {
      if (a.empty()) return fail("wrong number of args for printf: want at least 1 got 0");
      if (!a[0].is_go_string())
        return fail("wrong type for value; expected string; got " + type_name(a[0]));
      const std::vector<Value> rest(a.begin() + 1, a.end());
      // Widths reach a million and a format may repeat them: the text is
      // held to what the output may still take.
      auto text = GoPrinter(rest, budget_ - std::min(budget_, out_.size())).sprintf(a[0].str());
      if (!text)
        return fail("the output exceeds the inputs by more than " +
                    std::to_string(kMaxOutputBytes) + " bytes");
      return Value::of_string(std::move(*text));
    }
    if (f == "html" || f == "js" || f == "urlquery") {
      std::string s;
      if (a.size() == 1 && a[0].stringish()) {
        s = std::string(a[0].str());
      } else {
        // Go prints a missing value, a null and nil as the text "<no value>"
        // here, a string for fmt.Sprint's spacing, and OPA's output keeps it
        // escaped.
        const auto text_like = [](const Value& v) { return v.stringish() || !valid(v); };
        for (size_t k = 0; k < a.size(); ++k) {
          if (k > 0 && !text_like(a[k - 1]) && !text_like(a[k])) s += ' ';
          if (valid(a[k])) {
            print_value(a[k], s);
          } else {
            s += "<no value>";
          }
        }
      }
      if (f == "html") return Value::of_string(html_escape(s));
      if (f == "js") return Value::of_string(js_escape(s));
      return Value::of_string(query_escape(s));
    }
    if (f == "call") {
      if (a.empty()) return fail("wrong number of args for call: want at least 1 got 0");
      return fail("non-function of type " + type_name(a[0]));
    }
    return fail("function \"" + f + "\" not defined");
  }

  // Go's basic kinds for comparison.
  enum class Basic { kBool, kInt, kFloat, kString, kOther, kNil };
  static Basic basic(const Value& v) {
    if (v.boolish()) return Basic::kBool;
    if (v.kind == Value::Kind::kInt) return Basic::kInt;
    if (v.kind == Value::Kind::kFloat) return Basic::kFloat;
    if (v.stringish()) return Basic::kString;
    if (v.kind == Value::Kind::kNoValue || v.kind == Value::Kind::kNil ||
        v.is_data(Data::Kind::kNull))
      return Basic::kNil;
    return Basic::kOther;
  }

  // Go's reflect.Value.IsValid after indirectInterface: no value, the nil
  // literal and a JSON null (a nil interface{}) are all invalid.
  static bool valid(const Value& v) {
    return v.kind != Value::Kind::kNoValue && v.kind != Value::Kind::kNil &&
           !v.is_data(Data::Kind::kNull);
  }

  // Go's eq of two values: basic kinds compare by value; values of
  // different kinds are unequal when either is invalid and otherwise an
  // error; two non-basic values are equal only when both are invalid (a
  // JSON array or object is not comparable).
  static Result<bool> eq2(const Value& x, const Value& y) {
    const Basic k1 = basic(x), k2 = basic(y);
    const bool basic1 = k1 != Basic::kOther && k1 != Basic::kNil;
    const bool basic2 = k2 != Basic::kOther && k2 != Basic::kNil;
    if (basic1 != basic2 || (basic1 && k1 != k2)) {
      if (valid(x) && valid(y))
        return fail("incompatible types for comparison: " + type_name(x) + " and " + type_name(y));
      return false;
    }
    if (basic1) return equal(x, y, k1);
    // Both of no basic kind: nil, an array or an object.
    if (valid(x) && valid(y)) {
      if (x.is_data(Data::Kind::kArray) != y.is_data(Data::Kind::kArray))
        return fail("non-comparable types " + sprint_value(x) + ": " + type_name(x) + ", " +
                    type_name(y) + ": " + sprint_value(y));
      return fail("non-comparable type " + sprint_value(y) + ": " + type_name(y));
    }
    return !valid(x) && !valid(y);
  }

  static Result<Value> compare(const std::string& f, const std::vector<Value>& a) {
    if (f == "eq") {
      if (a.size() < 2) return fail("missing argument for comparison");
      for (size_t k = 1; k < a.size(); ++k) {
        VLX_ASSIGN_OR_RETURN(bool same, eq2(a[0], a[k]));
        if (same) return Value::of(true);
      }
      return Value::of(false);
    }
    if (a.size() != 2)
      return fail("wrong number of args for " + f + ": want 2 got " + std::to_string(a.size()));
    const Basic k1 = basic(a[0]);
    const Basic k2 = basic(a[1]);
    if (f == "ne") {
      VLX_ASSIGN_OR_RETURN(bool same, eq2(a[0], a[1]));
      return Value::of(!same);
    }
    if (k1 == Basic::kBool || k1 == Basic::kNil || k1 == Basic::kOther || k2 == Basic::kBool ||
        k2 == Basic::kNil || k2 == Basic::kOther)
      return fail("invalid type for comparison");
    if (k1 != k2)
      return fail("incompatible types for comparison: " + type_name(a[0]) + " and " +
                  type_name(a[1]));
    int order = 0;
    if (k1 == Basic::kInt) order = (a[0].i > a[1].i) - (a[0].i < a[1].i);
    if (k1 == Basic::kFloat) order = (a[0].f > a[1].f) - (a[0].f < a[1].f);
    if (k1 == Basic::kString)
      order = a[0].str().compare(a[1].str()) < 0 ? -1 : a[0].str() == a[1].str() ? 0 : 1;
    if (f == "lt") return Value::of(order < 0);
    if (f == "le") return Value::of(order <= 0);
    if (f == "gt") return Value::of(order > 0);
    return Value::of(order >= 0);
  }

  static bool equal(const Value& x, const Value& y, Basic k) {
    switch (k) {
      case Basic::kBool:
        return x.boolean() == y.boolean();
      case Basic::kInt:
        return x.i == y.i;
      case Basic::kFloat:
        return x.f == y.f;
      case Basic::kString:
        return x.str() == y.str();
      default:
        return false;
    }
  }

  static std::string html_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
      switch (c) {
        case '\0':
          out += "\uFFFD";
          break;
        case '"':
          out += "&#34;";
          break;
        case '\'':
          out += "&#39;";
          break;
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        default:
          out += c;
      }
    }
    return out;
  }

  static std::string js_escape(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    const auto n = static_cast<int32_t>(s.size());
    for (int32_t i = 0; i < n;) {
      const auto b = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
      if (b < 0x80) {
        ++i;
        switch (b) {
          case '\\':
            out += "\\\\";
            continue;
          case '\'':
            out += "\\'";
            continue;
          case '"':
            out += "\\\"";
            continue;
          case '<':
            out += "\\u003C";
            continue;
          case '>':
            out += "\\u003E";
            continue;
          case '&':
            out += "\\u0026";
            continue;
          case '=':
            out += "\\u003D";
            continue;
          default:
            if (b < ' ') {
              out += "\\u00";
              out += kHex[b >> 4];
              out += kHex[b & 15];
            } else {
              out += static_cast<char>(b);
            }
            continue;
        }
      }
      const int32_t start = i;
      UChar32 c;
      U8_NEXT(s.data(), i, n, c);
      constexpr uint32_t kPrint =
          U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
      // Go takes a byte that is not UTF-8 for U+FFFD, which is printable,
      // and so copies the byte itself.
      if (c < 0 || (U_GET_GC_MASK(c) & kPrint) != 0) {
        out.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
      } else {
        const auto r = static_cast<uint32_t>(c);
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u%04X", r);
        out += buf;
      }
    }
    return out;
  }

  static std::string query_escape(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += ch;
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  }

  const Template& t_;
  const Data& root_;
  const size_t budget_;
  std::string out_;
  std::vector<std::pair<std::string, Value>> vars_;
  std::vector<std::shared_ptr<Data>> keep_;
  uint64_t steps_ = 0;
};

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
  Template t;
  t.source = value;
  Parser parser(t.source, t);
  if (auto parsed = parser.parse(); !parsed)
    return tl::unexpected(named(std::move(parsed.error())));
  Exec exec(t, vars.data->root, value.size() + vars.bytes + kMaxOutputBytes);
  auto out = exec.run();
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
