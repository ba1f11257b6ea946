// Parsing a template into its tree (see strings_template_internal.h).

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/try.h"
#include "opawasm/builtins/impls/strings_template_internal.h"
#include "opawasm/builtins/types.h"

namespace virelantix::opawasm::builtins::impls::strings::template_internal {

namespace {

class Parser : Lexer {
 public:
  // Holds the Template by reference and writes its root list and its named templates into it, so
  // the Template must outlive the parser.
  explicit Parser(std::string_view src, Template& t) : Lexer(src), t_(t) {}

  // The whole source is parsed as one list at depth 0, outside any range or block. Only reaching
  // the end of the text succeeds; an {{end}} or {{else}} that reaches this level has no opening
  // action and fails at its own position.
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
  // Why parse_list returned: end of text, an {{end}}, or an {{else}}. For "{{else if x}}" or
  // "{{else with x}}", the chained keyword and its already parsed pipeline travel up with it, so
  // parse_control can build the nested node. `pos` is where that action began.
  struct Stop {
    enum Kind { kEof, kEnd, kElse } kind;
    size_t pos;
    std::string else_keyword;  // "if" or "with" in "{{else if ...}}"
    std::shared_ptr<Pipe> else_pipe;
  };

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
    // Builds `s` from `text` without underscores. An underscore is illegal at either end, when
    // doubled, or after a character that is not a letter or digit: "1_000" becomes "1000", and
    // "0x_1F" passes because 'x' is alphanumeric. "_1", "1_", "1__0" and "-_1" are all illegal.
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
    // A leading 0 followed by more characters selects the base: "0x1F" gives base 16 with digits
    // "1F", "0b101" base 2, and "0o17" or "017" base 8 with digits "17". A bare "0" stays decimal.
    if (body.size() > 1 && body[0] == '0') {
      const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(body[1])));
      base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 8;
      digits = body.substr(p == 'x' || p == 'o' || p == 'b' ? 2 : 1);
    }
    // Any of ".eEpP" marks a float, except in a hex integer, where 'e' and 'E' are digits. So
    // "0x1E" is the integer 30, while "0x1p4" and "1e3" go to strtod.
    const bool float_like = body.find_first_of(".eEpP") != std::string_view::npos &&
                            !(base == 16 && body.find_first_of(".pP") == std::string_view::npos);
    if (!float_like) {
      uint64_t u = 0;
      // The digits must be consumed to their end. A well-formed literal that exceeds uint64 is
      // reported here as an integer overflow, not as bad syntax.
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
      if (!digits.empty() && end == digits.data() + digits.size()) {
        if (ec == std::errc::result_out_of_range) {
          return tl::unexpected(error_at(t.pos, "integer overflow: \"" + t.text + "\""));
        }
        // A negative value may reach 2^63 in magnitude, so "-9223372036854775808" becomes
        // INT64_MIN through the unsigned negation. "9223372036854775808" fits only in uint64, so
        // it becomes kOverflow and keeps its text for the error raised when it is used. A negative
        // value past that bound is illegal.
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
    // errno is cleared so that ERANGE refers only to this call. A range error is tolerated only
    // when the result is small, as in an underflow like "1e-400". Trailing characters or an
    // infinite result are illegal.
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
    // Reads straight from src_, not through tokens, after a parenthesised pipeline. A dot starts a
    // field only when the next character is not a space, '}', ')' or '|'. A name runs over
    // letters, digits, '_' and bytes of 0x80 and up, so "(x).a.b" gives the fields {"a","b"}.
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

  // Splits at every dot and keeps empty pieces: "a.b" gives {"a","b"}, "a..b" gives {"a","","b"},
  // and "" gives {""}. The result is never empty, which lets read_operand take parts[0] without a
  // check.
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
    // depth grows with each nested list and each parenthesised pipeline, so deep input fails here
    // instead of recursing without bound.
    if (depth > kMaxDepth) return tl::unexpected(error_at(pos, "template nests too deeply"));
    auto pipe = std::make_shared<Pipe>();
    pipe->pos = pos;
    if (allow_decl) read_declaration(*pipe, range_decl);
    Command cmd;
    // Where the current stage's text begins; close_command slices the stage's source from here to
    // the separator.
    size_t cmd_start = at_;
    while (true) {
      VLX_ASSIGN_OR_RETURN(Token t, next_token());
      const bool end = in_parens ? t.kind == Token::kClose : t.kind == Token::kEnd;
      // Each "|" or closing token ends a stage. The next stage starts just past that token, at
      // at_.
      if (end || t.kind == Token::kPipe) {
        VLX_TRY(close_command(*pipe, std::move(cmd), cmd_start, t.pos, context));
        cmd = Command{};
        cmd_start = at_;
        if (end) break;
        continue;
      }
      if (!in_parens && t.kind == Token::kClose)
        return tl::unexpected(error_at(t.pos, "unexpected right paren"));
      if (in_parens && t.kind == Token::kEnd)
        return tl::unexpected(error_at(t.pos, "unclosed left paren"));
      VLX_ASSIGN_OR_RETURN(Operand o, read_operand(t, depth));
      if (cmd.operands.empty()) cmd.pos = t.pos;
      cmd.operands.push_back(std::move(o));
    }
    // Declared variables are in scope from the end of their pipeline on.
    if (!pipe->assign) {
      for (const std::string& v : pipe->vars) scope_.push_back(v);
    }
    return pipe;
  }

  // Declarations: "$x :=", "$x =", "$i, $e :=". When the tokens ahead are not
  // one, nothing is consumed.
  void read_declaration(Pipe& pipe, bool range_decl) {
    // The position is saved so that a lookahead which turns out not to be a declaration can be
    // undone.
    const size_t save = at_;
    std::vector<std::string> vars;
    bool ok = false;
    while (true) {
      auto t = next_token();
      if (!t || t->kind != Token::kVariable) break;
      vars.push_back("$" + t->text);
      auto u = next_token();
      if (!u) break;
      // A comma continues only in a range, and only after the first variable: "$i, $e :=" is
      // accepted. A non-range "$a, $b :=" backtracks and is parsed as operands.
      if (u->kind == Token::kComma && range_decl && vars.size() == 1) continue;
      if (u->kind == Token::kDeclare || (u->kind == Token::kAssign)) {
        pipe.assign = u->kind == Token::kAssign;
        ok = true;
      }
      break;
    }
    if (ok) {
      pipe.vars = std::move(vars);
    } else {
      // The pipeline is then read from its first token as an ordinary command, so a lone "$x"
      // becomes a variable operand.
      at_ = save;
      trim_next_ = false;
    }
  }

  // Ends a stage at the "|" or the closing token found at `end_pos`.
  Result<void> close_command(Pipe& pipe, Command cmd, size_t cmd_start, size_t end_pos,
                             std::string_view context) {
    // An empty stage, as in "{{}}", "{{x |}}" or "{{| x}}", fails at the separator or the closing
    // token.
    if (cmd.operands.empty())
      return tl::unexpected(error_at(end_pos, "missing value for " + std::string(context)));
    // Only the first stage may be a constant or the dot.
    if (!pipe.commands.empty()) {
      // "{{.X | 3}}" fails here with "non executable command in pipeline stage 2", because a later
      // stage receives the previous result as an argument and a constant cannot take one.
      const auto k = cmd.operands[0].kind;
      if (k == Operand::Kind::kBool || k == Operand::Kind::kDot || k == Operand::Kind::kNil ||
          k == Operand::Kind::kInt || k == Operand::Kind::kFloat || k == Operand::Kind::kOverflow ||
          k == Operand::Kind::kString)
        return tl::unexpected(error_at(end_pos, "non executable command in pipeline stage " +
                                                    std::to_string(pipe.commands.size() + 1)));
    }
    cmd.source = trim(src_.substr(cmd_start, end_pos - cmd_start));
    pipe.commands.push_back(std::move(cmd));
    return {};
  }

  // The dots of a chain, in order, from its first one.
  void add_field_positions(Operand& o, size_t first_dot, size_t count) const {
    // Each later dot is found by searching src_ from the one before it: a chain ".a.b" at position
    // 10 records 10 and 12. The first entry must point at the chain's first dot.
    size_t p = first_dot;
    for (size_t k = 0; k < count; ++k) {
      o.field_pos.push_back(p);
      p = src_.find('.', p + 1);
    }
  }

  // The operand that starts with token `t` (a parenthesised pipeline is read
  // whole).
  Result<Operand> read_operand(const Token& t, int depth) {
    Operand o;
    switch (t.kind) {
      case Token::kDot:
        o.kind = Operand::Kind::kDot;
        break;
      case Token::kField:
        o.kind = Operand::Kind::kField;
        o.fields = split_fields(t.text);
        add_field_positions(o, t.pos, o.fields.size());
        break;
      case Token::kVariable: {
        o.kind = Operand::Kind::kVariable;
        auto parts = split_fields(t.text);
        // The token text lacks the '$', as in read_declaration, so "x.a" yields the name "$x" and
        // the fields {"a"}. The dot positions start at the first dot after the token's start.
        o.name = "$" + parts[0];
        o.fields.assign(parts.begin() + 1, parts.end());
        add_field_positions(o, src_.find('.', t.pos), o.fields.size());
        // Variables are resolved against scope_ while parsing, so a use before its declaration, or
        // outside the declaring control's {{end}}, is an error even if that part of the template
        // never runs.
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
        // The character literal's token text is parsed as a decimal integer, and the literal
        // becomes an int operand.
        o.i = std::stoll(t.text);
        break;
      case Token::kNumber: {
        VLX_ASSIGN_OR_RETURN(o, number_operand(t));
        break;
      }
      case Token::kIdentifier:
        VLX_TRY(identifier_operand(t, o));
        break;
      default:
        return tl::unexpected(error_at(t.pos, "unexpected \"" + t.text + "\" in operand"));
    }
    // The source runs from the token to wherever reading stopped, so it includes a whole
    // parenthesised pipeline and its trailing fields.
    o.source = trim(src_.substr(t.pos, at_ - t.pos));
    o.pos = t.pos;
    // Go reports a failing chain at its second field, or its first when the
    // chain follows a variable or a parenthesised pipeline.
    if (!o.field_pos.empty())
      o.error_pos = o.kind == Operand::Kind::kField && o.field_pos.size() > 1 ? o.field_pos[1]
                                                                              : o.field_pos[0];
    return o;
  }

  // "true", "false", "nil" or the name of a known function.
  Result<void> identifier_operand(const Token& t, Operand& o) const {
    // Function names are checked against a fixed list at parse time, so an unknown name fails even
    // when it would never be called.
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
    return {};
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
    // Peeks at the first word after any spaces. Only a listed keyword is consumed; any other word,
    // such as "ifx" or "printf", restores the position so the action is parsed as a pipeline.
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

  // The next token must close the action. The error is reported at the action's start, `pos`.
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
    // A nested body checks its depth here, before any of its content is read.
    if (depth > kMaxDepth) return tl::unexpected(error_at(at_, "template nests too deeply"));
    while (true) {
      std::string text;
      // The literal text before the next action becomes a text node, and the flag says whether an
      // action follows. trim_next_ is passed along and may be changed by the call.
      const bool action = next_text(text, trim_next_);
      if (!text.empty()) list.push_back(Node{Node::Kind::kText, std::move(text), {}, {}, {}, at_});
      if (!action) return Stop{Stop::kEof, at_, "", nullptr};
      const size_t pos = at_;
      // A comment action is skipped whole and produces no node.
      VLX_ASSIGN_OR_RETURN(const bool comment, skip_comment(pos));
      if (comment) continue;
      const std::string kw = keyword();
      if (kw.empty()) {
        // An action without a keyword is one pipeline, which may declare variables.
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
        // After "else", a chained if or with has its pipeline parsed here and handed upward. Any
        // other keyword, such as "{{else range}}", is rejected.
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
        // in_range is passed into if and with bodies but is reset by parse_definition, so break
        // and continue work only lexically inside a range.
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
        VLX_ASSIGN_OR_RETURN(Node n, parse_template_call(pos, depth));
        list.push_back(std::move(n));
        continue;
      }
      // Any other keyword the lexer accepts reaches this point with nothing added to the list.
      if (kw == "define" || kw == "block")
        VLX_TRY(parse_definition(kw, pos, depth, in_block, list));
    }
  }

  // {{template "name" pipeline}}, the keyword read.
  Result<Node> parse_template_call(size_t pos, int depth) {
    // The node's position is that of the name, past any spaces, and not that of the action.
    size_t name_at = at_;
    while (name_at < src_.size() && space(src_[name_at])) ++name_at;
    VLX_ASSIGN_OR_RETURN(std::string name, template_name(pos, "template clause"));
    Node n{Node::Kind::kTemplate, name, nullptr, {}, {}, name_at};
    // An optional pipeline for the template's dot.
    const size_t save = at_;
    // Peeks one token: if it is the closing "}}", the call has no pipeline and that token stays
    // consumed. Otherwise the position is restored and a pipeline is read.
    VLX_ASSIGN_OR_RETURN(Token t, next_token());
    if (t.kind != Token::kEnd) {
      at_ = save;
      VLX_ASSIGN_OR_RETURN(n.pipe, parse_pipe("template", pos, false, false, false, depth + 1));
    }
    return n;
  }

  // {{define "name"}} ... {{end}} or {{block "name" pipeline}} ... {{end}}
  // (`kw`), the keyword read: the body becomes a named template, and a
  // block is also called where it stands (in `list`).
  Result<void> parse_definition(const std::string& kw, size_t pos, int depth, bool in_block,
                                List& list) {
    // A define is accepted only at the top level: depth 0 and not inside a block body. A define
    // inside an if body fails, because that body has depth 1.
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
    // The body is parsed with an empty scope, so only "$" resolves. The outer scope is swapped
    // back before the result is checked, so it is restored on the error path as well.
    outer.swap(scope_);
    auto parsed_body = parse_list(body, depth + 1, false, true);
    scope_.swap(outer);
    VLX_ASSIGN_OR_RETURN(Stop stop, std::move(parsed_body));
    // The body must end at {{end}}. An {{else}} or the end of the text is reported as "unexpected
    // EOF".
    if (stop.kind != Stop::kEnd) return tl::unexpected(error_at(pos, "unexpected EOF"));
    // A later definition of the same name replaces the earlier body.
    t_.defined[name] = std::move(body);
    if (kw == "block") list.push_back(Node{Node::Kind::kTemplate, name, pipe, {}, {}, pos});
    return {};
  }

  // if / with / range, from after the keyword to its {{end}}. `chained` is
  // the pipeline of an "{{else if}}" or "{{else with}}" already read.
  Result<Node> parse_control(const std::string& kw, size_t pos, int depth, bool in_range,
                             std::shared_ptr<Pipe> chained) {
    // The node starts with an empty body list. else_list stays null unless an {{else}} appears.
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
      // Truncates scope_ to its size at entry whenever parse_control returns, including early
      // error returns. This drops both the variables declared in the control's own pipeline and
      // those declared in its bodies. The min prevents growth if scope_ was already shorter.
      ~Restore() { scope.resize(std::min(size, scope.size())); }
    } restore{scope_, scope_.size()};
    if (chained) {
      n.pipe = std::move(chained);
    } else {
      // Only range may declare two variables. The pipeline uses the control's depth, since
      // parse_list already added one.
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
        // The inner control reads up to the shared {{end}} and becomes the only node of the else
        // list, so each extra "else if" adds one level of depth.
        VLX_ASSIGN_OR_RETURN(Node inner,
                             parse_control(kw, stop.pos, depth + 1, in_range, stop.else_pipe));
        n.else_list->push_back(std::move(inner));
        return n;
      }
      // A plain else body runs to {{end}}. A second plain {{else}} is an error.
      VLX_ASSIGN_OR_RETURN(Stop end, parse_list(*n.else_list, depth + 1, in_range, false));
      if (end.kind != Stop::kEnd)
        return tl::unexpected(
            error_at(end.pos, end.kind == Stop::kEof ? "unexpected EOF" : "unexpected {{else}}"));
    }
    return n;
  }

  // "$" is always declared, being the template's own dot.
  bool declared(const std::string& name) const {
    return name == "$" || std::find(scope_.begin(), scope_.end(), name) != scope_.end();
  }

  Template& t_;
  std::vector<std::string> scope_;  // variables declared so far, innermost last
};

}  // namespace

// The parser reads t.source and writes its tree back into the same Template.
Result<void> parse(Template& t) { return Parser(t.source, t).parse(); }

}  // namespace virelantix::opawasm::builtins::impls::strings::template_internal
