#include "opawasm/builtins/impls/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <optional>
#include <string_view>

#include "opawasm/builtins/impls/crypto_internal.h"
#include "opawasm/builtins/impls/hex.h"

namespace virelantix::opawasm::builtins::impls::crypto {
namespace {

// The hashes come from OpenSSL's default provider, which always offers them;
// a failure here means the library itself is broken.
std::optional<std::string> evp_digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (md == nullptr || EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1)
    return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string hex_digest(const EVP_MD* md, const std::string& x) {
  return hex::encode(evp_digest(md, x).value_or(std::string()));
}

// Wipes the caller's copy of the key however the computation ends.
class KeyWiper {
 public:
  explicit KeyWiper(std::string& key) : key_(key) {}
  ~KeyWiper() { OPENSSL_cleanse(key_.data(), key_.size()); }
  KeyWiper(const KeyWiper&) = delete;
  KeyWiper& operator=(const KeyWiper&) = delete;

 private:
  std::string& key_;
};

// Works on the caller's own parameter so that the one buffer holding the key
// is the one wiped (moving a short string would leave its bytes behind).
Result<std::string> hex_hmac(const char* digest_name, const std::string& x, std::string& key) {
  KeyWiper wipe(key);
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  // A zero-length key is passed as a non-null pointer: the MAC then uses B
  // zero bytes as RFC 2104 prescribes, rather than reporting a missing key.
  static const unsigned char kNoKey = 0;
  const void* key_ptr = key.empty() ? static_cast<const void*>(&kNoKey) : key.data();
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, digest_name, nullptr, key_ptr, key.size(),
                reinterpret_cast<const unsigned char*>(x.data()), x.size(), out, sizeof out,
                &len) == nullptr)
    return fail("failed to compute the HMAC");
  std::string mac = hex::encode(std::string(reinterpret_cast<const char*>(out), len));
  OPENSSL_cleanse(out, sizeof out);
  return mac;
}

}  // namespace

namespace digest {

std::string md5(std::string x) { return hex_digest(EVP_md5(), x); }
std::string sha1(std::string x) { return hex_digest(EVP_sha1(), x); }
std::string sha256(std::string x) { return hex_digest(EVP_sha256(), x); }

}  // namespace digest

namespace hmac {

Result<std::string> md5(std::string x, std::string key) { return hex_hmac("MD5", x, key); }
Result<std::string> sha1(std::string x, std::string key) { return hex_hmac("SHA1", x, key); }
Result<std::string> sha256(std::string x, std::string key) { return hex_hmac("SHA256", x, key); }
Result<std::string> sha512(std::string x, std::string key) { return hex_hmac("SHA512", x, key); }

bool equal(std::string mac1, std::string mac2) { return internal::equal_constant_time(mac1, mac2); }

}  // namespace hmac

}  // namespace virelantix::opawasm::builtins::impls::crypto
