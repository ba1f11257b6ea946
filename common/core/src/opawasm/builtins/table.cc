#include "opawasm/builtins/table.h"

#include <algorithm>

#include "opawasm/builtins/impls/base64url.h"
#include "opawasm/builtins/impls/crypto.h"
#include "opawasm/builtins/impls/glob.h"
#include "opawasm/builtins/impls/graph.h"
#include "opawasm/builtins/impls/graphql.h"
#include "opawasm/builtins/impls/hex.h"
#include "opawasm/builtins/impls/http.h"
#include "opawasm/builtins/impls/io.h"
#include "opawasm/builtins/impls/json.h"
#include "opawasm/builtins/impls/net.h"
#include "opawasm/builtins/impls/object.h"
#include "opawasm/builtins/impls/opa.h"
#include "opawasm/builtins/impls/rand.h"
#include "opawasm/builtins/impls/regex.h"
#include "opawasm/builtins/impls/rego.h"
#include "opawasm/builtins/impls/root.h"
#include "opawasm/builtins/impls/semver.h"
#include "opawasm/builtins/impls/time.h"
#include "opawasm/builtins/impls/units.h"
#include "opawasm/builtins/impls/urlquery.h"
#include "opawasm/builtins/impls/uuid.h"
#include "opawasm/builtins/impls/yaml.h"

namespace virelantix::opawasm::builtins {
namespace {

using Factory = std::unique_ptr<Builtin<DefaultContext>> (*)();

struct Entry {
  std::string_view name;
  Factory make;
  // False for the names a policy may declare but that this engine does not
  // offer: their functions check the arguments, then fail with "not
  // implemented".
  bool offered;
};

template <auto F>
constexpr Factory make = &BuiltinFunc<DefaultContext, F>::wrap;

namespace impls = builtins::impls;

// In ascending byte order of the names.
constexpr std::array<Entry, 86> kTable = {{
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
    {"glob.quote_meta", make<&impls::glob::quote_meta>, false},
    {"graph.reachable_paths", make<&impls::graph::reachable_paths>, true},
    {"graphql.is_valid", make<&impls::graphql::is_valid>, false},
    {"graphql.parse", make<&impls::graphql::parse>, false},
    {"graphql.parse_and_verify", make<&impls::graphql::parse_and_verify>, false},
    {"graphql.parse_query", make<&impls::graphql::parse_query>, false},
    {"graphql.parse_schema", make<&impls::graphql::parse_schema>, false},
    {"hex.decode", make<&impls::hex::decode>, true},
    {"hex.encode", make<&impls::hex::encode>, true},
    {"http.send", make<&impls::http::send>, false},
    {"indexof_n", make<&impls::indexof_n>, false},
    {"io.jwt.decode", make<&impls::io::jwt::decode>, true},
    {"io.jwt.decode_verify", make<&impls::io::jwt::decode_verify<DefaultContext>>, true},
    {"io.jwt.encode_sign", make<&impls::io::jwt::encode_sign>, false},
    {"io.jwt.encode_sign_raw", make<&impls::io::jwt::encode_sign_raw>, false},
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
    {"json.match_schema", make<&impls::json::match_schema>, true},
    {"json.patch", make<&impls::json::patch>, true},
    {"json.verify_schema", make<&impls::json::verify_schema>, true},
    {"net.cidr_contains_matches", make<&impls::net::cidr_contains_matches>, true},
    {"net.cidr_expand", make<&impls::net::cidr_expand>, true},
    {"net.cidr_is_valid", make<&impls::net::cidr_is_valid>, true},
    {"net.cidr_merge", make<&impls::net::cidr_merge>, true},
    {"net.lookup_ip_addr", make<&impls::net::lookup_ip_addr>, false},
    {"object.subset", make<&impls::object::subset>, true},
    {"object.union_n", make<&impls::object::union_n>, false},
    {"opa.runtime", make<&impls::opa::runtime>, true},
    {"rand.intn", make<&impls::rand::intn<DefaultContext>>, true},
    {"regex.find_n", make<&impls::regex::find_n>, false},
    {"regex.globs_match", make<&impls::regex::globs_match>, false},
    {"regex.split", make<&impls::regex::split>, false},
    {"regex.template_match", make<&impls::regex::template_match>, false},
    {"rego.parse_module", make<&impls::rego::parse_module>, false},
    {"semver.compare", make<&impls::semver::compare>, true},
    {"semver.is_valid", make<&impls::semver::is_valid>, true},
    {"sprintf", make<&impls::sprintf>, true},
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
    {"trace", make<&impls::trace>, false},
    {"units.parse", make<&impls::units::parse>, true},
    {"units.parse_bytes", make<&impls::units::parse_bytes>, true},
    {"urlquery.decode", make<&impls::urlquery::decode>, true},
    {"urlquery.decode_object", make<&impls::urlquery::decode_object>, true},
    {"urlquery.encode", make<&impls::urlquery::encode>, true},
    {"urlquery.encode_object", make<&impls::urlquery::encode_object>, true},
    {"uuid.rfc4122", make<&impls::uuid::rfc4122>, false},
    {"yaml.is_valid", make<&impls::yaml::is_valid>, true},
    {"yaml.marshal", make<&impls::yaml::marshal>, true},
    {"yaml.unmarshal", make<&impls::yaml::unmarshal>, true},
}};

}  // namespace

Result<std::unique_ptr<Builtin<DefaultContext>>> resolve(std::string_view name) {
  for (const Entry& e : kTable)
    if (e.name == name) return e.make();
  return fail("unknown builtin");
}

const std::array<std::string_view, 86>& names() {
  static const std::array<std::string_view, 86> all = [] {
    std::array<std::string_view, 86> out{};
    std::transform(kTable.begin(), kTable.end(), out.begin(),
                   [](const Entry& e) { return e.name; });
    return out;
  }();
  return all;
}

bool offered(std::string_view name) {
  for (const Entry& e : kTable)
    if (e.name == name) return e.offered;
  return false;
}

}  // namespace virelantix::opawasm::builtins
