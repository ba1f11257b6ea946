/*
 * Checks strings.render_template against tables of templates, JSON variables and the answers OPA
 * and Go's text/template give for them. Each test passes a template and raw variables text through
 * render, which JSON-encodes the template, hands both to call_json and reads the answer back
 * through outcome as one string. A row's expected text either begins with "ERR " and is matched
 * against the error text, or is matched against the JSON encoding of the rendered string. The last
 * three tests cover number spelling, arguments that fail to convert, and the limits on nesting,
 * recursion, steps and output size.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "opawasm/builtins/impls/json_call_test_util.h"
#include "opawasm/builtins/impls/strings.h"

namespace virelantix::opawasm::builtins::impls::strings {
namespace {

using nlohmann::json;
using test_support::call_json;
using test_support::outcome;

// Only the template is wrapped with json(tmpl).dump(); vars goes through untouched, so it must
// already be JSON text. For example "{{.a}}" is sent as "\"{{.a}}\"", with its quotes and
// backslashes escaped. The first argument is therefore always a JSON string, which
// VariablesMustBeAnObject avoids by calling call_json directly.
std::string render(const std::string& tmpl, std::string_view vars) {
  // The tests treat the returned string in two ways. A successful render compares equal to the
  // JSON dump of the expected text, so "hello world" comes back as "\"hello world\"". A failure
  // comes back as bare error text beginning with "strings.render_template: ".
  return outcome(call_json<&render_template>({json(tmpl).dump(), vars}));
}

// Each row: template, variables, and what OPA answers (its error text after
// "ERR "): output, printing of every kind of value, functions, control
// structures, variables and their scopes, trim markers and comments, printf,
// and the parse and execution errors.
TEST(RenderTemplate, AnswersAsOpa) {
  // One table row. The rows are checked in order, and any number of them may fail without stopping
  // the rest, because the loop uses EXPECT_EQ rather than ASSERT_EQ.
  struct Case {
    // tmpl is template source as it would appear inside a Rego string. vars is the raw JSON text
    // of the variables object. want is either the exact rendered output or "ERR " followed by the
    // full error text.
    std::string tmpl, vars, want;
  } cases[] = {
      {"{{.test}}", "{\"test\":\"hello world\"}", "hello world"},
      {"{{range $i, $name := .hellonames}}{{if $i}},{{end}}hello {{$name}}{{end}}",
       "{\"hellonames\":[\"rohan\",\"john doe\"]}", "hello rohan,hello john doe"},
      {"{{.testvarnotprovided}}", "{\"test\":\"hello world\"}", "<undefined>"},
      {"test {{.foo}} {{.bar}} {{.baz}}", "{\"baz\":1}", "test <undefined> <undefined> 1"},
      {"{{.a}}|{{.b}}|{{.c}}|{{.d}}|{{.e}}|{{.f}}",
       "{\"a\":null,\"b\":1.5,\"c\":[1,\"x\",null,true],\"d\":{\"z\":1,\"a\":[2]},\"e\":true,\"f\":"
       "1000.0}",
       "<undefined>|1.5|[1 x <nil> true]|map[a:[2] z:1]|true|1000.0"},
      {"{{.a.b}}", "{\"a\":\"s\"}",
       "ERR strings.render_template: template: template:1:4: executing \"template\" at <.a.b>: "
       "can't evaluate field b in type interface {}"},
      {"{{.x.y}}", "{}", "<undefined>"},
      {"{{if eq .n 5}}y{{end}}", "{\"n\":5}",
       "ERR strings.render_template: template: template:1:5: executing \"template\" at <eq .n 5>: "
       "error calling eq: incompatible types for comparison: json.Number and int"},
      {"{{if eq .n \"5\"}}y{{end}}", "{\"n\":5}", "y"},
      {"{{printf \"%d|%v|%s|%q|%5.2f|%x|%t\" .n .n .n .n 3.14159 .s .b}}",
       "{\"n\":5,\"s\":\"hi\",\"b\":true}", "%!d(json.Number=5)|5|5|\"5\"| 3.14|6869|true"},
      {"{{if .z}}t{{else}}f{{end}}{{if .e}}t{{else}}f{{end}}{{if .o}}t{{else}}f{{end}}",
       "{\"z\":0,\"e\":\"\",\"o\":{}}", "tff"},
      {"{{range $k, $v := .m}}{{$k}}={{$v}};{{end}}", "{\"m\":{\"b\":1,\"a\":2}}", "a=2;b=1;"},
      {"{{range .n}}x{{end}}", "{\"n\":3}",
       "ERR strings.render_template: template: template:1:8: executing \"template\" at <.n>: range "
       "can't iterate over 3"},
      {"{{len .s}} {{len .a}} {{index .a 1}} {{index .m \"k\"}} {{slice .s 1 3}}",
       "{\"s\":\"h\u00e9llo\",\"a\":[1,2],\"m\":{\"k\":\"v\"}}", "6 2 2 v \u00e9"},
      {"{{print 1 2 \"a\" \"b\" 3}}|{{println 1 \"x\"}}|{{html \"<a&>\\\"'\"}}|{{js "
       "\"a\\\"b<'\"}}|{{urlquery \"a b&\"}}",
       "{}", "1 2ab3|1 x\n|&lt;a&amp;&gt;&#34;&#39;|a\\\"b\\u003C\\'|a+b%26"},
      {"{{define \"x\"}}[{{.}}]{{end}}{{template \"x\" .a}}{{block \"y\" .b}}<{{.}}>{{end}}",
       "{\"a\":1,\"b\":2}", "[1]<2>"},
      {"{{.a | printf \"%v-%v\" 1}}", "{\"a\":\"z\"}", "1-z"},
      {"{{ 3 }} {{ -3 }} {{ 1.5 }} {{ 0x10 }} {{ 'a' }} {{ true }} {{ 1e3 }} {{ 0o17 }} {{ 1_000 "
       "}}",
       "{}", "3 -3 1.5 16 97 true 1000 15 1000"},
      {"a {{- \" b \" -}} c", "{}", "a b c"},
      {"{{/* c */}}x{{- /* d */ -}} y", "{}", "xy"},
      {"{{$x := 1}}{{if true}}{{$x = 2}}{{end}}{{$x}}", "{}", "2"},
      {"{{.}}", "{\"a\":1}", "map[a:1]"},
      {"{{lt 1 2}} {{lt \"a\" \"b\"}} {{eq 1 2 1}} {{ne 1 2}} {{and 1 0 2}} {{or 0 \"\" 3}} {{not "
       "0}}",
       "{}", "true true true true 0 3 true"},
      {"{{range $i, $e := .a}}{{if eq $i 1}}{{continue}}{{end}}{{if eq $i "
       "3}}{{break}}{{end}}{{$i}}{{$e}}{{end}}",
       "{\"a\":[\"x\",\"y\",\"z\",\"w\",\"v\"]}", "0x2z"},
      {"<no value>{{.q}}", "{}", "<undefined><undefined>"},
      {"{{.a.b.c}}", "{\"a\":{\"b\":{\"c\":\"deep\"}}}", "deep"},
      {"{{(index .a 0).x}}", "{\"a\":[{\"x\":\"X\"}]}", "X"},
      {"{{nofunc 1}}", "{}",
       "ERR strings.render_template: template: template:1: function \"nofunc\" not defined"},
      {"{{.a", "{}", "ERR strings.render_template: template: template:1: unclosed action"},
      {"{{with .a}}{{.}}{{else with .b}}B{{.}}{{else}}none{{end}}", "{\"b\":7}", "B7"},
      {"{{with .a}}{{.}}{{else}}none{{end}}", "{}", "none"},
      {"{{call .f}}", "{\"f\":1}",
       "ERR strings.render_template: template: template:1:2: executing \"template\" at <call .f>: "
       "error calling call: non-function .f of type json.Number"},
      {"{{index .a 5}}", "{\"a\":[1]}",
       "ERR strings.render_template: template: template:1:2: executing \"template\" at <index .a "
       "5>: error calling index: index out of range: 5"},
      {"{{if .a}}A{{else if .b}}B{{else}}C{{end}}", "{\"b\":true}", "B"},
      {"{{range .a}}{{.}}{{else}}empty{{end}}", "{\"a\":[]}", "empty"},
      {"{{range $e := .a}}{{$e}}{{end}}", "{\"a\":[\"p\",\"q\"]}", "pq"},
      {"{{range 3}}{{.}}{{end}}", "{}", "012"},
      {"{{$}}", "{\"k\":\"v\"}", "map[k:v]"},
      {"{{$.k}}", "{\"k\":\"v\"}", "v"},
      {"{{printf \"%-5s|%05d|%+d|%x|%X|%o|%#x|%c|%q|%8.3f|%e|%g\" \"ab\" 42 7 255 255 8 255 65 "
       "\"hi\\n\" 3.14159 1234.5678 0.000012}}",
       "{}", "ab   |00042|+7|ff|FF|10|0xff|A|\"hi\\n\"|   3.142|1.234568e+03|1.2e-05"},
      {"{{printf \"%s %d\" 1}}", "{}", "%!s(int=1) %!d(MISSING)"},
      {"{{printf \"%d\" 1 2}}", "{}", "1%!(EXTRA int=2)"},
      {"{{printf \"%v %v %v\" .a .m nil}}", "{\"a\":[1,2],\"m\":{\"x\":null}}",
       "[1 2] map[x:<nil>] <nil>"},
      {"{{end}}", "{}", "ERR strings.render_template: template: template:1: unexpected {{end}}"},
      {"{{if true}}x", "{}", "ERR strings.render_template: template: template:1: unexpected EOF"},
      {"{{else}}", "{}", "ERR strings.render_template: template: template:1: unexpected {{else}}"},
      {"{{range .a}}{{break}}{{end}}{{break}}", "{\"a\":[1]}",
       "ERR strings.render_template: template: template:1: {{break}} outside {{range}}"},
      {"{{template \"nope\"}}", "{}",
       "ERR strings.render_template: template: template:1:11: executing \"template\" at "
       "<{{template \"nope\"}}>: template \"nope\" not defined"},
      {"{{eq .a .b}}", "{\"a\":[1],\"b\":[1]}",
       "ERR strings.render_template: template: template:1:2: executing \"template\" at <eq .a .b>: "
       "error calling eq: non-comparable type [1]: []interface {}"},
      {"{{lt true false}}", "{}",
       "ERR strings.render_template: template: template:1:2: executing \"template\" at <lt true "
       "false>: error calling lt: invalid type for comparison"},
      {"{{len 3}}", "{}",
       "ERR strings.render_template: template: template:1:2: executing \"template\" at <len 3>: "
       "error calling len: len of type int"},
      {"{{.a 1}}", "{\"a\":1}",
       "ERR strings.render_template: template: template:1:2: executing \"template\" at <.a>: a is "
       "not a method but has arguments"},
      {"{{\"unterminated}}", "{}",
       "ERR strings.render_template: template: template:1: unterminated quoted string"},
      {"{{.n}} {{.n | len}}", "{\"n\":12345}", "12345 5"},
      {"{{index .m \"missing\"}}", "{\"m\":{\"k\":1}}", "<undefined>"},
      {"{{slice .a 1}}", "{\"a\":[1,2,3]}", "[2 3]"},
      {"{{and}}", "{}",
       "ERR strings.render_template: template: template:1:2: executing \"template\" at <and>: "
       "wrong number of args for and: want at least 1 got 0"},
      {"{{$u}}", "{}",
       "ERR strings.render_template: template: template:1: undefined variable \"$u\""},
      {"{{/* unclosed", "{}",
       "ERR strings.render_template: template: template:1: unclosed comment"},
      {"{{range $i, $e := .m}}{{$i}}:{{$e}} {{end}}", "{\"m\":{\"z\":[1],\"a\":{\"q\":true}}}",
       "a:map[q:true] z:[1] "},
      {"{{\"\\u00e9\\x41\\101\"}}", "{}", "\u00e9AA"},
      {"{{`raw\\n`}}", "{}", "raw\\n"},
      {"{{print nil}}", "{}", "<nil>"},
      {"{{with $x := .a}}{{$x}}{{end}}", "{\"a\":\"w\"}", "w"},
      {"{{ .a }}{{- .b -}}{{ .c }}", "{\"a\":\"1\",\"b\":\"2\",\"c\":\"3\"}", "123"},
      {"x  {{- /* c */}}  y", "{}", "x  y"},
      {"{{printf \"%5s|%-5d|%05.1f|%+.2e|%x|%X|%#o|%08.3f|%.0f|%5t|%v\" \"\u00e9\" 3 2.25 "
       "12345.678 \"\u00e9\" -255 8 -3.14159 2.5 true 1e21}}",
       "{}", "    \u00e9|3    |002.2|+1.23e+04|c3a9|-FF|010|-003.142|2| true|1e+21"},
      {"{{printf \"%s\" .a}}|{{printf \"%v\" .m}}|{{printf \"%q\" .n}}|{{printf \"%d\" "
       ".b}}|{{printf \"%t\" .b}}|{{printf \"%x\" .n}}",
       "{\"a\":[1,\"b\"],\"m\":{\"k\":[true]},\"n\":42,\"b\":false}",
       "[1 b]|map[k:[true]]|\"42\"|%!d(bool=false)|false|3432"},
      {"{{printf \"%6.2v|%-8q|%c|%U\" 3.14159 \"x\" 0x1F600 65}}", "{}",
       "   3.1|\"x\"     |\U0001f600|U+0041"},
      {"{{printf \"%\"}}|{{printf \"%z\" 1}}|{{printf \"%!\" }}|{{printf \"%.3s\" \"abcdef\"}}",
       "{}", "%!(NOVERB)|%!z(int=1)|%!!(MISSING)|abc"},
      {"{{define \"T\"}}{{.x}}-{{$}}{{end}}{{template \"T\" .}}|{{template \"T\" .y}}",
       "{\"x\":1,\"y\":{\"x\":2}}", "1-map[x:1 y:map[x:2]]|2-map[x:2]"},
      {"{{$a := .a}}{{range .l}}{{$a}}{{.}}{{$b := .}}{{$b}}{{end}}", "{\"a\":\"A\",\"l\":[1,2]}",
       "A11A22"},
      {"{{range $i, $v := .l}}{{$i}}{{end}}{{$i}}", "{\"l\":[1]}",
       "ERR strings.render_template: template: template:1: undefined variable \"$i\""},
      {"{{with .a}}{{.b}}{{end}}", "{\"a\":{\"b\":\"c\"}}", "c"},
      {"{{if and .a .b}}both{{else if or .a .b}}one{{else}}none{{end}}", "{\"a\":true,\"b\":false}",
       "one"},
      {"{{ .a -}}\n\n  {{- .b }}", "{\"a\":\"x\",\"b\":\"y\"}", "xy"},
      {"  {{- .a -}}  ", "{\"a\":\"x\"}", "x"},
      {"{{-3}}", "{}", "-3"},
      {"{{ eq .s \"x\" \"y\" }} {{ ne .n \"7\" }} {{ lt .s \"y\" }}", "{\"s\":\"y\",\"n\":7}",
       "true false false"},
      {"{{ eq 1.5 1.5 }} {{ lt 1 2.5 }}", "{}",
       "ERR strings.render_template: template: template:1:20: executing \"template\" at <lt 1 "
       "2.5>: error calling lt: incompatible types for comparison: int and float64"},
      {"{{ len .m }} {{ index .a 0 1 }} {{ index .m \"k\" \"j\" }}",
       "{\"m\":{\"k\":{\"j\":\"J\"}},\"a\":[[5,6]]}", "1 6 J"},
      {"{{ slice .a 1 2 }} {{ slice \"abc\" 0 }} {{ slice .a }}", "{\"a\":[1,2,3]}",
       "[2] abc [1 2 3]"},
      {"{{ print .a .b }} {{ print \"x\" 1 \"y\" }} {{ print 1 2 }}", "{\"a\":1,\"b\":2}",
       "12 x1y 1 2"},
      {"{{ html .a }} {{ js .b }} {{ urlquery .c }} {{ urlquery \"\u00e9/?\" 1 }}",
       "{\"a\":\"<b>\",\"b\":\"x\u2028y\",\"c\":\"a=b\"}",
       "&lt;b&gt; x\\u2028y a%3Db %C3%A9%2F%3F1"},
      {"{{ not .a }} {{ not .b }} {{ and }}", "{\"a\":[],\"b\":[0]}",
       "ERR strings.render_template: template: template:1:29: executing \"template\" at <and>: "
       "wrong number of args for and: want at least 1 got 0"},
      {"{{ .a | len | printf \"%d!\" }}", "{\"a\":\"abc\"}", "3!"},
      {"{{ (len .a) }} {{ ( print 1 ) }}", "{\"a\":\"ab\"}", "2 1"},
      {"{{range .a}}{{range .}}{{.}}{{end}};{{end}}", "{\"a\":[[1,2],[3]]}", "12;3;"},
      {"{{block \"b\" .}}{{.k}}{{end}}", "{\"k\":\"v\"}", "v"},
      {"{{if}}{{end}}", "{}",
       "ERR strings.render_template: template: template:1: missing value for if"},
      {"{{range}}{{end}}", "{}",
       "ERR strings.render_template: template: template:1: missing value for range"},
      {"{{with .a}}{{else if .b}}{{end}}", "{}",
       "ERR strings.render_template: template: template:1: unexpected <if> in input"},
      {"{{ .a.b.c }}", "{\"a\":{\"b\":[1]}}",
       "ERR strings.render_template: template: template:1:5: executing \"template\" at <.a.b.c>: "
       "can't evaluate field c in type interface {}"},
      {"{{ $x := 1 }}{{ $x := 2 }}{{ $x }}", "{}", "2"},
      {"{{ $x = 1 }}", "{}",
       "ERR strings.render_template: template: template:1:8: executing \"template\" at <1>: "
       "undefined variable: $x"},
      {"{{ 1 | 2 }}", "{}",
       "ERR strings.render_template: template: template:1: non executable command in pipeline "
       "stage 2"},
      {"{{ \"a\" \"b\" }}", "{}",
       "ERR strings.render_template: template: template:1:3: executing \"template\" at <\"a\">: "
       "can't give argument to non-function \"a\""},
      {"{{ index .a \"x\" }}", "{\"a\":[1]}",
       "ERR strings.render_template: template: template:1:3: executing \"template\" at <index .a "
       "\"x\">: error calling index: cannot index slice/array with type string"},
      {"{{ index .m 1 }}", "{\"m\":{\"1\":1}}",
       "ERR strings.render_template: template: template:1:3: executing \"template\" at <index .m "
       "1>: error calling index: value has type int; should be string"},
      {"{{ .A }}{{ ._b }}{{ .\u00e9 }}", "{\"A\":\"1\",\"_b\":\"2\",\"\u00e9\":\"3\"}", "123"},
      {"{{ .a }}", "{\"a\":\"<no value>\"}", "<undefined>"},
      {"{{ 'ab' }}", "{}",
       "ERR strings.render_template: template: template:1: malformed character constant: 'ab'"},
      {"{{ 0x1p-2 }} {{ 1e400 }}", "{}",
       "ERR strings.render_template: template: template:1: illegal number syntax: \"1e400\""},
      {"{{ 9223372036854775807 }} {{ -9223372036854775808 }} {{ 9223372036854775808 }}", "{}",
       "ERR strings.render_template: template: template:1:56: executing \"template\" at "
       "<9223372036854775808>: 9223372036854775808 overflows int"},
      {"{{ range $k, $v := . }}{{ $k }}{{ end }}", "{\"b\":1,\"a\":2,\"A\":3}", "Aab"},
      {"{{ break }}", "{}",
       "ERR strings.render_template: template: template:1: {{break}} outside {{range}}"},
      {"{{ range .a }}{{ else }}e{{ end }}{{ range .b }}{{ else }}f{{ end }}", "{\"b\":{}}", "ef"},
      {"{{ template \"x\" }}{{ define \"x\" }}X{{ end }}", "{}", "X"},
      {"{{ if true }}{{ define \"x\" }}X{{ end }}{{ end }}", "{}",
       "ERR strings.render_template: template: template:1: unexpected <define> in command"},
      {"{{ printf \"%v %v\" 1.0 100000000.0 }} {{ 1e20 }} {{ 1e21 }} {{ 0.00001 }} {{ 0.0001 }}",
       "{}", "1 1e+08 1e+20 1e+21 1e-05 0.0001"},
  };
  // The rows do not depend on one another. Each one builds its own call from its template and
  // variables, so rows can be added, removed or reordered freely.
  for (const auto& c : cases) {
    // got is the single string that outcome produced for this row. It is either the JSON encoding
    // of the output or the bare error text.
    std::string got = render(c.tmpl, c.vars);
    // The "ERR " prefix is the only thing that marks a row as an expected error. A row whose
    // correct output happened to begin with "ERR " would be read as an error row, so success rows
    // must never start with those four characters.
    if (c.want.starts_with("ERR ")) {
      // The prefix is added to got rather than stripped from want. For the "{{.a" row, got is
      // "strings.render_template: template: template:1: unclosed action", and adding "ERR " gives
      // exactly the stored want. Streaming the template into the failure message shows which row
      // broke.
      EXPECT_EQ("ERR " + got, c.want) << c.tmpl;
    } else {
      // want holds plain text, so it is JSON-encoded before the comparison, and a newline or quote
      // in the output is compared in escaped form. For the println row, "1 x\n" becomes "\"1
      // x\\n\"" on both sides, and a missing value shows as "<undefined>" inside the quotes.
      EXPECT_EQ(got, json(c.want).dump()) << c.tmpl;
    }
  }
}

// printf is Go's fmt.Sprintf (%T, width and precision on every kind, %q,
// "*" and argument indexes, nested values, bad verbs), eq and ne treat no
// value and null as Go's nil (unequal to anything but nil, not an error),
// html, js and urlquery print them as "<no value>", and a string cut inside
// a character comes out with U+FFFD for each stray byte. Every row is what
// Go's text/template answers (its error text after "ERR ").
TEST(RenderTemplate, PrintfComparisonsAndEscapersAnswerAsGo) {
  // Same row layout as the first table. Here the rows focus on Go's fmt verbs, on nil and missing
  // values in eq and ne, and on escaping.
  struct Case {
    // As before, want is either raw output or "ERR " plus the error text. The escaper rows expect
    // "<no value>" to be HTML-escaped to "&lt;no value&gt;", while print and printf show the same
    // inputs as "<nil>".
    std::string tmpl, vars, want;
  } cases[] = {
      {"{{html .missing}}|{{html .n}}|{{html nil}}|{{html .missing .n}}|{{print .missing}}|{{print "
       ".n}}|{{printf \"%v\" .missing}}|{{printf \"%v\" .n}}",
       "{\"n\":null}",
       "&lt;no value&gt;|&lt;no value&gt;|&lt;no value&gt;|&lt;no value&gt;&lt;no "
       "value&gt;|<nil>|<nil>|<nil>|<nil>"},
      {"{{js .n}}|{{urlquery .n}}|{{urlquery .missing 1}}|{{html 1 .missing}}", "{\"n\":null}",
       "\\u003Cno value\\u003E|%3Cno+value%3E|%3Cno+value%3E1|1&lt;no value&gt;"},
      {"{{eq nil nil}}", "{}", "true"},
      {"{{eq .a .b}}", "{}", "true"},
      {"{{eq .a .n}}|{{ne .a .n}}|{{eq .n 1}}|{{ne .missing \"x\"}}", "{\"n\":null}",
       "true|false|false|true"},
      {"{{eq .arr .arr}}", "{\"arr\":[1]}",
       "ERR strings.render_template: template: template:1:2: executing \"template\" at <eq .arr "
       ".arr>: error calling eq: non-comparable type [1]: []interface {}"},
      {"{{eq .m .arr}}", "{\"arr\":[1],\"m\":{\"a\":1}}",
       "ERR strings.render_template: template: template:1:2: executing \"template\" at <eq .m "
       ".arr>: error calling eq: non-comparable types map[a:1]: map[string]interface {}, "
       "[]interface {}: [1]"},
      {"{{eq .arr .missing}}|{{eq .arr 1}}", "{\"arr\":[1]}",
       "ERR strings.render_template: template: template:1:23: executing \"template\" at <eq .arr "
       "1>: error calling eq: incompatible types for comparison: []interface {} and int"},
      {"{{eq .arr 1}}", "{\"arr\":[1]}",
       "ERR strings.render_template: template: template:1:2: executing \"template\" at <eq .arr "
       "1>: error calling eq: incompatible types for comparison: []interface {} and int"},
      {"{{printf \"%T|%T|%T|%T|%T|%T|%T|%T|%T\" .s .n .b .a .m .z .missing 1 1.5}}",
       "{\"s\":\"x\",\"n\":1,\"b\":true,\"a\":[1],\"m\":{\"k\":1},\"z\":null}",
       "string|json.Number|bool|[]interface {}|map[string]interface {}|<nil>|<nil>|int|float64"},
      {"{{printf \"%T %T %T\" 'a' nil true}}", "{}", "int <nil> bool"},
      {"{{printf \"[%5s][%-5s][%.1s][%5.1s][%05s][%5v][%-5v][%5d][%05d][%-05d][%+d][% "
       "d][%x][%#x][%#o][%08.3f][%-8.2f|][%+.2e][%10.3g]\" \"ab\" \"ab\" \"abc\" \"abc\" \"ab\" .n "
       ".n 42 42 42 42 42 255 255 8 3.14159 2.5 12345.678 0.000012345}}",
       "{\"n\":7}",
       "[   ab][ab   ][a][    a][000ab][    7][7    ][   42][00042][42   ][+42][ "
       "42][ff][0xff][010][0003.142][2.50    |][+1.23e+04][  1.23e-05]"},
      {"{{printf \"[%q][%q][%#q][%+q][%q][%q][%5q][%-6q|]\" \"a\\\"b\" .s \"a`b\" \"\u00e9\" 65 .n "
       "\"x\" \"y\"}}",
       "{\"s\":\"\u00e9\\n\",\"n\":3}",
       "[\"a\\\"b\"][\"\u00e9\\n\"][\"a`b\"][\"\\u00e9\"]['A'][\"3\"][  \"x\"][\"y\"   |]"},
      {"{{printf \"[%c][%U][%#U][%c]\" 65 233 233 .n}}", "{\"n\":3}",
       "[A][U+00E9][U+00E9 '\u00e9'][%!c(json.Number=3)]"},
      {"{{printf \"[%v][%+v][%#v][%v][%#v][%v][%#v]\" .a .a .a .m .m .s .s}}",
       "{\"a\":[1,\"x\",null,true],\"m\":{\"b\":\"c\",\"a\":1},\"s\":\"q\"}",
       "[[1 x <nil> true]][[1 x <nil> true]][[]interface {}{\"1\", \"x\", interface {}(nil), "
       "true}][map[a:1 b:c]][map[string]interface {}{\"a\":\"1\", \"b\":\"c\"}][q][\"q\"]"},
      {"{{printf \"[%d][%s][%v][%x][%5.2f][%e][%g]\" .n .n .n .n .n .n .n}}", "{\"n\":1.5}",
       "[%!d(json.Number=1.5)][1.5][1.5][312e35][%!f(json.Number=   "
       "1.)][%!e(json.Number=1.5)][%!g(json.Number=1.5)]"},
      {"{{printf \"[%d][%s][%t][%v]\" .b .b .b .missing}}", "{\"b\":true}",
       "[%!d(bool=true)][%!s(bool=true)][true][<nil>]"},
      {"{{printf \"[%s][%d][%v][%x][%X][% x][%#x][%q]\" .a .a .a .a .a .a .a .a}}",
       "{\"a\":[\"x\",1]}",
       "[[x 1]][[%!d(string=x) %!d(json.Number=1)]][[x 1]][[78 31]][[78 31]][[78 31]][[0x78 "
       "0x31]][[\"x\" \"1\"]]"},
      {"{{printf \"[%6.2v][%.3v][%10v][%-10v|][%010v]\" 3.14159 \"abcdef\" .a .m .n}}",
       "{\"a\":[1,2],\"m\":{\"a\":\"b\"},\"n\":5}",
       "[   3.1][abc][[         1          2]][map[a         :b         ]|][0000000005]"},
      {"{{printf \"%!\"}}|{{printf \"%z\" 1}}|{{printf \"%d %d\" 1}}|{{printf \"%d\" 1 "
       "2}}|{{printf \"%\"}}",
       "{}", "%!!(MISSING)|%!z(int=1)|1 %!d(MISSING)|1%!(EXTRA int=2)|%!(NOVERB)"},
      {"{{printf \"[%*d][%-*d][%.*f][%[2]d %[1]d][%[3]d]\" 5 1 5 1 2 3.14159 1 2}}", "{}",
       "[    1][1    ][3.14][1 5][5]"},
      {"{{printf \"[%v][%v][%.2f][%g][%e][%v][%v]\" 1e21 1e20 1e100 1e-5 0.0 100000000.0 -0.0}}",
       "{}",
       "[1e+21][1e+20]["
       "1000000000000000015902891109759918046836080856394528138978132755774783877217038106081346998"
       "5856815104.00][1e-05][0.000000e+00][1e+08][-0]"},
      {"{{printf \"[%x][%X][%o][%b][%O]\" -255 255 -8 5 8}}", "{}", "[-ff][FF][-10][101][0o10]"},
      {"{{printf \"[%s][%10s][%-10s|]\" .z .z .z}}", "{\"z\":null}",
       "[%!s(<nil>)][%!s(<nil>)][%!s(<nil>)|]"},
      {"{{slice .x 1}}|{{slice .x 0 1}}|{{index .x 1}}|{{printf \"%s\" (slice .x 0 3)}}|{{html "
       "(slice .x 1 2)}}",
       "{\"x\":\"\u00e9\U0001f600\"}", "\ufffd\U0001f600|\ufffd|169|\u00e9\ufffd|\ufffd"},
      {"{{printf \"%v|%s|%d\" .big .big .big}}", "{\"big\":123456789012345678901234567890}",
       "123456789012345678901234567890|123456789012345678901234567890|%!d(json.Number="
       "123456789012345678901234567890)"},
      {"{{js (slice .x 1 2)}}|{{urlquery (slice .x 1 2)}}|{{printf \"%q\" (slice .x 1 "
       "3)}}|{{printf \"%x\" (slice .x 1 3)}}|{{printf \"%5s|\" (slice .x 1 3)}}|{{len (slice .x "
       "1)}}",
       "{\"x\":\"\u00e9\U0001f600\"}", "\ufffd|%A9|\"\\xa9\\xf0\"|a9f0|   \ufffd\ufffd||5"},
      {"{{printf .n}}", "{\"n\":5}",
       "ERR strings.render_template: template: template:1:9: executing \"template\" at <.n>: wrong "
       "type for value; expected string; got json.Number"},
      {"{{printf \"%s\" .n}}{{printf .s 1}}", "{\"n\":5,\"s\":\"%d!\"}", "51!"},
      {"{{if eq .missing \"a\"}}y{{else}}n{{end}}|{{if ne .missing \"a\"}}y{{else}}n{{end}}|{{eq "
       ".missing .other}}|{{ne 1 .missing}}",
       "{}", "n|y|true|true"},
      {"{{eq .s \"a\" \"b\" .missing}}|{{eq .missing \"a\" \"b\"}}", "{\"s\":\"b\"}", "true|false"},
      {"{{printf \"%6.2f|%-8.3e|%+g|% .1f|%#g|%#.3x|%08.2f|%-08.2f|\" 3.14159 1234.5 2.5 1.25 1.0 "
       "255 -1.5 -1.5}}",
       "{}", "  3.14|1.234e+03|+2.5| 1.2|1.00000|0x0ff|-0001.50|-1.50   |"},
      {"{{printf \"%.0f %.0f %.1f %.3g %g %G %.10g\" 2.5 3.5 0.25 1234567.0 0.00001234 1e-7 "
       "123456789.0}}",
       "{}", "2 4 0.2 1.23e+06 1.234e-05 1E-07 123456789"},
      {"{{printf \"%5t|%-6v|%q|%v\" true false true .m}}",
       "{\"m\":{\"b\":[1,{\"c\":null}],\"a\":\"x\"}}",
       " true|false |%!q(bool=true)|map[a:x b:[1 map[c:<nil>]]]"},
      {"{{printf \"%d %d\" 9223372036854775807 -9223372036854775808}}|{{printf \"%x %o %b\" -1 -1 "
       "-1}}",
       "{}", "9223372036854775807 -9223372036854775808|-1 -1 -1"},
      {"{{printf \"%c%c%c\" 0x1F600 -1 1114112}}|{{printf \"%q %q %+q\" 0x1F600 10 233}}|{{printf "
       "\"%U %#U %#U\" -1 10 0x1F600}}",
       "{}",
       "\U0001f600\ufffd\ufffd|'\U0001f600' '\\n' '\\u00e9'|U+FFFFFFFFFFFFFFFF U+000A U+1F600 "
       "'\U0001f600'"},
      {"{{printf \"%[1]d %[1]x %[0]d %[3]d|%[2]*[1]d|\" 7 4}}", "{}",
       "7 7 %!d(BADINDEX) %!d(BADINDEX)|   7|"},
      {"{{printf \"%*d|%.*d|%-*d\" .n 1 -3 5 -4 6}}", "{\"n\":3}",
       "%!(BADWIDTH)1|%!(BADPREC)5|6   "},
      {"{{printf \"%.2q|%.3x|%#x|% X|%# x\" \"h\u00e9llo\" \"abcdef\" \"hi\" \"hi\" \"hi\"}}", "{}",
       "\"h\u00e9\"|616263|0x6869|68 69|0x68 0x69"},
      {"{{printf \"%#v|%#v|%#v|%#v|%#v\" 1 1.5 \"s\" true .z}}", "{\"z\":null}",
       "1|1.5|\"s\"|true|<nil>"},
      {"{{printf \"%v %v %v %v\" 1e6 123456.0 1234567.0 0.0001}}", "{}",
       "1e+06 123456 1.234567e+06 0.0001"},
      {"{{printf \"%010s|%-010d|%+010d|% 010d|%010.3d\" \"ab\" 42 42 42 42}}", "{}",
       "00000000ab|42        |+000000042| 000000042|       042"},
      {"{{printf \"%\u0436\" 1}}|{{printf \"%!d\" 1}}|{{printf \"%.\" 1}}|{{printf \"%5\" 1}}",
       "{}", "%!\u0436(int=1)|%!!(int=1)d|%!.(int=1)|%!(NOVERB)%!(EXTRA int=1)"},
      {"{{printf \"%s %s\" .a .m}}|{{printf \"%d\" .m}}|{{printf \"%.1s\" .a}}",
       "{\"a\":[\"xyz\",true,null],\"m\":{\"k\":\"vv\",\"j\":2}}",
       "[xyz %!s(bool=true) <nil>] map[j:2 k:vv]|map[%!d(string=j):%!d(json.Number=2) "
       "%!d(string=k):%!d(string=vv)]|[x %!s(bool=true) <nil>]"},
      {"{{printf \"%v\" (slice .a 1)}}|{{printf \"%T\" (slice .a 1)}}|{{printf \"%T\" (index .a "
       "0)}}",
       "{\"a\":[1,2,3]}", "[2 3]|[]interface {}|json.Number"},
      {"{{print nil}}", "{}", "<nil>"},
      {"{{printf \"%v\" nil}}", "{}", "<nil>"},
      {"{{printf \"%d\" 1.0}}|{{printf \"%f\" 1}}|{{printf \"%s\" 1}}|{{printf \"%s\" "
       "'x'}}|{{printf \"%v\" 'x'}}",
       "{}", "%!d(float64=1)|%!f(int=1)|%!s(int=1)|%!s(int=120)|120"},
      {"{{printf \"%x|%X|%e|%E\" 1.5 -2.25 123456.789 0.000123}}", "{}",
       "0x1.8p+00|-0X1.2P+01|1.234568e+05|1.230000E-04"},
      {"{{printf \"%.3s|%.10s|%.0s|\" \"\u65e5\u672c\u8a9e\u30c6\u30ad\u30b9\u30c8\" \"ab\" "
       "\"ab\"}}",
       "{}", "\u65e5\u672c\u8a9e|ab||"},
      {"{{printf \"%6.1f|%-6.1f|%+6.1f|%06.1f\" -2.35 2.35 2.35 2.35}}", "{}",
       "  -2.4|2.4   |  +2.4|0002.4"},
      {"{{index .x 0}}|{{printf \"%T %v %#v %c %d\" (index .x 0) (index .x 0) (index .x 0) (index "
       ".x 0) (index .x 0)}}|{{eq (index .x 0) 97}}|{{index .n 1}}",
       "{\"x\":\"abc\",\"n\":123}", "97|uint8 97 0x61 a 97|true|50"},
      {"{{index .x 5}}", "{\"x\":\"abc\"}",
       "ERR strings.render_template: template: template:1:2: executing \"template\" at <index .x "
       "5>: error calling index: index out of range: 5"},
      {"{{index .x \"a\"}}", "{\"x\":\"abc\"}",
       "ERR strings.render_template: template: template:1:2: executing \"template\" at <index .x "
       "\"a\">: error calling index: cannot index slice/array with type string"},
      {"{{index (index .x 0) 0}}", "{\"x\":\"abc\"}",
       "ERR strings.render_template: template: template:1:2: executing \"template\" at <index "
       "(index .x 0) 0>: error calling index: can't index item of type uint8"},
  };
  // The loop is the same as in the first test, so both tables follow one convention for telling an
  // expected error from an expected output.
  for (const auto& c : cases) {
    // For example, the "{{eq nil nil}}" row comes back as the JSON string "\"true\"".
    std::string got = render(c.tmpl, c.vars);
    // A row counts as an error only if want starts with "ERR ". The "%!d(MISSING)" and "%!(EXTRA
    // ...)" rows are successful renders, because printf writes its complaints into the output
    // instead of failing.
    if (c.want.starts_with("ERR ")) {
      // For "{{printf .n}}" with n set to 5, the error names json.Number. Numbers from the
      // variables reach the template as that type, not as int or float64, and the expected text
      // depends on this.
      EXPECT_EQ("ERR " + got, c.want) << c.tmpl;
    } else {
      // The slice rows expect U+FFFD for each stray byte. Their want strings therefore hold the
      // replacement character, and the JSON encoding keeps it, so the comparison stays byte for
      // byte.
      EXPECT_EQ(got, json(c.want).dump()) << c.tmpl;
    }
  }
}

// A number prints as the variables spell it (Go keeps it as json.Number).
TEST(RenderTemplate, NumbersKeepTheirSpelling) {
  // Each number keeps the spelling it had in the variables. a is written 1.50, so "{{.a}}" prints
  // "1.50" rather than 1.5, and "{{len .a}}" counts the four characters of that spelling and
  // prints 4. The same holds for b written 1e3, c written -0, and the 2.0 inside d.
  EXPECT_EQ(
      render("{{.a}} {{.b}} {{.c}} {{.d}} {{len .a}}", R"({"a":1.50,"b":1e3,"c":-0,"d":[2.0]})"),
      R"("1.50 1e3 -0 [2.0] 4")");
}

// Only the two argument conversions are tested here; the render itself never runs for these
// inputs. The answers are plain text without "ERR ", because the test compares outcome directly.
TEST(RenderTemplate, VariablesMustBeAnObject) {
  // The variables must be a JSON object. An empty array fails the second argument's conversion
  // even though the template "x" uses no variables.
  EXPECT_EQ(render("x", "[]"), "failed to convert second argument");
  // A JSON string as the variables is refused in the same way as an array, with the same message.
  EXPECT_EQ(render("x", R"("a")"), "failed to convert second argument");
  // call_json is called directly so that the first argument can be the JSON number 1 instead of a
  // dumped string. A template that is not a string fails the first argument's conversion.
  EXPECT_EQ(outcome(call_json<&render_template>({"1", "{}"})), "failed to convert first argument");
}

// Nesting, named-template recursion, steps and output are all bounded.
TEST(RenderTemplate, HostileTemplatesAreBounded) {
  // Returns s repeated n times, so rep("{{end}}", 300) is three hundred closing actions. A value
  // of n that is zero or negative gives an empty string.
  const auto rep = [](const std::string& s, int n) {
    std::string out;
    // The string is built by appending, which is linear in the output size. This matters for the
    // 20 MB printf case, where the format string itself is only 20 copies of "%999999d".
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // 999 copies of "1," plus a final "1" give a JSON array of exactly 1000 ones. Three nested
  // ranges over it would run 1000 × 1000 × 1000 = 10^9 iterations, far above the step cap that the
  // expected message reports.
  const std::string thousand = "[" + rep("1,", 999) + "1]";
  // Unlike the two tables above, want here never carries "ERR ". Every row is expected to fail, so
  // want is compared directly with the bare error text.
  struct Case {
    // Each expected message names the limit that triggers. The limits are nesting while parsing
    // (300 nested ifs or 300 parentheses), named-template depth during execution (the 200 in the
    // message), the step count, and the output size measured against the inputs.
    std::string tmpl, vars, want;
  } cases[] = {
      {rep("{{if true}}", 300) + rep("{{end}}", 300), "{}",
       "strings.render_template: template: template:1: template nests too deeply"},
      {"{{" + rep("(", 300) + "1" + rep(")", 300) + "}}", "{}",
       "strings.render_template: template: template:1: template nests too deeply"},
      {R"({{define "x"}}{{template "x" .}}{{end}}{{template "x" .}})", "{}",
       "strings.render_template: template: template:1:25: executing \"template\" at "
       "<{{template \"x\"}}>: exceeded maximum template depth (200)"},
      // A billion iterations with empty bodies.
      {"{{range .a}}{{range $.a}}{{range $.a}}{{end}}{{end}}{{end}}", R"({"a":)" + thousand + "}",
       "strings.render_template: template: executing \"template\": more than 16777216 steps"},
      {"{{range 100000000}}{{end}}", "{}",
       "strings.render_template: template: executing \"template\": more than 16777216 steps"},
      {"{{range .a}}{{$.s}}{{end}}",
       R"({"a":)" + thousand + R"(,"s":")" + std::string(100000, 'x') + "\"}",
       "strings.render_template: the output exceeds the inputs by more than 16777216 bytes"},
      // One printf whose widths alone would make 20 MB: refused while it
      // is written, before it reaches the output.
      {"{{printf \"" + rep("%999999d", 20) + "\"" + rep(" 1", 20) + "}}", "{}",
       "strings.render_template: template: template:1:2: executing \"template\" at <printf \"" +
           rep("%999999d", 20) + "\"" + rep(" 1", 20) +
           ">: error calling printf: the output exceeds the inputs by more than 16777216 bytes"},
  };
  // Templates here can run to hundreds of thousands of characters, so only the first 40 are shown
  // when a row fails. substr clamps to the string length, so shorter templates are not a problem.
  // In the output row, 1000 iterations each print 100000 x characters, 10^8 bytes in all, which
  // passes the output cap long before the loop ends.
  for (const auto& c : cases) EXPECT_EQ(render(c.tmpl, c.vars), c.want) << c.tmpl.substr(0, 40);
}

}  // namespace
}  // namespace virelantix::opawasm::builtins::impls::strings
