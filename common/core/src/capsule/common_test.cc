/*
 * Tests the capsule error text, the record codecs and the packed id fields against fixed byte
 * strings and exact reader error texts. Records are checked by golden encodings in both
 * directions, then by malformed inputs, by lenient forms the reader accepts, and by a nesting
 * limit on skipped surplus elements. Packed ids are checked first as raw six-bit packing, then as
 * whole CBOR fields through write_id and read_id, including that packed_id_fault reports the same
 * text as a failed write. Several cases splice kPiiTag into larger inputs, so a change to the
 * tag's stored form moves many expectations at once.
 */
#include "capsule/common.h"

#include <gtest/gtest.h>

#include "capsule/test_util.h"

namespace virelantix::capsule {
namespace {

using testing::bytes_of;
using testing::concat;
using testing::decode;
using testing::encode;
using testing::hex;

// Golden encoding of pii_tag(), 18 bytes, matching encoded_size's count for it.
const Bytes kPiiTag = hex("85 63 70 69 69 00 60 66 6D 61 6E 75 61 6C 83 01 00 03");

// Matches kPiiTag field for field. It is returned by value so tests can mutate their own copies.
CapsuleTag pii_tag() { return CapsuleTag{"pii", TagType::Unary, "", "manual", {1, 0, 3}}; }

TEST(CapsuleErrorTest, TextIsPrefixThenMessageUnchanged) {
  using K = CapsuleError::Kind;
  struct Case {
    K kind;
    std::string message;
    std::string text;
  };
  // One case per Kind in declaration order, which catches a prefix table that no longer lines up
  // with the enum. The last two FileIOError cases show an empty message and quotes or newlines are
  // appended without escaping.
  const Case cases[] = {
      {K::DEKNotFound, "x", "DEK not found: x"},
      {K::DEKUnexpectedType, "x", "DEK has an unexpected type: x"},
      {K::DEKWrongLength, "x", "DEK has the wrong length: x"},
      {K::CBOREncodeError, "x", "failed to encode CBOR: x"},
      {K::CBORDecodeError, "x", "failed to decode CBOR: x"},
      {K::EncryptionError, "Invalid key length for AES-256 GCM",
       "failed to encrypt data: Invalid key length for AES-256 GCM"},
      {K::DecryptionError, "x", "failed to decrypt data: x"},
      {K::BadMagic, "invalid magic", "bad magic value detected: invalid magic"},
      {K::UnsupportedVersion, "unrecognized file format version 2",
       "unsupported capsule version: unrecognized file format version 2"},
      {K::AlreadySealed, "x", "capsule is already sealed: x"},
      {K::StreamWriteError, "x", "failed to write to stream: x"},
      {K::StreamReadError, "x", "failed to read from stream: x"},
      {K::HeaderReadError, "x", "failed to read header: x"},
      {K::FileIOError, "", "failed file IO operation: "},
      {K::FileIOError, "a \"quoted\"\n", "failed file IO operation: a \"quoted\"\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CapsuleError(c.kind, c.message).to_string(), c.text);
  }
}

TEST(RecordsTest, GoldenBytesEncodeAndDecode) {
  // The -1 in the hook version exercises the negative branch of int_size and of the writer.
  const CapsuleTag age{"age", TagType::Number, "42", "hook", {2, -1, 0}};
  const SpanTag span{pii_tag(), 0, 5};
  const DataElement hello{bytes_of("hello"), {span}};
  const Column email{"email", {}, false};
  const Bytes age_bytes = hex("85 63 61 67 65 02 62 34 32 64 68 6F 6F 6B 83 02 20 00");
  // The golden tag bytes appear verbatim inside the span tag, because the span writer embeds the
  // tag's own encoding.
  const Bytes span_bytes = concat({hex("83"), kPiiTag, hex("00 05")});
  const Bytes hello_bytes = concat({hex("82 45 68 65 6C 6C 6F 81"), span_bytes});
  const Bytes email_bytes = hex("83 65 65 6D 61 69 6C 80 F4");

  EXPECT_EQ(encode(pii_tag()), kPiiTag);
  EXPECT_EQ(encode(age), age_bytes);
  EXPECT_EQ(encode(span), span_bytes);
  EXPECT_EQ(encode(hello), hello_bytes);
  EXPECT_EQ(encode(email), email_bytes);
  // encoded_size is compared with real lengths for a nested cell and for a tag with a negative
  // part.
  EXPECT_EQ(encoded_size(hello), hello_bytes.size());
  EXPECT_EQ(encoded_size(age), age_bytes.size());

  EXPECT_EQ(decode<CapsuleTag>(kPiiTag).value(), pii_tag());
  EXPECT_EQ(decode<CapsuleTag>(age_bytes).value(), age);
  auto e = decode<DataElement>(hello_bytes).value();
  EXPECT_EQ(e.data, bytes_of("hello"));
  ASSERT_EQ(e.span_tags.size(), 1u);
  EXPECT_EQ(e.span_tags[0].tag, pii_tag());
  EXPECT_EQ(e.span_tags[0].start, 0u);
  EXPECT_EQ(e.span_tags[0].end, 5u);
  auto c = decode<Column>(email_bytes).value();
  EXPECT_EQ(c.name, "email");
  EXPECT_TRUE(c.tags.empty());
  EXPECT_FALSE(c.skip_classification);
}

TEST(RecordsTest, LargeValuesUseTheirFullWidth) {
  // -24 is the most negative integer that still fits in a CBOR head byte. INT32_MIN and INT32_MAX
  // are the widest values read_hook_version accepts.
  const CapsuleTag tag{"n", TagType::Date, "v", "s", {INT32_MIN, INT32_MAX, -24}};
  // UINT64_MAX needs the widest head, and 1u << 20 needs a four-byte argument. The last check
  // keeps encoded_size in step with both.
  const SpanTag span{tag, UINT64_MAX, 1u << 20};
  auto back = decode<SpanTag>(encode(span)).value();
  EXPECT_EQ(back.tag, tag);
  EXPECT_EQ(back.start, UINT64_MAX);
  EXPECT_EQ(back.end, 1u << 20);
  EXPECT_EQ(encoded_size(span), encode(span).size());
}

// Every failure of a stored record, as the reader's text form.
TEST(RecordsTest, ReadingFailuresCarryTheRecordMessages) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::string error;
  };
  // Errors are the reader's text form. Record-length and tag-type range failures carry None, while
  // type and integer-width failures carry the byte offset in Some(n).
  const Case cases[] = {
      {"tag of 4", hex("84 63 70 69 69 00 60 66 6D 61 6E 75 61 6C"),
       R"x(Semantic(None, "invalid length 4, expected tuple struct Inner with 5 elements"))x"},
      {"empty tag", hex("80"),
       R"x(Semantic(None, "invalid length 0, expected tuple struct Inner with 5 elements"))x"},
      {"indefinite tag ends early", hex("9F 63 70 69 69 FF"),
       R"x(Semantic(None, "invalid length 1, expected tuple struct Inner with 5 elements"))x"},
      {"tag of 6", concat({hex("86"), Bytes(kPiiTag.begin() + 1, kPiiTag.end()), hex("00")}),
       R"x(Semantic(None, "invalid length 6, expected tuple struct Inner with 5 elements"))x"},
      {"indefinite tag of 7",
       concat({hex("9F"), Bytes(kPiiTag.begin() + 1, kPiiTag.end()), hex("00 81 00 FF")}),
       R"x(Semantic(None, "invalid length 7, expected tuple struct Inner with 5 elements"))x"},
      {"hook version of 2", hex("85 61 61 00 60 60 82 01 00"),
       R"x(Semantic(None, "invalid length 2, expected a tuple of size 3"))x"},
      {"hook version of 4", hex("85 61 61 00 60 60 84 01 00 03 04"),
       R"x(Semantic(None, "invalid length 4, expected a tuple of size 3"))x"},
      {"hook version above i32", hex("85 61 61 00 60 60 83 1A 80 00 00 00 00 00"),
       R"x(Semantic(Some(7), "invalid value: integer `2147483648`, expected i32"))x"},
      {"tag type 5", hex("85 61 61 05 60 60 83 01 00 03"),
       R"x(Semantic(None, "invalid value: 5, expected one of: 0, 1, 2, 3, 4"))x"},
      {"tag type 255", hex("85 61 61 18 FF 60 60 83 01 00 03"),
       R"x(Semantic(None, "invalid value: 255, expected one of: 0, 1, 2, 3, 4"))x"},
      {"tag type 256", hex("85 61 61 19 01 00 60 60 83 01 00 03"),
       R"x(Semantic(Some(3), "invalid value: integer `256`, expected u8"))x"},
      {"tag type -1", hex("85 61 61 20 60 60 83 01 00 03"),
       R"x(Semantic(Some(3), "invalid value: integer `-1`, expected u8"))x"},
      {"text in place of the tag", hex("63 70 69 69"),
       R"x(Semantic(Some(0), "invalid type: string, expected array"))x"},
      {"bytes in place of the tag", hex("43 01 02 03"),
       R"x(Semantic(Some(0), "invalid type: bytes, expected array"))x"},
      {"name not text", hex("85 01 00 60 60 83 01 00 03"),
       R"x(Semantic(Some(1), "invalid type: integer `1`, expected string"))x"},
      {"name not UTF-8", hex("85 61 FF 00 60 60 83 01 00 03"), "Syntax(1)"},
      {"truncated", hex("85 63 70 69"), R"x(Io("unexpected end of input"))x"},
      {"empty input", hex(""), R"x(Io("unexpected end of input"))x"},
      {"reserved head", hex("85 7C"), "Syntax(1)"},
      {"stray break", hex("85 FF"), "Syntax(1)"},
  };
  for (const auto& c : cases) {
    // ASSERT stops a case that unexpectedly decodes before r.error() is touched.
    auto r = decode<CapsuleTag>(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

TEST(RecordsTest, SurplusElementsOfNestedRecordsAreRefused) {
  // A column whose tag list holds a tag of 6 elements, and a cell whose span
  // tag's array is indefinite with one element too many.
  const Bytes column =
      concat({hex("83 61 61 81 86"), Bytes(kPiiTag.begin() + 1, kPiiTag.end()), hex("00 F4")});
  // The error names the innermost record that failed, with no mention of the enclosing column.
  EXPECT_EQ(decode<Column>(column).error(),
            R"x(Semantic(None, "invalid length 6, expected tuple struct Inner with 5 elements"))x");
  // The indefinite span tag holds four elements, one more than its three fields, so the count
  // reported is 4.
  const Bytes cell = concat({hex("82 41 61 81 9F"), kPiiTag, hex("00 01 07 FF")});
  EXPECT_EQ(decode<DataElement>(cell).error(),
            R"x(Semantic(None, "invalid length 4, expected tuple struct Inner with 3 elements"))x");
}

TEST(RecordsTest, LenientForms) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // All of these read as the cell "hi" with one span tag pii [0, 2].
  const Bytes tag = kPiiTag;
  const Case cases[] = {
      {"canonical", concat({hex("82 42 68 69 81 83"), tag, hex("00 02")})},
      {"indefinite arrays", concat({hex("9F 42 68 69 9F 9F"), tag, hex("00 02 FF FF FF")})},
      {"chunked bytes", concat({hex("82 5F 41 68 40 41 69 FF 81 83"), tag, hex("00 02")})},
      {"bytes as integers", concat({hex("82 82 18 68 18 69 81 83"), tag, hex("00 02")})},
      {"bytes as indefinite integers",
       concat({hex("82 9F 18 68 18 69 FF 81 83"), tag, hex("00 02")})},
      {"tags skipped",
       concat({hex("D8 1E 82 C1 42 68 69 D9 01 00 81 83"), tag, hex("C6 00 C7 02")})},
      {"bignum positions", concat({hex("82 42 68 69 81 83"), tag, hex("C2 40 C2 43 00 00 02")})},
      {"chunked text in the tag", concat({hex("82 42 68 69 81 83 85 7F 61 70 62 69 69 FF"),
                                          Bytes(tag.begin() + 5, tag.end()), hex("00 02")})},
  };
  for (const auto& c : cases) {
    auto e = decode<DataElement>(c.bytes);
    ASSERT_TRUE(e.has_value()) << c.what << ": " << e.error();
    EXPECT_EQ(e->data, bytes_of("hi")) << c.what;
    ASSERT_EQ(e->span_tags.size(), 1u) << c.what;
    EXPECT_EQ(e->span_tags[0].tag, pii_tag()) << c.what;
    EXPECT_EQ(e->span_tags[0].start, 0u) << c.what;
    EXPECT_EQ(e->span_tags[0].end, 2u) << c.what;
  }
  // A byte string may be stored as an array of integers; each element must fit in a byte.
  EXPECT_EQ(decode<DataElement>(hex("82 83 01 02 03 80")).value().data, hex("01 02 03"));
  // 256 in that array is refused as u8 at offset 3.
  EXPECT_EQ(decode<DataElement>(hex("82 82 01 19 01 00 80")).error(),
            R"x(Semantic(Some(3), "invalid value: integer `256`, expected u8"))x");
  // A bignum beyond 64 bits and a negative bignum in an unsigned field.
  EXPECT_EQ(
      decode<SpanTag>(concat({hex("83"), tag, hex("C2 49 01 00 00 00 00 00 00 00 00 00")})).error(),
      R"x(Semantic(Some(19), "integer too large"))x");
  // A negative bignum with magnitude byte 5 is -1 - 5 = -6, refused as u64 at its offset.
  EXPECT_EQ(decode<SpanTag>(concat({hex("83"), tag, hex("C3 41 05 00")})).error(),
            R"x(Semantic(Some(19), "invalid value: integer `-6`, expected u64"))x");
}

TEST(RecordsTest, NestingBeyondTheLimitFails) {
  // Surplus elements of an indefinite record are skipped to count them; a
  // surplus element nested 300 deep stops at the limit instead.
  Bytes deep = concat({hex("9F"), Bytes(kPiiTag.begin() + 1, kPiiTag.end())});
  // Surplus elements are skipped to count them, so this depth is reached. Somewhere between 250
  // and 300 levels the skip stops with the limit error rather than a length error.
  deep.insert(deep.end(), 300, 0x81);
  deep.push_back(0x00);
  deep.push_back(0xFF);
  EXPECT_EQ(decode<CapsuleTag>(deep).error(), "RecursionLimitExceeded");
  // 250 levels are within the limit and fail only as surplus.
  Bytes shallow = concat({hex("9F"), Bytes(kPiiTag.begin() + 1, kPiiTag.end())});
  shallow.insert(shallow.end(), 250, 0x81);
  shallow.push_back(0x00);
  shallow.push_back(0xFF);
  EXPECT_EQ(decode<CapsuleTag>(shallow).error(),
            R"x(Semantic(None, "invalid length 6, expected tuple struct Inner with 5 elements"))x");
}

// Equality is defaulted, so it covers every field, including each hook version part.
TEST(CapsuleTagTest, EqualityComparesEveryField) {
  CapsuleTag other = pii_tag();
  EXPECT_EQ(other, pii_tag());
  other.hook_version[2] = 4;
  EXPECT_NE(other, pii_tag());
  other = pii_tag();
  other.tag_type = TagType::String;
  EXPECT_NE(other, pii_tag());
}

// ---------------------------------------------------------------- packed ids

TEST(PackedIdTest, PacksSixBitsPerCharacter) {
  struct Case {
    std::string_view text;
    Bytes packed;
  };
  // "1" has value 0 and packs to 00. "z" has value 57 (111001), which shifted into a byte gives
  // E4.
  const Case cases[] = {
      {"", hex("")},
      {"abc", hex("86 28 C0")},
      {"AAAAAAAAAAA", hex("24 92 49 24 92 49 24 92 40")},
      {"zzzzzzzzzzzzzzzzzzzzzz", hex("E7 9E 79 E7 9E 79 E7 9E 79 E7 9E 79 E7 9E 79 E7 90")},
      {"1", hex("00")},
      {"z", hex("E4")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base58_to_packed_bytes(c.text).value(), c.packed) << c.text;
  }
  // Three bytes are 24 bits, four groups, so the all-zero fourth group comes back as "1". Nine
  // bytes give 12 groups for 11 characters.
  EXPECT_EQ(unpack_base58_bytes(hex("86 28 C0")).value(), "abc1");
  EXPECT_EQ(unpack_base58_bytes(hex("24 92 49 24 92 49 24 92 40")).value(), "AAAAAAAAAAA1");
  // Each string has a byte not in the alphabet. The lookup is per byte, so the two-byte UTF-8
  // character fails on its first byte.
  for (std::string_view bad : {"0", "I", "O", "l", "a-b", "\xc3\xa9"}) {
    EXPECT_EQ(base58_to_packed_bytes(bad).error(), "Invalid base58 character") << bad;
  }
  // FF gives the group 111111 = 63, which is beyond the 58 characters.
  EXPECT_EQ(unpack_base58_bytes(hex("FF")).error(), "Invalid 6-bit value");
  // Every character round-trips through its 6-bit value.
  std::string all(kBase58Alphabet);
  auto packed = base58_to_packed_bytes(all).value();
  EXPECT_EQ(unpack_base58_bytes(packed).value().substr(0, all.size()), all);
}

Bytes write_id(bool domain, std::string_view id, std::string* error) {
  Bytes out;
  VectorSink sink(out);
  CborWriter w(sink);
  // flush runs only after a successful write, so out stays empty when the id is refused.
  auto r = (domain ? serialize_domain_id(id, w) : serialize_capsule_id(id, w)).and_then([&] {
    return w.flush();
  });
  if (!r) *error = r.error().to_string();
  return out;
}

tl::expected<std::string, std::string> read_id(bool domain, const Bytes& bytes) {
  CborReader r(bytes);
  auto v = domain ? deserialize_domain_id(r) : deserialize_capsule_id(r);
  if (!v) return tl::make_unexpected(v.error().to_string());
  return *v;
}

TEST(PackedIdTest, FieldsRoundTripWellFormedIds) {
  std::string error;
  const std::string domain = "dm-AAAAAAAAAAA";
  // Ten bytes: the byte-string head for length 9, then the packed characters as
  // base58_to_packed_bytes produces them.
  EXPECT_EQ(write_id(true, domain, &error), hex("49 24 92 49 24 92 49 24 92 40"));
  EXPECT_EQ(read_id(true, hex("49 24 92 49 24 92 49 24 92 40")).value(), domain);
  const std::string capsule = "ca-zzzzzzzzzzzzzzzzzzzzzz";
  Bytes stored = write_id(false, capsule, &error);
  EXPECT_EQ(stored.size(), 18u);
  // The byte-string head for 17 packed bytes, followed by the 17 bytes, 18 in all.
  EXPECT_EQ(stored[0], 0x51);
  EXPECT_EQ(read_id(false, stored).value(), capsule);
  // The array-of-integers form of a stored id.
  Bytes as_array = hex("89 18 24 18 92 18 49 18 24 18 92 18 49 18 24 18 92 18 40");
  EXPECT_EQ(read_id(true, as_array).value(), domain);
  EXPECT_TRUE(error.empty()) << error;
}

TEST(PackedIdTest, MalformedIdsAreRefused) {
  struct WriteCase {
    bool domain;
    std::string_view id;
    std::string error;
  };
  const WriteCase writes[] = {
      {false, "dm-AAAAAAAAAAA", R"x(Value("invalid ID format (must begin with ca-)"))x"},
      {true, "DM-AAAAAAAAAAA", R"x(Value("invalid ID format (must begin with dm-)"))x"},
      {true, "dm-AAAAAAAAAA0", R"x(Value("Invalid base58 character"))x"},
      {true, "dm-abc", R"x(Value("invalid ID length (must be dm- followed by 11 characters)"))x"},
      {true, "dm-", R"x(Value("invalid ID length (must be dm- followed by 11 characters)"))x"},
      {true, "dm-AAAAAAAAAAAA",
       R"x(Value("invalid ID length (must be dm- followed by 11 characters)"))x"},
      {false, "ca-zzz", R"x(Value("invalid ID length (must be ca- followed by 22 characters)"))x"},
  };
  for (const auto& c : writes) {
    std::string error;
    write_id(c.domain, c.id, &error);
    EXPECT_EQ(error, c.error) << c.id;
    // The check before a write names the same fault.
    auto fault = c.domain ? domain_id_fault(c.id) : capsule_id_fault(c.id);
    ASSERT_TRUE(fault) << c.id;
    EXPECT_EQ("Value(\"" + *fault + "\")", c.error) << c.id;
  }
  EXPECT_FALSE(domain_id_fault("dm-AAAAAAAAAAA"));
  EXPECT_FALSE(capsule_id_fault("ca-zzzzzzzzzzzzzzzzzzzzzz"));
  struct ReadCase {
    bool domain;
    Bytes stored;
    std::string error;
  };
  const ReadCase reads[] = {
      {true, hex("43 86 28 C0"),
       R"x(Semantic(None, "invalid packed ID length 3, expected 9 bytes"))x"},
      {true, hex("40"), R"x(Semantic(None, "invalid packed ID length 0, expected 9 bytes"))x"},
      {false, hex("49 24 92 49 24 92 49 24 92 40"),
       R"x(Semantic(None, "invalid packed ID length 9, expected 17 bytes"))x"},
      // The filling group beyond the kept characters is checked too.
      {true, hex("49 24 92 49 24 92 49 24 92 7F"), R"x(Semantic(None, "Invalid 6-bit value"))x"},
      {true, hex("49 FF 92 49 24 92 49 24 92 40"), R"x(Semantic(None, "Invalid 6-bit value"))x"},
      {true, hex("63 61 62 63"), R"x(Semantic(Some(0), "invalid type: string, expected bytes"))x"},
  };
  for (const auto& c : reads) {
    auto r = read_id(c.domain, c.stored);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace virelantix::capsule
