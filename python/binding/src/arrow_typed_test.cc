/*
 * Checks the conversion of Arrow-typed cells to and from text, along with type names and formats,
 * the column builder, cell access, the null marker and batch buffer checks. The helpers build a
 * value's raw bytes, resolve a format with type_of, format element 0 with text_of, and parse into
 * a buffer with parsed. Most cases round-trip: the text a value formats to must parse back to the
 * same bytes. Parse targets start filled with 0xA5, so any byte the parser writes, or fails to
 * write, shows up in the comparison.
 */
#include "arrow_typed.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "arrow.h"

namespace virelantix::binding::arrow {
namespace {

using Bytes = std::vector<uint8_t>;

// The object representation of v in host byte order, sizeof(T) bytes long; raw<uint64_t> and
// raw<uint32_t> give a float's exact bit pattern, NaN payloads included.
template <class T>
Bytes raw(T v) {
  Bytes b(sizeof(T));
  std::memcpy(b.data(), &v, sizeof(T));
  return b;
}

// A decimal's unscaled value from a 64-bit integer, sign-extended to `bits`.
Bytes dec(int64_t v, int bits) {
  // Negative values fill every byte with 0xFF first, so the bytes past the copied eight keep the
  // sign. The copy takes the first min(8, size) bytes of v, which are its low bytes on a
  // little-endian host. For example, dec(-5, 128) gives 16 bytes: -5's eight bytes, then eight
  // 0xFF. dec(-999999999, 32) copies only four bytes.
  Bytes b(static_cast<size_t>(bits) / 8, v < 0 ? 0xFF : 0x00);
  std::memcpy(b.data(), &v, std::min<size_t>(8, b.size()));
  return b;
}

// A decimal whose bytes are given most significant first, as hex.
Bytes dec_hex(const std::string& hex) {
  // Each pair of hex digits becomes one byte, and the first pair lands at the last index, so the
  // result is least significant byte first. A 32-digit string gives 16 bytes with b[15] taken from
  // the first pair. A trailing odd digit is dropped by the halving.
  Bytes b(hex.size() / 2);
  for (size_t i = 0; i < b.size(); ++i) {
    b[b.size() - 1 - i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  return b;
}

// A format that does not resolve counts as a test failure, but a default TypedType is still
// returned so the caller can go on.
TypedType type_of(const std::string& format) {
  auto t = typed_from_format(format);
  EXPECT_TRUE(t.has_value()) << format;
  return t.value_or(TypedType{});
}

// Formats element 0 of value into a buffer of kMaxTypedText chars. Returns nullopt when typed_text
// gives no length. It also checks that the written length never exceeds max_text_length for the
// type.
std::optional<std::string> text_of(const TypedType& t, const Bytes& value) {
  char buffer[kMaxTypedText];
  auto n = typed_text(t, value.data(), 0, buffer);
  if (!n) return std::nullopt;
  EXPECT_LE(*n, max_text_length(t));
  return std::string(buffer, *n);
}

// The output starts as width bytes of 0xA5. A parse that writes fewer bytes than the value's
// width, or writes past it, therefore fails the equality check against the expected bytes.
std::optional<Bytes> parsed(const TypedType& t, const std::string& text, size_t width) {
  Bytes out(width, 0xA5);
  if (!parse_typed(t, text, out.data(), 0)) return std::nullopt;
  return out;
}

// One row of the round-trip table. why labels the row in failure traces, format resolves through
// type_of, value holds the raw bytes, and text is the exact expected formatting.
struct Case {
  const char* why;
  std::string format;
  Bytes value;
  std::string text;
};

// Every row: the value's text is `text`, and `text` parses back to the
// value's exact bytes.
TEST(TypedText, CanonicalTextsRoundTrip) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr float kInfF = std::numeric_limits<float>::infinity();
  // A row's value must format to text exactly, and text must parse to exactly value's bytes. So
  // each text here is the one form the parser accepts back for that value, as in "-0" for negative
  // zero or "NaN(0x...)" for a NaN other than the quiet one shown as plain "NaN".
  const Case cases[] = {
      {"int8 min", "c", raw<int8_t>(-128), "-128"},
      {"int8 max", "c", raw<int8_t>(127), "127"},
      {"int16 min", "s", raw<int16_t>(-32768), "-32768"},
      {"int32 min", "i", raw<int32_t>(std::numeric_limits<int32_t>::min()), "-2147483648"},
      {"int64 min", "l", raw<int64_t>(std::numeric_limits<int64_t>::min()),
       "-9223372036854775808"},
      {"int64 max", "l", raw<int64_t>(std::numeric_limits<int64_t>::max()),
       "9223372036854775807"},
      {"int64 zero", "l", raw<int64_t>(0), "0"},
      {"uint8 max", "C", raw<uint8_t>(255), "255"},
      {"uint16 max", "S", raw<uint16_t>(65535), "65535"},
      {"uint32 max", "I", raw<uint32_t>(4294967295u), "4294967295"},
      {"uint64 max", "L", raw<uint64_t>(std::numeric_limits<uint64_t>::max()),
       "18446744073709551615"},
      {"double shortest", "g", raw(0.1), "0.1"},
      {"double third", "g", raw(1.0 / 3), "0.3333333333333333"},
      {"double negative zero", "g", raw(-0.0), "-0"},
      {"double zero", "g", raw(0.0), "0"},
      {"double large", "g", raw(1e300), "1e+300"},
      {"double max", "g", raw(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
      {"double smallest normal", "g", raw(std::numeric_limits<double>::min()),
       "2.2250738585072014e-308"},
      {"double smallest subnormal", "g", raw(std::numeric_limits<double>::denorm_min()), "5e-324"},
      {"double infinity", "g", raw(kInf), "Infinity"},
      {"double minus infinity", "g", raw(-kInf), "-Infinity"},
      {"double quiet NaN", "g", raw<uint64_t>(0x7FF8000000000000ull), "NaN"},
      {"double NaN with its sign set", "g", raw<uint64_t>(0xFFF8000000000000ull),
       "NaN(0xfff8000000000000)"},
      {"double NaN with a payload", "g", raw<uint64_t>(0x7FF0000000000001ull),
       "NaN(0x7ff0000000000001)"},
      {"float shortest", "f", raw(0.1f), "0.1"},
      {"float subnormal", "f", raw(std::numeric_limits<float>::denorm_min()), "1e-45"},
      {"float max", "f", raw(std::numeric_limits<float>::max()), "3.4028235e+38"},
      {"float infinity", "f", raw(-kInfF), "-Infinity"},
      {"float NaN", "f", raw<uint32_t>(0x7FC00000u), "NaN"},
      {"float negative zero", "f", raw(-0.0f), "-0"},
      {"half one", "e", raw<uint16_t>(0x3C00), "1"},
      {"half tenth", "e", raw<uint16_t>(0x2E66), "0.1"},
      {"half max", "e", raw<uint16_t>(0x7BFF), "6.55e+04"},
      {"half smallest subnormal", "e", raw<uint16_t>(0x0001), "6e-08"},
      {"half negative zero", "e", raw<uint16_t>(0x8000), "-0"},
      {"half infinity", "e", raw<uint16_t>(0xFC00), "-Infinity"},
      {"half NaN", "e", raw<uint16_t>(0x7E00), "NaN"},
      {"half signalling NaN", "e", raw<uint16_t>(0x7C01), "NaN(0x7c01)"},
      {"decimal with scale", "d:10,2", dec(-12345, 128), "-123.45"},
      {"decimal below one", "d:10,4", dec(5, 128), "0.0005"},
      {"decimal negative below one", "d:10,4", dec(-5, 128), "-0.0005"},
      {"decimal zero with scale", "d:5,2", dec(0, 128), "0.00"},
      {"decimal scale 0", "d:5,0", dec(-7, 128), "-7"},
      {"decimal negative scale", "d:5,-3", dec(42, 128), "42000"},
      {"decimal zero, negative scale", "d:5,-3", dec(0, 128), "0"},
      {"decimal scale beyond precision", "d:3,6", dec(123, 128), "0.000123"},
      {"decimal128 max of precision 38", "d:38,0",
       dec_hex("4b3b4ca85a86c47a098a223fffffffff"), "99999999999999999999999999999999999999"},
      {"decimal128 min of the width", "d:38,10", dec_hex("80000000000000000000000000000000"),
       "-17014118346046923173168730371.5884105728"},
      {"decimal256 min of the width", "d:76,2,256",
       dec_hex("8000000000000000000000000000000000000000000000000000000000000000"),
       "-578960446186580977117854925043439539266349923328202820197287920039565648199.68"},
      {"decimal32", "d:9,3,32", dec(-999999999, 32), "-999999.999"},
      {"decimal64", "d:18,0,64", dec(999999999999999999, 64), "999999999999999999"},
      {"date32 epoch", "tdD", raw<int32_t>(0), "1970-01-01"},
      {"date32 before 1970", "tdD", raw<int32_t>(-1), "1969-12-31"},
      {"date32 leap day", "tdD", raw<int32_t>(19782), "2024-02-29"},
      {"date32 leap day of a 400th year", "tdD", raw<int32_t>(11016), "2000-02-29"},
      {"date32 year 1", "tdD", raw<int32_t>(-719162), "0001-01-01"},
      {"date32 year 9999", "tdD", raw<int32_t>(2932896), "9999-12-31"},
      {"date32 year 0", "tdD", raw<int32_t>(-719528), "0000-01-01"},
      {"date32 year -1", "tdD", raw<int32_t>(-719529), "-0001-12-31"},
      {"date32 year 10000", "tdD", raw<int32_t>(2932897), "+10000-01-01"},
      {"date32 min", "tdD", raw<int32_t>(std::numeric_limits<int32_t>::min()),
       "-5877641-06-23"},
      {"date32 max", "tdD", raw<int32_t>(std::numeric_limits<int32_t>::max()),
       "+5881580-07-11"},
      {"date64 whole day", "tdm", raw<int64_t>(86400000), "1970-01-02"},
      {"date64 with a time", "tdm", raw<int64_t>(-1), "1969-12-31T23:59:59.999"},
      {"time32 s", "tts", raw<int32_t>(86399), "23:59:59"},
      {"time32 ms", "ttm", raw<int32_t>(1), "00:00:00.001"},
      {"time64 us", "ttu", raw<int64_t>(3723000004), "01:02:03.000004"},
      {"time64 ns", "ttn", raw<int64_t>(86399999999999), "23:59:59.999999999"},
      {"timestamp without zone", "tsu:", raw<int64_t>(1709210096123456), "2024-02-29T12:34:56.123456"},
      {"timestamp in UTC", "tsu:UTC", raw<int64_t>(1709210096123456), "2024-02-29T12:34:56.123456Z"},
      {"timestamp of a named zone: the instant in UTC", "tsm:Europe/Paris",
       raw<int64_t>(-1), "1969-12-31T23:59:59.999Z"},
      {"timestamp of an offset zone", "tss:+05:30", raw<int64_t>(0), "1970-01-01T00:00:00Z"},
      {"timestamp ns min", "tsn:", raw<int64_t>(std::numeric_limits<int64_t>::min()),
       "1677-09-21T00:12:43.145224192"},
      {"timestamp ns max", "tsn:", raw<int64_t>(std::numeric_limits<int64_t>::max()),
       "2262-04-11T23:47:16.854775807"},
      {"timestamp s min", "tss:", raw<int64_t>(std::numeric_limits<int64_t>::min()),
       "-292277022657-01-27T08:29:52"},
      {"timestamp s max", "tss:", raw<int64_t>(std::numeric_limits<int64_t>::max()),
       "+292277026596-12-04T15:30:07"},
      {"duration zero", "tDs", raw<int64_t>(0), "PT0S"},
      {"duration ms", "tDm", raw<int64_t>(-1500), "-PT1.500S"},
      {"duration ns min", "tDn", raw<int64_t>(std::numeric_limits<int64_t>::min()),
       "-PT9223372036.854775808S"},
      {"duration us", "tDu", raw<int64_t>(1), "PT0.000001S"},
      {"bool true", "b", Bytes{0x01}, "true"},
      {"bool false", "b", Bytes{0xFE}, "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const TypedType t = type_of(c.format);
    const auto text = text_of(t, c.value);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.text);
    // Bool values are bit-packed, and a parse must touch only bit 0. The target byte starts as the
    // opposite of the expected bit in every position. For "false" (0xFE, bit 0 clear) it starts as
    // 0xFF, and after the parse it must read 0xFE. For "true" it starts as 0x00 and must read
    // 0x01.
    if (t.kind == TypedKind::Bool) {
      Bytes bits{static_cast<uint8_t>(c.value[0] & 1 ? 0x00 : 0xFF)};
      ASSERT_TRUE(parse_typed(t, *text, bits.data(), 0));
      EXPECT_EQ(bits[0] & 1, c.value[0] & 1);
      EXPECT_EQ(bits[0] & 0xFE, c.value[0] & 1 ? 0x00 : 0xFE) << "only bit 0 is written";
      continue;
    }
    // The comparison covers the whole width, so a decimal128 parse must rewrite all 16 bytes, sign
    // extension included.
    EXPECT_EQ(parsed(t, *text, c.value.size()), c.value) << *text;
  }
}

TEST(TypedText, Decimal256LimitOfPrecision) {
  // 10^76 - 1, the largest decimal256 of precision 76.
  const TypedType t = type_of("d:76,0,256");
  // 76 nines parse into 32 bytes at scale 0. Formatting the same bytes at scale 76 must give "0."
  // followed by the nines: the scale only places the decimal point and never changes the digits.
  const std::string nines(76, '9');
  const auto value = parsed(t, nines, 32);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(text_of(t, *value), nines);
  EXPECT_EQ(text_of(type_of("d:76,76,256"), *value), "0." + nines);
}

// Texts that are not values of the type: none of them writes a byte.
TEST(TypedText, RefusedTexts) {
  // Pairs of format and text that the parser must refuse. They cover out-of-range integers,
  // leading zeros and signs, lowercase or hex float spellings, NaN bit patterns that are not NaNs
  // of that width, decimals with the wrong number of fraction digits, impossible or out-of-range
  // dates and times, zone markers that do not match the column's zone, and durations past int64.
  const std::pair<std::string, std::string> cases[] = {
      {"c", "128"},
      {"c", "-129"},
      {"C", "-1"},
      {"l", "+1"},
      {"l", "01"},
      {"l", "-0"},
      {"l", ""},
      {"l", "1 "},
      {"L", "18446744073709551616"},
      {"g", "nan"},
      {"g", "inf"},
      {"g", "0x1p3"},
      {"g", ""},
      {"g", "NaN(0x3ff0000000000000)"},  // the bits of 1.0, not a NaN
      {"g", "{redacted}"},
      {"f", "NaN(0x7ff8000000000000)"},  // a double's bits in a float column
      {"e", "NaN(0x3c00)"},
      {"b", "True"},
      {"b", "1"},
      {"d:10,2", "1.5"},
      {"d:10,2", "1"},
      {"d:10,2", "-0.00"},
      {"d:10,2", "01.00"},
      {"d:5,-3", "42001"},
      {"d:5,-3", "00"},
      {"d:38,0", "170141183460469231731687303715884105728"},  // 2^127
      {"d:9,0,32", "2147483648"},
      {"tdD", "2023-02-29"},
      {"tdD", "2024-13-01"},
      {"tdD", "2024-1-01"},
      {"tdD", "10000-01-01"},
      {"tdD", "+9999-01-01"},
      {"tdD", "-0000-01-01"},
      {"tdD", "+5881580-07-12"},  // one day past date32's end
      {"tdD", "2024-02-29T00:00:00"},
      {"tdm", "1970-01-01T00:00:00.000"},  // a whole day has no time
      {"tts", "24:00:00"},
      {"tts", "23:59:60"},
      {"ttm", "00:00:00"},
      {"ttm", "00:00:00.0001"},
      {"tsu:", "2024-02-29T12:34:56.123456Z"},
      {"tsu:UTC", "2024-02-29T12:34:56.123456"},
      {"tsu:UTC", "2024-02-29T12:34:56.123456+00:00"},
      {"tsn:", "2262-04-11T23:47:16.854775808"},  // one past int64
      {"tDs", "PT1.0S"},
      {"tDs", "P1D"},
      {"tDs", "-PT0S"},
      {"tDs", "PT9223372036854775808S"},
      {"tDn", "-PT9223372036.854775809S"},
  };
  for (const auto& [format, text] : cases) {
    SCOPED_TRACE(format + " " + text);
    const TypedType t = type_of(format);
    // 32 bytes covers the widest value, decimal256, so a partial write of any type at offset 0
    // changes the buffer and shows in the comparison.
    Bytes out(32, 0xA5);
    EXPECT_FALSE(parse_typed(t, text, out.data(), 0));
    EXPECT_EQ(out, Bytes(32, 0xA5));
  }
}

TEST(TypedText, TimeOfDayOutsideADayHasNoText) {
  // 86400 seconds is a full day, one past the last valid time32[s]; a negative ns time is before
  // midnight. Neither has text, and neither does any value of the null type "n".
  EXPECT_FALSE(text_of(type_of("tts"), raw<int32_t>(86400)).has_value());
  EXPECT_FALSE(text_of(type_of("ttn"), raw<int64_t>(-1)).has_value());
  EXPECT_FALSE(text_of(type_of("n"), Bytes{}).has_value());
}

// Every half-precision bit pattern comes back bit for bit.
TEST(TypedText, EveryHalfRoundTrips) {
  const TypedType t = type_of("e");
  // The counter is 32-bit so the loop can reach 0xFFFF and stop. A uint16_t counter would wrap to
  // 0 and never end. That makes 65536 patterns, infinities and NaN payloads among them.
  for (uint32_t h = 0; h <= 0xFFFF; ++h) {
    const Bytes value = raw<uint16_t>(static_cast<uint16_t>(h));
    const auto text = text_of(t, value);
    ASSERT_TRUE(text.has_value());
    ASSERT_EQ(parsed(t, *text, 2), value) << h << " " << *text;
  }
}

// Random bit patterns of floats and doubles, subnormals and NaNs among
// them, come back bit for bit.
TEST(TypedText, RandomFloatsRoundTrip) {
  // A fixed seed makes every run draw the same patterns, so a failure can be reproduced.
  std::mt19937_64 random(34);
  const TypedType f64 = type_of("g");
  const TypedType f32 = type_of("f");
  for (int i = 0; i < 200000; ++i) {
    uint64_t bits = random();
    // The mask keeps the sign and the 52 fraction bits and clears the exponent. Every fourth
    // pattern is therefore subnormal, or zero when the fraction is all zero.
    if (i % 4 == 1) bits &= 0x800FFFFFFFFFFFFFull;  // subnormal
    const Bytes d = raw(bits);
    auto text = text_of(f64, d);
    ASSERT_TRUE(text.has_value());
    ASSERT_EQ(parsed(f64, *text, 8), d) << *text;
    // The float case reuses the low 32 bits. 0x807FFFFF plays the same subnormal role for the
    // 8-bit exponent and 23 fraction bits of a float.
    auto bits32 = static_cast<uint32_t>(bits);
    if (i % 4 == 1) bits32 &= 0x807FFFFFu;
    const Bytes f = raw(bits32);
    text = text_of(f32, f);
    ASSERT_TRUE(text.has_value());
    ASSERT_EQ(parsed(f32, *text, 4), f) << *text;
  }
}

// A double's text is the one std::to_chars writes, also where the writer
// takes its fixed-point shortcut: values of few decimals at every
// magnitude, and the edges where to_chars turns to the scientific form
// ("1e+05", "1e-04") or where a decimal no longer pins the double.
TEST(TypedText, DoublesAsToChars) {
  const TypedType f64 = type_of("g");
  // The expected text is std::to_chars with no format or precision, its shortest round-trip form.
  // The writer must match it exactly, including where to_chars switches between fixed and
  // scientific notation.
  auto expect_to_chars = [&](double v) {
    char want[64];
    const auto end = std::to_chars(want, want + sizeof want, v).ptr;
    const auto text = text_of(f64, raw(v));
    ASSERT_TRUE(text.has_value());
    ASSERT_EQ(*text, std::string(want, end)) << std::hexfloat << v;
  };
  const double edges[] = {
      0.0, -0.0, 1.0, -1.0, 0.5, 0.1, 0.2, 0.3, 1.5, 10.0, 100.0, 1000.0, 10000.0, 100000.0,
      1e6, 120000.0, 123000.0, 1230000.0, 0.001, 0.0001, 0.00012, 0.000123, 0.0001234, 1e-5,
      0.00015, 9999.99, 1234.56, 4503599627370495.5, 4503599627370496.0, 9007199254740991.0,
      9007199254740992.0, 9007199254740993.0, 999999999999999.9, 99999999999999.99, 1e15, 1e14,
      123456789012345.6, 12345678901234.56, 0.12345678, 0.123456789, 1.00000001, 5e-324,
      2.2250738585072014e-308, 1.7976931348623157e308, 1e22, 1e23, 3.0e-4, 7.0e-5};
  for (const double v : edges) {
    // Each edge value is checked along with its negation and its two neighbouring doubles, one
    // toward zero and one toward larger values. The neighbours of short decimals such as 0.1 need
    // all 17 significant digits. For v = 0, nextafter toward 0.0 returns 0.0 itself.
    for (const double w : {v, -v, std::nextafter(v, 0.0), std::nextafter(v, 1e300)}) {
      expect_to_chars(w);
    }
  }
  std::mt19937_64 random(35);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int i = 0; i < 400000; ++i) {
    // A value of 0 to 9 decimals and a magnitude of 10^-6 to 10^17.
    const double scale = std::pow(10.0, static_cast<int>(random() % 10));
    const double magnitude = std::pow(10.0, static_cast<int>(random() % 24) - 6);
    const double v = std::round(unit(random) * magnitude * scale) / scale;
    expect_to_chars(i % 2 == 0 ? v : -v);
    // The next double above v no longer matches a short decimal, so it exercises the full-length
    // path beside the shortcut.
    expect_to_chars(std::nextafter(v, 1e300));
  }
}

// Every day of years -1000 to 11000 and random timestamps of each unit
// come back exactly, in the order of their texts where the year has four
// digits.
TEST(TypedText, DatesAndTimestampsRoundTrip) {
  const TypedType date = type_of("tdD");
  std::string previous;
  // The day range spans about years -1000 to 11000, which includes five- and six-digit years and
  // negative years. The ordering check is limited to days between 0000-01-01 (-719528) and
  // +10000-01-01 (2932897), both excluded. In that range every text has the form YYYY-MM-DD, so
  // string order matches date order.
  for (int32_t day = -1084972; day < 3298146; ++day) {
    const Bytes value = raw(day);
    const auto text = text_of(date, value);
    ASSERT_TRUE(text.has_value());
    ASSERT_EQ(parsed(date, *text, 4), value) << *text;
    if (day > -719528 && day < 2932897) {
      ASSERT_LT(previous, *text);
      previous = *text;
    }
  }
  std::mt19937_64 random(7);
  for (const char* format : {"tss:", "tsm:UTC", "tsu:", "tsn:Asia/Tokyo", "tdm", "tDs", "tDn"}) {
    const TypedType t = type_of(format);
    for (int i = 0; i < 20000; ++i) {
      // An arithmetic shift of 0 to 39 bits spreads the magnitudes. Unshifted values reach the
      // ends of the int64 range, and values shifted by 39 keep only about 25 significant bits. The
      // zone of tsn:Asia/Tokyo must not affect the round trip.
      const Bytes value = raw(static_cast<int64_t>(random()) >> (i % 40));
      const auto text = text_of(t, value);
      ASSERT_TRUE(text.has_value());
      ASSERT_EQ(parsed(t, *text, 8), value) << format << " " << *text;
    }
  }
}

TEST(TypedTypes, FormatsAndNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"n", "null"},
      {"b", "bool"},
      {"c", "int8"},
      {"L", "uint64"},
      {"e", "halffloat"},
      {"f", "float"},
      {"g", "double"},
      {"d:38,10", "decimal128(38, 10)"},
      {"d:5,-2", "decimal128(5, -2)"},
      {"d:76,0,256", "decimal256(76, 0)"},
      {"d:9,3,32", "decimal32(9, 3)"},
      {"d:18,3,64", "decimal64(18, 3)"},
      {"tdD", "date32[day]"},
      {"tdm", "date64[ms]"},
      {"tts", "time32[s]"},
      {"ttm", "time32[ms]"},
      {"ttu", "time64[us]"},
      {"ttn", "time64[ns]"},
      {"tsu:", "timestamp[us]"},
      {"tsn:UTC", "timestamp[ns, tz=UTC]"},
      {"tss:America/Argentina/Buenos_Aires", "timestamp[s, tz=America/Argentina/Buenos_Aires]"},
      {"tsm:+05:30", "timestamp[ms, tz=+05:30]"},
      {"tDs", "duration[s]"},
      {"tDn", "duration[ns]"},
  };
  for (const auto& [format, name] : cases) {
    SCOPED_TRACE(format);
    const TypedType t = type_of(format);
    EXPECT_EQ(typed_name(t), name);
    // For the two decimal128 formats given without a width, typed_format must return the format
    // exactly as written. For every other row, the format must match the one reached through the
    // name, so format, name and type agree both ways.
    EXPECT_EQ(typed_format(t), format == "d:38,10" || format == "d:5,-2"
                                   ? format
                                   : typed_format(*typed_from_name(name)));
    EXPECT_EQ(typed_from_name(name), t);
  }
  // An explicit width of 128 is the same type as no width, so decimal128 has two accepted
  // spellings.
  EXPECT_EQ(type_of("d:38,10,128"), type_of("d:38,10"));
  EXPECT_EQ(typed_format(type_of("tsn:UTC")), "tsn:UTC");
  EXPECT_EQ(typed_format(type_of("tsu:")), "tsu:");
}

TEST(TypedTypes, NoTypedColumn) {
  // Formats that resolve to no typed column: strings, binaries, nested and interval types, units
  // that do not exist for their kind, a time carrying a zone, decimal precisions outside 1 to 38
  // for decimal128 or above 18 for decimal64, and scales past ±76.
  for (const char* format :
       {"u", "U", "z", "Z", "vu", "vz", "w:16", "+l", "+s", "+m", "tiM", "tin", "tdX", "ttu:",
        "tts:", "ttx", "tsx:", "ts", "tDx", "d:39,0", "d:0,0", "d:10", "d:10,2,100", "d:10,77",
        "d:10,-77", "d:19,0,64", "d:a,b", "", "x"}) {
    EXPECT_FALSE(typed_from_format(format).has_value()) << format;
  }
  for (const char* name : {"string", "large_string", "binary", "time32[us]", "time64[s]",
                           "timestamp[]", "decimal128(39, 0)", "decimal(10, 2)", "int"}) {
    EXPECT_FALSE(typed_from_name(name).has_value()) << name;
  }
}

TEST(TypedBuilder, NullsAndValuesInTheirBuffers) {
  // Rows are written from 9 down to 0. Rows 0, 3, 6 and 9 are put as null, and each other row r is
  // given the text of -r.
  TypedBuilder ints(type_of("i"), 10);
  for (int64_t r = 9; r >= 0; --r) {
    if (r % 3 == 0) {
      ints.put_null(r);
    } else {
      ASSERT_TRUE(ints.put(r, std::to_string(-r)));
    }
  }
  // "x" is refused for row 1, which had already been given "-1". The null count of 5 shows that
  // the refused put left the row null.
  EXPECT_FALSE(ints.put(1, "x"));
  int64_t nulls = -1;
  auto buffers = ints.take_buffers(nulls);
  ASSERT_EQ(buffers.size(), 2u);
  // Row 1's refused text left it null.
  EXPECT_EQ(nulls, 5);
  ASSERT_EQ(buffers[0].size(), 2u);
  // One validity bit per row, least significant first. The valid rows 2, 4, 5 and 7 give
  // 0b10110100, and row 8 sets bit 0 of the second byte.
  EXPECT_EQ(buffers[0][0], 0b10110100);
  EXPECT_EQ(buffers[0][1], 0b00000001);
  ASSERT_EQ(buffers[1].size(), 40u);
  int32_t v;
  // The data buffer holds 10 int32 values, 40 bytes in all. Row 8 sits at byte 32.
  std::memcpy(&v, buffers[1].data() + 8 * 4, 4);
  EXPECT_EQ(v, -8);
  std::memcpy(&v, buffers[1].data(), 4);
  EXPECT_EQ(v, 0) << "a null row's value is zero";

  TypedBuilder bools(type_of("b"), 3);
  ASSERT_TRUE(bools.put(0, "true"));
  ASSERT_TRUE(bools.put(1, "false"));
  ASSERT_TRUE(bools.put(2, "true"));
  // With no null rows, the builder returns an empty validity buffer. The values are bit-packed, so
  // true, false, true becomes 0b101.
  buffers = bools.take_buffers(nulls);
  EXPECT_EQ(nulls, 0);
  EXPECT_TRUE(buffers[0].empty()) << "no bitmap without a null";
  EXPECT_EQ(buffers[1][0], 0b101);

  TypedBuilder none(type_of("n"), 4);
  // The null type takes no value. Every row stays null, and no buffer is returned.
  EXPECT_FALSE(none.put(0, ""));
  buffers = none.take_buffers(nulls);
  EXPECT_EQ(nulls, 4);
  EXPECT_TRUE(buffers.empty());
}

TEST(TypedCells, NullsFromTheValidityBitmap) {
  const int32_t values[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const uint8_t validity[] = {0b11111101, 0b1};
  // The offset is 1, so row r reads element r + 1. Row 0 is element 1, whose validity bit is clear
  // in 0b11111101. Row 7 is element 8, which holds 9.
  TypedCells cells{type_of("i"), 1, validity, reinterpret_cast<const uint8_t*>(values)};
  EXPECT_TRUE(cells.is_null(0));
  EXPECT_FALSE(cells.is_null(1));
  char buffer[kMaxTypedText];
  EXPECT_EQ(std::string(buffer, *cells.text(7, buffer)), "9");
  // Without a validity bitmap, no row is null.
  cells.validity = nullptr;
  EXPECT_FALSE(cells.is_null(0));
  // A null-type column reports every row null, with no buffers at all.
  EXPECT_TRUE((TypedCells{type_of("n"), 0, nullptr, nullptr}.is_null(0)));
}

TEST(NullMarker, ReservedNameOnly) {
  const capsule::CapsuleTag marker = null_marker_tag();
  // is_null_marker compares the whole name: a longer name, or the same final segment alone, is not
  // the marker.
  EXPECT_EQ(marker.name, "virelantix.io/null");
  EXPECT_EQ(marker.tag_type, capsule::TagType::Unary);
  EXPECT_TRUE(is_null_marker(marker));
  capsule::CapsuleTag other = marker;
  other.name = "virelantix.io/nulls";
  EXPECT_FALSE(is_null_marker(other));
  other.name = "null";
  EXPECT_FALSE(is_null_marker(other));
}

// A typed column of a hand-made batch: `buffers` as given, `rows` rows from
// element `offset` on.
struct TypedBatch {
  // The column's buffer pointers are kept here, so column.buffers points into this vector for the
  // object's lifetime.
  std::vector<const void*> buffers;
  ArrowArray column{};
  // The batch has a single child, which is this column.
  ArrowArray* children[1] = {&column};
  const void* batch_buffers[1] = {nullptr};
  ArrowArray batch{};
  // The release callback does nothing, because all memory belongs to the test.
  static void no_release(ArrowArray*) {}

  TypedBatch(int64_t rows, std::vector<const void*> column_buffers, int64_t null_count,
             int64_t offset = 0)
      : buffers(std::move(column_buffers)) {
    // Fields follow the Arrow C data interface order: length, null_count, offset, n_buffers,
    // n_children, buffers, children, dictionary, release and private_data. The column's length
    // counts the offset elements as well as the rows.
    column = ArrowArray{rows + offset, null_count, offset, static_cast<int64_t>(buffers.size()),
                        0, buffers.data(), nullptr, nullptr, &no_release, nullptr};
    // The batch itself has one null validity buffer and the column as its only child.
    batch = ArrowArray{rows, 0, 0, 1, 1, batch_buffers, children, nullptr, &no_release, nullptr};
  }
};

TEST(TypedBatches, ChecksOfTheirBuffers) {
  const std::vector<int64_t> values(50, 7);
  // 0xFB clears bit 2 of each byte, so elements 2, 10, 18 and so on are null.
  const std::vector<uint8_t> validity(7, 0xFB);  // element 2 (and 10, 18, ...) null
  KnownBuffers known;
  // Only 80 bytes, ten int64 values, are registered for the values vector. check_batch measures
  // claims against this registered size, not the vector's real 400 bytes.
  known.add(values.data(), 10 * 8);  // ten values, the rest not the producer's
  known.add(validity.data(), validity.size());
  // The buffers are added first, then sealed, before any check reads them.
  known.seal();
  const std::vector<ColumnSchema> ints = {{"n", CellType::String, type_of("l")}};
  // Forty values claimed from a buffer of ten.
  TypedBatch long_claim(40, {validity.data(), values.data()}, 1);
  auto refused = check_batch(long_claim.batch, ints, 0, known);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "invalid Arrow array: column \"n\" claims 40 values of 8 bytes, past the end of the "
            "buffer that holds it (80 bytes)");
  // Eight rows from element 2 fit; row 0 (element 2) is null.
  TypedBatch fits(8, {validity.data(), values.data()}, -1, 2);
  auto checked = check_batch(fits.batch, ints, 0, known);
  ASSERT_TRUE(checked.has_value()) << checked.error().message;
  EXPECT_TRUE(checked->columns[0].is_null(0));
  EXPECT_FALSE(checked->columns[0].is_null(1));
  // A typed column has two buffers; the null type none.
  TypedBatch three(8, {nullptr, values.data(), values.data()}, 0);
  EXPECT_EQ(check_batch(three.batch, ints, 0, known).error().message,
            "invalid Arrow array: column \"n\" does not have the buffers of its type");
  const std::vector<ColumnSchema> nulls = {{"z", CellType::String, type_of("n")}};
  // The null type is checked with no buffers at all, and all 5 rows read as null.
  TypedBatch none(5, {}, 5);
  auto all_null = check_batch(none.batch, nulls, 0, known);
  ASSERT_TRUE(all_null.has_value());
  EXPECT_TRUE(all_null->columns[0].is_null(4));
  // A time of day past a day, counted across the batches before.
  const std::vector<int32_t> times = {0, 86399, 86400};
  const std::vector<ColumnSchema> clock = {{"t", CellType::String, type_of("tts")}};
  TypedBatch late(3, {nullptr, times.data()}, 0);
  // The 100 rows of earlier batches are added to the failing row index 2, so the message names row
  // 102. An empty KnownBuffers is enough, because the value check fails regardless.
  EXPECT_EQ(check_batch(late.batch, clock, 100, KnownBuffers{}).error().message,
            "column \"t\" holds a time of day outside one day at row 102: a time32[s] cell "
            "counts from midnight to less than a day");
}

}  // namespace
}  // namespace virelantix::binding::arrow
