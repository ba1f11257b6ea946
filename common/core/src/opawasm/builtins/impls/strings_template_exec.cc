// Running a parsed template over the variables (see
// strings_template_internal.h).

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/try.h"
#include "opawasm/builtins/impls/strings_template_internal.h"
#include "opawasm/builtins/types.h"
#include "opawasm/builtins/work.h"

namespace virelantix::opawasm::builtins::impls::strings::template_internal {

namespace {

// Runs one parsed template over the variables. Variables live on one stack, vars_, searched from
// the back so inner declarations shadow outer ones. A block records the stack size before it
// starts and cuts the stack back to that size when it ends. Output builds up in out_ against a
// fixed byte budget. Each node, command and range iteration counts as one step.
class Exec {
 public:
  // "$" is the first variable and stays at the bottom of the stack for the whole run, except
  // inside a named template, which gets a stack of its own.
  Exec(const Template& t, const Data& root, size_t budget) : t_(t), root_(root), budget_(budget) {
    vars_.emplace_back("$", Value::of_data(&root));
  }

  // The top level starts with dot and "$" both set to the root, at depth 0.
  Result<std::string> run() {
    VLX_TRY(walk(t_.root, Value::of_data(&root_), 0));
    return std::move(out_);
  }

 private:
  // kBreak and kContinue pass up out of nested if and with lists until they reach the nearest
  // range body. There, kBreak stops the loop and kContinue simply moves on to the next element.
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

  // The counter covers the whole run, not one list, so a loop inside a named template called from
  // a loop is bounded too. work::step is charged after the local limit is checked.
  Result<void> step(size_t pos) {
    if (++steps_ > kMaxSteps)
      return tl::unexpected(ChainedError("template: executing \"template\": more than " +
                                         std::to_string(kMaxSteps) + " steps"));
    (void)pos;
    return work::step();
  }

  // work is charged before the append, and the budget is checked after it. The last piece can
  // therefore push out_ past budget_ just before the failure is returned.
  Result<void> emit(std::string_view s) {
    VLX_TRY(work::take(s.size()));
    out_ += s;
    if (out_.size() > budget_)
      return fail("the output exceeds the inputs by more than " + std::to_string(kMaxOutputBytes) +
                  " bytes");
    return {};
  }

  // Returns how the list ended, so that a break or continue inside an if or with reaches the range
  // around it.
  Result<Flow> walk_flow(const List& list, const Value& dot, int depth) {
    for (const Node& n : list) {
      VLX_TRY(step(n.pos));
      switch (n.kind) {
        case Node::Kind::kText:
          VLX_TRY(emit(n.text));
          break;
        // An action that declares or assigns a variable ({{$x := 1}}) prints nothing, as in Go.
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
          // The mark is taken before the condition's pipeline runs. A variable declared in the
          // condition is therefore visible in both branches and gone after the if.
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
          // A break or continue ends at its own range, so the flow returned here is not passed
          // further up.
          VLX_ASSIGN_OR_RETURN(Flow flow, range(n, dot, depth));
          (void)flow;
          break;
        }
        case Node::Kind::kTemplate: {
          auto it = t_.defined.find(n.text);
          // An undefined name is reported before the depth limit is checked.
          if (it == t_.defined.end())
            return tl::unexpected(error(n.pos, "{{template \"" + n.text + "\"}}",
                                        "template \"" + n.text + "\" not defined"));
          if (depth >= kMaxDepth)
            return tl::unexpected(
                error(n.pos, "{{template \"" + n.text + "\"}}",
                      "exceeded maximum template depth (" + std::to_string(kMaxDepth) + ")"));
          // Without an argument pipeline the named template's dot is no value.
          Value arg;
          if (n.pipe) {
            VLX_ASSIGN_OR_RETURN(arg, pipeline(*n.pipe, dot, depth));
          }
          // A named template sees only its own dot and "$" set to it.
          std::vector<std::pair<std::string, Value>> saved;
          saved.swap(vars_);
          vars_.emplace_back("$", arg);
          auto r = walk(it->second, arg, depth + 1);
          // The caller's variables are swapped back before the result is checked, so an error does
          // not leave the named template's stack in place.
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

  // Used where break and continue cannot cross: a range's else and a named template's body.
  Result<void> walk(const List& list, const Value& dot, int depth) {
    VLX_ASSIGN_OR_RETURN(Flow flow, walk_flow(list, dot, depth));
    (void)flow;
    return {};
  }

  // One range. Arrays yield (index, element), objects yield (key, value) in the members' order,
  // and an integer n yields (i, i) for i from 0 to n-1. No value, nil and null iterate zero times,
  // so else runs. Any other kind fails.
  Result<Flow> range(const Node& n, const Value& dot, int depth) {
    const size_t mark = vars_.size();
    // The range's variables are set per element, not to the whole value.
    VLX_ASSIGN_OR_RETURN(Value v, pipeline(*n.pipe, dot, depth, false));
    // set_var is given the range's mark, so each iteration overwrites the loop variables' slots
    // instead of pushing new ones. Inside the body, dot is the element.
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
        // f is kContinue or kNormal here; both go on to the next element.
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
      // The error points at the last command of the range's pipeline, whose value it is.
      return tl::unexpected(error(n.pipe->commands.back().pos, n.pipe->commands.back().source,
                                  "range can't iterate over " + sprint_value(v)));
    }
    if (!any && n.else_list) {
      // The loop variables, though never set when nothing was iterated, are cut back before else
      // runs, so else sees only the outer scope.
      vars_.resize(mark);
      VLX_TRY(walk(*n.else_list, dot, depth));
    }
    vars_.resize(mark);
    return Flow::kNormal;
  }

  // For "=" the nearest variable with that name anywhere on the stack is updated. Otherwise, or
  // when no such variable exists, a slot from mark upward with that name is reused, and only
  // failing that is a new one pushed.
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

  // Each command after the first receives the previous command's result as its final argument.
  // declare is false only for range, which binds its variables per element itself.
  Result<Value> pipeline(const Pipe& p, const Value& dot, int depth, bool declare = true) {
    Value v;
    bool first = true;
    for (const Command& c : p.commands) {
      VLX_ASSIGN_OR_RETURN(v, command(c, dot, first ? nullptr : &v, depth));
      first = false;
    }
    if (declare && !p.vars.empty()) {
      // "=" needs an existing variable and fails with the first command's position if there is
      // none. ":=" always pushes, so a redeclaration shadows the earlier variable rather than
      // overwriting it.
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

  // Applies .a.b to a value. Once a field is missing, the rest of the chain keeps the result at no
  // value. For example, over {"a":{"b":1}}, .x.y gives no value, while .a.b.c fails because 1 has
  // no fields.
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

  // Searches from the back, so the innermost variable with the name wins.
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
      // Variables declared inside parentheses are dropped when they close. A field chain after
      // them applies to the pipeline's result, as in (index . 0).name.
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
      // The parser keeps an integer literal too large for int64 as this kind, so that the error is
      // raised only if the literal is actually evaluated.
      case Operand::Kind::kOverflow:
        return tl::unexpected(error(o.pos, o.source, o.name + " overflows int"));
      case Operand::Kind::kFunction:
        return tl::unexpected(error(c.pos, c.source, "function used as a value"));
    }
    return Value{};
  }

  // Evaluates one command. piped is the previous command's result in a pipeline, or null for the
  // first command.
  Result<Value> command(const Command& c, const Value& dot, const Value* piped, int depth) {
    VLX_TRY(step(c.pos));
    const Operand& head = c.operands[0];
    // A field, variable or literal cannot take arguments. Go words the error differently when the
    // head ends in a field, since that field might have been a method.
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
      // The piped value counts as the last argument. The result is the first argument whose truth
      // is false for and, or true for or; if there is none, it is the last argument. Arguments
      // after the deciding one are never evaluated, so errors in them are never raised.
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
      // A bare function name cannot be an argument; only the head of a command may name a
      // function.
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
                  !valid_value(v) ? std::string("invalid value; expected string")
                                  : "wrong type for value; expected string; got " + type_name(v)));
      }
      args.push_back(std::move(v));
    }
    // As in Go, a piped value goes after the explicit arguments.
    if (piped) args.push_back(*piped);
    // No value is a function, so call always fails. The message names the first argument's source
    // text when there is one.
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

  // Dispatches a built-in function by name over arguments that are already evaluated. Failures
  // here carry no position; command adds the position and the "error calling" prefix.
  Result<Value> call(const std::string& f, std::vector<Value>& a) {
    if (f == "not") {
      VLX_TRY(arity(a, 1, f));
      return Value::of(!truth(a[0]));
    }
    if (f == "len") {
      VLX_TRY(arity(a, 1, f));
      const Value& v = a[0];
      // A string's length counts bytes: len "héllo" is 6.
      if (v.stringish()) return Value::of_int(static_cast<int64_t>(v.str().size()));
      if (v.is_data(Data::Kind::kArray))
        return Value::of_int(static_cast<int64_t>(v.d->items.size()));
      if (v.is_data(Data::Kind::kObject))
        return Value::of_int(static_cast<int64_t>(v.d->members.size()));
      return fail("len of type " + type_name(v));
    }
    if (f == "index") return index(a);
    if (f == "slice") return slice(a);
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
      auto text = go_sprintf(a[0].str(), rest, budget_ - std::min(budget_, out_.size()));
      if (!text)
        return fail("the output exceeds the inputs by more than " +
                    std::to_string(kMaxOutputBytes) + " bytes");
      return Value::of_string(std::move(*text));
    }
    if (f == "html" || f == "js" || f == "urlquery") return escaped(f, a);
    if (f == "call") {
      if (a.empty()) return fail("wrong number of args for call: want at least 1 got 0");
      return fail("non-function of type " + type_name(a[0]));
    }
    return fail("function \"" + f + "\" not defined");
  }

  // index: a[0] indexed by each further argument in turn.
  static Result<Value> index(const std::vector<Value>& a) {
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
        // A missing object key ends indexing at once with no value, even when more indexes follow:
        // index . "x" "y" with no "x" is no value, not an error.
        if (!m) return Value{};
        v = Value::of_data(m);
      } else if (v.stringish()) {
        // A string's element is a byte (Go's uint8).
        if (a[k].kind != Value::Kind::kInt)
          return fail("cannot index slice/array with type " + type_name(a[k]));
        if (a[k].i < 0 || static_cast<size_t>(a[k].i) >= v.str().size())
          return fail("index out of range: " + std::to_string(a[k].i));
        // byte marks the int as coming from a string, which the unshown code may print differently
        // from a plain integer.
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

  // slice: a[0] from a[1] to a[2] (a[3], Go's capacity, only checked).
  Result<Value> slice(const std::vector<Value>& a) {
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

  // html, js and urlquery (`f`): the arguments as fmt.Sprint writes them,
  // escaped.
  static Result<Value> escaped(const std::string& f, const std::vector<Value>& a) {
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
    // Only bool, int, float and string compare by value. kNil and kOther both count as non-basic
    // here.
    const Basic k1 = basic(x), k2 = basic(y);
    const bool basic1 = k1 != Basic::kOther && k1 != Basic::kNil;
    const bool basic2 = k2 != Basic::kOther && k2 != Basic::kNil;
    if (basic1 != basic2 || (basic1 && k1 != k2)) {
      if (valid(x) && valid(y))
        return fail("incompatible types for comparison: " + type_name(x) + " and " + type_name(y));
      return false;
    }
    // Basic kinds compare by value only when both sides are the same kind, so 1 and 1.0 never
    // reach this line.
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

  // eq is true when the first argument equals any of the later ones, and it stops at the first
  // match. The ordering functions take exactly two ints, two floats or two strings: lt 1 2.0 fails
  // with incompatible types, and lt true false is an invalid type.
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

  // Called only with two values of the same basic kind.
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

  // Quotes become numeric entities, and a NUL byte becomes U+FFFD. Every other byte, including
  // bytes of non-ASCII characters, is copied as it is.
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

  // Letters, digits and "-_.~" stay as they are, a space becomes "+", and every other byte becomes
  // %XX in upper case. For example, "a b/é" becomes "a+b%2F%C3%A9".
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

  // The template and root are references: both must outlive this Exec, and pointers into root_ are
  // held in values.
  const Template& t_;
  const Data& root_;
  // The most bytes out_ may hold: the inputs' sizes plus kMaxOutputBytes, as given by the caller.
  const size_t budget_;
  std::string out_;
  std::vector<std::pair<std::string, Value>> vars_;
  // Arrays made by slice, which values point into; they are freed when the run ends.
  std::vector<std::shared_ptr<Data>> keep_;
  uint64_t steps_ = 0;
};

}  // namespace

// Each call builds a fresh Exec, so steps, variables and kept slices never carry over from one
// rendering to the next.
Result<std::string> execute(const Template& t, const Data& root, size_t budget) {
  return Exec(t, root, budget).run();
}

}  // namespace virelantix::opawasm::builtins::impls::strings::template_internal
