/*
 * Implements the io.jwt built-ins: decoding compact tokens, verifying HMAC and public-key
 * signatures, checking decode_verify constraints, and signing. A token goes through split, then
 * base64url decoding, then reading as a JSON object (decode_header, json_object), and parse_header
 * type-checks the header's registered parameters. decode_verify parses its constraints first,
 * verifies each nested token with the same keys, and only then checks iss, aud, exp and nbf. Times
 * are compared as exact decimals. Each public entry goes through named, and secrets, MACs and
 * signatures are cleansed with OPENSSL_cleanse once they are no longer needed.
 */
#include "opawasm/builtins/impls/io.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <cstddef>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "base/try.h"
#include "base/utf8.h"
#include "opawasm/builtins/impls/crypto_internal.h"
#include "opawasm/builtins/impls/hex.h"
#include "opawasm/builtins/json_io.h"

namespace virelantix::opawasm::builtins::impls::io::jwt {
namespace {

namespace ci = crypto::internal;

// The three segments of a compact token, as they stand in it.
struct Segments {
  std::string_view header;
  std::string_view payload;
  std::string_view signature;
  std::string_view signing_input;  // header "." payload
};

// A token without any period gets its own message. Otherwise the number of sections is one more
// than the number of periods and must be exactly 3, so "a.b.c.d" reports 4. Empty segments are
// allowed: ".." yields three empty views.
Result<Segments> split(std::string_view jwt) {
  if (jwt.find('.') == std::string_view::npos) return fail("encoded JWT had no period separators");
  std::size_t parts = 1;
  for (char c : jwt) parts += c == '.';
  if (parts != 3) return fail("encoded JWT must have 3 sections, found " + std::to_string(parts));
  const std::size_t first = jwt.find('.');
  const std::size_t second = jwt.find('.', first + 1);
  // The views point into `jwt`, which must outlive them. signing_input runs up to the second
  // period, so it holds exactly the bytes the signature covers.
  return Segments{jwt.substr(0, first), jwt.substr(first + 1, second - first - 1),
                  jwt.substr(second + 1), jwt.substr(0, second)};
}

// A decoded segment read as a JSON object. Ill-formed UTF-8 inside strings
// reads as U+FFFD, and of repeated member names the last one counts. The
// reader's own message is not passed on: it would quote the token.
Result<Json> json_object(std::string_view text) {
  // Holds the repaired text so that `text` can keep viewing it until parsing is done.
  std::string repaired;
  if (!base::utf8::is_valid(text)) {
    repaired = base::utf8::lossy(text);
    text = repaired;
  }
  auto parsed = json_io::parse(text);
  if (!parsed) return fail("invalid JSON");
  if (!parsed->is_object()) return fail("decoded JSON type was not an Object");
  return std::move(*parsed);
}

Result<Json> decode_header(std::string_view segment) {
  // The base64url error message is kept, behind a prefix that names the segment.
  auto text = ci::base64url_decode(segment);
  if (!text) return fail("JWT header had invalid encoding: " + text.error().message());
  auto header = json_object(*text);
  if (!header) return fail("bad JWT header: " + header.error().message());
  // RFC 7516 section 9: an "enc" member makes the token a JWE.
  if (header->contains("enc")) return fail("JWT is a JWE object, which is not supported");
  return header;
}

// The payload stays as raw text because, under "cty", it may be another token rather than JSON.
Result<std::string> decode_payload_text(std::string_view segment) {
  auto text = ci::base64url_decode(segment);
  if (!text) return fail("JWT payload had invalid encoding: " + text.error().message());
  return std::move(*text);
}

// The registered header parameters, checked for their types (RFC 7515
// section 4.1); any other member is remembered as unknown.
struct Header {
  std::string alg, kid, typ, cty;
  std::set<std::string> crit;
  std::vector<std::string> unknown;

  // RFC 7515: "alg" is required, and a parameter listed in "crit" that this
  // reader does not know makes the token invalid.
  bool valid() const {
    // For example, a "crit" of ["foo"] together with a header member "foo" makes the header
    // invalid. A crit name that is never present, or that names a known parameter, does not.
    if (alg.empty()) return false;
    for (const std::string& u : unknown)
      if (crit.count(u) != 0) return false;
    return true;
  }
};

// The input is a JSON object, so each name occurs once. A string parameter of the wrong type fails
// immediately. "crit" keeps names only up to its first non-string element: ["x",1,"y"] gives
// {"x"}, while [1,"x"] gives an empty set and fails as an empty list.
Result<Header> parse_header(const Json& decoded) {
  Header h;
  for (const auto& [name, value] : decoded.items()) {
    std::string* field = name == "alg"   ? &h.alg
                         : name == "kid" ? &h.kid
                         : name == "typ" ? &h.typ
                         : name == "cty" ? &h.cty
                                         : nullptr;
    if (field != nullptr) {
      if (!value.is_string()) return fail(name + ": must be a string");
      *field = value.get<std::string>();
    } else if (name == "crit") {
      if (!value.is_array()) return fail("crit: must be a list");
      // The names up to the first one that is not a text.
      for (const Json& e : value) {
        if (!e.is_string()) break;
        h.crit.insert(e.get<std::string>());
      }
      if (h.crit.empty()) return fail("crit: must be a nonempty list");
    } else {
      h.unknown.push_back(name);
    }
  }
  return h;
}

// --- Exact comparison of decimal numbers --------------------------------------

// A decimal number as sign, significant digits (no leading or trailing
// zero) and the power of ten of the last digit; zero has no digits.
struct Decimal {
  bool negative = false;
  std::string digits;
  int64_t exponent = 0;
};

// Reads "[-]digits[.digits][(e|E)[+-]digits]"; the writers used here make
// nothing else.
Decimal parse_decimal(std::string_view s) {
  // Leading and trailing zeros are normalised away. For "-12.50e3": the digits are "1250", the
  // exponent is -2 from the two fraction digits and then +3, giving 1. Stripping the one trailing
  // zero adds 1 more, which leaves digits "125" and exponent 2, that is -125 × 10^2 = -12500.
  Decimal d;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) d.negative = s[i++] == '-';
  int64_t exp = 0;
  bool fraction = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '.') {
      fraction = true;
    } else if (c >= '0' && c <= '9') {
      d.digits += c;
      if (fraction) --exp;
    } else {
      break;
    }
  }
  // An 'e' must be followed by at least one character. Only a '+' is skipped; from_chars reads a
  // '-' itself. If from_chars reads nothing, e stays 0.
  if (i + 1 < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    int64_t e = 0;
    std::from_chars(s.data() + i + 1 + (s[i + 1] == '+'), s.data() + s.size(), e);
    exp += e;
  }
  const std::size_t lead = d.digits.find_first_not_of('0');
  // Every all-zero input becomes the default Decimal with negative false, so "-0" and "0" compare
  // equal.
  if (lead == std::string::npos) return Decimal{};  // zero
  d.digits.erase(0, lead);
  const std::size_t last = d.digits.find_last_not_of('0');
  exp += static_cast<int64_t>(d.digits.size() - 1 - last);
  d.digits.erase(last + 1);
  d.exponent = exp;
  return d;
}

// Both operands have no leading zero, so exponent plus digit count is one past the power of ten of
// the leading digit. For 125×10^2 that is 5, and for 99×10^1 it is 3.
int compare_magnitude(const Decimal& a, const Decimal& b) {
  // The power of ten of the leading digit decides first.
  const int64_t lead_a = a.exponent + static_cast<int64_t>(a.digits.size());
  const int64_t lead_b = b.exponent + static_cast<int64_t>(b.digits.size());
  if (lead_a != lead_b) return lead_a < lead_b ? -1 : 1;
  // With equal leading powers, string comparison orders the values correctly even for different
  // lengths: "12" sorts before "125", just as 12 is less than 12.5.
  const int c = a.digits.compare(b.digits);  // same leading power: digit by digit
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int compare_decimal(const Decimal& a, const Decimal& b) {
  const bool zero_a = a.digits.empty(), zero_b = b.digits.empty();
  if (zero_a && zero_b) return 0;
  // Zero gets sign 0, so it sorts between the negatives and the positives.
  const int sign_a = zero_a ? 0 : a.negative ? -1 : 1;
  const int sign_b = zero_b ? 0 : b.negative ? -1 : 1;
  if (sign_a != sign_b) return sign_a < sign_b ? -1 : 1;
  const int m = compare_magnitude(a, b);
  // For negatives the larger magnitude is the smaller number, so the magnitude result is flipped.
  return sign_a < 0 ? -m : m;
}

// to_chars without a format writes the shortest text that reads back to the same double; 64 bytes
// hold any such text.
std::string shortest_text(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// A claim's number as the decimal it was written as (a double read from the
// token gives back its shortest form, which is the written one for every
// number of at most 17 significant digits).
Decimal claim_decimal(const Json& n) {
  // Integer kinds are read as integers, so large values do not pass through double rounding.
  if (n.is_number_unsigned()) return parse_decimal(std::to_string(n.get<uint64_t>()));
  if (n.is_number_integer()) return parse_decimal(std::to_string(n.get<int64_t>()));
  return parse_decimal(shortest_text(n.get<double>()));
}

// --- Constraints ---------------------------------------------------------------

struct Constraints {
  // Set only by a "cert" constraint. An empty secret counts as "not given" in the key-constraint
  // count.
  std::optional<std::vector<ci::VerificationKey>> keys;
  std::string secret;
  std::string alg, iss, aud;
  // Nanoseconds. Negative times are rejected, so -1 can only mean that no "time" was given.
  double time_ns = -1;  // -1: not given
};

Result<double> time_from_value(const Json& value) {
  if (!value.is_number()) return fail("token time constraint: must be a number");
  const double t = value.get<double>();
  if (t < 0) return fail("token time constraint: must not be negative");
  return t;
}

Result<void> string_constraint(const std::string& name, const Json& value, std::string& out) {
  if (!value.is_string()) return fail(name + " constraint: must be a string");
  out = value.get<std::string>();
  return {};
}

// Any name other than the six known ones fails the call. Key constraints are counted after the
// loop: "cert" together with a non-empty "secret" fails as duplicate, and neither of them, or only
// an empty secret, fails as "no key constraint".
Result<Constraints> parse_constraints(const Json::object_t& given,
                                      const std::function<int64_t()>& now_ns) {
  Constraints c;
  for (const auto& [name, value] : given) {
    if (name == "cert") {
      if (!value.is_string()) return fail("cert constraint: must be a string");
      VLX_ASSIGN_OR_RETURN(c.keys, ci::keys_from_cert_or_jwk(value.get_ref<const std::string&>()));
    } else if (name == "secret") {
      VLX_TRY(string_constraint(name, value, c.secret));
    } else if (name == "alg") {
      VLX_TRY(string_constraint(name, value, c.alg));
    } else if (name == "iss") {
      VLX_TRY(string_constraint(name, value, c.iss));
    } else if (name == "aud") {
      VLX_TRY(string_constraint(name, value, c.aud));
    } else if (name == "time") {
      VLX_ASSIGN_OR_RETURN(c.time_ns, time_from_value(value));
    } else {
      return fail("unknown token validation constraint: " + name);
    }
  }
  // Only now is the clock read: a "time" constraint keeps the evaluation
  // independent of it.
  if (c.time_ns == -1) c.time_ns = static_cast<double>(now_ns());
  const int key_constraints = (c.keys ? 1 : 0) + (c.secret.empty() ? 0 : 1);
  if (key_constraints > 1) return fail("duplicate key constraints");
  if (key_constraints < 1) return fail("no key constraint");
  return c;
}

// Whether the signature verifies under the constraints' keys: with a key set,
// the key whose "kid" the header names if there is one, else any key whose
// "alg" is absent or equal to the header's.
bool verify_with_constraints(const Constraints& c, const Header& h, std::string_view input,
                             std::string_view signature) {
  // A key whose kid matches decides the result on its own, even when its check fails. Only when no
  // key's kid matches does the loop filtered by "alg" run.
  if (c.keys) {
    if (!h.kid.empty()) {
      for (const ci::VerificationKey& key : *c.keys)
        if (key.kid == h.kid) return ci::verify_jws(key, h.alg, input, signature);
    }
    for (const ci::VerificationKey& key : *c.keys) {
      if (!key.alg.empty() && key.alg != h.alg) continue;
      if (ci::verify_jws(key, h.alg, input, signature)) return true;
    }
    return false;
  }
  // The secret is copied into a temporary key, which is cleansed right after the single
  // verification.
  ci::VerificationKey secret;
  secret.kind = ci::VerificationKey::Kind::kSecret;
  secret.secret = c.secret;
  const bool ok = ci::verify_jws(secret, h.alg, input, signature);
  OPENSSL_cleanse(secret.secret.data(), secret.secret.size());
  return ok;
}

// Only a string claim or an array of strings can match. With no "aud" constraint, `wanted` is
// empty, so a token that does have an "aud" claim passes only if that claim holds "".
bool valid_audience(const Json& aud, const std::string& wanted) {
  if (aud.is_string()) return aud.get_ref<const std::string&>() == wanted;
  if (!aud.is_array()) return false;
  for (const Json& e : aud)
    if (e.is_string() && e.get_ref<const std::string&>() == wanted) return true;
  return false;
}

// OR-ing 0x20 folds ASCII upper case to lower case, so "JWT", "jwt" and "Jwt" all match.
bool equal_fold_jwt(std::string_view s) {
  if (s.size() != 3) return false;
  return (s[0] | 0x20) == 'j' && (s[1] | 0x20) == 'w' && (s[2] | 0x20) == 't';
}

// Wipes a secret text when it leaves scope; it must outlive its wiper.
struct Wipe {
  // Not owned. A null pointer makes the destructor do nothing, which lets a Wipe be armed later.
  std::string* s = nullptr;
  ~Wipe() {
    if (s != nullptr) OPENSSL_cleanse(s->data(), s->size());
  }
};

// Wipes every text of a value that holds a key.
void wipe_texts(impls::json::SpelledValue& v) {
  // Walks the value with an explicit stack, cleansing each node's own text, its member names, and
  // then its items in turn.
  std::vector<impls::json::SpelledValue*> stack{&v};
  while (!stack.empty()) {
    impls::json::SpelledValue* cur = stack.back();
    stack.pop_back();
    OPENSSL_cleanse(cur->text.data(), cur->text.size());
    for (std::string& k : cur->keys) OPENSSL_cleanse(k.data(), k.size());
    for (auto& item : cur->items) stack.push_back(&item);
  }
}

// The steps run in a fixed order: splitting, reading the keys, decoding the signature, then the
// header. A bad key text is therefore reported before a bad header. Only the header's types are
// checked here; Header::valid is not applied.
Result<bool> verify_public(const std::string& jwt, const std::string& certificate,
                           ci::Scheme scheme, const EVP_MD* md) {
  VLX_ASSIGN_OR_RETURN(Segments token, split(jwt));
  VLX_ASSIGN_OR_RETURN(std::vector<ci::VerificationKey> keys,
                       ci::keys_from_cert_or_jwk(certificate));
  VLX_ASSIGN_OR_RETURN(std::string signature, ci::base64url_decode(token.signature));
  VLX_ASSIGN_OR_RETURN(Json decoded, decode_header(token.header));
  VLX_ASSIGN_OR_RETURN(Header header, parse_header(decoded));
  if (!header.kid.empty()) {
    for (const ci::VerificationKey& key : keys)
      if (key.kid == header.kid)
        return ci::verify_fixed(key, scheme, md, token.signing_input, signature);
  }
  for (const ci::VerificationKey& key : keys) {
    if (!key.alg.empty() && key.alg != header.alg) continue;
    if (ci::verify_fixed(key, scheme, md, token.signing_input, signature)) return true;
  }
  return false;
}

Result<bool> verify_hmac(const std::string& jwt, std::string& secret, const EVP_MD* md) {
  // `secret` is the caller's by-value copy, taken by reference so that this Wipe cleanses it on
  // every return path.
  Wipe wipe{&secret};
  VLX_ASSIGN_OR_RETURN(Segments token, split(jwt));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A zero-length key is passed as a non-null pointer: HMAC then uses a
  // block of zero bytes, as RFC 2104 prescribes.
  static const unsigned char kNoKey = 0;
  const void* key = secret.empty() ? static_cast<const void*>(&kNoKey) : secret.data();
  if (HMAC(md, key, static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(token.signing_input.data()),
           token.signing_input.size(), mac, &len) == nullptr)
    return fail("failed to compute the HMAC");
  // The MAC is computed before the signature is decoded, so both the failure path and the success
  // path must cleanse it.
  auto signature = ci::base64url_decode(token.signature);
  if (!signature) {
    OPENSSL_cleanse(mac, sizeof mac);
    return tl::unexpected(std::move(signature.error()));
  }
  // Compares the len bytes of the computed MAC with the decoded signature.
  const bool ok = ci::equal_constant_time(std::string_view(reinterpret_cast<const char*>(mac), len),
                                          *signature);
  OPENSSL_cleanse(mac, sizeof mac);
  return ok;
}

// The reference puts the built-in's name in front of each of its errors.
template <class T>
Result<T> named(std::string_view name, Result<T> r) {
  // For example, a token without periods fails with "io.jwt.decode: encoded JWT had no period
  // separators".
  if (!r) return tl::unexpected(ChainedError(std::string(name) + ": " + r.error().message()));
  return r;
}

// The header, the claims, and the signature in lower-case hex. Here "cty" must be exactly "JWT" to
// nest, while decode_verify accepts it in any letter case. A nested payload is decoded again by
// recursion, and the outer signature is then never decoded.
Result<std::tuple<Json, Json, std::string>> decode_token(std::string jwt) {
  VLX_ASSIGN_OR_RETURN(Segments token, split(jwt));
  VLX_ASSIGN_OR_RETURN(Json header, decode_header(token.header));
  VLX_ASSIGN_OR_RETURN(std::string payload, decode_payload_text(token.payload));
  if (auto cty = header.find("cty"); cty != header.end()) {
    if (!cty->is_string()) return fail("cty: must be a string");
    if (*cty == "JWT") {
      // A nested token, which some encoders quote.
      const std::size_t from = payload.find_first_not_of("\"'");
      const std::size_t to = payload.find_last_not_of("\"'");
      return decode_token(from == std::string::npos ? std::string()
                                                    : payload.substr(from, to - from + 1));
    }
  }
  VLX_ASSIGN_OR_RETURN(Json claims, json_object(payload));
  auto signature = ci::base64url_decode(token.signature);
  if (!signature) return fail("JWT signature had invalid encoding: " + signature.error().message());
  return std::make_tuple(std::move(header), std::move(claims), hex::encode(*signature));
}

// A failed check returns `unverified` (false and two empty objects). Malformed tokens, constraints
// or claim types return errors instead.
Result<std::tuple<bool, Json, Json>> decode_verify_token(
    std::string jwt, Json::object_t& given, const std::function<int64_t()>& now_ns) {
  // The secret is wiped from the caller's constraints and from the copy
  // taken here however the call ends.
  Wipe wipe_given;
  // Only a string secret is armed for wiping; other types fail in parse_constraints.
  if (auto it = given.find("secret"); it != given.end() && it->second.is_string())
    wipe_given.s = &it->second.get_ref<std::string&>();
  const auto unverified = std::make_tuple(false, Json::object(), Json::object());
  VLX_ASSIGN_OR_RETURN(Constraints c, parse_constraints(given, now_ns));
  Wipe wipe_copy{&c.secret};

  std::string token_text = std::move(jwt);
  Json header;
  std::string payload;
  for (;;) {
    // Each round checks header validity, then the "alg" constraint, then the signature, and
    // decodes the payload only after it verifies. A nested token's header and payload replace the
    // outer ones, so the innermost are returned.
    VLX_ASSIGN_OR_RETURN(Segments token, split(token_text));
    VLX_ASSIGN_OR_RETURN(header, decode_header(token.header));
    VLX_ASSIGN_OR_RETURN(Header h, parse_header(header));
    if (!h.valid()) return unverified;
    if (!c.alg.empty() && c.alg != h.alg) return unverified;
    VLX_ASSIGN_OR_RETURN(std::string signature, ci::base64url_decode(token.signature));
    if (!verify_with_constraints(c, h, token.signing_input, signature)) return unverified;
    VLX_ASSIGN_OR_RETURN(payload, decode_payload_text(token.payload));
    if (!equal_fold_jwt(h.cty)) break;
    // A nested token: verified in turn, under the same constraints.
    token_text = std::move(payload);
  }
  // The claims are read only from the innermost payload, and only after every signature has
  // verified.
  VLX_ASSIGN_OR_RETURN(Json claims, json_object(payload));

  if (!c.iss.empty()) {
    auto iss = claims.find("iss");
    // The "iss" claim is checked only when an "iss" constraint was given, and must then be a
    // string equal to it.
    if (iss == claims.end() || !iss->is_string() || *iss != c.iss) return unverified;
  }
  if (auto aud = claims.find("aud"); aud != claims.end()) {
    if (!valid_audience(*aud, c.aud)) return unverified;
  } else if (!c.aud.empty()) {
    return unverified;
  }
  // Converts nanoseconds to seconds. For example, 1.5e18 ns gives 1.5e9, written "1500000000" and
  // read as an exact decimal.
  const Decimal now = parse_decimal(shortest_text(c.time_ns / 1e9));
  if (auto exp = claims.find("exp"); exp != claims.end()) {
    if (!exp->is_number()) return fail("exp value must be a number");
    // The current time must be strictly before "exp"; a time equal to it fails.
    if (compare_decimal(now, claim_decimal(*exp)) != -1) return unverified;
  }
  if (auto nbf = claims.find("nbf"); nbf != claims.end()) {
    if (!nbf->is_number()) return fail("nbf value must be a number");
    // A current time equal to "nbf" passes; only a time earlier than it fails.
    if (compare_decimal(now, claim_decimal(*nbf)) == -1) return unverified;
  }
  return std::make_tuple(true, std::move(header), std::move(claims));
}

// Go's json.Valid, for the payload check of the signers.
bool valid_json(std::string_view text) { return static_cast<bool>(json_io::check(text)); }

// The key is read first, so key errors come before header errors. The header and payload bytes are
// base64url-encoded exactly as given.
Result<std::string> sign_compact(std::string_view headers, std::string_view payload,
                                 std::string_view key_text) {
  VLX_ASSIGN_OR_RETURN(ci::SigningKey key, ci::signing_key_from_jwk(key_text));
  // The header is read only for "alg" and "typ"; it is signed as given.
  auto header = json_io::parse(headers);
  if (!header) return fail("missing or invalid 'alg' header: cannot parse JSON");
  auto alg = header->is_object() ? header->find("alg") : header->end();
  if (!header->is_object() || alg == header->end())
    return fail("missing or invalid 'alg' header: jwsbb: header \"alg\" not found");
  if (!alg->is_string())
    return fail(std::string("missing or invalid 'alg' header: value doesn't contain string; it "
                            "contains ") +
                json_io::kind_name(*alg));
  const std::string& alg_name = alg->get_ref<const std::string&>();
  if (!ci::is_token_algorithm(alg_name)) return fail("unknown JWS algorithm: " + alg_name);
  auto typ = header->find("typ");
  // A missing or non-string "typ" counts as "JWT", so the payload must then be valid JSON.
  const bool typ_is_jwt = typ == header->end() || !typ->is_string() || *typ == "JWT";
  if (typ_is_jwt && !valid_json(payload)) return fail("type is JWT but payload is not JSON");

  // At this point `token` is the signing input passed to sign_jws; the signature is appended after
  // it.
  std::string token = ci::base64url_encode(headers);
  token += '.';
  token += ci::base64url_encode(payload);
  VLX_ASSIGN_OR_RETURN(std::string signature, ci::sign_jws(key, alg_name, token));
  token += '.';
  token += ci::base64url_encode(signature);
  // The raw signature bytes are cleansed once their encoding is in the token.
  OPENSSL_cleanse(signature.data(), signature.size());
  return token;
}

}  // namespace

Result<std::tuple<Json, Json, std::string>> decode(std::string jwt) {
  return named("io.jwt.decode", decode_token(std::move(jwt)));
}

Result<std::tuple<bool, Json, Json>> decode_verify_with_clock(
    std::string jwt, Json::object_t& constraints, const std::function<int64_t()>& now_ns) {
  return named("io.jwt.decode_verify", decode_verify_token(std::move(jwt), constraints, now_ns));
}

// The HMAC variants differ only in their digest; the by-value secret is cleansed inside
// verify_hmac.
Result<bool> verify_hs256(std::string jwt, std::string secret) {
  return named("io.jwt.verify_hs256", verify_hmac(jwt, secret, EVP_sha256()));
}
Result<bool> verify_hs384(std::string jwt, std::string secret) {
  return named("io.jwt.verify_hs384", verify_hmac(jwt, secret, EVP_sha384()));
}
Result<bool> verify_hs512(std::string jwt, std::string secret) {
  return named("io.jwt.verify_hs512", verify_hmac(jwt, secret, EVP_sha512()));
}

// The public-key variants differ only in the scheme and digest passed to verify_fixed.
Result<bool> verify_rs256(std::string jwt, std::string certificate) {
  return named("io.jwt.verify_rs256",
               verify_public(jwt, certificate, ci::Scheme::kRsaPkcs1, EVP_sha256()));
}
Result<bool> verify_rs384(std::string jwt, std::string certificate) {
  return named("io.jwt.verify_rs384",
               verify_public(jwt, certificate, ci::Scheme::kRsaPkcs1, EVP_sha384()));
}
Result<bool> verify_rs512(std::string jwt, std::string certificate) {
  return named("io.jwt.verify_rs512",
               verify_public(jwt, certificate, ci::Scheme::kRsaPkcs1, EVP_sha512()));
}
Result<bool> verify_ps256(std::string jwt, std::string certificate) {
  return named("io.jwt.verify_ps256",
               verify_public(jwt, certificate, ci::Scheme::kRsaPss, EVP_sha256()));
}
Result<bool> verify_ps384(std::string jwt, std::string certificate) {
  return named("io.jwt.verify_ps384",
               verify_public(jwt, certificate, ci::Scheme::kRsaPss, EVP_sha384()));
}
Result<bool> verify_ps512(std::string jwt, std::string certificate) {
  return named("io.jwt.verify_ps512",
               verify_public(jwt, certificate, ci::Scheme::kRsaPss, EVP_sha512()));
}
Result<bool> verify_es256(std::string jwt, std::string certificate) {
  return named("io.jwt.verify_es256",
               verify_public(jwt, certificate, ci::Scheme::kEcdsa, EVP_sha256()));
}
Result<bool> verify_es384(std::string jwt, std::string certificate) {
  return named("io.jwt.verify_es384",
               verify_public(jwt, certificate, ci::Scheme::kEcdsa, EVP_sha384()));
}
Result<bool> verify_es512(std::string jwt, std::string certificate) {
  return named("io.jwt.verify_es512",
               verify_public(jwt, certificate, ci::Scheme::kEcdsa, EVP_sha512()));
}
// Ed25519 passes a null digest to verify_fixed.
Result<bool> verify_eddsa(std::string jwt, std::string certificate) {
  return named("io.jwt.verify_eddsa",
               verify_public(jwt, certificate, ci::Scheme::kEd25519, nullptr));
}

Result<std::string> encode_sign_raw(std::string headers, std::string payload, std::string key) {
  // `key` is this call's own copy, cleansed when the function returns.
  Wipe wipe{&key};
  return named("io.jwt.encode_sign_raw", sign_compact(headers, payload, key));
}

// The headers and payload are signed as their go_json_text forms. The key's texts are cleansed
// right after go_json_text has copied them, and that copy is cleansed when the function returns.
Result<std::string> encode_sign(impls::json::SpelledValue headers,
                                impls::json::SpelledValue payload, impls::json::SpelledValue key) {
  std::string key_text = key.go_json_text();
  Wipe wipe{&key_text};
  wipe_texts(key);
  return named("io.jwt.encode_sign",
               sign_compact(headers.go_json_text(), payload.go_json_text(), key_text));
}

}  // namespace virelantix::opawasm::builtins::impls::io::jwt
