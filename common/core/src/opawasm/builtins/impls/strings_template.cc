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
// printf knows the verbs v, s, q, d, t, x, X, o, c, f, F, e, E, g, G and %%
// with the flags "-+# 0", width and precision; a value of the wrong kind for
// its verb is written as Go writes it ("%!d(json.Number=5)").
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
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/try.h"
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
      return "int";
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
      if (!a[0].stringish())
        return fail("wrong type for value; expected string; got " + type_name(a[0]));
      return Value::of_string(sprintf_go(a[0].str(), std::vector<Value>(a.begin() + 1, a.end())));
    }
    if (f == "html" || f == "js" || f == "urlquery") {
      std::string s;
      if (a.size() == 1 && a[0].stringish()) {
        s = std::string(a[0].str());
      } else {
        for (size_t k = 0; k < a.size(); ++k) {
          if (k > 0 && !a[k - 1].stringish() && !a[k].stringish()) s += ' ';
          print_value(a[k], s);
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

  static Result<Value> compare(const std::string& f, const std::vector<Value>& a) {
    if (f == "eq") {
      if (a.size() < 2) return fail("missing argument for comparison");
      const Basic k1 = basic(a[0]);
      for (size_t k = 1; k < a.size(); ++k) {
        const Basic k2 = basic(a[k]);
        if (k1 == Basic::kNil || k2 == Basic::kNil) {
          if (k1 != k2) return fail("incompatible types for comparison");
          return fail("invalid type for comparison");
        }
        if (k1 == Basic::kOther || k2 == Basic::kOther) {
          const Value& bad = k1 == Basic::kOther ? a[0] : a[k];
          return fail("non-comparable type " + sprint_value(bad) + ": " + type_name(bad));
        }
        if (k1 != k2)
          return fail("incompatible types for comparison: " + type_name(a[0]) + " and " +
                      type_name(a[k]));
        if (equal(a[0], a[k], k1)) return Value::of(true);
      }
      return Value::of(false);
    }
    if (a.size() != 2)
      return fail("wrong number of args for " + f + ": want 2 got " + std::to_string(a.size()));
    const Basic k1 = basic(a[0]);
    const Basic k2 = basic(a[1]);
    if (f == "ne") {
      if (k1 == Basic::kNil || k2 == Basic::kNil || k1 == Basic::kOther || k2 == Basic::kOther)
        return fail("invalid type for comparison");
      if (k1 != k2)
        return fail("incompatible types for comparison: " + type_name(a[0]) + " and " +
                    type_name(a[1]));
      return Value::of(!equal(a[0], a[1], k1));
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
      if (c >= 0 && (U_GET_GC_MASK(c) & kPrint) != 0) {
        out.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
      } else {
        const uint32_t r = c < 0 ? 0xFFFD : static_cast<uint32_t>(c);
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

  // ---- Go's fmt.Sprintf, for the verbs a template's values can take ----
  static std::string bad_verb(char verb, const Value& v) {
    std::string out = "%!";
    out += verb;
    out += '(';
    if (v.kind == Value::Kind::kNoValue || v.kind == Value::Kind::kNil ||
        v.is_data(Data::Kind::kNull)) {
      out += "<nil>";
    } else {
      out += type_name(v) + "=";
      print_value(v, out);
    }
    out += ')';
    return out;
  }

  static std::string pad(std::string s, int width, bool minus, bool zero) {
    // Width counts characters.
    size_t chars = 0;
    for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
    if (width <= 0 || chars >= static_cast<size_t>(width)) return s;
    const size_t fill = static_cast<size_t>(width) - chars;
    if (minus) return s + std::string(fill, ' ');
    if (zero) {
      const size_t sign = !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0;
      return s.substr(0, sign) + std::string(fill, '0') + s.substr(sign);
    }
    return std::string(fill, ' ') + s;
  }

  static std::string go_quote(std::string_view s) { return go_text::quote(s); }

  static std::string sprintf_go(std::string_view format, const std::vector<Value>& args) {
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < format.size();) {
      if (format[i] != '%') {
        out += format[i++];
        continue;
      }
      ++i;
      bool minus = false, plus = false, sharp = false, space_flag = false, zero = false;
      for (; i < format.size(); ++i) {
        const char c = format[i];
        if (c == '-')
          minus = true;
        else if (c == '+')
          plus = true;
        else if (c == '#')
          sharp = true;
        else if (c == ' ')
          space_flag = true;
        else if (c == '0')
          zero = !minus;
        else
          break;
      }
      int width = -1, prec = -1;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9')
        width = std::min((width < 0 ? 0 : width) * 10 + (format[i++] - '0'), 1 << 20);
      if (i < format.size() && format[i] == '.') {
        ++i;
        prec = 0;
        while (i < format.size() && format[i] >= '0' && format[i] <= '9')
          prec = std::min(prec * 10 + (format[i++] - '0'), 1 << 20);
      }
      if (i >= format.size()) {
        out += "%!(NOVERB)";
        break;
      }
      const char verb = format[i++];
      if (verb == '%') {
        out += '%';
        continue;
      }
      if (next >= args.size()) {
        out += "%!";
        out += verb;
        out += "(MISSING)";
        continue;
      }
      const Value& v = args[next++];
      std::string s;
      const bool is_int = v.kind == Value::Kind::kInt;
      const bool is_float = v.kind == Value::Kind::kFloat;
      switch (verb) {
        case 'v':
          if (is_float && prec >= 0) {
            char buf[512];
            std::snprintf(buf, sizeof buf, plus ? "%+.*g" : "%.*g", std::min(prec, 300), v.f);
            s = buf;
          } else if (is_int || is_float) {
            s = is_int ? std::to_string(v.i) : go_float(v.f);
            if (plus && s[0] != '-') s = "+" + s;
          } else if (sharp && v.stringish()) {
            s = go_quote(v.str());
          } else {
            print_value(v, s);
            if (v.kind == Value::Kind::kNoValue || v.kind == Value::Kind::kNil) s = "<nil>";
          }
          break;
        case 's':
          if (v.stringish()) {
            s = std::string(v.str());
            if (prec >= 0) {
              int32_t k = 0, n = 0;
              while (k < static_cast<int32_t>(s.size()) && n < prec) {
                U8_FWD_1(s.data(), k, static_cast<int32_t>(s.size()));
                ++n;
              }
              s.resize(static_cast<size_t>(k));
            }
          } else if (v.kind == Value::Kind::kData && !v.is_data(Data::Kind::kNull) &&
                     !v.is_data(Data::Kind::kBool)) {
            print_value(v, s);
          } else {
            s = bad_verb(verb, v);
          }
          break;
        case 'q':
          if (v.stringish()) {
            s = go_quote(v.str());
          } else if (is_int) {
            s = "'" + std::string(1, static_cast<char>(v.i)) + "'";
            if (v.i < 0x20 || v.i > 0x7e) s = bad_verb(verb, v);
          } else {
            s = bad_verb(verb, v);
          }
          break;
        case 't':
          s = v.boolish() ? (v.boolean() ? "true" : "false") : bad_verb(verb, v);
          break;
        case 'U':
          if (is_int) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(v.i));
            s = buf;
          } else {
            s = bad_verb(verb, v);
          }
          break;
        case 'd':
        case 'o':
        case 'x':
        case 'X':
        case 'c':
          if (is_int) {
            if (verb == 'c') {
              char buf[4];
              int32_t n = 0;
              UBool err = false;
              U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, static_cast<UChar32>(v.i), err);
              s = err ? "\uFFFD" : std::string(buf, static_cast<size_t>(n));
              break;
            }
            const bool neg = v.i < 0;
            uint64_t u = neg ? 0 - static_cast<uint64_t>(v.i) : static_cast<uint64_t>(v.i);
            const int base = verb == 'd' ? 10 : verb == 'o' ? 8 : 16;
            char buf[72];
            auto [end, ec] = std::to_chars(buf, buf + sizeof buf, u, base);
            std::string digits(buf, end);
            if (verb == 'X')
              for (char& c : digits)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (prec >= 0 && digits.size() < static_cast<size_t>(prec))
              digits = std::string(static_cast<size_t>(prec) - digits.size(), '0') + digits;
            if (sharp && verb == 'o') digits = "0" + digits;
            if (sharp && verb == 'x') digits = "0x" + digits;
            if (sharp && verb == 'X') digits = "0X" + digits;
            s = (neg ? "-" : plus ? "+" : space_flag ? " " : "") + digits;
          } else if ((verb == 'x' || verb == 'X') && v.stringish()) {
            static constexpr char kLower[] = "0123456789abcdef";
            static constexpr char kUpper[] = "0123456789ABCDEF";
            for (unsigned char c : v.str()) {
              s += (verb == 'x' ? kLower : kUpper)[c >> 4];
              s += (verb == 'x' ? kLower : kUpper)[c & 15];
            }
          } else {
            s = bad_verb(verb, v);
          }
          break;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
          if (is_float || is_int) {
            const double f = is_float ? v.f : static_cast<double>(v.i);
            if (is_int) {
              s = bad_verb(verb, v);
              break;
            }
            char buf[512];
            const char spec = verb == 'F' ? 'f' : verb;
            std::string fmt = "%";
            if (plus) fmt += '+';
            if (space_flag) fmt += ' ';
            if (sharp) fmt += '#';
            fmt += '.';
            const int p = prec >= 0 ? std::min(prec, 300) : (spec == 'g' || spec == 'G' ? -1 : 6);
            if (p < 0) {
              s = go_float(f);
            } else {
              fmt += std::to_string(p);
              fmt += spec;
              std::snprintf(buf, sizeof buf, fmt.c_str(), f);
              s = buf;
            }
          } else {
            s = bad_verb(verb, v);
          }
          break;
        default:
          s = bad_verb(verb, v);
      }
      out += pad(std::move(s), width, minus, zero && verb != 's' && verb != 'q' && verb != 'v');
    }
    if (next < args.size()) {
      out += "%!(EXTRA ";
      for (size_t k = next; k < args.size(); ++k) {
        if (k > next) out += ", ";
        out += type_name(args[k]) + "=";
        print_value(args[k], out);
      }
      out += ')';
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
  return result;
}

}  // namespace virelantix::opawasm::builtins::impls::strings
