#include "capsule/capsule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "base/debug_str.h"
#include "base/pages.h"
#include "capsule/test_util.h"
#include "session/pool.h"

namespace virelantix::capsule {
namespace {

using testing::bytes_of;
using testing::concat;
using testing::encode;
using testing::hex;
using testing::thread_runner;

const std::string kDomain = "dm-AAAAAAAAAAA";
const std::string kCapsuleId = "ca-zzzzzzzzzzzzzzzzzzzzzz";

Bytes test_key(uint8_t seed = 1) {
  Bytes key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed * 31 + i);
  return key;
}

Nonce test_nonce(uint8_t last = 0) {
  Nonce n{};
  for (size_t i = 0; i < n.size(); ++i) n[i] = static_cast<uint8_t>(0x10 + i);
  n[11] = last;
  return n;
}

CapsuleTag tag(std::string name) {
  return CapsuleTag{std::move(name), TagType::Unary, "", "s", {1, 0, 0}};
}

// A copy of `sealed` whose ciphertext byte `at` has `mask` flipped; the
// original's (possibly shared) bytes stay as they were.
SealedCapsule with_byte_flipped(const SealedCapsule& sealed, size_t at, uint8_t mask) {
  SealedCapsule damaged = sealed;
  Bytes bytes = sealed.ciphertext.to_bytes();
  bytes[at] ^= mask;
  damaged.ciphertext = std::move(bytes);
  return damaged;
}

Capsule sample_capsule() {
  std::vector<Column> columns{{"a", {tag("col")}, false}, {"b", {}, true}};
  std::vector<std::vector<DataElement>> rows{
      {{bytes_of("hello"), {{tag("x"), 2, 9}, {tag("y"), 7, 2}}},
       {bytes_of(""), {{tag("z"), 3, 4}}}},
      {{bytes_of("hi"), {}}},
  };
  return Capsule::create(Bytes(60, 0xEE), 7, kDomain, kCapsuleId, std::move(columns),
                         std::move(rows), {{"h", "1.0.0"}});
}

TEST(AesGcmTest, KnownAnswersForTheZeroKeyAndNonce) {
  const Bytes key(32, 0);
  const Nonce nonce{};
  struct Case {
    Bytes plaintext;
    Bytes ciphertext;
    Bytes tag;
  };
  const Case cases[] = {
      {hex(""), hex(""), hex("530f8afbc74536b9a963b4f1c4cb738b")},
      {Bytes(16, 0), hex("cea7403d4d606b6e074ec5d3baf39d18"),
       hex("d0d1c8a799996bf0265b98b5d48ab919")},
  };
  for (const auto& c : cases) {
    Bytes expected = concat({Bytes(12, 0), c.ciphertext, c.tag});
    auto sealed = encrypt_aes_gcm_256(key, nonce, c.plaintext);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(*sealed, expected);
    EXPECT_EQ(decrypt_aes_gcm_256(key, expected).value(), c.plaintext);
  }
}

TEST(CapsuleTest, CreateClampsSpansToTheirElement) {
  struct Case {
    uint64_t start, end, want_start, want_end;
  };
  const Case five[] = {
      {2, 9, 2, 5}, {7, 9, 4, 5}, {7, 2, 4, 4}, {3, 1, 3, 3},
      {0, 5, 0, 5}, {5, 5, 4, 5}, {2, 2, 2, 2}, {UINT64_MAX, UINT64_MAX, 4, 5},
  };
  for (const auto& c : five) {
    std::vector<std::vector<DataElement>> rows{{{bytes_of("abcde"), {{tag("t"), c.start, c.end}}}}};
    auto capsule = Capsule::create({}, 0, kDomain, kCapsuleId, {}, std::move(rows), {});
    const auto& span = capsule.body.cells.spans(0)[0];
    EXPECT_EQ(span.start, c.want_start) << c.start << "," << c.end;
    EXPECT_EQ(span.end, c.want_end) << c.start << "," << c.end;
  }
  auto capsule = sample_capsule();
  const auto& empty = capsule.body.cells.spans(1)[0];
  EXPECT_EQ(empty.start, 0u);
  EXPECT_EQ(empty.end, 0u);
  EXPECT_TRUE(capsule.body.capsule_tags.empty());
  EXPECT_EQ(capsule.body.open_token, "");
  EXPECT_FALSE(capsule.body.disable_read_logging);
  EXPECT_EQ(capsule.body.columns[0].tags[0], tag("col"));  // column tags untouched
}

TEST(CapsuleTest, BodyGoldenBytes) {
  auto empty = Capsule::create({}, 0, kDomain, kCapsuleId, {}, CellTable{}, {});
  EXPECT_EQ(encode(empty.body), hex("84 80 80 80 80"));
  auto sealed = empty.seal(test_key(), test_nonce()).value();
  EXPECT_EQ(sealed.len(), 33u);

  auto small = Capsule::create({}, 0, kDomain, kCapsuleId, {{"a", {}, false}},
                               {{{bytes_of("hi"), {}}}}, {{"h", "1.0.0"}});
  const Bytes body =
      hex("84 80 81 83 61 61 80 F4 81 81 82 42 68 69 80 81 82 61 68 65 31 2E 30 2E 30");
  EXPECT_EQ(encode(small.body), body);
  EXPECT_EQ(encoded_size(small.body), body.size());
  auto sealed_small = small.seal(test_key(), test_nonce()).value();
  EXPECT_EQ(sealed_small.len(), 53u);
  // Sealing in place gives exactly what the plain cipher gives.
  EXPECT_EQ(sealed_small.ciphertext, encrypt_aes_gcm_256(test_key(), test_nonce(), body).value());
  EXPECT_EQ(encoded_size(sample_capsule().body), encode(sample_capsule().body).size());
}

TEST(CapsuleTest, SealedCapsuleStoredForm) {
  auto empty = Capsule::create(Bytes(60, 0xEE), 7, kDomain, kCapsuleId, {}, CellTable{}, {});
  auto sealed = empty.seal(test_key(), test_nonce()).value();
  const Bytes expected =
      concat({hex("82 84 58 3C"), Bytes(60, 0xEE), hex("07"), hex("49 24 92 49 24 92 49 24 92 40"),
              hex("51 E7 9E 79 E7 9E 79 E7 9E 79 E7 9E 79 E7 9E 79 E7 90"), hex("58 21"),
              sealed.ciphertext.to_bytes()});
  EXPECT_EQ(encode(sealed), expected);
  const Nonce nonce = test_nonce();
  EXPECT_EQ(Bytes(sealed.ciphertext.begin(), sealed.ciphertext.begin() + 12),
            Bytes(nonce.begin(), nonce.end()));
}

TEST(CapsuleTest, SealThenUnsealRestoresEverything) {
  auto capsule = sample_capsule();
  auto sealed = capsule.seal(test_key(), test_nonce()).value();
  auto opened = sealed.unseal(test_key(), "token", true).value();
  EXPECT_EQ(opened.header.encrypted_dek, Bytes(60, 0xEE));
  EXPECT_EQ(opened.header.kek_id, 7u);
  EXPECT_EQ(opened.header.domain_id, kDomain);
  EXPECT_EQ(opened.header.capsule_id, kCapsuleId);
  EXPECT_EQ(opened.body.open_token, "token");
  EXPECT_TRUE(opened.body.disable_read_logging);
  EXPECT_TRUE(opened.body.capsule_tags.empty());
  ASSERT_EQ(opened.body.columns.size(), 2u);
  EXPECT_EQ(opened.body.columns[0].name, "a");
  EXPECT_EQ(opened.body.columns[0].tags, std::vector<CapsuleTag>{tag("col")});
  EXPECT_TRUE(opened.body.columns[1].skip_classification);
  const auto rows = opened.body.cells.to_rows();
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_EQ(rows[0].size(), 2u);
  EXPECT_EQ(rows[0][0].data, bytes_of("hello"));
  const auto& spans = rows[0][0].span_tags;
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].tag, tag("x"));
  EXPECT_EQ(std::make_pair(spans[0].start, spans[0].end), std::make_pair(uint64_t{2}, uint64_t{5}));
  EXPECT_EQ(std::make_pair(spans[1].start, spans[1].end), std::make_pair(uint64_t{4}, uint64_t{4}));
  EXPECT_EQ(rows[1][0].data, bytes_of("hi"));
  ASSERT_EQ(opened.body.hooks.size(), 1u);
  EXPECT_EQ(opened.body.hooks[0].hook, "h");
  EXPECT_EQ(opened.body.hooks[0].version, "1.0.0");
  // The sealed capsule is left as it was.
  EXPECT_EQ(sealed.ciphertext, capsule.seal(test_key(), test_nonce()).value().ciphertext);
}

TEST(CapsuleTest, LargeBodiesRoundTrip) {
  // Cells around and above the sizes in which the body is decrypted, and
  // many small ones.
  std::vector<std::vector<DataElement>> rows;
  uint32_t seed = 1;
  auto cell = [&](size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(seed = seed * 1103515245 + 12345);
    return b;
  };
  for (size_t n : {0, 1, 65535, 65536, 65537, 300000}) rows.push_back({{cell(n), {}}});
  for (int i = 0; i < 5000; ++i)
    rows.push_back({{cell(i % 40), {}}, {cell(3), {{tag("t"), 0, 2}}}});
  auto rows_copy = rows;
  auto capsule = Capsule::create({}, 1, kDomain, kCapsuleId, {}, std::move(rows), {});
  auto sealed = capsule.seal(test_key(), test_nonce()).value();
  auto opened = sealed.unseal(test_key(), "", false).value();
  const auto opened_rows = opened.body.cells.to_rows();
  ASSERT_EQ(opened_rows.size(), rows_copy.size());
  for (size_t i = 0; i < rows_copy.size(); ++i) {
    ASSERT_EQ(opened_rows[i].size(), rows_copy[i].size());
    for (size_t k = 0; k < rows_copy[i].size(); ++k) {
      ASSERT_EQ(opened_rows[i][k].data, rows_copy[i][k].data) << i;
      ASSERT_EQ(opened_rows[i][k].span_tags.size(), rows_copy[i][k].span_tags.size()) << i;
    }
  }
  // Damage anywhere in a large body, or a wrong key, is a decryption failure
  // even where the damaged plaintext would still decode.
  for (size_t at :
       {size_t{12}, size_t{70000}, sealed.ciphertext.size() / 2, sealed.ciphertext.size() - 17}) {
    SealedCapsule damaged = with_byte_flipped(sealed, at, 0x40);
    auto r = damaged.unseal(test_key(), "", false);
    ASSERT_FALSE(r.has_value()) << at;
    EXPECT_EQ(r.error().kind(), CapsuleError::Kind::DecryptionError) << at;
  }
  EXPECT_EQ(sealed.unseal(test_key(9), "", false).error().kind(),
            CapsuleError::Kind::DecryptionError);
}

// A table of a few MiB: mostly small cells with span tags from a handful
// of tags, rows of different widths, and cells larger than a stretch, so
// that stretch bounds fall in the head, inside cells, inside rows and in
// rows that span several stretches.
Capsule random_large_capsule(uint32_t seed, int row_count = 25000, size_t large_cell = 600000) {
  std::mt19937 gen(seed);
  auto bytes = [&](size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(gen());
    return b;
  };
  const CapsuleTag tags[] = {tag("a"), tag("bb"), tag("ccc"), tag("dddd")};
  std::vector<std::vector<DataElement>> rows;
  for (int r = 0; r < row_count; ++r) {
    std::vector<DataElement> row;
    const size_t width = 1 + gen() % 4;
    // Cells larger than a stretch, one of them in a row after another.
    const bool large = r == 100 || r == 9000 || r == 9001 || r == 20000;
    for (size_t c = 0; c < width; ++c) {
      const size_t n = large && c == 0 ? large_cell + gen() % 1000 : gen() % 70;
      DataElement e{bytes(n), {}};
      for (size_t k = gen() % 3; k > 0 && n > 0; --k) {
        e.span_tags.push_back({tags[gen() % 4], gen() % n, gen() % (n + 1)});
      }
      row.push_back(std::move(e));
    }
    rows.push_back(std::move(row));
    if (rows.size() > 100 && gen() % 5000 == 0) rows.push_back({});
  }
  std::vector<Column> columns{{"a", {tag("col")}, false}, {"b", {}, true}};
  Capsule c = Capsule::create(Bytes(60, 0xEE), 7, kDomain, kCapsuleId, std::move(columns),
                              std::move(rows), {{"h", "1.0.0"}, {"g", "2"}});
  c.body.capsule_tags = {tag("capsule"), tag("x")};
  return c;
}

bool same_rows(const std::vector<std::vector<DataElement>>& a,
               const std::vector<std::vector<DataElement>>& b) {
  auto same_span = [](const SpanTag& x, const SpanTag& y) {
    return x.tag == y.tag && x.start == y.start && x.end == y.end;
  };
  auto same_element = [&](const DataElement& x, const DataElement& y) {
    return x.data == y.data && std::equal(x.span_tags.begin(), x.span_tags.end(),
                                          y.span_tags.begin(), y.span_tags.end(), same_span);
  };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](const auto& x, const auto& y) {
    return std::equal(x.begin(), x.end(), y.begin(), y.end(), same_element);
  });
}

TEST(CapsuleTest, StretchedSealAndOpenMatchOnePass) {
  for (uint32_t seed : {1u, 2u}) {
    const Capsule capsule = random_large_capsule(seed);
    ASSERT_GT(capsule.sealed_size(), uint64_t{4} << 20);
    const size_t room = seed == 1 ? 0 : 5;
    const SealedCapsule one_pass = capsule.seal(test_key(), test_nonce(), room).value();
    const auto rows = capsule.body.cells.to_rows();
    const auto expect_body = [&](const Capsule& opened, const std::string& what) {
      EXPECT_EQ(opened.body.capsule_tags, capsule.body.capsule_tags) << what;
      EXPECT_EQ(opened.body.hooks.size(), 2u) << what;
      EXPECT_TRUE(same_rows(opened.body.cells.to_rows(), rows)) << what;
    };
    for (size_t width : {2, 3, 4, 7}) {
      const std::string what = "seed " + std::to_string(seed) + ", width " + std::to_string(width);
      const Runner runner = thread_runner(width);
      const SealedCapsule sealed = capsule.seal(test_key(), test_nonce(), room, runner).value();
      ASSERT_TRUE(sealed.ciphertext == one_pass.ciphertext.to_bytes()) << what;
      if (room != 0) {
        // The bytes before the ciphertext are the room, as the one pass leaves it.
        EXPECT_EQ(sealed.ciphertext.buffer()->size(), one_pass.ciphertext.buffer()->size());
      }

      expect_body(one_pass.unseal(test_key(), "t", false, runner).value(), what);
      SealedCapsule own = one_pass;
      own.ciphertext = one_pass.ciphertext.to_bytes();
      ASSERT_TRUE(own.ciphertext.writable());
      expect_body(own.unseal_in_place(test_key(), "t", false, runner).value(), what + " in place");

      // Damage anywhere fails as on one pass, in place or not.
      const std::string failure = one_pass.unseal(test_key(2), "", false).error().to_string();
      for (size_t at :
           {size_t{3}, size_t{20}, one_pass.len() / 3, one_pass.len() - 20, one_pass.len() - 1}) {
        SealedCapsule damaged = with_byte_flipped(one_pass, at, 0x10);
        ASSERT_EQ(damaged.unseal(test_key(), "", false).error().to_string(), failure) << at;
        EXPECT_EQ(damaged.unseal(test_key(), "", false, runner).error().to_string(), failure)
            << what << ", byte " << at;
        EXPECT_EQ(damaged.unseal_in_place(test_key(), "", false, runner).error().to_string(),
                  failure)
            << what << ", byte " << at;
      }
      EXPECT_EQ(one_pass.unseal(test_key(2), "", false, runner).error().to_string(), failure);
    }
  }
}

// The rows of a table given as a source, as a caller that holds its rows
// elsewhere gives them; with `sized`, each row's size too, as that caller
// counts it.
class TableSource final : public RowSource {
 public:
  TableSource(const CellTable& table, bool sized) : table_(table) {
    if (!sized) return;
    // A row's encoding: a body of that row alone less an empty body (the
    // rows' heads of 0 and 1 are one byte each).
    const uint64_t empty = encoded_size(Capsule{}.body);
    for (size_t r = 0; r < table.rows(); ++r) {
      Capsule one;
      one.body.cells.append_rows(table, r, r + 1);
      sizes_.push_back(encoded_size(one.body) - empty);
    }
  }
  size_t rows() const override { return table_.rows(); }
  uint64_t cells() const override { return table_.cells(); }
  uint64_t data_bytes() const override { return table_.data_bytes(); }
  const TagList& tags() const override { return table_.tags(); }
  std::vector<std::pair<uint32_t, uint64_t>> span_tag_counts() const override { return {}; }
  void row(size_t r, SourceRow& out) const override {
    out.cells.clear();
    for (size_t i = table_.row_begin(r); i < table_.row_end(r); ++i) {
      out.cells.push_back({table_.data(i), table_.spans(i)});
    }
  }
  std::span<const uint64_t> row_sizes() const override { return sizes_; }

 private:
  const CellTable& table_;
  std::vector<uint64_t> sizes_;
};

// A body sealed from a source has the bytes of the body sealed from the
// table its rows make, in one pass and in stretches, whether the seal sizes
// the rows or the source says their sizes; the table made of a source is
// that table.
TEST(CapsuleTest, SealedFromASourceAsFromItsTable) {
  struct Case {
    const char* what;
    Capsule capsule;
  };
  Case cases[] = {{"small, with span tags", sample_capsule()},
                  {"large", random_large_capsule(5)}};
  for (Case& c : cases) {
    const CellTable& table = c.capsule.body.cells;
    const SealedCapsule expected = c.capsule.seal(test_key(), test_nonce()).value();
    EXPECT_TRUE(same_rows(table_of(TableSource(table, false)).to_rows(), table.to_rows()))
        << c.what;
    for (const bool sized : {false, true}) {
      auto source = std::make_shared<TableSource>(table, sized);
      for (size_t width : {1, 4}) {
        SCOPED_TRACE(std::string(c.what) + (sized ? ", sized" : "") + ", width " +
                     std::to_string(width));
        Capsule from_source =
            Capsule::create(Bytes(60, 0xEE), 7, kDomain, kCapsuleId, c.capsule.body.columns,
                            source, c.capsule.body.hooks);
        from_source.body.capsule_tags = c.capsule.body.capsule_tags;
        EXPECT_EQ(from_source.sealed_size(thread_runner(width)), expected.len());
        auto sealed =
            from_source.seal_consuming(test_key(), test_nonce(), 0, thread_runner(width));
        ASSERT_TRUE(sealed.has_value()) << sealed.error().to_string();
        EXPECT_TRUE(sealed->ciphertext == expected.ciphertext.to_bytes());
        EXPECT_EQ(from_source.body.source, nullptr);
      }
    }
  }
}

// unseal_into over one buffer reused from capsule to capsule, large ones
// before and after small ones, beside the ciphertext or in place (the
// ciphertext copied to the buffer's start): each body as unseal gives it,
// and each failure unseal's text, leaving no plaintext in the buffer.
TEST(CapsuleTest, UnsealIntoAReusedBufferGivesWhatUnsealGives) {
  const Capsule large = random_large_capsule(5);
  const SealedCapsule sealed[] = {large.seal(test_key(), test_nonce()).value(),
                                  sample_capsule().seal(test_key(), test_nonce(1)).value()};
  const std::string marker = "plaintext that must not stay";
  std::vector<std::vector<DataElement>> marked;
  for (int r = 0; r < 1000; ++r) marked.push_back({{bytes_of(marker), {}}});
  const SealedCapsule marked_sealed =
      Capsule::create(Bytes(60, 0xEE), 7, kDomain, kCapsuleId, {{"a", {}, false}}, marked, {})
          .seal(test_key(), test_nonce(2))
          .value();
  const SealedCapsule damaged =
      with_byte_flipped(marked_sealed, marked_sealed.ciphertext.size() - 1, 0x01);
  const std::string failure = damaged.unseal(test_key(), "", false).error().to_string();
  for (const Runner& runner : {Runner{}, thread_runner(4)}) {
    for (const bool in_place : {false, true}) {
      const std::string what =
          "width " + std::to_string(runner.width) + (in_place ? ", in place" : "");
      auto buffer = std::make_shared<Bytes>();
      auto open = [&](const SealedCapsule& c) {
        std::span<const uint8_t> ciphertext = c.ciphertext.span();
        if (in_place) {
          if (buffer->size() < ciphertext.size()) buffer->resize(ciphertext.size());
          std::copy(ciphertext.begin(), ciphertext.end(), buffer->begin());
          ciphertext = std::span<const uint8_t>(buffer->data(), ciphertext.size());
        }
        return unseal_into(ciphertext, test_key(), buffer, runner);
      };
      for (int round = 0; round < 2; ++round) {
        for (const SealedCapsule& c : sealed) {
          const Capsule want = c.unseal(test_key(), "", false).value();
          auto body = open(c);
          ASSERT_TRUE(body) << what;
          EXPECT_EQ(body->capsule_tags, want.body.capsule_tags) << what;
          EXPECT_EQ(body->columns.size(), want.body.columns.size()) << what;
          EXPECT_TRUE(same_rows(body->cells.to_rows(), want.body.cells.to_rows())) << what;
        }
      }
      ASSERT_TRUE(open(marked_sealed)) << what;
      auto refused = open(damaged);
      ASSERT_FALSE(refused) << what;
      EXPECT_EQ(refused.error().to_string(), failure) << what;
      const std::string left(buffer->begin(), buffer->end());
      // What the authentic capsule left is overwritten by the refused one's
      // attempt, which is wiped.
      EXPECT_EQ(left.find(marker), std::string::npos) << what;
    }
  }
}

// decrypt_filled reads a ciphertext piece by piece as it decrypts it: into a
// fresh buffer or one reused (larger or smaller), on one thread and in
// stretches, it gives decrypt_into's body; a damaged ciphertext fails with
// decrypt_into's text, and a read that fails ends it with the failure of
// the piece nearest the start; either way no plaintext stays behind.
TEST(CapsuleTest, DecryptFilledGivesWhatDecryptIntoGives) {
  const std::string marker = "plaintext that must not stay";
  std::vector<std::vector<DataElement>> marked;
  for (int r = 0; r < 60000; ++r) marked.push_back({{bytes_of(marker), {}}});
  const SealedCapsule marked_sealed =
      Capsule::create(Bytes(60, 0xEE), 7, kDomain, kCapsuleId, {{"a", {}, false}}, marked, {})
          .seal(test_key(), test_nonce(2))
          .value();
  const SealedCapsule sealed[] = {random_large_capsule(5).seal(test_key(), test_nonce()).value(),
                                  sample_capsule().seal(test_key(), test_nonce(1)).value(),
                                  marked_sealed};
  ASSERT_GT(marked_sealed.ciphertext.size(), size_t{1} << 20);
  const SealedCapsule damaged[] = {
      with_byte_flipped(marked_sealed, marked_sealed.ciphertext.size() / 2, 0x01),
      with_byte_flipped(marked_sealed, marked_sealed.ciphertext.size() - 1, 0x01)};
  const uint64_t size = marked_sealed.ciphertext.size();
  // Where reads fail: the nonce, one piece, two pieces (the earlier one is
  // named), the tag.
  const std::vector<std::vector<uint64_t>> failing = {
      {5}, {size / 2}, {size - size / 5, size / 3}, {size - 1}};
  auto from = [](const SealedCapsule& c, std::vector<uint64_t> fail_at = {}) -> SealedFill {
    return [&c, fail_at](uint8_t* to, uint64_t lo, uint64_t hi) -> CapsuleResult<void> {
      EXPECT_LE(lo, hi);
      EXPECT_LE(hi, c.ciphertext.size());
      for (const uint64_t at : fail_at) {
        if (lo <= at && at < hi) {
          return tl::make_unexpected(
              CapsuleError(CapsuleError::Kind::FileIOError, "read at " + std::to_string(at)));
        }
      }
      std::memcpy(to, c.ciphertext.span().data() + lo, hi - lo);
      return {};
    };
  };
  auto body_of = [](const PlainBody& b) { return Bytes(b.bytes.begin(), b.bytes.end()); };
  for (const Runner& runner : {Runner{}, thread_runner(4)}) {
    const std::string width = "width " + std::to_string(runner.width);
    for (const size_t held : {size_t{0}, size_t{100}, size_t{64} << 20}) {
      const std::string what = width + ", held " + std::to_string(held);
      auto buffer = std::make_shared<Bytes>(held, 0x55);
      for (const SealedCapsule& c : sealed) {
        const auto want = decrypt_into(c.ciphertext.span(), test_key(), std::make_shared<Bytes>());
        ASSERT_TRUE(want) << what;
        auto got = decrypt_filled(c.ciphertext.size(), from(c), test_key(), buffer, runner);
        ASSERT_TRUE(got) << what << ": " << got.error().to_string();
        EXPECT_EQ(body_of(*got), body_of(*want)) << what;
      }
      for (const SealedCapsule& c : damaged) {
        const auto want = decrypt_into(c.ciphertext.span(), test_key(), std::make_shared<Bytes>());
        ASSERT_FALSE(want);
        ASSERT_TRUE(decrypt_filled(size, from(marked_sealed), test_key(), buffer, runner));
        auto got = decrypt_filled(size, from(c), test_key(), buffer, runner);
        ASSERT_FALSE(got) << what;
        EXPECT_EQ(got.error().to_string(), want.error().to_string()) << what;
        EXPECT_EQ(std::string(buffer->begin(), buffer->end()).find(marker), std::string::npos)
            << what;
      }
      for (const auto& fail_at : failing) {
        ASSERT_TRUE(decrypt_filled(size, from(marked_sealed), test_key(), buffer, runner));
        auto got = decrypt_filled(size, from(marked_sealed, fail_at), test_key(), buffer, runner);
        ASSERT_FALSE(got) << what;
        EXPECT_EQ(got.error().kind(), CapsuleError::Kind::FileIOError) << what;
        EXPECT_EQ(got.error().to_string(),
                  CapsuleError(CapsuleError::Kind::FileIOError,
                               "read at " + std::to_string(
                                                *std::min_element(fail_at.begin(), fail_at.end())))
                      .to_string())
            << what;
        EXPECT_EQ(std::string(buffer->begin(), buffer->end()).find(marker), std::string::npos)
            << what;
      }
    }
  }
}

// A consuming seal hands back the memory of the rows it has encoded while
// it encodes the rest: a row handed back too early would be sealed as
// zeros. Its bytes are those of the plain seal, in one pass (width 1) and
// in stretches, on tables whose arrays span many blocks and with rows of
// several blocks, one after another (the row after such a row is the next
// to encode when its memory may go back); afterwards, also when it fails,
// the capsule holds no cells and keeps the rest.
TEST(CapsuleTest, ConsumingSealGivesTheBytesOfSeal) {
  for (uint32_t seed : {3u, 4u}) {
    const Capsule capsule = random_large_capsule(seed, 150000, size_t{5} << 20);
    const size_t room = seed == 3 ? 0 : 5;
    const SealedCapsule want = capsule.seal(test_key(), test_nonce(), room).value();
    for (size_t width : {1, 2, 4, 7}) {
      const std::string what = "seed " + std::to_string(seed) + ", width " + std::to_string(width);
      Capsule consumed = capsule;
      const SealedCapsule got =
          consumed.seal_consuming(test_key(), test_nonce(), room, thread_runner(width)).value();
      ASSERT_TRUE(got.ciphertext == want.ciphertext.to_bytes()) << what;
      EXPECT_EQ(got.ciphertext.buffer()->size(), want.ciphertext.buffer()->size()) << what;
      EXPECT_EQ(consumed.body.cells.cells(), 0u) << what;
      EXPECT_EQ(consumed.body.columns.size(), 2u) << what;
      EXPECT_EQ(consumed.body.hooks.size(), 2u) << what;
      EXPECT_EQ(consumed.header.capsule_id, kCapsuleId) << what;
      if (room != 0) continue;
      // Into the caller's memory: the same bytes, where they were asked
      // for, viewed there, and not a byte beside them written.
      Bytes memory(want.len() + 2, 0xA5);
      Capsule into_memory = capsule;
      const SealedCapsule placed =
          into_memory
              .seal_consuming(test_key(), test_nonce(), 0, thread_runner(width), Compression::None,
                              std::span(memory.data() + 1, want.len()))
              .value();
      EXPECT_EQ(placed.ciphertext.data(), memory.data() + 1) << what;
      EXPECT_TRUE(Bytes(memory.begin() + 1, memory.end() - 1) == want.ciphertext.to_bytes())
          << what;
      EXPECT_EQ(memory.front(), 0xA5) << what;
      EXPECT_EQ(memory.back(), 0xA5) << what;
    }
  }
  // Memory of another length than the ciphertext's, or a seal whose length
  // is known only afterwards, is refused.
  Bytes memory(sample_capsule().sealed_size() + 1);
  for (const auto& [length, compression] : {std::pair{memory.size() - 2, Compression::None},
                                            {memory.size(), Compression::None},
                                            {memory.size() - 1, Compression::Zstd}}) {
    Capsule c = sample_capsule();
    auto refused = c.seal_consuming(test_key(), test_nonce(), 0, {}, compression,
                                    std::span(memory.data(), length));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), CapsuleError::Kind::CBOREncodeError);
  }
  // A small capsule's buffer is its own, of its size (many may be held).
  const SealedCapsule small = sample_capsule().seal(test_key(), test_nonce()).value();
  EXPECT_EQ(small.ciphertext.buffer()->capacity(), small.len());
  Capsule consumed = sample_capsule();
  EXPECT_EQ(consumed.seal_consuming(Bytes(5), test_nonce()).error().to_string(),
            sample_capsule().seal(Bytes(5), test_nonce()).error().to_string());
  EXPECT_EQ(consumed.body.cells.cells(), 0u);
}

// The buffers kept between capsules: the free ones never hold more than
// kKeptBuffers together, and a buffer given back lets smaller free ones go
// where that makes room for it. A buffer taken again comes with what it
// held; a new one is empty.
TEST(CapsuleTest, KeptBuffersPreferTheLargerWithinTheirBound) {
  // What other tests gave back is taken out of the way first, and given
  // back at the end.
  std::vector<std::shared_ptr<Bytes>> earlier;
  for (int i = 0; i < 64; ++i) earlier.push_back(kept_buffer(0));
  const size_t full = size_t{15} << 20, short_one = size_t{13} << 19;  // 15 and 6.5 MiB
  auto take = [&](size_t size, uint8_t mark) {
    std::shared_ptr<Bytes> b = kept_buffer(size);
    b->assign(b->capacity(), mark);
    return b;
  };
  auto a = take(full, 'a'), b = take(full, 'b'), d = take(full, 'd'), c = take(short_one, 'c');
  // Three full buffers fit, not three and the short one.
  ASSERT_LE(3 * a->capacity(), kKeptBuffers);
  ASSERT_GT(3 * a->capacity() + c->capacity(), kKeptBuffers);
  for (auto* given : {&c, &a, &b, &d}) given->reset();

  std::multiset<uint8_t> marks;
  std::vector<std::shared_ptr<Bytes>> again;
  for (int i = 0; i < 4; ++i) {
    again.push_back(kept_buffer(full));
    marks.insert(again.back()->empty() ? uint8_t{0} : again.back()->front());
  }
  EXPECT_EQ(marks, (std::multiset<uint8_t>{0, 'a', 'b', 'd'}));
  for (const auto& kept : again) {
    if (!kept->empty()) {
      EXPECT_EQ(kept->size(), kept->capacity());
    }
  }

  // Four full buffers given back: three are kept.
  again.back()->assign(again.back()->capacity(), 'e');
  again.clear();
  marks.clear();
  for (int i = 0; i < 4; ++i) {
    again.push_back(kept_buffer(full));
    marks.insert(again.back()->empty() ? uint8_t{0} : again.back()->front());
  }
  EXPECT_EQ(marks.count(0), 1u);
  again.clear();
  earlier.clear();
}

// The process's resident size in KiB: the peak ("VmHWM") or the current one.
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// What a consuming seal is for: the table and its sealed form are not held
// whole at once. Measured as the growth of the process's peak resident size
// over the seal, in one pass and in stretches run one after another on the
// calling thread (so that the figure does not depend on scheduling); the
// plain seal holds both, for contrast.
TEST(CapsuleTest, ConsumingSealHoldsTheTableAndItsSealedFormNotAtOnce) {
  if (!std::ofstream("/proc/self/clear_refs").good()) {
    GTEST_SKIP() << "the peak resident size cannot be reset here";
  }
  const Runner in_turn = testing::in_turn_runner(4);
  struct Case {
    const char* what;
    bool consuming;
    const Runner& runner;
  };
  const Runner one_pass;
  for (const Case& c :
       {Case{"consuming, one pass", true, one_pass}, Case{"consuming, stretches", true, in_turn},
        Case{"plain, one pass", false, one_pass}}) {
    // 480,000 cells of 100 bytes with a span tag each: about 70 MB, its
    // sealed form larger than the kept buffers (each seal takes fresh pages).
    CellTable table;
    constexpr size_t kRows = 120000, kWidth = 4, kCell = 100;
    table.reserve(kRows, kRows * kWidth, kRows * kWidth * kCell, kRows * kWidth);
    Bytes data(kCell);
    for (size_t r = 0; r < kRows; ++r) {
      table.begin_row();
      for (size_t k = 0; k < kWidth; ++k) {
        for (size_t i = 0; i < kCell; ++i) data[i] = static_cast<uint8_t>(r * 7 + k + i);
        table.add_cell(data);
        table.add_span(tag("pii"), 0, kCell / 2);
      }
    }
    Capsule capsule = Capsule::create({}, 1, kDomain, kCapsuleId, {}, std::move(table), {});
    // Free memory that earlier tests left resident would hide the growth.
    base::release_free_pages();
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_kib("VmRSS");
    auto sealed = c.consuming ? capsule.seal_consuming(test_key(), test_nonce(), 0, c.runner)
                              : capsule.seal(test_key(), test_nonce(), 0, c.runner);
    const long growth = status_kib("VmHWM") - before;
    ASSERT_TRUE(sealed.has_value()) << c.what;
    ASSERT_GT(sealed->len(), kKeptBuffers);
    const long sealed_kib = static_cast<long>(sealed->len() / 1024);
    if (c.consuming) {
      EXPECT_LT(growth, sealed_kib / 2) << c.what << ": sealed " << sealed_kib << " KiB";
    } else {
      EXPECT_GT(growth, sealed_kib * 3 / 4) << c.what << ": sealed " << sealed_kib << " KiB";
    }
  }
}

TEST(CapsuleTest, NoncesMakeCiphertextsDiffer) {
  auto capsule = sample_capsule();
  auto a = capsule.seal(test_key(), test_nonce(0)).value();
  auto b = capsule.seal(test_key(), test_nonce(0)).value();
  auto c = capsule.seal(test_key(), test_nonce(1)).value();
  EXPECT_EQ(a.ciphertext, b.ciphertext);
  EXPECT_NE(a.ciphertext, c.ciphertext);
  EXPECT_EQ(a.len(), c.len());
}

TEST(CapsuleTest, KeyLengthIsChecked) {
  auto capsule = sample_capsule();
  for (size_t len : {0, 16, 31, 33}) {
    auto sealed = capsule.seal(Bytes(len, 1), test_nonce());
    ASSERT_FALSE(sealed.has_value());
    EXPECT_EQ(sealed.error().kind(), CapsuleError::Kind::EncryptionError);
    EXPECT_EQ(sealed.error().to_string(),
              "failed to encrypt data: Invalid key length for AES-256 GCM");
  }
  auto sealed = capsule.seal(test_key(), test_nonce()).value();
  auto opened = sealed.unseal(Bytes(31, 1), "", false);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), CapsuleError::Kind::DecryptionError);
  EXPECT_EQ(opened.error().message(), "Invalid key length for AES-256 GCM");
}

TEST(CapsuleTest, AnyDamageFailsToUnseal) {
  auto sealed = sample_capsule().seal(test_key(), test_nonce()).value();
  const std::string cipher_text = sealed.unseal(test_key(2), "", false).error().message();
  EXPECT_FALSE(cipher_text.empty());
  // One flipped bit in every byte: nonce, body and tag alike.
  for (size_t i = 0; i < sealed.ciphertext.size(); ++i) {
    SealedCapsule damaged = with_byte_flipped(sealed, i, static_cast<uint8_t>(1u << (i % 8)));
    auto r = damaged.unseal(test_key(), "", false);
    ASSERT_FALSE(r.has_value()) << i;
    EXPECT_EQ(r.error().kind(), CapsuleError::Kind::DecryptionError) << i;
    EXPECT_EQ(r.error().message(), cipher_text) << i;
  }
  // Too short to hold a nonce, or a nonce and a tag.
  for (size_t len : {0, 11, 12, 27}) {
    SealedCapsule shortened = sealed;
    shortened.ciphertext = Bytes(sealed.ciphertext.begin(), sealed.ciphertext.begin() + len);
    auto r = shortened.unseal(test_key(), "", false);
    ASSERT_FALSE(r.has_value()) << len;
    EXPECT_EQ(r.error().to_string(), "failed to decrypt data: " + cipher_text) << len;
  }
}

// Counter mode decrypts before the tag is checked: a body whose tag does not
// hold is wiped where it was decrypted, which in place is the bundle's own
// buffer (it outlives the failed open). In one pass and in stretches.
TEST(CapsuleTest, AFailedOpenInPlaceLeavesNoPlaintextBehind) {
  const std::string marker = "plaintext that must not stay";
  for (size_t cells : {size_t{1}, size_t{40000}}) {
    std::vector<std::vector<DataElement>> rows;
    for (size_t r = 0; r < cells; ++r) rows.push_back({{bytes_of(marker), {}}});
    const SealedCapsule sealed =
        Capsule::create(Bytes(60, 0xEE), 7, kDomain, kCapsuleId, {{"a", {}, false}}, rows, {})
            .seal(test_key(), test_nonce())
            .value();
    for (const Runner& runner : {Runner{}, thread_runner(4)}) {
      const std::string what =
          std::to_string(cells) + " cells, width " + std::to_string(runner.width);
      // The last byte is the tag's.
      SealedCapsule damaged = with_byte_flipped(sealed, sealed.ciphertext.size() - 1, 0x01);
      ASSERT_TRUE(damaged.ciphertext.writable());
      auto opened = damaged.unseal_in_place(test_key(), "", false, runner);
      ASSERT_FALSE(opened) << what;
      EXPECT_EQ(opened.error().kind(), CapsuleError::Kind::DecryptionError) << what;
      const std::string left(damaged.ciphertext.begin(), damaged.ciphertext.end());
      EXPECT_EQ(left.find(marker), std::string::npos) << what;
    }
  }
}

// Sealing and unsealing reuse their scratch (the cipher context) from
// capsule to capsule on a thread: whatever the previous call
// left behind, a key, a failed tag check halfway, a decoding failure, must
// not reach the next one. Two threads do the same at once.
TEST(CapsuleTest, ScratchReuseCarriesNothingFromCapsuleToCapsule) {
  auto body_with = [](size_t cells, size_t size, uint8_t fill) {
    std::vector<std::vector<DataElement>> rows(cells);
    for (auto& row : rows) row.push_back(DataElement{Bytes(size, fill), {}});
    return Capsule::create(Bytes(60, 0xEE), 7, kDomain, kCapsuleId, {{"a", {}, false}},
                           std::move(rows), {});
  };
  auto run = [&](uint8_t seed) {
    for (int round = 0; round < 3; ++round) {
      // Many small cells, and one large one.
      for (auto [cells, size] : {std::pair<size_t, size_t>{50, 7}, {1, 300000}}) {
        const uint8_t fill = static_cast<uint8_t>(seed + round);
        const Capsule original = body_with(cells, size, fill);
        const auto sealed = original.seal(test_key(seed), test_nonce(fill)).value();
        // Failures first: wrong key, a damaged tag, an authentic non-body.
        EXPECT_FALSE(sealed.unseal(test_key(seed + 1), "", false).has_value());
        EXPECT_FALSE(with_byte_flipped(sealed, sealed.len() - 1, 1)
                         .unseal(test_key(seed), "", false)
                         .has_value());
        SealedCapsule no_body;
        no_body.ciphertext =
            encrypt_aes_gcm_256(test_key(seed), test_nonce(), hex("61 61")).value();
        EXPECT_FALSE(no_body.unseal(test_key(seed), "", false).has_value());

        const auto opened = sealed.unseal(test_key(seed), "", false);
        if (!opened) {
          ADD_FAILURE() << opened.error().to_string();
          return;
        }
        EXPECT_TRUE(encode(opened->body) == encode(original.body));
        // A second seal on the same thread is as fresh as the first.
        EXPECT_TRUE(original.seal(test_key(seed), test_nonce(fill)).value().ciphertext ==
                    sealed.ciphertext);
      }
    }
  };
  std::thread other(run, 40);
  run(3);
  other.join();
}

TEST(CapsuleTest, AuthenticPlaintextThatIsNoBodyFailsToDecode) {
  struct Case {
    Bytes plaintext;
    std::string error;
  };
  const Case cases[] = {
      {hex("61 61"), R"x(Semantic(Some(0), "invalid type: string, expected array"))x"},
      {hex("83 80 80 80"),
       R"x(Semantic(None, "invalid length 3, expected tuple struct Inner with 4 elements"))x"},
      {hex("85 80 80 80 80 80"),
       R"x(Semantic(None, "invalid length 5, expected tuple struct Inner with 4 elements"))x"},
  };
  for (const auto& c : cases) {
    SealedCapsule sealed;
    sealed.ciphertext = encrypt_aes_gcm_256(test_key(), test_nonce(), c.plaintext).value();
    auto r = sealed.unseal(test_key(), "", false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CapsuleError::Kind::CBORDecodeError);
    EXPECT_EQ(r.error().to_string(), "failed to decode CBOR: " + c.error);
  }
  // Bytes after the body are ignored.
  SealedCapsule sealed;
  sealed.ciphertext =
      encrypt_aes_gcm_256(test_key(), test_nonce(), hex("84 80 80 80 80 FF 00")).value();
  EXPECT_TRUE(sealed.unseal(test_key(), "", false).has_value());
}

// A thread runner that counts its calls (a decoding that never calls it
// took the one-pass road); its ordered runs go to the session's pool, as
// the session's runners do.
struct CountingRunner {
  std::shared_ptr<std::atomic<size_t>> calls = std::make_shared<std::atomic<size_t>>(0);
  Runner runner(size_t width) const {
    Runner r = thread_runner(width);
    r.run = [calls = calls, run = r.run](size_t n, const std::function<void(size_t)>& body) {
      ++*calls;
      run(n, body);
    };
    r.in_order = [calls = calls](size_t n, const OrderedSteps& steps) {
      ++*calls;
      return session::run_in_order(n, steps);
    };
    return r;
  }
};

// A seal after size_for_seal gives the bytes of a seal without it: sized
// ahead and sealed after a move (as a write hands its capsule on), the
// rows are sized once; sized and then given one more row, the seal sizes
// the rows it has.
TEST(CapsuleTest, SizedAheadSealsAsNotSized) {
  const Capsule capsule = random_large_capsule(5, 40000, size_t{3} << 20);
  enum class After { Nothing, Moved, RowAdded };
  for (size_t width : {1, 4}) {
    for (After after : {After::Nothing, After::Moved, After::RowAdded}) {
      const std::string what = "width " + std::to_string(width) + ", case " +
                               std::to_string(static_cast<int>(after));
      CountingRunner sizing_calls, sealing_calls, plain_calls;
      Capsule sized = capsule;
      const uint64_t size = sized.size_for_seal(sizing_calls.runner(width));
      EXPECT_EQ(size, capsule.sealed_size(thread_runner(width))) << what;
      if (after == After::Moved) sized = Capsule(std::move(sized));
      Capsule plain = capsule;
      if (after == After::RowAdded) {
        for (Capsule* c : {&sized, &plain}) {
          c->body.cells.begin_row();
          c->body.cells.add_cell(bytes_of("one more row"));
        }
      }
      const SealedCapsule want =
          plain.seal_consuming(test_key(), test_nonce(), 3, plain_calls.runner(width)).value();
      const SealedCapsule got =
          sized.seal_consuming(test_key(), test_nonce(), 3, sealing_calls.runner(width)).value();
      ASSERT_TRUE(got.ciphertext == want.ciphertext.to_bytes()) << what;
      if (after != After::RowAdded) {
        EXPECT_EQ(got.len(), size) << what;
        // Sizing ahead and sealing run the rows through the runner as often
        // as one seal does.
        EXPECT_EQ(*sizing_calls.calls + *sealing_calls.calls, *plain_calls.calls) << what;
      }
    }
  }
}

// The encoding of a body of about `cells` cells over ragged rows: cells of
// 0..80 bytes, 0..3 span tags from a pool of tags whose later members first
// appear late in the body, hooks after the rows.
Bytes large_body(size_t cells, uint32_t seed) {
  std::mt19937 rng(seed);
  CapsuleBody body;
  body.capsule_tags = {tag("capsule")};
  body.columns = {{"a", {}, false}, {"b", {tag("col")}, false}};
  body.hooks = {{"h", "1.0.0"}};
  std::vector<CapsuleTag> pool;
  for (int i = 0; i < 40; ++i) {
    pool.push_back(CapsuleTag{
        "n" + std::to_string(i % 7), TagType::String, std::to_string(i), "s", {1, 0, 0}});
  }
  CellTable& t = body.cells;
  for (size_t done = 0; done < cells;) {
    t.begin_row();
    const size_t width = rng() % 9;
    for (size_t c = 0; c < width; ++c, ++done) {
      Bytes data(rng() % 81, static_cast<uint8_t>(rng()));
      t.add_cell(data);
      // Tag i is in use once the body is i/40 written.
      const size_t known = std::min(pool.size(), 1 + pool.size() * done / cells);
      for (size_t k = rng() % 4; k > 0; --k) t.add_span(pool[rng() % known], rng() % 9, rng() % 90);
    }
  }
  return encode(body);
}

// What the two roads must agree on: the failure text, or the body with its
// table's tag order and views.
std::string outcome(const CapsuleResult<CapsuleBody>& r) {
  if (!r) return "error: " + r.error().to_string();
  const auto text = [](std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); };
  std::string out = text(encode(*r));
  for (uint32_t id = 0; id < r->cells.tags().size(); ++id)
    out += "|" + text(r->cells.tags().encoded(id));
  for (size_t c = 0; c < r->cells.cells(); ++c) {
    const auto at = r->cells.shared_offset(c);
    out += at ? "@" + std::to_string(*at) : "#";
  }
  return out;
}

// Where two outcomes first differ, with what follows there ("" when equal):
// outcomes run to megabytes, too long to print whole.
std::string difference(const std::string& got, const std::string& want) {
  if (got == want) return "";
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return "at " + std::to_string(i) + ": " + base::debug_str(got.substr(i, 60)) + " against " +
         base::debug_str(want.substr(i, 60));
}

CapsuleResult<CapsuleBody> decode_body(const Bytes& bytes, const Runner& runner) {
  CborReader r(std::make_shared<const Bytes>(bytes));
  CapsuleBody body;
  if (auto read = read_record(r, body, runner); !read) {
    return tl::make_unexpected(
        CapsuleError(CapsuleError::Kind::CBORDecodeError, read.error().to_string()));
  }
  return body;
}

// A large body with every third of its span tags' source texts ("s", 61 73)
// written with a longer head of the same length (78 01 73): one tag in two
// byte forms.
Bytes large_body_of_two_tag_forms() {
  const Bytes bytes = large_body(40000, 4);
  Bytes out;
  out.reserve(bytes.size() + bytes.size() / 16);
  size_t seen = 0;
  for (size_t at = 0; at < bytes.size(); ++at) {
    if (at + 1 < bytes.size() && bytes[at] == 0x61 && bytes[at + 1] == 0x73 && ++seen % 3 == 0) {
      out.insert(out.end(), {0x78, 0x01, 0x73});
      ++at;
      continue;
    }
    out.push_back(bytes[at]);
  }
  return out;
}

// A large body decoded in chunks on several threads gives the one-pass
// reader's body: cells (views of the same buffer), spans, tag ids in order
// of first appearance, and the fields after the rows, also when a tag comes
// in two byte forms (whichever part meets which form first). Unsealing
// takes the same road and gives the same capsule.
TEST(CapsuleTest, LargeBodiesDecodedInChunksEqualOnePass) {
  const Bytes bodies[] = {large_body(40000, 1), large_body(40000, 2), large_body(40000, 3),
                          large_body_of_two_tag_forms()};
  // Each longer head adds a byte.
  ASSERT_GT(bodies[3].size(), large_body(40000, 4).size() + 1000);
  for (const Bytes& bytes : bodies) {
    ASSERT_GE(bytes.size(), kParallelBodyMin);
    const std::string want = outcome(decode_body(bytes, Runner{}));
    ASSERT_EQ(want.rfind("error", 0), std::string::npos) << want.substr(0, 200);
    for (size_t width : {2, 3, 8}) {
      CountingRunner counting;
      EXPECT_EQ(difference(outcome(decode_body(bytes, counting.runner(width))), want), "")
          << "width " << width;
      EXPECT_GT(counting.calls->load(), 0u) << "width " << width;
    }
  }
  const Bytes bytes = large_body(30000, 9);
  SealedCapsule sealed;
  sealed.ciphertext = encrypt_aes_gcm_256(test_key(), test_nonce(), bytes).value();
  CountingRunner counting;
  auto one = sealed.unseal(test_key(), "t", false);
  auto chunked = sealed.unseal(test_key(), "t", false, counting.runner(4));
  ASSERT_TRUE(one && chunked);
  EXPECT_GT(counting.calls->load(), 0u);
  EXPECT_EQ(difference(outcome(std::move(chunked->body)), outcome(std::move(one->body))), "");
}

// 7,000 rows of 10 cells, each cell with a span tag of its own: more
// distinct tags than parts decoded side by side share.
CapsuleBody distinct_tags_body() {
  CapsuleBody body;
  for (size_t r = 0; r < 7000; ++r) {
    body.cells.begin_row();
    for (size_t c = 0; c < 10; ++c) {
      body.cells.add_cell(bytes_of("cell"));
      body.cells.add_span(tag(std::to_string(r * 10 + c)), 0, 1);
    }
  }
  return body;
}

// Bodies whose rows cannot be cut where a search for rows guesses read as
// in one pass: cells that hold encoded rows (a guess inside them finds
// rows that are not the body's), a rows list that declares one row fewer
// or more than it holds; and a body of more distinct tags than its parts
// share while decoded.
TEST(CapsuleTest, LargeBodiesThatMisleadACutReadAsInOnePass) {
  const Bytes inner = large_body(20000, 5);
  CapsuleBody nested;
  nested.hooks = {{"h", "1.0.0"}};
  std::mt19937 rng(6);
  for (size_t at = 0; at < inner.size();) {
    nested.cells.begin_row();
    for (int c = 0; c < 3 && at < inner.size(); ++c) {
      const size_t n = std::min<size_t>(inner.size() - at, 100 + rng() % 500);
      nested.cells.add_cell(std::span<const uint8_t>(inner.data() + at, n));
      nested.cells.add_span(tag("t" + std::to_string(rng() % 3)), 0, 1);
      at += n;
    }
  }
  Bytes miscounted = large_body(30000, 7);
  {
    // The rows list's head follows the body's head and its two lists, as in
    // a body with no rows and no hooks ("80 80" at its end); it is 99 hi lo.
    CapsuleBody heads;
    heads.capsule_tags = {tag("capsule")};
    heads.columns = {{"a", {}, false}, {"b", {tag("col")}, false}};
    const size_t at = encode(heads).size() - 2;
    ASSERT_EQ(miscounted[at], 0x99);
    const uint16_t rows = static_cast<uint16_t>(miscounted[at + 1] << 8 | miscounted[at + 2]);
    ASSERT_GT(rows, 256);
    miscounted[at + 2] = static_cast<uint8_t>(rows - 1);
    Bytes more = miscounted;
    more[at + 2] = static_cast<uint8_t>(rows + 1);
    more.shrink_to_fit();
    for (size_t width : {2, 5}) {
      EXPECT_EQ(difference(outcome(decode_body(more, CountingRunner{}.runner(width))),
                           outcome(decode_body(more, Runner{}))),
                "")
          << "one row more, width " << width;
    }
  }
  // More distinct tags than the parts decoded side by side share: the list
  // is read another way.
  const CapsuleBody distinct = distinct_tags_body();
  const struct {
    const char* what;
    Bytes bytes;
  } cases[] = {{"cells of encoded rows", encode(nested)},
               {"one row fewer", miscounted},
               {"70,000 distinct tags", encode(distinct)}};
  for (const auto& c : cases) {
    ASSERT_GE(c.bytes.size(), kParallelBodyMin) << c.what;
    const std::string want = outcome(decode_body(c.bytes, Runner{}));
    for (size_t width : {2, 4, 7}) {
      EXPECT_EQ(difference(outcome(decode_body(c.bytes, CountingRunner{}.runner(width))), want), "")
          << c.what << ", width " << width;
    }
  }
}

// Damaged bodies (which only a writer holding the key can produce) fail in
// chunks exactly as in one pass, with the first failure in order, its
// message and offsets, and never read past the body: cut short, a row or
// cell head made indefinite, reserved, or of a huge count or length, a cell
// that is not a record, a tag in front of an item (not plain: the one-pass
// reader reads it).
TEST(CapsuleTest, DamagedLargeBodiesFailInChunksAsInOnePass) {
  const Bytes good = large_body(30000, 4);
  struct Damage {
    const char* what;
    Bytes bytes;  // written at the place (or, when empty, the body cut there)
  };
  const Damage damages[] = {
      {"cut short", {}},
      {"indefinite array", hex("9F")},
      {"reserved head", hex("1C")},
      {"break", hex("FF")},
      {"huge array count", hex("9B FF FF FF FF FF FF FF FF")},
      {"huge byte string", hex("5B 7F FF FF FF FF FF FF FF")},
      {"text for a record", hex("63 61 62 63")},
      {"a tag in front", hex("C1")},
  };
  size_t failed = 0, read = 0;
  for (const Damage& d : damages) {
    // Places spread over the rows, each in a different chunk; some land on
    // a head, some in a cell's bytes.
    for (size_t i = 1; i <= 12; ++i) {
      Bytes bytes = good;
      const size_t at = good.size() * i / 13 + i;
      if (d.bytes.empty()) {
        bytes.resize(at);
      } else {
        std::copy(d.bytes.begin(), d.bytes.end(), bytes.begin() + at);
      }
      // Exactly sized, so that a read past the end is a read past the
      // allocation (seen by the sanitizers).
      bytes.shrink_to_fit();
      const std::string want = outcome(decode_body(bytes, Runner{}));
      for (size_t width : {2, 5}) {
        CountingRunner counting;
        EXPECT_EQ(difference(outcome(decode_body(bytes, counting.runner(width))), want), "")
            << d.what << " at " << at << " width " << width;
      }
      (want.rfind("error", 0) == 0 ? failed : read)++;
    }
  }
  EXPECT_GT(failed, 0u);
}

// A body's rows taken run by run through RowRuns (cut and decoded where the
// scan can, `cut`; else decoded in one pass), each run into one reused
// table, joined: the body's cells, or the failure met.
CapsuleResult<CapsuleBody> decode_in_runs(const Bytes& bytes, size_t run, bool cut) {
  auto owner = std::make_shared<Bytes>(bytes);
  const auto failed = [](std::string what) {
    return tl::make_unexpected(CapsuleError(CapsuleError::Kind::CBORDecodeError, std::move(what)));
  };
  auto rows = RowRuns::start(PlainBody{owner, std::span<uint8_t>(owner->data(), owner->size())});
  if (!rows) return failed(rows.error().to_string());
  CapsuleBody body;
  body.cells = CellTable(owner);
  CellTable table(owner);
  for (size_t k = 0;; ++k) {
    table.clear_rows();
    // Every third run is decoded in one pass even where it could be cut.
    if (auto r = cut && k % 3 != 2 ? rows->cut(run) : std::nullopt) {
      if (!rows->decode(*r, table)) return failed("decode");
      EXPECT_EQ(table.rows(), r->rows);
    } else {
      auto got = rows->read(run, table);
      if (!got) return failed(got.error().to_string());
      if (*got == 0) break;
    }
    body.cells.append_table(table);
  }
  if (auto end = rows->finish(); !end) return failed(end.error().to_string());
  return body;
}

// The rows of a body read either way: their records and where each cell
// lies in the body (tag ids differ: a run's table keeps its earlier tags).
std::string rows_outcome(CapsuleResult<CapsuleBody> r, const CapsuleBody& fields) {
  if (!r) return "error";
  r->capsule_tags = fields.capsule_tags;
  r->columns = fields.columns;
  r->hooks = fields.hooks;
  const Bytes encoded = encode(*r);
  std::string out(encoded.begin(), encoded.end());
  for (size_t c = 0; c < r->cells.cells(); ++c) {
    const auto at = r->cells.shared_offset(c);
    out += at ? "@" + std::to_string(*at) : "#";
  }
  return out;
}

// `good` damaged at `places` points spread over it, each time in one of
// several ways (an indefinite-length head, reserved and break bytes, a
// length past the end, an unexpected text, cut short there), with what was
// done where.
std::vector<std::pair<std::string, Bytes>> damaged_bodies(const Bytes& good, size_t places) {
  std::vector<std::pair<std::string, Bytes>> out;
  for (const Bytes& damage : {hex("9F"), hex("1C"), hex("FF"), hex("9B FF FF FF FF FF FF FF FF"),
                              hex("5B 7F FF FF FF FF FF FF FF"), hex("63 61 62 63"), Bytes{}}) {
    for (size_t i = 1; i <= places; ++i) {
      Bytes bytes = good;
      const size_t at = good.size() * i / (places + 1) + i;
      if (damage.empty()) {
        bytes.resize(at);
      } else {
        std::copy(damage.begin(), damage.end(), bytes.begin() + static_cast<ptrdiff_t>(at));
      }
      out.emplace_back("damage " + base::debug_str(std::string(damage.begin(), damage.end())) +
                           " at " + std::to_string(at),
                       std::move(bytes));
    }
  }
  return out;
}

// Rows taken a run at a time give the one-pass reader's rows, whatever the
// runs' length and whether they are cut or decoded in place (a tag in two
// byte forms, rows the scan cannot cut); damaged bodies fail that way when,
// and only when, they fail in one pass, and never crash.
TEST(CapsuleTest, RowsTakenInRunsEqualOnePass) {
  Bytes uncuttable = large_body(3000, 5);
  // A tag in front of an item: readable, but not plain.
  uncuttable.insert(uncuttable.begin() + static_cast<ptrdiff_t>(uncuttable.size() / 2 - 17), 0xC1);
  std::vector<Bytes> bodies = {large_body(3000, 1), large_body_of_two_tag_forms(), uncuttable};
  for (auto& [what, bytes] : damaged_bodies(large_body(3000, 4), 5)) bodies.push_back(std::move(bytes));
  size_t failed = 0;
  for (size_t b = 0; b < bodies.size(); ++b) {
    const auto whole = decode_body(bodies[b], Runner{});
    const std::string want = rows_outcome(whole, whole ? *whole : CapsuleBody{});
    if (!whole) ++failed;
    for (size_t run : {1, 7, 500}) {
      for (bool cut : {false, true}) {
        EXPECT_EQ(difference(rows_outcome(decode_in_runs(bodies[b], run, cut),
                                          whole ? *whole : CapsuleBody{}),
                             want),
                  "")
            << "body " << b << ", runs of " << run << (cut ? ", cut" : "");
      }
    }
  }
  EXPECT_GT(failed, 0u);
  EXPECT_LT(failed, bodies.size() - 3);
}

// Rows read a run at a time fail with the one-pass reader's very text: a
// row of the written form is taken from the bytes, anything else (a row
// damaged midway, after cells of that form) is read again from its start
// by the record reader.
TEST(CapsuleTest, RowsReadInRunsFailWithTheOnePassText) {
  std::set<std::string> texts;
  for (auto& [what, bytes] : damaged_bodies(large_body(3000, 4), 5)) {
    const auto whole = decode_body(bytes, Runner{});
    if (whole) continue;
    texts.insert(whole.error().to_string());
    for (size_t run : {1, 7, 500}) {
      const auto in_runs = decode_in_runs(bytes, run, false);
      ASSERT_FALSE(in_runs.has_value()) << what << ", runs of " << run;
      EXPECT_EQ(in_runs.error().to_string(), whole.error().to_string())
          << what << ", runs of " << run;
    }
  }
  // Failures of several kinds and places.
  EXPECT_GT(texts.size(), 5u);
}

// What opening keeps of a body, as text: the failure, or its capsule tags
// and columns (encoded) and its rows' shape with its distinct tags.
std::string shape_text(const CapsuleResult<BodyShape>& r) {
  if (!r) return "error: " + r.error().to_string();
  CapsuleBody fields;
  fields.capsule_tags = r->capsule_tags;
  fields.columns = r->columns;
  const Bytes encoded = encode(fields);
  return std::string(encoded.begin(), encoded.end()) + "|" + std::to_string(r->rows) + " rows " +
         std::to_string(r->cells) + " cells " + std::to_string(r->data_bytes) + " bytes " +
         std::to_string(r->spans) + " spans " + std::to_string(r->tags) + " tags";
}

// The same from the body decoded whole.
CapsuleResult<BodyShape> shape_of(CapsuleResult<CapsuleBody> r) {
  if (!r) return tl::make_unexpected(r.error());
  const CellTable& t = r->cells;
  return BodyShape{r->capsule_tags, r->columns,     t.rows(),       t.cells(),
                   t.data_bytes(),  t.span_count(), t.tags().size()};
}

// Checking a body without its table finds what decoding it whole finds (its
// fields, rows' shape and distinct tags) on one thread or several, and
// fails where, and with the text with which, decoding it fails: large
// bodies, a tag in two byte forms, more distinct tags than rows, a rows
// list that miscounts its rows, rows the search for rows cannot cut, small
// bodies, plaintexts that are no body, and damage at places spread over
// the rows.
TEST(CapsuleTest, ACheckedBodyHasTheShapeAndFailuresOfTheBodyDecodedWhole) {
  std::vector<std::pair<std::string, Bytes>> bodies = {
      {"large", large_body(40000, 1)},      {"two tag forms", large_body_of_two_tag_forms()},
      {"small", large_body(50, 2)},         {"no body", hex("61 61")},
      {"three fields", hex("83 80 80 80")}, {"bytes after the body", hex("84 80 80 80 80 FF 00")},
  };
  const CapsuleBody distinct = distinct_tags_body();
  bodies.emplace_back("70,000 distinct tags", encode(distinct));
  Bytes uncuttable = large_body(30000, 5);
  uncuttable.insert(uncuttable.begin() + static_cast<ptrdiff_t>(uncuttable.size() / 2 - 17), 0xC1);
  bodies.emplace_back("a tag in front of an item", uncuttable);
  {
    // The rows list's head (99 hi lo) follows the body's head and its two
    // lists; one row more or fewer than the list holds.
    CapsuleBody heads;
    heads.capsule_tags = {tag("capsule")};
    heads.columns = {{"a", {}, false}, {"b", {tag("col")}, false}};
    const size_t at = encode(heads).size() - 2;
    Bytes miscounted = large_body(30000, 7);
    ASSERT_EQ(miscounted[at], 0x99);
    const uint16_t rows = static_cast<uint16_t>(miscounted[at + 1] << 8 | miscounted[at + 2]);
    for (int delta : {-1, 1}) {
      Bytes b = miscounted;
      b[at + 1] = static_cast<uint8_t>((rows + delta) >> 8);
      b[at + 2] = static_cast<uint8_t>(rows + delta);
      bodies.emplace_back("rows miscounted by " + std::to_string(delta), b);
    }
  }
  for (auto& damaged : damaged_bodies(large_body(30000, 4), 6)) bodies.push_back(std::move(damaged));
  size_t failed = 0;
  for (auto& [what, bytes] : bodies) {
    bytes.shrink_to_fit();
    const std::string want = shape_text(shape_of(decode_body(bytes, Runner{})));
    if (want.rfind("error", 0) == 0) ++failed;
    auto owner = std::make_shared<Bytes>(bytes);
    const PlainBody plain{owner, std::span<uint8_t>(owner->data(), owner->size())};
    for (size_t width : {1, 2, 5}) {
      EXPECT_EQ(difference(shape_text(check_body(plain, CountingRunner{}.runner(width))), want), "")
          << what << ", width " << width;
    }
  }
  EXPECT_GT(failed, 5u);
  EXPECT_LT(failed, bodies.size() - 5);
}

std::string run_text(const RowRuns::Run& r) {
  return std::to_string(r.begin) + ".." + std::to_string(r.end) + ":" + std::to_string(r.rows) +
         "r" + std::to_string(r.cells) + "c" + std::to_string(r.spans) + "s";
}

// Rows cut side by side give the runs (bytes and counts) that cutting them
// a run after another gives, for any run length and width, also when fewer
// rows are wanted than the list holds, and the runs decode; a list whose
// rows cannot be cut so (a tag in front of an item, too few rows) gives no
// run and leaves every row for `cut` and `read`.
TEST(CapsuleTest, RowsCutSideBySideEqualRowsCutInTurn) {
  // A tag in front of a row in the middle of the list: readable, but not
  // plain.
  Bytes uncuttable = large_body(30000, 5);
  {
    auto owner = std::make_shared<Bytes>(uncuttable);
    auto rows = RowRuns::start(PlainBody{owner, std::span<uint8_t>(owner->data(), owner->size())});
    ASSERT_TRUE(rows);
    for (int k = 0; k < 20; ++k) ASSERT_TRUE(rows->cut(100));
    const size_t at = rows->position();
    uncuttable.insert(uncuttable.begin() + static_cast<ptrdiff_t>(at), 0xC1);
    ASSERT_TRUE(decode_body(uncuttable, Runner{}));
  }
  const struct {
    std::string what;
    Bytes bytes;
    bool cuts;
  } bodies[] = {
      {"large", large_body(40000, 1), true},
      {"two tag forms", large_body_of_two_tag_forms(), true},
      {"a tag in front of an item", uncuttable, false},
      {"few rows", large_body(60, 3), false},
  };
  for (const auto& b : bodies) {
    auto owner = std::make_shared<Bytes>(b.bytes);
    const PlainBody plain{owner, std::span<uint8_t>(owner->data(), owner->size())};
    const auto whole = decode_body(b.bytes, Runner{});
    ASSERT_TRUE(whole) << b.what;
    const uint64_t declared = whole->cells.rows();
    for (size_t run : {1, 7, 163}) {
      for (uint64_t most : {declared, declared - 5}) {
        // Cut a run after another, as many as there are.
        auto in_turn = RowRuns::start(plain);
        ASSERT_TRUE(in_turn);
        std::vector<std::string> want;
        for (uint64_t first = 0; first < most; first += run) {
          const auto r = in_turn->cut(static_cast<size_t>(std::min<uint64_t>(run, most - first)));
          if (!r) break;
          want.push_back(run_text(*r));
        }
        for (size_t width : {2, 5}) {
          const std::string why = b.what + ", runs of " + std::to_string(run) + ", " +
                                  std::to_string(most) + " rows, width " + std::to_string(width);
          auto side_by_side = RowRuns::start(plain);
          ASSERT_TRUE(side_by_side);
          const auto runs = side_by_side->cut_all(run, most, CountingRunner{}.runner(width));
          if (!b.cuts) {
            EXPECT_TRUE(runs.empty()) << why;
            // Nothing consumed: the rows are cut in turn as before.
            std::vector<std::string> after;
            for (uint64_t first = 0; first < most; first += run) {
              const auto r =
                  side_by_side->cut(static_cast<size_t>(std::min<uint64_t>(run, most - first)));
              if (!r) break;
              after.push_back(run_text(*r));
            }
            EXPECT_EQ(after, want) << why;
            continue;
          }
          std::vector<std::string> got;
          CellTable table(owner);
          for (const auto& r : runs) {
            got.push_back(run_text(r));
            table.clear_rows();
            EXPECT_TRUE(side_by_side->decode(r, table)) << why;
            EXPECT_EQ(table.rows(), r.rows) << why;
            EXPECT_EQ(table.cells(), r.cells) << why;
          }
          EXPECT_EQ(got, want) << why;
          // The rows wanted are consumed: the rest of the body reads as
          // after the cuts in turn.
          EXPECT_EQ(side_by_side->position(), in_turn->position()) << why;
          EXPECT_EQ(side_by_side->finish().has_value(), most == declared) << why;
        }
      }
    }
  }
}

}  // namespace
}  // namespace virelantix::capsule
