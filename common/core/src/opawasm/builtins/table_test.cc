/*
 * Checks the built-in name table against a fixed catalogue, and drives each entry through its
 * adapter with JSON argument texts. The `call` helper resolves a name, starts the operation and
 * polls it to the end, so every test sees the same outcome a module would see. The tests cover, in
 * turn: which names resolve, the exact "unknown builtin" error, which built-ins are stubs or
 * refusals and what they answer, the argument checks with their ordinal messages, sample answers,
 * and repeated random draws within one evaluation.
 */
#include "opawasm/builtins/table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace virelantix::opawasm::builtins {
namespace {

// The expected table in ascending byte order; the first test compares it whole with names(), so a
// change to the table must be mirrored here.
const std::vector<std::string> kCatalogue = {
    "base64url.encode_no_pad",
    "crypto.hmac.equal",
    "crypto.hmac.md5",
    "crypto.hmac.sha1",
    "crypto.hmac.sha256",
    "crypto.hmac.sha512",
    "crypto.md5",
    "crypto.parse_private_keys",
    "crypto.sha1",
    "crypto.sha256",
    "crypto.x509.parse_and_verify_certificates",
    "crypto.x509.parse_and_verify_certificates_with_options",
    "crypto.x509.parse_certificate_request",
    "crypto.x509.parse_certificates",
    "crypto.x509.parse_keypair",
    "crypto.x509.parse_rsa_private_key",
    "glob.quote_meta",
    "graph.reachable_paths",
    "graphql.is_valid",
    "graphql.parse",
    "graphql.parse_and_verify",
    "graphql.parse_query",
    "graphql.parse_schema",
    "graphql.schema_is_valid",
    "hex.decode",
    "hex.encode",
    "http.send",
    "indexof_n",
    "internal.print",
    "internal.test_case",
    "io.jwt.decode",
    "io.jwt.decode_verify",
    "io.jwt.encode_sign",
    "io.jwt.encode_sign_raw",
    "io.jwt.verify_eddsa",
    "io.jwt.verify_es256",
    "io.jwt.verify_es384",
    "io.jwt.verify_es512",
    "io.jwt.verify_hs256",
    "io.jwt.verify_hs384",
    "io.jwt.verify_hs512",
    "io.jwt.verify_ps256",
    "io.jwt.verify_ps384",
    "io.jwt.verify_ps512",
    "io.jwt.verify_rs256",
    "io.jwt.verify_rs384",
    "io.jwt.verify_rs512",
    "json.marshal_with_options",
    "json.match_schema",
    "json.patch",
    "json.verify_schema",
    "net.cidr_contains_matches",
    "net.cidr_expand",
    "net.cidr_is_valid",
    "net.cidr_merge",
    "net.lookup_ip_addr",
    "numbers.range_step",
    "object.subset",
    "object.union_n",
    "opa.runtime",
    "providers.aws.sign_req",
    "rand.intn",
    "regex.find_n",
    "regex.globs_match",
    "regex.replace",
    "regex.split",
    "regex.template_match",
    "rego.parse_module",
    "semver.compare",
    "semver.is_valid",
    "sprintf",
    "strings.any_prefix_match",
    "strings.any_suffix_match",
    "strings.count",
    "strings.render_template",
    "strings.split_n",
    "time.add_date",
    "time.clock",
    "time.date",
    "time.diff",
    "time.format",
    "time.now_ns",
    "time.parse_duration_ns",
    "time.parse_ns",
    "time.parse_rfc3339_ns",
    "time.weekday",
    "trace",
    "units.parse",
    "units.parse_bytes",
    "uri.is_valid",
    "uri.parse",
    "urlquery.decode",
    "urlquery.decode_object",
    "urlquery.encode",
    "urlquery.encode_object",
    "uuid.parse",
    "uuid.rfc4122",
    "yaml.is_valid",
    "yaml.marshal",
    "yaml.unmarshal",
};

// Without a context it uses a fresh local one for each call, so state kept in the context does not
// carry over between calls; pass `ctx` to share it. A resolve failure is returned unchanged.
Result<std::string> call(std::string_view name, std::vector<std::string_view> args,
                         DefaultContext* ctx = nullptr) {
  DefaultContext local;
  auto b = resolve(name);
  if (!b) return tl::unexpected(b.error());
  // `args` and the context outlive the operation because run_to_end finishes it before this
  // statement ends.
  return run_to_end((*b)->call(ctx ? *ctx : local, Args(args)));
}

TEST(NameTable, ResolvesExactlyTheCatalogueInByteOrder) {
  // The table's own list, whole: a name added, dropped or moved shows here.
  const std::vector<std::string> table(names().begin(), names().end());
  EXPECT_EQ(table, kCatalogue);
  // greater_equal matches the first neighbouring pair where the earlier name is not less than the
  // later one, so reaching end() rules out both disorder and duplicates.
  EXPECT_EQ(std::adjacent_find(table.begin(), table.end(), std::greater_equal<>()), table.end())
      << "names are not in strictly ascending byte order";
  for (const std::string& name : table) EXPECT_TRUE(resolve(name).has_value()) << name;
}

TEST(NameTable, AnyOtherNameIsAnUnknownBuiltin) {
  // Near misses: case, leading or trailing space, a prefix, a suffix, and an embedded NUL. The
  // explicit length of 12 keeps the trailing NUL inside the view.
  for (std::string_view name : std::vector<std::string_view>{
           "", "Trace", "trace ", " trace", "time.now", std::string_view("time.now_ns\0", 12),
           "crypto.hmac", "sprintf.x", "yaml.unmarshal2", "TIME.NOW_NS"}) {
    auto r = resolve(name);
    ASSERT_FALSE(r) << name;
    // Exactly one link in the chain: resolve adds no context, so the rejected name never shows in
    // the error.
    EXPECT_EQ(r.error().chain(), std::vector<std::string>{"unknown builtin"});
  }
}

// Every built-in that this engine does not offer accepts well-formed
// arguments and then fails with exactly "not implemented", or, for the ones
// refused by design, with the reason.
struct Stub {
  std::string_view name;
  std::vector<std::string_view> args;
  // Empty means the stub answers plain "not implemented"; otherwise the text is spliced into the
  // refusal sentence built below.
  std::string_view refused_because = {};  // what the evaluation does not do
};
// Each entry's arguments have the right count for its signature and convert cleanly, so the
// failure comes from the body and not from argument checks.
const Stub kStubs[] = {
    {"graphql.is_valid", {R"("")", R"("")"}},
    {"graphql.parse", {R"("")", R"("")"}},
    {"graphql.parse_and_verify", {R"("")", R"("")"}},
    {"graphql.parse_query", {R"("")"}},
    {"graphql.parse_schema", {R"("")"}},
    {"graphql.schema_is_valid", {R"("")"}},
    {"http.send", {"{}"}, "makes no network call"},
    {"net.lookup_ip_addr", {R"("")"}, "makes no name lookup"},
    {"object.union_n", {"[]"}},
    {"providers.aws.sign_req", {"{}", "{}", "0"}, "holds no credentials and signs no requests"},
    {"rego.parse_module", {R"("")", R"("")"}},
};

TEST(NameTable, NotOfferedBuiltinsFailWithNotImplementedOrTheirReason) {
  for (const Stub& s : kStubs) {
    auto r = call(s.name, s.args);
    ASSERT_FALSE(r) << s.name;
    // The whole message is compared, so any change to the refusal wording in the table must also
    // be made here.
    const std::string want =
        s.refused_because.empty()
            ? "not implemented"
            : std::string(s.name) +
                  " is refused: a policy evaluation runs for every span and must stay "
                  "deterministic, cacheable and within its deadline, so it " +
                  std::string(s.refused_because) +
                  "; pass the data in `data` or the read parameters";
    EXPECT_EQ(r.error().chain(), std::vector<std::string>{want}) << s.name;
    // The count is checked first.
    std::vector<std::string_view> more = s.args;
    more.push_back("null");
    // With one argument too many the count check fails first, which shows that stubs still go
    // through the adapter rather than failing before it.
    EXPECT_EQ(call(s.name, more).error().message(), "invalid arguments") << s.name;
  }
}

// The other side of the list above: no name outside it answers "not
// implemented", whatever the count of arguments (all null, or all texts).
TEST(NameTable, OnlyTheListedBuiltinsAreNotImplemented) {
  size_t stubs_in_table = 0;
  for (std::string_view name : names()) {
    // Linear search over kStubs, which is fine for a list this short.
    const bool stub = std::any_of(std::begin(kStubs), std::end(kStubs),
                                  [&](const Stub& s) { return s.name == name; });
    // offered() must agree exactly with membership in kStubs, both ways.
    EXPECT_EQ(offered(name), !stub) << name;
    if (stub) {
      ++stubs_in_table;
      continue;
    }
    for (std::string_view filler : {"null", R"("")"}) {
      // Four is the adapter's static maximum number of policy arguments, so 0 to 4 covers every
      // possible count. Most of these calls fail on count or conversion; only the message is
      // checked.
      for (size_t n = 0; n <= 4; ++n) {
        auto r = call(name, std::vector<std::string_view>(n, filler));
        if (!r) {
          EXPECT_NE(r.error().message(), "not implemented")
              << name << " with " << n << " arguments";
        }
      }
    }
  }
  // Catches a stub listed here whose name the table lacks; the loop above would silently skip it.
  EXPECT_EQ(stubs_in_table, std::size(kStubs)) << "a listed stub is not a table name";
}

TEST(NameTable, ArgumentsAreCheckedPerCatalogueSignature) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> args;
    std::string message;
  } cases[] = {
      {"time.now_ns", {"1"}, "invalid arguments"},
      {"opa.runtime", {"1"}, "invalid arguments"},
      {"rand.intn", {R"("a")"}, "invalid arguments"},
      {"rand.intn", {R"("a")", "1", "2"}, "invalid arguments"},
      {"rand.intn", {R"("a")", "2.5"}, "failed to convert second argument"},
      {"rand.intn", {R"("a")", R"("5")"}, "failed to convert second argument"},
      {"rand.intn", {"1", "2.5"}, "failed to convert first argument"},
      {"rand.intn", {R"("a")", "-1"}, "rand.intn: n must be a positive integer"},
      {"hex.encode", {"5"}, "failed to convert first argument"},
      {"crypto.hmac.sha1", {R"("a")", "5"}, "failed to convert second argument"},
      {"crypto.hmac.sha1", {"5", "5"}, "failed to convert first argument"},
      {"time.add_date", {"0", "2147483648", "0", "0"}, "failed to convert second argument"},
      {"time.clock", {R"("0")"}, "failed to convert first argument"},
      {"time.clock", {"1.5"}, "failed to convert first argument"},
      {"time.clock", {R"([0, "UTC", 1])"}, "failed to convert first argument"},
      {"time.date", {"[0]"}, "failed to convert first argument"},
      {"urlquery.encode_object", {R"({"a": 1})"}, "failed to convert first argument"},
      {"io.jwt.verify_hs256", {"1", R"("k")"}, "failed to convert first argument"},
      {"http.send", {"null"}, "failed to convert first argument"},
      {"providers.aws.sign_req", {"{}", "{}", "1.5"}, "failed to convert third argument"},
      {"internal.print", {"{}"}, "failed to convert first argument"},
      {"trace", {R"("a")", R"("b")"}, "invalid arguments"},
  };
  for (const auto& c : cases) {
    auto r = call(c.name, c.args);
    ASSERT_FALSE(r) << c.name;
    // Safe to index: every case has at least one argument.
    EXPECT_EQ(r.error().message(), c.message) << c.name << " " << c.args[0];
  }
}

TEST(NameTable, ImplementedBuiltinsAnswerThroughTheirAdapters) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> args;
    std::string want;
  } cases[] = {
      {"hex.encode", {R"("ab")"}, R"("6162")"},
      {"crypto.md5", {R"("")"}, R"("d41d8cd98f00b204e9800998ecf8427e")"},
      {"base64url.encode_no_pad", {R"("ab?")"}, R"("YWI_")"},
      {"semver.is_valid", {R"("1.0.0")"}, "true"},
      {"time.clock", {"0"}, "[0,0,0]"},
      {"time.clock", {R"([0, "UTC"])"}, "[0,0,0]"},
      {"time.date", {"0"}, "[1970,1,1]"},
      {"units.parse_bytes", {R"("1KB")"}, "1000"},
      {"rand.intn", {R"("a")", "0"}, "0"},
      {"rand.intn", {R"("a")", "1"}, "0"},
      {"time.now_ns", {}, "0"},
      {"yaml.unmarshal", {R"("a: [1, true]")"}, R"({"a":[1,true]})"},
      {"yaml.is_valid", {R"("a: [")"}, "false"},
      {"urlquery.encode_object", {R"({"b": ["1", "2"], "a": "x y"})"}, "a=x+y&b=1&b=2"},
  };
  for (const auto& c : cases) {
    auto r = call(c.name, c.args);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    if (c.name == "urlquery.encode_object") {
      // The result is a JSON string, so the expected text gets quotes around it here; the others
      // are stored already quoted.
      EXPECT_EQ(*r, "\"" + c.want + "\"");
    } else {
      EXPECT_EQ(*r, c.want) << c.name;
    }
  }
  // The statements the compiler inserts for observers do nothing here.
  EXPECT_EQ(*call("internal.print", {R"([["a"], [1, 2]])"}), "null");
  EXPECT_EQ(*call("internal.test_case", {R"(["case", {}])"}), "null");
  auto rt = call("opa.runtime", {});
  ASSERT_TRUE(rt);
  auto j = nlohmann::json::parse(*rt);
  EXPECT_TRUE(j["env"].is_object());
  // With a fresh context the version is the empty string.
  EXPECT_EQ(j["version"], "");
  // Members in the order of the JSON form, not in byte order.
  EXPECT_EQ(rt->rfind(R"({"env":{)", 0), 0u) << *rt;
  EXPECT_TRUE(rt->ends_with(R"(},"version":"","commit":""})")) << *rt;
}

TEST(NameTable, RandomDrawsRepeatWithinOneEvaluation) {
  DefaultContext ctx;
  // Opens an evaluation. The draws below share this context, so the same key and bound must give
  // the same number each time.
  ctx.evaluation_start();
  auto first = call("rand.intn", {R"("k")", "1000000"}, &ctx);
  ASSERT_TRUE(first);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(*call("rand.intn", {R"("k")", "1000000"}, &ctx), *first);
  // The largest int64 bound still yields a value that parses as a non-negative 64-bit integer.
  auto big = call("rand.intn", {R"("k")", "9223372036854775807"}, &ctx);
  ASSERT_TRUE(big);
  EXPECT_GE(std::stoll(*big), 0);
}

}  // namespace
}  // namespace virelantix::opawasm::builtins
