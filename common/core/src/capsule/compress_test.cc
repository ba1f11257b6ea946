/*
 * Tests for compressed capsule bodies. They seal and unseal with zstd on one thread and on
 * several, and check that the sealed plaintext is the marker plus frames of the plain body
 * encoding, byte for byte the same on any runner. They also check that compression is off by
 * default, that a reader of plain body records refuses a compressed body, and that hostile
 * payloads fail with set messages. Helpers build capsules, single zstd frames and marked bodies by
 * hand, so the decoder can be fed bytes the writer never makes.
 */
#include "capsule/compress.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "capsule/capsule.h"
#include "capsule/cbor_internal.h"
#include "capsule/test_util.h"

namespace virelantix::capsule {
namespace {

using testing::bytes_of;
using testing::concat;
using testing::hex;
using testing::thread_runner;

// A fixed key and nonce make every seal repeat exactly, which the tests comparing ciphertexts
// across runners and compression modes rely on.
const Bytes kKey(32, 0x42);

Nonce nonce() {
  Nonce n{};
  n[11] = 7;
  return n;
}

CapsuleTag tag(std::string name) {
  return CapsuleTag{std::move(name), TagType::String, "v", "hook", {1, 0, 0}};
}

// A table of `rows` rows over several frames: repetitive text, every
// third cell with a span tag, some cells empty.
Capsule table_capsule(size_t rows) {
  std::vector<Column> columns{{"name", {tag("col")}, false}, {"note", {}, true}};
  std::vector<std::vector<DataElement>> cells;
  for (size_t r = 0; r < rows; ++r) {
    std::vector<DataElement> row;
    row.push_back({bytes_of("person " + std::to_string(r)), {}});
    // Rows 0, 3, 6 and so on get a span tag over bytes 0 to 6 of their first cell.
    if (r % 3 == 0) row[0].span_tags.push_back({tag("pii"), 0, 6});
    // The note is empty on rows 0, 5, 10 and so on; otherwise it is near-identical text, which
    // keeps the body compressible.
    row.push_back(
        {bytes_of(r % 5 == 0 ? "" : "called about the invoice " + std::to_string(r * 7)), {}});
    cells.push_back(std::move(row));
  }
  return Capsule::create(Bytes(60, 0xEE), 7, "dm-AAAAAAAAAAA", "ca-zzzzzzzzzzzzzzzzzzzzzz",
                         std::move(columns), cells, {{"h", "1.0.0"}});
}

// The body record exactly as an uncompressed seal stores it: the reference that decompressed
// frames must equal. EXPECT_TRUE flags a failed write without stopping the caller.
Bytes body_encoding(const Capsule& c) {
  Bytes out;
  VectorSink sink(out);
  CborWriter w(sink);
  EXPECT_TRUE(write_record(w, c.body).and_then([&] { return w.flush(); }));
  return out;
}

// Builds one frame with ZSTD_compress2, so the content-size flag can be cleared to make a frame
// that declares no size. Sizing the output to ZSTD_compressBound keeps compression from running
// out of room.
Bytes frame_of(const Bytes& content, bool declare_size = true) {
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> ctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_contentSizeFlag, declare_size ? 1 : 0);
  Bytes out(ZSTD_compressBound(content.size()));
  const size_t n =
      ZSTD_compress2(ctx.get(), out.data(), out.size(), content.data(), content.size());
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// The compressed body (marker, byte string) holding `frames` as they are.
Bytes marked(const Bytes& frames) {
  // Always uses a four-byte length head (5A) for 24 bytes or more, where the writer uses the
  // shortest. The reader takes any head form up to 27, so for 40 bytes of frames this writes 5A 00
  // 00 00 28.
  Bytes out = hex("A1647A737464");
  const uint64_t n = frames.size();
  if (n < 24) {
    out.push_back(static_cast<uint8_t>(0x40 | n));
  } else {
    out.push_back(0x5A);
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  }
  out.insert(out.end(), frames.begin(), frames.end());
  return out;
}

// Span tags are compared through each table's own tag list, so only the tag each span names must
// match, not its index.
void expect_same_table(const CellTable& a, const CellTable& b) {
  ASSERT_EQ(a.rows(), b.rows());
  ASSERT_EQ(a.cells(), b.cells());
  for (size_t i = 0; i < a.cells(); ++i) {
    ASSERT_TRUE(std::ranges::equal(a.data(i), b.data(i))) << i;
    ASSERT_EQ(a.spans(i).size(), b.spans(i).size()) << i;
    for (size_t k = 0; k < a.spans(i).size(); ++k) {
      EXPECT_EQ(a.tags()[a.spans(i)[k].tag], b.tags()[b.spans(i)[k].tag]);
      EXPECT_EQ(a.spans(i)[k].start, b.spans(i)[k].start);
      EXPECT_EQ(a.spans(i)[k].end, b.spans(i)[k].end);
    }
  }
}

TEST(CompressedBodyTest, RoundTripsOnOneThreadAndOnMany) {
  // Small (one frame) and large (many frames, the last one short).
  for (size_t rows : {size_t{3}, size_t{60'000}}) {
    const Capsule plain = table_capsule(rows);
    for (size_t width : {size_t{1}, size_t{4}}) {
      // A default Runner covers width 1; thread_runner covers width 4.
      const Runner runner = width == 1 ? Runner{} : thread_runner(width);
      auto sealed = plain.seal(kKey, nonce(), 0, runner, Compression::Zstd);
      ASSERT_TRUE(sealed) << sealed.error().to_string();
      auto opened = sealed->unseal(kKey, "t", false, runner);
      ASSERT_TRUE(opened) << opened.error().to_string();
      expect_same_table(opened->body.cells, plain.body.cells);
      ASSERT_EQ(opened->body.columns.size(), 2u);
      EXPECT_EQ(opened->body.columns[0].tags, plain.body.columns[0].tags);
      EXPECT_EQ(opened->body.hooks.size(), 1u);
      EXPECT_EQ(opened->header.capsule_id, plain.header.capsule_id);
      if (rows > 3) {
        // Only the 60,000-row table must shrink threefold; on three rows the marker and frame
        // header outweigh any saving.
        EXPECT_LT(sealed->len(), plain.sealed_size() / 3) << "compresses";
      }

      // In place, from a writable buffer, the same.
      SealedCapsule own = *sealed;
      // Copies the ciphertext into a buffer of its own, so unseal_in_place writes there and not
      // into the shared sealed bytes.
      own.ciphertext =
          SharedBytes(std::make_shared<Bytes>(sealed->ciphertext.to_bytes()), 0, sealed->len());
      auto in_place = own.unseal_in_place(kKey, "t", false, runner);
      ASSERT_TRUE(in_place) << in_place.error().to_string();
      expect_same_table(in_place->body.cells, plain.body.cells);
    }
  }
}

TEST(CompressedBodyTest, SealedPlaintextIsTheMarkerAndFramesOfTheBodyEncoding) {
  const Capsule c = table_capsule(40'000);
  auto sealed = c.seal(kKey, nonce(), 0, thread_runner(3), Compression::Zstd);
  ASSERT_TRUE(sealed);
  // Decrypts without unsealing, to see the plaintext the seal produced.
  auto plain = decrypt_aes_gcm_256(kKey, sealed->ciphertext);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(is_compressed_body(*plain));
  // The frames hold the body record as an uncompressed seal stores it.
  auto body = decompress_body(*plain, {});
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(**body, body_encoding(c));
  // 40,000 rows give a body over 1 MiB, so the writer cut it into several frames.
  EXPECT_GT((*body)->size(), kZstdFrameContentMax) << "several frames";
  // The same on any runner.
  auto again = c.seal(kKey, nonce(), 0, {}, Compression::Zstd);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ciphertext, sealed->ciphertext);
}

TEST(CompressedBodyTest, OffByDefaultTheSealIsTheUncompressedOne) {
  const Capsule c = table_capsule(50);
  // The default seal must equal an explicit Compression::None seal.
  auto by_default = c.seal(kKey, nonce());
  auto none = c.seal(kKey, nonce(), 0, {}, Compression::None);
  ASSERT_TRUE(by_default && none);
  EXPECT_EQ(by_default->ciphertext, none->ciphertext);
  auto plain = decrypt_aes_gcm_256(kKey, by_default->ciphertext);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, body_encoding(c));
  EXPECT_FALSE(is_compressed_body(*plain));
}

TEST(CompressedBodyTest, APlainBodyReaderRefusesACompressedBody) {
  // A reader of the stored body record only (no compression support):
  // the decrypted plaintext is a map where the record's array must be.
  const Capsule c = table_capsule(100);
  auto sealed = c.seal(kKey, nonce(), 0, {}, Compression::Zstd);
  ASSERT_TRUE(sealed);
  auto plain = decrypt_aes_gcm_256(kKey, sealed->ciphertext);
  ASSERT_TRUE(plain);
  CborReader r(*plain);
  CapsuleBody body;
  auto read = read_record(r, body);
  ASSERT_FALSE(read);
  // The plaintext's first byte, A1, is a map head, so the read fails at offset 0 before any cell
  // is taken.
  EXPECT_EQ(read.error().to_string(), "Semantic(Some(0), \"invalid type: map, expected array\")");
  EXPECT_EQ(body.cells.cells(), 0u) << "no cell of compressed bytes";
}

TEST(CompressedBodyTest, HostileFramesAreRefusedWithBoundedMemory) {
  const Bytes content = bytes_of("84 80 80 80 80 and some more bytes to make a frame");
  const Bytes good = frame_of(content);
  Bytes cut = good;
  cut.resize(cut.size() - 3);
  // The frame header of a small frame: magic (4), descriptor (1, single
  // segment), then the one-byte content size at offset 5.
  ASSERT_EQ(good[5], content.size());
  Bytes declares_more = good;
  // Both edited frames still pass listing, since their declared sizes are in range. They fail only
  // when decompressed into exactly the size they declare.
  declares_more[5] = static_cast<uint8_t>(content.size() + 1);
  Bytes declares_less = good;
  declares_less[5] = static_cast<uint8_t>(content.size() - 1);
  // A bomb: frames that declare 1 MiB each until the body would pass
  // MAX_PLAINTEXT_LEN; refused from the declarations alone.
  const Bytes mib_frame = frame_of(Bytes(kZstdFrameContentMax, 0));
  Bytes bomb;
  // One frame more than MAX_PLAINTEXT_LEN / 1 MiB brings the declared total to MAX_PLAINTEXT_LEN
  // or beyond. list_frames refuses it from the headers, before the body takes any memory.
  const uint64_t bomb_frames = MAX_PLAINTEXT_LEN / kZstdFrameContentMax + 1;
  bomb.reserve(mib_frame.size() * bomb_frames);
  for (uint64_t i = 0; i < bomb_frames; ++i)
    bomb.insert(bomb.end(), mib_frame.begin(), mib_frame.end());
  struct Case {
    const char* what;
    Bytes plaintext;
    std::string error;
  };
  // Each case fails at a different stage: the payload's byte-string head, the walk over frame
  // headers, or decompression.
  const Case cases[] = {
      {"the frames in a text", concat({hex("A1647A737464"), hex("6161")}),
       "the frames are not a definite byte string"},
      {"no byte string at all", hex("A1647A737464"), "the frames are not a definite byte string"},
      {"a length cut off", hex("A1647A737464 5A 0000"), "the frames' length is cut off"},
      {"a byte string longer than the body", concat({hex("A1647A737464 58 40"), good}),
       "the frames' byte string holds 64 bytes, the body has " + std::to_string(good.size()) +
           " after its head"},
      {"bytes after the byte string", concat({marked(good), hex("00")}),
       "the frames' byte string holds " + std::to_string(good.size()) + " bytes, the body has " +
           std::to_string(good.size() + 1) + " after its head"},
      {"no frame", marked({}), "the body holds no frame"},
      {"not zstd", marked(bytes_of("not a zstd frame at all")),
       "no zstd frame at byte 0 of the frames"},
      {"a skippable frame", marked(concat({hex("502A4D18 04000000 01020304"), good})),
       "no zstd frame at byte 0 of the frames"},
      {"garbage after a good frame", marked(concat({good, bytes_of("junkjunk")})),
       "no zstd frame at byte " + std::to_string(good.size()) + " of the frames"},
      {"no declared size", marked(frame_of(content, false)),
       "a frame that declares no size at byte 0 of the frames"},
      {"more than a frame may hold", marked(frame_of(Bytes(kZstdFrameContentMax + 1, 'a'))),
       "a frame that declares more than 1048576 bytes at byte 0 of the frames"},
      {"a truncated frame", marked(cut),
       "a frame that is cut off or damaged at byte 0 of the frames"},
      {"declares more than it holds", marked(declares_more),
       "a frame that does not decompress at byte 0 of the frames"},
      {"declares less than it holds", marked(declares_less),
       "a frame that does not decompress at byte 0 of the frames"},
      {"a bomb past the largest body", marked(bomb),
       "the frames declare 68719476480 bytes or more, past the most a body may hold"},
  };
  for (const Case& c : cases) {
    // Every case starts with the marker, so the refusal comes from decompress_body, not from
    // is_compressed_body.
    ASSERT_TRUE(is_compressed_body(c.plaintext)) << c.what;
    // Width 3 must give the same message as width 1, because decompress_frames reports the first
    // fault in frame order, whichever task met it.
    for (size_t width : {size_t{1}, size_t{3}}) {
      auto body = decompress_body(c.plaintext, width == 1 ? Runner{} : thread_runner(width));
      ASSERT_FALSE(body) << c.what;
      // The zstd reason in parentheses is the library's.
      EXPECT_EQ(body.error().substr(0, c.error.size()), c.error) << c.what << ": " << body.error();
    }
  }
  // The good frame itself passes: the table is of faults only.
  auto fine = decompress_body(marked(good), {});
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ(**fine, content);

  // Through unseal: a decode failure of the capsule, never a crash.
  SealedCapsule sealed;
  // Encrypts the hostile plaintext directly, skipping the seal, so unseal meets frames that
  // compress_body would never write.
  auto ciphertext = encrypt_aes_gcm_256(kKey, nonce(), marked(declares_more));
  ASSERT_TRUE(ciphertext);
  sealed.ciphertext = std::move(*ciphertext);
  auto opened = sealed.unseal(kKey, "", false);
  ASSERT_FALSE(opened);
  // A decompression fault surfaces as a CBOR decode error whose message is prefixed with
  // "compressed body:".
  EXPECT_EQ(opened.error().kind(), CapsuleError::Kind::CBORDecodeError);
  EXPECT_EQ(opened.error().to_string().rfind(
                "failed to decode CBOR: compressed body: a frame that does not decompress", 0),
            0u)
      << opened.error().to_string();
}

TEST(CompressedBodyTest, FramesThatHoldNoBodyRecordFailAsABodyDoes) {
  // Valid frames whose content is no body record: the body decoder's own
  // failure, as for an uncompressed body of the same bytes.
  SealedCapsule sealed;
  // The frame decompresses cleanly but holds an array of three, where the body record needs four
  // elements.
  auto ciphertext = encrypt_aes_gcm_256(kKey, nonce(), marked(frame_of(hex("83808080"))));
  ASSERT_TRUE(ciphertext);
  sealed.ciphertext = std::move(*ciphertext);
  auto opened = sealed.unseal(kKey, "", false);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().to_string(),
            "failed to decode CBOR: Semantic(None, \"invalid length 3, expected tuple struct "
            "Inner with 4 elements\")");
}

}  // namespace
}  // namespace virelantix::capsule
