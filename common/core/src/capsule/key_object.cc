/*
 * Decodes the key object. read_key_object walks the CBOR nesting [[major_type, algorithm,
 * attributes], ciphertext] through CborReader's record helpers and fills an AEADCiphertext field
 * by field. deserialize_ciphertext wraps it and checks the major type and then the algorithm
 * against the required constants. Every failure becomes a message string prefixed by what went
 * wrong.
 */
#include "capsule/key_object.h"

#include <openssl/crypto.h>

#include "base/try.h"
#include "capsule/record_io.h"

namespace virelantix::capsule {

namespace {

CborResult<void> read_key_object(CborReader& r, AEADCiphertext& out) {
  using internal::kInner2;
  using internal::kInner3;
  // The outer record must have exactly two fields, and kInner2 names that length in the error. The
  // first field holds the three-field typed record; the second holds the key bytes.
  return r.read_record(2, kInner2, [&](CborReader::ArrayHead& head) -> CborResult<void> {
    VLX_TRY(r.next_field(head, 0, kInner2));
    VLX_TRY(r.read_record(3, kInner3, [&](CborReader::ArrayHead& typed) -> CborResult<void> {
      VLX_TRY(r.next_field(typed, 0, kInner3));
      // Each u8 field is read as an unsigned integer capped at 255; a larger value fails with a
      // message naming u8.
      VLX_ASSIGN_OR_RETURN(out.typed.major_type, r.read_uint(255, "u8"));
      VLX_TRY(r.next_field(typed, 1, kInner3));
      VLX_ASSIGN_OR_RETURN(out.typed.algorithm, r.read_uint(255, "u8"));
      VLX_TRY(r.next_field(typed, 2, kInner3));
      VLX_ASSIGN_OR_RETURN(out.typed.attributes, r.read_text_map());
      return {};
    }));
    VLX_TRY(r.next_field(head, 1, kInner2));
    // As the tests show, the key may arrive as a byte string, as a chunked byte string, or as an
    // array of one-byte integers.
    VLX_ASSIGN_OR_RETURN(out.ciphertext, r.read_bytes());
    return {};
  });
}

}  // namespace

tl::expected<AEADCiphertext, std::string> deserialize_ciphertext(std::span<const uint8_t> bytes) {
  CborReader r(bytes);
  AEADCiphertext out;
  // Key bytes of a refused object are wiped before they are dropped.
  auto wipe = [&] {
    if (!out.ciphertext.empty()) OPENSSL_cleanse(out.ciphertext.data(), out.ciphertext.size());
  };
  // Checks run in order: decoding, then major type, then algorithm. An object with both numbers
  // wrong therefore reports only the major type.
  if (auto read = read_key_object(r, out); !read) {
    wipe();
    return tl::make_unexpected("failed to deserialize: " + read.error().to_string());
  }
  if (out.typed.major_type != kKeyObjectMajorType) {
    wipe();
    return tl::make_unexpected("invalid major type, expected " +
                               std::to_string(kKeyObjectMajorType) + ", got " +
                               std::to_string(out.typed.major_type));
  }
  if (out.typed.algorithm != kKeyObjectAlgorithm) {
    wipe();
    return tl::make_unexpected("invalid algorithm, expected " +
                               std::to_string(kKeyObjectAlgorithm) + ", got " +
                               std::to_string(out.typed.algorithm));
  }
  // Nothing asks the reader whether input remains, so bytes after the object are never looked at.
  return out;
}

}  // namespace virelantix::capsule
