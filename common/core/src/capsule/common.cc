/*
 * Defines the text form of the capsule error and the CBOR codecs for tag, span tag, column and
 * cell records, plus the packing of prefixed base58 ids into byte strings. Each record type has a
 * writer, a reader and an encoded_size that must all agree on field order and head widths. Readers
 * go through CborReader::read_record, which checks the element count, and nested records and lists
 * call the same functions recursively. An id is checked by packed_id_fault before it is packed six
 * bits per character. On reading, the bytes are unpacked and cut back to the id's character count.
 */
#include "capsule/common.h"

#include "base/try.h"
#include "capsule/record_io.h"

namespace virelantix::capsule {

using internal::kInner2;
using internal::kInner3;
using internal::kInner5;

// ---------------------------------------------------------------- error

std::string CapsuleError::to_string() const {
  // Indexed by the Kind value, so the entries must stay in the enum's declaration order: 14 kinds,
  // 14 prefixes. Adding a kind without a prefix here would index past the end.
  static constexpr std::string_view kPrefixes[] = {
      "DEK not found: ",
      "DEK has an unexpected type: ",
      "DEK has the wrong length: ",
      "failed to encode CBOR: ",
      "failed to decode CBOR: ",
      "failed to encrypt data: ",
      "failed to decrypt data: ",
      "bad magic value detected: ",
      "unsupported capsule version: ",
      "capsule is already sealed: ",
      "failed to write to stream: ",
      "failed to read from stream: ",
      "failed to read header: ",
      "failed file IO operation: ",
  };
  // The message is appended as is, with no quoting or escaping.
  std::string out(kPrefixes[static_cast<size_t>(kind_)]);
  out += message_;
  return out;
}

// ---------------------------------------------------------------- codecs

namespace {

// CBOR stores a negative n as the argument -1 - n, so the head width follows that argument. For
// example, -1 stores 0 and -24 stores 23, both in one byte, while -25 stores 24 and needs a second
// byte.
uint64_t int_size(int64_t v) {
  return cbor_head_size(v >= 0 ? static_cast<uint64_t>(v) : static_cast<uint64_t>(-1 - v));
}

// Exactly three elements. Each element is range-checked as a signed 32-bit integer by the reader,
// so a larger value fails there with its offset.
CborResult<HookVersion> read_hook_version(CborReader& r) {
  static constexpr std::string_view kTuple3 = "a tuple of size 3";
  HookVersion v{};
  VLX_TRY(r.read_record(3, kTuple3, [&](CborReader::ArrayHead& head) -> CborResult<void> {
    for (size_t i = 0; i < 3; ++i) {
      VLX_TRY(r.next_field(head, i, kTuple3));
      VLX_ASSIGN_OR_RETURN(v[i], r.read_int(INT32_MIN, INT32_MAX, "i32"));
    }
    return {};
  }));
  return v;
}

// Two stages: read_uint refuses anything above 255 or negative with an offset ("expected u8").
// Values 5..255 pass that and are refused here without an offset.
CborResult<TagType> read_tag_type(CborReader& r) {
  VLX_ASSIGN_OR_RETURN(uint64_t v, r.read_uint(255, "u8"));
  if (v > 4) {
    return tl::make_unexpected(CborError::semantic(
        std::nullopt, "invalid value: " + std::to_string(v) + ", expected one of: 0, 1, 2, 3, 4"));
  }
  return static_cast<TagType>(v);
}

}  // namespace

// Field order here must match read_record and encoded_size below. The hook version is a nested
// array, not three top-level fields.
CborResult<void> write_record(CborWriter& w, const CapsuleTag& v) {
  VLX_TRY(w.write_array(5));
  VLX_TRY(w.write_text(v.name));
  VLX_TRY(w.write_uint(static_cast<uint8_t>(v.tag_type)));
  VLX_TRY(w.write_text(v.value));
  VLX_TRY(w.write_text(v.source));
  VLX_TRY(w.write_array(3));
  for (int32_t part : v.hook_version) VLX_TRY(w.write_int(part));
  return {};
}

// The constant 1s are the two array heads (5 and 3 fit in the head byte) and tag_type, which is at
// most 4. For pii_tag() in the tests this gives 1 + 4 + 1 + 1 + 7 + 1 + 1 + 1 + 1 = 18 bytes.
uint64_t encoded_size(const CapsuleTag& v) {
  return 1 + cbor_string_size(v.name.size()) + 1 + cbor_string_size(v.value.size()) +
         cbor_string_size(v.source.size()) + 1 + int_size(v.hook_version[0]) +
         int_size(v.hook_version[1]) + int_size(v.hook_version[2]);
}

CborResult<void> read_record(CborReader& r, CapsuleTag& v) {
  // next_field is called with each index before its value is read. This is how a short indefinite
  // array is detected and counted.
  return r.read_record(5, kInner5, [&](CborReader::ArrayHead& head) -> CborResult<void> {
    VLX_TRY(r.next_field(head, 0, kInner5));
    VLX_ASSIGN_OR_RETURN(v.name, r.read_text());
    VLX_TRY(r.next_field(head, 1, kInner5));
    VLX_ASSIGN_OR_RETURN(v.tag_type, read_tag_type(r));
    VLX_TRY(r.next_field(head, 2, kInner5));
    VLX_ASSIGN_OR_RETURN(v.value, r.read_text());
    VLX_TRY(r.next_field(head, 3, kInner5));
    VLX_ASSIGN_OR_RETURN(v.source, r.read_text());
    VLX_TRY(r.next_field(head, 4, kInner5));
    VLX_ASSIGN_OR_RETURN(v.hook_version, read_hook_version(r));
    return {};
  });
}

// The tag's own encoding is embedded unchanged as the first element. start and end use the
// shortest head for their value.
CborResult<void> write_record(CborWriter& w, const SpanTag& v) {
  VLX_TRY(w.write_array(3));
  VLX_TRY(write_record(w, v.tag));
  VLX_TRY(w.write_uint(v.start));
  return w.write_uint(v.end);
}

uint64_t encoded_size(const SpanTag& v) {
  return 1 + encoded_size(v.tag) + cbor_head_size(v.start) + cbor_head_size(v.end);
}

CborResult<void> read_record(CborReader& r, SpanTag& v) {
  return r.read_record(3, kInner3, [&](CborReader::ArrayHead& head) -> CborResult<void> {
    VLX_TRY(r.next_field(head, 0, kInner3));
    VLX_TRY(read_record(r, v.tag));
    VLX_TRY(r.next_field(head, 1, kInner3));
    VLX_ASSIGN_OR_RETURN(v.start, r.read_uint(UINT64_MAX, "u64"));
    VLX_TRY(r.next_field(head, 2, kInner3));
    VLX_ASSIGN_OR_RETURN(v.end, r.read_uint(UINT64_MAX, "u64"));
    return {};
  });
}

// tags is a list of CapsuleTag records, each written by the codec above.
CborResult<void> write_record(CborWriter& w, const Column& v) {
  VLX_TRY(w.write_array(3));
  VLX_TRY(w.write_text(v.name));
  VLX_TRY(internal::write_record_list(w, v.tags));
  return w.write_bool(v.skip_classification);
}

uint64_t encoded_size(const Column& v) {
  // The trailing 1 is the bool, which is always a single simple-value byte.
  return 1 + cbor_string_size(v.name.size()) + internal::list_size(v.tags) + 1;
}

CborResult<void> read_record(CborReader& r, Column& v) {
  return r.read_record(3, kInner3, [&](CborReader::ArrayHead& head) -> CborResult<void> {
    VLX_TRY(r.next_field(head, 0, kInner3));
    VLX_ASSIGN_OR_RETURN(v.name, r.read_text());
    VLX_TRY(r.next_field(head, 1, kInner3));
    VLX_TRY(internal::read_record_list(r, v.tags));
    VLX_TRY(r.next_field(head, 2, kInner3));
    VLX_ASSIGN_OR_RETURN(v.skip_classification, r.read_bool());
    return {};
  });
}

CborResult<void> write_record(CborWriter& w, const DataElement& v) {
  VLX_TRY(w.write_array(2));
  VLX_TRY(w.write_bytes(v.data));
  // The last field's result is the record's result; there is no trailing element.
  return internal::write_record_list(w, v.span_tags);
}

uint64_t encoded_size(const DataElement& v) {
  return 1 + cbor_string_size(v.data.size()) + internal::list_size(v.span_tags);
}

CborResult<void> read_record(CborReader& r, DataElement& v) {
  return r.read_record(2, kInner2, [&](CborReader::ArrayHead& head) -> CborResult<void> {
    VLX_TRY(r.next_field(head, 0, kInner2));
    VLX_ASSIGN_OR_RETURN(v.data, r.read_bytes());
    VLX_TRY(r.next_field(head, 1, kInner2));
    return internal::read_record_list(r, v.span_tags);
  });
}

// ---------------------------------------------------------------- packed ids

tl::expected<Bytes, std::string> base58_to_packed_bytes(std::string_view text) {
  // Output length is ceil(6 * n / 8). For example, 11 characters give 9 bytes and 22 give 17.
  Bytes out;
  out.reserve(packed_id_size(text.size()));
  // acc holds at most 13 meaningful bits (7 left over plus 6 new), so 16 bits suffice. Older bits
  // shifted out above are already emitted.
  uint16_t acc = 0;
  int bits = 0;
  for (char c : text) {
    size_t v = kBase58Alphabet.find(c);
    if (v == std::string_view::npos) {
      return tl::make_unexpected(std::string("Invalid base58 character"));
    }
    // A character's value is its alphabet position. For example, "abc" gives 33, 34, 35, which
    // pack as 86 28 C0 with the last byte zero-filled.
    acc = static_cast<uint16_t>((acc << 6) | v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  // Left-aligns the remaining bits in a final byte. Empty text gives empty bytes.
  if (bits > 0) out.push_back(static_cast<uint8_t>(acc << (8 - bits)));
  return out;
}

tl::expected<std::string, std::string> unpack_base58_bytes(std::span<const uint8_t> bytes) {
  std::string out;
  // Reserves one character per started 6-bit group.
  out.reserve((bytes.size() * 8 + 5) / 6);
  uint16_t acc = 0;
  int bits = 0;
  auto emit = [&](unsigned v) {
    // Groups 58..63 have no character and fail the whole unpack.
    if (v >= kBase58Alphabet.size()) return false;
    out.push_back(kBase58Alphabet[v]);
    return true;
  };
  for (uint8_t b : bytes) {
    acc = static_cast<uint16_t>((acc << 8) | b);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      if (!emit((acc >> bits) & 0x3F)) {
        return tl::make_unexpected(std::string("Invalid 6-bit value"));
      }
    }
  }
  // A trailing partial group is left-aligned and zero-filled, so it usually becomes "1" (value 0).
  // The bytes 86 28 C0 unpack to "abc1".
  if (bits > 0 && !emit((acc << (6 - bits)) & 0x3F)) {
    return tl::make_unexpected(std::string("Invalid 6-bit value"));
  }
  return out;
}

std::optional<std::string> packed_id_fault(std::string_view prefix, size_t chars,
                                           std::string_view id) {
  // substr clamps, so an id shorter than the prefix simply fails this comparison.
  if (id.substr(0, prefix.size()) != prefix) {
    return "invalid ID format (must begin with " + std::string(prefix) + ")";
  }
  id.remove_prefix(prefix.size());
  // The characters first, so a bad character is named as such.
  if (id.find_first_not_of(kBase58Alphabet) != std::string_view::npos) {
    return "Invalid base58 character";
  }
  // Length is checked last. A short id with a bad character reports the character, not the length.
  if (id.size() != chars) {
    return "invalid ID length (must be " + std::string(prefix) + " followed by " +
           std::to_string(chars) + " characters)";
  }
  return std::nullopt;
}

CborResult<void> serialize_base58(std::string_view prefix, size_t chars, std::string_view id,
                                  CborWriter& w) {
  // Writing nothing on failure: the fault is checked before any byte reaches the writer.
  if (auto fault = packed_id_fault(prefix, chars, id)) {
    return tl::make_unexpected(CborError::value(std::move(*fault)));
  }
  auto packed = base58_to_packed_bytes(id.substr(prefix.size()));
  if (!packed) return tl::make_unexpected(CborError::value(std::move(packed.error())));
  return w.write_bytes(*packed);
}

CborResult<std::string> deserialize_base58(size_t chars, std::string_view prefix, CborReader& r) {
  // Unpacking comes before the length check. A correctly sized value with an invalid 6-bit group,
  // even in the discarded filling group, fails as "Invalid 6-bit value".
  VLX_ASSIGN_OR_RETURN(Bytes packed, r.read_bytes());
  auto text = unpack_base58_bytes(packed);
  if (!text) return tl::make_unexpected(CborError::semantic(std::nullopt, std::move(text.error())));
  if (packed.size() != packed_id_size(chars)) {
    return tl::make_unexpected(CborError::semantic(
        std::nullopt, "invalid packed ID length " + std::to_string(packed.size()) + ", expected " +
                          std::to_string(packed_id_size(chars)) + " bytes"));
  }
  // Drops the characters made from filling bits. For example, 9 bytes unpack to 12 characters and
  // keep 11, and 17 bytes unpack to 23 and keep 22.
  text->resize(chars);
  return std::string(prefix) + *text;
}

// Note the argument order: serialize_base58 takes prefix then count, while deserialize_base58
// takes count then prefix.
CborResult<void> serialize_domain_id(std::string_view id, CborWriter& w) {
  return serialize_base58(kDomainIdPrefix, kDomainIdChars, id, w);
}
CborResult<void> serialize_capsule_id(std::string_view id, CborWriter& w) {
  return serialize_base58(kCapsuleIdPrefix, kCapsuleIdChars, id, w);
}
CborResult<std::string> deserialize_domain_id(CborReader& r) {
  return deserialize_base58(kDomainIdChars, kDomainIdPrefix, r);
}
CborResult<std::string> deserialize_capsule_id(CborReader& r) {
  return deserialize_base58(kCapsuleIdChars, kCapsuleIdPrefix, r);
}

}  // namespace virelantix::capsule
