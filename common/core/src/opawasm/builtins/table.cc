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

template <auto F>
constexpr Factory entry = &BuiltinFunc<DefaultContext, F>::wrap;

struct Entry {
  std::string_view name;
  Factory make;
};

namespace impls = builtins::impls;

// In ascending byte order of the names.
constexpr std::array<Entry, 75> kTable = {{
    {"base64url.encode_no_pad", entry<&impls::base64url::encode_no_pad>},
    {"crypto.hmac.md5", entry<&impls::crypto::hmac::md5>},
    {"crypto.hmac.sha1", entry<&impls::crypto::hmac::sha1>},
    {"crypto.hmac.sha256", entry<&impls::crypto::hmac::sha256>},
    {"crypto.hmac.sha512", entry<&impls::crypto::hmac::sha512>},
    {"crypto.md5", entry<&impls::crypto::digest::md5>},
    {"crypto.sha1", entry<&impls::crypto::digest::sha1>},
    {"crypto.sha256", entry<&impls::crypto::digest::sha256>},
    {"crypto.x509.parse_and_verify_certificates", entry<&impls::crypto::x509::parse_and_verify_certificates>},
    {"crypto.x509.parse_certificate_request", entry<&impls::crypto::x509::parse_certificate_request>},
    {"crypto.x509.parse_certificates", entry<&impls::crypto::x509::parse_certificates>},
    {"crypto.x509.parse_rsa_private_key", entry<&impls::crypto::x509::parse_rsa_private_key>},
    {"glob.quote_meta", entry<&impls::glob::quote_meta>},
    {"graph.reachable_paths", entry<&impls::graph::reachable_paths>},
    {"graphql.is_valid", entry<&impls::graphql::is_valid>},
    {"graphql.parse", entry<&impls::graphql::parse>},
    {"graphql.parse_and_verify", entry<&impls::graphql::parse_and_verify>},
    {"graphql.parse_query", entry<&impls::graphql::parse_query>},
    {"graphql.parse_schema", entry<&impls::graphql::parse_schema>},
    {"hex.decode", entry<&impls::hex::decode>},
    {"hex.encode", entry<&impls::hex::encode>},
    {"http.send", entry<&impls::http::send>},
    {"indexof_n", entry<&impls::indexof_n>},
    {"io.jwt.decode", entry<&impls::io::jwt::decode>},
    {"io.jwt.decode_verify", entry<&impls::io::jwt::decode_verify>},
    {"io.jwt.encode_sign", entry<&impls::io::jwt::encode_sign>},
    {"io.jwt.encode_sign_raw", entry<&impls::io::jwt::encode_sign_raw>},
    {"io.jwt.verify_es256", entry<&impls::io::jwt::verify_es256>},
    {"io.jwt.verify_es384", entry<&impls::io::jwt::verify_es384>},
    {"io.jwt.verify_es512", entry<&impls::io::jwt::verify_es512>},
    {"io.jwt.verify_hs256", entry<&impls::io::jwt::verify_hs256>},
    {"io.jwt.verify_hs384", entry<&impls::io::jwt::verify_hs384>},
    {"io.jwt.verify_hs512", entry<&impls::io::jwt::verify_hs512>},
    {"io.jwt.verify_ps256", entry<&impls::io::jwt::verify_ps256>},
    {"io.jwt.verify_ps384", entry<&impls::io::jwt::verify_ps384>},
    {"io.jwt.verify_ps512", entry<&impls::io::jwt::verify_ps512>},
    {"io.jwt.verify_rs256", entry<&impls::io::jwt::verify_rs256>},
    {"io.jwt.verify_rs384", entry<&impls::io::jwt::verify_rs384>},
    {"io.jwt.verify_rs512", entry<&impls::io::jwt::verify_rs512>},
    {"json.patch", entry<&impls::json::patch>},
    {"net.cidr_contains_matches", entry<&impls::net::cidr_contains_matches>},
    {"net.cidr_expand", entry<&impls::net::cidr_expand>},
    {"net.cidr_merge", entry<&impls::net::cidr_merge>},
    {"net.lookup_ip_addr", entry<&impls::net::lookup_ip_addr>},
    {"object.union_n", entry<&impls::object::union_n>},
    {"opa.runtime", entry<&impls::opa::runtime>},
    {"rand.intn", entry<&impls::rand::intn<DefaultContext>>},
    {"regex.find_n", entry<&impls::regex::find_n>},
    {"regex.globs_match", entry<&impls::regex::globs_match>},
    {"regex.split", entry<&impls::regex::split>},
    {"regex.template_match", entry<&impls::regex::template_match>},
    {"rego.parse_module", entry<&impls::rego::parse_module>},
    {"semver.compare", entry<&impls::semver::compare>},
    {"semver.is_valid", entry<&impls::semver::is_valid>},
    {"sprintf", entry<&impls::sprintf>},
    {"time.add_date", entry<&impls::time::add_date>},
    {"time.clock", entry<&impls::time::clock>},
    {"time.date", entry<&impls::time::date>},
    {"time.diff", entry<&impls::time::diff>},
    {"time.now_ns", entry<&impls::time::now_ns<DefaultContext>>},
    {"time.parse_duration_ns", entry<&impls::time::parse_duration_ns>},
    {"time.parse_ns", entry<&impls::time::parse_ns>},
    {"time.parse_rfc3339_ns", entry<&impls::time::parse_rfc3339_ns>},
    {"time.weekday", entry<&impls::time::weekday>},
    {"trace", entry<&impls::trace>},
    {"units.parse", entry<&impls::units::parse>},
    {"units.parse_bytes", entry<&impls::units::parse_bytes>},
    {"urlquery.decode", entry<&impls::urlquery::decode>},
    {"urlquery.decode_object", entry<&impls::urlquery::decode_object>},
    {"urlquery.encode", entry<&impls::urlquery::encode>},
    {"urlquery.encode_object", entry<&impls::urlquery::encode_object>},
    {"uuid.rfc4122", entry<&impls::uuid::rfc4122>},
    {"yaml.is_valid", entry<&impls::yaml::is_valid>},
    {"yaml.marshal", entry<&impls::yaml::marshal>},
    {"yaml.unmarshal", entry<&impls::yaml::unmarshal>},
}};

}  // namespace

Result<std::unique_ptr<Builtin<DefaultContext>>> resolve(std::string_view name) {
  for (const Entry& e : kTable)
    if (e.name == name) return e.make();
  return fail("unknown builtin");
}

const std::array<std::string_view, 75>& names() {
  static const std::array<std::string_view, 75> all = [] {
    std::array<std::string_view, 75> out{};
    std::transform(kTable.begin(), kTable.end(), out.begin(), [](const Entry& e) { return e.name; });
    return out;
  }();
  return all;
}

}  // namespace virelantix::opawasm::builtins
