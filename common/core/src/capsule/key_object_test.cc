/*
 * Tests deserialize_ciphertext on hand-built CBOR. One table holds forms it must accept, each
 * yielding the same key with major type 7 and algorithm 2. Another holds forms it must refuse,
 * each compared against its exact error text. A further test pins how repeated attribute keys
 * collapse.
 */
#include "capsule/key_object.h"

#include <gtest/gtest.h>

#include <string>

#include "capsule/test_util.h"

namespace virelantix::capsule {
namespace {

using testing::concat;
using testing::hex;

// A 32-byte key of 0xA0 through 0xBF: the distinct values make a shifted or dropped byte show in
// the comparison.
Bytes key_bytes() {
  Bytes key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
  return key;
}

// The same key as CBOR array head 98 20 (an array of 32), followed by each byte as the one-byte
// unsigned integer 18 xx. The reader must still return it as plain bytes.
Bytes key_as_integers() {
  Bytes out = hex("98 20");
  for (uint8_t b : key_bytes()) {
    out.push_back(0x18);
    out.push_back(b);
  }
  return out;
}

TEST(KeyObjectTest, AcceptedForms) {
  const Bytes key = key_bytes();
  const Bytes first_half(key.begin(), key.begin() + 16);
  const Bytes second_half(key.begin() + 16, key.end());
  struct Case {
    const char* what;
    Bytes bytes;
    Bytes key;
  };
  // In "example", 82 is the two-item outer array, 83 the typed record, 07 and 02 the major type
  // and algorithm, A0 an empty attribute map and 58 20 a 32-byte string. The indefinite case swaps
  // these for 9F arrays, a BF map and a 5F string in two 16-byte chunks, each closed by FF.
  const Case cases[] = {
      {"example", concat({hex("82 83 07 02 A0 58 20"), key_bytes()}), key_bytes()},
      {"key as integers", concat({hex("82 83 07 02 A0"), key_as_integers()}), key_bytes()},
      {"16-byte key", hex("82 83 07 02 A0 50 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"),
       hex("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F")},
      {"trailing bytes", concat({hex("82 83 07 02 A0 58 20"), key_bytes(), hex("FF 00 01")}),
       key_bytes()},
      {"indefinite arrays and chunked key",
       concat({hex("9F 9F 07 02 BF FF FF 5F 58 10"), first_half, hex("58 10"), second_half,
               hex("FF FF")}),
       key_bytes()},
      {"nested attributes",
       concat({hex("82 83 07 02 A2 61 61 A1 61 62 82 01 20 61 63 F9 3C 00 58 20"), key_bytes()}),
       key_bytes()},
  };
  for (const auto& c : cases) {
    auto r = deserialize_ciphertext(c.bytes);
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error();
    EXPECT_EQ(r->ciphertext, c.key) << c.what;
    EXPECT_EQ(r->typed.major_type, 7) << c.what;
    EXPECT_EQ(r->typed.algorithm, 2) << c.what;
  }
}

// A2 is a map holding key "a" twice, with values 1 then 2; only the later one survives. The
// trailing 40 is an empty byte string, accepted because the key length is not checked here.
TEST(KeyObjectTest, AttributesKeepTheLaterOfRepeatedKeys) {
  auto r = deserialize_ciphertext(concat({hex("82 83 07 02 A2 61 61 01 61 61 02 40")}));
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->typed.attributes.size(), 1u);
  EXPECT_EQ(r->typed.attributes.at("a").number, 2u);
  EXPECT_TRUE(r->ciphertext.empty());
}

TEST(KeyObjectTest, RefusedForms) {
  // Attributes {"a": ...} wrapped in 300 nested one-item arrays (81 each) around a 0, deep enough
  // to trip the reader's recursion limit.
  Bytes deep = hex("82 83 07 02 A1 61 61");
  deep.insert(deep.end(), 300, 0x81);
  deep.push_back(0x00);
  struct Case {
    const char* what;
    Bytes bytes;
    std::string error;
  };
  // The two huge declared lengths (5B and BB, each with an 8-byte count) must fail as end of
  // input, since far fewer bytes follow than they announce.
  const Case cases[] = {
      {"major type 1", concat({hex("82 83 01 03 A0 58 20"), key_bytes()}),
       "invalid major type, expected 7, got 1"},
      {"algorithm 3", concat({hex("82 83 07 03 A0 58 20"), key_bytes()}),
       "invalid algorithm, expected 2, got 3"},
      {"integer attribute key", concat({hex("82 83 07 02 A1 01 02 58 20"), key_bytes()}),
       R"x(failed to deserialize: Semantic(Some(5), "invalid type: integer `1`, expected string"))x"},
      {"head of 2", concat({hex("82 82 07 02 58 20"), key_bytes()}),
       R"x(failed to deserialize: Semantic(None, "invalid length 2, expected tuple struct Inner with 3 elements"))x"},
      {"outer array of 3", concat({hex("82 83 07 02 A0 58 20"), key_bytes()}),
       ""},  // replaced below
      {"empty input", hex(""), R"x(failed to deserialize: Io("unexpected end of input"))x"},
      {"truncated key", hex("82 83 07 02 A0 58 20 00 01"),
       R"x(failed to deserialize: Io("unexpected end of input"))x"},
      {"key byte above 255", hex("82 83 07 02 A0 81 19 01 00"),
       R"x(failed to deserialize: Semantic(Some(6), "invalid value: integer `256`, expected u8"))x"},
      {"text in place of the key object", hex("61 61"),
       R"x(failed to deserialize: Semantic(Some(0), "invalid type: string, expected array"))x"},
      {"attributes nested too deep", deep, "failed to deserialize: RecursionLimitExceeded"},
      {"huge declared key length", hex("82 83 07 02 A0 5B 7F FF FF FF FF FF FF FF 00"),
       R"x(failed to deserialize: Io("unexpected end of input"))x"},
      {"huge declared map", hex("82 83 07 02 BB 7F FF FF FF FF FF FF FF 61 61 00"),
       R"x(failed to deserialize: Io("unexpected end of input"))x"},
  };
  for (const auto& c : cases) {
    Bytes bytes = c.bytes;
    std::string error = c.error;
    // An empty expected error marks the outer-array-of-3 case. Its first byte becomes 83 and a
    // trailing 00 supplies a third item, so the failure comes from the outer record's length check
    // rather than from end of input.
    if (error.empty()) {
      bytes[0] = 0x83;
      bytes.push_back(0x00);
      error =
          R"x(failed to deserialize: Semantic(None, "invalid length 3, expected tuple struct Inner with 2 elements"))x";
    }
    auto r = deserialize_ciphertext(bytes);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), error) << c.what;
  }
}

}  // namespace
}  // namespace virelantix::capsule
