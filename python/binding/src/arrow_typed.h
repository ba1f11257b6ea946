#pragma once

// Typed Arrow columns as text cells, and null cells.
//
// A column of a type other than string or binary is sealed cell by cell as
// one canonical text, so that hooks, policies and span tags see text as
// they do for a string column, and a read parses each text back to the
// identical value bits. The column's full Arrow type goes into the column
// tag "virelantix.io/arrow-type" under Arrow's own name of the type
// (typed_name), so that a read rebuilds the written type.
//
// Canonical texts (every text is ASCII; `u` stands for the unit's digits
// after the point: none for s, 3 for ms, 6 for us, 9 for ns, always all of
// them):
//   null                  no text: every cell is null
//   bool                  "true" | "false"
//   int8 .. uint64        decimal, "-" for a negative value, no "+", no
//                         leading zero
//   halffloat, float,     the shortest decimal that parses back to the same
//   double                value (std::to_chars; for halffloat the shortest
//                         whose double rounds to the same half), "-0" for
//                         negative zero; "Infinity", "-Infinity"; "NaN" for
//                         the quiet NaN with a clear sign and no payload,
//                         "NaN(0x<bits in hex>)" for any other NaN
//   decimalN(p, s)        the exact value of the unscaled integer times
//                         10^-s: "-" if negative, the integer part (at
//                         least "0"), then for s > 0 "." and exactly s
//                         digits; for s < 0 the integer ends with -s zeros
//                         (zero itself is "0")
//   date32[day]           ISO 8601 calendar date "YYYY-MM-DD" in the
//                         proleptic Gregorian calendar; a year outside 0000
//                         to 9999 is written with its sign and at least four
//                         digits ("-0001-01-01", "+10000-01-01")
//   date64[ms]            as date32 when the value is whole days, else the
//                         date, "T", "HH:MM:SS" and ".u" (3 digits)
//   time32/time64         "HH:MM:SS" [".u"]: the time of day; a value
//                         outside one day is refused when written
//   timestamp[unit]       "YYYY-MM-DDTHH:MM:SS" [".u"]: the wall-clock time
//                         of a timestamp without a zone
//   timestamp[unit, tz=Z] the same instant in UTC, followed by "Z", whatever
//                         the zone: Arrow keeps a zoned timestamp as a UTC
//                         instant and the zone as the type's metadata, which
//                         the type tag carries verbatim; no zone database is
//                         consulted either way
//   duration[unit]        ISO 8601 duration in seconds: ["-"] "PT" seconds
//                         [".u"] "S" ("PT0S", "-PT1.500S")
// The year, day and second arithmetic runs on 64-bit integers with Howard
// Hinnant's days_from_civil / civil_from_days algorithms, because the date
// library's year type stops at +-32767 and date32 reaches +-5.8 million
// years, timestamp[s] +-292 billion.
//
// Null cells. A null cell, of any column type, is stored as an empty data
// element whose span tags include the null marker (null_marker_tag): a span
// tag named "virelantix.io/null", type unary, empty value, over 0..0. A
// reader that follows only the stored format reads an empty cell with no
// span tags (an empty element gives no spans, so its tags reach no policy
// and come back on no span), and so do hooks, which see only the element's
// text, and policies. This engine's reader reports the marker of a returned
// empty cell to read_arrow alone, which makes the cell null; the lists of
// encapsulate/read_all carry no nulls and never show it. A marker on a
// non-empty cell is an ordinary tag.
//
// Redaction. A redacted stretch becomes "{redacted}" in the cell's text. A
// string or binary cell keeps that text; a typed cell cannot hold it, so a
// typed cell with any redacted or tokenized stretch comes back null. The
// read's access log counts the redaction as for any other cell.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/default_init.h"
#include "base/kept_blocks.h"
#include "capsule/common.h"

namespace virelantix::binding::arrow {

// A buffer sized without writing its bytes (arrow.h declares the same).
using Buffer = std::vector<uint8_t, base::KeptInit<uint8_t>>;

// The bitmap of `flags`, one byte per row: bit i set where flags[i] is not
// zero, or, with `invert`, where it is. `clear` (may be null) gets the
// count of bits left clear.
Buffer pack_flags(const std::vector<uint8_t>& flags, bool invert, int64_t* clear);

enum class TypedKind : uint8_t {
  Null,
  Bool,
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Float16,
  Float32,
  Float64,
  Decimal,
  Date32,
  Date64,
  Time32,
  Time64,
  Timestamp,
  Duration,
};

enum class TimeUnit : uint8_t { Second, Milli, Micro, Nano };

struct TypedType {
  TypedKind kind = TypedKind::Null;
  TimeUnit unit = TimeUnit::Second;  // time32, time64, timestamp, duration
  int32_t precision = 0;             // decimal
  int32_t scale = 0;                 // decimal
  int32_t bits = 0;                  // decimal: 32, 64, 128 or 256
  std::optional<std::string> zone;   // timestamp, verbatim ("" is a zone)
  friend bool operator==(const TypedType&, const TypedType&) = default;
};

// The type of a C data interface format string ("tsu:UTC", "d:10,2"), or
// none for a format that is no typed column (strings, binaries, nested,
// intervals, fixed-size binary) or breaks the format's rules (a decimal
// whose precision does not fit its width, a scale beyond +-76).
std::optional<TypedType> typed_from_format(std::string_view format);
// The format string of the C data interface.
std::string typed_format(const TypedType& type);
// Arrow's name of the type ("timestamp[us, tz=Europe/Paris]",
// "decimal128(38, 10)"), the value of the type tag, and back.
std::string typed_name(const TypedType& type);
std::optional<TypedType> typed_from_name(std::string_view name);

// Bytes of one value in the values buffer; 0 for bool (one bit) and null
// (no buffer).
size_t value_bytes(const TypedType& type);

// The longest canonical text of any value of any type, and of `type`.
inline constexpr size_t kMaxTypedText = 176;
size_t max_text_length(const TypedType& type);

// The canonical text of value `index` (counted from the buffer's start) of
// `values` (the values buffer of a column of `type`) into `out`, which has
// room for kMaxTypedText; returns its length, or none for a value without a
// text (a time of day outside one day).
std::optional<size_t> typed_text(const TypedType& type, const uint8_t* values, int64_t index,
                                 char* out);

// Parses `text` as a value of `type` into value `index` of `values`
// (value_bytes each; for bool the bit is set or cleared). False when the
// text is not a value of the type; nothing is written then.
bool parse_typed(const TypedType& type, std::string_view text, uint8_t* values, int64_t index);

// The null marker span tag's tag, and whether a tag is it (by name: the
// reserved prefix keeps the name to this engine).
std::string null_marker_name();
capsule::CapsuleTag null_marker_tag();
bool is_null_marker(const capsule::CapsuleTag& tag);

// The cells of one typed column of a checked batch.
struct TypedCells {
  TypedType type;
  int64_t first = 0;                  // element index of row 0 in the buffers
  const uint8_t* validity = nullptr;  // null: no null cell
  const uint8_t* values = nullptr;

  bool is_null(int64_t row) const {
    if (type.kind == TypedKind::Null) return true;
    if (validity == nullptr) return false;
    const int64_t i = first + row;
    return ((validity[i >> 3] >> (i & 7)) & 1) == 0;
  }
  // The text of a cell that is not null, as typed_text.
  std::optional<size_t> text(int64_t row, char* out) const {
    return typed_text(type, values, first + row, out);
  }
};

// A typed column of a read under construction: rows are put in any order
// and from several threads at once, each row once (a row's validity and
// bool value are held in a byte of their own until finish packs them).
class TypedBuilder {
 public:
  TypedBuilder(TypedType type, int64_t rows);
  // Row `row` is null (the default for a row never put).
  void put_null(int64_t row) { valid_[static_cast<size_t>(row)] = 0; }
  // Row `row` holds `text`; false (and the row null) when the text is not
  // a value of the type.
  bool put(int64_t row, std::string_view text);
  const TypedType& type() const { return type_; }
  int64_t rows() const { return rows_; }
  // The buffers as the C data interface lays them out: the validity bitmap
  // (empty when no row is null) and, unless the type is null, the values;
  // `null_count` the null rows.
  std::vector<Buffer> take_buffers(int64_t& null_count);

 private:
  TypedType type_;
  int64_t rows_;
  std::vector<uint8_t> valid_;  // one byte per row
  std::vector<uint8_t> bools_;  // bool: one byte per row
  Buffer values_;
};

}  // namespace virelantix::binding::arrow
