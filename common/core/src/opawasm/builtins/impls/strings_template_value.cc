// Values during execution: Go's type names, %v and truth (see
// strings_template_internal.h).

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "opawasm/builtins/impls/strings_template_internal.h"

namespace virelantix::opawasm::builtins::impls::strings::template_internal {

// Go's type names, as fmt and the template's messages write them.
std::string type_name(const Value& v) {
  // For kData the function falls through to a second switch on the pointed-to data, so v.d must be
  // non-null in that case. Both kNoValue and kNil print "<nil>", and an int carrying the byte flag
  // reports "uint8".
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
  // Data numbers report "json.Number" rather than "float64", matching print_data, which writes a
  // number's stored text rather than reformatting it.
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
  // Reached only when the kind holds a value outside the listed enumerators.
  return "";
}

// Go's %v of a float64: the shortest text that reads back, in exponent form
// below 1e-4 or from 1e6 on (when it has more than six significant digits
// too, e.g. 1234567 is 1.234567e+06).
std::string go_float(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Scientific form without a precision gives the shortest digits that read back, and its exponent
  // decides the form. For example, 1234567 gives "1.234567e+06", with exp 6.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, end);
  const size_t e = sci.find('e');
  const int exp = std::stoi(sci.substr(e + 1));
  // For example, 0.00001 has exp -5 and prints "1e-05". 123456.0 has exp 5 and falls to the fixed
  // form "123456".
  if (exp < -4 || exp >= 6) {
    std::string mant = sci.substr(0, e);
    std::string out = mant + "e" + (exp < 0 ? "-" : "+");
    const int a = std::abs(exp);
    // Go writes at least two exponent digits, so exp 6 becomes "e+06" and exp 123 stays "e+123".
    if (a < 10) out += '0';
    return out + std::to_string(a);
  }
  // Fixed form without a precision is also shortest round-trip, so 0.5 prints "0.5".
  auto [end2, ec2] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, end2);
}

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
      // Numbers and strings write their raw text with no quotes, so the JSON string "a" prints as
      // a.
      out += d.text;
      return;
    case Data::Kind::kArray:
      out += '[';
      // Array items are separated by one space inside brackets, so [1,"a"] prints [1 a].
      for (size_t i = 0; i < d.items.size(); ++i) {
        if (i > 0) out += ' ';
        print_data(d.items[i], out);
      }
      out += ']';
      return;
    case Data::Kind::kObject:
      out += "map[";
      // Members print as key:value in the order the members vector holds them, with nothing sorted
      // here. For example, {"k":1} prints map[k:1].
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
  // Data values are true when non-empty, except that a bool uses its own value and null is always
  // false.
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

}  // namespace virelantix::opawasm::builtins::impls::strings::template_internal
