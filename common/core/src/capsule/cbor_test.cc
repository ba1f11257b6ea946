/*
 * Tests the capsule CBOR writer and reader. The writer must emit shortest-form item heads,
 * including heads that cross the end of its 4096-byte buffer. Its fused cell helpers
 * (write_element_head, write_span_record) must produce the same bytes as the item-by-item calls.
 * The reader is fed from memory and from two small-chunk ByteSource fakes, and must stop at each
 * item's end. It must reject oversized lengths, bad syntax, ill-formed UTF-8 and nesting deeper
 * than 256 levels, each with a fixed error text.
 */
#include "capsule/cbor.h"

#include <gtest/gtest.h>

#include "capsule/cbor_internal.h"
#include "capsule/test_util.h"

namespace virelantix::capsule {
namespace {

using testing::hex;

// Each error kind prints in a tagged form. Quotes and newlines inside a message are escaped, and
// an absent position prints as None.
TEST(CborErrorTest, TextForms) {
  const std::pair<CborError, std::string> cases[] = {
      {CborError::io("\"unexpected end of input\""), R"x(Io("unexpected end of input"))x"},
      {CborError::syntax(17), "Syntax(17)"},
      {CborError::semantic(std::nullopt, "a \"b\"\n"), R"x(Semantic(None, "a \"b\"\n"))x"},
      {CborError::semantic(3, "x"), R"x(Semantic(Some(3), "x"))x"},
      {CborError::recursion_limit(), "RecursionLimitExceeded"},
      {CborError::value("invalid ID format (must begin with dm-)"),
       R"x(Value("invalid ID format (must begin with dm-)"))x"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

// Integers take the shortest head: 0..23 fit in the initial byte, 24..255 add one byte (18 18),
// 256..65535 two (19 01 00). Negatives store -1-n, so -1 is 0x20 and -25 has argument 24 (38 18).
// INT64_MIN has argument 2^63-1 (3B 7F FF…).
TEST(CborWriterTest, ShortestForms) {
  struct Case {
    int64_t value;
    Bytes bytes;
  };
  const Case ints[] = {
      {0, hex("00")},
      {23, hex("17")},
      {24, hex("18 18")},
      {255, hex("18 FF")},
      {256, hex("19 01 00")},
      {65535, hex("19 FF FF")},
      {65536, hex("1A 00 01 00 00")},
      {4294967295, hex("1A FF FF FF FF")},
      {4294967296, hex("1B 00 00 00 01 00 00 00 00")},
      {-1, hex("20")},
      {-24, hex("37")},
      {-25, hex("38 18")},
      {-256, hex("38 FF")},
      {-257, hex("39 01 00")},
      {INT64_MIN, hex("3B 7F FF FF FF FF FF FF FF")},
  };
  for (const auto& c : ints) {
    Bytes out;
    VectorSink sink(out);
    CborWriter w(sink);
    ASSERT_TRUE(w.write_int(c.value).has_value());
    ASSERT_TRUE(w.flush().has_value());
    EXPECT_EQ(out, c.bytes) << c.value;
    CborReader r(out);
    // Reading each encoding back over the full int64 range must give the original value.
    EXPECT_EQ(r.read_int(INT64_MIN, INT64_MAX, "i64").value(), c.value);
  }
  Bytes out;
  VectorSink sink(out);
  CborWriter w(sink);
  ASSERT_TRUE(w.write_uint(UINT64_MAX).has_value());
  ASSERT_TRUE(w.write_bool(false).has_value());
  ASSERT_TRUE(w.write_bool(true).has_value());
  ASSERT_TRUE(w.write_text("ab").has_value());
  ASSERT_TRUE(w.write_bytes(Bytes(24, 0)).has_value());
  ASSERT_TRUE(w.write_array(0).has_value());
  ASSERT_TRUE(w.flush().has_value());
  // UINT64_MAX takes a 9-byte head, false and true are F4 and F5, "ab" is 62 61 62, and 24 zero
  // bytes need the 58 18 head. The data is appended after the head, and 0x80 is the empty array.
  Bytes expected = hex("1B FF FF FF FF FF FF FF FF F4 F5 62 61 62 58 18");
  expected.insert(expected.end(), 24, 0);
  expected.push_back(0x80);
  EXPECT_EQ(out, expected);
  // cbor_head_size must match the real head length: 1 byte for 0 and 23, 2 for 24 and 255, 3 for
  // 256, 5 for 70000 and 9 for 5000000000.
  for (uint64_t n : {0ull, 23ull, 24ull, 255ull, 256ull, 70000ull, 5000000000ull}) {
    Bytes one;
    VectorSink s(one);
    CborWriter cw(s);
    ASSERT_TRUE(cw.write_array(n).has_value());
    ASSERT_TRUE(cw.flush().has_value());
    EXPECT_EQ(cbor_head_size(n), one.size()) << n;
  }
  // Heads that reach the end of the writer's own buffer (4096 bytes), at
  // every place from nine bytes before it to past it.
  for (size_t pad = 4096 - 10; pad <= 4096 + 1; ++pad) {
    Bytes padded;
    VectorSink s(padded);
    CborWriter cw(s);
    for (size_t i = 0; i < pad; ++i) ASSERT_TRUE(cw.write_uint(0).has_value());
    ASSERT_TRUE(cw.write_uint(UINT64_MAX).has_value());
    ASSERT_TRUE(cw.write_int(-65537).has_value());
    ASSERT_TRUE(cw.write_array(300).has_value());
    ASSERT_TRUE(cw.flush().has_value());
    // Each padding 0 is one byte 00. Then come the 9-byte UINT64_MAX head, -65537 as argument
    // 65536 (3A 00 01 00 00) and array(300) as 99 01 2C.
    Bytes want(pad, 0);
    for (uint8_t b : hex("1B FF FF FF FF FF FF FF FF 3A 00 01 00 00 99 01 2C")) want.push_back(b);
    EXPECT_EQ(padded, want) << pad;
  }
}

// A cell's record head and its span records come out as their items do,
// for payloads, tags and numbers of every head length, from places in the
// writer's buffer where they fit and where they reach or pass its end.
TEST(CborWriterTest, ElementHeadAndSpanRecordAreTheirItems) {
  // A deterministic byte pattern i*7+seed, wrapping modulo 256. The two writers copy the same
  // bytes, so the content itself does not matter.
  const auto bytes = [](size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed);
    return b;
  };
  struct Case {
    size_t payload;
    uint64_t spans;
    size_t tag;  // bytes of the tag's encoding
    uint64_t start, end;
  };
  // Payload sizes, span counts and positions sit on both sides of each head boundary (23/24,
  // 255/256, 65535/65536, 2^32-1/2^32). Tag sizes run from 1 to 5000 bytes, beyond the 4096-byte
  // buffer.
  const Case cases[] = {
      {0, 0, 1, 0, 0},          {1, 1, 12, 23, 24},      {23, 24, 40, 255, 256},
      {24, 300, 300, 65535, 65536}, {255, 2, 4000, 4294967295ull, 4294967296ull},
      {256, 1, 5000, 0, UINT64_MAX}, {4000, 70000, 2, 7, 7}, {70000, 3, 20, 1, 2},
  };
  for (const Case& c : cases) {
    const Bytes payload = bytes(c.payload, 1), tag = bytes(c.tag, 3);
    // The pads place the fused item well inside the buffer or 20, 3 or 1 bytes before its end, so
    // heads and payloads split at every step.
    for (size_t pad : {size_t{0}, size_t{90}, size_t{4096 - 20}, size_t{4096 - 3}, size_t{4095}}) {
      Bytes fused, items;
      VectorSink fused_sink(fused), items_sink(items);
      CborWriter f(fused_sink), w(items_sink);
      for (size_t i = 0; i < pad; ++i) {
        ASSERT_TRUE(f.write_uint(0).has_value());
        ASSERT_TRUE(w.write_uint(0).has_value());
      }
      ASSERT_TRUE(f.write_element_head(payload, c.spans).has_value());
      ASSERT_TRUE(f.write_span_record(tag, c.start, c.end).has_value());
      ASSERT_TRUE(f.write_uint(7).has_value());
      ASSERT_TRUE(f.flush().has_value());
      // The reference sequence is [payload, array(spans)], then one [tag, start, end] record and
      // the trailing 7. This is the same single span record the fused path wrote, whatever count
      // the head declares.
      ASSERT_TRUE(w.write_array(2).has_value());
      ASSERT_TRUE(w.write_bytes(payload).has_value());
      ASSERT_TRUE(w.write_array(c.spans).has_value());
      ASSERT_TRUE(w.write_array(3).has_value());
      ASSERT_TRUE(w.write_encoded(tag).has_value());
      ASSERT_TRUE(w.write_uint(c.start).has_value());
      ASSERT_TRUE(w.write_uint(c.end).has_value());
      ASSERT_TRUE(w.write_uint(7).has_value());
      ASSERT_TRUE(w.flush().has_value());
      EXPECT_EQ(fused, items) << c.payload << " bytes, tag of " << c.tag << ", after " << pad;
      // Traced size: pad + array(2) head + payload head + payload + span-count head + array(3)
      // head + tag + start and end heads + the final 7. For the first case at pad 0 this gives
      // 1+1+0+1+1+1+1+1+1 = 8.
      EXPECT_EQ(fused.size(), pad + 1 + cbor_head_size(c.payload) + c.payload +
                                  cbor_head_size(c.spans) + 1 + c.tag + cbor_head_size(c.start) +
                                  cbor_head_size(c.end) + 1)
          << c.payload << " bytes after " << pad;
    }
  }
}

// Serves a buffer through the stream interface in small chunks.
class ChunkSource final : public ByteSource {
 public:
  explicit ChunkSource(Bytes bytes) : bytes_(std::move(bytes)) {}
  tl::expected<size_t, std::string> read(uint8_t* dst, size_t n) override {
    // At most three bytes per call, so multi-byte heads arrive in pieces. At the end this returns
    // 0.
    size_t k = std::min({n, size_t{3}, bytes_.size() - pos_});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), k, dst);
    pos_ += k;
    return k;
  }
  size_t pos() const { return pos_; }

 private:
  Bytes bytes_;
  size_t pos_ = 0;
};

// Also offers its next three bytes as a window, as the decrypting source of
// sealed bodies does, so item heads get split across window and read.
class WindowSource final : public ByteSource {
 public:
  explicit WindowSource(Bytes bytes) : bytes_(std::move(bytes)) {}
  tl::expected<size_t, std::string> read(uint8_t* dst, size_t n) override {
    // Reads give at most two bytes while the window shows up to three. A 9-byte head therefore has
    // to be assembled from a window, a consume and several reads.
    size_t k = std::min({n, size_t{2}, bytes_.size() - pos_});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), k, dst);
    pos_ += k;
    return k;
  }
  std::span<const uint8_t> window() override {
    return std::span(bytes_).subspan(pos_, std::min<size_t>(3, bytes_.size() - pos_));
  }
  void consume(size_t n) override { pos_ += n; }
  size_t pos() const { return pos_; }

 private:
  Bytes bytes_;
  size_t pos_ = 0;
};

// The bytes are "abc" (4 bytes, ends at 4), an indefinite byte string of chunks 01 02 and 03 (7
// bytes, ends at 11), 2^32 (9 bytes, ends at 20) and 42 (18 2A, ends at 22). The source position
// must equal each item's end, so the reader never pulls bytes past the item it returns.
TEST(CborReaderTest, ReadsOneItemAtATimeWithoutReadAhead) {
  const Bytes bytes = hex("63 61 62 63 5F 42 01 02 41 03 FF 1B 00 00 00 01 00 00 00 00 18 2A");
  // pos reads how far the source itself has been consumed, which is separate from the reader's own
  // position.
  auto check = [&](ByteSource& source, auto pos) {
    CborReader r(source);
    EXPECT_EQ(r.read_text().value(), "abc");
    EXPECT_EQ(pos(), 4u);
    EXPECT_EQ(r.read_bytes().value(), hex("01 02 03"));
    EXPECT_EQ(pos(), 11u);
    EXPECT_EQ(r.read_uint(UINT64_MAX, "u64").value(), 1ull << 32);
    EXPECT_EQ(pos(), 20u);
    EXPECT_EQ(r.read_uint(UINT64_MAX, "u64").value(), 42u);
    EXPECT_EQ(r.position(), bytes.size());
    // Reading at the end of input is an Io error, not a default value.
    EXPECT_EQ(r.read_uint(UINT64_MAX, "u64").error().to_string(),
              R"x(Io("unexpected end of input"))x");
  };
  ChunkSource plain(bytes);
  check(plain, [&] { return plain.pos(); });
  WindowSource windowed(bytes);
  check(windowed, [&] { return windowed.pos(); });
}

// Each head declares 2^63-1 bytes, elements or pairs for a byte string, text, array or map, but
// one or two bytes follow. Both the in-memory and the streaming reader must report Io.
TEST(CborReaderTest, DeclaredLengthsBeyondTheInputFailWithoutAllocating) {
  const Bytes cases[] = {
      hex("5B 7F FF FF FF FF FF FF FF 00"),
      hex("7B 7F FF FF FF FF FF FF FF 61"),
      hex("9B 7F FF FF FF FF FF FF FF 00"),
      hex("BB 7F FF FF FF FF FF FF FF 00 00"),
  };
  for (const auto& bytes : cases) {
    CborReader mem(bytes);
    EXPECT_EQ(mem.read_value().error().kind(), CborError::Kind::Io);
    ChunkSource source(bytes);
    CborReader stream(source);
    EXPECT_EQ(stream.read_value().error().kind(), CborError::Kind::Io);
  }
}

TEST(CborReaderTest, GenericValues) {
  // The map has five entries: "a":1; "b": 38 63, a negative with raw argument 99 (the value -100);
  // "c": [null, undefined]; "d": the double 1.5; and "e": tag C1 over an indefinite byte string
  // holding 01.
  const Bytes map =
      hex("A5 61 61 01 61 62 38 63 61 63 82 F6 F7 61 64 FB 3F F8 00 00 00 00 00 00 "
          "61 65 C1 5F 41 01 FF");
  CborReader r(map);
  auto read = r.read_text_map();
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  auto m = *read;
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m["a"].kind, CborValue::Kind::Unsigned);
  EXPECT_EQ(m["b"].kind, CborValue::Kind::Negative);
  EXPECT_EQ(m["b"].number, 99u);
  ASSERT_EQ(m["c"].items.size(), 2u);
  EXPECT_EQ(m["c"].items[0].kind, CborValue::Kind::Null);
  EXPECT_EQ(m["c"].items[1].kind, CborValue::Kind::Undefined);
  EXPECT_EQ(m["d"].real, 1.5);
  EXPECT_EQ(m["e"].bytes, hex("01"));

  // The number in Syntax is the byte offset where reading failed. In the first case the break at
  // offset 3 stands where a value was due.
  const std::pair<Bytes, std::string> bad[] = {
      {hex("BF 61 61 FF"), "Syntax(3)"},  // key without a value
      {hex("5F 61 61 FF"), "Syntax(1)"},  // text chunk in a byte string
      {hex("F8 10"), "Syntax(0)"},        // unassigned simple value
      {hex("1C"), "Syntax(0)"},           // reserved additional information
      {hex("FF"), "Syntax(0)"},           // break outside an indefinite item
  };
  for (const auto& [bytes, error] : bad) {
    CborReader br(bytes);
    EXPECT_EQ(br.read_value().error().to_string(), error);
  }
}

// Both read_text and read_value check UTF-8 across the joined chunks of indefinite text, and
// report any failure as Syntax(0).
TEST(CborReaderTest, TextMustBeWellFormedUtf8) {
  struct Case {
    const char* why;
    Bytes bytes;
    bool ok;
  };
  const Case cases[] = {
      {"two-byte character", hex("62 C3 A9"), true},
      {"four-byte character", hex("64 F0 9F 98 80"), true},
      {"U+D7FF, below the surrogates", hex("63 ED 9F BF"), true},
      {"chunks that join into characters", hex("7F 62 C3 A9 61 61 FF"), true},
      {"UTF-16 surrogate U+D800", hex("63 ED A0 80"), false},
      {"overlong NUL", hex("62 C0 80"), false},
      {"overlong U+07FF", hex("63 E0 9F BF"), false},
      {"above U+10FFFF", hex("64 F4 90 80 80"), false},
      {"cut-off sequence", hex("62 61 E2"), false},
      {"surrogate inside a chunk", hex("7F 61 61 63 ED A0 80 FF"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    CborReader text_reader(c.bytes);
    auto text = text_reader.read_text();
    CborReader value_reader(c.bytes);
    auto value = value_reader.read_value();
    if (c.ok) {
      EXPECT_TRUE(text.has_value()) << text.error().to_string();
      EXPECT_TRUE(value.has_value()) << value.error().to_string();
    } else {
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(text.error().to_string(), "Syntax(0)");
      ASSERT_FALSE(value.has_value());
      EXPECT_EQ(value.error().to_string(), "Syntax(0)");
    }
  }
}

// The limit is 256 levels: a value nested exactly that deep is read, one
// level more is refused, whether the value is read or skipped as a surplus
// record element.
TEST(CborReaderTest, NestingLimitIsExactly256Levels) {
  // levels-1 arrays of one element around an empty array. For example, 3 levels give 81 81 80.
  auto nested = [](size_t levels) {
    Bytes out(levels - 1, 0x81);  // arrays of one element
    out.push_back(0x80);          // the innermost array is empty
    return out;
  };
  for (size_t levels : {size_t{255}, size_t{256}, size_t{257}}) {
    SCOPED_TRACE(levels);
    const bool within = levels <= 256;
    const Bytes value = nested(levels);
    CborReader r(value);
    auto read = r.read_value();
    EXPECT_EQ(read.has_value(), within);
    if (!within) {
      EXPECT_EQ(read.error().to_string(), "RecursionLimitExceeded");
    }

    // [_ 0, <value>]: a record of one field whose surplus element is skipped
    // at depth 1, so the value itself may nest one level less.
    Bytes record = hex("9F 00");
    // The record adds one level, so the surplus element reaches the same total depth as the bare
    // value.
    const Bytes inner = nested(levels - 1);
    record.insert(record.end(), inner.begin(), inner.end());
    record.push_back(0xFF);
    CborReader rr(record);
    // The callback reads only field 0, leaving the second element as surplus. Within the limit,
    // the surplus is skipped and the length mismatch is reported. Beyond it, the skip itself fails
    // with the recursion error first.
    auto got = rr.read_record(1, "a record of 1 element",
                              [&](CborReader::ArrayHead& head) -> CborResult<void> {
                                if (auto n = rr.next_field(head, 0, "a record of 1 element"); !n)
                                  return n;
                                auto v = rr.read_uint(UINT64_MAX, "u64");
                                if (!v) return tl::make_unexpected(v.error());
                                return {};
                              });
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(),
              within ? R"x(Semantic(None, "invalid length 2, expected a record of 1 element"))x"
                     : "RecursionLimitExceeded");
  }
}

}  // namespace
}  // namespace virelantix::capsule
