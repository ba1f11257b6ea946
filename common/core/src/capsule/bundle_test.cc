#include "capsule/bundle.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "capsule/test_util.h"

namespace virelantix::capsule {
namespace {

namespace fs = std::filesystem;
using testing::bytes_of;
using testing::concat;
using testing::encode;
using testing::hex;

const std::string kDomain = "dm-AAAAAAAAAAA";
const std::string kCapsuleIdZ = "ca-zzzzzzzzzzzzzzzzzzzzzz";
const Bytes kPackedDomain = hex("24 92 49 24 92 49 24 92 40");
const Bytes kFileHeader = hex("82 88 18 F9 18 D8 18 84 18 53 18 90 18 C9 02 18 68 01");
constexpr int64_t kCreatedAt = 1700000000000;  // 2023-11-14 22:13:20 UTC

SealedCapsule sealed(std::string capsule_id, std::string cell) {
  Bytes key(32, 7);
  Nonce nonce{};
  return Capsule::create(Bytes(60, 0xEE), 7, kDomain, std::move(capsule_id), {{"c", {}, false}},
                         {{{bytes_of(cell), {}}}}, {})
      .seal(key, nonce)
      .value();
}

CapsuleBundle bundle_of(std::vector<SealedCapsule> capsules) {
  CapsuleBundle b = CapsuleBundle::create(kDomain);
  b.header.created_at = kCreatedAt;
  for (auto& c : capsules) b.add_capsule(std::move(c));
  return b;
}

CapsuleBundle small_bundle() {
  return bundle_of({sealed("ca-zzzzzzzzzzzzzzzzzzzzzz", "one"),
                    sealed("ca-1111111111111111111111", "two"),
                    sealed("ca-zzzzzzzzzzzzzzzzzzzzzz", "three")});
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "capsule-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  const fs::path& path() const { return path_; }
  size_t entries() const {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(path_), fs::directory_iterator()));
  }

 private:
  fs::path path_;
};

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(BundleTest, EmptyBundleGoldenBytes) {
  auto bytes = bundle_of({}).export_to_bytes().value();
  EXPECT_EQ(bytes, concat({kFileHeader, hex("82 82 49"), kPackedDomain,
                           hex("1B 00 00 01 8B CF E5 68 00 80")}));
  EXPECT_EQ(bytes.size(), 40u);
  TempDir dir;
  EXPECT_EQ(bundle_of({}).export_to_file(dir / "b").value(), 40u);
  EXPECT_EQ(read_file(dir / "b"), bytes);
}

TEST(BundleTest, SmallBundleGoldenBytesAndRoundTrip) {
  auto bundle = small_bundle();
  auto bytes = bundle.export_to_bytes().value();
  EXPECT_EQ(bytes, concat({kFileHeader, hex("82 82 49"), kPackedDomain,
                           hex("1B 00 00 01 8B CF E5 68 00 83"), encode(bundle.capsules[0]),
                           encode(bundle.capsules[1]), encode(bundle.capsules[2])}));

  auto back = CapsuleBundle::import_from_bytes(bytes).value();
  EXPECT_EQ(back.header.domain_id, kDomain);
  EXPECT_EQ(back.header.created_at, kCreatedAt);
  ASSERT_EQ(back.capsules.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back.capsules[i].ciphertext, bundle.capsules[i].ciphertext);
    EXPECT_EQ(back.capsules[i].header.encrypted_dek, bundle.capsules[i].header.encrypted_dek);
    EXPECT_EQ(back.capsules[i].header.kek_id, 7u);
  }
  EXPECT_EQ(back.capsules[2].unseal(Bytes(32, 7), "", false).value().body.cells.element(0).data,
            bytes_of("three"));
  EXPECT_EQ(std::move(back).capsule_ids(),
            (std::vector<std::string>{"ca-zzzzzzzzzzzzzzzzzzzzzz", "ca-1111111111111111111111",
                                      "ca-zzzzzzzzzzzzzzzzzzzzzz"}));
  // Bytes after the bundle are ignored.
  Bytes longer = concat({bytes, hex("FF FF 00")});
  EXPECT_EQ(CapsuleBundle::import_from_bytes(longer).value().capsules.size(), 3u);
}

// A runner four threads wide, run here in reverse order (as threads may
// run the pieces): a large write is copied in pieces over it.
Runner wide_runner() {
  Runner runner;
  runner.width = 4;
  runner.run = [](size_t n, const std::function<void(size_t)>& body) {
    for (size_t i = n; i-- > 0;) body(i);
  };
  return runner;
}

// The roads to a bundle's bytes (export_to_bytes, encoded_size + write_to,
// the file) all give the framing written out here by hand around each
// capsule's record, and each capsule's ciphertext is the cipher over its
// body's encoding: sealing straight into the buffer changes no byte. The
// shapes cover no capsule, no rows, one cell, cells of over 3 MiB, many
// small cells with span tags, and capsule lists with heads of two and three
// bytes.
TEST(BundleTest, EveryRoadGivesTheSameBytesOnEveryShape) {
  struct Shape {
    const char* name;
    size_t capsules, rows, columns, cell_size, span_tags;
  };
  const Shape shapes[] = {
      {"no capsule", 0, 0, 0, 0, 0},
      {"no rows", 1, 0, 1, 0, 0},
      {"one cell", 1, 1, 1, 5, 1},
      {"large cells", 2, 1, 2, (3u << 20) + 7, 0},
      {"many small cells", 3, 2000, 5, 8, 2},
      {"a list head of two bytes", 25, 1, 1, 3, 0},
      {"a list head of three bytes", 256, 1, 1, 3, 0},
  };
  const Bytes key(32, 7);
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    CapsuleBundle bundle = bundle_of({});
    std::vector<Bytes> bodies;
    uint32_t x = 99;
    for (size_t c = 0; c < s.capsules; ++c) {
      std::vector<Column> columns(s.columns, Column{"col", {}, false});
      std::vector<std::vector<DataElement>> rows(s.rows, std::vector<DataElement>(s.columns));
      for (auto& row : rows) {
        for (auto& cell : row) {
          cell.data.resize(s.cell_size);
          for (auto& b : cell.data) b = static_cast<uint8_t>((x = x * 1664525 + 1013904223) >> 24);
          for (size_t t = 0; t < s.span_tags; ++t) {
            cell.span_tags.push_back(SpanTag{
                CapsuleTag{"tag", TagType::String, "v" + std::to_string(t), "src", {1, 0, 2}}, t,
                t + 1});
          }
        }
      }
      Capsule capsule = Capsule::create(Bytes(60, 0xEE), 7, kDomain, kCapsuleIdZ,
                                        std::move(columns), std::move(rows), {{"hook", "1.0"}});
      Nonce nonce{};
      nonce[0] = static_cast<uint8_t>(c);
      bodies.push_back(encode(capsule.body));
      SealedCapsule sealed = capsule.seal(key, nonce).value();
      EXPECT_EQ(sealed.ciphertext, encrypt_aes_gcm_256(key, nonce, bodies.back()).value());
      bundle.add_capsule(std::move(sealed));
    }

    const Bytes list_head = s.capsules < 24 ? Bytes{uint8_t(0x80 + s.capsules)}
                            : s.capsules < 256
                                ? Bytes{0x98, uint8_t(s.capsules)}
                                : Bytes{0x99, uint8_t(s.capsules >> 8), uint8_t(s.capsules & 0xFF)};
    Bytes expected = concat({kFileHeader, hex("82 82 49"), kPackedDomain,
                             hex("1B 00 00 01 8B CF E5 68 00"), list_head});
    for (const auto& c : bundle.capsules) expected = concat({expected, encode(c)});

    const Bytes exported = bundle.export_to_bytes().value();
    EXPECT_TRUE(exported == expected);
    ASSERT_EQ(bundle.encoded_size().value(), expected.size());
    Bytes written(expected.size());
    ASSERT_TRUE(bundle.write_to(written).has_value());
    EXPECT_TRUE(written == expected);
    TempDir dir;
    EXPECT_EQ(bundle.export_to_file(dir / "b").value(), expected.size());
    EXPECT_TRUE(read_file(dir / "b") == expected);
    // Capsule by capsule: the same bytes, and only the file is left.
    {
      auto writer = BundleFileWriter::create((dir / "c").string(), bundle.header).value();
      for (const auto& c : bundle.capsules) ASSERT_TRUE(writer.append(c).has_value());
      EXPECT_EQ(writer.commit().value(), expected.size());
    }
    EXPECT_TRUE(read_file(dir / "c") == expected);
    EXPECT_EQ(dir.entries(), 2u);
    // Capsule by capsule into memory that grows as asked (exactly, or with
    // room to spare, which the bundle's size cuts off): the same bytes.
    for (const size_t spare : {size_t{0}, size_t{1000}}) {
      Bytes memory;
      auto writer = BundleMemoryWriter::create(bundle.header, [&](uint64_t n) {
                      EXPECT_GT(n, memory.size()) << "asked only to grow";
                      memory.resize(n + spare);
                      return std::span<uint8_t>(memory);
                    }).value();
      for (const auto& c : bundle.capsules) {
        ASSERT_TRUE(writer.append(c, wide_runner()).has_value());
      }
      const uint64_t size = writer.finish().value();
      ASSERT_EQ(size, expected.size());
      ASSERT_GE(memory.size(), size);
      EXPECT_TRUE(Bytes(memory.begin(), memory.begin() + static_cast<std::ptrdiff_t>(size)) ==
                  expected);
    }
    // Each ciphertext put where `place` says (as a seal into that memory
    // would), then appended viewing it: the same bytes.
    {
      Bytes memory;
      auto writer = BundleMemoryWriter::create(bundle.header, [&](uint64_t n) {
                      memory.resize(n);
                      return std::span<uint8_t>(memory);
                    }).value();
      std::vector<size_t> offsets;
      for (const auto& c : bundle.capsules) {
        std::span<uint8_t> at = writer.place(c.header, c.len()).value();
        ASSERT_EQ(at.size(), c.len());
        offsets.push_back(static_cast<size_t>(at.data() - memory.data()));
        std::copy(c.ciphertext.begin(), c.ciphertext.end(), at.begin());
        SealedCapsule viewing{c.header, SharedBytes(nullptr, std::span<const uint8_t>(at))};
        ASSERT_TRUE(writer.append(std::move(viewing), wide_runner()).has_value());
      }
      ASSERT_EQ(writer.finish().value(), expected.size());
      EXPECT_TRUE(Bytes(memory.begin(),
                        memory.begin() + static_cast<std::ptrdiff_t>(expected.size())) == expected);
      // Where the bundle has each ciphertext (the records move only when
      // the list's head comes out wider than its room).
      for (size_t k = 0; k < offsets.size() && s.capsules < 24; ++k) {
        const auto& c = bundle.capsules[k];
        EXPECT_TRUE(std::equal(c.ciphertext.begin(), c.ciphertext.end(),
                               expected.begin() + static_cast<std::ptrdiff_t>(offsets[k])));
      }
    }
    // Moved out: the same bytes, the capsules let go of (a copy shares
    // the ciphertexts, which stay with `bundle`).
    {
      CapsuleBundle moved = bundle;
      Bytes out(expected.size());
      ASSERT_TRUE(moved.move_to(out, wide_runner()).has_value());
      EXPECT_TRUE(out == expected);
      ASSERT_EQ(moved.capsules.size(), s.capsules);
      for (const auto& c : moved.capsules) EXPECT_EQ(c.len(), 0u);
    }
    EXPECT_TRUE(bundle.export_to_bytes().value() == expected) << "the shared bytes are kept";

    // And back: every body decrypts to the encoding it was sealed from.
    auto back = CapsuleBundle::import_from_bytes(Bytes(exported)).value();
    ASSERT_EQ(back.capsules.size(), s.capsules);
    for (size_t c = 0; c < s.capsules; ++c) {
      Capsule opened = back.capsules[c].unseal(key, "", false).value();
      EXPECT_TRUE(encode(opened.body) == bodies[c]);
    }
  }
}

// Memory that cannot grow fails the capsule that needed it, and the bundle
// is not finished; a writer is spent once finished.
TEST(BundleTest, ABundleMemoryWriterFailsWhenItsMemoryCannotGrow) {
  const CapsuleBundle bundle = small_bundle();
  Bytes memory;
  size_t grown = 0;
  auto writer = BundleMemoryWriter::create(bundle.header, [&](uint64_t n) {
                  if (++grown > 1) return std::span<uint8_t>();
                  memory.resize(n);
                  return std::span<uint8_t>(memory);
                }).value();
  ASSERT_TRUE(writer.append(bundle.capsules[0]).has_value());
  auto failed = writer.append(bundle.capsules[1]);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(),
            R"(failed to encode CBOR: encoding v1 bundle: Io("out of memory"))");
  EXPECT_FALSE(writer.finish().has_value());

  auto done = BundleMemoryWriter::create(bundle.header, [&](uint64_t n) {
                memory.resize(n);
                return std::span<uint8_t>(memory);
              }).value();
  ASSERT_TRUE(done.finish().has_value());
  EXPECT_FALSE(done.append(bundle.capsules[0]).has_value());
  EXPECT_FALSE(done.finish().has_value());
}

// write_to takes only a buffer of the bundle's exact size: a shorter one is
// refused without a byte written past its end, a longer one is refused as
// not filled.
TEST(BundleTest, WriteToRefusesABufferOfAnotherSize) {
  const CapsuleBundle bundle = small_bundle();
  const size_t n = bundle.encoded_size().value();
  for (size_t size : {size_t{0}, n - 1, n + 1}) {
    SCOPED_TRACE(size);
    for (const bool moved : {false, true}) {
      Bytes canvas(n + 16, 0xA5);
      CapsuleBundle copy = bundle;
      auto r = moved ? copy.move_to(std::span<uint8_t>(canvas.data(), size))
                     : bundle.write_to(std::span<uint8_t>(canvas.data(), size));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), CapsuleError::Kind::CBOREncodeError);
      for (size_t i = size; i < canvas.size(); ++i) ASSERT_EQ(canvas[i], 0xA5) << i;
    }
  }
}

TEST(BundleTest, ImportFromAnOwnedBufferSharesIt) {
  auto bundle = small_bundle();
  Bytes bytes = bundle.export_to_bytes().value();
  const uint8_t* first = bytes.data();
  const uint8_t* last = bytes.data() + bytes.size();
  auto back = CapsuleBundle::import_from_bytes(std::move(bytes)).value();
  ASSERT_EQ(back.capsules.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back.capsules[i].ciphertext, bundle.capsules[i].ciphertext);
    // A view of the taken-over buffer, not a copy.
    EXPECT_GE(back.capsules[i].ciphertext.data(), first);
    EXPECT_LE(back.capsules[i].ciphertext.data() + back.capsules[i].len(), last);
  }
  // The buffer lives as long as any capsule that views it.
  SealedCapsule kept = back.capsules[2];
  back = CapsuleBundle{};
  EXPECT_EQ(kept.unseal(Bytes(32, 7), "", false).value().body.cells.element(0).data,
            bytes_of("three"));
}

// Bytes that a keeper keeps alive are viewed, never copied nor written:
// the views hold the keeper, outlive the bundle, and a capsule opened "in
// place" is decrypted into a buffer of its own.
TEST(BundleTest, ImportFromKeptBytesViewsThemReadOnly) {
  const Bytes key(32, 7);
  auto bundle = small_bundle();
  auto kept = std::make_shared<const Bytes>(bundle.export_to_bytes().value());
  const Bytes before = *kept;
  auto back = CapsuleBundle::import_from_bytes(std::span<const uint8_t>(*kept), kept).value();
  ASSERT_EQ(back.capsules.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const SharedBytes& c = back.capsules[i].ciphertext;
    EXPECT_EQ(c, bundle.capsules[i].ciphertext);
    EXPECT_GE(c.data(), kept->data());
    EXPECT_LE(c.data() + c.size(), kept->data() + kept->size());
    EXPECT_FALSE(c.writable());
    EXPECT_EQ(c.buffer(), nullptr);
  }
  EXPECT_EQ(back.export_to_bytes().value(), before);
  EXPECT_EQ(back.take_bytes().value(), before);
  auto opened = back.capsules[1].unseal_in_place(key, "t", false).value();
  EXPECT_EQ(opened.body.cells.element(0).data, bytes_of("two"));
  EXPECT_EQ(*kept, before);

  SealedCapsule last = back.capsules[2];
  back = CapsuleBundle{};
  const std::weak_ptr<const Bytes> watch = kept;
  kept.reset();
  EXPECT_FALSE(watch.expired());  // the view still holds it
  EXPECT_EQ(last.unseal(key, "", false).value().body.cells.element(0).data, bytes_of("three"));
  last = SealedCapsule{};
  EXPECT_TRUE(watch.expired());
}

// A capsule of a bundle imported from bytes handed over is decrypted where
// its ciphertext lies: its cells view the bundle's buffer, the other
// capsules of that buffer still open, and a failure is a decryption failure.
// A buffer the importer was only lent, or a ciphertext built in memory
// under a shared read-only buffer, is decrypted into a buffer of its own.
TEST(BundleTest, UnsealInPlaceTakesTheCiphertextsOwnBytes) {
  const Bytes key(32, 7);
  Bytes bytes = small_bundle().export_to_bytes().value();
  const Bytes copy = bytes;
  const uint8_t* first = bytes.data();
  const uint8_t* last = bytes.data() + bytes.size();
  auto owned = CapsuleBundle::import_from_bytes(std::move(bytes)).value();
  auto lent = CapsuleBundle::import_from_bytes(std::span<const uint8_t>(copy)).value();
  ASSERT_TRUE(owned.capsules[1].ciphertext.writable());
  ASSERT_TRUE(lent.capsules[1].ciphertext.writable());  // its own copy

  const SealedCapsule before = owned.capsules[1];  // shares the buffer
  auto opened = owned.capsules[1].unseal_in_place(key, "t", true).value();
  const auto cell = opened.body.cells.data(0);
  EXPECT_EQ(Bytes(cell.begin(), cell.end()), bytes_of("two"));
  EXPECT_GE(cell.data(), first);
  EXPECT_LE(cell.data() + cell.size(), last);
  EXPECT_EQ(opened.body.open_token, "t");
  EXPECT_TRUE(opened.body.disable_read_logging);
  // The ciphertext is gone, for every copy; the other capsules are intact.
  EXPECT_FALSE(before.unseal(key, "", false).has_value());
  for (size_t i : {0, 2}) {
    EXPECT_EQ(owned.capsules[i].unseal_in_place(key, "", false).value().body.cells.element(0).data,
              lent.capsules[i].unseal(key, "", false).value().body.cells.element(0).data);
  }
  // The opened cells outlive the bundle.
  owned = CapsuleBundle{};
  EXPECT_EQ(Bytes(opened.body.cells.data(0).begin(), opened.body.cells.data(0).end()),
            bytes_of("two"));

  // A ciphertext under a read-only buffer is left as it was.
  SealedCapsule shared = lent.capsules[1];
  shared.ciphertext =
      SharedBytes(std::make_shared<const Bytes>(shared.ciphertext.to_bytes()), 0, shared.len());
  ASSERT_FALSE(shared.ciphertext.writable());
  const SharedBytes kept = shared.ciphertext;
  EXPECT_EQ(shared.unseal_in_place(key, "", false).value().body.cells.element(0).data,
            bytes_of("two"));
  EXPECT_EQ(kept, lent.capsules[1].ciphertext);

  // Damage or a wrong key fails as unseal does.
  SealedCapsule damaged = lent.capsules[2];
  Bytes flipped = damaged.ciphertext.to_bytes();
  flipped[20] ^= 1;
  damaged.ciphertext = std::move(flipped);
  ASSERT_TRUE(damaged.ciphertext.writable());
  auto failed = damaged.unseal_in_place(key, "", false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), CapsuleError::Kind::DecryptionError);
  EXPECT_EQ(lent.capsules[0].unseal_in_place(Bytes(32, 8), "", false).error().kind(),
            CapsuleError::Kind::DecryptionError);
}

// A last capsule sealed with the room the bundle asks for becomes the
// bundle's bytes without a copy; whatever else gives export_to_bytes's
// bytes, and a copy of the capsule that still views its buffer keeps it.
TEST(BundleTest, TakeBytesTakesTheLastCapsulesBufferOver) {
  const Bytes key(32, 7);
  auto capsule =
      Capsule::create(Bytes(60, 0xEE), 7, kDomain, kCapsuleIdZ, {{"c", {}, false}},
                      std::vector<std::vector<DataElement>>{{{Bytes(5000, 'x'), {}}}}, {});
  struct Case {
    const char* what;
    int room_delta;    // added to the room the bundle asks for
    bool keep_a_copy;  // another view of the capsule's buffer lives on
    bool taken;
  };
  const Case cases[] = {
      {"the room asked for", 0, false, true},
      {"no room", INT32_MIN, false, false},
      {"a byte too much room", 1, false, false},
      {"a copy that views the buffer", 0, true, false},
  };
  for (const auto& c : cases) {
    auto bundle = bundle_of({sealed("ca-1111111111111111111111", "one")});
    const uint64_t asked = bundle.room_before_next(capsule.header, capsule.sealed_size()).value();
    const size_t room = c.room_delta == INT32_MIN ? 0 : size_t(int64_t(asked) + c.room_delta);
    SealedCapsule last = capsule.seal(key, Nonce{}, room).value();
    EXPECT_EQ(last.len(), capsule.sealed_size()) << c.what;
    const uint8_t* buffer = last.ciphertext.buffer()->data();
    std::optional<SealedCapsule> copy;
    if (c.keep_a_copy) copy = last;
    bundle.add_capsule(std::move(last));
    const Bytes expected = bundle.export_to_bytes().value();
    const Bytes got = bundle.take_bytes().value();
    EXPECT_EQ(got, expected) << c.what;
    EXPECT_EQ(got.data() == buffer, c.taken) << c.what;
    if (copy) {
      EXPECT_EQ(copy->unseal(key, "", false).value().body.cells.element(0).data, Bytes(5000, 'x'))
          << c.what;
    }
    auto back = CapsuleBundle::import_from_bytes(std::span<const uint8_t>(got)).value();
    ASSERT_EQ(back.capsules.size(), 2u) << c.what;
    EXPECT_EQ(back.capsules[1].unseal(key, "", false).value().body.cells.element(0).data,
              Bytes(5000, 'x'))
        << c.what;
  }
}

TEST(BundleTest, LenientCiphertextFormsImportAlike) {
  const SealedCapsule original = sealed(kCapsuleIdZ, "one");
  const Bytes c = original.ciphertext.to_bytes();
  ASSERT_GT(c.size(), 24u);
  Bytes as_array = hex("98");
  as_array.push_back(static_cast<uint8_t>(c.size()));
  for (uint8_t b : c) {
    if (b >= 24) as_array.push_back(0x18);
    as_array.push_back(b);
  }
  const Bytes definite = concat({hex("58"), Bytes{static_cast<uint8_t>(c.size())}, c});
  const size_t half = c.size() / 2;
  const struct {
    const char* what;
    Bytes ciphertext;
  } cases[] = {
      {"definite", definite},
      {"tagged", concat({hex("D8 40"), definite})},
      {"chunked",
       concat({hex("5F 58"), Bytes{static_cast<uint8_t>(half)}, Bytes(c.begin(), c.begin() + half),
               hex("58"), Bytes{static_cast<uint8_t>(c.size() - half)},
               Bytes(c.begin() + half, c.end()), hex("FF")})},
      {"array of integers", as_array},
  };
  for (const auto& k : cases) {
    const Bytes stream =
        concat({kFileHeader, hex("82 82 49"), kPackedDomain,
                hex("1B 00 00 01 8B CF E5 68 00 81 82"), encode(original.header), k.ciphertext});
    auto borrowed = CapsuleBundle::import_from_bytes(std::span<const uint8_t>(stream));
    auto owned = CapsuleBundle::import_from_bytes(Bytes(stream));
    auto viewed = CapsuleBundle::import_from_bytes(std::span<const uint8_t>(stream),
                                                   std::make_shared<int>(0));
    for (auto* r : {&borrowed, &owned, &viewed}) {
      ASSERT_TRUE(r->has_value()) << k.what << ": " << r->error().to_string();
      ASSERT_EQ((*r)->capsules.size(), 1u) << k.what;
      EXPECT_EQ((*r)->capsules[0].ciphertext, c) << k.what;
      EXPECT_EQ(
          (*r)->capsules[0].unseal(Bytes(32, 7), "", false).value().body.cells.element(0).data,
          bytes_of("one"))
          << k.what;
    }
  }
}

TEST(BundleTest, CreateStampsTheCurrentTime) {
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  auto b = CapsuleBundle::create(kDomain);
  auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  EXPECT_GE(b.header.created_at, before);
  EXPECT_LE(b.header.created_at, after);
  EXPECT_TRUE(b.capsules.empty());
}

TEST(BundleTest, FileHeaderChecks) {
  const Bytes rest = concat({hex("82 82 49"), kPackedDomain, hex("1B 00 00 01 8B CF E5 68 00 80")});
  using K = CapsuleError::Kind;
  struct Case {
    const char* what;
    Bytes header;
    K kind;
    std::string text;
  };
  std::vector<Case> cases = {
      {"version 2", hex("82 88 18 F9 18 D8 18 84 18 53 18 90 18 C9 02 18 68 02"),
       K::UnsupportedVersion, "unsupported capsule version: unrecognized file format version 2"},
      {"version 0", hex("82 88 18 F9 18 D8 18 84 18 53 18 90 18 C9 02 18 68 00"),
       K::UnsupportedVersion, "unsupported capsule version: unrecognized file format version 0"},
      {"magic of 7", hex("82 87 18 F9 18 D8 18 84 18 53 18 90 18 C9 02 01"), K::CBORDecodeError,
       R"x(failed to decode CBOR: decoding header: Semantic(None, "invalid length 7, expected an array of length 8"))x"},
      {"header of 3", concat({Bytes(kFileHeader.begin(), kFileHeader.end()), hex("00")}),
       K::CBORDecodeError,
       R"x(failed to decode CBOR: decoding header: Semantic(None, "invalid length 3, expected tuple struct Inner with 2 elements"))x"},
  };
  cases[3].header[0] = 0x83;
  // Any one changed magic value is refused before the version is looked at.
  for (size_t i = 0; i < 8; ++i) {
    Bytes h = hex("82 88 18 F9 18 D8 18 84 18 53 18 90 18 C9 18 02 18 68 07");
    h[3 + 2 * i] ^= 0x01;
    cases.push_back({"changed magic", h, K::BadMagic, "bad magic value detected: invalid magic"});
  }
  for (const auto& c : cases) {
    auto r = CapsuleBundle::import_from_bytes(concat({c.header, rest}));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what;
    EXPECT_EQ(r.error().to_string(), c.text) << c.what;
  }
  EXPECT_EQ(CapsuleBundle::import_from_bytes(Bytes{}).error().to_string(),
            R"x(failed to decode CBOR: decoding header: Io("unexpected end of input"))x");
  // The magic as a byte string is accepted.
  Bytes as_bytes = concat({hex("82 48 F9 D8 84 53 90 C9 02 68 01"), rest});
  EXPECT_EQ(CapsuleBundle::import_from_bytes(as_bytes).value().header.created_at, kCreatedAt);
}

TEST(BundleTest, TruncatedOrDamagedBundlesFailCleanly) {
  const Bytes bytes = small_bundle().export_to_bytes().value();
  for (size_t len = 0; len < bytes.size(); ++len) {
    auto r = CapsuleBundle::import_from_bytes(std::span(bytes).first(len));
    ASSERT_FALSE(r.has_value()) << len;
    auto owned = CapsuleBundle::import_from_bytes(Bytes(bytes.begin(), bytes.begin() + len));
    ASSERT_FALSE(owned.has_value()) << len;
    EXPECT_EQ(owned.error().to_string(), r.error().to_string()) << len;
    auto viewed =
        CapsuleBundle::import_from_bytes(std::span(bytes).first(len), std::make_shared<int>(0));
    ASSERT_FALSE(viewed.has_value()) << len;
    EXPECT_EQ(viewed.error().to_string(), r.error().to_string()) << len;
    EXPECT_EQ(r.error().kind(), CapsuleError::Kind::CBORDecodeError) << len;
    const std::string want =
        len < kFileHeader.size() ? "decoding header: " : "decoding v1 bundle: ";
    EXPECT_EQ(r.error().message().rfind(want, 0), 0u) << len << ": " << r.error().message();
  }
  // Random damage either still decodes or fails with an error; whatever
  // decodes must export again.
  std::mt19937 rng(12345);
  for (int round = 0; round < 2000; ++round) {
    Bytes damaged = bytes;
    int changes = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < changes; ++k) damaged[rng() % damaged.size()] = static_cast<uint8_t>(rng());
    auto r = CapsuleBundle::import_from_bytes(damaged);
    auto owned = CapsuleBundle::import_from_bytes(Bytes(damaged));
    auto viewed = CapsuleBundle::import_from_bytes(std::span<const uint8_t>(damaged),
                                                   std::make_shared<int>(0));
    ASSERT_EQ(owned.has_value(), r.has_value()) << round;
    ASSERT_EQ(viewed.has_value(), r.has_value()) << round;
    if (!r) {
      EXPECT_EQ(owned.error().to_string(), r.error().to_string()) << round;
      EXPECT_EQ(viewed.error().to_string(), r.error().to_string()) << round;
    } else {
      ASSERT_EQ(owned->capsules.size(), r->capsules.size()) << round;
      ASSERT_EQ(viewed->capsules.size(), r->capsules.size()) << round;
      for (size_t i = 0; i < r->capsules.size(); ++i) {
        EXPECT_EQ(owned->capsules[i].ciphertext, r->capsules[i].ciphertext) << round;
        EXPECT_EQ(viewed->capsules[i].ciphertext, r->capsules[i].ciphertext) << round;
      }
      (void)r->export_to_bytes();
      for (const auto& c : r->capsules) (void)c.unseal(Bytes(32, 7), "", false);
    }
  }
}

TEST(BundleTest, ExportRefusesMalformedIds) {
  struct Case {
    std::string bundle_domain;
    std::string capsule_id;
    std::string error;
  };
  const Case cases[] = {
      {"AAAAAAAAAAA", "ca-zzzzzzzzzzzzzzzzzzzzzz",
       R"x(failed to encode CBOR: encoding v1 bundle: Value("invalid ID format (must begin with dm-)"))x"},
      {kDomain, "dm-zzzzzzzzzzzzzzzzzzzzzz",
       R"x(failed to encode CBOR: encoding v1 bundle: Value("invalid ID format (must begin with ca-)"))x"},
      {kDomain, "ca-abc",
       R"x(failed to encode CBOR: encoding v1 bundle: Value("invalid ID length (must be ca- followed by 22 characters)"))x"},
  };
  for (const auto& c : cases) {
    CapsuleBundle b = bundle_of({sealed(c.capsule_id, "x")});
    b.header.domain_id = c.bundle_domain;
    auto r = b.export_to_bytes();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

// Fails once `limit` bytes have been taken.
class FailingSink final : public ByteSink {
 public:
  explicit FailingSink(size_t limit) : limit_(limit) {}
  tl::expected<void, std::string> write(const uint8_t*, size_t n) override {
    if (taken_ + n > limit_) return tl::make_unexpected(std::string("disk full"));
    taken_ += n;
    return {};
  }

 private:
  size_t limit_, taken_ = 0;
};

TEST(BundleTest, StreamWriteFailuresAreEncodeErrors) {
  FailingSink in_header(5);
  EXPECT_EQ(small_bundle().export_to_writer(in_header).error().to_string(),
            R"x(failed to encode CBOR: encoding header: Io("disk full"))x");
  FailingSink in_bundle(100);
  EXPECT_EQ(small_bundle().export_to_writer(in_bundle).error().to_string(),
            R"x(failed to encode CBOR: encoding v1 bundle: Io("disk full"))x");
}

// Hands out bytes one at a time and counts them, to show that an import
// takes exactly the bundle's bytes and no more.
class TrickleSource final : public ByteSource {
 public:
  explicit TrickleSource(Bytes bytes) : bytes_(std::move(bytes)) {}
  tl::expected<size_t, std::string> read(uint8_t* dst, size_t n) override {
    if (pos_ >= bytes_.size() || n == 0) return 0;
    *dst = bytes_[pos_++];
    return 1;
  }
  size_t pos() const { return pos_; }

 private:
  Bytes bytes_;
  size_t pos_ = 0;
};

TEST(BundleTest, ImportFromAStreamTakesExactlyTheBundle) {
  const Bytes bytes = small_bundle().export_to_bytes().value();
  TrickleSource source(concat({bytes, hex("82 01 02")}));
  auto r = CapsuleBundle::import_from_reader(source);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->capsules.size(), 3u);
  EXPECT_EQ(source.pos(), bytes.size());
  // Truncated streams fail like truncated buffers.
  TrickleSource cut(Bytes(bytes.begin(), bytes.end() - 1));
  EXPECT_EQ(CapsuleBundle::import_from_reader(cut).error().to_string(),
            R"x(failed to decode CBOR: decoding v1 bundle: Io("unexpected end of input"))x");
}

TEST(BundleTest, FilesRoundTripAndReplaceAtomically) {
  TempDir dir;
  const auto path = (dir / "bundle.bin").string();
  const Bytes expected = small_bundle().export_to_bytes().value();

  // An existing longer file is replaced; the size is the new content's.
  { std::ofstream(path, std::ios::binary) << std::string(expected.size() * 2, 'x'); }
  EXPECT_EQ(small_bundle().export_to_file(path).value(), expected.size());
  EXPECT_EQ(read_file(path), expected);
  auto back = CapsuleBundle::import_from_file(path).value();
  EXPECT_EQ(std::move(back).capsule_ids().size(), 3u);

  // A failed export leaves the old file as it was and no temporary behind.
  CapsuleBundle bad = small_bundle();
  bad.header.domain_id = "nope";
  auto r = bad.export_to_file(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CapsuleError::Kind::CBOREncodeError);
  EXPECT_EQ(read_file(path), expected);
  EXPECT_EQ(dir.entries(), 1u);
}

// Until commit the target stays as it was; an abandoned writer leaves
// nothing behind; a spent one refuses more work.
TEST(BundleTest, ABundleFileWriterTouchesTheTargetOnlyAtCommit) {
  TempDir dir;
  const auto path = (dir / "bundle.bin").string();
  { std::ofstream(path, std::ios::binary) << "old"; }
  const CapsuleBundle bundle = small_bundle();
  {
    auto writer = BundleFileWriter::create(path, bundle.header).value();
    ASSERT_TRUE(writer.append(bundle.capsules[0]).has_value());
    EXPECT_EQ(dir.entries(), 2u);  // the target and the temporary file
  }
  EXPECT_EQ(read_file(path), bytes_of("old"));
  EXPECT_EQ(dir.entries(), 1u);

  auto writer = BundleFileWriter::create(path, bundle.header).value();
  for (const auto& c : bundle.capsules) ASSERT_TRUE(writer.append(c).has_value());
  BundleFileWriter moved = std::move(writer);
  EXPECT_EQ(moved.commit().value(), bundle.export_to_bytes().value().size());
  EXPECT_EQ(read_file(path), bundle.export_to_bytes().value());
  EXPECT_EQ(dir.entries(), 1u);
  EXPECT_EQ(moved.append(bundle.capsules[0]).error().kind(), CapsuleError::Kind::FileIOError);
  EXPECT_EQ(moved.commit().error().kind(), CapsuleError::Kind::FileIOError);

  // A folder that is missing or a target that is a folder fails at once.
  EXPECT_EQ(BundleFileWriter::create((dir / "no-such-folder" / "b").string(), bundle.header)
                .error()
                .to_string(),
            "failed file IO operation: No such file or directory");
  EXPECT_EQ(BundleFileWriter::create((dir / ".").string(), bundle.header).error().to_string(),
            "failed file IO operation: Is a directory");
  EXPECT_EQ(dir.entries(), 1u);
}

// A record the file system refuses fails the write, whether the refusal
// comes back from a later append or from commit, and the writer keeps
// failing (the records after it would follow a hole), also once the file
// system would take them again: the target keeps its bytes and no
// temporary file is left. The size limit makes writes past it fail with
// EFBIG (its signal ignored).
TEST(BundleTest, ABundleFileWriterThatCannotWriteLeavesTheTargetAsItWas) {
  TempDir dir;
  const auto path = (dir / "bundle.bin").string();
  const CapsuleBundle bundle = small_bundle();
  const uint64_t size = bundle.encoded_size().value();
  const std::string refused =
      R"x(failed to encode CBOR: encoding v1 bundle: Io("File too large"))x";
  for (const uint64_t limit : {uint64_t{45}, size / 2, size - 1}) {
    SCOPED_TRACE(limit);
    { std::ofstream(path, std::ios::binary) << "old"; }
    {
      auto writer = BundleFileWriter::create(path, bundle.header).value();
      std::optional<CapsuleError> failed;
      const auto saved_handler = std::signal(SIGXFSZ, SIG_IGN);
      struct rlimit saved;
      ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
      struct rlimit narrow = saved;
      narrow.rlim_cur = limit;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &narrow), 0);
      for (const auto& c : bundle.capsules) {
        if (auto r = writer.append(c); !r) {
          failed = r.error();
          break;
        }
      }
      // The writes still under way are collected by commit, under the limit.
      CapsuleResult<uint64_t> committed;
      if (!failed) committed = writer.commit();
      ::setrlimit(RLIMIT_FSIZE, &saved);
      std::signal(SIGXFSZ, saved_handler);
      if (failed) {
        EXPECT_EQ(failed->to_string(), refused);
        EXPECT_EQ(writer.append(bundle.capsules[0]).error().to_string(), refused);
        committed = writer.commit();
      }
      ASSERT_FALSE(committed);
      EXPECT_EQ(committed.error().to_string(), refused);
      EXPECT_EQ(dir.entries(), 1u);
    }
    EXPECT_EQ(read_file(path), bytes_of("old"));
    EXPECT_EQ(dir.entries(), 1u);
  }
}

// A child forked while a writer has records under way neither waits for
// the parent's writing threads nor touches its temporary file: its calls
// fail at once and letting go of the writer returns, and the parent's
// commit gives the same bytes as ever.
TEST(BundleTest, AForkedChildLetsGoOfItsParentsBundleFileWriter) {
  TempDir dir;
  const auto path = (dir / "bundle.bin").string();
  const CapsuleBundle bundle = small_bundle();
  auto writer =
      std::make_unique<BundleFileWriter>(BundleFileWriter::create(path, bundle.header).value());
  for (const auto& c : bundle.capsules) ASSERT_TRUE(writer->append(c));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);  // a wait that never ends fails the test instead
    const std::string text =
        "failed file IO operation: the bundle file is written by the process that began it, "
        "not by a child forked from it";
    const bool refused = writer->append(bundle.capsules[0]).error().to_string() == text &&
                         writer->commit().error().to_string() == text;
    writer.reset();
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child did not end by itself: " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const Bytes expected = bundle.export_to_bytes().value();
  EXPECT_EQ(writer->commit().value(), expected.size());
  EXPECT_EQ(read_file(path), expected);
  EXPECT_EQ(dir.entries(), 1u);
}

// The target is looked up again at commit, as export_to_file looks it up:
// a link pointed into another folder meanwhile gets the bundle there, and
// the first folder is left as it was.
TEST(BundleTest, ABundleFileWriterFollowsALinkChangedBeforeCommit) {
  TempDir dir;
  fs::create_directory(dir / "first");
  fs::create_directory(dir / "second");
  fs::create_symlink("first/bundle.bin", dir / "link");
  const CapsuleBundle bundle = small_bundle();
  auto writer = BundleFileWriter::create((dir / "link").string(), bundle.header).value();
  for (const auto& c : bundle.capsules) ASSERT_TRUE(writer.append(c));
  fs::remove(dir / "link");
  fs::create_symlink("second/bundle.bin", dir / "link");
  const Bytes expected = bundle.export_to_bytes().value();
  EXPECT_EQ(writer.commit().value(), expected.size());
  EXPECT_EQ(read_file(dir / "second/bundle.bin"), expected);
  EXPECT_TRUE(fs::is_empty(dir / "first"));
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
}

TEST(BundleTest, AnyNameTheFileSystemTakesCanBeWritten) {
  TempDir dir;
  const Bytes expected = small_bundle().export_to_bytes().value();
  const long name_max = ::pathconf(fs::temp_directory_path().c_str(), _PC_NAME_MAX);
  for (size_t length : {size_t{240}, static_cast<size_t>(name_max)}) {
    const auto path = (dir / std::string(length, 'n')).string();
    auto written = small_bundle().export_to_file(path);
    ASSERT_TRUE(written) << length << ": " << written.error().to_string();
    EXPECT_EQ(read_file(path), expected) << length;
    fs::remove(path);
  }
  EXPECT_EQ(dir.entries(), 0u);
}

TEST(BundleTest, AReplacedFileKeepsItsModeAndANewOneFollowsTheUmask) {
  const struct {
    const char* why;
    std::optional<mode_t> existing;
    mode_t umask;
    mode_t expected;
  } cases[] = {
      {"replaced 0600", 0600, 022, 0600},
      {"replaced 0640 under a narrower umask", 0640, 077, 0640},
      {"replaced 0664", 0664, 022, 0664},
      {"replaced set-user-id 04755: the bit is not carried over", 04755, 022, 0755},
      {"replaced set-group-id 02775: the bit is not carried over", 02775, 022, 0775},
      {"replaced sticky 01644: the bit is not carried over", 01644, 022, 0644},
      {"new, umask 022", std::nullopt, 022, 0644},
      {"new, umask 077", std::nullopt, 077, 0600},
  };
  TempDir dir;
  const auto path = (dir / "bundle.bin").string();
  for (const auto& c : cases) {
    for (const bool streamed : {false, true}) {
      const std::string what = std::string(c.why) + (streamed ? ", streamed" : "");
      fs::remove(path);
      if (c.existing) {
        { std::ofstream(path) << "old"; }
        ASSERT_EQ(::chmod(path.c_str(), *c.existing), 0);
        struct stat before;
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        ASSERT_EQ(before.st_mode & 07777, *c.existing) << what;
      }
      const mode_t saved = ::umask(c.umask);
      CapsuleResult<uint64_t> written;
      if (streamed) {
        const CapsuleBundle bundle = small_bundle();
        auto writer = BundleFileWriter::create(path, bundle.header).value();
        for (const auto& capsule : bundle.capsules) ASSERT_TRUE(writer.append(capsule)) << what;
        written = writer.commit();
      } else {
        written = small_bundle().export_to_file(path);
      }
      ::umask(saved);
      ASSERT_TRUE(written) << what;
      struct stat st;
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.expected) << what;
    }
  }
}

// A symbolic link at the target is written through: the file it leads to
// (through a chain of links, relative or absolute, or one that names no file
// yet) gets the new bytes and keeps its mode, the link stays a link, and
// nothing is left beside either. The streaming writer does the same.
TEST(BundleTest, AWriteThroughASymbolicLinkReplacesTheFileItLeadsTo) {
  const struct {
    const char* why;
    std::vector<std::pair<std::string, std::string>> links;  // link, what it names
    std::string written;                                     // the path handed to the write
    std::string lands;                                       // the file that gets the bytes
  } cases[] = {
      {"an absolute link", {{"link", "@/data/real"}}, "link", "data/real"},
      {"a relative link into another folder", {{"link", "data/real"}}, "link", "data/real"},
      {"a relative link inside a folder", {{"data/link", "real"}}, "data/link", "data/real"},
      {"a chain of two links",
       {{"first", "data/second"}, {"data/second", "real"}},
       "first",
       "data/real"},
      {"a link that names no file yet", {{"link", "data/new"}}, "link", "data/new"},
  };
  const Bytes expected = small_bundle().export_to_bytes().value();
  for (const auto& c : cases) {
    for (const bool streamed : {false, true}) {
      const std::string what = std::string(c.why) + (streamed ? ", streamed" : "");
      TempDir dir;
      fs::create_directory(dir / "data");
      { std::ofstream(dir / "data/real") << "old"; }
      ASSERT_EQ(::chmod((dir / "data/real").c_str(), 0640), 0);
      for (const auto& [link, names] : c.links) {
        fs::create_symlink(names[0] == '@' ? (dir / names.substr(2)).string() : names, dir / link);
      }
      const std::string path = (dir / c.written).string();
      if (streamed) {
        const CapsuleBundle bundle = small_bundle();
        auto writer = BundleFileWriter::create(path, bundle.header).value();
        for (const auto& capsule : bundle.capsules) ASSERT_TRUE(writer.append(capsule)) << what;
        ASSERT_EQ(writer.commit().value(), expected.size()) << what;
      } else {
        ASSERT_TRUE(CapsuleBundle::check_file_target(path)) << what;
        ASSERT_EQ(small_bundle().export_to_file(path).value(), expected.size()) << what;
      }
      EXPECT_EQ(read_file(dir / c.lands), expected) << what;
      for (const auto& [link, names] : c.links) {
        EXPECT_TRUE(fs::is_symlink(dir / link)) << what << ": " << link;
      }
      struct stat st;
      ASSERT_EQ(::stat((dir / c.lands).c_str(), &st), 0);
      if (c.lands == "data/real") {
        EXPECT_EQ(st.st_mode & 07777, 0640u) << what;
      }
      // The links and files that were there, and the new file: no more.
      std::set<std::string> want{"data", "data/real", c.lands};
      for (const auto& [link, names] : c.links) want.insert(link);
      std::set<std::string> got;
      for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
        got.insert(e.path().lexically_relative(dir.path()).string());
      }
      EXPECT_EQ(got, want) << what;
    }
  }
  // A loop of links is refused, like opening it, and leaves the links.
  TempDir dir;
  fs::create_symlink("b", dir / "a");
  fs::create_symlink("a", dir / "b");
  const auto looped = small_bundle().export_to_file((dir / "a").string());
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().to_string(),
            "failed file IO operation: Too many levels of symbolic links");
  EXPECT_TRUE(fs::is_symlink(dir / "a"));
  EXPECT_EQ(dir.entries(), 2u);
}

// The folders whose entries this process synced (by device and inode), while
// a test records them; every fsync goes on to the C library's.
std::mutex g_synced_mutex;
std::optional<std::vector<std::pair<dev_t, ino_t>>> g_synced_folders;

extern "C" int fsync(int fd) {
  using namespace virelantix::capsule;  // NOLINT(google-build-using-namespace)
  static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  {
    std::lock_guard lock(g_synced_mutex);
    struct stat st;
    if (g_synced_folders && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      g_synced_folders->emplace_back(st.st_dev, st.st_ino);
    }
  }
  return real(fd);
}

namespace virelantix::capsule {
namespace {

// After the rename the target's folder is synced, so that a crash cannot
// lose the new file once the write has returned; on both roads to a file.
TEST(BundleTest, TheFolderIsSyncedAfterTheRename) {
  TempDir dir;
  const auto path = (dir / "bundle.bin").string();
  struct stat folder;
  ASSERT_EQ(::stat(dir.path().c_str(), &folder), 0);
  for (const bool streamed : {false, true}) {
    {
      std::lock_guard lock(g_synced_mutex);
      g_synced_folders.emplace();
    }
    if (streamed) {
      const CapsuleBundle bundle = small_bundle();
      auto writer = BundleFileWriter::create(path, bundle.header).value();
      for (const auto& capsule : bundle.capsules) ASSERT_TRUE(writer.append(capsule));
      ASSERT_TRUE(writer.commit());
    } else {
      ASSERT_TRUE(small_bundle().export_to_file(path));
    }
    std::lock_guard lock(g_synced_mutex);
    const auto synced = std::move(*g_synced_folders);
    g_synced_folders.reset();
    EXPECT_NE(std::find(synced.begin(), synced.end(), std::pair(folder.st_dev, folder.st_ino)),
              synced.end())
        << (streamed ? "streamed" : "export_to_file");
  }
}

// The check before a write fails as the export would, and leaves nothing.
TEST(BundleTest, CheckFileTargetFailsLikeTheExport) {
  TempDir dir;
  { std::ofstream(dir / "a-file") << "x"; }
  fs::create_directory(dir / "locked");
  fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  fs::create_directory(dir / "a-folder");
  // Permission bits do not stop root; a folder of /sys stops everyone.
  const std::string locked =
      ::access((dir / "locked").c_str(), W_OK) == 0 ? "/sys/b" : (dir / "locked" / "b").string();
  const struct {
    std::string path;
    std::string text;
  } cases[] = {
      {(dir / "no-such-folder" / "b").string(),
       "failed file IO operation: No such file or directory"},
      {(dir / "a-file" / "b").string(), "failed file IO operation: Not a directory"},
      {locked, "failed file IO operation: Permission denied"},
      {(dir / "a-folder").string(), "failed file IO operation: Is a directory"},
  };
  for (const auto& c : cases) {
    auto checked = CapsuleBundle::check_file_target(c.path);
    ASSERT_FALSE(checked) << c.path;
    EXPECT_EQ(checked.error().to_string(), c.text) << c.path;
    auto exported = small_bundle().export_to_file(c.path);
    ASSERT_FALSE(exported) << c.path;
    EXPECT_EQ(exported.error().to_string(), c.text) << c.path;
  }
  EXPECT_TRUE(CapsuleBundle::check_file_target((dir / "new").string()));
  EXPECT_TRUE(CapsuleBundle::check_file_target((dir / "a-file").string()));
  EXPECT_EQ(dir.entries(), 3u);  // a-file, locked, a-folder
  EXPECT_TRUE(fs::is_empty(dir / "locked"));
  EXPECT_TRUE(fs::is_empty(dir / "a-folder"));
  fs::permissions(dir / "locked", fs::perms::owner_all);
}

TEST(BundleTest, FileErrors) {
  TempDir dir;
  const auto missing_dir = (dir / "no-such-folder" / "b").string();
  auto w = small_bundle().export_to_file(missing_dir);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind(), CapsuleError::Kind::FileIOError);
  EXPECT_EQ(w.error().to_string(), "failed file IO operation: No such file or directory");
  EXPECT_EQ(dir.entries(), 0u);

  auto r = CapsuleBundle::import_from_file((dir / "missing").string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "failed file IO operation: No such file or directory");

  // A file that ends inside the bundle.
  const Bytes bytes = small_bundle().export_to_bytes().value();
  const auto cut = (dir / "cut").string();
  {
    std::ofstream out(cut, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size() - 3));
  }
  EXPECT_EQ(CapsuleBundle::import_from_file(cut).error().to_string(),
            R"x(failed to decode CBOR: decoding v1 bundle: Io("unexpected end of input"))x");
}

// A bundle file read by its structure, each ciphertext passed over and
// read when asked for, must accept and refuse exactly what an import of its
// bytes does, with the same texts, and give the same ciphertexts.
TEST(BundleTest, ABundleFileOpensAsAnImportOfItsBytesDoes) {
  TempDir dir;
  const auto path = (dir / "b").string();
  const Bytes whole = small_bundle().export_to_bytes().value();
  auto check = [&](const Bytes& content, const std::string& why) {
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(content.data()),
                static_cast<std::streamsize>(content.size()));
    }
    auto imported = CapsuleBundle::import_from_bytes(std::span<const uint8_t>(content));
    auto file = BundleFile::open(path);
    ASSERT_EQ(file.has_value(), imported.has_value()) << why;
    if (!imported) {
      EXPECT_EQ(file.error().to_string(), imported.error().to_string()) << why;
      return;
    }
    EXPECT_EQ((*file)->header().domain_id, imported->header.domain_id) << why;
    EXPECT_EQ((*file)->header().created_at, imported->header.created_at) << why;
    ASSERT_EQ((*file)->capsules().size(), imported->capsules.size()) << why;
    Bytes buffer;
    for (size_t k = 0; k < imported->capsules.size(); ++k) {
      EXPECT_EQ((*file)->capsules()[k].header.capsule_id,
                imported->capsules[k].header.capsule_id)
          << why;
      auto c = (*file)->ciphertext(k, buffer);
      ASSERT_TRUE(c.has_value()) << why;
      EXPECT_TRUE(std::ranges::equal(*c, imported->capsules[k].ciphertext.span())) << why;
    }
  };
  for (size_t len = 0; len <= whole.size(); ++len) {
    check(Bytes(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(len)),
          "cut at " + std::to_string(len));
  }
  // The lenient forms of a ciphertext that cannot be passed over are read.
  const SealedCapsule original = sealed(kCapsuleIdZ, "one");
  const Bytes c = original.ciphertext.to_bytes();
  const Bytes definite = concat({hex("58"), Bytes{static_cast<uint8_t>(c.size())}, c});
  const size_t half = c.size() / 2;
  const Bytes chunked =
      concat({hex("5F 58"), Bytes{static_cast<uint8_t>(half)}, Bytes(c.begin(), c.begin() + half),
              hex("58"), Bytes{static_cast<uint8_t>(c.size() - half)},
              Bytes(c.begin() + half, c.end()), hex("FF")});
  for (const Bytes& form : {definite, concat({hex("D8 40"), definite}), chunked}) {
    check(concat({kFileHeader, hex("82 82 49"), kPackedDomain,
                  hex("1B 00 00 01 8B CF E5 68 00 81 82"), encode(original.header), form}),
          "lenient form");
  }
  std::mt19937 rng(777);
  for (int round = 0; round < 300; ++round) {
    Bytes damaged = whole;
    for (int k = 0; k < 1 + static_cast<int>(rng() % 3); ++k) {
      damaged[rng() % damaged.size()] = static_cast<uint8_t>(rng());
    }
    check(damaged, "damage round " + std::to_string(round));
  }
}

TEST(BundleTest, ABundleFileCutShortAfterOpeningFailsToGiveItsCiphertexts) {
  TempDir dir;
  const auto path = (dir / "b").string();
  ASSERT_TRUE(small_bundle().export_to_file(path).has_value());
  auto file = BundleFile::open(path);
  ASSERT_TRUE(file.has_value());
  const auto& last = (*file)->capsules().back();
  ASSERT_TRUE(last.in_file);
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(last.offset + last.size / 2)), 0);
  Bytes buffer;
  EXPECT_TRUE((*file)->ciphertext(0, buffer).has_value());
  auto cut = (*file)->ciphertext((*file)->capsules().size() - 1, buffer);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind(), CapsuleError::Kind::FileIOError);
}

}  // namespace
}  // namespace virelantix::capsule

// A large ciphertext read in slices side by side (the runner runs them
// last first) gives the bytes of one read from the start, into an empty
// buffer or over a smaller one; cut short anywhere after opening, it fails
// with the text that one read from the start meets.
TEST(BundleTest, ALargeCiphertextReadInSlicesIsTheOneReadFromTheStart) {
  TempDir dir;
  const auto path = (dir / "b").string();
  SealedCapsule large = sealed(kCapsuleIdZ, "one");
  Bytes noise((size_t{9} << 20) + 77);
  std::mt19937 rng(31);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  large.ciphertext = SharedBytes(noise);
  ASSERT_TRUE(bundle_of({sealed(kCapsuleIdZ, "small"), std::move(large)})
                  .export_to_file(path)
                  .has_value());
  for (const size_t held : {size_t{0}, size_t{100}}) {
    auto file = BundleFile::open(path);
    ASSERT_TRUE(file.has_value());
    Bytes buffer(held, 0x55);
    auto c = (*file)->ciphertext(1, buffer, wide_runner());
    ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(std::ranges::equal(*c, noise)) << held;
  }
  auto file = BundleFile::open(path);
  ASSERT_TRUE(file.has_value());
  const auto& at = (*file)->capsules()[1];
  for (const uint64_t kept : {uint64_t{0}, uint64_t{1}, at.size / 3, at.size - 1}) {
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(at.offset + kept)), 0);
    Bytes one, sliced;
    auto serial = (*file)->ciphertext(1, one);
    auto wide = (*file)->ciphertext(1, sliced, wide_runner());
    ASSERT_FALSE(serial.has_value()) << kept;
    ASSERT_FALSE(wide.has_value()) << kept;
    EXPECT_EQ(wide.error().kind(), CapsuleError::Kind::FileIOError) << kept;
    EXPECT_EQ(wide.error().to_string(), serial.error().to_string()) << kept;
  }
}

}  // namespace
}  // namespace virelantix::capsule
