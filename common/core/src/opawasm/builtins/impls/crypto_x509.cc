// "crypto.x509.*" and "crypto.parse_private_keys" (see crypto.h): the input
// forms the reference accepts, chain verification on OpenSSL, and the JSON
// the views of crypto_view.cc give.

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/try.h"
#include "opawasm/builtins/impls/crypto.h"
#include "opawasm/builtins/impls/crypto_internal.h"
#include "opawasm/builtins/work.h"

namespace virelantix::opawasm::builtins::impls::crypto {
namespace {

using internal::Certificate;
using Json = nlohmann::json;

// Compares a prefix only: substr clamps to the length of s, so an s shorter than p never matches,
// and an empty p always matches.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Each item must already be JSON text, because items are joined with commas and nothing is
// escaped. For example, {"1","true"} gives "[1,true]", and an empty vector gives "[]".
std::string join_json(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]";
}

// The DER of every "CERTIFICATE" block, one after another; any other block
// type fails.
Result<std::string> certificates_from_pem(std::string_view pem) {
  // Blocks are concatenated with nothing between them. With no block at all, the result is an
  // empty string, not a failure.
  std::string der;
  for (;;) {
    // Each block costs one work step. A failed step ends the loop with that step's error.
    VLX_TRY(work::step());
    std::string_view rest;
    auto block = internal::pem_decode(pem, &rest);
    // When pem_decode finds no further block, whatever was gathered so far is the result. Text
    // after the last block is ignored.
    if (!block) return der;
    if (block->type != "CERTIFICATE")
      return fail("PEM block type is '" + block->type + "', expected CERTIFICATE");
    der += block->bytes;
    pem = rest;
  }
}

// PEM; or standard Base64 of PEM or of DER certificates.
Result<std::vector<Certificate>> certificates_from_text(std::string_view text) {
  std::string der;
  // The test is on the raw text, so leading whitespace before "-----BEGIN" sends the input down
  // the Base64 path.
  if (starts_with(text, "-----BEGIN")) {
    VLX_ASSIGN_OR_RETURN(der, certificates_from_pem(text));
  } else {
    VLX_ASSIGN_OR_RETURN(std::string bytes,
                         internal::base64_decode(text, internal::Alphabet::kStandard));
    // Base64 input is checked again after decoding: it may wrap PEM text, or it may be the DER
    // itself.
    if (starts_with(bytes, "-----BEGIN")) {
      VLX_ASSIGN_OR_RETURN(der, certificates_from_pem(bytes));
    } else {
      der = std::move(bytes);
    }
  }
  // In all three cases, der is a run of DER certificates handed to one parse.
  return internal::parse_certificates_der(der);
}

// --- Chain verification ------------------------------------------------------------------

struct X509Free {
  // These deleters let unique_ptr free each OpenSSL object on every return path of verify_chain,
  // including the early nullopt returns.
  void operator()(X509* p) const { X509_free(p); }
};
struct StoreFree {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
struct StackFree {
  void operator()(STACK_OF(X509) * p) const { sk_X509_free(p); }
};

// Filled by read_options. An empty dns_name means no name is checked, and an absent
// current_time_ns means verify_certificates reads its clock.
struct VerifyOptions {
  std::string dns_name;
  std::optional<int64_t> current_time_ns;
  std::vector<int> key_usages;  // Go's ExtKeyUsage numbers; empty: server authentication
};

// The numbers equal each name's position, counting from 0, and they are the same numbers
// chain_allows_usages compares with Certificate::ext_key_usage.
const std::pair<std::string_view, int> kKeyUsageNames[] = {
    {"KeyUsageAny", 0},
    {"KeyUsageServerAuth", 1},
    {"KeyUsageClientAuth", 2},
    {"KeyUsageCodeSigning", 3},
    {"KeyUsageEmailProtection", 4},
    {"KeyUsageIPSECEndSystem", 5},
    {"KeyUsageIPSECTunnel", 6},
    {"KeyUsageIPSECUser", 7},
    {"KeyUsageTimeStamping", 8},
    {"KeyUsageOCSPSigning", 9},
    {"KeyUsageMicrosoftServerGatedCrypto", 10},
    {"KeyUsageNetscapeServerGatedCrypto", 11},
    {"KeyUsageMicrosoftCommercialCodeSigning", 12},
    {"KeyUsageMicrosoftKernelCodeSigning", 13},
};

// Strips every leading and trailing double quote, not just one pair. For example, "\"\"a\"" gives
// "a". A string of only quotes, or an empty string, gives an empty string.
std::string trim_quotes(std::string s) {
  const std::size_t from = s.find_first_not_of('"');
  if (from == std::string::npos) return {};
  return s.substr(from, s.find_last_not_of('"') - from + 1);
}

// Every key of the options object is checked, and any key outside the four known names fails the
// whole call. KeyUsages entries are appended to key_usages.
Result<VerifyOptions> read_options(const Json::object_t& options) {
  VerifyOptions out;
  for (const auto& [name, value] : options) {
    if (name == "DNSName") {
      if (!value.is_string()) return fail("'DNSName' should be a string");
      out.dns_name = trim_quotes(value.get<std::string>());
    } else if (name == "CurrentTime") {
      if (!value.is_number()) return fail("'CurrentTime' should be a number");
      // Rejects floating-point numbers and unsigned values above INT64_MAX, so 1.5 and 2^63 both
      // fail. Negative integers pass and are kept as given.
      if (!value.is_number_integer() ||
          (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t{INT64_MAX}))
        return fail("'CurrentTime' should be a valid int64 number");
      out.current_time_ns = value.get<int64_t>();
    } else if (name == "MaxConstraintComparisons") {
      if (!value.is_number()) return fail("'MaxConstraintComparisons' should be a number");
      // The value is only validated; nothing is stored in VerifyOptions.
      if (!value.is_number_integer() ||
          (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t{INT64_MAX}))
        return fail("'MaxConstraintComparisons' should be a valid number");
      // A bound on the work of name constraint checks, which OpenSSL bounds
      // itself.
    } else if (name == "KeyUsages") {
      if (!value.is_array()) return fail("'KeyUsages' should be an Array or Set");
      std::vector<std::string> invalid;
      for (const Json& e : value) {
        // Entries that are not strings are skipped without error, so ["KeyUsageAny", 5] keeps only
        // KeyUsageAny.
        if (!e.is_string()) continue;
        const std::string usage = trim_quotes(e.get<std::string>());
        bool known = false;
        // The whole table is scanned, but names are unique, so at most one value is pushed per
        // entry.
        for (const auto& [n, v] : kKeyUsageNames) {
          if (n == usage) {
            out.key_usages.push_back(v);
            known = true;
          }
        }
        if (!known) invalid.push_back(usage);
      }
      if (!invalid.empty()) {
        std::string list;
        // Invalid names are joined with single spaces. For example, "Foo" and "Bar" give "invalid
        // entries for 'KeyUsages' found: [Foo Bar]".
        for (const std::string& i : invalid) list += (list.empty() ? "" : " ") + i;
        return fail("invalid entries for 'KeyUsages' found: [" + list + "]");
      }
    } else {
      return fail("invalid key option");
    }
  }
  return out;
}

// Go's rule for extended key usages: walking from the root down, each
// certificate that names usages (and not "any") keeps only the requested
// usages it names; the chain fails when none is left.
bool chain_allows_usages(const std::vector<const Certificate*>& chain, std::vector<int> usages) {
  // usages is taken by value, so the caller's vector is not affected when struck entries are
  // overwritten with -1 below.
  if (usages.empty()) usages.push_back(1);  // server authentication
  for (int u : usages)
    if (u == 0) return true;  // any usage was asked for
  // remaining counts the requested usages not yet struck, so the walk can stop as soon as the last
  // one goes.
  std::size_t remaining = usages.size();
  // The chain is leaf first, so counting i down from chain.size()-1 visits the root first and the
  // leaf last.
  for (std::size_t i = chain.size(); i-- > 0;) {
    const Certificate& c = *chain[i];
    // A certificate without the extended key usage extension leaves every requested usage
    // standing.
    if (!c.has_ext_key_usage) continue;
    bool any = false;
    for (int u : c.ext_key_usage) any |= u == 0;
    if (any) continue;
    for (int& wanted : usages) {
      if (wanted < 0) continue;
      bool named = false;
      for (int u : c.ext_key_usage) named |= u == wanted;
      if (!named) {
        wanted = -1;
        // Example: usages {1,2}, an intermediate naming only 2, and a leaf naming only 1. The
        // intermediate strikes 1, leaving one usage; the leaf strikes 2, leaving none, so the
        // result is false.
        if (--remaining == 0) return false;
      }
    }
  }
  return true;
}

// Signatures Go verifies in a chain: SHA-2 RSA (PKCS #1 v1.5 and PSS),
// ECDSA and Ed25519. MD5, SHA-1 and DSA are refused.
bool verifiable_signature(int algorithm) {
  return (algorithm >= 4 && algorithm <= 6) || (algorithm >= 10 && algorithm <= 16);
}

// The chain from the last certificate up to the first (leaf first), or
// nothing when it does not verify.
std::optional<std::vector<const Certificate*>> verify_chain(const std::vector<Certificate>& certs,
                                                            const VerifyOptions& opts,
                                                            int64_t now_seconds) {
  // A single certificate never verifies, because the first certificate is the trust anchor and the
  // last is the target, and these must differ.
  if (certs.size() < 2) return std::nullopt;
  std::vector<std::unique_ptr<X509, X509Free>> x509s;
  for (const Certificate& c : certs) {
    // Running out of work here reads as "does not verify" (nullopt), not as an error.
    if (!work::step(work::kClockStride)) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(c.der.data());
    // Each certificate's DER is decoded on its own. Any certificate OpenSSL cannot parse fails the
    // whole chain.
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(c.der.size()));
    if (x == nullptr) return std::nullopt;
    x509s.emplace_back(x);
  }
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  // Only the first certificate goes into the store, so it is the sole trust anchor.
  if (!store || !untrusted || !ctx || X509_STORE_add_cert(store.get(), x509s.front().get()) != 1)
    return std::nullopt;
  // Only the certificates strictly between the first and the last become untrusted intermediates.
  // With three certificates that is index 1; with two, the stack stays empty.
  for (std::size_t i = 1; i + 1 < x509s.size(); ++i) sk_X509_push(untrusted.get(), x509s[i].get());
  // The last certificate is the one whose chain is built and verified.
  if (X509_STORE_CTX_init(ctx.get(), store.get(), x509s.back().get(), untrusted.get()) != 1)
    return std::nullopt;
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // The first certificate is trusted as it is, self-signed or not.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  // Keys of less than 80 bits of strength (RSA below 1024 bits) sign nothing.
  X509_VERIFY_PARAM_set_auth_level(param, 1);
  // The verification instant is the given time in whole seconds, in place of OpenSSL's own clock.
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(now_seconds));
  if (!opts.dns_name.empty()) {
    // set1_ip_asc succeeds only when the name parses as an IP address, which is then matched.
    // Otherwise the name is matched as a host name, and a rejected host name fails verification.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, opts.dns_name.c_str()) != 1) {
      X509_VERIFY_PARAM_set_hostflags(
          param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
      if (X509_VERIFY_PARAM_set1_host(param, opts.dns_name.c_str(), opts.dns_name.size()) != 1)
        return std::nullopt;
    }
  }
  // Any verification failure, such as a bad signature, an expired certificate or a name mismatch,
  // gives nullopt, with no reason kept.
  if (X509_verify_cert(ctx.get()) != 1) return std::nullopt;

  std::vector<const Certificate*> chain;
  // The built chain starts at the leaf and belongs to ctx. Each entry is mapped back to the
  // caller's Certificate so the result holds pointers into certs, not OpenSSL objects.
  STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(ctx.get());
  for (int i = 0; i < sk_X509_num(built); ++i) {
    X509* x = sk_X509_value(built, i);
    const Certificate* found = nullptr;
    for (std::size_t k = 0; k < x509s.size() && !found; ++k)
      if (X509_cmp(x, x509s[k].get()) == 0) found = &certs[k];
    if (found == nullptr) return std::nullopt;
    chain.push_back(found);
  }
  // Every signature checked on the way must be one Go accepts (the trust
  // anchor's own is not checked).
  for (std::size_t i = 0; i + 1 < chain.size(); ++i)
    if (!verifiable_signature(chain[i]->signature_algorithm)) return std::nullopt;
  // The usage check runs last, on the chain OpenSSL actually built, so it sees only certificates
  // on the verified path.
  if (!chain_allows_usages(chain, opts.key_usages)) return std::nullopt;
  return chain;
}

// --- Private keys ------------------------------------------------------------------------

// The private keys of the "RSA PRIVATE KEY", "PRIVATE KEY" and "EC PRIVATE
// KEY" blocks of `data` (first decoded from Base64 when it is Base64); other
// blocks are passed over, a malformed key fails.
Result<std::vector<internal::PrivateKey>> private_keys_from_pem(std::string_view data) {
  // decoded may hold key material. Wipe cleanses it on every return, including error returns from
  // VLX_TRY.
  std::string decoded;
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{decoded};
  // Base64 decoding is tried on every input. If it fails, data stays as given and is read as PEM
  // text.
  if (auto b = internal::base64_decode(data, internal::Alphabet::kStandard)) {
    decoded = std::move(*b);
    data = decoded;
  }
  std::vector<internal::PrivateKey> keys;
  while (!data.empty()) {
    // A key takes milliseconds to read: the clock is looked at for each.
    VLX_TRY(work::step(work::kClockStride));
    std::string_view rest;
    auto block = internal::pem_decode(data, &rest);
    // No further PEM block ends the loop quietly, and any text that remains is ignored.
    if (!block) break;
    data = rest;
    std::optional<internal::PrivateKeyFormat> format;
    if (block->type == "RSA PRIVATE KEY") format = internal::PrivateKeyFormat::kPkcs1;
    if (block->type == "PRIVATE KEY") format = internal::PrivateKeyFormat::kPkcs8;
    if (block->type == "EC PRIVATE KEY") format = internal::PrivateKeyFormat::kSec1;
    // Blocks of any other type, certificates included, are skipped without error.
    if (!format) continue;
    auto key = internal::parse_private_key(block->bytes, *format);
    // The raw key bytes are wiped right after parsing, whether or not the parse succeeded.
    OPENSSL_cleanse(block->bytes.data(), block->bytes.size());
    // One malformed key fails the call, and keys already read are dropped.
    if (!key) return tl::unexpected(std::move(key.error()));
    keys.push_back(std::move(*key));
    // Both JSON forms of the key count against the work budget.
    VLX_TRY(
        work::take(keys.back().go_json.size() + keys.back().jwk_json.size() + work::kItemOverhead));
  }
  return keys;
}

// A TLS key pair's private key: PKCS #1, then PKCS #8, then SEC 1.
Result<internal::PrivateKey> any_private_key(std::string_view der) {
  // The first format that parses wins. The errors of the failed attempts are dropped in favour of
  // one fixed message.
  for (auto format : {internal::PrivateKeyFormat::kPkcs1, internal::PrivateKeyFormat::kPkcs8,
                      internal::PrivateKeyFormat::kSec1}) {
    if (auto key = internal::parse_private_key(der, format)) return key;
  }
  return fail("tls: failed to parse private key");
}

constexpr std::string_view kPemBegin = "-----BEGIN ";

// The certificate input of a key pair: base64 text is decoded first; DER is
// taken as one block; PEM gives its CERTIFICATE blocks.
Result<std::vector<std::string>> keypair_certificate_ders(std::string cert) {
  std::vector<std::string> cert_ders;
  std::vector<std::string> skipped;
  // Text not starting with "-----BEGIN " is Base64-decoded, and a decode failure is returned as
  // is.
  if (!starts_with(cert, kPemBegin)) {
    VLX_ASSIGN_OR_RETURN(cert, internal::base64_decode(cert, internal::Alphabet::kStandard));
  }
  // Decoded bytes that are not PEM are kept whole as one certificate DER. They are first parsed by
  // parse_keypair.
  if (!starts_with(cert, kPemBegin)) {
    cert_ders.push_back(cert);
  } else {
    std::string_view pem = cert;
    std::string_view rest;
    // Every block is visited. Blocks that are not certificates are remembered only to choose the
    // error message.
    while (auto block = internal::pem_decode(pem, &rest)) {
      VLX_TRY(work::step());
      if (block->type == "CERTIFICATE") {
        cert_ders.push_back(std::move(block->bytes));
      } else {
        skipped.push_back(block->type);
      }
      pem = rest;
    }
  }
  if (cert_ders.empty()) {
    if (skipped.empty()) return fail("tls: failed to find any PEM data in certificate input");
    // The hint is given only when exactly one other block was seen and its type ends in "PRIVATE
    // KEY" (11 characters), such as "RSA PRIVATE KEY".
    if (skipped.size() == 1 && skipped[0].size() >= 11 &&
        skipped[0].substr(skipped[0].size() - 11) == "PRIVATE KEY")
      return fail(
          "tls: failed to find certificate PEM data in certificate input, but did find a private "
          "key; PEM inputs may have been switched");
    return fail("tls: failed to find \"CERTIFICATE\" PEM block in certificate input");
  }
  return cert_ders;
}

// The first block whose type ends in "PRIVATE KEY".
Result<std::string> first_private_key_block(std::string_view pem) {
  // Holds the types of passed-over blocks; it is used only to choose the error message.
  std::vector<std::string> skipped_keys;
  for (;;) {
    VLX_TRY(work::step());
    std::string_view rest;
    auto block = internal::pem_decode(pem, &rest);
    if (!block) {
      if (skipped_keys.empty()) return fail("tls: failed to find any PEM data in key input");
      if (skipped_keys.size() == 1 && skipped_keys[0] == "CERTIFICATE")
        return fail("tls: found a certificate rather than a key in the PEM for the private key");
      return fail("tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input");
    }
    pem = rest;
    const std::string& t = block->type;
    // Matches "PRIVATE KEY" itself or a type ending in " PRIVATE KEY" (12 characters with the
    // space). "EC PRIVATE KEY" matches, but "XPRIVATE KEY" does not.
    if (t == "PRIVATE KEY" || (t.size() > 12 && t.substr(t.size() - 12) == " PRIVATE KEY"))
      return std::move(block->bytes);
    skipped_keys.push_back(t);
  }
}

// The key input of a key pair as DER, into *key_der (which the caller
// wipes): base64 text is decoded first, then PEM gives its key block.
Result<void> keypair_key_der(const std::string& key, std::string* key_der) {
  // Only non-PEM key text is decoded. For PEM input, *key_der keeps whatever the caller passed in
  // until a block is found.
  if (!starts_with(key, kPemBegin)) {
    VLX_ASSIGN_OR_RETURN(*key_der, internal::base64_decode(key, internal::Alphabet::kStandard));
  }
  // Either the original text or its decoded form may be PEM. The original takes precedence when
  // both begin with the header.
  if (starts_with(key, kPemBegin) || starts_with(*key_der, "-----BEGIN")) {
    std::string_view pem = starts_with(key, kPemBegin) ? std::string_view(key) : *key_der;
    VLX_ASSIGN_OR_RETURN(std::string found, first_private_key_block(pem));
    // The decoded PEM text, which holds the key, is wiped before it is replaced by the block's
    // DER.
    OPENSSL_cleanse(key_der->data(), key_der->size());
    *key_der = std::move(found);
  }
  return {};
}

// The private key must be of the leaf's kind and hold the leaf's public key.
Result<void> check_key_matches_leaf(const Certificate& leaf, const internal::PrivateKey& key) {
  const auto spki = reinterpret_cast<const unsigned char*>(leaf.spki.data());
  const unsigned char* p = spki;
  internal::Pkey leaf_key =
      internal::own(d2i_PUBKEY(nullptr, &p, static_cast<long>(leaf.spki.size())));
  const int leaf_type = leaf_key ? EVP_PKEY_get_base_id(leaf_key.get()) : 0;
  if (leaf_type != EVP_PKEY_RSA && leaf_type != EVP_PKEY_EC && leaf_type != EVP_PKEY_ED25519)
    return fail("tls: unknown public key algorithm");
  // Type is compared before key material, so an RSA key against an EC leaf reports a type
  // mismatch, not a key mismatch.
  if (EVP_PKEY_get_base_id(key.pkey.get()) != leaf_type)
    return fail("tls: private key type does not match public key type");
  if (!internal::same_public_key(leaf_key.get(), key.pkey.get()))
    return fail("tls: private key does not match public key");
  return {};
}

}  // namespace

namespace x509 {

// The same parse as verify_certificates. Each certificate's JSON counts against the work budget
// before the next is produced.
Result<JsonText> parse_certificates(std::string certs) {
  VLX_ASSIGN_OR_RETURN(std::vector<Certificate> parsed, certificates_from_text(certs));
  std::vector<std::string> items;
  for (const Certificate& c : parsed) {
    items.push_back(internal::certificate_json_with_uri_strings(c));
    VLX_TRY(work::take(items.back().size() + work::kItemOverhead));
  }
  return JsonText{join_json(items)};
}

// The result is "[true,chain]" with the chain leaf first, or "[false,[]]". Unparsable certificates
// give false, not an error, and they are checked before options, so in that case bad options are
// never reported.
Result<JsonText> verify_certificates(const std::string& certs, const Json::object_t* options,
                                     const std::function<int64_t()>& now_ns) {
  static const JsonText kInvalid{"[false,[]]"};
  auto parsed = certificates_from_text(certs);
  if (!parsed) return kInvalid;
  VerifyOptions opts;
  if (options != nullptr) {
    VLX_ASSIGN_OR_RETURN(opts, read_options(*options));
  }
  // The clock is read only when no instant is given.
  const int64_t ns = opts.current_time_ns ? *opts.current_time_ns : now_ns();
  // Nanoseconds round down to seconds, so 1.5e9 gives 1 and -1 gives -1.
  const auto seconds = static_cast<int64_t>(std::floor(static_cast<double>(ns) / 1e9));
  auto chain = verify_chain(*parsed, opts, seconds);
  if (!chain) return kInvalid;
  std::vector<std::string> items;
  for (const Certificate* c : *chain) {
    // The JSON view depends on whether an options object was passed at all, even an empty one.
    items.push_back(options == nullptr ? internal::certificate_json_with_uri_strings(*c) : c->json);
    VLX_TRY(work::take(items.back().size() + work::kItemOverhead));
  }
  return JsonText{"[true," + join_json(items) + "]"};
}

Result<JsonText> parse_certificate_request(std::string csr) {
  std::string bytes;
  // Only this exact header is taken as PEM. Anything else must be Base64, and a decode failure is
  // returned.
  if (!starts_with(csr, "-----BEGIN CERTIFICATE REQUEST-----")) {
    VLX_ASSIGN_OR_RETURN(bytes, internal::base64_decode(csr, internal::Alphabet::kStandard));
  } else {
    bytes = std::move(csr);
  }
  std::string_view rest;
  // PEM content must have a CERTIFICATE REQUEST block first. Bytes without a PEM block are taken
  // as DER.
  if (auto block = internal::pem_decode(bytes, &rest)) {
    if (block->type != "CERTIFICATE REQUEST")
      return fail("invalid PEM-encoded certificate signing request");
    bytes = std::move(block->bytes);
  }
  VLX_ASSIGN_OR_RETURN(std::string json, internal::certificate_request_json(bytes));
  return JsonText{std::move(json)};
}

Result<JsonText> parse_keypair(std::string cert, std::string key) {
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe_key{key};
  VLX_ASSIGN_OR_RETURN(std::vector<std::string> cert_ders,
                       keypair_certificate_ders(std::move(cert)));
  std::string key_der;
  struct WipeDer {
    std::string& s;
    ~WipeDer() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe_der{key_der};
  // The certificate input is checked before the key input, so its errors take precedence.
  VLX_TRY(keypair_key_der(key, &key_der));

  std::size_t consumed = 0;
  // Only the first certificate is parsed, as the leaf. The rest are emitted as bytes only.
  VLX_ASSIGN_OR_RETURN(Certificate leaf, internal::parse_certificate(cert_ders[0], &consumed));
  // The leaf's DER must be exactly one certificate; bytes past it fail.
  if (consumed != cert_ders[0].size()) return fail("x509: trailing data");
  VLX_ASSIGN_OR_RETURN(internal::PrivateKey private_key, any_private_key(key_der));
  VLX_TRY(check_key_matches_leaf(leaf, private_key));

  internal::JsonOut out;
  // The object's fields are in a fixed order. The three fields between PrivateKey and Leaf are
  // always null.
  out.begin_object().key("Certificate").begin_array();
  for (const std::string& der : cert_ders) out.bytes(der);
  out.end_array();
  out.key("PrivateKey").raw(private_key.go_json);
  out.key("SupportedSignatureAlgorithms").null();
  out.key("OCSPStaple").null();
  out.key("SignedCertificateTimestamps").null();
  out.key("Leaf").raw(leaf.json);
  out.end_object();
  // The key JSON copies are wiped once out holds its own copy, before the PrivateKey leaves scope.
  OPENSSL_cleanse(private_key.go_json.data(), private_key.go_json.size());
  OPENSSL_cleanse(private_key.jwk_json.data(), private_key.jwk_json.size());
  return JsonText{out.take()};
}

Result<JsonText> parse_rsa_private_key(std::string pem) {
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{pem};
  // Empty input fails here, whereas parse_private_keys returns null for empty input.
  if (pem.empty()) return fail("input PEM data was empty");
  if (!starts_with(pem, "-----BEGIN")) {
    VLX_ASSIGN_OR_RETURN(std::string decoded,
                         internal::base64_decode(pem, internal::Alphabet::kStandard));
    // The Base64 text is wiped before decoded replaces it, since Wipe covers only the final
    // contents of pem.
    OPENSSL_cleanse(pem.data(), pem.size());
    pem = std::move(decoded);
  }
  VLX_ASSIGN_OR_RETURN(std::vector<internal::PrivateKey> keys, private_keys_from_pem(pem));
  // All keys are parsed and charged, but only the first one's JWK is returned. With no key, the
  // result is "null".
  if (keys.empty()) return JsonText{"null"};
  return JsonText{keys.front().jwk_json};
}

}  // namespace x509

Result<JsonText> parse_private_keys(std::string keys) {
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{keys};
  // Empty input gives "null". Input holding no key blocks gives "[]".
  if (keys.empty()) return JsonText{"null"};
  VLX_ASSIGN_OR_RETURN(std::vector<internal::PrivateKey> parsed, private_keys_from_pem(keys));
  std::vector<std::string> items;
  for (const auto& k : parsed) items.push_back(k.go_json);
  return JsonText{join_json(items)};
}

}  // namespace virelantix::opawasm::builtins::impls::crypto
