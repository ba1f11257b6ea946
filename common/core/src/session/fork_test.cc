// Writes under data-key reuse across sessions and a fork: no (data key,
// nonce) pair may ever repeat, no seal report may be lost, and a child
// after fork() writes and reads without hanging.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "capsule/bundle.h"
#include "session/reader.h"
#include "session/rows_test_util.h"
#include "session/session.h"
#include "session/session_test_util.h"

namespace virelantix::session {
namespace {

using capsule::Bytes;

constexpr const char* kDomain = "dm-MyDomain111";

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

class ForkTest : public SessionDoubleTest {
 protected:
  void SetUp() override {
    SessionDoubleTest::SetUp();
    ASSERT_TRUE(service().set_write_context(
        "ctx", {{"requiredHooks", nlohmann::json::array()}, {"keyReuseTTL", 3600}}));
    ASSERT_TRUE(service().set_read_context("rctx", nlohmann::json::object(), "read_allow.wasm"));
  }

  // One small write; the capsule tags pick one of three write-cache keys.
  static SessionResult<Bytes> write(Session& s, int i, bool defer) {
    Columns columns = {capsule::Column{"n", {}, false}};
    Rows rows = {{capsule::DataElement{bytes("row " + std::to_string(i)), {}}}};
    ServiceTags tags;
    if (i % 3 != 0) {
      tags.push_back(models::Tag{"set", std::to_string(i % 3), models::TagTypeField::String,
                                 "caller", "1.0.0"});
    }
    EncapsulateConfig config;
    config.write_context_name = "ctx";
    config.extra = "x";
    config.defer_seal = defer;
    auto written = encapsulate_to_bytes(s, std::move(columns), std::move(rows), std::move(tags),
                                          std::move(config));
    if (!written) return tl::unexpected(std::move(written.error()));
    return std::move(written->first);
  }

  // Writes and reads back one bundle; true when the rows come back.
  static bool write_and_read(Session& s, int i) {
    auto written = write(s, i, false);
    if (!written) return fail(written.error());
    auto opened = s.from_raw(std::move(*written), "rctx");
    if (!opened) return fail(opened.error());
    auto read = opened->first.read_all({});
    if (!read) return fail(read.error());
    return read->cells.rows() == 1 && read->rows()[0][0] == bytes("row " + std::to_string(i));
  }
  // A write in three batches and its read, each on several threads (the
  // last batch is large enough for its rows to be read in chunks); true when
  // every row comes back.
  static bool write_and_read_on_threads(Session& s, int i) {
    s.set_threads(4);
    constexpr size_t kLarge = 20000;
    const std::vector<size_t> sizes = {3, 1, kLarge};
    size_t next = 0;
    auto batch = [&]() -> SessionResult<std::optional<Cells>> {
      if (next == sizes.size()) return std::nullopt;
      Rows rows;
      for (size_t r = 0; r < sizes[next]; ++r)
        rows.push_back(
            {capsule::DataElement{bytes(std::to_string(i) + "/" + std::to_string(r)), {}}});
      ++next;
      return Cells::from_rows(rows);
    };
    auto bundle = capsule::CapsuleBundle::create(kDomain);
    auto sink = [&](capsule::SealedCapsule sealed) -> SessionResult<void> {
      bundle.add_capsule(std::move(sealed));
      return {};
    };
    EncapsulateConfig config;
    config.write_context_name = "ctx";
    config.extra = "x";
    auto written =
        s.encapsulate_batches({capsule::Column{"n", {}, false}}, {}, config, batch, sink);
    if (!written) return fail(written.error());
    auto raw = bundle.export_to_bytes();
    if (!raw) return false;
    auto opened = s.from_raw(std::move(*raw), "rctx");
    if (!opened) return fail(opened.error());
    auto read = opened->first.read_all({});
    if (!read) return fail(read.error());
    return read->cells.rows() == 4 + kLarge &&
           read->rows()[4 + kLarge - 1][0] ==
               bytes(std::to_string(i) + "/" + std::to_string(kLarge - 1));
  }
  static bool fail(const SessionError& error) {
    std::fprintf(stderr, "%d: %s\n", int(::getpid()), error.to_string().c_str());
    return false;
  }
};

// The bundles of `path`: each a 4-byte length and its bytes.
std::vector<Bytes> read_bundles(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<Bytes> out;
  uint32_t n = 0;
  while (in.read(reinterpret_cast<char*>(&n), 4)) {
    Bytes b(n);
    in.read(reinterpret_cast<char*>(b.data()), n);
    out.push_back(std::move(b));
  }
  return out;
}

TEST_F(ForkTest, WritesAndReadsWorkInAParentAndItsChild) {
  auto s = make_session(kDomain);
  ASSERT_TRUE(write_and_read(*s, 1));
  // The pool's workers and the policy's siblings exist at the fork.
  ASSERT_TRUE(write_and_read_on_threads(*s, 5));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool ok =
        write_and_read(*s, 2) && write_and_read(*s, 3) && write_and_read_on_threads(*s, 6);
    s.reset();
    ::_exit(ok ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(write_and_read(*s, 4));
}

// The service script: a fresh data key per create answer, or a pool of two
// keys that every answer draws from, so one key comes back in many answers,
// to both sessions and to the child.
class TenThousandCapsules : public ForkTest, public ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(DataKeys, TenThousandCapsules, ::testing::Values(0, 2),
                         [](const auto& info) {
                           return info.param == 0 ? std::string("OneKeyPerAnswer")
                                                  : "KeysRepeatedAcrossAnswers";
                         });

TEST_P(TenThousandCapsules, UnderKeyReuseNeverRepeatAKeyAndNonce) {
  ASSERT_TRUE(service().command(
      "POST", "write-context",
      {{"name", "ctx"},
       {"configuration", {{"requiredHooks", nlohmann::json::array()}, {"keyReuseTTL", 3600}}},
       {"data_key_pool", GetParam()}}));
  std::vector<Bytes> bundles;
  auto a = make_session(kDomain);
  auto b = make_session(kDomain);
  for (int i = 0; i < 1500; ++i) {
    for (Session* s : {a.get(), b.get()}) {
      auto written = write(*s, i, /*defer=*/true);
      ASSERT_TRUE(written) << written.error().to_string();
      bundles.push_back(std::move(*written));
    }
  }

  // The child goes on with session a, whose cached answers and pending
  // deferred reports it inherits; its bundles come back through a file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("fork_test_" + std::to_string(::getpid()) + ".bundles");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::ofstream out(path, std::ios::binary);
    bool ok = true;
    for (int i = 0; i < 1000 && ok; ++i) {
      auto written = write(*a, i, true);
      ok = bool(written);
      if (!ok) break;
      const auto n = static_cast<uint32_t>(written->size());
      out.write(reinterpret_cast<const char*>(&n), 4);
      out.write(reinterpret_cast<const char*>(written->data()), n);
    }
    out.close();
    a.reset();  // sends the child's own deferred reports
    ::_exit(ok && out ? 0 : 1);
  }
  for (int i = 0; i < 1000; ++i) {
    auto written = write(*a, i, true);
    ASSERT_TRUE(written) << written.error().to_string();
    bundles.push_back(std::move(*written));
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (auto& bundle : read_bundles(path)) bundles.push_back(std::move(bundle));
  std::filesystem::remove(path);
  a.reset();
  b.reset();  // every deferred report is out

  auto keys = service().data_keys();
  ASSERT_TRUE(keys);
  std::set<std::pair<std::string, Bytes>> used;
  int64_t sealed_bytes = 0;
  size_t capsules = 0;
  for (const auto& raw : bundles) {
    auto bundle = capsule::CapsuleBundle::import_from_bytes(std::span<const uint8_t>(raw));
    ASSERT_TRUE(bundle);
    for (const auto& sealed : bundle->capsules) {
      ++capsules;
      sealed_bytes += static_cast<int64_t>(sealed.len());
      const std::string& key = keys->at(sealed.header.capsule_id);
      const Bytes nonce(sealed.ciphertext.begin(), sealed.ciphertext.begin() + 12);
      ASSERT_TRUE(used.emplace(key, nonce).second) << "repeated nonce under one key";
      ASSERT_TRUE(sealed.unseal(bytes(key), "", false)) << sealed.header.capsule_id;
    }
  }
  EXPECT_EQ(capsules, 10000u);
  EXPECT_LT(keys->size(), 40u);  // the answers were reused

  // Every capsule's size was reported exactly once, merged or not.
  auto seals = service().seals();
  ASSERT_TRUE(seals);
  int64_t reported = 0;
  for (const auto& seal : *seals) {
    EXPECT_TRUE(seal["token_ok"].get<bool>());
    reported += seal["report"]["size"].get<int64_t>();
  }
  EXPECT_EQ(reported, sealed_bytes);
}

}  // namespace
}  // namespace virelantix::session
