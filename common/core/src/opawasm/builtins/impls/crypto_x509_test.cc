// The certificate, request and key built-ins against what the pinned opa
// answers for the fixtures in tests/crypto (made by its make-fixtures.sh),
// then the refusals and hostile inputs.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "opawasm/builtins/impls/crypto.h"
#include "opawasm/builtins/impls/crypto_internal.h"
#include "opawasm/builtins/impls/crypto_test_util.h"
#include "opawasm/builtins/impls/json_call_test_util.h"
#include "opawasm/context.h"

namespace virelantix::opawasm::builtins::impls::crypto {
namespace {

using nlohmann::json;
namespace ts = test_support;

// Reads a file under tests/crypto whole, in binary. The root is the VIRELANTIX_SOURCE_DIR
// environment variable, or else the compile-time VIRELANTIX_SOURCE_DIR macro. The stream is not
// checked, so a file that cannot be opened reads as an empty string.
std::string fixture(const std::string& name) {
  const char* root = std::getenv("VIRELANTIX_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : VIRELANTIX_SOURCE_DIR) + "/tests/crypto/" + name,
                   std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A JSON tree in which every number is kept as its text ("#" and the
// number), so that integers of any size compare exactly: the reader would
// take a 600-digit modulus for an overflow.
json exact(std::string_view text) {
  std::string quoted;
  bool in_string = false;
  // Copies string literals unchanged, taking each escaped character along with its backslash so
  // that an escaped quote does not end the string. Each run starting with '-' or a digit becomes a
  // quoted string with a '#' prefix, so {"n": -12e3} becomes {"n": "#-12e3"}.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      quoted += c;
      if (c == '\\') {
        quoted += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      quoted += c;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      // The number ends at the first character outside its alphabet; npos means it runs to the end
      // of the text.
      const std::size_t end = text.find_first_not_of("+-.0123456789eE", i);
      quoted += "\"#" + std::string(text.substr(i, end - i)) + "\"";
      // i is set one before the end because the loop's ++i then lands on it.
      i = (end == std::string_view::npos ? text.size() : end) - 1;
    } else {
      quoted += c;
    }
  }
  // Parsing without exceptions yields a discarded value on bad JSON. The EXPECT shows the first
  // 200 characters, and the discarded value is still returned.
  auto parsed = json::parse(quoted, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << text.substr(0, 200);
  return parsed;
}

// The first place where two trees differ, as a path, or empty.
std::string first_difference(const json& want, const json& got, const std::string& at = "") {
  // The type is checked first, so "#..." numbers compare as strings, and the branches below can
  // assume both sides have the same type.
  if (want.type() != got.type()) return at + ": want " + want.dump() + ", got " + got.dump();
  if (want.is_object()) {
    // Keys of want are visited in order, recursing and stopping at the first mismatch; a second
    // pass over got reports keys that want lacks. Paths read like ".a.b[2]".
    for (const auto& [k, v] : want.items()) {
      if (!got.contains(k)) return at + "." + k + ": missing";
      if (auto d = first_difference(v, got[k], at + "." + k); !d.empty()) return d;
    }
    for (const auto& [k, v] : got.items())
      if (!want.contains(k)) return at + "." + k + ": not expected";
    return {};
  }
  if (want.is_array()) {
    // Lengths must match before items are compared pairwise by index.
    if (want.size() != got.size())
      return at + ": want " + std::to_string(want.size()) + " items, got " +
             std::to_string(got.size());
    for (std::size_t i = 0; i < want.size(); ++i)
      if (auto d = first_difference(want[i], got[i], at + "[" + std::to_string(i) + "]");
          !d.empty())
        return d;
    return {};
  }
  // Strings, booleans and null compare by value; an empty result means the trees are equal.
  return want == got ? "" : at + ": want " + want.dump() + ", got " + got.dump();
}

// One call through the adapter, in an evaluation that has started (so the
// clock reads the time of day).
template <auto F>
std::string call(std::vector<std::string> args) {
  // The views point into args, which lives until the call returns.
  std::vector<std::string_view> views(args.begin(), args.end());
  DefaultContext ctx;
  // The evaluation is started before the built-in runs, so a clock read gets the time of day.
  // run_to_end drives the call to completion, and outcome turns it into one string: the tests
  // below compare both JSON results and error messages against it.
  ctx.evaluation_start();
  return impls::test_support::outcome(
      builtins::run_to_end(builtins::BuiltinFunc<DefaultContext, F>::call(ctx, views)));
}

// Encodes s as a JSON string literal, the form each built-in argument takes here.
std::string text(const std::string& s) { return json(s).dump(); }

// A clock that must not be read.
int64_t no_clock() {
  // Passed where the verifier takes a clock, so any read of it fails the test.
  ADD_FAILURE() << "the clock was read";
  return 0;
}

TEST(X509AgainstReference, EveryBuiltinGivesTheReferenceJson) {
  // Each case runs one built-in and compares its output with expected/<name>.json, both read
  // through exact so that large integers compare digit for digit. chain_text runs root first and
  // leaf last; the reversed order is refused in X509Verify. jwk_ec and jwk_ed also go through
  // parse_rsa_private_key, which therefore must read EC and Ed25519 keys as well.
  const std::string leaf = fixture("leaf.pem"), inter = fixture("inter.pem"),
                    root = fixture("root.pem"), ed = fixture("ed25519_cert.pem");
  const std::string chain_text = root + inter + leaf;
  struct Case {
    std::string_view expected;
    std::string got;
  } cases[] = {
      {"certs", call<&x509::parse_certificates>({text(leaf + inter + root + ed)})},
      {"chain", call<&x509::parse_and_verify_certificates<DefaultContext>>({text(chain_text)})},
      {"chain_with_options",
       call<&x509::parse_and_verify_certificates_with_options<DefaultContext>>(
           {text(chain_text),
            R"({"DNSName": "leaf.example.com", "KeyUsages": ["KeyUsageClientAuth"],)"
            R"( "CurrentTime": 1800000000000000000})"})},
      {"request", call<&x509::parse_certificate_request>({text(fixture("request.pem"))})},
      {"keypair", call<&x509::parse_keypair>({text(leaf), text(fixture("ec_sec1.pem"))})},
      {"jwk_rsa", call<&x509::parse_rsa_private_key>({text(fixture("rsa_pkcs1.pem"))})},
      {"jwk_ec", call<&x509::parse_rsa_private_key>({text(fixture("ec_pkcs8.pem"))})},
      {"jwk_ed", call<&x509::parse_rsa_private_key>({text(fixture("ed25519.pem"))})},
      {"private_keys",
       call<&parse_private_keys>(
           {text(fixture("rsa_pkcs8.pem") + fixture("ec_sec1.pem") + fixture("ed25519.pem"))})},
  };
  for (const auto& c : cases) {
    const json want = exact(fixture("expected/" + std::string(c.expected) + ".json"));
    EXPECT_EQ(first_difference(want, exact(c.got)), "") << c.expected;
  }
}

// One leaf is read three ways: as PEM, as Base64 of the PEM text, and as Base64 of the DER from
// its first block. All three must give the same JSON, and empty input gives an empty array.
TEST(X509Inputs, PemBase64PemAndBase64DerReadAlike) {
  const std::string leaf = fixture("leaf.pem");
  const std::string want = call<&x509::parse_certificates>({text(leaf)});
  std::string_view rest;
  // pem_decode returns the first block and leaves the remainder in rest, which is unused here.
  const auto block = internal::pem_decode(leaf, &rest);
  ASSERT_TRUE(block);
  EXPECT_EQ(call<&x509::parse_certificates>({text(internal::base64_encode(leaf))}), want);
  EXPECT_EQ(call<&x509::parse_certificates>({text(internal::base64_encode(block->bytes))}), want);
  EXPECT_EQ(call<&x509::parse_certificates>({text("")}), "[]");
}

// der is the leaf's DER. Truncating it by one byte and appending two bytes after a complete
// certificate give different messages; only the appended case names the tbs certificate.
TEST(X509Refusals, MalformedCertificatesFailWithTheReferenceTexts) {
  const std::string leaf = fixture("leaf.pem");
  std::string_view rest;
  const std::string der = internal::pem_decode(leaf, &rest)->bytes;
  struct Case {
    std::string_view note;
    std::string input, want;
  } cases[] = {
      {"not Base64", "foobar", "illegal base64 data at input byte 4"},
      {"Base64 of no certificate", "YmFkc3RyaW5n", "x509: malformed certificate"},
      {"another PEM block", fixture("ec_sec1.pem"),
       "PEM block type is 'EC PRIVATE KEY', expected CERTIFICATE"},
      {"cut short", internal::base64_encode(der.substr(0, der.size() - 1)),
       "x509: malformed certificate"},
      {"bytes after the certificate", internal::base64_encode(der + std::string("\x30\x00", 2)),
       "x509: malformed tbs certificate"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call<&x509::parse_certificates>({text(c.input)}), c.want) << c.note;
}

// Every failing chain must give the result "[false,[]]", not an error. The malformed case carries
// an unknown option and still gives false, so the certificates are read before the options are
// checked. no_clock shows that none of these cases reads the clock.
TEST(X509Verify, ChainsThatDoNotVerifyGiveFalse) {
  const std::string leaf = fixture("leaf.pem"), inter = fixture("inter.pem"),
                    root = fixture("root.pem"), ed = fixture("ed25519_cert.pem");
  const std::string later = R"("CurrentTime": 1800000000000000000)";
  struct Case {
    std::string_view note;
    std::string certs, options;
  } cases[] = {
      {"one certificate", root, "{" + later + "}"},
      {"missing intermediate", root + leaf, "{" + later + "}"},
      {"another root", ed + inter + leaf, "{" + later + "}"},
      {"order reversed", leaf + inter + root, "{" + later + "}"},
      {"before the validity", root + inter + leaf, R"({"CurrentTime": 0})"},
      {"other host name", root + inter + leaf,
       R"({"DNSName": "other.example.org", )" + later + "}"},
      {"usage the leaf lacks", root + inter + leaf,
       R"({"KeyUsages": ["KeyUsageCodeSigning"], )" + later + "}"},
      {"malformed input", "garbage", R"({"anything": 1})"},
  };
  for (const auto& c : cases) {
    json::object_t options = json::parse(c.options).get<json::object_t>();
    auto r = x509::verify_certificates(c.certs, &options, no_clock);
    // The ASSERT stops the test at the first case that errors.
    ASSERT_TRUE(r) << c.note << ": " << r.error().message();
    EXPECT_EQ(r->text, "[false,[]]") << c.note;
  }
  // Host names match as the reference matches them: wildcards for one
  // label, IP addresses against the IP entries.
  for (std::string_view host : {"a.leaf.example.com", "10.1.2.3", "fe80::1:2"}) {
    // Only the leading "[true" is checked for these accepted names.
    json::object_t options = {{"DNSName", host}, {"CurrentTime", 1800000000000000000}};
    auto r = x509::verify_certificates(root + inter + leaf, &options, no_clock);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text.substr(0, 5), "[true") << host;
  }
  // Two labels under the wildcard, and an address next to an accepted one, are refused.
  for (std::string_view host : {"a.b.leaf.example.com", "10.1.2.4"}) {
    json::object_t options = {{"DNSName", host}, {"CurrentTime", 1800000000000000000}};
    EXPECT_EQ(x509::verify_certificates(root + inter + leaf, &options, no_clock)->text,
              "[false,[]]")
        << host;
  }
}

// Each bad option ends in an error with exactly this message, not a false result. Unknown
// KeyUsages entries are listed in input order, space-separated inside brackets.
TEST(X509Verify, OptionErrorsAndTheClock) {
  const std::string chain = fixture("root.pem") + fixture("inter.pem") + fixture("leaf.pem");
  struct Case {
    std::string options, want;
  } cases[] = {
      {R"({"Unknown": 1})", "invalid key option"},
      {R"({"DNSName": 1})", "'DNSName' should be a string"},
      {R"({"CurrentTime": "now"})", "'CurrentTime' should be a number"},
      {R"({"CurrentTime": 1.5})", "'CurrentTime' should be a valid int64 number"},
      {R"({"MaxConstraintComparisons": "x"})", "'MaxConstraintComparisons' should be a number"},
      {R"({"KeyUsages": "KeyUsageAny"})", "'KeyUsages' should be an Array or Set"},
      {R"({"KeyUsages": ["KeyUsageAny", "Nope", "Neither"]})",
       "invalid entries for 'KeyUsages' found: [Nope Neither]"},
  };
  for (const auto& c : cases) {
    json::object_t options = json::parse(c.options).get<json::object_t>();
    // This clock returns 0 instead of failing, so these cases do not depend on whether it is read.
    auto r = x509::verify_certificates(chain, &options, [] { return int64_t{0}; });
    ASSERT_FALSE(r) << c.options;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Without "CurrentTime" the evaluation's clock is read, so the decision
  // may not be cached; with it, the clock is left alone.
  DefaultContext ctx;
  ctx.evaluation_start();
  auto r = x509::parse_and_verify_certificates<DefaultContext>(ctx, chain);
  ASSERT_TRUE(r);
  // The real clock is used here, so the fixtures must be valid when the test runs.
  EXPECT_EQ(r->text.substr(0, 5), "[true");
  EXPECT_TRUE(ctx.used_clock_or_rng());
  // Starting the evaluation again must clear the flag, since it is expected false after the second
  // call.
  ctx.evaluation_start();
  r = x509::parse_and_verify_certificates_with_options<DefaultContext>(
      ctx, chain, {{"CurrentTime", 1800000000000000000}});
  ASSERT_TRUE(r);
  EXPECT_FALSE(ctx.used_clock_or_rng());
}

// Each mismatch between certificate input and key input must give the matching error text. The
// first key comes from ts::make_key("EC"), not from the fixtures. The "inputs switched" case
// passes the key first and the certificate second.
TEST(X509Keys, KeyPairsMustMatch) {
  const std::string leaf = fixture("leaf.pem");
  struct Case {
    std::string_view note;
    std::string cert, key, want;
  } cases[] = {
      {"key of another certificate", leaf, ts::private_pem(ts::make_key("EC")),
       "tls: private key does not match public key"},
      {"key of another type", leaf, fixture("rsa_pkcs1.pem"),
       "tls: private key type does not match public key type"},
      {"inputs switched", fixture("ec_sec1.pem"), leaf,
       "tls: failed to find certificate PEM data in certificate input, but did find a private "
       "key; PEM inputs may have been switched"},
      {"certificate for the key", leaf, leaf,
       "tls: found a certificate rather than a key in the PEM for the private key"},
      {"no PEM in the key", leaf, "AAAA", "tls: failed to parse private key"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call<&x509::parse_keypair>({text(c.cert), text(c.key)}), c.want) << c.note;
}

TEST(X509Keys, PrivateKeyReaders) {
  // Empty input gives null, but text without PEM gives an empty array.
  EXPECT_EQ(call<&parse_private_keys>({text("")}), "null");
  EXPECT_EQ(call<&parse_private_keys>({text("nope")}), "[]");
  EXPECT_EQ(call<&x509::parse_rsa_private_key>({text("")}), "input PEM data was empty");
  EXPECT_EQ(call<&x509::parse_rsa_private_key>({text("invalid")}),
            "illegal base64 data at input byte 4");
  // A certificate holds no private key, so the result is null rather than an error.
  EXPECT_EQ(call<&x509::parse_rsa_private_key>({text(fixture("leaf.pem"))}), "null");
  // Base64 of PEM reads like the PEM itself.
  const std::string pem = fixture("ec_sec1.pem");
  EXPECT_EQ(call<&x509::parse_rsa_private_key>({text(internal::base64_encode(pem))}),
            call<&x509::parse_rsa_private_key>({text(pem)}));
  // A PKCS #8 body under a PKCS #1 label is refused, without key text.
  std::string mislabeled = fixture("rsa_pkcs8.pem");
  // 13 and 11 are the lengths of "BEGIN PRIVATE" and "END PRIVATE", so only those labels gain "RSA
  // ".
  mislabeled.replace(mislabeled.find("BEGIN PRIVATE"), 13, "BEGIN RSA PRIVATE");
  mislabeled.replace(mislabeled.find("END PRIVATE"), 11, "END RSA PRIVATE");
  const std::string got = call<&parse_private_keys>({text(mislabeled)});
  // The refusal comes from the x509 reader.
  EXPECT_EQ(got.substr(0, 5), "x509:");
  EXPECT_EQ(got.find("MII"), std::string::npos);
}

TEST(X509HostileInput, LargeAndNestedInputsFailCleanly) {
  // A certificate claiming a 4 GiB length, a deeply nested SEQUENCE, and
  // a megabyte of PEM markers.
  const std::string huge_length("\x30\x84\xff\xff\xff\xff", 6);
  std::string nested;
  // Each step prepends two bytes, giving 10000 levels in 20000 bytes; the marker text is 50000
  // lines of 28 characters, 1.4 million bytes.
  for (int i = 0; i < 10000; ++i) nested = "\x30\x80" + nested;
  std::string markers;
  for (int i = 0; i < 50000; ++i) markers += "-----BEGIN CERTIFICATE-----\n";
  // Both DER inputs go to the certificate and certificate-request readers, and each reader must
  // answer with its own plain malformed-input text.
  for (const std::string& der : {huge_length, nested}) {
    EXPECT_EQ(call<&x509::parse_certificates>({text(internal::base64_encode(der))}),
              "x509: malformed certificate");
    EXPECT_EQ(call<&x509::parse_certificate_request>({text(internal::base64_encode(der))}),
              "asn1: structure error: malformed certificate request");
  }
  // Begin markers without end markers give no blocks, so both readers return an empty array.
  EXPECT_EQ(call<&x509::parse_certificates>({text(markers)}), "[]");
  EXPECT_EQ(call<&parse_private_keys>({text(markers)}), "[]");
}

}  // namespace
}  // namespace virelantix::opawasm::builtins::impls::crypto
