#pragma once

// Compressed capsule bodies (opt-in; see capsule.h for the stored form).
//
// A compressed body is the plaintext that the cipher seals in place of the
// body record:
//   A1 64 7A 73 74 64 <byte string>     map of one entry "zstd": frames
// where the byte string (shortest head) holds one or more zstd data frames
// (no skippable frame), one after another. Every frame declares its content
// size, at most
// kZstdFrameContentMax bytes; the frames' contents, joined in order, are
// the body record's encoding (its CBOR array), which must be shorter than
// MAX_PLAINTEXT_LEN. The byte string ends the plaintext.
//
// The frames are independent, so that a body is compressed and
// decompressed in pieces side by side on a Runner, each piece's place
// known from the sizes that the frames declare.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <tl/expected.hpp>

#include "capsule/cbor.h"
#include "capsule/parallel.h"

namespace virelantix::capsule {

// The writer cuts the body into frames of this much content (the last one
// shorter); a reader refuses a frame that declares more.
inline constexpr uint64_t kZstdFrameContentMax = uint64_t{1} << 20;

// The zstd level of the writer: the fast end, where the speed of a write
// stays near that of an uncompressed one.
inline constexpr int kZstdLevel = 1;

// Whether `plaintext` starts with the compressed body's marker (A1 64
// "zstd"). Anything else is read as a plain body record.
bool is_compressed_body(std::span<const uint8_t> plaintext);

// The compressed body of the body encoding `body`: `room` bytes left free
// at the front of the result (for the nonce the seal puts there), then the
// marker and the frames.
tl::expected<Bytes, std::string> compress_body(std::span<const uint8_t> body, size_t room,
                                               const Runner& runner);

// The body encoding held by the compressed body `plaintext` (which
// is_compressed_body accepts), or why it cannot be had. The frames are
// walked first: every one must declare its size, within
// kZstdFrameContentMax, and the sizes must add up to less than
// MAX_PLAINTEXT_LEN; then the buffer grows frame batch by frame batch as
// the frames are decompressed, each to exactly the size it declared, so
// that a frame that declares more than it holds costs no more than one
// batch of memory.
tl::expected<std::shared_ptr<Bytes>, std::string> decompress_body(
    std::span<const uint8_t> plaintext, const Runner& runner);

}  // namespace virelantix::capsule
