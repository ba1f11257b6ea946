// Certificates, certificate requests and private keys in the JSON form that
// the reference gives them: Go's x509.Certificate, x509.CertificateRequest
// and key records as encoding/json writes them (see crypto_internal.h).
//
// Parsing follows Go's crypto/x509 parser step by step, so that the same
// certificates are refused with the same texts; the keys themselves, their
// numbers and their checks are OpenSSL's.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/try.h"
#include "base/utf8.h"
#include "opawasm/builtins/impls/crypto_internal.h"
#include "opawasm/builtins/work.h"

namespace virelantix::opawasm::builtins::impls::crypto::internal {

// --- JsonOut ---------------------------------------------------------------------

JsonOut& JsonOut::item() {
  // Runs before every key or value. It writes a comma when the current container already holds an
  // item, except right after a key, where the value follows the colon directly. For example, after
  // {"a":1 the next key sees has_items_.back() true and writes ",". At top level the stack is
  // empty and nothing is written.
  if (after_key_) {
    after_key_ = false;
  } else if (!has_items_.empty()) {
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
  }
  return *this;
}

// Each begin pushes a new level that starts with no items, and the matching end pops it, so begins
// and ends must pair for the commas to come out right.
JsonOut& JsonOut::begin_object() {
  item();
  out_ += '{';
  has_items_.push_back(false);
  return *this;
}

// Closing does not call item(), since a closing brace is not a new item of the enclosing
// container.
JsonOut& JsonOut::end_object() {
  out_ += '}';
  has_items_.pop_back();
  return *this;
}

JsonOut& JsonOut::begin_array() {
  item();
  out_ += '[';
  has_items_.push_back(false);
  return *this;
}

JsonOut& JsonOut::end_array() {
  out_ += ']';
  has_items_.pop_back();
  return *this;
}

namespace {
// Quotes through nlohmann's JSON string escaping. The replace handler turns invalid UTF-8 into
// U+FFFD instead of throwing.
std::string quote(std::string_view s) {
  return nlohmann::json(std::string(s))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

// after_key_ stops the following value from writing a comma between the colon and itself.
JsonOut& JsonOut::key(std::string_view k) {
  item();
  out_ += quote(k);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JsonOut& JsonOut::string(std::string_view s) {
  item();
  out_ += quote(s);
  return *this;
}

// Appends text verbatim, so the caller must pass valid JSON; boolean and null reuse it for their
// literals.
JsonOut& JsonOut::number(std::string_view text) {
  item();
  out_ += text;
  return *this;
}

JsonOut& JsonOut::integer(int64_t v) { return number(std::to_string(v)); }

JsonOut& JsonOut::boolean(bool v) { return number(v ? "true" : "false"); }

JsonOut& JsonOut::null() { return number("null"); }

JsonOut& JsonOut::oid(const Oid& oid) {
  begin_array();
  for (int64_t c : oid) integer(c);
  return end_array();
}

// An empty list is written as null, the way encoding/json writes a nil slice, not as [].
JsonOut& JsonOut::strings(const std::vector<std::string>& list) {
  if (list.empty()) return null();
  begin_array();
  for (const std::string& s : list) string(s);
  return end_array();
}

namespace {

using json = nlohmann::json;

// --- Object identifiers the parser knows -------------------------------------------

bool oid_is(const Oid& oid, std::initializer_list<int64_t> want) {
  // Needs the same length and the same components in order, so a prefix never matches.
  return oid.size() == want.size() && std::equal(oid.begin(), oid.end(), want.begin());
}

const std::initializer_list<int64_t> kRsa = {1, 2, 840, 113549, 1, 1, 1};
const std::initializer_list<int64_t> kDsa = {1, 2, 840, 10040, 4, 1};
const std::initializer_list<int64_t> kEcdsa = {1, 2, 840, 10045, 2, 1};
const std::initializer_list<int64_t> kEd25519 = {1, 3, 101, 112};
const std::initializer_list<int64_t> kRsaPss = {1, 2, 840, 113549, 1, 1, 10};
const std::initializer_list<int64_t> kMgf1 = {1, 2, 840, 113549, 1, 1, 8};

// Go's PublicKeyAlgorithm numbers.
enum PublicKeyAlgorithm {
  // These numbers are written as PublicKeyAlgorithm; 0 means the key is not parsed and PublicKey
  // stays null.
  kUnknownKey = 0,
  kRsaKey = 1,
  kDsaKey = 2,
  kEcdsaKey = 3,
  kEd25519Key = 4
};

// Unknown algorithms, X25519 among them, return kUnknownKey.
int public_key_algorithm(const Oid& oid) {
  if (oid_is(oid, kRsa)) return kRsaKey;
  if (oid_is(oid, kDsa)) return kDsaKey;
  if (oid_is(oid, kEcdsa)) return kEcdsaKey;
  if (oid_is(oid, kEd25519)) return kEd25519Key;
  return kUnknownKey;
}

// Go's SignatureAlgorithm numbers for the OIDs it knows (RSA-PSS aside).
struct SignatureOid {
  int algorithm;
  std::initializer_list<int64_t> oid;
};
// Lookup table for signature_algorithm. Two OIDs map to 3, and numbers 13 to 16 are not here:
// pss_algorithm yields 13 to 15 and Ed25519 yields 16.
const SignatureOid kSignatureOids[] = {
    {2, {1, 2, 840, 113549, 1, 1, 4}},      // MD5WithRSA
    {3, {1, 2, 840, 113549, 1, 1, 5}},      // SHA1WithRSA
    {3, {1, 3, 14, 3, 2, 29}},              // SHA1WithRSA (ISO)
    {4, {1, 2, 840, 113549, 1, 1, 11}},     // SHA256WithRSA
    {5, {1, 2, 840, 113549, 1, 1, 12}},     // SHA384WithRSA
    {6, {1, 2, 840, 113549, 1, 1, 13}},     // SHA512WithRSA
    {7, {1, 2, 840, 10040, 4, 3}},          // DSAWithSHA1
    {8, {2, 16, 840, 1, 101, 3, 4, 3, 2}},  // DSAWithSHA256
    {9, {1, 2, 840, 10045, 4, 1}},          // ECDSAWithSHA1
    {10, {1, 2, 840, 10045, 4, 3, 2}},      // ECDSAWithSHA256
    {11, {1, 2, 840, 10045, 4, 3, 3}},      // ECDSAWithSHA384
    {12, {1, 2, 840, 10045, 4, 3, 4}},      // ECDSAWithSHA512
};

struct AlgorithmIdentifier {
  Oid algorithm;
  // A view into the DER being parsed, tag and length included, so the identifier must not outlive
  // those bytes.
  std::string_view params;  // the whole parameters element, empty when absent
};

// seq is taken by value, so the caller's reader does not move. params is cleared first so a reused
// out does not keep stale parameters. At most one element after the OID is read as parameters, and
// error is written only when the caller asked for it.
bool read_algorithm_identifier(Der seq, AlgorithmIdentifier* out, const char** error = nullptr) {
  out->params = {};
  if (!seq.read_oid(&out->algorithm)) {
    if (error) *error = "x509: malformed OID";
    return false;
  }
  // No parameters at all is valid and leaves params empty, which the callers tell apart from an
  // explicit NULL.
  if (seq.empty()) return true;
  uint8_t t = 0;
  if (seq.read_any_element(&out->params, &t)) return true;
  if (error) *error = "x509: malformed parameters";
  return false;
}

// RSA-PSS counts only with MGF1 over the message hash, a salt as long as
// the hash and the default trailer.
int pss_algorithm(std::string_view params) {
  // The hash [0], mask generation [1] and salt length [2] fields must all be present; an
  // identifier that leaves any of them to its default yields 0. Only the trailer [3] may be
  // absent, in which case it counts as 1.
  Der p(params), seq, hash_e, mgf_e, salt_e;
  if (!p.read(tag::kSequence, &seq) || !seq.read(tag::context_constructed(0), &hash_e) ||
      !seq.read(tag::context_constructed(1), &mgf_e) ||
      !seq.read(tag::context_constructed(2), &salt_e))
    return 0;
  int64_t trailer = 1;
  Der trailer_e;
  bool has_trailer = false;
  if (!seq.read_optional(tag::context_constructed(3), &trailer_e, &has_trailer)) return 0;
  if (has_trailer && !trailer_e.read_int64(&trailer)) return 0;
  Der hash_seq, mgf_seq;
  AlgorithmIdentifier hash, mgf, mgf_hash;
  if (!hash_e.read(tag::kSequence, &hash_seq) || !read_algorithm_identifier(hash_seq, &hash) ||
      !mgf_e.read(tag::kSequence, &mgf_seq) || !read_algorithm_identifier(mgf_seq, &mgf))
    return 0;
  Der mgf_params(mgf.params), mgf_hash_seq;
  if (!mgf_params.read(tag::kSequence, &mgf_hash_seq) ||
      !read_algorithm_identifier(mgf_hash_seq, &mgf_hash))
    return 0;
  int64_t salt = 0;
  if (!salt_e.read_int64(&salt)) return 0;
  // The two-byte DER NULL element; hash parameters must be either absent or exactly this.
  const std::string_view null_bytes("\x05\x00", 2);
  if ((!hash.params.empty() && hash.params != null_bytes) || !oid_is(mgf.algorithm, kMgf1) ||
      mgf_hash.algorithm != hash.algorithm ||
      (!mgf_hash.params.empty() && mgf_hash.params != null_bytes) || trailer != 1)
    return 0;
  // Only the three SHA-2 pairings with a matching salt count: SHA-256 with 32 gives 13, SHA-384
  // with 48 gives 14, SHA-512 with 64 gives 15. Any other combination yields 0.
  if (oid_is(hash.algorithm, {2, 16, 840, 1, 101, 3, 4, 2, 1}) && salt == 32) return 13;
  if (oid_is(hash.algorithm, {2, 16, 840, 1, 101, 3, 4, 2, 2}) && salt == 48) return 14;
  if (oid_is(hash.algorithm, {2, 16, 840, 1, 101, 3, 4, 2, 3}) && salt == 64) return 15;
  return 0;
}

// Ed25519 counts only with no parameters; an Ed25519 OID carrying parameters yields 0, like an
// unknown algorithm.
int signature_algorithm(const AlgorithmIdentifier& ai) {
  if (oid_is(ai.algorithm, kEd25519)) return ai.params.empty() ? 16 : 0;
  if (oid_is(ai.algorithm, kRsaPss)) return pss_algorithm(ai.params);
  for (const SignatureOid& s : kSignatureOids)
    if (oid_is(ai.algorithm, s.oid)) return s.algorithm;
  return 0;
}

// --- Strings and names ---------------------------------------------------------------

bool is_printable(uint8_t b) {
  // PrintableString characters: letters, digits, space, the ranges ' to ) and + to /, and : = ?,
  // with * and & also accepted.
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
         (b >= '\'' && b <= ')') || (b >= '+' && b <= '/') || b == ' ' || b == ':' || b == '=' ||
         b == '?' || b == '*' || b == '&';
}

// Any byte above 127 fails; control characters pass.
bool is_ia5(std::string_view s) {
  for (char c : s)
    if (static_cast<uint8_t>(c) > 127) return false;
  return true;
}

// Encodes one code point as UTF-8, e.g. U+00E9 gives C3 A9. Surrogates are not checked here, so
// callers must filter them.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// The directory string types of a name, decoded to UTF-8.
Result<std::string> asn1_string(uint8_t t, std::string_view v) {
  // Each supported string type is checked and turned into UTF-8; any other tag fails, so a name
  // containing one is refused.
  switch (t) {
    case tag::kT61String: {
      // Taken as Latin-1, as most readers do.
      std::string out;
      // Each byte becomes the code point of the same value, e.g. byte E9 becomes "é" (C3 A9).
      for (char c : v) append_utf8(out, static_cast<uint8_t>(c));
      return out;
    }
    case tag::kPrintableString:
      for (char c : v)
        if (!is_printable(static_cast<uint8_t>(c))) return fail("invalid PrintableString");
      return std::string(v);
    case tag::kUtf8String:
      if (!base::utf8::is_valid(v)) return fail("invalid UTF-8 string");
      return std::string(v);
    case tag::kBmpString: {
      if (v.size() % 2 != 0) return fail("invalid BMPString");
      // One trailing 00 00 unit, a terminating NUL, is dropped before decoding.
      if (v.size() >= 2 && v[v.size() - 1] == 0 && v[v.size() - 2] == 0) v.remove_suffix(2);
      std::string out;
      for (std::size_t i = 0; i < v.size(); i += 2) {
        const uint32_t cp =
            static_cast<uint32_t>(static_cast<uint8_t>(v[i])) << 8 | static_cast<uint8_t>(v[i + 1]);
        // Noncharacters and any surrogate are refused, since a BMPString is taken as single 16-bit
        // units with no pairs.
        if (cp == 0xfffe || cp == 0xffff || (cp >= 0xfdd0 && cp <= 0xfdef) ||
            (cp >= 0xd800 && cp <= 0xdfff))
          return fail("invalid BMPString");
        append_utf8(out, cp);
      }
      return out;
    }
    case tag::kIa5String:
      if (!is_ia5(v)) return fail("invalid IA5String");
      return std::string(v);
    case tag::kNumericString:
      for (char c : v)
        if (!(c >= '0' && c <= '9') && c != ' ') return fail("invalid NumericString");
      return std::string(v);
    default:
      return fail("unsupported string type: " + std::to_string(t));
  }
}

struct AttributeTypeAndValue {
  Oid type;
  // Set only when the value decoded as text; Name::add fills its named fields only from this.
  std::optional<std::string> text;  // a text value (the only kind a name field takes)
  std::string value_json;           // the value's JSON form
};

// Go's pkix.Name, filled from an RDN sequence.
struct Name {
  std::vector<std::string> country, organization, organizational_unit, locality, province,
      street_address, postal_code;
  std::string serial_number, common_name;
  std::vector<AttributeTypeAndValue> names;

  // Only 2.5.4.x attributes with text fill the named fields. CommonName and SerialNumber keep the
  // last value seen, while the list fields collect every value in order. Every attribute is also
  // appended to names, whatever its type.
  void add(AttributeTypeAndValue atv) {
    const Oid& t = atv.type;
    if (atv.text && t.size() == 4 && t[0] == 2 && t[1] == 5 && t[2] == 4) {
      const std::string& v = *atv.text;
      switch (t[3]) {
        case 3:
          common_name = v;
          break;
        case 5:
          serial_number = v;
          break;
        case 6:
          country.push_back(v);
          break;
        case 7:
          locality.push_back(v);
          break;
        case 8:
          province.push_back(v);
          break;
        case 9:
          street_address.push_back(v);
          break;
        case 10:
          organization.push_back(v);
          break;
        case 11:
          organizational_unit.push_back(v);
          break;
        case 17:
          postal_code.push_back(v);
          break;
        default:
          break;
      }
    }
    names.push_back(std::move(atv));
  }

  // Members are written in pkix.Name's order; empty lists become null via strings(), and
  // ExtraNames is always null.
  void write(JsonOut& out) const {
    out.begin_object();
    out.key("Country").strings(country);
    out.key("Organization").strings(organization);
    out.key("OrganizationalUnit").strings(organizational_unit);
    out.key("Locality").strings(locality);
    out.key("Province").strings(province);
    out.key("StreetAddress").strings(street_address);
    out.key("PostalCode").strings(postal_code);
    out.key("SerialNumber").string(serial_number);
    out.key("CommonName").string(common_name);
    out.key("Names");
    // A name with no attributes writes Names as null rather than an empty array.
    if (names.empty()) {
      out.null();
    } else {
      out.begin_array();
      for (const auto& atv : names) {
        out.begin_object().key("Type").oid(atv.type).key("Value").raw(atv.value_json).end_object();
      }
      out.end_array();
    }
    out.key("ExtraNames").null();
    out.end_object();
  }
};

// Walks SEQUENCE OF SET OF SEQUENCE {OID, value}. Multi-valued RDNs are flattened in their order.
// Any value that is not a supported string type fails the whole name, with the string error
// appended to the message.
Result<Name> parse_name(std::string_view element) {
  Der raw(element), seq;
  if (!raw.read(tag::kSequence, &seq)) return fail("x509: invalid RDNSequence");
  Name name;
  while (!seq.empty()) {
    Der set;
    if (!seq.read(tag::kSet, &set)) return fail("x509: invalid RDNSequence");
    while (!set.empty()) {
      Der atv;
      if (!set.read(tag::kSequence, &atv))
        return fail("x509: invalid RDNSequence: invalid attribute");
      AttributeTypeAndValue a;
      if (!atv.read_oid(&a.type)) return fail("x509: invalid RDNSequence: invalid attribute type");
      Der value;
      uint8_t t = 0;
      if (!atv.read_any(&value, &t))
        return fail("x509: invalid RDNSequence: invalid attribute value");
      auto s = asn1_string(t, value.bytes());
      if (!s)
        return fail("x509: invalid RDNSequence: invalid attribute value: " + s.error().message());
      // value_json holds the decoded text as a JSON string, which Names writes as each attribute's
      // Value.
      a.value_json = JsonOut().string(*s).take();
      a.text = std::move(*s);
      name.add(std::move(a));
    }
  }
  return name;
}

// --- IP addresses and URIs ---------------------------------------------------------------

// Go's text of an IP address: dotted quad for IPv4 (also when mapped into
// IPv6), RFC 5952 for IPv6.
std::string ip_text(std::string_view ip) {
  // byte() reads ip as unsigned, so the format and shifts below see 0 to 255.
  auto byte = [&](std::size_t i) { return static_cast<uint8_t>(ip[i]); };
  char buf[64];
  if (ip.size() == 16) {
    // A 16-byte address of ten zero bytes then FF FF is IPv4-mapped and printed as its last four
    // bytes, e.g. ::ffff:c000:0201 prints as 192.0.2.1.
    bool mapped = byte(10) == 0xff && byte(11) == 0xff;
    for (std::size_t i = 0; i < 10 && mapped; ++i) mapped = byte(i) == 0;
    if (mapped) ip = ip.substr(12);
  }
  if (ip.size() == 4) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", byte(0), byte(1), byte(2), byte(3));
    return buf;
  }
  // Lengths other than 4 and 16 print as "?" followed by lowercase hex, e.g. 0A 0B 0C gives
  // "?0a0b0c"; an empty address gives "<nil>".
  if (ip.size() != 16) {
    std::string out = "?";
    for (char c : ip) {
      std::snprintf(buf, sizeof buf, "%02x", static_cast<uint8_t>(c));
      out += buf;
    }
    return ip.empty() ? "<nil>" : out;
  }
  std::array<unsigned, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = byte(2 * i) << 8 | byte(2 * i + 1);
  // The longest run of two or more zero groups (the first of equal runs).
  int best = -1, best_len = 0;
  // Finds the longest run of at least two zero groups, taking the first of equal runs because of
  // the strict >. For 2001:db8:0:0:1:0:0:1 the run at index 2 wins, giving 2001:db8::1:0:0:1.
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
    // After a zero run the scan jumps past it; otherwise it moves one group ahead.
    i = j == i ? i + 1 : j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    // The whole run collapses into "::" and i skips to the run's last group; a single zero group
    // still prints as "0".
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    // No separator is added right after "::", since out already ends with ':'.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

// RFC 3986 unreserved characters, which are never escaped.
bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

enum class UrlPart { kPath, kFragment };

// The sub-delimiters $ & + , / : ; = @ stay as written in both parts, and everything else outside
// the unreserved set is escaped, space and bytes above 127 included.
bool should_escape(char c, UrlPart part) {
  if (unreserved(c)) return false;
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return false;
    // A literal '?' in a path would start a query, so it is escaped there but kept in a fragment.
    case '?':
      return part == UrlPart::kPath;
    // ! ( ) * are escaped in a path and kept in a fragment.
    case '!':
    case '(':
    case ')':
    case '*':
      return part != UrlPart::kFragment;
    default:
      return true;
  }
}

// Percent-escapes with uppercase hex, e.g. a space becomes %20 and byte E9 becomes %E9.
std::string url_escape(std::string_view s, UrlPart part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    if (should_escape(c, part)) {
      out += '%';
      out += kHex[static_cast<uint8_t>(c) >> 4];
      out += kHex[static_cast<uint8_t>(c) & 15];
    } else {
      out += c;
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes in either hex case. A '%' not followed by two hex digits fails the whole
// text; '+' is kept as is.
std::optional<std::string> url_unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // i + 2 must be a valid index, so "%4" at the end of the text fails while "%41" decodes to
    // "A".
    if (i + 2 >= s.size() + 0 || hex_value(s[i + 1]) < 0 || hex_value(s[i + 2]) < 0)
      return std::nullopt;
    out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
    i += 2;
  }
  return out;
}

// A URI of a certificate, taken apart as Go's net/url does for the common
// forms: scheme, opaque part, user information, host, path, query and
// fragment, with the raw forms kept where they differ from the escaped ones.
struct Url {
  // raw_path and raw_fragment are set only when escaping the decoded value does not reproduce the
  // text as written, so text() can give back the original spelling.
  std::string scheme, opaque, host, path, raw_path, raw_query, fragment, raw_fragment;
  // has_user marks an '@' in the authority. omit_host marks a scheme followed directly by a
  // single-slash path, as in "file:/x". force_query marks a '?' with an empty query.
  bool has_user = false, force_query = false, omit_host = false;
  std::string user_text;  // as written, for the URI text

  // Members follow url.URL's order. User is written as an empty object when present, since its
  // fields are not exported.
  void write(JsonOut& out) const {
    out.begin_object();
    out.key("Scheme").string(scheme);
    out.key("Opaque").string(opaque);
    out.key("User");
    if (has_user) {
      out.begin_object().end_object();  // no exported members
    } else {
      out.null();
    }
    out.key("Host").string(host);
    out.key("Path").string(path);
    out.key("Fragment").string(fragment);
    out.key("RawQuery").string(raw_query);
    out.key("RawPath").string(raw_path);
    out.key("RawFragment").string(raw_fragment);
    out.key("ForceQuery").boolean(force_query);
    out.key("OmitHost").boolean(omit_host);
    out.end_object();
  }

  std::string text() const {
    std::string out;
    if (!scheme.empty()) out += scheme + ":";
    if (!opaque.empty()) {
      out += opaque;
    } else {
      if (!scheme.empty() || !host.empty() || has_user) {
        // An authority is written unless the URL omits its host and has neither host nor user.
        if (!(omit_host && host.empty() && !has_user)) {
          if (!host.empty() || !path.empty() || has_user) out += "//";
          if (has_user) out += user_text + "@";
          out += host;
        }
      }
      // The raw form wins when present; otherwise the path is re-escaped, so a decoded "/a b"
      // comes back as "/a%20b".
      const std::string p = raw_path.empty() ? url_escape(path, UrlPart::kPath) : raw_path;
      // A relative path after a host needs a '/' so it does not run into the host name.
      if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
      out += p;
    }
    // force_query writes a bare "?" even though raw_query is empty.
    if (force_query || !raw_query.empty()) out += "?" + raw_query;
    if (!fragment.empty())
      out += "#" + (raw_fragment.empty() ? url_escape(fragment, UrlPart::kFragment) : raw_fragment);
    return out;
  }
};

// Splits the URI in a fixed order: control characters, fragment, scheme, query, opaque part,
// authority and path. Each later step sees only what the earlier ones left in rest.
Result<Url> parse_url(std::string_view raw) {
  Url u;
  // Any byte below 0x20, or DEL, fails the whole URI before anything else is parsed.
  for (char c : raw)
    if (static_cast<uint8_t>(c) < 0x20 || c == 0x7f)
      return fail("net/url: invalid control character in URL");
  std::string_view rest = raw;
  // The fragment starts at the first '#'. A fragment such as "a%2Fb" decodes to "a/b", which
  // re-escapes as "a/b", so raw_fragment keeps "a%2Fb".
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    const std::string_view frag = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    auto f = url_unescape(frag);
    if (!f) return fail("invalid URL escape");
    u.fragment = *f;
    if (url_escape(u.fragment, UrlPart::kFragment) != frag) u.raw_fragment = std::string(frag);
  }
  // Scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alpha) continue;
    // A digit, '+', '-' or '.' is allowed in a scheme but not as its first character; starting
    // with one means there is no scheme.
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = std::string(rest.substr(0, i));
      for (char& s : u.scheme) s = static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
      rest.remove_prefix(i + 1);
    }
    break;
  }
  // A single '?' at the very end sets force_query with an empty query; otherwise the query is
  // everything after the first '?'.
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // A rest not starting with '/' after a scheme is opaque and returned at once, e.g. "mailto:a@b"
  // gives opaque "a@b".
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    // Without a scheme, a ':' before the first '/' would read as a scheme, so it is refused.
    const std::size_t colon = rest.find(':'), slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash))
      return fail("first path segment in URL cannot contain colon");
  }
  // "//" starts an authority that runs to the next '/'. Without a scheme, "///" is taken as a path
  // instead.
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    // User information runs to the last '@', so an '@' inside it stays part of the user text.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.has_user = true;
      u.user_text = std::string(authority.substr(0, at));
      authority.remove_prefix(at + 1);
    }
    // The host is unescaped only when it contains '%'; otherwise it is copied as written.
    if (authority.find('%') != std::string_view::npos) {
      auto h = url_unescape(authority);
      if (!h) return fail("invalid URL escape");
      u.host = *h;
    } else {
      u.host = std::string(authority);
    }
  } else if (!u.scheme.empty() && !rest.empty() && rest[0] == '/') {
    // A scheme with a single-slash path has no authority at all, which text() must reproduce.
    u.omit_host = true;
  }
  auto p = url_unescape(rest);
  if (!p) return fail("invalid URL escape");
  u.path = *p;
  // For example, a path written as "/a%2Fb" decodes to "/a/b", whose escaped form "/a/b" differs,
  // so raw_path keeps "/a%2Fb".
  if (url_escape(u.path, UrlPart::kPath) != rest) u.raw_path = std::string(rest);
  return u;
}

// The reference's check of a DNS name (a name constraint when
// `constraint`): printable ASCII, no empty label, no final dot.
bool domain_name_valid(std::string_view s, bool constraint) {
  // An empty name passes. A trailing dot, a byte outside 33 to 126, or an empty label fails. e.g.
  // "a..b" fails at its second dot, and ".example.com" passes only as a constraint.
  if (s.empty()) return true;
  if (s.back() == '.') return false;
  if (constraint && s[0] == '.') s.remove_prefix(1);
  std::size_t label = 0;
  // The loop runs one step past the end so the last label is checked like the others.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && (static_cast<uint8_t>(s[i]) < 33 || static_cast<uint8_t>(s[i]) > 126))
      return false;
    if (i == s.size() || s[i] == '.') {
      if (label == 0) return false;
      label = 0;
    } else {
      ++label;
    }
  }
  return true;
}

struct SubjectAltNames {
  std::vector<std::string> dns, email, ip;
  std::vector<Url> uris;
  // The text of each entry of uris, in the same order, for the facts used in chain checks.
  std::vector<std::string> uri_texts;
  // Counts only the four kinds parse_san reads; a SAN extension holding only other kinds is
  // therefore empty.
  bool empty() const { return dns.empty() && email.empty() && ip.empty() && uris.empty(); }
};

// Reads each GeneralName of the SEQUENCE. Email, DNS, URI and IP entries are kept; other kinds are
// skipped without error.
Result<SubjectAltNames> parse_san(std::string_view value) {
  Der v(value), seq;
  if (!v.read(tag::kSequence, &seq)) return fail("x509: invalid subject alternative names");
  SubjectAltNames out;
  while (!seq.empty()) {
    Der san;
    uint8_t t = 0;
    if (!seq.read_any(&san, &t)) return fail("x509: invalid subject alternative name");
    const std::string data(san.bytes());
    // Clearing the context-class bit gives the choice number for primitive tags, e.g. dNSName 0x82
    // gives 2. Constructed tags such as 0xA0 become 0x20 or more and fall to the default.
    switch (t ^ 0x80) {
      case 1:
        if (!is_ia5(data)) return fail("x509: SAN rfc822Name is malformed");
        out.email.push_back(data);
        break;
      case 2:
        if (!is_ia5(data)) return fail("x509: SAN dNSName is malformed");
        out.dns.push_back(data);
        break;
      case 6: {
        if (!is_ia5(data)) return fail("x509: SAN uniformResourceIdentifier is malformed");
        auto uri = parse_url(data);
        if (!uri)
          return fail("x509: cannot parse URI " + json(data).dump() + ": " + uri.error().message());
        // A URI host must also pass the DNS name check, so a host with an empty label or a
        // trailing dot refuses the certificate.
        if (!uri->host.empty() && !domain_name_valid(uri->host, false))
          return fail("x509: cannot parse URI " + json(data).dump() + ": invalid domain");
        out.uri_texts.push_back(uri->text());
        out.uris.push_back(std::move(*uri));
        break;
      }
      case 7:
        // IP entries stay as raw 4- or 16-byte strings; ip_text formats them only when written.
        if (data.size() != 4 && data.size() != 16)
          return fail("x509: cannot parse IP address of length " + std::to_string(data.size()));
        out.ip.push_back(data);
        break;
      default:
        break;
    }
  }
  return out;
}

// No addresses writes null; otherwise each is formatted by ip_text.
void write_ips(JsonOut& out, const std::vector<std::string>& ips) {
  if (ips.empty()) {
    out.null();
    return;
  }
  out.begin_array();
  for (const auto& ip : ips) out.string(ip_text(ip));
  out.end_array();
}

void write_uris(JsonOut& out, const std::vector<Url>& uris) {
  if (uris.empty()) {
    out.null();
    return;
  }
  out.begin_array();
  for (const Url& u : uris) u.write(out);
  out.end_array();
}

// --- Public keys ---------------------------------------------------------------------

std::string right_align(std::string_view bytes, int unused_bits) {
  // Shifts a BIT STRING right by its unused bits, carrying bits over from the previous byte. For
  // AB C0 with 4 unused bits the result is 0A BC. With no unused bits the bytes come back
  // unchanged.
  if (unused_bits == 0 || bytes.empty()) return std::string(bytes);
  std::string out(bytes.size(), '\0');
  const int shift = unused_bits;
  out[0] = static_cast<char>(static_cast<uint8_t>(bytes[0]) >> shift);
  for (std::size_t i = 1; i < bytes.size(); ++i) {
    out[i] = static_cast<char>(static_cast<uint8_t>(bytes[i - 1]) << (8 - shift) |
                               static_cast<uint8_t>(bytes[i]) >> shift);
  }
  return out;
}

// Curves by their OID, with their OpenSSL names and coordinate sizes.
struct Curve {
  std::initializer_list<int64_t> oid;
  const char* name;
  std::size_t size;
};
// Each curve lists its OID, its name as given to OpenSSL, and its coordinate size in bytes: 66 for
// P-521.
const Curve kCurves[] = {{{1, 3, 132, 0, 33}, "P-224", 28},
                         {{1, 2, 840, 10045, 3, 1, 7}, "P-256", 32},
                         {{1, 3, 132, 0, 34}, "P-384", 48},
                         {{1, 3, 132, 0, 35}, "P-521", 66}};

Result<std::string> rsa_public_key_json(const AlgorithmIdentifier& ai, const std::string& data) {
  // RSA key parameters must be exactly DER NULL; absent parameters fail as well.
  if (ai.params != std::string_view("\x05\x00", 2))
    return fail("x509: RSA key missing NULL parameters");
  Der d(data), seq;
  if (!d.read(tag::kSequence, &seq)) return fail("x509: invalid RSA public key");
  std::string_view n;
  int64_t e = 0;
  if (!seq.read_integer_bytes(tag::kInteger, &n)) return fail("x509: invalid RSA modulus");
  if (!seq.read_int64(&e)) return fail("x509: invalid RSA public exponent");
  const std::string n_text = decimal_text(n);
  // The modulus must be positive, and the exponent must be positive and fit in 64 bits, else
  // read_int64 has already failed.
  if (n_text[0] == '-' || n_text == "0") return fail("x509: RSA modulus is not a positive number");
  if (e <= 0) return fail("x509: RSA public exponent is not a positive number");
  JsonOut out;
  out.begin_object().key("N").number(n_text).key("E").integer(e).end_object();
  return out.take();
}

// Whether the uncompressed point lies on the curve (OpenSSL checks it).
bool is_ec_point_on_curve(const Curve& curve, const std::string& point) {
  // Builds an OpenSSL EC public key from the curve name and the encoded point, then runs the quick
  // public check. Any step that fails leaves raw null and the answer false.
  std::unique_ptr<OSSL_PARAM_BLD, void (*)(OSSL_PARAM_BLD*)> bld(OSSL_PARAM_BLD_new(),
                                                                 OSSL_PARAM_BLD_free);
  EVP_PKEY* raw = nullptr;
  if (bld) {
    OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.name, 0);
    OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                     point.size());
    std::unique_ptr<OSSL_PARAM, void (*)(OSSL_PARAM*)> p(OSSL_PARAM_BLD_to_param(bld.get()),
                                                         OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
    if (p && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1)
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, p.get());
  }
  // Owning raw here frees the built key on every return path.
  Pkey pkey = own(raw);
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> check(
      raw ? EVP_PKEY_CTX_new_from_pkey(nullptr, raw, nullptr) : nullptr, EVP_PKEY_CTX_free);
  return check && EVP_PKEY_public_check_quick(check.get()) == 1;
}

Result<std::string> ecdsa_public_key_json(const AlgorithmIdentifier& ai, const std::string& data) {
  // Parameters must start with a named-curve OID, so explicit curve parameters fail as malformed.
  Der params(ai.params);
  Oid curve_oid;
  if (!params.read_oid(&curve_oid)) return fail("x509: invalid ECDSA parameters");
  const Curve* curve = nullptr;
  for (const Curve& c : kCurves)
    if (oid_is(curve_oid, c.oid)) curve = &c;
  if (curve == nullptr) return fail("x509: unsupported elliptic curve");
  // Only the uncompressed form is taken: 0x04 then X and Y, each as long as the coordinate size,
  // e.g. 1 + 2 × 32 = 65 bytes for P-256.
  if (data.size() != 1 + 2 * curve->size || data[0] != '\x04') return fail("invalid public key");
  if (!is_ec_point_on_curve(*curve, data)) return fail("invalid public key");
  JsonOut out;
  out.begin_object().key("Curve").begin_object().end_object();
  // X and Y are written as unsigned decimals; Curve is an empty object because the curve has no
  // exported fields.
  out.key("X").number(decimal_text(std::string_view(data).substr(1, curve->size), false));
  out.key("Y").number(decimal_text(std::string_view(data).substr(1 + curve->size), false));
  out.end_object();
  return out.take();
}

Result<std::string> dsa_public_key_json(const AlgorithmIdentifier& ai, const std::string& data) {
  // The key bits hold the INTEGER y, and the algorithm parameters hold the SEQUENCE p, q, g.
  Der d(data), params(ai.params), seq;
  std::string_view y, p, q, g;
  if (!d.read_integer_bytes(tag::kInteger, &y)) return fail("x509: invalid DSA public key");
  if (!params.read(tag::kSequence, &seq) || !seq.read_integer_bytes(tag::kInteger, &p) ||
      !seq.read_integer_bytes(tag::kInteger, &q) || !seq.read_integer_bytes(tag::kInteger, &g))
    return fail("x509: invalid DSA parameters");
  // All four numbers must be positive; zero or a negative value fails.
  for (std::string_view v : {y, p, q, g}) {
    const std::string t = decimal_text(v);
    if (t[0] == '-' || t == "0") return fail("x509: zero or negative DSA parameter");
  }
  JsonOut out;
  out.begin_object().key("Parameters").begin_object();
  out.key("P").number(decimal_text(p)).key("Q").number(decimal_text(q));
  out.key("G").number(decimal_text(g)).end_object();
  out.key("Y").number(decimal_text(y)).end_object();
  return out.take();
}

// The JSON of a public key (Go's rsa, ecdsa, ed25519 and dsa records).
Result<std::string> public_key_json(const AlgorithmIdentifier& ai, std::string_view bit_bytes,
                                    int unused_bits) {
  // The key bytes are right-aligned first so each parser sees whole bytes. An unknown algorithm
  // gives the JSON literal null and no error.
  const std::string data = right_align(bit_bytes, unused_bits);
  switch (public_key_algorithm(ai.algorithm)) {
    case kRsaKey:
      return rsa_public_key_json(ai, data);
    case kEcdsaKey:
      return ecdsa_public_key_json(ai, data);
    case kEd25519Key: {
      // Ed25519 takes no parameters and exactly 32 key bytes; its JSON is those bytes as written
      // by bytes().
      if (!ai.params.empty()) return fail("x509: Ed25519 key encoded with illegal parameters");
      if (data.size() != 32) return fail("x509: wrong Ed25519 public key size");
      JsonOut out;
      out.bytes(data);
      return out.take();
    }
    case kDsaKey:
      return dsa_public_key_json(ai, data);
    default:
      return std::string("null");
  }
}

struct Spki {
  AlgorithmIdentifier algorithm;
  int key_algorithm = 0;
  // Stays "null" for an unknown algorithm, and is written as is into PublicKey.
  std::string key_json = "null";
};

Result<Spki> parse_spki(std::string_view element) {
  Der whole(element), spki, ai_seq;
  // A SubjectPublicKeyInfo is SEQUENCE {AlgorithmIdentifier, BIT STRING}; the identifier's own
  // error text is passed on as given.
  if (!whole.read(tag::kSequence, &spki)) return fail("x509: malformed spki");
  if (!spki.read(tag::kSequence, &ai_seq))
    return fail("x509: malformed public key algorithm identifier");
  Spki out;
  const char* error = nullptr;
  if (!read_algorithm_identifier(ai_seq, &out.algorithm, &error)) return fail(error);
  std::string_view bits;
  int unused = 0;
  if (!spki.read_bit_string(&bits, &unused)) return fail("x509: malformed subjectPublicKey");
  out.key_algorithm = public_key_algorithm(out.algorithm.algorithm);
  // Only known algorithms are parsed, and their failures refuse the certificate; an unknown one
  // keeps null here and is refused only by check_pkix_public_key.
  if (out.key_algorithm != kUnknownKey) {
    VLX_ASSIGN_OR_RETURN(out.key_json, public_key_json(out.algorithm, bits, unused));
  }
  return out;
}

// --- Extensions ------------------------------------------------------------------------

struct Extension {
  Oid id;
  bool critical = false;
  // A view of the extnValue OCTET STRING's contents inside the certificate bytes.
  std::string_view value;
};

// Each OID's index in this array is the number written into ExtKeyUsage, so the order must not
// change; index 0 is anyExtendedKeyUsage.
const std::initializer_list<int64_t> kExtKeyUsageOids[] = {
    {2, 5, 29, 37, 0},
    {1, 3, 6, 1, 5, 5, 7, 3, 1},
    {1, 3, 6, 1, 5, 5, 7, 3, 2},
    {1, 3, 6, 1, 5, 5, 7, 3, 3},
    {1, 3, 6, 1, 5, 5, 7, 3, 4},
    {1, 3, 6, 1, 5, 5, 7, 3, 5},
    {1, 3, 6, 1, 5, 5, 7, 3, 6},
    {1, 3, 6, 1, 5, 5, 7, 3, 7},
    {1, 3, 6, 1, 5, 5, 7, 3, 8},
    {1, 3, 6, 1, 5, 5, 7, 3, 9},
    {1, 3, 6, 1, 4, 1, 311, 10, 3, 3},
    {2, 16, 840, 1, 113730, 4, 1},
    {1, 3, 6, 1, 4, 1, 311, 2, 1, 22},
    {1, 3, 6, 1, 4, 1, 311, 61, 1, 1},
};

struct IpNet {
  // Both halves are raw bytes of equal length: 4 for IPv4 and 16 for IPv6.
  std::string ip, mask;
};

struct NameConstraints {
  std::vector<std::string> dns, email, uri;
  std::vector<IpNet> ips;
};

// A mask must be leading one bits then zeros: any number of FF bytes, at most one partial byte,
// then only 00. e.g. FF FF F0 00 passes, while FF 0F and FF 00 FF fail.
bool valid_ip_mask(std::string_view mask) {
  bool zero = false;
  for (char c : mask) {
    const auto b = static_cast<uint8_t>(c);
    if (zero) {
      if (b != 0) return false;
      continue;
    }
    switch (b) {
      case 0x00:
      case 0x80:
      case 0xc0:
      case 0xe0:
      case 0xf0:
      case 0xf8:
      case 0xfc:
      case 0xfe:
        zero = true;
        break;
      case 0xff:
        break;
      default:
        return false;
    }
  }
  return true;
}

// RFC 2821 mailbox of a name constraint: a local part and a valid domain.
bool mailbox_valid(std::string_view s) {
  // The local part runs to the last '@' and must not be empty.
  const std::size_t at = s.rfind('@');
  if (at == std::string_view::npos || at == 0) return false;
  // domain_name_valid passes an empty text, so the extra length test is what refuses a mailbox
  // ending in '@'.
  return domain_name_valid(s.substr(at + 1), false) && at + 1 < s.size();
}

Result<void> read_subtrees(Der subtrees, NameConstraints* out, bool* unhandled) {
  // Each GeneralSubtree is read only for its base name; minimum and maximum are ignored.
  while (!subtrees.empty()) {
    Der seq, value;
    uint8_t t = 0;
    if (!subtrees.read(tag::kSequence, &seq) || !seq.read_any(&value, &t))
      return fail("x509: invalid NameConstraints extension");
    const std::string v(value.bytes());
    auto quoted = [&] { return json(v).dump(); };
    // Context tags 2, 7, 1 and 6 are dNSName, iPAddress, rfc822Name and uniformResourceIdentifier.
    // Any other kind only sets *unhandled, so the extension counts as unhandled without failing.
    if (t == tag::context(2)) {
      if (!is_ia5(v))
        return fail("x509: invalid constraint value: x509: " + quoted() +
                    " cannot be encoded as an IA5String");
      if (!domain_name_valid(v, true))
        return fail("x509: failed to parse dnsName constraint " + quoted());
      out->dns.push_back(v);
    } else if (t == tag::context(7)) {
      if (v.size() != 8 && v.size() != 32)
        return fail("x509: IP constraint contained value of length " + std::to_string(v.size()));
      // The value is an address followed by a mask of the same length: 8 bytes give 4 + 4 for
      // IPv4, 32 give 16 + 16 for IPv6.
      const std::size_t half = v.size() / 2;
      if (!valid_ip_mask(std::string_view(v).substr(half)))
        return fail("x509: IP constraint contained invalid mask");
      out->ips.push_back({v.substr(0, half), v.substr(half)});
    } else if (t == tag::context(1)) {
      if (!is_ia5(v))
        return fail("x509: invalid constraint value: x509: " + quoted() +
                    " cannot be encoded as an IA5String");
      // An email constraint with an '@' must be a whole mailbox; without one it is a domain and
      // may start with a dot.
      const bool ok =
          v.find('@') != std::string::npos ? mailbox_valid(v) : domain_name_valid(v, true);
      if (!ok) return fail("x509: failed to parse rfc822Name constraint " + quoted());
      out->email.push_back(v);
    } else if (t == tag::context(6)) {
      if (!is_ia5(v))
        return fail("x509: invalid constraint value: x509: " + quoted() +
                    " cannot be encoded as an IA5String");
      if (!domain_name_valid(v, true))
        return fail("x509: failed to parse URI constraint " + quoted());
      out->uri.push_back(v);
    } else {
      *unhandled = true;
    }
  }
  return {};
}

void write_ip_nets(JsonOut& out, const std::vector<IpNet>& nets) {
  if (nets.empty()) {
    out.null();
    return;
  }
  out.begin_array();
  for (const IpNet& n : nets)
    out.begin_object().key("IP").string(ip_text(n.ip)).key("Mask").bytes(n.mask).end_object();
  out.end_array();
}

// Everything processExtensions gathers.
struct ExtensionView {
  // key_usage is a bit mask filled by read_key_usage.
  int64_t key_usage = 0;
  bool basic_constraints_valid = false, is_ca = false, max_path_len_zero = false;
  // -1 when basic constraints give no path length.
  int64_t max_path_len = 0;
  SubjectAltNames san;
  NameConstraints permitted, excluded;
  // Copied from the name constraints extension's critical flag.
  bool permitted_dns_critical = false;
  std::vector<std::string> crl_distribution_points, ocsp_server, issuing_certificate_url;
  std::optional<std::string> authority_key_id, subject_key_id;
  std::vector<int> ext_key_usage;
  std::vector<Oid> unknown_ext_key_usage;
  // Set by any extended key usage extension, even one listing no usages.
  bool has_ext_key_usage = false;
  // Set whenever a policies extension was read, even with no entries, so Policies and
  // PolicyIdentifiers are written as arrays rather than null.
  std::optional<std::vector<std::string>> policies;  // dotted texts
  std::vector<Oid> policy_identifiers;
  std::vector<std::pair<std::string, std::string>> policy_mappings;
  int64_t require_explicit_policy = 0, inhibit_policy_mapping = 0, inhibit_any_policy = 0;
  // The *_zero flags tell an explicit 0 from a value that was never given, since both leave the
  // number at 0.
  bool require_explicit_policy_zero = false, inhibit_policy_mapping_zero = false,
       inhibit_any_policy_zero = false;
  // OIDs of critical extensions that none of the readers took in full.
  std::vector<Oid> unhandled_critical;
};

// Key usage: bit i of the BIT STRING is 1 << i.
Result<void> read_key_usage(const Extension& e, ExtensionView* out) {
  Der val(e.value);
  std::string_view bits;
  int unused = 0;
  if (!val.read_bit_string(&bits, &unused)) return fail("x509: invalid key usage");
  // The bit length leaves out the unused trailing bits; at most the first nine bits count.
  const std::size_t bit_length = bits.size() * 8 - static_cast<std::size_t>(unused);
  out->key_usage = 0;
  // Bits are counted from the top of the first byte. For bits 1010 0000 with 5 unused the length
  // is 3, bits 0 and 2 are set, and key_usage is 1 | 4 = 5.
  for (std::size_t i = 0; i < 9 && i < bit_length; ++i)
    if ((static_cast<uint8_t>(bits[i / 8]) >> (7 - i % 8)) & 1) out->key_usage |= 1 << i;
  return {};
}

Result<void> read_basic_constraints(const Extension& e, ExtensionView* out) {
  Der val(e.value);
  Der seq;
  bool ca = false;
  if (!val.read(tag::kSequence, &seq)) return fail("x509: invalid basic constraints");
  // cA is an optional BOOLEAN and stays false when absent.
  if (seq.peek(tag::kBoolean) && !seq.read_boolean(&ca))
    return fail("x509: invalid basic constraints");
  int64_t mpl = -1;
  if (seq.peek(tag::kInteger)) {
    std::string_view b;
    // The path length must be non-negative and fit in 63 bits. Nine bytes are allowed only with a
    // leading zero byte, which DER needs when the top bit of the value is set.
    if (!seq.read_integer_bytes(tag::kInteger, &b) || (static_cast<uint8_t>(b[0]) & 0x80) ||
        b.size() > 9 || (b.size() == 9 && b[0] != 0))
      return fail("x509: invalid basic constraints");
    uint64_t v = 0;
    for (char c : b) v = v << 8 | static_cast<uint8_t>(c);
    if (v > static_cast<uint64_t>(INT64_MAX)) return fail("x509: invalid basic constraints");
    mpl = static_cast<int64_t>(v);
  }
  out->is_ca = ca;
  out->max_path_len = mpl;
  out->basic_constraints_valid = true;
  // An absent path length is -1, so MaxPathLenZero is true only for an explicit 0.
  out->max_path_len_zero = mpl == 0;
  return {};
}

Result<void> read_subject_alt_names(const Extension& e, ExtensionView* out, bool* unhandled) {
  VLX_ASSIGN_OR_RETURN(out->san, parse_san(e.value));
  // A SAN whose names are all of kinds not read here counts as unhandled, so a critical one is
  // listed under UnhandledCriticalExtensions.
  if (out->san.empty()) *unhandled = true;
  return {};
}

Result<void> read_name_constraints(const Extension& e, ExtensionView* out, bool* unhandled) {
  Der val(e.value);
  Der top, permitted, excluded;
  bool has_p = false, has_x = false;
  // The value must be one SEQUENCE holding only the optional [0] permitted and [1] excluded
  // subtrees, with nothing after either.
  if (!val.read(tag::kSequence, &top) || !val.empty() ||
      !top.read_optional(tag::context_constructed(0), &permitted, &has_p) ||
      !top.read_optional(tag::context_constructed(1), &excluded, &has_x) || !top.empty())
    return fail("x509: invalid NameConstraints extension");
  // Both lists absent, or both present but empty, refuses the certificate.
  if ((!has_p && !has_x) || (permitted.empty() && excluded.empty()))
    return fail("x509: empty name constraints extension");
  VLX_TRY(read_subtrees(permitted, &out->permitted, unhandled));
  VLX_TRY(read_subtrees(excluded, &out->excluded, unhandled));
  out->permitted_dns_critical = e.critical;
  return {};
}

// CRL distribution points: only the URIs of full names are kept.
Result<void> read_crl_distribution_points(const Extension& e, ExtensionView* out) {
  // Each DistributionPoint may carry a distributionPoint [0]; its reasons and CRL issuer are not
  // read.
  Der val(e.value);
  Der seq;
  if (!val.read(tag::kSequence, &seq)) return fail("x509: invalid CRL distribution points");
  while (!seq.empty()) {
    Der dp, dp_name;
    bool present = false;
    if (!seq.read(tag::kSequence, &dp) ||
        !dp.read_optional(tag::context_constructed(0), &dp_name, &present))
      return fail("x509: invalid CRL distribution point");
    // A point with no name adds nothing.
    if (!present) continue;
    // The name must be fullName [0]; nameRelativeToCRLIssuer [1] fails the read. dp_name is
    // rebound to the fullName contents.
    if (!dp_name.read(tag::context_constructed(0), &dp_name))
      return fail("x509: invalid CRL distribution point");
    // Only the URIs at the head of fullName are kept: the loop stops at the first other kind of
    // name, and URIs after it are not read.
    while (!dp_name.empty() && dp_name.peek(tag::context(6))) {
      Der uri;
      if (!dp_name.read(tag::context(6), &uri)) return fail("x509: invalid CRL distribution point");
      out->crl_distribution_points.emplace_back(uri.bytes());
    }
  }
  return {};
}

Result<void> read_authority_key_id(const Extension& e, ExtensionView* out) {
  // The extension must not be critical; a critical one refuses the certificate.
  if (e.critical) return fail("x509: authority key identifier incorrectly marked critical");
  Der val(e.value);
  Der akid;
  if (!val.read(tag::kSequence, &akid)) return fail("x509: invalid authority key identifier");
  // Cleared first so an extension without keyIdentifier [0] leaves AuthorityKeyId null.
  out->authority_key_id.reset();
  if (akid.peek(tag::context(0))) {
    Der id;
    if (!akid.read(tag::context(0), &id)) return fail("x509: invalid authority key identifier");
    out->authority_key_id = std::string(id.bytes());
  }
  return {};
}

Result<void> read_policy_constraints(const Extension& e, ExtensionView* out) {
  Der val(e.value);
  Der seq;
  if (!val.read(tag::kSequence, &seq)) return fail("x509: invalid policy constraints extension");
  // Each field is an implicitly tagged INTEGER: [0] requireExplicitPolicy, [1]
  // inhibitPolicyMapping.
  if (seq.peek(tag::context(0))) {
    if (!seq.read_int64(&out->require_explicit_policy, tag::context(0)))
      return fail("x509: invalid policy constraints extension");
    out->require_explicit_policy_zero = out->require_explicit_policy == 0;
  }
  if (seq.peek(tag::context(1))) {
    if (!seq.read_int64(&out->inhibit_policy_mapping, tag::context(1)))
      return fail("x509: invalid policy constraints extension");
    out->inhibit_policy_mapping_zero = out->inhibit_policy_mapping == 0;
  }
  return {};
}

Result<void> read_ext_key_usage(const Extension& e, ExtensionView* out) {
  Der val(e.value);
  Der seq;
  if (!val.read(tag::kSequence, &seq)) return fail("x509: invalid extended key usages");
  // Both lists are rebuilt from this extension alone, and has_ext_key_usage is set even when the
  // sequence is empty.
  out->ext_key_usage.clear();
  out->unknown_ext_key_usage.clear();
  out->has_ext_key_usage = true;
  while (!seq.empty()) {
    Oid eku;
    if (!seq.read_oid(&eku)) return fail("x509: invalid extended key usages");
    int known = -1;
    // An OID is either known, recorded by its table index, or kept whole in UnknownExtKeyUsage.
    for (std::size_t i = 0; i < std::size(kExtKeyUsageOids); ++i)
      if (oid_is(eku, kExtKeyUsageOids[i])) known = static_cast<int>(i);
    if (known >= 0) {
      out->ext_key_usage.push_back(known);
    } else {
      out->unknown_ext_key_usage.push_back(eku);
    }
  }
  return {};
}

Result<void> read_subject_key_id(const Extension& e, ExtensionView* out) {
  if (e.critical) return fail("x509: subject key identifier incorrectly marked critical");
  Der val(e.value);
  Der skid;
  if (!val.read(tag::kOctetString, &skid)) return fail("x509: invalid subject key identifier");
  out->subject_key_id = std::string(skid.bytes());
  return {};
}

Result<void> read_certificate_policies(const Extension& e, ExtensionView* out) {
  Der val(e.value);
  Der seq;
  if (!val.read(tag::kSequence, &seq)) return fail("x509: invalid certificate policies");
  std::vector<std::string> policies;
  std::set<std::string> seen;
  // Cleared first so the identifiers match only this extension.
  out->policy_identifiers.clear();
  while (!seq.empty()) {
    Der cp, oid_bytes;
    if (!seq.read(tag::kSequence, &cp) || !cp.read(tag::kOid, &oid_bytes))
      return fail("x509: invalid certificate policies");
    // Duplicates are found by the raw OID bytes, so the same policy listed twice refuses the
    // certificate. Policy qualifiers after the OID are not read.
    if (!seen.insert(std::string(oid_bytes.bytes())).second)
      return fail("x509: invalid certificate policies");
    auto text = oid_text(oid_bytes.bytes());
    if (!text) return fail("x509: invalid certificate policies");
    policies.push_back(*text);
    // The small form holds only components below 2^31.
    std::string element = std::string(1, static_cast<char>(tag::kOid)) +
                          static_cast<char>(oid_bytes.bytes().size()) +
                          std::string(oid_bytes.bytes());
    Oid small;
    // The rebuilt element uses a one-byte length, so OIDs of 128 or more content bytes are
    // skipped. So is any OID that read_oid refuses, such as one with a component of 2^31 or more;
    // its dotted text is still in Policies.
    if (oid_bytes.bytes().size() < 128 && Der(element).read_oid(&small))
      out->policy_identifiers.push_back(small);
  }
  out->policies = std::move(policies);
  return {};
}

Result<void> read_policy_mappings(const Extension& e, ExtensionView* out) {
  Der val(e.value);
  Der seq;
  if (!val.read(tag::kSequence, &seq)) return fail("x509: invalid policy mappings extension");
  while (!seq.empty()) {
    Der m, issuer, subject;
    if (!seq.read(tag::kSequence, &m) || !m.read(tag::kOid, &issuer) ||
        !m.read(tag::kOid, &subject))
      return fail("x509: invalid policy mappings extension");
    // A mapping OID that oid_text cannot render is written as an empty string, not refused.
    out->policy_mappings.emplace_back(oid_text(issuer.bytes()).value_or(""),
                                      oid_text(subject.bytes()).value_or(""));
  }
  return {};
}

Result<void> read_inhibit_any_policy(const Extension& e, ExtensionView* out) {
  Der val(e.value);
  std::string_view b;
  // The value is an INTEGER of at most 8 bytes.
  if (!val.read_integer_bytes(tag::kInteger, &b) || b.size() > 8)
    return fail("x509: invalid inhibit any policy extension");
  // The size was checked on the first read; the value itself comes from a second reader that
  // starts again at the same bytes.
  Der again(e.value);
  again.read_int64(&out->inhibit_any_policy);
  out->inhibit_any_policy_zero = out->inhibit_any_policy == 0;
  return {};
}

// Authority information access: the OCSP and issuer URIs.
Result<void> read_authority_info_access(const Extension& e, ExtensionView* out) {
  if (e.critical) return fail("x509: authority info access incorrectly marked critical");
  Der val(e.value);
  Der seq;
  if (!val.read(tag::kSequence, &seq)) return fail("x509: invalid authority info access");
  while (!seq.empty()) {
    Der aia;
    Oid method;
    if (!seq.read(tag::kSequence, &aia) || !aia.read_oid(&method))
      return fail("x509: invalid authority info access");
    // Only URI locations are kept; an AccessDescription with any other kind of location is
    // skipped.
    if (!aia.peek(tag::context(6))) continue;
    Der uri;
    if (!aia.read(tag::context(6), &uri)) return fail("x509: invalid authority info access");
    // id-ad-ocsp (…48.1) URIs go to OCSPServer and id-ad-caIssuers (…48.2) URIs to
    // IssuingCertificateURL; other methods are ignored.
    if (oid_is(method, {1, 3, 6, 1, 5, 5, 7, 48, 1})) out->ocsp_server.emplace_back(uri.bytes());
    if (oid_is(method, {1, 3, 6, 1, 5, 5, 7, 48, 2}))
      out->issuing_certificate_url.emplace_back(uri.bytes());
  }
  return {};
}

// One extension of the 2.5.29 arc, by its last component; the ones not read
// here count as unhandled.
Result<void> read_standard_extension(const Extension& e, ExtensionView* out, bool* unhandled) {
  switch (e.id[3]) {
    case 15:
      return read_key_usage(e, out);
    case 19:
      return read_basic_constraints(e, out);
    case 17:
      return read_subject_alt_names(e, out, unhandled);
    case 30:
      return read_name_constraints(e, out, unhandled);
    case 31:
      return read_crl_distribution_points(e, out);
    case 35:
      return read_authority_key_id(e, out);
    case 36:
      return read_policy_constraints(e, out);
    case 37:
      return read_ext_key_usage(e, out);
    case 14:
      return read_subject_key_id(e, out);
    case 32:
      return read_certificate_policies(e, out);
    case 33:
      return read_policy_mappings(e, out);
    case 54:
      return read_inhibit_any_policy(e, out);
    default:
      *unhandled = true;
      return {};
  }
}

Result<void> process_extensions(const std::vector<Extension>& exts, ExtensionView* out) {
  for (const Extension& e : exts) {
    // An extension is handled when a reader takes it in full. Readers may still set the flag for
    // contents they skip, as with SAN and name constraints.
    bool unhandled = false;
    if (e.id.size() == 4 && e.id[0] == 2 && e.id[1] == 5 && e.id[2] == 29) {
      VLX_TRY(read_standard_extension(e, out, &unhandled));
    } else if (oid_is(e.id, {1, 3, 6, 1, 5, 5, 7, 1, 1})) {
      VLX_TRY(read_authority_info_access(e, out));
    } else {
      unhandled = true;
    }
    // Only critical extensions are recorded; non-critical unhandled ones are simply skipped.
    if (e.critical && unhandled) out->unhandled_critical.push_back(e.id);
  }
  return {};
}

void write_oids(JsonOut& out, const std::vector<Oid>& oids) {
  if (oids.empty()) {
    out.null();
    return;
  }
  out.begin_array();
  for (const Oid& o : oids) out.oid(o);
  out.end_array();
}

void write_extensions(JsonOut& out, const std::vector<Extension>& exts) {
  // No extensions writes null; otherwise each is written with its raw value bytes.
  if (exts.empty()) {
    out.null();
    return;
  }
  out.begin_array();
  for (const Extension& e : exts) {
    out.begin_object().key("Id").oid(e.id).key("Critical").boolean(e.critical);
    out.key("Value").bytes(e.value).end_object();
  }
  out.end_array();
}

std::string oid_dotted(const Oid& oid) {
  std::string s;
  for (int64_t c : oid) {
    if (!s.empty()) s += '.';
    s += std::to_string(c);
  }
  return s;
}

Result<Extension> parse_extension(Der der) {
  Extension ext;
  // Extension ::= SEQUENCE {extnID, critical BOOLEAN DEFAULT FALSE, extnValue OCTET STRING}.
  if (!der.read_oid(&ext.id)) return fail("x509: malformed extension OID field");
  if (der.peek(tag::kBoolean) && !der.read_boolean(&ext.critical))
    return fail("x509: malformed extension critical field");
  Der value;
  if (!der.read(tag::kOctetString, &value)) return fail("x509: malformed extension value field");
  // The value keeps only the OCTET STRING's contents, as a view into the certificate bytes.
  ext.value = value.bytes();
  return ext;
}

void write_optional_bytes(JsonOut& out, const std::optional<std::string>& b) {
  if (b) {
    out.bytes(*b);
  } else {
    out.null();
  }
}

// The parts of one certificate as read, before they are shaped for the policy.
struct CertificateParts {
  // Views into the input DER; the parts must not outlive it. raw, tbs_raw, issuer_raw, subject_raw
  // and spki_raw each include tag and length.
  std::string_view raw, tbs_raw, issuer_raw, subject_raw, spki_raw, serial, sig_bits;
  int sig_unused = 0;
  int64_t version = 0;  // 1 to 3
  AlgorithmIdentifier sig_ai;
  Name issuer, subject;
  // times[0] is notBefore and times[1] notAfter, in the order read_validity reads them.
  Time times[2];  // not before, not after
  Spki spki;
  std::vector<Extension> exts;
  ExtensionView view;
};

// The version is stored as 0 to 2 and defaults to 0; the result is 1 to 3.
Result<int64_t> read_version(Der& tbs) {
  // The version is an explicit [0] INTEGER; when it is absent the certificate is version 1.
  int64_t version = 0;
  if (tbs.peek(tag::context_constructed(0))) {
    Der v;
    if (!tbs.read(tag::context_constructed(0), &v) || !v.read_int64(&version) || !v.empty())
      return fail("x509: malformed version");
  }
  if (version < 0) return fail("x509: malformed version");
  // Stored 0 to 2 becomes 1 to 3: stored 2 gives 3, while stored 3 gives 4 and fails as invalid.
  ++version;
  if (version > 3) return fail("x509: invalid version");
  return version;
}

// The signature algorithm named inside the signed part must be the one named
// beside the signature.
Result<AlgorithmIdentifier> read_signature_algorithm(Der& tbs, Der& cert_seq) {
  // Reads the tbs signature field and the outer signatureAlgorithm in one step, so cert_seq must
  // already be past the TBS element.
  Der sig_ai_seq, outer_ai_seq;
  if (!tbs.read(tag::kSequence, &sig_ai_seq))
    return fail("x509: malformed signature algorithm identifier");
  if (!cert_seq.read(tag::kSequence, &outer_ai_seq))
    return fail("x509: malformed algorithm identifier");
  // The two identifiers are compared byte for byte, so the same algorithm encoded differently
  // still fails.
  if (outer_ai_seq.bytes() != sig_ai_seq.bytes())
    return fail("x509: inner and outer signature algorithm identifiers don't match");
  AlgorithmIdentifier sig_ai;
  const char* ai_error = nullptr;
  if (!read_algorithm_identifier(sig_ai_seq, &sig_ai, &ai_error)) return fail(ai_error);
  return sig_ai;
}

Result<void> read_validity(Der& tbs, Time (&times)[2]) {
  Der validity;
  if (!tbs.read(tag::kSequence, &validity)) return fail("x509: malformed validity");
  // Both times are read in order, each as UTCTime or GeneralizedTime.
  for (Time& t : times) {
    if (validity.peek(tag::kUtcTime)) {
      if (!validity.read_utc_time(&t)) return fail("x509: malformed UTCTime");
    } else if (validity.peek(tag::kGeneralizedTime)) {
      if (!validity.read_generalized_time(&t)) return fail("x509: malformed GeneralizedTime");
    } else {
      return fail("x509: unsupported time format");
    }
  }
  return {};
}

// The unique IDs (version 2 on) and the extensions (version 3), which are
// then read into the view.
Result<void> read_extensions(Der& tbs, CertificateParts* parts) {
  // Version 1 has neither unique IDs nor extensions, so anything left in tbs is not read.
  if (parts->version <= 1) return {};
  // The unique IDs are skipped whenever present, not kept.
  if (!tbs.skip_optional(tag::context(1))) return fail("x509: malformed issuerUniqueID");
  if (!tbs.skip_optional(tag::context(2))) return fail("x509: malformed subjectUniqueID");
  // Only version 3 carries extensions.
  if (parts->version != 3) return {};
  Der ext_wrap;
  bool present = false;
  if (!tbs.read_optional(tag::context_constructed(3), &ext_wrap, &present))
    return fail("x509: malformed extensions");
  if (!present) return {};
  Der seq;
  if (!ext_wrap.read(tag::kSequence, &seq)) return fail("x509: malformed extensions");
  // Duplicates are found by dotted OID text; a repeated OID refuses the certificate with that
  // text.
  std::set<std::string> seen;
  while (!seq.empty()) {
    Der one;
    if (!seq.read(tag::kSequence, &one)) return fail("x509: malformed extension");
    VLX_ASSIGN_OR_RETURN(Extension ext, parse_extension(one));
    const std::string id = oid_dotted(ext.id);
    if (!seen.insert(id).second)
      return fail("x509: certificate contains duplicate extension with OID \"" + id + "\"");
    parts->exts.push_back(ext);
  }
  // The extensions are interpreted only after all were read and checked for duplicates.
  return process_extensions(parts->exts, &parts->view);
}

// The TBS certificate's fields, in their order.
Result<void> read_tbs_certificate(Der& tbs, Der& cert_seq, CertificateParts* p) {
  // The fields are read in TBSCertificate order from one reader, so each step starts where the
  // last one stopped.
  VLX_ASSIGN_OR_RETURN(p->version, read_version(tbs));
  if (!tbs.read_integer_bytes(tag::kInteger, &p->serial))
    return fail("x509: malformed serial number");
  // The serial's sign bit is the top bit of its first content byte.
  if (static_cast<uint8_t>(p->serial[0]) & 0x80) return fail("x509: negative serial number");
  VLX_ASSIGN_OR_RETURN(p->sig_ai, read_signature_algorithm(tbs, cert_seq));
  // issuer_raw keeps the whole element for RawIssuer, and parse_name reads it again from those
  // bytes.
  if (!tbs.read_element(tag::kSequence, &p->issuer_raw)) return fail("x509: malformed issuer");
  VLX_ASSIGN_OR_RETURN(p->issuer, parse_name(p->issuer_raw));
  VLX_TRY(read_validity(tbs, p->times));
  if (!tbs.read_element(tag::kSequence, &p->subject_raw)) return fail("x509: malformed issuer");
  VLX_ASSIGN_OR_RETURN(p->subject, parse_name(p->subject_raw));
  if (!tbs.read_element(tag::kSequence, &p->spki_raw)) return fail("x509: malformed spki");
  VLX_ASSIGN_OR_RETURN(p->spki, parse_spki(p->spki_raw));
  // read_extensions decides from p->version, set above, whether unique IDs and extensions are
  // present.
  return read_extensions(tbs, p);
}

// The facts chain verification and key pairing use.
Certificate certificate_facts(const CertificateParts& p) {
  // Copies out only what chain checks and key pairing use. Raw bytes are copied into the
  // Certificate, which therefore does not depend on the input buffer.
  const ExtensionView& view = p.view;
  Certificate c;
  c.der = std::string(p.raw);
  c.spki = std::string(p.spki_raw);
  c.public_key_algorithm = p.spki.key_algorithm;
  c.is_ca = view.is_ca;
  c.basic_constraints_valid = view.basic_constraints_valid;
  // Unknown or unacceptable signature algorithms give 0 here rather than failing the parse.
  c.signature_algorithm = signature_algorithm(p.sig_ai);
  c.ext_key_usage = view.ext_key_usage;
  // An extension that names no usage restricts nothing.
  c.has_ext_key_usage = !view.ext_key_usage.empty() || !view.unknown_ext_key_usage.empty();
  c.dns_names = view.san.dns;
  c.ip_addresses = view.san.ip;
  c.uris = view.san.uri_texts;
  c.not_before = p.times[0].unix_seconds();
  c.not_after = p.times[1].unix_seconds();
  return c;
}

// Raw through KeyUsage: the encodings and the fields read outside extensions.
void write_certificate_body(JsonOut& out, const CertificateParts& p, int signature_algorithm) {
  // Members follow x509.Certificate's order from Raw to KeyUsage, and the JSON depends on that
  // order.
  out.key("Raw").bytes(p.raw);
  out.key("RawTBSCertificate").bytes(p.tbs_raw);
  out.key("RawSubjectPublicKeyInfo").bytes(p.spki_raw);
  out.key("RawSubject").bytes(p.subject_raw);
  out.key("RawIssuer").bytes(p.issuer_raw);
  // The signature BIT STRING is right-aligned before it is written, as the public key bits are.
  out.key("Signature").bytes(right_align(p.sig_bits, p.sig_unused));
  out.key("SignatureAlgorithm").integer(signature_algorithm);
  out.key("PublicKeyAlgorithm").integer(p.spki.key_algorithm);
  out.key("PublicKey").raw(p.spki.key_json);
  out.key("Version").integer(p.version);
  // The serial is written as a JSON number in decimal, however many digits it has.
  out.key("SerialNumber").number(decimal_text(p.serial));
  out.key("Issuer");
  p.issuer.write(out);
  out.key("Subject");
  p.subject.write(out);
  out.key("NotBefore").string(p.times[0].rfc3339());
  out.key("NotAfter").string(p.times[1].rfc3339());
  out.key("KeyUsage").integer(p.view.key_usage);
}

// Extensions through IssuingCertificateURL: the raw extensions, key usages,
// basic constraints, key identifiers and authority access.
void write_extension_fields(JsonOut& out, const std::vector<Extension>& exts,
                            const ExtensionView& view) {
  // Members continue from Extensions to IssuingCertificateURL; ExtraExtensions is always null.
  out.key("Extensions");
  write_extensions(out, exts);
  out.key("ExtraExtensions").null();
  out.key("UnhandledCriticalExtensions");
  write_oids(out, view.unhandled_critical);
  out.key("ExtKeyUsage");
  // No known extended usages writes null, even when the extension was present.
  if (view.ext_key_usage.empty()) {
    out.null();
  } else {
    out.begin_array();
    for (int u : view.ext_key_usage) out.integer(u);
    out.end_array();
  }
  out.key("UnknownExtKeyUsage");
  write_oids(out, view.unknown_ext_key_usage);
  out.key("BasicConstraintsValid").boolean(view.basic_constraints_valid);
  out.key("IsCA").boolean(view.is_ca);
  // MaxPathLen is 0 both when basic constraints are absent and when pathLen is 0; MaxPathLenZero
  // tells them apart.
  out.key("MaxPathLen").integer(view.max_path_len);
  out.key("MaxPathLenZero").boolean(view.max_path_len_zero);
  out.key("SubjectKeyId");
  write_optional_bytes(out, view.subject_key_id);
  out.key("AuthorityKeyId");
  write_optional_bytes(out, view.authority_key_id);
  out.key("OCSPServer").strings(view.ocsp_server);
  out.key("IssuingCertificateURL").strings(view.issuing_certificate_url);
}

// DNSNames through CRLDistributionPoints: alternative names, name
// constraints and CRL locations.
void write_name_fields(JsonOut& out, const ExtensionView& view) {
  // Empty lists in this group are written as null, as strings(), write_ips, write_uris and
  // write_ip_nets all do.
  out.key("DNSNames").strings(view.san.dns);
  out.key("EmailAddresses").strings(view.san.email);
  out.key("IPAddresses");
  write_ips(out, view.san.ip);
  out.key("URIs");
  write_uris(out, view.san.uris);
  out.key("PermittedDNSDomainsCritical").boolean(view.permitted_dns_critical);
  out.key("PermittedDNSDomains").strings(view.permitted.dns);
  out.key("ExcludedDNSDomains").strings(view.excluded.dns);
  out.key("PermittedIPRanges");
  write_ip_nets(out, view.permitted.ips);
  out.key("ExcludedIPRanges");
  write_ip_nets(out, view.excluded.ips);
  out.key("PermittedEmailAddresses").strings(view.permitted.email);
  out.key("ExcludedEmailAddresses").strings(view.excluded.email);
  out.key("PermittedURIDomains").strings(view.permitted.uri);
  out.key("ExcludedURIDomains").strings(view.excluded.uri);
  out.key("CRLDistributionPoints").strings(view.crl_distribution_points);
}

// PolicyIdentifiers through PolicyMappings.
void write_policy_fields(JsonOut& out, const ExtensionView& view) {
  // Both policy lists are null only when no policies extension was read; an extension with no
  // entries writes two empty arrays.
  out.key("PolicyIdentifiers");
  if (!view.policies) {
    out.null();
  } else {
    out.begin_array();
    for (const Oid& o : view.policy_identifiers) out.oid(o);
    out.end_array();
  }
  out.key("Policies");
  if (!view.policies) {
    out.null();
  } else {
    out.strings(*view.policies);
  }
  out.key("InhibitAnyPolicy").integer(view.inhibit_any_policy);
  out.key("InhibitAnyPolicyZero").boolean(view.inhibit_any_policy_zero);
  out.key("InhibitPolicyMapping").integer(view.inhibit_policy_mapping);
  out.key("InhibitPolicyMappingZero").boolean(view.inhibit_policy_mapping_zero);
  out.key("RequireExplicitPolicy").integer(view.require_explicit_policy);
  out.key("RequireExplicitPolicyZero").boolean(view.require_explicit_policy_zero);
  out.key("PolicyMappings");
  if (view.policy_mappings.empty()) {
    out.null();
  } else {
    out.begin_array();
    // Each mapping is written as {IssuerDomainPolicy, SubjectDomainPolicy} in the order the
    // extension lists them.
    for (const auto& [issuer_policy, subject_policy] : view.policy_mappings) {
      out.begin_object().key("IssuerDomainPolicy").string(issuer_policy);
      out.key("SubjectDomainPolicy").string(subject_policy).end_object();
    }
    out.end_array();
  }
}

}  // namespace

// --- Certificates ----------------------------------------------------------------------------

Result<Certificate> parse_certificate(std::string_view der, std::size_t* consumed) {
  // Parses the first certificate in der and reports its full encoded size in *consumed, so callers
  // can step through concatenated certificates. The parts keep views into der.
  CertificateParts parts;
  Der input(der);
  // consumed is set before the inner parse, so it is the element's size even though the rest may
  // still fail.
  if (!input.read_element(tag::kSequence, &parts.raw)) return fail("x509: malformed certificate");
  *consumed = parts.raw.size();
  Der cert_seq;
  // The certificate's SEQUENCE holds the TBS element, the outer algorithm and the signature;
  // cert_seq walks them in that order.
  if (!Der(parts.raw).read(tag::kSequence, &cert_seq)) return fail("x509: malformed certificate");
  if (!cert_seq.read_element(tag::kSequence, &parts.tbs_raw))
    return fail("x509: malformed tbs certificate");
  Der tbs;
  if (!Der(parts.tbs_raw).read(tag::kSequence, &tbs))
    return fail("x509: malformed tbs certificate");
  // The TBS parse takes cert_seq too, because the inner and outer algorithm identifiers are read
  // together.
  VLX_TRY(read_tbs_certificate(tbs, cert_seq, &parts));
  if (!cert_seq.read_bit_string(&parts.sig_bits, &parts.sig_unused))
    return fail("x509: malformed signature");

  // certificate_facts needs the signature algorithm number, which is then written into the JSON as
  // well.
  Certificate c = certificate_facts(parts);
  JsonOut out;
  // The four writers together fill one object; their order fixes the member order.
  out.begin_object();
  write_certificate_body(out, parts, c.signature_algorithm);
  write_extension_fields(out, parts.exts, parts.view);
  write_name_fields(out, parts.view);
  write_policy_fields(out, parts.view);
  out.end_object();
  c.json = out.take();
  return c;
}

Result<void> check_pkix_public_key(std::string_view der) {
  // The input must be exactly one SEQUENCE with nothing after it.
  Der input(der);
  std::string_view element;
  if (!input.read_element(tag::kSequence, &element))
    return fail("asn1: structure error: malformed public key");
  if (!input.empty()) return fail("x509: trailing data after ASN.1 of public-key");
  VLX_ASSIGN_OR_RETURN(Spki spki, parse_spki(element));
  // Known algorithms pass once their key parsed inside parse_spki, whose errors are passed on as
  // they are.
  if (spki.key_algorithm != kUnknownKey) return {};
  if (oid_is(spki.algorithm.algorithm, {1, 3, 101, 110})) {  // X25519
    if (!spki.algorithm.params.empty())
      return fail("x509: X25519 key encoded with illegal parameters");
    return {};
  }
  return fail("x509: unknown public key algorithm");
}

std::string certificate_json_with_uri_strings(const Certificate& cert) {
  // cert.uris is empty when there are no URIs, which strings() writes as null.
  JsonOut uris;
  uris.strings(cert.uris);
  std::string json = cert.json;
  // cert.json always ends with the object's closing brace, so dropping it lets one more member be
  // appended before closing again.
  json.pop_back();  // the closing brace
  return json + ",\"URIStrings\":" + uris.take() + "}";
}

Result<std::vector<Certificate>> parse_certificates_der(std::string_view der) {
  std::vector<Certificate> certs;
  // An empty input gives an empty list; otherwise certificates are read one after another until
  // the bytes run out.
  while (!der.empty()) {
    // A work::step failure ends parsing and is returned in place of the certificates.
    VLX_TRY(work::step(work::kClockStride));
    std::size_t consumed = 0;
    VLX_ASSIGN_OR_RETURN(Certificate c, parse_certificate(der, &consumed));
    certs.push_back(std::move(c));
    // Moves past exactly the certificate just read; any trailing bytes that do not read as a
    // certificate fail.
    der.remove_prefix(consumed);
  }
  return certs;
}

// --- Certificate requests ------------------------------------------------------------

namespace {

// A value read as Go's encoding/asn1 reads into an untyped field: texts,
// integers of at most 64 bits, booleans, bit strings, object identifiers,
// times and byte strings; any other value (constructed ones among them) is
// null. Malformed values of the known kinds fail.
Result<std::string> any_value_json(uint8_t t, std::string_view element) {
  // d re-reads the element with the reader for its tag, while v holds the element's contents.
  Der d(element), contents;
  // The contents come from a separate reader so d still starts at the element.
  const std::string_view v = [&] {
    Der copy(element);
    uint8_t unused = 0;
    copy.read_any(&contents, &unused);
    return contents.bytes();
  }();
  JsonOut out;
  switch (t) {
    case tag::kBoolean: {
      bool b = false;
      if (!d.read_boolean(&b)) return fail("asn1: syntax error: invalid boolean");
      return out.boolean(b).take();
    }
    case tag::kPrintableString:
    case tag::kNumericString:
    case tag::kIa5String:
    case tag::kUtf8String: {
      VLX_ASSIGN_OR_RETURN(std::string text, asn1_string(t, v));
      return out.string(text).take();
    }
    // T61String bytes are written as they are; quote() replaces any invalid UTF-8 with U+FFFD.
    case tag::kT61String:
      return out.string(v).take();
    // Unlike asn1_string, surrogate pairs are joined and lone surrogates become U+FFFD. For D83D
    // DE00, cp = 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
    case tag::kBmpString: {
      if (v.size() % 2 != 0) return fail("pkcs12: odd-length BMP string");
      std::u16string units;
      std::string_view b = v;
      if (b.size() >= 2 && b[b.size() - 1] == 0 && b[b.size() - 2] == 0) b.remove_suffix(2);
      std::string text;
      for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
        uint32_t cp =
            static_cast<uint32_t>(static_cast<uint8_t>(b[i])) << 8 | static_cast<uint8_t>(b[i + 1]);
        // A high surrogate is joined only with a low surrogate right after it; otherwise it falls
        // to the U+FFFD replacement below.
        if (cp >= 0xd800 && cp <= 0xdbff && i + 3 < b.size()) {
          const uint32_t lo = static_cast<uint32_t>(static_cast<uint8_t>(b[i + 2])) << 8 |
                              static_cast<uint8_t>(b[i + 3]);
          if (lo >= 0xdc00 && lo <= 0xdfff) {
            cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
            i += 2;
          }
        }
        if (cp >= 0xd800 && cp <= 0xdfff) cp = 0xfffd;
        append_utf8(text, cp);
      }
      return out.string(text).take();
    }
    case tag::kInteger: {
      int64_t i = 0;
      // INTEGERs that do not fit in 64 bits fail rather than being written as text.
      if (!d.read_int64(&i)) return fail("asn1: structure error: integer too large");
      return out.integer(i).take();
    }
    case tag::kBitString: {
      std::string_view bits;
      int unused = 0;
      if (!d.read_bit_string(&bits, &unused))
        return fail("asn1: syntax error: invalid padding bits in BIT STRING");
      out.begin_object().key("Bytes").bytes(bits);
      // BitLength is the bit count of the string: two bytes with 3 unused bits give 13.
      out.key("BitLength").integer(static_cast<int64_t>(bits.size() * 8) - unused);
      return out.end_object().take();
    }
    case tag::kOid: {
      Oid oid;
      if (!d.read_oid(&oid)) return fail("asn1: syntax error: invalid object identifier");
      return out.oid(oid).take();
    }
    case tag::kUtcTime:
    case tag::kGeneralizedTime: {
      Time time;
      if (!(t == tag::kUtcTime ? d.read_utc_time(&time) : d.read_generalized_time(&time)))
        return fail("asn1: syntax error: invalid time");
      return out.string(time.rfc3339()).take();
    }
    case tag::kOctetString:
      // OCTET STRING contents are written with bytes().
      return out.bytes(v).take();
    default:
      // Any other tag, constructed ones such as SEQUENCE included, is written as JSON null.
      return std::string("null");
  }
}

// A SEQUENCE OF SEQUENCE { OID, value }, as Go reads []AttributeTypeAndValue
// (elements after the value are allowed).
Result<std::string> atv_list_json(Der list) {
  // Reads a whole list into one JSON array; any malformed entry fails the whole list.
  JsonOut out;
  out.begin_array();
  while (!list.empty()) {
    Der atv;
    if (!list.read(tag::kSequence, &atv)) return fail("asn1: structure error");
    Oid type;
    std::string_view value;
    uint8_t t = 0;
    // The value may be of any type; any elements after it in the same SEQUENCE are left unread.
    if (!atv.read_oid(&type) || !atv.read_any_element(&value, &t))
      return fail("asn1: structure error");
    VLX_ASSIGN_OR_RETURN(std::string value_json, any_value_json(t, value));
    out.begin_object().key("Type").oid(type).key("Value").raw(value_json).end_object();
  }
  out.end_array();
  return out.take();
}

// Go's Attributes: every attribute that reads as SEQUENCE { OID, SET OF
// SEQUENCE OF AttributeTypeAndValue }; the others are left out.
std::string attributes_json(Der attrs) {
  // Attributes that do not have the expected shape are dropped without error; the rest are kept in
  // order.
  JsonOut out;
  std::vector<std::string> kept;
  while (!attrs.empty()) {
    std::string_view element;
    uint8_t t = 0;
    // An element that cannot be read at all ends the scan, and whatever was kept so far is
    // written.
    if (!attrs.read_any_element(&element, &t)) break;
    Der attr, set;
    Oid type;
    // Only attributes shaped as SEQUENCE {OID, SET ...} are considered.
    if (!Der(element).read(tag::kSequence, &attr) || !attr.read_oid(&type) ||
        !attr.read(tag::kSet, &set))
      continue;
    JsonOut one;
    one.begin_object().key("Type").oid(type).key("Value").begin_array();
    bool ok = true;
    // Each SEQUENCE in the SET becomes one array inside Value.
    while (ok && !set.empty()) {
      Der list;
      auto items = set.read(tag::kSequence, &list) ? atv_list_json(list)
                                                   : Result<std::string>(fail("structure"));
      if (!items) {
        ok = false;
      } else {
        one.raw(*items);
      }
    }
    // One list that does not read drops the whole attribute, not just that list.
    if (!ok) continue;
    one.end_array().end_object();
    kept.push_back(one.take());
  }
  // No kept attributes gives the JSON literal null.
  if (kept.empty()) return "null";
  std::string s = "[";
  for (std::size_t i = 0; i < kept.size(); ++i) s += (i ? "," : "") + kept[i];
  return s + "]";
}

// The extensions a request asks for (PKCS #9 extensionRequest).
Result<std::vector<Extension>> requested_extensions(Der attrs) {
  // Collects extensions from every extensionRequest attribute, in order; one duplicate OID across
  // them all fails the request.
  std::vector<Extension> out;
  std::set<std::string> seen;
  while (!attrs.empty()) {
    std::string_view element;
    uint8_t t = 0;
    if (!attrs.read_any_element(&element, &t)) break;
    Der attr, values;
    Oid id;
    // An attribute that does not read as SEQUENCE {OID, non-empty SET} is skipped, whatever its
    // OID.
    if (!Der(element).read(tag::kSequence, &attr) || !attr.read_oid(&id) ||
        !attr.read(tag::kSet, &values) || values.empty())
      continue;  // attributes that do not read are left alone
    // Only PKCS #9 extensionRequest, 1.2.840.113549.1.9.14, is read.
    if (!oid_is(id, {1, 2, 840, 113549, 1, 9, 14})) continue;
    Der list;
    // Only the first value of the SET is read as the extension list.
    if (!values.read(tag::kSequence, &list)) return fail("asn1: structure error: tags don't match");
    while (!list.empty()) {
      Der one;
      Extension ext;
      Der value;
      if (!list.read(tag::kSequence, &one) || !one.read_oid(&ext.id) ||
          (one.peek(tag::kBoolean) && !one.read_boolean(&ext.critical)) ||
          !one.read(tag::kOctetString, &value))
        return fail("asn1: structure error: malformed extension");
      ext.value = value.bytes();
      // Duplicates are found by dotted OID text.
      if (!seen.insert(oid_dotted(ext.id)).second)
        return fail("x509: certificate request contains duplicate requested extensions");
      out.push_back(ext);
    }
  }
  return out;
}

// A name read as Go's encoding/asn1 reads an RDNSequence: values of any
// kind, names filled from the texts.
Result<Name> parse_request_name(std::string_view element) {
  // Same walk as parse_name, except that values of any type are accepted through any_value_json.
  Der raw(element), seq;
  if (!raw.read(tag::kSequence, &seq)) return fail("asn1: structure error: tags don't match");
  Name name;
  while (!seq.empty()) {
    Der set;
    if (!seq.read(tag::kSet, &set)) return fail("asn1: structure error: tags don't match");
    while (!set.empty()) {
      Der atv;
      AttributeTypeAndValue a;
      std::string_view value;
      uint8_t t = 0;
      if (!set.read(tag::kSequence, &atv) || !atv.read_oid(&a.type) ||
          !atv.read_any_element(&value, &t))
        return fail("asn1: structure error: tags don't match");
      VLX_ASSIGN_OR_RETURN(a.value_json, any_value_json(t, value));
      // Only values whose JSON is a string, i.e. starts with a quote, are parsed back into text,
      // so Name::add can fill its named fields from them.
      if (!a.value_json.empty() && a.value_json[0] == '"') a.text = json::parse(a.value_json);
      name.add(std::move(a));
    }
  }
  return name;
}

}  // namespace

Result<std::string> certificate_request_json(std::string_view der) {
  // Most structural failures in a request share this one message.
  const char* kMalformed = "asn1: structure error: malformed certificate request";
  Der input(der);
  std::string_view raw;
  if (!input.read_element(tag::kSequence, &raw)) return fail(kMalformed);
  // Nothing may follow the request's SEQUENCE.
  if (!input.empty()) return fail("asn1: syntax error: trailing data");
  Der csr, tbs, ai_seq, attrs;
  std::string_view tbs_raw, subject_raw, spki_raw, sig_bits;
  int64_t version = 0;
  uint8_t t = 0;
  int sig_unused = 0;
  // CertificationRequestInfo is read as version, subject (any element), SubjectPublicKeyInfo and
  // the [0] attributes, in that order, and the attributes are required. The signature algorithm
  // and signature BIT STRING follow.
  if (!Der(raw).read(tag::kSequence, &csr) || !csr.read_element(tag::kSequence, &tbs_raw) ||
      !Der(tbs_raw).read(tag::kSequence, &tbs) || !tbs.read_int64(&version) ||
      !tbs.read_any_element(&subject_raw, &t) || !tbs.read_element(tag::kSequence, &spki_raw) ||
      !tbs.read(tag::context_constructed(0), &attrs) || !csr.read(tag::kSequence, &ai_seq) ||
      !csr.read_bit_string(&sig_bits, &sig_unused))
    return fail(kMalformed);
  AlgorithmIdentifier sig_ai;
  // Unlike a certificate, a request has only the outer algorithm identifier; there is no inner
  // copy to compare.
  if (!read_algorithm_identifier(ai_seq, &sig_ai)) return fail(kMalformed);
  VLX_ASSIGN_OR_RETURN(Spki spki, parse_spki(spki_raw));
  VLX_ASSIGN_OR_RETURN(Name subject, parse_request_name(subject_raw));
  VLX_ASSIGN_OR_RETURN(std::vector<Extension> exts, requested_extensions(attrs));
  SubjectAltNames san;
  // Duplicate extension OIDs were already refused, so at most one SAN extension is parsed here.
  for (const Extension& e : exts) {
    if (oid_is(e.id, {2, 5, 29, 17})) {
      VLX_ASSIGN_OR_RETURN(san, parse_san(e.value));
    }
  }

  JsonOut out;
  out.begin_object();
  // Members follow x509.CertificateRequest's order, and the SAN lists come from the requested
  // extensions.
  out.key("Raw").bytes(raw);
  out.key("RawTBSCertificateRequest").bytes(tbs_raw);
  out.key("RawSubjectPublicKeyInfo").bytes(spki_raw);
  out.key("RawSubject").bytes(subject_raw);
  out.key("Version").integer(version);
  out.key("Signature").bytes(right_align(sig_bits, sig_unused));
  out.key("SignatureAlgorithm").integer(signature_algorithm(sig_ai));
  out.key("PublicKeyAlgorithm").integer(spki.key_algorithm);
  out.key("PublicKey").raw(spki.key_json);
  out.key("Subject");
  subject.write(out);
  // attributes_json reads the attributes again from the start, because attrs was copied by value
  // into requested_extensions.
  out.key("Attributes").raw(attributes_json(attrs));
  out.key("Extensions");
  write_extensions(out, exts);
  out.key("ExtraExtensions").null();
  out.key("DNSNames").strings(san.dns);
  out.key("EmailAddresses").strings(san.email);
  out.key("IPAddresses");
  write_ips(out, san.ip);
  out.key("URIs");
  write_uris(out, san.uris);
  out.end_object();
  return out.take();
}

// --- Private keys ----------------------------------------------------------------------

namespace {

// Deleter so a unique_ptr can own an OpenSSL decoder context.
struct DecoderFree {
  void operator()(OSSL_DECODER_CTX* p) const { OSSL_DECODER_CTX_free(p); }
};

// One key of `structure` ("type-specific" or "PrivateKeyInfo") and `type`
// (or any type when null) that takes all of `der`.
Pkey decode_private(std::string_view der, const char* structure, const char* type) {
  // Decodes a key pair from DER in the given structure. A null type accepts any key type. The
  // result is null on any failure, including bytes left over after the key.
  EVP_PKEY* pkey = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> ctx(OSSL_DECODER_CTX_new_for_pkey(
      &pkey, "DER", structure, type, EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!ctx) return nullptr;
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  std::size_t len = der.size();
  // pkey may hold a partial key even when decoding fails, so it is freed here.
  if (OSSL_DECODER_from_data(ctx.get(), &data, &len) != 1 || pkey == nullptr) {
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  Pkey owned = own(pkey);
  // owned frees the decoded key when leftover bytes make the input unacceptable.
  if (len != 0) return nullptr;  // bytes after the key
  return owned;
}

// Returns the parameter as minimal big-endian bytes, or an empty string when the key has no such
// parameter.
std::string bn_bytes(EVP_PKEY* pkey, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) return {};
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  // BN_clear_free wipes the number's memory before freeing it, since these may be private values.
  BN_clear_free(bn);
  return out;
}

// Left-pads with zero bytes to size, e.g. 31 bytes become 32 for P-256; longer inputs come back
// unchanged.
std::string padded(std::string b, std::size_t size) {
  if (b.size() < size) b.insert(0, size - b.size(), '\0');
  return b;
}

// Wipes the key material copied out of a key when the copies go.
struct Secrets {
  // Copies of private numbers; each is cleansed when Secrets is destroyed.
  std::vector<std::string> values;
  ~Secrets() {
    for (std::string& v : values) OPENSSL_cleanse(v.data(), v.size());
  }
  // The returned reference points into values, so it stays valid only while the vector does not
  // reallocate; describe_private_key reserves room for that.
  const std::string& add(std::string v) {
    values.push_back(std::move(v));
    return values.back();
  }
};

// RSA: Go's rsa.PrivateKey and the JWK members.
Result<void> describe_rsa_key(EVP_PKEY* pkey, EVP_PKEY_CTX* check, Secrets& s, JsonOut& go,
                              JsonOut& jwk) {
  // The numbers must make one key (n = p q, d e = 1, the CRT values).
  if (!check || EVP_PKEY_pairwise_check(check) != 1) return fail("crypto/rsa: invalid private key");
  // The pairwise check runs before any number is copied out, so an inconsistent key fails before
  // describe_rsa_key writes anything.
  const std::string& n = s.add(bn_bytes(pkey, OSSL_PKEY_PARAM_RSA_N));
  const std::string& e = s.add(bn_bytes(pkey, OSSL_PKEY_PARAM_RSA_E));
  const std::string& d = s.add(bn_bytes(pkey, OSSL_PKEY_PARAM_RSA_D));
  const std::string& p = s.add(bn_bytes(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1));
  const std::string& q = s.add(bn_bytes(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2));
  const std::string& dp = s.add(bn_bytes(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1));
  const std::string& dq = s.add(bn_bytes(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2));
  const std::string& qi = s.add(bn_bytes(pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
  // A missing prime comes back as an empty string from bn_bytes and fails here.
  if (p.empty() || q.empty()) return fail("x509: private key contains zero or negative value");
  go.begin_object();
  // Numbers are written as unsigned decimals in rsa.PrivateKey's order; CRTValues is always an
  // empty array.
  go.key("N").number(decimal_text(n, false)).key("E").number(decimal_text(e, false));
  go.key("D").number(decimal_text(d, false));
  go.key("Primes").begin_array().number(decimal_text(p, false));
  go.number(decimal_text(q, false)).end_array();
  go.key("Precomputed").begin_object();
  go.key("Dp").number(decimal_text(dp, false)).key("Dq").number(decimal_text(dq, false));
  go.key("Qinv").number(decimal_text(qi, false));
  go.key("CRTValues").begin_array().end_array().end_object();
  go.end_object();
  // JWK members are the same numbers in base64url, unpadded, as bn_bytes gives them.
  jwk.begin_object().key("kty").string("RSA");
  jwk.key("n").string(base64url_encode(n)).key("e").string(base64url_encode(e));
  jwk.key("d").string(base64url_encode(d)).key("p").string(base64url_encode(p));
  jwk.key("q").string(base64url_encode(q)).key("dp").string(base64url_encode(dp));
  jwk.key("dq").string(base64url_encode(dq)).key("qi").string(base64url_encode(qi));
  jwk.end_object();
  return {};
}

// EC: Go's ecdsa.PrivateKey and the JWK members, on the four named curves.
Result<void> describe_ec_key(EVP_PKEY* pkey, EVP_PKEY_CTX* check, Secrets& s, JsonOut& go,
                             JsonOut& jwk) {
  // The group name is read into a fixed buffer, and len gives its length.
  char group[64] = {0};
  std::size_t len = 0;
  EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len);
  const std::string g(group, len);
  // Only these four OpenSSL group names are accepted, mapped to JWK curve names; any other curve
  // fails.
  const char* crv = g == "prime256v1"  ? "P-256"
                    : g == "secp384r1" ? "P-384"
                    : g == "secp521r1" ? "P-521"
                    : g == "secp224r1" ? "P-224"
                                       : nullptr;
  if (crv == nullptr) return fail("x509: unknown elliptic curve");
  // The private scalar must match the public point, otherwise the key is refused.
  if (!check || EVP_PKEY_pairwise_check(check) != 1)
    return fail("x509: invalid elliptic curve private key value");
  // JWK coordinates and d are padded to the field size, e.g. 66 bytes for P-521, while the decimal
  // JSON keeps the minimal numbers.
  const std::size_t size = static_cast<std::size_t>(EVP_PKEY_get_bits(pkey) + 7) / 8;
  const std::string& d = s.add(bn_bytes(pkey, OSSL_PKEY_PARAM_PRIV_KEY));
  const std::string x = bn_bytes(pkey, OSSL_PKEY_PARAM_EC_PUB_X);
  const std::string y = bn_bytes(pkey, OSSL_PKEY_PARAM_EC_PUB_Y);
  go.begin_object().key("Curve").begin_object().end_object();
  go.key("X").number(decimal_text(x, false)).key("Y").number(decimal_text(y, false));
  go.key("D").number(decimal_text(d, false)).end_object();
  jwk.begin_object().key("kty").string("EC").key("crv").string(crv);
  jwk.key("x").string(base64url_encode(padded(x, size)));
  jwk.key("y").string(base64url_encode(padded(y, size)));
  // The padded copy of d is also added to Secrets, so it is wiped too.
  jwk.key("d").string(base64url_encode(s.add(padded(d, size)))).end_object();
  return {};
}

// Ed25519 and X25519: the raw seed and public key.
Result<void> describe_curve25519_key(EVP_PKEY* pkey, Secrets& s, JsonOut& go, JsonOut& jwk) {
  // Ed25519 and X25519 both have 32-byte raw keys; only the Go JSON differs between them.
  const bool ed = EVP_PKEY_get_base_id(pkey) == EVP_PKEY_ED25519;
  unsigned char priv[32], pub[32];
  std::size_t priv_len = sizeof priv, pub_len = sizeof pub;
  if (EVP_PKEY_get_raw_private_key(pkey, priv, &priv_len) != 1 ||
      EVP_PKEY_get_raw_public_key(pkey, pub, &pub_len) != 1)
    return fail("x509: invalid private key");
  const std::string& seed = s.add(std::string(reinterpret_cast<char*>(priv), priv_len));
  // The stack copy of the private key is wiped as soon as it has been copied into Secrets.
  OPENSSL_cleanse(priv, sizeof priv);
  const std::string public_key(reinterpret_cast<char*>(pub), pub_len);
  // Go's Ed25519 private key is 64 bytes: the 32-byte seed followed by the 32-byte public key.
  if (ed) {
    go.bytes(s.add(seed + public_key));  // Go's form: seed, then public key
  } else {
    // X25519 has no exported members, so its Go JSON is an empty object.
    go.begin_object().end_object();  // no exported members
  }
  jwk.begin_object().key("kty").string("OKP").key("crv").string(ed ? "Ed25519" : "X25519");
  jwk.key("x").string(base64url_encode(public_key));
  jwk.key("d").string(base64url_encode(seed)).end_object();
  return {};
}

Result<PrivateKey> describe_private_key(Pkey pkey) {
  // Builds both JSON forms of the key, then stores the key itself in the result.
  PrivateKey key;
  JsonOut go, jwk;
  Secrets s;
  // At most eight copies are added per key (RSA's numbers), so with 16 reserved the vector never
  // reallocates and the references handed out stay valid.
  s.values.reserve(16);
  // One check context serves the RSA and EC pairwise checks; the describers refuse the key when it
  // is null.
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> check(
      EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr), EVP_PKEY_CTX_free);
  switch (EVP_PKEY_get_base_id(pkey.get())) {
    case EVP_PKEY_RSA:
      VLX_TRY(describe_rsa_key(pkey.get(), check.get(), s, go, jwk));
      break;
    case EVP_PKEY_EC:
      VLX_TRY(describe_ec_key(pkey.get(), check.get(), s, go, jwk));
      break;
    case EVP_PKEY_ED25519:
    case EVP_PKEY_X25519:
      VLX_TRY(describe_curve25519_key(pkey.get(), s, go, jwk));
      break;
    // Any other key type, DSA among them, is refused.
    default:
      return fail("x509: PKCS#8 wrapping contained private key with unknown algorithm");
  }
  // Both JSON forms are taken only after the describer succeeded.
  key.go_json = go.take();
  key.jwk_json = jwk.take();
  key.pkey = std::move(pkey);
  return key;
}

}  // namespace

// The element after the version number of a private key structure: an
// INTEGER (the modulus) in PKCS #1, an OCTET STRING (the key) in SEC 1, a
// SEQUENCE (the algorithm) in PKCS #8. OpenSSL's decoders would take one
// structure for another.
bool second_element_is(std::string_view der, uint8_t want) {
  // For example a PKCS #8 key starts with INTEGER 0 and then an AlgorithmIdentifier SEQUENCE, so
  // peeking the tag after the version tells the three layouts apart.
  Der d(der), seq;
  int64_t version = 0;
  return d.read(tag::kSequence, &seq) && seq.read_int64(&version) && seq.peek(want);
}

Result<PrivateKey> parse_private_key(std::string_view der, PrivateKeyFormat format) {
  Pkey pkey;
  const uint8_t second = format == PrivateKeyFormat::kPkcs1  ? tag::kInteger
                         : format == PrivateKeyFormat::kSec1 ? tag::kOctetString
                                                             : tag::kSequence;
  // Refuses input whose layout does not fit the format before any OpenSSL decoder is tried.
  if (!second_element_is(der, second)) {
    return fail(format == PrivateKeyFormat::kSec1 ? "x509: failed to parse EC private key"
                                                  : "x509: failed to parse private key");
  }
  // PKCS #1 must decode as RSA and SEC 1 as EC, while PKCS #8 accepts any type that
  // describe_private_key can describe.
  switch (format) {
    case PrivateKeyFormat::kPkcs1:
      pkey = decode_private(der, "type-specific", "RSA");
      if (!pkey) return fail("x509: failed to parse private key (not a PKCS #1 RSA key)");
      break;
    case PrivateKeyFormat::kPkcs8:
      pkey = decode_private(der, "PrivateKeyInfo", nullptr);
      if (!pkey) return fail("x509: failed to parse private key (not a PKCS #8 key)");
      break;
    case PrivateKeyFormat::kSec1:
      pkey = decode_private(der, "type-specific", "EC");
      if (!pkey) return fail("x509: failed to parse EC private key");
      break;
  }
  return describe_private_key(std::move(pkey));
}

// True only when EVP_PKEY_eq reports equal; its results for a type mismatch or an error also give
// false.
bool same_public_key(EVP_PKEY* a, EVP_PKEY* b) { return EVP_PKEY_eq(a, b) == 1; }

}  // namespace virelantix::opawasm::builtins::impls::crypto::internal
