/*
 * Table tests that run uri.parse and uri.is_valid through call_json, with each argument passed as
 * a dumped JSON text, and compare the results with the answers listed for each text. The uri table
 * covers the scheme, opaque, authority, IPv6 zone, port and escape rules, and the exact Go error
 * texts that parse must give. A second test checks that non-text arguments are rejected, and a
 * last table pins go_text::quote, whose output appears inside every error text.
 */
#include "opawasm/builtins/impls/uri.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "opawasm/builtins/impls/go_text.h"
#include "opawasm/builtins/impls/json_call_test_util.h"

namespace virelantix::opawasm::builtins::impls::uri {
namespace {

using nlohmann::json;
using test_support::call_json;
using test_support::outcome;

// Each row: the text, what uri.parse answers (the object, or the error), and
// what uri.is_valid answers; all as OPA answers them.
TEST(Uri, ParsesAsGoDoes) {
  struct Case {
    std::string uri, parsed;
    bool valid;
  } cases[] = {
      {"https://example.com:8080/api?q=1#top",
       R"({"fragment":"top","hostname":"example.com","path":"/api","port":"8080","raw_path":"/api","raw_query":"q=1","scheme":"https"})",
       true},
      {"https://example.com?q=1#frag",
       R"({"fragment":"frag","hostname":"example.com","raw_query":"q=1","scheme":"https"})", true},
      {"http://[::1]:8080/path",
       R"({"hostname":"::1","path":"/path","port":"8080","raw_path":"/path","scheme":"http"})",
       true},
      {"https://example.com/path%2Fwith%2Fslashes",
       R"({"hostname":"example.com","path":"/path/with/slashes","raw_path":"/path%2Fwith%2Fslashes","scheme":"https"})",
       true},
      {"", R"({})", false},
      {"mailto:user@example.com", R"({"scheme":"mailto"})", true},
      {"http://exa%6dple.com/",
       "uri.parse: parse \"http://exa%6dple.com/\": invalid URL escape \"%6d\"", false},
      {"http://a<b@example.com/",
       "uri.parse: parse \"http://a<b@example.com/\": net/url: invalid userinfo", false},
      {"http://user name@example.com/",
       "uri.parse: parse \"http://user name@example.com/\": net/url: invalid userinfo", false},
      {"http://example.com:\u0663\u0664/",
       "uri.parse: parse \"http://example.com:\u0663\u0664/\": invalid port \":\u0663\u0664\" "
       "after host",
       false},
      {"http://[invalid", "uri.parse: parse \"http://[invalid\": missing ']' in host", false},
      {"HTTP://Example.COM/a b",
       R"({"hostname":"Example.COM","path":"/a b","raw_path":"/a b","scheme":"http"})", true},
      {"http://x/a%20b", R"({"hostname":"x","path":"/a b","raw_path":"/a b","scheme":"http"})",
       true},
      {"http://x/a%zzb", "uri.parse: parse \"http://x/a%zzb\": invalid URL escape \"%zz\"", false},
      {"http://x/#a%zz", "uri.parse: parse \"http://x/#a%zz\": invalid URL escape \"%zz\"", false},
      {"http://x/?", R"({"hostname":"x","path":"/","raw_path":"/","scheme":"http"})", true},
      {"http://x/?a?b",
       R"({"hostname":"x","path":"/","raw_path":"/","raw_query":"a?b","scheme":"http"})", true},
      {"*", R"({"path":"*","raw_path":"*"})", true},
      {"/rel/path?x#y",
       R"({"fragment":"y","path":"/rel/path","raw_path":"/rel/path","raw_query":"x"})", true},
      {"rel:path", R"({"scheme":"rel"})", true},
      {"//host:1/p", R"({"hostname":"host","path":"/p","port":"1","raw_path":"/p"})", true},
      {"///p", R"({"path":"///p","raw_path":"///p"})", true},
      {"http://u:p@h/", R"({"hostname":"h","path":"/","raw_path":"/","scheme":"http"})", true},
      {"http://u:p%zz@h/", "uri.parse: parse \"http://u:p%zz@h/\": invalid URL escape \"%zz\"",
       false},
      {"http://[fe80::1%25en0]:8080/",
       R"({"hostname":"fe80::1%en0","path":"/","port":"8080","raw_path":"/","scheme":"http"})",
       true},
      {"http://[fe80::1%25]/",
       "uri.parse: parse \"http://[fe80::1%25]/\": invalid host: ParseAddr(\"fe80::1%\"): zone "
       "must be a non-empty string",
       false},
      {"http://[1.2.3.4]/", "uri.parse: parse \"http://[1.2.3.4]/\": invalid IP-literal", false},
      {"http://a[b]/", "uri.parse: parse \"http://a[b]/\": invalid IP-literal", false},
      {"http://h:80:90/",
       "uri.parse: parse \"http://h:80:90/\": invalid port \":80:90\" after host", false},
      {"ftp://h:80:90/",
       R"({"hostname":"h:80","path":"/","port":"90","raw_path":"/","scheme":"ftp"})", true},
      {"http://h:/", R"({"hostname":"h","path":"/","raw_path":"/","scheme":"http"})", true},
      {"http://%c3%a9.com/", R"({"hostname":"é.com","path":"/","raw_path":"/","scheme":"http"})",
       true},
      {"http://\u00e9.com/", R"({"hostname":"é.com","path":"/","raw_path":"/","scheme":"http"})",
       true},
      {"x:", R"({"scheme":"x"})", true},
      {"a\tb", "uri.parse: parse \"a\\tb\": net/url: invalid control character in URL", false},
      {"http://[::1]x/", "uri.parse: parse \"http://[::1]x/\": invalid port \"x\" after host",
       false},
      {"http://[::1%en0]/", "uri.parse: parse \"http://[::1%en0]/\": invalid URL escape \"%en\"",
       false},
      {"http://host/p?q#f%41",
       R"({"fragment":"fA","hostname":"host","path":"/p","raw_path":"/p","raw_query":"q","scheme":"http"})",
       true},
      {"?q=1", R"({"raw_query":"q=1"})", true},
      {"#frag", R"({"fragment":"frag"})", true},
      {":foo", "uri.parse: parse \":foo\": missing protocol scheme", false},
      {"http://[fe80::1%25%65n0]/",
       R"({"hostname":"fe80::1%en0","path":"/","raw_path":"/","scheme":"http"})", true},
      {"http://h/%C3%A9", R"({"hostname":"h","path":"/é","raw_path":"/é","scheme":"http"})", true},
      {"http://h/\u00e9", R"({"hostname":"h","path":"/é","raw_path":"/é","scheme":"http"})", true},
      {"http://h/a?b",
       R"({"hostname":"h","path":"/a","raw_path":"/a","raw_query":"b","scheme":"http"})", true},
      {"http://h/a;b,c", R"({"hostname":"h","path":"/a;b,c","raw_path":"/a;b,c","scheme":"http"})",
       true},
      {"http://h/a%3Fb", R"({"hostname":"h","path":"/a?b","raw_path":"/a?b","scheme":"http"})",
       true},
      {"http://h/a%2fb", R"({"hostname":"h","path":"/a/b","raw_path":"/a%2fb","scheme":"http"})",
       true},
      {"http://[::ffff:1.2.3.4]/",
       R"({"hostname":"::ffff:1.2.3.4","path":"/","raw_path":"/","scheme":"http"})", true},
      {"http://h:8080a/",
       "uri.parse: parse \"http://h:8080a/\": invalid port \":8080a\" after host", false},
      {"http://@h/", R"({"hostname":"h","path":"/","raw_path":"/","scheme":"http"})", true},
      {"http://u@/p", R"({"path":"/p","raw_path":"/p","scheme":"http"})", true},
  };
  // Every row runs through both builtins, so a change to parse_uri shows in both answers.
  for (const auto& c : cases) {
    // The URI goes in as its JSON encoding, so control characters such as the tab reach parse as
    // real bytes.
    auto r = call_json<&parse>({json(c.uri).dump()});
    // An expected value starting with "{" marks a success row; it is compared as parsed JSON, so
    // key order and text escaping do not matter.
    if (c.parsed.starts_with("{")) {
      ASSERT_TRUE(r) << c.uri << ": " << r.error().message();
      EXPECT_EQ(json::parse(*r), json::parse(c.parsed)) << c.uri;
    } else {
      // Error rows compare the full message, including the "uri.parse: " prefix and Go's "parse"
      // prefix with the quoted text.
      EXPECT_EQ(outcome(r), c.parsed) << c.uri;
    }
    // The empty text is the only row where parse succeeds (with {}) but is_valid answers false.
    EXPECT_EQ(outcome(call_json<&is_valid>({json(c.uri).dump()})), c.valid ? "true" : "false")
        << c.uri;
  }
}

// is_valid answers false for numbers, null, arrays and objects instead of failing, while parse
// fails on a non-text argument with a conversion error rather than a Go message.
TEST(Uri, AnythingButATextIsNotValid) {
  for (const char* arg : {"1", "null", "[\"http://x/\"]", "{}"})
    EXPECT_EQ(outcome(call_json<&is_valid>({arg})), "false") << arg;
  EXPECT_EQ(outcome(call_json<&parse>({"1"})), "failed to convert first argument");
}

// Error texts above embed go_text::quote output, so it must match Go's strconv.Quote byte for
// byte.
TEST(GoText, QuotesAsStrconvQuote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\u00e9\u4e16\U0001F600", "\"\u00e9\u4e16\U0001F600\""},
      {"\u00a0\u200b\U000E0001", "\"\\u00a0\\u200b\\U000e0001\""},
      {"\xc3", "\"\\xc3\""},
      {"a\xff"
       "b",
       "\"a\\xffb\""},
  };
  for (const auto& c : cases) EXPECT_EQ(go_text::quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace virelantix::opawasm::builtins::impls::uri
