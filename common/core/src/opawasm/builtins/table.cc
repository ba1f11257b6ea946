/*
 * Maps each name that a policy module may import from the host to a factory for its wrapped
 * implementation, and records whether this engine really offers it. The names sit in one constexpr
 * table whose strictly ascending byte order is proved by a static_assert when the file is
 * compiled, so a duplicate or misplaced entry stops the build. resolve builds a new instance for a
 * name, names lists every name in table order, and offered reports the flag. Both lookups scan the
 * table linearly and stop at the first equal name; neither relies on the sort order.
 */
#include "opawasm/builtins/table.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "opawasm/builtins/impls/base64url.h"
#include "opawasm/builtins/impls/crypto.h"
#include "opawasm/builtins/impls/glob.h"
#include "opawasm/builtins/impls/graph.h"
#include "opawasm/builtins/impls/graphql.h"
#include "opawasm/builtins/impls/hex.h"
#include "opawasm/builtins/impls/http.h"
#include "opawasm/builtins/impls/internal.h"
#include "opawasm/builtins/impls/io.h"
#include "opawasm/builtins/impls/json.h"
#include "opawasm/builtins/impls/net.h"
#include "opawasm/builtins/impls/numbers.h"
#include "opawasm/builtins/impls/object.h"
#include "opawasm/builtins/impls/opa.h"
#include "opawasm/builtins/impls/providers.h"
#include "opawasm/builtins/impls/rand.h"
#include "opawasm/builtins/impls/regex.h"
#include "opawasm/builtins/impls/rego.h"
#include "opawasm/builtins/impls/root.h"
#include "opawasm/builtins/impls/semver.h"
#include "opawasm/builtins/impls/strings.h"
#include "opawasm/builtins/impls/time.h"
#include "opawasm/builtins/impls/units.h"
#include "opawasm/builtins/impls/uri.h"
#include "opawasm/builtins/impls/urlquery.h"
#include "opawasm/builtins/impls/uuid.h"
#include "opawasm/builtins/impls/yaml.h"

namespace virelantix::opawasm::builtins {
namespace {

using Factory = std::unique_ptr<Builtin<DefaultContext>> (*)();

// One row of the table. Every field is a constant, so the whole table can be built at compile time
// and needs no start-up code.
struct Entry {
  // Compared byte for byte with the caller's name. It points at a string literal, which has static
  // storage, so the views handed out by names() never dangle.
  std::string_view name;
  // A plain function pointer rather than a stored object, which keeps Entry a literal type; each
  // call returns a newly built, separately owned Builtin.
  Factory make;
  // False for the names a policy may declare but that this engine does not
  // offer: their functions check the arguments, then fail with "not
  // implemented" or with the reason they are refused.
  bool offered;
};

// Turns a function F, given as a template argument, into the address of
// BuiltinFunc<DefaultContext, F>::wrap. That gives one instantiation per listed function, and
// every row's factory has the same Factory type.
template <auto F>
constexpr Factory make = &BuiltinFunc<DefaultContext, F>::wrap;

namespace impls = builtins::impls;

// Every name that a module compiled by the pinned policy compiler may
// import from the host, and "object.union_n", which that compiler now builds
// into the module but older modules still import. In strictly ascending byte
// order of the names (checked at compile time below).
constexpr Entry kTable[] = {
    {"base64url.encode_no_pad", make<&impls::base64url::encode_no_pad>, true},
    {"crypto.hmac.equal", make<&impls::crypto::hmac::equal>, true},
    {"crypto.hmac.md5", make<&impls::crypto::hmac::md5>, true},
    {"crypto.hmac.sha1", make<&impls::crypto::hmac::sha1>, true},
    {"crypto.hmac.sha256", make<&impls::crypto::hmac::sha256>, true},
    {"crypto.hmac.sha512", make<&impls::crypto::hmac::sha512>, true},
    {"crypto.md5", make<&impls::crypto::digest::md5>, true},
    {"crypto.parse_private_keys", make<&impls::crypto::parse_private_keys>, true},
    {"crypto.sha1", make<&impls::crypto::digest::sha1>, true},
    {"crypto.sha256", make<&impls::crypto::digest::sha256>, true},
    {"crypto.x509.parse_and_verify_certificates",
     make<&impls::crypto::x509::parse_and_verify_certificates<DefaultContext>>, true},
    {"crypto.x509.parse_and_verify_certificates_with_options",
     make<&impls::crypto::x509::parse_and_verify_certificates_with_options<DefaultContext>>, true},
    {"crypto.x509.parse_certificate_request", make<&impls::crypto::x509::parse_certificate_request>,
     true},
    {"crypto.x509.parse_certificates", make<&impls::crypto::x509::parse_certificates>, true},
    {"crypto.x509.parse_keypair", make<&impls::crypto::x509::parse_keypair>, true},
    {"crypto.x509.parse_rsa_private_key", make<&impls::crypto::x509::parse_rsa_private_key>, true},
    {"glob.quote_meta", make<&impls::glob::quote_meta>, true},
    {"graph.reachable_paths", make<&impls::graph::reachable_paths>, true},
    {"graphql.is_valid", make<&impls::graphql::is_valid>, false},
    {"graphql.parse", make<&impls::graphql::parse>, false},
    {"graphql.parse_and_verify", make<&impls::graphql::parse_and_verify>, false},
    {"graphql.parse_query", make<&impls::graphql::parse_query>, false},
    {"graphql.parse_schema", make<&impls::graphql::parse_schema>, false},
    {"graphql.schema_is_valid", make<&impls::graphql::schema_is_valid>, false},
    {"hex.decode", make<&impls::hex::decode>, true},
    {"hex.encode", make<&impls::hex::encode>, true},
    {"http.send", make<&impls::http::send>, false},
    {"indexof_n", make<&impls::indexof_n>, true},
    {"internal.print", make<&impls::internal::print>, true},
    {"internal.test_case", make<&impls::internal::test_case>, true},
    {"io.jwt.decode", make<&impls::io::jwt::decode>, true},
    {"io.jwt.decode_verify", make<&impls::io::jwt::decode_verify<DefaultContext>>, true},
    {"io.jwt.encode_sign", make<&impls::io::jwt::encode_sign>, true},
    {"io.jwt.encode_sign_raw", make<&impls::io::jwt::encode_sign_raw>, true},
    {"io.jwt.verify_eddsa", make<&impls::io::jwt::verify_eddsa>, true},
    {"io.jwt.verify_es256", make<&impls::io::jwt::verify_es256>, true},
    {"io.jwt.verify_es384", make<&impls::io::jwt::verify_es384>, true},
    {"io.jwt.verify_es512", make<&impls::io::jwt::verify_es512>, true},
    {"io.jwt.verify_hs256", make<&impls::io::jwt::verify_hs256>, true},
    {"io.jwt.verify_hs384", make<&impls::io::jwt::verify_hs384>, true},
    {"io.jwt.verify_hs512", make<&impls::io::jwt::verify_hs512>, true},
    {"io.jwt.verify_ps256", make<&impls::io::jwt::verify_ps256>, true},
    {"io.jwt.verify_ps384", make<&impls::io::jwt::verify_ps384>, true},
    {"io.jwt.verify_ps512", make<&impls::io::jwt::verify_ps512>, true},
    {"io.jwt.verify_rs256", make<&impls::io::jwt::verify_rs256>, true},
    {"io.jwt.verify_rs384", make<&impls::io::jwt::verify_rs384>, true},
    {"io.jwt.verify_rs512", make<&impls::io::jwt::verify_rs512>, true},
    {"json.marshal_with_options", make<&impls::json::marshal_with_options>, true},
    {"json.match_schema", make<&impls::json::match_schema<DefaultContext>>, true},
    {"json.patch", make<&impls::json::patch>, true},
    {"json.verify_schema", make<&impls::json::verify_schema>, true},
    {"net.cidr_contains_matches", make<&impls::net::cidr_contains_matches>, true},
    {"net.cidr_expand", make<&impls::net::cidr_expand>, true},
    {"net.cidr_is_valid", make<&impls::net::cidr_is_valid>, true},
    {"net.cidr_merge", make<&impls::net::cidr_merge>, true},
    {"net.lookup_ip_addr", make<&impls::net::lookup_ip_addr>, false},
    {"numbers.range_step", make<&impls::numbers::range_step>, true},
    {"object.subset", make<&impls::object::subset>, true},
    {"object.union_n", make<&impls::object::union_n>, false},
    {"opa.runtime", make<&impls::opa::runtime>, true},
    {"providers.aws.sign_req", make<&impls::providers::aws::sign_req>, false},
    {"rand.intn", make<&impls::rand::intn<DefaultContext>>, true},
    {"regex.find_n", make<&impls::regex::find_n>, true},
    {"regex.globs_match", make<&impls::regex::globs_match>, true},
    {"regex.replace", make<&impls::regex::replace>, true},
    {"regex.split", make<&impls::regex::split>, true},
    {"regex.template_match", make<&impls::regex::template_match>, true},
    {"rego.parse_module", make<&impls::rego::parse_module>, false},
    {"semver.compare", make<&impls::semver::compare>, true},
    {"semver.is_valid", make<&impls::semver::is_valid>, true},
    {"sprintf", make<&impls::sprintf>, true},
    {"strings.any_prefix_match", make<&impls::strings::any_prefix_match>, true},
    {"strings.any_suffix_match", make<&impls::strings::any_suffix_match>, true},
    {"strings.count", make<&impls::strings::count>, true},
    {"strings.render_template", make<&impls::strings::render_template>, true},
    {"strings.split_n", make<&impls::strings::split_n>, true},
    {"time.add_date", make<&impls::time::add_date>, true},
    {"time.clock", make<&impls::time::clock>, true},
    {"time.date", make<&impls::time::date>, true},
    {"time.diff", make<&impls::time::diff>, true},
    {"time.format", make<&impls::time::format>, true},
    {"time.now_ns", make<&impls::time::now_ns<DefaultContext>>, true},
    {"time.parse_duration_ns", make<&impls::time::parse_duration_ns>, true},
    {"time.parse_ns", make<&impls::time::parse_ns>, true},
    {"time.parse_rfc3339_ns", make<&impls::time::parse_rfc3339_ns>, true},
    {"time.weekday", make<&impls::time::weekday>, true},
    {"trace", make<&impls::trace>, true},
    {"units.parse", make<&impls::units::parse>, true},
    {"units.parse_bytes", make<&impls::units::parse_bytes>, true},
    {"uri.is_valid", make<&impls::uri::is_valid>, true},
    {"uri.parse", make<&impls::uri::parse>, true},
    {"urlquery.decode", make<&impls::urlquery::decode>, true},
    {"urlquery.decode_object", make<&impls::urlquery::decode_object>, true},
    {"urlquery.encode", make<&impls::urlquery::encode>, true},
    {"urlquery.encode_object", make<&impls::urlquery::encode_object>, true},
    {"uuid.parse", make<&impls::uuid::parse>, true},
    {"uuid.rfc4122", make<&impls::uuid::rfc4122<DefaultContext>>, true},
    {"yaml.is_valid", make<&impls::yaml::is_valid>, true},
    {"yaml.marshal", make<&impls::yaml::marshal>, true},
    {"yaml.unmarshal", make<&impls::yaml::unmarshal>, true},
};

// Evaluated at compile time by the static_assert below. string_view's operator< compares
// characters through char_traits<char>, which orders them as unsigned bytes. For example,
// "hex.encode" < "http.send" because 'e' < 't' at the second byte, and "object.subset" <
// "object.union_n" because 's' < 'u'.
constexpr bool strictly_ascending() {
  // Starts at 1 and compares each adjacent pair. A table of zero or one entries therefore passes,
  // and because the test is strict, two equal names fail it.
  for (size_t i = 1; i < std::size(kTable); ++i)
    if (!(kTable[i - 1].name < kTable[i].name)) return false;
  return true;
}
// Adding a row out of order, or adding a name twice, makes this assertion fail, so the rule above
// cannot be broken silently.
static_assert(strictly_ascending(), "the table's names must be in strictly ascending byte order");

}  // namespace

// Does not consult the offered flag: a name marked false still yields its function, and that
// function is what refuses the call. Each successful call builds a new instance, which the caller
// owns.
Result<std::unique_ptr<Builtin<DefaultContext>>> resolve(std::string_view name) {
  // Since the names are unique, at most one entry can match, so stopping at the first match
  // returns the only possible result.
  for (const Entry& e : kTable)
    if (e.name == name) return e.make();
  // Reached for any name the table lacks, including the empty string and names that differ only in
  // case.
  return fail("unknown builtin");
}

// Gives the names in table order, which is therefore ascending byte order.
std::span<const std::string_view> names() {
  // A function-local static, so the array is built once, on the first call. The language makes
  // that initialization happen only once even when several threads call at the same time.
  static const auto all = [] {
    // Its size is fixed at compile time from the table, with one slot for each entry.
    std::array<std::string_view, std::size(kTable)> out{};
    std::transform(std::begin(kTable), std::end(kTable), out.begin(),
                   [](const Entry& e) { return e.name; });
    // The array is copied into the static by value. It holds views, not strings, so copying it
    // copies no characters.
    return out;
  }();
  // Converts to a span over the static array, which stays valid for the rest of the program.
  return all;
}

// Answers false both for a name the table marks as not offered and for a name the table lacks, so
// the result alone cannot tell the two apart. For example, "hex.decode" gives true, while
// "http.send" and "no.such" both give false; resolve separates the last two cases.
bool offered(std::string_view name) {
  for (const Entry& e : kTable)
    if (e.name == name) return e.offered;
  // The same false as a not-offered entry, for a name that matched no row.
  return false;
}

}  // namespace virelantix::opawasm::builtins
