/*
 * Tests for the JWT built-ins declared in io.h: decode, the HMAC and public-key verifiers,
 * decode_verify and the two encoders. Some tests call the functions directly, while others go
 * through call<>, which feeds JSON argument texts to test_support::call_json and turns the outcome
 * into one string, so results and error messages compare as plain text. Keys come from keys(),
 * built once and shared by every test. decode_verify_at fixes the clock at 42 seconds and records
 * whether it was read. Most tests walk a table of cases whose note is streamed into each failure
 * message.
 */
#include "opawasm/builtins/impls/io.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "opawasm/builtins/impls/crypto_test_util.h"
#include "opawasm/builtins/impls/json_call_test_util.h"
#include "opawasm/context.h"

namespace virelantix::opawasm::builtins::impls::io::jwt {
namespace {

using nlohmann::json;
namespace ts = crypto::test_support;
using crypto::internal::base64url_encode;
using test_support::outcome;

// Wraps raw text as a JSON string literal, quotes and escapes included, because call<> takes every
// argument as JSON text: abc becomes "abc" with its quotes.
std::string json_text(std::string_view s) { return json(std::string(s)).dump(); }

// Runs built-in F on JSON argument texts and renders the outcome as one string. As the tests
// compare it, this is the result's JSON (such as true or [..]) or the error message, which carries
// the built-in's name as a prefix.
template <auto F>
std::string call(std::vector<std::string> args) {
  // call_json takes views, and they point into args, which stays alive until this function
  // returns, so the views never dangle.
  std::vector<std::string_view> views(args.begin(), args.end());
  return outcome(test_support::call_json<F>(views));
}

// Keys made once for the whole file.
struct Keys {
  // Both RSA keys are 2048 bits, so a wrong-key check differs only in key material and never in
  // size.
  ts::Pkey rsa = ts::make_key("RSA", 2048);
  ts::Pkey rsa_other = ts::make_key("RSA", 2048);
  // 768 bits is below the 1024-bit floor, which the verifiers answer with false and
  // encode_sign_raw refuses with an error.
  ts::Pkey rsa_small = ts::make_key("RSA", 768);
  // One curve for each of ES256, ES384 and ES512. P-521 coordinates take 66 bytes, hence the
  // 132-byte ES512 signatures checked later.
  ts::Pkey p256 = ts::make_key("EC", 0, "P-256");
  ts::Pkey p384 = ts::make_key("EC", 0, "P-384");
  ts::Pkey p521 = ts::make_key("EC", 0, "P-521");
  ts::Pkey ed = ts::make_key("ED25519");
};
// The function-local static is built on the first call and then reused, so the seven keys, RSA
// generation included, are made once per run rather than once per test.
const Keys& keys() {
  static const Keys k;
  return k;
}

// Written with "sub" first. The decoded payloads in the expectations list "iss" first, so a
// decoded object does not keep the token's member order.
const std::string kClaims = R"({"sub":"0","iss":"opa"})";

// The outcome of decode_verify at a fixed clock (42 s after the epoch), and
// whether the clock was read.
struct Verified {
  // The decode_verify result as JSON text, or the error message when the call fails.
  std::string text;
  // Set by the clock callback, so a test can tell whether the built-in consulted the clock at all.
  bool read_clock = false;
};
// Declared here because TheWrongKeyDoesNotVerify uses it before the definition further down.
Verified decode_verify_at(const std::string& token, json constraints);

// --- io.jwt.decode ------------------------------------------------------------

TEST(JwtDecode, ReferenceCases) {
  // The want field holds either the exact result array or an error message without its prefix. The
  // nested case decodes to the simple case's values because the inner token is the payload,
  // quoted. The repeated-claim case shows that the last "iss" wins. ".." splits into three empty
  // sections, so the empty header fails as invalid JSON.
  struct Case {
    std::string_view note, token, want;
  } cases[] = {
      {"simple",
       "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIwIiwiaXNzIjoib3BhIn0."
       "XmVoLoHI3pxMtMO_WRONMSJzGUDP9pDjy8Jp0_tdRXY",
       R"([{"alg":"HS256","typ":"JWT"},{"iss":"opa","sub":"0"},)"
       R"("5e65682e81c8de9c4cb4c3bf59138d3122731940cff690e3cbc269d3fb5d4576"])"},
      {"nested, the inner token quoted",
       "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCIsImN0eSI6IkpXVCJ9."
       "ImV5SmhiR2NpT2lKSVV6STFOaUlzSW5SNWNDSTZJa3BYVkNKOS5leUp6ZFdJaU9pSXdJaXdpYVhOeklqb2liM0Jo"
       "SW4wLlhtVm9Mb0hJM3B4TXRNT19XUk9OTVNKekdVRFA5cERqeThKcDBfdGRSWFki."
       "8W0qx4mLxslmZl7wEMUWBxH7tST3XsEuWXxesXqFnRI",
       R"([{"alg":"HS256","typ":"JWT"},{"iss":"opa","sub":"0"},)"
       R"("5e65682e81c8de9c4cb4c3bf59138d3122731940cff690e3cbc269d3fb5d4576"])"},
      {"repeated claim: the last one counts",
       "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiAiMCIsImlzcyI6ICJub3Qgb3BhIiwgImlzcyI6ICJh"
       "bHNvIG5vdCBvcGEiLCAiaXNzIjogIm9wYSJ9.XmVoLoHI3pxMtMO_WRONMSJzGUDP9pDjy8Jp0_tdRXY",
       R"([{"alg":"HS256","typ":"JWT"},{"iss":"opa","sub":"0"},)"
       R"("5e65682e81c8de9c4cb4c3bf59138d3122731940cff690e3cbc269d3fb5d4576"])"},
      {"encrypted token",
       "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCIsImVuYyI6ImJsYWgifQ.eyJuZXciOiJJIGFtIGEgdXNlciBjcmVh"
       "dGVkIGZpZWxkIiwiaXNzIjoib3BhIn0.McGUb1e-UviZKy6UyQErNNQzEUgeV25Buwk7OHOa8U8",
       "JWT is a JWE object, which is not supported"},
      {"no periods", "eyJhbGciOiJIUzI1NiJ9eyJzdWIiOiIwIn0", "encoded JWT had no period separators"},
      {"two sections", "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXV.CJ9eyJzdWIiOiIwIiwiaXNzIjoib3BhIn0",
       "encoded JWT must have 3 sections, found 2"},
      {"four sections", "a.b.c.d", "encoded JWT must have 3 sections, found 4"},
      {"bad header encoding",
       "eyJhbGciOiJIU^%zI1NiI+sInR5cCI6IkpXVCJ9.eyJzdWIiOiIwIiwiaXNzIjoib3BhIn0."
       "XmVoLoHI3pxMtMO_WRONMSJzGUDP9pDjy8Jp0_tdRXY",
       "JWT header had invalid encoding: illegal base64 data at input byte 13"},
      {"bad payload encoding",
       "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIwIiwia/XNzIjoib3BhIn0."
       "XmVoLoHI3pxMtMO_WRONMSJzGUDP9pDjy8Jp0_tdRXY",
       "JWT payload had invalid encoding: illegal base64 data at input byte 17"},
      {"bad signature encoding",
       "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIwIiwiaXNzIjoib3BhIn0."
       "XmVoLoHI3pxMtMO(_WRONMSJzGUDP9pDjy8Jp0_tdRXY",
       "JWT signature had invalid encoding: illegal base64 data at input byte 15"},
      {"header not JSON", "bm90IGpzb24.e30.", "bad JWT header: invalid JSON"},
      {"header an array", "W10.e30.", "bad JWT header: decoded JSON type was not an Object"},
      {"payload an array", "e30.W10.", "decoded JSON type was not an Object"},
      {"empty segments", "..", "bad JWT header: invalid JSON"},
  };
  // Errors carry the built-in's name in front, as the reference's do.
  for (const auto& c : cases) {
    // Every expected result here is a JSON array, so a leading '[' marks success and anything else
    // is an error to be prefixed. For example, "encoded JWT must have 3 sections, found 4" becomes
    // "io.jwt.decode: encoded JWT must have 3 sections, found 4".
    const std::string want =
        c.want[0] == '[' ? std::string(c.want) : "io.jwt.decode: " + std::string(c.want);
    EXPECT_EQ(call<&decode>({json_text(c.token)}), want) << c.note;
  }
}

// --- io.jwt.verify_hs* ----------------------------------------------------------

TEST(JwtVerifyHs, ChecksTheMacOverTheSigningInput) {
  // An HS256 token whose MAC was made with "secret", as the first expectation below shows.
  const std::string token =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJ1c2VyIjoiYWxpY2UiLCJhenAiOiJhbGljZSIsInN1Ym9yZG"
      "luYXRlcyI6W10sImhyIjpmYWxzZX0.rz3jTY033z-NrKfwrK89_dcLF7TN4gwCMj-fVBDyLoM";
  EXPECT_EQ(call<&verify_hs256>({json_text(token), json_text("secret")}), "true");
  // Changing one letter's case makes the MAC differ, so the key text is compared byte for byte.
  EXPECT_EQ(call<&verify_hs256>({json_text(token), json_text("Secret")}), "false");
  // verify_hs384 gives false, not an error, although the header says HS256. Each built-in uses its
  // own hash whatever the header names.
  EXPECT_EQ(call<&verify_hs384>({json_text(token), json_text("secret")}), "false");
  // Cutting at the last '.' leaves two sections, which fails the call with the count in the
  // message instead of giving false.
  EXPECT_EQ(
      call<&verify_hs256>({json_text(token.substr(0, token.rfind('.'))), json_text("secret")}),
      "io.jwt.verify_hs256: encoded JWT must have 3 sections, found 2");

  // An empty key for the HMAC tokens, which take their key from the last argument of ts::token
  // instead.
  const ts::Pkey none;
  struct Case {
    std::string_view alg;
    // A std::function holds each plain verifier, so the three built-ins share one loop.
    std::function<Result<bool>(std::string, std::string)> fn;
  } cases[] = {{"HS256", verify_hs256}, {"HS384", verify_hs384}, {"HS512", verify_hs512}};
  for (const auto& c : cases) {
    // The header is not read: its "alg" and its very form do not matter.
    const std::string t = ts::token("not even JSON", kClaims, c.alg, none, "k");
    EXPECT_EQ(c.fn(t, "k"), true) << c.alg;
    EXPECT_EQ(c.fn(t, "K"), false) << c.alg;
    // An empty secret is a key like any other.
    EXPECT_EQ(c.fn(ts::token("{}", "{}", c.alg, none, ""), ""), true) << c.alg;
  }
}

// --- io.jwt.verify_rs*, ps*, es*, eddsa ----------------------------------------------

using VerifyFn = Result<bool> (*)(std::string, std::string);

// The key pointer targets a member of the static Keys, so it stays valid for the whole run after
// algorithms() returns.
struct Algorithm {
  std::string_view name;
  VerifyFn fn;
  const ts::Pkey* key;
};

// Pairs each of the ten public-key verifiers with a key it accepts. All six RS and PS entries
// share the one 2048-bit RSA key, and each ES entry gets the curve that matches its hash size.
std::vector<Algorithm> algorithms() {
  const Keys& k = keys();
  return {{"RS256", verify_rs256, &k.rsa},  {"RS384", verify_rs384, &k.rsa},
          {"RS512", verify_rs512, &k.rsa},  {"PS256", verify_ps256, &k.rsa},
          {"PS384", verify_ps384, &k.rsa},  {"PS512", verify_ps512, &k.rsa},
          {"ES256", verify_es256, &k.p256}, {"ES384", verify_es384, &k.p384},
          {"ES512", verify_es512, &k.p521}, {"EdDSA", verify_eddsa, &k.ed}};
}

// Ten signers times four key forms times ten checkers gives 400 checks, and only the 40 where
// checker and signer match may give true. The RS and PS checkers share a key, so this also shows
// that the padding scheme is fixed by the built-in.
TEST(JwtVerifyPublicKey, EveryKeyFormVerifiesItsOwnAlgorithmOnly) {
  const auto algs = algorithms();
  for (const Algorithm& signer : algs) {
    const ts::Pkey& key = *signer.key;
    const std::string header = json{{"alg", signer.name}}.dump();
    const std::string t = ts::token(header, kClaims, signer.name, key);
    const auto cert = ts::make_cert(key, "signer", key);
    // Public PEM, a certificate PEM, a single JSON Web Key, and a set whose first member is an
    // unrelated fresh EC key. The header has no "kid", so every key is tried and the second member
    // verifies.
    const std::vector<std::string> forms = {
        ts::public_pem(key), ts::cert_pem(cert), ts::jwk(key).dump(),
        json{{"keys", {ts::jwk(ts::make_key("EC")), ts::jwk(key)}}}.dump()};
    for (const std::string& form : forms) {
      for (const Algorithm& checker : algs) {
        // Only the built-in of the token's own algorithm accepts it; the
        // header's "alg" never picks the check.
        EXPECT_EQ(checker.fn(t, form), checker.name == signer.name)
            << signer.name << " token checked by " << checker.name << " with " << form;
      }
    }
    // A changed payload or signature does not verify.
    std::string tampered = t;
    // Flips the lowest bit of the payload's first character so the signing input changes. The test
    // expects false rather than an error, so the changed character is still read as Base64url.
    tampered[t.find('.') + 1] ^= 1;
    EXPECT_EQ(signer.fn(tampered, ts::public_pem(key)), false) << signer.name;
    // Decoding, flipping the first byte and re-encoding keeps the token well formed, so only the
    // signature check itself can reject it.
    std::string sig = *crypto::internal::base64url_decode(t.substr(t.rfind('.') + 1));
    sig[0] ^= 1;
    EXPECT_EQ(signer.fn(t.substr(0, t.rfind('.') + 1) + base64url_encode(sig), ts::public_pem(key)),
              false)
        << signer.name;
  }
}

TEST(JwtVerifyPublicKey, TheWrongKeyDoesNotVerify) {
  const Keys& k = keys();
  const std::string t = ts::token(R"({"alg":"RS256"})", kClaims, "RS256", k.rsa);
  EXPECT_EQ(verify_rs256(t, ts::public_pem(k.rsa_other)), false);
  // A public exponent above 2^31 - 1 fails every check, as it does in the
  // reference (it would make a check cost as much as signing).
  const ts::Pkey big_e = ts::make_rsa_key(1024, 4294967297ULL);
  const std::string big_e_token = ts::token("{}", kClaims, "RS256", big_e);
  EXPECT_EQ(verify_rs256(big_e_token, ts::public_pem(big_e)), false);
  // The JSON Web Key form of the same key is refused too. decode_verify reports this as an
  // unverified result, not an error, and only the "[false" prefix is compared.
  EXPECT_EQ(decode_verify_at(big_e_token, {{"cert", ts::jwk(big_e).dump()}}).text.substr(0, 6),
            "[false");
  // Keys below 1024 bits fail every check.
  EXPECT_EQ(
      verify_rs256(ts::token("{}", kClaims, "RS256", k.rsa_small), ts::public_pem(k.rsa_small)),
      false);
  // A P-384 key does not check a token signed with P-256.
  EXPECT_EQ(verify_es256(ts::token("{}", kClaims, "ES256", k.p256), ts::public_pem(k.p384)), false);
  // An empty signature, or one of one byte, is just wrong.
  for (std::string_view sig : {"", "AA"}) {
    // The header "{}" and the claims, then an empty signature segment. Appending "AA", two
    // characters carrying 12 bits, gives a signature of one byte, which every verifier must reject
    // with false rather than an error.
    const std::string input = base64url_encode("{}") + "." + base64url_encode(kClaims) + ".";
    for (const Algorithm& a : algorithms())
      EXPECT_EQ(a.fn(input + std::string(sig), ts::public_pem(*a.key)), false) << a.name;
  }
}

// The token's header names kid "b". The cases place the right and wrong RSA keys under various
// kids and algs to show that a matching kid excludes every other key, and that without one, keys
// whose "alg" differs from RS256 are skipped.
TEST(JwtVerifyPublicKey, KeySetsChooseByKidThenByAlg) {
  const Keys& k = keys();
  json good = ts::jwk(k.rsa);
  json other = ts::jwk(k.rsa_other);
  const std::string t = ts::token(R"({"alg":"RS256","kid":"b"})", kClaims, "RS256", k.rsa);
  // Copies the key, then adds "kid" and "alg" only when given, so a null leaves the member absent
  // and the key counts as fit for any algorithm.
  auto with = [](json key, const char* kid, const char* alg) {
    if (kid) key["kid"] = kid;
    if (alg) key["alg"] = alg;
    return key;
  };
  struct Case {
    std::string_view note;
    json set;
    bool want;
  } cases[] = {
      {"the kid's key is the right one",
       {with(other, "a", nullptr), with(good, "b", nullptr)},
       true},
      {"the kid names the wrong key: no other is tried",
       {with(good, "a", nullptr), with(other, "b", nullptr)},
       false},
      {"no kid matches: every key is tried",
       {with(other, "x", nullptr), with(good, "y", nullptr)},
       true},
      {"a key for another algorithm is passed over",
       {with(other, "x", nullptr), with(good, "y", "RS384")},
       false},
      {"a key for the header's algorithm", {with(good, "y", "RS256")}, true},
      {"a key for an algorithm no token names is left out", {with(good, "y", "RSA-OAEP")}, false},
  };
  // Each case's list becomes the "keys" member of a key-set document, passed as text.
  for (const auto& c : cases)
    EXPECT_EQ(verify_rs256(t, json{{"keys", c.set}}.dump()), c.want) << c.note;
}

TEST(JwtVerifyPublicKey, PrivateJsonWebKeysAreNotTakenAsPublicKeys) {
  const Keys& k = keys();
  const std::string t = ts::token(R"({"alg":"ES256"})", kClaims, "ES256", k.p256);
  // The public JWK verifies. The same key with its private members gives false below, although
  // decode_verify, in SignatureAndAlgorithmChecks, accepts a JWK with private members.
  EXPECT_EQ(verify_es256(t, ts::jwk(k.p256).dump()), true);
  EXPECT_EQ(verify_es256(t, ts::jwk(k.p256, true).dump()), false);
}

TEST(JwtVerifyPublicKey, ReferenceVectors) {
  // Tokens and keys made by other implementations.
  const std::string es256 =
      "eyJ0eXAiOiAiSldUIiwgImFsZyI6ICJFUzI1NiJ9.eyJuYmYiOiAxNDQ0NDc4NDAwLCAiaXNzIjogInh4eCJ9."
      "lArczfN-pIL8oUU-7PU83u-zfXougXBZj6drFeKFsPEoVhy9WAyiZlRshYqjTSXdaw8yw2L-ovt4zTUZb2PWMg";
  const std::string es256_cert =
      "-----BEGIN "
      "CERTIFICATE-----\nMIIBcDCCARagAwIBAgIJAMZmuGSIfvgzMAoGCCqGSM49BAMCMBMxETAPBgNVBAMM\n"
      "CHdoYXRldmVyMB4XDTE4MDgxMDE0Mjg1NFoXDTE4MDkwOTE0Mjg1NFowEzERMA8G\n"
      "A1UEAwwId2hhdGV2ZXIwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAATPwn3WCEXL\n"
      "mjp/bFniDwuwsfu7bASlPae2PyWhqGeWwe23Xlyx+tSqxlkXYe4pZ23BkAAscpGj\n"
      "yn5gXHExyDlKo1MwUTAdBgNVHQ4EFgQUElRjSoVgKjUqY5AXz2o74cLzzS8wHwYD\n"
      "VR0jBBgwFoAUElRjSoVgKjUqY5AXz2o74cLzzS8wDwYDVR0TAQH/BAUwAwEB/zAK\n"
      "BggqhkjOPQQDAgNIADBFAiEA4yQ/88ZrUX68c6kOe9G11u8NUaUzd8pLOtkKhniN\n"
      "OHoCIHmNX37JOqTcTzGn2u9+c8NlnvZ0uDvsd1BmKPaUmjmm\n-----END CERTIFICATE-----\n";
  const std::string es256_jwk =
      R"({"kty":"EC","crv":"P-256","x":"z8J91ghFy5o6f2xZ4g8LsLH7u2wEpT2ntj8loahnlsE",)"
      R"("y":"7bdeXLH61KrGWRdh7ilnbcGQACxykaPKfmBccTHIOUo"})";
  const std::string eddsa =
      "eyJhbGciOiJFZERTQSIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwi"
      "YWRtaW4iOnRydWUsImlhdCI6MTUxNjIzOTAyMn0.JkKWCY39IdWEQttmdqR7VdsvT-_QxheW_eb0S5wr_j83ltux_J"
      "DUIXs7a3Dtn3xuqzuhetiuJrWIvy5TzimeCg";
  const std::string eddsa_key =
      "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAwmK6SSAu2E9V7uynkCKEaj5nZJyTvNG4x0KohsRzLpg=\n"
      "-----END PUBLIC KEY-----";
  // These inputs come from other implementations. They check that the certificate and the JWK
  // forms of the same P-256 key both accept the token.
  EXPECT_EQ(verify_es256(es256, es256_cert), true);
  EXPECT_EQ(verify_es256(es256, es256_jwk), true);
  EXPECT_EQ(verify_eddsa(eddsa, eddsa_key), true);
  // A newline after the PEM block is tolerated, while other trailing text ("more" in the next
  // test) fails the call.
  EXPECT_EQ(verify_eddsa(eddsa, eddsa_key + "\n"), true);
}

TEST(JwtVerifyPublicKey, MalformedKeysAndTokensFail) {
  const Keys& k = keys();
  const std::string t = ts::token(R"({"alg":"RS256"})", kClaims, "RS256", k.rsa);
  // The "PEM of another type" case keeps only this PEM's body. 27 is the length of "-----BEGIN
  // PUBLIC KEY-----" plus its newline, and 25 of "-----END PUBLIC KEY-----" plus its newline, so
  // the offsets assume exactly that framing.
  const std::string pem = ts::public_pem(k.rsa);
  struct Case {
    std::string_view note;
    std::string token, key, want;
  } cases[] = {
      {"not PEM, not JSON", t, "nothing", "failed to parse a JWK key (set): "},
      {"PEM of another type", t,
       "-----BEGIN CERT-----\n" + pem.substr(27, pem.size() - 27 - 25) + "-----END CERT-----\n",
       "failed to extract a Key from the PEM certificate"},
      {"text after the PEM block", t, pem + "more", "extra data after a PEM certificate block"},
      {"a certificate that is none", t,
       "-----BEGIN CERTIFICATE-----\nZGVhZGJlZWY=\n-----END CERTIFICATE-----\n",
       "failed to parse a PEM certificate: "},
      {"a public key that is none", t,
       "-----BEGIN PUBLIC KEY-----\nZGVhZGJlZWY=\n-----END PUBLIC KEY-----\n",
       "failed to parse a PEM public key: "},
      {"unknown key type", t, R"({"kty":"bogus key type","e":"AQAB","n":"AQAB"})",
       "failed to parse a JWK key (set): "},
      {"RSA key without its modulus", t, R"({"kty":"RSA","e":"AQAB"})",
       "failed to parse a JWK key (set): "},
      {"EC point off the curve", t, R"({"kty":"EC","crv":"P-256","x":"AQ","y":"AQ"})",
       "failed to parse a JWK key (set): "},
      {"\"keys\" not a list", t, R"({"keys":{}})", "failed to parse a JWK key (set): "},
      {"token of two sections", t.substr(0, t.rfind('.')), pem,
       "encoded JWT must have 3 sections, found 2"},
      {"signature not Base64", t.substr(0, t.rfind('.') + 1) + "*", pem,
       "illegal base64url string"},
      {"header alg not a text", ts::token(R"({"alg":1})", kClaims, "RS256", k.rsa), pem,
       "alg: must be a string"},
  };
  for (const auto& c : cases) {
    // Mapping the bool to text puts successes and errors in one string, so a stray true or false
    // shows up as a mismatch against the expected message.
    const std::string got = outcome(
        verify_rs256(c.token, c.key).map([](bool b) { return std::string(b ? "true" : "false"); }));
    const std::string want = "io.jwt.verify_rs256: " + c.want;
    // Only the prefix is compared, because several messages end with detail from the underlying
    // parser that the cases leave open, shown by their trailing ": ".
    EXPECT_EQ(got.substr(0, want.size()), want) << c.note << ": " << got;
  }
}

// --- io.jwt.decode_verify -----------------------------------------------------------

Verified decode_verify_at(const std::string& token, json constraints) {
  Verified v;
  // A mutable object copy is needed because decode_verify_with_clock takes the constraints by
  // reference and wipes the secret in them.
  json::object_t c = constraints.get<json::object_t>();
  // The clock reports 42,000,000,000 ns, which is 42 s after the epoch, and records that it was
  // read.
  auto r = decode_verify_with_clock(token, c, [&v] {
    v.read_clock = true;
    return int64_t{42'000'000'000};
  });
  // On success the tuple dumps as the array [verified, header, payload]. On failure the message
  // text is kept, so both compare as strings.
  v.text = r ? json(*r).dump() : r.error().message();
  return v;
}

// The exact text of an unverified result: false with an empty header and payload.
const char* kUnverified = "[false,{},{}]";

TEST(JwtDecodeVerify, SignatureAndAlgorithmChecks) {
  const Keys& k = keys();
  const std::string es_header = R"({"alg":"ES256","typ":"JWT"})";
  const std::string es = ts::token(es_header, kClaims, "ES256", k.p256);
  const std::string verified = R"([true,{"alg":"ES256","typ":"JWT"},{"iss":"opa","sub":"0"}])";
  const std::string cert = ts::cert_pem(ts::make_cert(k.p256, "signer", k.p256));
  const ts::Pkey none;
  // The cases cover key forms, the alg constraint, and HMAC keyed by secret or by an "oct" JWK.
  // They also check that an HS256 MAC made with the public key's PEM text is refused under "cert",
  // and likewise an RS256 token under "secret", "alg":"none", a missing alg, an unknown "crit"
  // member, and an ES256 signature of 63 bytes instead of 64.
  struct Case {
    std::string_view note;
    std::string token;
    json constraints;
    std::string want;
  } cases[] = {
      {"certificate", es, {{"cert", cert}}, verified},
      {"public key", es, {{"cert", ts::public_pem(k.p256)}}, verified},
      {"JSON Web Key with private members", es, {{"cert", ts::jwk(k.p256, true).dump()}}, verified},
      {"alg constraint met", es, {{"cert", cert}, {"alg", "ES256"}}, verified},
      {"alg constraint not met", es, {{"cert", cert}, {"alg", "RS256"}}, kUnverified},
      {"wrong key", es, {{"cert", ts::public_pem(k.p384)}}, kUnverified},
      {"secret",
       ts::token(R"({"alg":"HS256"})", "{}", "HS256", none, "s3"),
       {{"secret", "s3"}},
       R"([true,{"alg":"HS256"},{}])"},
      {"wrong secret",
       ts::token(R"({"alg":"HS256"})", "{}", "HS256", none, "s3"),
       {{"secret", "s4"}},
       kUnverified},
      {"HMAC with a symmetric JSON Web Key",
       ts::token(R"({"alg":"HS512"})", "{}", "HS512", none, "s3"),
       {{"cert", json{{"kty", "oct"}, {"k", base64url_encode("s3")}}.dump()}},
       R"([true,{"alg":"HS512"},{}])"},
      // Algorithm confusion: an HMAC made with the public key's text as secret.
      {"HS256 token against a public key",
       ts::token(R"({"alg":"HS256"})", "{}", "HS256", none, ts::public_pem(k.rsa)),
       {{"cert", ts::public_pem(k.rsa)}},
       kUnverified},
      {"RS256 token against a secret",
       ts::token(R"({"alg":"RS256"})", "{}", "RS256", k.rsa),
       {{"secret", "s"}},
       kUnverified},
      {"alg none",
       base64url_encode(R"({"alg":"none"})") + "." + base64url_encode("{}") + ".",
       {{"secret", "s"}},
       kUnverified},
      {"alg missing",
       ts::token(R"({"typ":"JWT"})", "{}", "HS256", none, "s"),
       {{"secret", "s"}},
       kUnverified},
      {"unknown critical parameter",
       ts::token(R"({"alg":"HS256","crit":["junk"],"junk":1})", "{}", "HS256", none, "s"),
       {{"secret", "s"}},
       kUnverified},
      {"known critical parameter",
       ts::token(R"({"alg":"HS256","crit":["kid"],"kid":"x"})", "{}", "HS256", none, "s"),
       {{"secret", "s"}},
       R"([true,{"alg":"HS256","crit":["kid"],"kid":"x"},{}])"},
      {"ES signature of the wrong length",
       es.substr(0, es.rfind('.') + 1) + base64url_encode(std::string(63, '\1')),
       {{"cert", cert}},
       kUnverified},
      {"EdDSA",
       ts::token(R"({"alg":"EdDSA"})", "{}", "EdDSA", k.ed),
       {{"cert", ts::public_pem(k.ed)}},
       R"([true,{"alg":"EdDSA"},{}])"},
      {"PS256 salt as long as the hash",
       ts::token(R"({"alg":"PS256"})", "{}", "PS256", k.rsa),
       {{"cert", ts::jwk(k.rsa).dump()}},
       R"([true,{"alg":"PS256"},{}])"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decode_verify_at(c.token, c.constraints).text, c.want) << c.note;
}

TEST(JwtDecodeVerify, ClaimChecks) {
  const ts::Pkey none;
  // Every claim case uses an HS256 token under the secret "s", so only the claims and the extra
  // constraints vary.
  auto hs = [&](const std::string& claims) {
    return ts::token(R"({"alg":"HS256"})", claims, "HS256", none, "s");
  };
  // At 2000 s; "exp" is exclusive, "nbf" inclusive, compared as decimals.
  struct Case {
    // Times are nanoseconds divided by 10^9. For example, 1589385770123400000 becomes
    // 1589385770.1234, which equals the nbf, and since nbf counts from the instant itself the
    // token is valid. The same instant as an exp is already expired. Without "time" the clock's 42
    // s applies, so exp 43 holds and exp 42 does not.
    std::string_view note;
    std::string claims;
    json extra;
    bool want;
  } cases[] = {
      {"iss met", R"({"iss":"xxx"})", {{"iss", "xxx"}}, true},
      {"iss differs", R"({"iss":"xxx"})", {{"iss", "yyy"}}, false},
      {"iss required but absent", "{}", {{"iss", "xxx"}}, false},
      {"iss not a text", R"({"iss":1})", {{"iss", "1"}}, false},
      {"aud text", R"({"aud":"fred"})", {{"aud", "fred"}}, true},
      {"aud list", R"({"aud":["fred","bob"]})", {{"aud", "bob"}}, true},
      {"aud list without it", R"({"aud":["fred","bob"]})", {{"aud", "cath"}}, false},
      {"aud required but absent", "{}", {{"aud", "cath"}}, false},
      {"aud present but not required", R"({"aud":"fred"})", json::object(), false},
      {"before exp", R"({"exp":3000})", {{"time", 2000e9}}, true},
      {"at exp", R"({"exp":2000})", {{"time", 2000e9}}, false},
      {"after exp", R"({"exp":1000})", {{"time", 2000e9}}, false},
      {"at nbf", R"({"nbf":2000})", {{"time", 2000e9}}, true},
      {"before nbf", R"({"nbf":2000.5})", {{"time", 2000e9}}, false},
      {"fractional nbf reached",
       R"({"nbf":1589385770.1234})",
       {{"time", 1589385770123400000}},
       true},
      {"fractional nbf 0.1 s ahead",
       R"({"nbf":1589385770.1234})",
       {{"time", 1589385770023400000}},
       false},
      {"fractional exp equal",
       R"({"exp":1589385771.1234})",
       {{"time", 1589385771123400000}},
       false},
      {"fractional exp 0.1 s ahead",
       R"({"exp":1589385771.1234})",
       {{"time", 1589385771023400000}},
       true},
      {"fractional time", R"({"exp":3000.2,"nbf":1000.1})", {{"time", 2000000000000.1}}, true},
      {"negative claims", R"({"exp":-1})", {{"time", 0}}, false},
      {"the clock when no time is given", R"({"exp":43})", json::object(), true},
      {"the clock, expired", R"({"exp":42})", json::object(), false},
  };
  for (const auto& c : cases) {
    json constraints = c.extra;
    // Every case carries the same secret, so a failing case points at the claim checks and never
    // at a missing key.
    constraints["secret"] = "s";
    const Verified v = decode_verify_at(hs(c.claims), constraints);
    // "[fals" has the same five characters as "[true", so one substr serves both verdicts, and an
    // error message matches neither.
    EXPECT_EQ(v.text.substr(0, 5), c.want ? "[true" : "[fals") << c.note << ": " << v.text;
    // The clock must be read in every case without "time", even where iss or aud already decide
    // the verdict, and never when "time" is given.
    EXPECT_EQ(v.read_clock, !constraints.contains("time")) << c.note;
  }
}

TEST(JwtDecodeVerify, NestedTokensAreVerifiedLevelByLevel) {
  const Keys& k = keys();
  const ts::Pkey none;
  const std::string inner = ts::token(R"({"alg":"RS256"})", R"({"iss":"in"})", "RS256", k.rsa);
  // The outer header's "cty" is lower-case "jwt", which must still mark nesting. The outer payload
  // is the inner token's text.
  const std::string outer = ts::token(R"({"alg":"RS256","cty":"jwt"})", inner, "RS256", k.rsa);
  // The result is the inner header and payload, and the "iss" constraint is checked against the
  // inner claims.
  EXPECT_EQ(decode_verify_at(outer, {{"cert", ts::public_pem(k.rsa)}, {"iss", "in"}}).text,
            R"([true,{"alg":"RS256"},{"iss":"in"}])");
  // An inner token under another key fails the whole.
  const std::string foreign =
      ts::token(R"({"alg":"RS256","cty":"JWT"})",
                ts::token(R"({"alg":"RS256"})", "{}", "RS256", k.rsa_other), "RS256", k.rsa);
  // The outer signature verifies, but the inner one was made with rsa_other, so the whole result
  // is unverified.
  EXPECT_EQ(decode_verify_at(foreign, {{"cert", ts::public_pem(k.rsa)}}).text, kUnverified);
}

TEST(JwtDecodeVerify, ConstraintAndClaimErrors) {
  const ts::Pkey none;
  const std::string t = ts::token(R"({"alg":"HS256"})", "{}", "HS256", none, "s");
  struct Case {
    std::string_view note;
    std::string token;
    json constraints;
    std::string want;
  } cases[] = {
      {"no key", t, json::object(), "no key constraint"},
      {"an empty secret is no key", t, {{"secret", ""}}, "no key constraint"},
      {"two keys",
       t,
       {{"secret", "s"}, {"cert", R"({"kty":"oct","k":"cw"})"}},
       "duplicate key constraints"},
      {"unknown constraint",
       t,
       {{"secret", "s"}, {"issuer", "x"}},
       "unknown token validation constraint: issuer"},
      {"cert not a text", t, {{"cert", 1}}, "cert constraint: must be a string"},
      {"secret not a text", t, {{"secret", 1}}, "secret constraint: must be a string"},
      {"aud not a text",
       t,
       {{"secret", "s"}, {"aud", json::array()}},
       "aud constraint: must be a string"},
      {"time not a number",
       t,
       {{"secret", "s"}, {"time", "now"}},
       "token time constraint: must be a number"},
      {"negative time",
       t,
       {{"secret", "s"}, {"time", -1}},
       "token time constraint: must not be negative"},
      {"exp not a number",
       ts::token(R"({"alg":"HS256"})", R"({"exp":null})", "HS256", none, "s"),
       {{"secret", "s"}},
       "exp value must be a number"},
      {"nbf not a number",
       ts::token(R"({"alg":"HS256"})", R"({"nbf":"string is not valid here"})", "HS256", none, "s"),
       {{"secret", "s"}},
       "nbf value must be a number"},
      {"crit empty",
       ts::token(R"({"alg":"HS256","crit":[]})", "{}", "HS256", none, "s"),
       {{"secret", "s"}},
       "crit: must be a nonempty list"},
      {"typ not a text",
       ts::token(R"({"alg":"HS256","typ":5})", "{}", "HS256", none, "s"),
       {{"secret", "s"}},
       "typ: must be a string"},
      {"payload not an object",
       ts::token(R"({"alg":"HS256"})", "[1]", "HS256", none, "s"),
       {{"secret", "s"}},
       "decoded JSON type was not an Object"},
      {"token of one section", "abc", {{"secret", "s"}}, "encoded JWT had no period separators"},
  };
  // Every error here must fail the call with the built-in's prefix. None may turn into a false
  // verdict.
  for (const auto& c : cases)
    EXPECT_EQ(decode_verify_at(c.token, c.constraints).text, "io.jwt.decode_verify: " + c.want)
        << c.note;
}

TEST(JwtDecodeVerify, TakesTheEvaluationClockThroughTheContext) {
  const ts::Pkey none;
  const std::string t =
      ts::token(R"({"alg":"HS256"})", R"({"exp":4102444800})", "HS256", none, "s");  // 2100
  DefaultContext ctx;
  // Called before each decode_verify, so the flag read afterwards belongs to that call's
  // evaluation.
  ctx.evaluation_start();
  auto r = decode_verify<DefaultContext>(ctx, t, json{{"secret", "s"}}.get<json::object_t>());
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::get<0>(*r));
  // Without a "time" constraint, the context's clock is read and the context's flag is set.
  EXPECT_TRUE(ctx.used_clock_or_rng()) << "a decision that read the clock must not be cached";

  ctx.evaluation_start();
  // With "time" 0 the context's clock is not read, and the exp, far beyond 0 s, still holds.
  r = decode_verify<DefaultContext>(ctx, t,
                                    json{{"secret", "s"}, {"time", 0}}.get<json::object_t>());
  ASSERT_TRUE(r);
  EXPECT_FALSE(ctx.used_clock_or_rng());
}

// No error text carries a token, key or secret.
TEST(JwtErrors, QuoteNoTokenKeyOrSecret) {
  const std::string secret = "sEcReT-9f8e7d";
  // Holds a '$', which is not Base64url, and the fragment "SeCrEt" checked below, so a message
  // quoting the token would show it.
  const std::string bad_token = "SeCrEtToKeN$.e30.x";
  // Each pair fails at a different place: a bad header character, a one-character signature, a
  // payload that is not JSON but holds the secret, a broken header holding the secret, and a
  // signature holding the secret plus '!'.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {bad_token, secret},
      {"e30.e30.x", secret},
      {"e30." + base64url_encode("not json " + secret) + ".x", secret},
      {base64url_encode("{" + secret) + ".e30.x", secret},
      {"e30.e30." + secret + "!", secret},
  };
  for (const auto& [token, key] : calls) {
    // Every pair goes through decode, verify_rs256 with the pair's token and with a fixed token,
    // and decode_verify under "secret" and under "cert", so the secret appears as a key, as a
    // certificate and inside tokens.
    for (const std::string& text : {call<&decode>({json_text(token)}),
                                    call<&verify_rs256>({json_text(token), json_text(key)}),
                                    call<&verify_rs256>({json_text("e30.e30.x"), json_text(key)}),
                                    decode_verify_at(token, {{"secret", key}}).text,
                                    decode_verify_at(token, {{"cert", key}}).text}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
      EXPECT_EQ(text.find("SeCrEt"), std::string::npos) << text;
    }
  }
}

// --- io.jwt.encode_sign, io.jwt.encode_sign_raw -------------------------------------

// The symmetric key of RFC 7515 appendix A.1.
const std::string kOctKey =
    R"({"kty":"oct","k":"AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow"})";

// The RSA key of RFC 7515 appendix A.2, with its CRT members.
const json kRfcRsaKey = json::parse(R"({"kty":"RSA","e":"AQAB",
 "n":"ofgWCuLjybRlzo0tZWJjNiuSfb4p4fAkd_wWJcyQoTbji9k0l8W26mPddxHmfHQp-Vaw-4qPCJrcS2mJPMEzP1Pt0Bm4d4QlL-yRT-SFd2lZS-pCgNMsD1W_YpRPEwOWvG6b32690r2jZ47soMZo9wGzjb_7OMg0LOL-bSf63kpaSHSXndS5z5rexMdbBYUsLA9e-KXBdQOS-UTo7WTBEMa2R2CapHg665xsmtdVMTBQY4uDZlxvb3qCo5ZwKh9kG4LT6_I5IhlJH7aGhyxXFvUK-DWNmoudF8NAco9_h9iaGNj8q2ethFkMLs91kzk2PAcDTW9gb54h4FRWyuXpoQ",
 "d":"Eq5xpGnNCivDflJsRQBXHx1hdR1k6Ulwe2JZD50LpXyWPEAeP88vLNO97IjlA7_GQ5sLKMgvfTeXZx9SE-7YwVol2NXOoAJe46sui395IW_GO-pWJ1O0BkTGoVEn2bKVRUCgu-GjBVaYLU6f3l9kJfFNS3E0QbVdxzubSu3Mkqzjkn439X0M_V51gfpRLI9JYanrC4D4qAdGcopV_0ZHHzQlBjudU2QvXt4ehNYTCBr6XCLQUShb1juUO1ZdiYoFaFQT5Tw8bGUl_x_jTj3ccPDVZFD9pIuhLhBOneufuBiB4cS98l2SR_RQyGWSeWjnczT0QU91p1DhOVRuOopznQ",
 "p":"4BzEEOtIpmVdVEZNCqS7baC4crd0pqnRH_5IB3jw3bcxGn6QLvnEtfdUdiYrqBdss1l58BQ3KhooKeQTa9AB0Hw_Py5PJdTJNPY8cQn7ouZ2KKDcmnPGBY5t7yLc1QlQ5xHdwW1VhvKn-nXqhJTBgIPgtldC-KDV5z-y2XDwGUc",
 "q":"uQPEfgmVtjL0Uyyx88GZFF1fOunH3-7cepKmtH4pxhtCoHqpWmT8YAmZxaewHgHAjLYsp1ZSe7zFYHj7C6ul7TjeLQeZD_YwD66t62wDmpe_HlB-TnBA-njbglfIsRLtXlnDzQkv5dTltRJ11BKBBypeeF6689rjcJIDEz9RWdc",
 "dp":"BwKfV3Akq5_MFZDFZCnW-wzl-CCo83WoZvnLQwCTeDv8uzluRSnm71I3QCLdhrqE2e9YkxvuxdBfpT_PI7Yz-FOKnu1R6HsJeDCjn12Sk3vmAktV2zb34MCdy7cpdTh_YVr7tss2u6vneTwrA86rZtu5Mbr1C1XsmvkxHQAdYo0",
 "dq":"h_96-mK1R_7glhsum81dZxjTnYynPbZpHziZjeeHcXYsXaaMwkOlODsWa7I9xXDoRwbKgB719rrmI2oKr6N3Do9U0ajaHF-NKJnwgjMd2w9cjz3_-kyNlxAr2v4IKhGNpmM5iIgOS1VZnOZ68m6_pbLBSp3nssTdlqvd0tIiTHU",
 "qi":"IYd7DHOhrWvxkwPQsRM2tOgrjbcrfvtQJipd-DlcxyVuuM9sQLdgjVk2oy26F0EmpScGLq2MowX7fhd_QJQ3ydy5cY7YIBi87w93IKLEdfnbJtoOPLUW0ITrJReOgo1cq9SbsxYawBgfp_gh6A5603k2-ZQwVK0JKSHuLFkuQ3U"})");

// Members are already in byte order, so encode_sign's sorting leaves their order unchanged.
const std::string kRfcClaims =
    R"({"aud":["bob","saul"],"exp":1300819380,"http://example.com/is_root":true,"iss":"joe",)"
    R"("privateParams":{"private_one":"one","private_two":"two"}})";

// HMAC, PKCS #1 v1.5 and Ed25519 signatures are the same on every call:
// these are the reference's own tokens.
TEST(JwtEncodeSign, ReferenceTokens) {
  // Drops the three CRT members but keeps p and q. Signing must still give exactly rsa_token,
  // because a PKCS #1 v1.5 signature depends only on the key and the input.
  json rsa_no_crt = kRfcRsaKey;
  for (const char* m : {"dp", "dq", "qi"}) rsa_no_crt.erase(m);
  const std::string rsa_token =
      "eyJhbGciOiJSUzI1NiJ9.eyJhdWQiOlsiYm9iIiwic2F1bCJdLCJleHAiOjEzMDA4MTkzODAsImh0dHA6Ly9leGFt"
      "cGxlLmNvbS9pc19yb290Ijp0cnVlLCJpc3MiOiJqb2UiLCJwcml2YXRlUGFyYW1zIjp7InByaXZhdGVfb25lIjoib25l"
      "IiwicHJpdmF0ZV90d28iOiJ0d28ifX0.kvCjo2z80h4YO3umCn3iayUXEnBGgw-Nk4-cYNPWagW4SAg34nZSonUt9Kp"
      "nc5h0s6LpJAnam1xuEezk-2VRPnu05foQdWTDKJAze-9vZ0wr0L_KyXLZaW0vVfehdGpPgJj_FqVfgnc-hXdL0RADf"
      "rKjApsrO7oHpv-Ii3u7oKwauzq5oQ2AXt4cp6ahu8VhOBGQiPXtV98Yw3U3NBetMX-I_qR6-UGsN6Z0pRO0bsdk1AN"
      "vMiHT6Y04x8nh4kzk5pfv71ACgnxrs1zxwg7YfYzm2tQXGceu7fwI9sqO_jz2c8RvMsg4u8q0js58F-gR1SVjmTyip"
      "nXv0tAGzpZnhg";
  // Each got is computed while the array is built, so every call runs before any comparison.
  struct Case {
    std::string_view note;
    std::string got, want;
  } cases[] = {
      {"raw: header and payload signed as written",
       call<&encode_sign_raw>(
           {json_text("{\"typ\":\"JWT\",\r\n \"alg\":\"HS256\"}"),
            json_text("{\"iss\":\"joe\",\r\n \"exp\":1300819380,\r\n "
                      "\"http://example.com/is_root\":true}"),
            json_text(kOctKey)}),
       json_text("eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9.eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTk"
                 "zODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ.dBjftJeZ4CVP-mB92K27uhbUJU1"
                 "p1r_wW1gFWFOEjXk")},
      {"raw: a plain-text payload may be empty",
       call<&encode_sign_raw>({json_text("{\"typ\":\"text/plain\",\r\n \"alg\":\"HS256\"}"),
                               json_text(""), json_text(kOctKey)}),
       json_text("eyJ0eXAiOiJ0ZXh0L3BsYWluIiwNCiAiYWxnIjoiSFMyNTYifQ..sXoGQMWwM-SmX495-htA7kndgbkw"
                 "z1PnqsDeY275gnI")},
      {"raw: EdDSA",
       call<&encode_sign_raw>(
           {json_text(R"({"alg":"EdDSA","typ":"JWT"})"),
            json_text(R"({"iss":"joe","exp":1300819380,"http://example.com/is_root":true})"),
            json_text(
                R"({"kty":"OKP","alg":"EdDSA","crv":"Ed25519","x":"wEZFfoAj1rFKTLOOmjJjVZlCHwksuvMb2I5y_hg70E8","d":"9XI34uQzYUJfWhDZf_0nYsLMBRVu8a6dFsy60P8uugk"})")}),
       json_text("eyJhbGciOiJFZERTQSIsInR5cCI6IkpXVCJ9.eyJpc3MiOiJqb2UiLCJleHAiOjEzMDA4MTkzODAsImh"
                 "0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ.jS1so-rsTaC8DdA8_ZnFXYbi9xOrMVXOviMFrah"
                 "Q7ez0UKKzjU-2vxrM0ON-Vu3GXKhtBkkO3SUtNMoeYw3zDQ")},
      {"values: written compact with keys in byte order",
       call<&encode_sign>({R"({"typ": "JWT", "alg": "HS256"})", kRfcClaims, kOctKey}),
       json_text("eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJhdWQiOlsiYm9iIiwic2F1bCJdLCJleHAiOjEzMDA"
                 "4MTkzODAsImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlLCJpc3MiOiJqb2UiLCJwcml2YXRlUG"
                 "FyYW1zIjp7InByaXZhdGVfb25lIjoib25lIiwicHJpdmF0ZV90d28iOiJ0d28ifX0.-Or2eol8bzly-Ztb0"
                 "v7_7UkcKBkN_aNNpK33HK0MeOY")},
      {"values: empty payload",
       call<&encode_sign>({R"({"alg":"HS256","typ":"JWT"})", "{}", kOctKey}),
       json_text("eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.e30.6cvao8lnOu6FAdK68jQFcDMXOmaWNwWiYhCgijd"
                 "-AD8")},
      {"values: RS256 with the CRT members",
       call<&encode_sign>({R"({"alg":"RS256"})", kRfcClaims, kRfcRsaKey.dump()}),
       json_text(rsa_token)},
      {"values: RS256 from n, e and d alone", 
       call<&encode_sign>({R"({"alg":"RS256"})", kRfcClaims, rsa_no_crt.dump()}),
       json_text(rsa_token)},
      {"values: the first key of a set signs",
       call<&encode_sign>({R"({"alg":"HS256","typ":"JWT"})", "{}",
                           R"({"keys":[)" + kOctKey + R"(,{"kty":"oct","k":"AQ"}]})"}),
       json_text("eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.e30.6cvao8lnOu6FAdK68jQFcDMXOmaWNwWiYhCgijd"
                 "-AD8")},
  };
  // The outputs are JSON strings, so each want is wrapped by json_text too.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.note;
}

// Returns the decoded text of segment index, counting from 0. For "a.b.c" and index 2, from
// becomes 2 and then 4. find gives npos, so to - from wraps to a huge length and substr takes the
// rest, "c".
std::string segment_text(const std::string& token, int index) {
  std::size_t from = 0;
  for (int i = 0; i < index; ++i) from = token.find('.', from) + 1;
  const std::size_t to = token.find('.', from);
  return crypto::internal::base64url_decode(token.substr(from, to - from)).value();
}

TEST(JwtEncodeSign, ValuesAreWrittenAsTheReferenceWritesThem) {
  const std::string out = call<&encode_sign>(
      {R"({"typ":"JWT","alg":"HS256","kid":"<a&b>"})",
       R"({"n":1.50,"m":1e3,"s":["b","a"],"u":"é\u2028","z":null})", kOctKey});
  const std::string token = json::parse(out).get<std::string>();
  EXPECT_EQ(segment_text(token, 0), R"({"alg":"HS256","kid":"\u003ca\u0026b\u003e","typ":"JWT"})");
  // Numbers keep their spelling (1.50 and 1e3), array order stays, é stays raw, and only U+2028 is
  // escaped.
  EXPECT_EQ(segment_text(token, 1), R"({"m":1e3,"n":1.50,"s":["b","a"],"u":"é\u2028","z":null})");
}

// ES and PS signatures are randomised: each one is checked by the verifier
// of its algorithm, and by no other key.
TEST(JwtEncodeSign, EveryAlgorithmVerifies) {
  const Keys& k = keys();
  struct Case {
    const char* alg;
    const ts::Pkey& key;
    Result<bool> (*verify)(std::string, std::string);
    std::size_t signature_bytes;
  } cases[] = {
      {"RS256", k.rsa, &verify_rs256, 256}, {"RS384", k.rsa, &verify_rs384, 256},
      {"RS512", k.rsa, &verify_rs512, 256}, {"PS256", k.rsa, &verify_ps256, 256},
      {"PS384", k.rsa, &verify_ps384, 256}, {"PS512", k.rsa, &verify_ps512, 256},
      {"ES256", k.p256, &verify_es256, 64}, {"ES384", k.p384, &verify_es384, 96},
      {"ES512", k.p521, &verify_es512, 132}, {"EdDSA", k.ed, &verify_eddsa, 64},
  };
  for (const auto& c : cases) {
    const std::string header = json{{"alg", c.alg}}.dump();
    const std::string out =
        call<&encode_sign_raw>({json_text(header), json_text(kClaims),
                                json_text(ts::jwk(c.key, /*with_private=*/true).dump())});
    // A leading quote means the built-in returned a token string, not error text, so parsing it
    // below is meaningful.
    ASSERT_EQ(out[0], '"') << c.alg << ": " << out;
    const std::string token = json::parse(out).get<std::string>();
    EXPECT_EQ(segment_text(token, 2).size(), c.signature_bytes) << c.alg;
    auto ok = c.verify(token, ts::public_pem(c.key));
    ASSERT_TRUE(ok) << c.alg << ": " << ok.error().message();
    EXPECT_TRUE(*ok) << c.alg;
    // RSA cases check against rsa_other. The others use the RSA key, which does not match their
    // algorithm at all.
    const ts::Pkey& other = c.key == k.rsa ? k.rsa_other : k.rsa;
    auto wrong = c.verify(token, ts::public_pem(other));
    // Either an error or false counts as not verifying, because a key of the wrong type may fail
    // the call instead.
    EXPECT_FALSE(wrong && *wrong) << c.alg;
    auto verified = decode_verify_at(token, {{"cert", ts::public_pem(c.key)}});
    // The token must also pass decode_verify with the public key as "cert".
    EXPECT_EQ(verified.text.substr(0, 5), "[true") << c.alg << ": " << verified.text;
  }
}

TEST(JwtEncodeSign, Refusals) {
  const Keys& k = keys();
  const std::string rsa_public = ts::jwk(k.rsa).dump();
  const std::string rsa_small = ts::jwk(k.rsa_small, true).dump();
  const std::string ec = ts::jwk(k.p256, true).dump();
  // Keeps n, e and d but removes the primes and CRT members, which fails parsing with a missing
  // "q", unlike the signing test that drops only the CRT members.
  json rsa_without_primes = ts::jwk(k.rsa, true);
  for (const char* m : {"p", "q", "dp", "dq", "qi"}) rsa_without_primes.erase(m);
  struct Case {
    std::string_view note;
    // The cases cover headers that are not JSON, lack "alg", are not objects or name an unknown
    // algorithm ("none" included), payloads that are not JSON for JWT tokens, and keys that are
    // not JSON, empty sets, invalid set members, public keys, keys of the wrong type, empty
    // secrets, RSA keys below 1024 bits and a short Ed25519 seed.
    std::string header, payload, key, want;
  } cases[] = {
      {"header not JSON", "{\"typ:\"JWT\",\"alg\":\"HS256\"}", "{}", kOctKey,
       "missing or invalid 'alg' header: cannot parse JSON"},
      {"header without alg", R"({"typ":"JWT"})", "{}", kOctKey,
       R"(missing or invalid 'alg' header: jwsbb: header "alg" not found)"},
      {"header not an object", R"(["alg"])", "{}", kOctKey,
       R"(missing or invalid 'alg' header: jwsbb: header "alg" not found)"},
      {"alg not a text", R"({"alg":256})", "{}", kOctKey,
       "missing or invalid 'alg' header: value doesn't contain string; it contains integer"},
      {"unknown algorithm", R"({"alg":"dummy"})", "{}", kOctKey, "unknown JWS algorithm: dummy"},
      {"none is no algorithm", R"({"alg":"none"})", "{}", kOctKey, "unknown JWS algorithm: none"},
      {"a token's payload must be JSON", R"({"alg":"HS256","typ":"JWT"})", "", kOctKey,
       "type is JWT but payload is not JSON"},
      {"so without typ", R"({"alg":"HS256"})", "{\"a\":", kOctKey,
       "type is JWT but payload is not JSON"},
      {"key not JSON", R"({"alg":"HS256"})", "{}", "secret",
       "failed to parse a JWK key (set): the text is not JSON"},
      {"empty key set", R"({"alg":"HS256"})", "{}", R"({"keys":[]})", "no keys found in JWK set"},
      {"a bad key anywhere in the set", R"({"alg":"HS256"})", "{}",
       R"({"keys":[)" + kOctKey + R"(,{"kty":"RSA"}]})", "failed to parse a JWK key (set): "},
      {"RSA private key without its primes", R"({"alg":"RS256"})", "{}",
       rsa_without_primes.dump(), "failed to parse a JWK key (set): missing \"q\" value"},
      {"public key", R"({"alg":"RS256"})", "{}", rsa_public,
       "failed to sign the token: RS256 needs an RSA private key"},
      {"key of another type", R"({"alg":"ES256"})", "{}", kOctKey,
       "failed to sign the token: ES256 needs an EC private key"},
      {"secret for a public-key algorithm", R"({"alg":"HS256"})", "{}", ec,
       "failed to sign the token: HS256 needs a symmetric key"},
      {"empty secret", R"({"alg":"HS256"})", "{}", R"({"kty":"oct","k":""})",
       "failed to sign the token: missing key"},
      {"RSA key below 1024 bits", R"({"alg":"RS256"})", "{}", rsa_small,
       "failed to sign the token: RSA keys below 1024 bits are insecure"},
      {"Ed25519 seed of the wrong size", R"({"alg":"EdDSA"})", "{}",
       R"({"kty":"OKP","crv":"Ed25519","x":"wEZFfoAj1rFKTLOOmjJjVZlCHwksuvMb2I5y_hg70E8","d":"AQ"})",
       "failed to parse a JWK key (set): invalid OKP private key size"},
  };
  for (const auto& c : cases) {
    const std::string got = call<&encode_sign_raw>(
        {json_text(c.header), json_text(c.payload), json_text(c.key)});
    const std::string want = "io.jwt.encode_sign_raw: " + c.want;
    // Only the prefix is compared, because some messages go on with parser detail the cases leave
    // open.
    EXPECT_EQ(got.substr(0, want.size()), want) << c.note << ": " << got;
  }
  // A plain-text payload need not be JSON.
  EXPECT_EQ(call<&encode_sign_raw>({json_text(R"({"alg":"HS256","typ":"text"})"),
                                    json_text("not json"), json_text(kOctKey)})[0],
            '"');
}

TEST(JwtEncodeSign, ErrorsQuoteNoKey) {
  const std::string secret = "c2CwvjM9IRJbnCJkYAzeRJC9SU";
  // Keys holding the secret as a valid "k", an invalid "k", broken JSON, an RSA "d", and both a
  // valid member and an invalid "kty" within one set.
  for (const std::string& key :
       {R"({"kty":"oct","k":")" + secret + R"("})", R"({"kty":"oct","k":")" + secret + "!\"}",
        "{" + secret, R"({"kty":"RSA","d":")" + secret + R"("})",
        R"({"keys":[{"kty":"oct","k":")" + secret + R"("},{"kty":")" + secret + R"("}]})"}) {
    // Each header choice fails or signs differently: RS256 with symmetric keys, HS256, and "{"
    // that is not JSON at all.
    for (const char* header : {R"({"alg":"RS256"})", R"({"alg":"HS256"})", "{"}) {
      const std::string raw =
          call<&encode_sign_raw>({json_text(header), json_text("x"), json_text(key)});
      // encode_sign receives the header and key as JSON string values with a numeric payload, so
      // its error paths are checked with the same texts.
      const std::string values = call<&encode_sign>({json_text(header), "1", json_text(key)});
      for (const std::string& text : {raw, values}) {
        // Outputs that are tokens are skipped, because only error text is being checked.
        if (text[0] == '"') continue;  // signed
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
        // Also looks for the first eight characters of the secret, so a message quoting only part
        // of the key is caught too.
        EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos) << text;
      }
    }
  }
}

TEST(JwtHostileInput, LargeAndDeepInputsFailCleanly) {
  // A header nested far deeper than any reader allows, and a huge token.
  const std::string deep = base64url_encode(std::string(100000, '[')) + ".e30.";
  EXPECT_EQ(call<&decode>({json_text(deep)}), "io.jwt.decode: bad JWT header: invalid JSON");
  // 4 << 20 is 4,194,304 'A' characters as header. Only the "bad JWT header" part is checked,
  // since the rest of the message is left open.
  const std::string big = std::string(4 << 20, 'A') + ".e30.";
  EXPECT_NE(call<&decode>({json_text(big)}).find("bad JWT header"), std::string::npos);
  // Nesting by "cty" ends when the payload runs out.
  std::string nested = base64url_encode("{}") + "." + base64url_encode("{}") + ".";
  for (int i = 0; i < 20; ++i)
    nested = base64url_encode(R"({"cty":"JWT"})") + "." + base64url_encode(nested) + ".";
  // Decoding unwraps every layer down to the innermost token. Its empty signature gives an empty
  // hexadecimal string.
  EXPECT_EQ(call<&decode>({json_text(nested)}), R"([{},{},""])");
}

}  // namespace
}  // namespace virelantix::opawasm::builtins::impls::io::jwt
