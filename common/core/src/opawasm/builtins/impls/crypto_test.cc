/*
 * Tests the hash digests, HMACs and the JSON adapter of the crypto builtins against published
 * vectors and structural properties. Digest functions map a string to lowercase hex text. HMAC
 * functions take the data first and the key second, and return a Result, so each call is checked
 * before it is dereferenced. The last test drives the builtins through call_json, which takes each
 * argument as JSON text and yields the JSON result or an error naming the argument that failed.
 * unhex turns a hex digest back into raw bytes so that a digest can be fed in as an HMAC key.
 */
#include "opawasm/builtins/impls/crypto.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/number_text.h"
#include "opawasm/builtins/impls/json_call_test_util.h"

namespace virelantix::opawasm::builtins::impls::crypto {
namespace {

// Each pair of digits becomes one byte, high digit first: "ff" gives 15*16+15 = 255, stored in a
// char. The input is expected to have an even length, as every digest output here has.
std::string unhex(const std::string& digits) {
  std::string out;
  for (std::size_t i = 0; i < digits.size(); i += 2)
    out += static_cast<char>(base::hex_digit_value(digits[i]) * 16 +
                             base::hex_digit_value(digits[i + 1]));
  return out;
}

TEST(DigestTest, StandardVectors) {
  using Fn = std::function<std::string(std::string)>;
  // The name serves only to label a failing case in the test output.
  struct Case {
    const char* name;
    Fn fn;
    std::string in, out;
  } cases[] = {
      // RFC 1321 appendix A.5.
      {"md5", digest::md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"md5", digest::md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"md5", digest::md5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      // FIPS 180-4 examples.
      {"sha1", digest::sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"sha1", digest::sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"sha256", digest::sha256, "",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"sha256", digest::sha256, "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha256", digest::sha256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // Non-ASCII text is hashed as its UTF-8 bytes; a NUL byte is hashed too.
      {"md5", digest::md5, "\xc3\xa9", "66ddcd97cfdeabb2f6fb8a999b4bc76f"},
      {"sha1", digest::sha1, std::string(1, '\0'), "5ba93c9db0cff93f52b521d7420e43f6eda2784f"},
  };
  // The input is streamed with the failure so a mismatch shows which vector broke.
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.out) << c.name << " of " << c.in;
}

using HmacFn = std::function<Result<std::string>(std::string, std::string)>;

TEST(HmacTest, Rfc2202AndRfc4231Vectors) {
  struct Case {
    const char* name;
    HmacFn fn;
    std::string key, data, out;
  } cases[] = {
      // RFC 2202 test cases 1, 2 and 6 (key longer than the block).
      {"md5", hmac::md5, std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"md5", hmac::md5, "Jefe", "what do ya want for nothing?",
       "750c783e6ab0b503eaa86e310a5db738"},
      {"md5", hmac::md5, std::string(80, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {"sha1", hmac::sha1, std::string(20, '\x0b'), "Hi There",
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"sha1", hmac::sha1, "Jefe", "what do ya want for nothing?",
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"sha1", hmac::sha1, std::string(80, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      // RFC 4231 test cases 1, 2 and 6.
      {"sha256", hmac::sha256, std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"sha256", hmac::sha256, "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"sha256", hmac::sha256, std::string(131, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"sha512", hmac::sha512, std::string(20, '\x0b'), "Hi There",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea"
       "3f4e4be9d914eeb61f1"
       "702e696c203a126854"},
      {"sha512", hmac::sha512, "Jefe", "what do ya want for nothing?",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f"
       "0e6fdcaeab1a34d4a6b"
       "4b636e070a38bce737"},
      {"sha512", hmac::sha512, std::string(131, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6"
       "a1e5295e64f73f63f0a"
       "ec8b915a985d786598"},
  };
  for (const auto& c : cases) {
    // The table lists the key before the data, but the call takes data first, then key.
    auto r = c.fn(c.data, c.key);
    // ASSERT stops this case before *r is read from a failed Result.
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.out) << c.name << " of " << c.data;
  }
}

TEST(HmacTest, KeySetUpAtTheBlockBoundaries) {
  struct Case {
    const char* name;
    HmacFn fn;
    // Hash block size B in bytes, the length up to which a key is zero-padded.
    std::size_t block;
    // Hex length of the output, twice the digest byte count: SHA-256's 32 bytes give 64 digits.
    std::size_t digits;
  } cases[] = {
      {"md5", hmac::md5, 64, 32},
      {"sha1", hmac::sha1, 64, 40},
      {"sha256", hmac::sha256, 64, 64},
      {"sha512", hmac::sha512, 128, 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty key is B zero bytes.
    auto empty = c.fn("message", "");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), c.digits);
    // Short keys are zero-padded to B bytes, so an empty key and B zero bytes give the same HMAC.
    EXPECT_EQ(*empty, *c.fn("message", std::string(c.block, '\0')));
    // A key of exactly B bytes is used as is, so it differs from its
    // zero-extended shorter prefix.
    const std::string exact(c.block, 'k');
    // B-1 'k' bytes are padded with one zero byte, so they differ from B 'k' bytes only in the
    // last key byte, and the outputs must differ.
    EXPECT_NE(*c.fn("message", exact), *c.fn("message", std::string(c.block - 1, 'k')));
    // Swapping message and key changes the result.
    EXPECT_NE(*c.fn("a", "b"), *c.fn("b", "a"));
    // A UTF-8 message still yields a full-length hex digest.
    EXPECT_EQ(c.fn("m\xc3\xa9", "k")->size(), c.digits);
  }
}

TEST(HmacTest, LongKeyIsReplacedByItsDigest) {
  // 65 bytes is longer than the 64-byte block of MD5, SHA-1 and SHA-256, so the key is replaced by
  // its digest before padding.
  const std::string longer(65, 'k');
  // unhex recovers the raw digest bytes, because a key given as hex text would be a different key.
  EXPECT_EQ(*hmac::sha256("message", longer),
            *hmac::sha256("message", unhex(digest::sha256(longer))));
  EXPECT_EQ(*hmac::md5("message", longer), *hmac::md5("message", unhex(digest::md5(longer))));
  EXPECT_EQ(*hmac::sha1("message", longer), *hmac::sha1("message", unhex(digest::sha1(longer))));
  // A key of exactly 64 bytes is not longer than the block, so it is used as is and must not match
  // the HMAC under its own digest.
  const std::string exact(64, 'k');
  EXPECT_NE(*hmac::sha256("message", exact),
            *hmac::sha256("message", unhex(digest::sha256(exact))));
}

using test_support::call_json;

// The template argument picks the builtin, and each string in the braces is one JSON-encoded
// argument.
TEST(CryptoAdapterTest, ArgumentsAndResultsAsJson) {
  // The escape \u0000 reaches the hash as a zero byte.
  EXPECT_EQ(*call_json<&digest::sha1>({R"("\u0000")"}),
            R"("5ba93c9db0cff93f52b521d7420e43f6eda2784f")");
  EXPECT_EQ(
      *call_json<&hmac::md5>(
          {R"("Hi There")",
           R"("\u000b\u000b\u000b\u000b\u000b\u000b\u000b\u000b\u000b\u000b\u000b\u000b\u000b\u000b\u000b\u000b")"}),
      R"("9294727a3638bb1c13f48ef8158bfc9d")");
  // The number 1 is not a JSON string, so converting the first argument fails.
  EXPECT_EQ(call_json<&hmac::sha256>({"1", R"("k")"}).error().message(),
            "failed to convert first argument");
  EXPECT_EQ(call_json<&hmac::sha256>({R"("x")", "null"}).error().message(),
            "failed to convert second argument");
  // md5 takes one argument, so two arguments are rejected before any conversion.
  EXPECT_EQ(call_json<&digest::md5>({R"("x")", R"("y")"}).error().message(), "invalid arguments");
  // "pem" converts to a string, but base64 decoding then fails at its first byte.
  EXPECT_EQ(call_json<&x509::parse_certificates>({R"("pem")"}).error().message(),
            "illegal base64 data at input byte 0");
  // An array cannot convert to the expected string argument.
  EXPECT_EQ(call_json<&x509::parse_certificates>({"[]"}).error().message(),
            "failed to convert first argument");
}

}  // namespace
}  // namespace virelantix::opawasm::builtins::impls::crypto
