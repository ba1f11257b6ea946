#pragma once

// The capsule model's table records (tags, columns, cells), the capsule
// layer's error, and the packed form of domain and capsule ids.
//
// Stored form of every record: a definite-length CBOR array of its fields in
// declaration order, no keys. Reading accepts definite or indefinite arrays
// and refuses both missing and surplus elements.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "base/result.h"
#include "capsule/cbor.h"

// The service's tag records (models/tag.h, models/tag_set_span_tags_inner.h,
// models/tag_type_field.h); only the conversions in service_tags.cc need
// their definitions.
namespace virelantix::models {
struct Tag;
struct TagSetSpanTagsInner;
enum class TagTypeField : std::uint8_t;
}  // namespace virelantix::models

namespace virelantix::capsule {

// ---------------------------------------------------------------- error

// The error of sealing, unsealing, export and import. Its text form is a
// fixed prefix per kind followed by the message, unchanged.
class CapsuleError {
 public:
  enum class Kind {
    DEKNotFound,
    DEKUnexpectedType,
    DEKWrongLength,
    CBOREncodeError,
    CBORDecodeError,
    EncryptionError,
    DecryptionError,
    BadMagic,
    UnsupportedVersion,
    AlreadySealed,
    StreamWriteError,
    StreamReadError,
    HeaderReadError,
    FileIOError,
  };

  CapsuleError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::string to_string() const;

 private:
  Kind kind_;
  std::string message_;
};

template <class T>
using CapsuleResult = base::Result<T, CapsuleError>;

// ---------------------------------------------------------------- records

// Stored as one unsigned integer 0..4; the numbering differs from the
// service's TagTypeField, and conversions go by meaning.
enum class TagType : uint8_t { Unary = 0, String = 1, Number = 2, Boolean = 3, Date = 4 };

TagType tag_type_from(models::TagTypeField field);
models::TagTypeField tag_type_field_from(TagType type);

// major, mid, minor
using HookVersion = std::array<int32_t, 3>;

// Parses "major.mid.minor", each part a signed 32-bit decimal with an
// optional sign and leading zeros.
tl::expected<HookVersion, std::string> convert_to_tuple(std::string_view text);

// Stored as [name, tag_type, value, source, [major, mid, minor]].
struct CapsuleTag {
  std::string name;
  TagType tag_type = TagType::Unary;
  std::string value;
  std::string source;
  HookVersion hook_version{};

  // Fails with the hook-version parse message; a tag without a hook version
  // cannot be converted.
  static tl::expected<CapsuleTag, std::string> from_tag(const models::Tag& tag);

  friend bool operator==(const CapsuleTag&, const CapsuleTag&) = default;
};

// Stored as [tag, start, end]; a byte range of one data element.
struct SpanTag {
  CapsuleTag tag;
  uint64_t start = 0;
  uint64_t end = 0;

  // One span tag per service tag, all with the entry's range; the signed
  // positions are carried over bit for bit.
  static tl::expected<std::vector<SpanTag>, std::string> from_api_span_inner(
      const models::TagSetSpanTagsInner& inner);
};

// Stored as [name, tags, skip_classification].
struct Column {
  std::string name;
  std::vector<CapsuleTag> tags;
  bool skip_classification = false;
};

// Stored as [data, span_tags].
struct DataElement {
  Bytes data;
  std::vector<SpanTag> span_tags;
};

// Record codecs under the stored-record rule. Called by the enclosing
// records; reading failures end the whole outermost read.
CborResult<void> write_record(CborWriter& w, const CapsuleTag& v);
CborResult<void> write_record(CborWriter& w, const SpanTag& v);
CborResult<void> write_record(CborWriter& w, const Column& v);
CborResult<void> write_record(CborWriter& w, const DataElement& v);
CborResult<void> read_record(CborReader& r, CapsuleTag& v);
CborResult<void> read_record(CborReader& r, SpanTag& v);
CborResult<void> read_record(CborReader& r, Column& v);
CborResult<void> read_record(CborReader& r, DataElement& v);

// Encoded sizes, for sizing a buffer before writing into it.
uint64_t encoded_size(const CapsuleTag& v);
uint64_t encoded_size(const SpanTag& v);
uint64_t encoded_size(const Column& v);
uint64_t encoded_size(const DataElement& v);

// ---------------------------------------------------------------- packed ids

// "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"; a character's
// value is its position.
inline constexpr std::string_view kBase58Alphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

inline constexpr std::string_view kDomainIdPrefix = "dm-";
inline constexpr std::string_view kCapsuleIdPrefix = "ca-";
inline constexpr size_t kDomainIdChars = 11;   // packed into 9 bytes
inline constexpr size_t kCapsuleIdChars = 22;  // packed into 17 bytes

// Six bits per character, most significant first, the last byte filled
// with zero bits.
tl::expected<Bytes, std::string> base58_to_packed_bytes(std::string_view text);
// The inverse; the filling bits come back as trailing "1" characters.
tl::expected<std::string, std::string> unpack_base58_bytes(std::span<const uint8_t> bytes);

// An id field is the packed characters after the prefix as one byte string.
// Writing requires the prefix followed by exactly `chars` alphabet
// characters; reading requires exactly the packed length for `chars`
// characters and restores the prefix.
CborResult<void> serialize_base58(std::string_view prefix, size_t chars, std::string_view id,
                                  CborWriter& w);
// Why serialize_base58 would refuse `id`, in the text it fails with; nothing
// when the id can be written. Lets a caller check an id before it commits to
// anything that only a later export would refuse.
std::optional<std::string> packed_id_fault(std::string_view prefix, size_t chars,
                                           std::string_view id);
inline std::optional<std::string> domain_id_fault(std::string_view id) {
  return packed_id_fault(kDomainIdPrefix, kDomainIdChars, id);
}
inline std::optional<std::string> capsule_id_fault(std::string_view id) {
  return packed_id_fault(kCapsuleIdPrefix, kCapsuleIdChars, id);
}
CborResult<std::string> deserialize_base58(size_t chars, std::string_view prefix, CborReader& r);
CborResult<void> serialize_domain_id(std::string_view id, CborWriter& w);
CborResult<void> serialize_capsule_id(std::string_view id, CborWriter& w);
CborResult<std::string> deserialize_domain_id(CborReader& r);
CborResult<std::string> deserialize_capsule_id(CborReader& r);
// Packed length of an id of `chars` characters.
constexpr size_t packed_id_size(size_t chars) { return (chars * 6 + 7) / 8; }

}  // namespace virelantix::capsule
