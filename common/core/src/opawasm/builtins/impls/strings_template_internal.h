#pragma once

// Internals of "strings.render_template" (strings_template.cc): Go's
// text/template in parts, each section naming the file that implements it.
// Not for use outside the template.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/nesting.h"
#include "opawasm/error.h"

namespace virelantix::opawasm::builtins::impls::strings::template_internal {

// Work bounds (see strings_template.cc).
inline constexpr int kMaxDepth = base::nesting::kTemplate;
inline constexpr uint64_t kMaxSteps = uint64_t{1} << 24;

// --- The variables (strings_template.cc) ------------------------------------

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

// --- Values during execution (strings_template_value.cc) --------------------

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
std::string type_name(const Value& v);
// Go's %v of a float64.
std::string go_float(double f);
// fmt's %v, of a value and of a part of the variables.
void print_value(const Value& v, std::string& out);
void print_data(const Data& d, std::string& out);
std::string sprint_value(const Value& v);
// Go's truth: false, 0, "", nil and empty collections are false.
bool truth(const Value& v);

// --- printf: Go's fmt.Sprintf (strings_template_printf.cc) ------------------

// fmt.Sprintf of `format` over `args`; nothing when the text would exceed
// `limit` bytes.
std::optional<std::string> go_sprintf(std::string_view format, const std::vector<Value>& args,
                                      size_t limit);
// False for no value, the nil literal and a JSON null: a nil interface{} to
// fmt.
bool valid_value(const Value& v);

// --- The parse tree (made by strings_template_parse.cc) ---------------------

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

// --- Lexing (strings_template_lex.cc) ---------------------------------------

// The text of a template, read from the start: text between actions, and
// the tokens inside an action. The parser derives from it and moves `at_`
// itself where the grammar looks ahead.
class Lexer {
 protected:
  explicit Lexer(std::string_view src) : src_(src) {}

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

  // A message at the line of byte `pos`.
  ChainedError error_at(size_t pos, std::string_view what) const;
  size_t line(size_t pos) const;
  static bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

  // Text up to the next action, whose delimiter (and trim marker) is
  // consumed; the action's content is then lexed by the caller.
  // Returns whether an action follows.
  bool next_text(std::string& text, bool& trim_after_previous);
  // A comment that fills the action opened at `pos` ("{{/* ... */}}"),
  // closing delimiter included; whether there was one.
  Result<bool> skip_comment(size_t pos);
  Result<Token> next_token();
  Result<Token> number(size_t pos);
  Result<Token> string_token(size_t pos);
  // A character constant: one character or one escape between single
  // quotes; its value is the character's code point.
  Result<Token> char_token(size_t pos);
  // A Go escape after a backslash, appended to `out` as UTF-8.
  Result<void> escape(std::string& out, size_t pos);

  std::string_view src_;
  size_t at_ = 0;
  bool trim_next_ = false;  // the last action closed with " -}}"
};

// --- Parsing (strings_template_parse.cc) ------------------------------------

// Parses `t.source` into `t`: the root list and the templates it defines.
// Fails with Go's message ("template: template:<line>: ...").
Result<void> parse(Template& t);

// --- Execution (strings_template_exec.cc) -----------------------------------

// The output of `t` run over `root`; fails once the output exceeds `budget`
// bytes, or after kMaxSteps steps.
Result<std::string> execute(const Template& t, const Data& root, size_t budget);

}  // namespace virelantix::opawasm::builtins::impls::strings::template_internal
