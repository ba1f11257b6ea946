/*
 * Tests of the write path. Tables go through encapsulate_to_bytes, encapsulate_to_local_file and
 * Session::encapsulate_batches against the service double, and the double records every request.
 * Each test opens the bundle that comes out, using the data keys the double issued, and compares
 * it with those requests. Before each test, WriteTest sets write context "ctx" with no required
 * hooks. Cases that need hooks, peers, faulty answers or scripted replies reset the double and set
 * these up again. check_span_bounds is also tested on its own over a pool of threads, where the
 * first fault in row order must win on every thread count.
 */
#include "session/encapsulate.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "capsule/bundle.h"
#include "session/pool.h"
#include "session/rows_test_util.h"
#include "session/seal_cache.h"
#include "session/session_test_util.h"
#include "session/write_cache.h"

namespace virelantix::session {
namespace {

using capsule::Bytes;
using capsule::Column;
using capsule::DataElement;
using capsule::SpanTag;

using testing::RecordedRequest;

// The session's own domain id. A write with no subdomain puts the bundle header and every capsule
// under it, and creation qualifies the write-context name with it.
constexpr const char* kDomain = "dm-MyDomain111";

// Byte-for-byte conversions between text and Bytes, so that cells and opened data can be built and
// compared as plain strings.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A caller capsule tag of type String with source "caller" and no hook version. Two calls with the
// same arguments give equal tags, which the plain write sends twice to show that duplicates are
// kept.
models::Tag stag(std::string name, std::string value = "v") {
  return models::Tag{std::move(name), std::move(value), models::TagTypeField::String, "caller",
                     std::nullopt};
}

// The input of one write: the columns, the rows in element form, and the caller's capsule tags.
struct Table {
  Columns columns;
  Rows rows;
  ServiceTags tags;
};

// Columns "name" and "place"; one row per place.
Table table(std::vector<std::string> places) {
  Table t;
  t.columns = {Column{"name", {}, false}, Column{"place", {}, false}};
  // Each name gets a running number. For example, places {"Oslo", "Rome"} give rows ("Ann 0",
  // "Oslo") and ("Ann 1", "Rome"). The word "Ann" is what the people hook's word list matches
  // later.
  int i = 0;
  for (auto& p : places) {
    t.rows.push_back(
        {DataElement{bytes("Ann " + std::to_string(i++)), {}}, DataElement{bytes(p), {}}});
  }
  return t;
}

class WriteTest : public SessionDoubleTest {
 protected:
  // Every test starts with context "ctx" needing no hooks, so sealing makes no hook call unless a
  // test sets hooks itself.
  void SetUp() override {
    SessionDoubleTest::SetUp();
    write_context({{"requiredHooks", nlohmann::json::array()}});
  }
  // Registers context "ctx" in the double with the given configuration and, optionally, a KEK id.
  // A refusal stops the test at once.
  void write_context(nlohmann::json configuration, std::optional<int64_t> kek = {}) {
    ASSERT_TRUE(service().set_write_context("ctx", configuration, kek));
  }
  std::unique_ptr<Session> session() { return make_session(kDomain); }
  // The options of one write: the context name, "ctx" unless given, and an extra text that the
  // tests find again inside the extras capsule that leads each bundle.
  static EncapsulateConfig config(std::string context = "ctx") {
    EncapsulateConfig c;
    c.write_context_name = std::move(context);
    c.extra = "the extra text";
    return c;
  }
  // The recorded requests of one operation, kept in the order the double received them.
  std::vector<RecordedRequest> of(std::string_view operation) {
    std::vector<RecordedRequest> out;
    for (auto& r : recorded())
      if (r.operation == operation) out.push_back(r);
    return out;
  }
  // The capsule in the clear, with the data key the double issued for it.
  capsule::Capsule open(const capsule::SealedCapsule& sealed) {
    // A failed unseal is recorded but the test goes on with an empty capsule, so later
    // expectations fail instead of crashing.
    auto keys = service().data_keys();
    EXPECT_TRUE(keys);
    const std::string& key = (*keys)[sealed.header.capsule_id];
    auto opened = sealed.unseal(bytes(key), "", false);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().to_string());
    return opened ? std::move(*opened) : capsule::Capsule{};
  }
  capsule::CapsuleBundle imported(const Bytes& b) {
    // Parses a whole bundle from bytes. On failure it gives an empty bundle after a failed
    // expectation, as open does.
    auto bundle = capsule::CapsuleBundle::import_from_bytes(std::span<const uint8_t>(b));
    EXPECT_TRUE(bundle);
    return bundle ? std::move(*bundle) : capsule::CapsuleBundle{};
  }
};

TEST_F(WriteTest, PlainWriteSealsTheExtrasAndTheDataCapsule) {
  auto s = session();
  Table t = table({"Oslo", "Rome"});
  t.tags = {stag("project", "x"), stag("project", "x")};
  auto written = encapsulate_to_bytes(*s, t.columns, t.rows, t.tags, config());
  ASSERT_TRUE(written) << written.error().to_string();
  // One id per capsule: the extras capsule first, then the data capsule.
  const auto& ids = written->second.ids;
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);  // no key reuse in this context

  auto bundle = imported(written->first);
  EXPECT_EQ(bundle.header.domain_id, kDomain);
  ASSERT_EQ(bundle.capsules.size(), 2u);
  // The extras capsule holds a single column with the config's extra text as its only element,
  // marked to skip classification.
  auto extras = open(bundle.capsules[0]);
  ASSERT_EQ(extras.body.columns.size(), 1u);
  EXPECT_EQ(extras.body.columns[0].name, "virelantix_extras_v0");
  EXPECT_TRUE(extras.body.columns[0].skip_classification);
  EXPECT_EQ(text(extras.body.cells.element(0).data), "the extra text");
  auto data = open(bundle.capsules[1]);
  EXPECT_EQ(data.header.domain_id, kDomain);
  // The KEK id is taken from the create answer, and the double answers 1 here.
  EXPECT_EQ(data.header.kek_id, 1u);
  const auto rows = data.body.cells.to_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(text(rows[1][1].data), "Rome");
  EXPECT_TRUE(data.body.capsule_tags.empty());  // capsule tags travel in the report only

  // Two creations, one per capsule. The context name is qualified with the domain id, and the "::"
  // shows percent-encoded in the query.
  auto creations = of("domain_create_capsule");
  ASSERT_EQ(creations.size(), 2u);
  EXPECT_EQ(creations[0].query, "writeContext=dm-MyDomain111%3A%3Actx");
  // One entry per report the double took, together with whether that request's token checked out.
  auto seals = service().seals();
  ASSERT_TRUE(seals);
  ASSERT_EQ(seals->size(), 2u);
  for (const auto& seal : *seals) EXPECT_TRUE(seal["token_ok"].get<bool>());
  const auto& report = (*seals)[1]["report"];
  // The size the report gives is the sealed capsule's length as it stands in the bundle.
  EXPECT_EQ(report["size"], bundle.capsules[1].len());
  // Without hooks the caller's capsule tags go out as given, duplicates too.
  EXPECT_EQ(report["capsuleTags"].size(), 2u);
  EXPECT_TRUE((*seals)[0]["report"]["capsuleTags"].empty());
}

TEST_F(WriteTest, AReusedAnswerGivesOneIdAndSuccessiveNonces) {
  // keyReuseTTL lets one create answer serve both capsules, as the single create call below shows.
  write_context({{"requiredHooks", nlohmann::json::array()}, {"keyReuseTTL", 3600}});
  auto s = session();
  Table t = table({"Oslo"});
  auto written = encapsulate_to_bytes(*s, t.columns, t.rows, {}, config());
  ASSERT_TRUE(written);
  ASSERT_EQ(written->second.ids.size(), 2u);
  EXPECT_EQ(written->second.ids[0], written->second.ids[1]);
  auto bundle = imported(written->first);
  // Each ciphertext opens with its 12-byte nonce. Under one answer the nonces count up from zero,
  // ending in byte 0 and then 1, so no (key, nonce) pair repeats, and both capsules still open
  // with the one key.
  for (size_t i = 0; i < 2; ++i) {
    const auto& c = bundle.capsules[i].ciphertext;
    EXPECT_EQ(Bytes(c.begin(), c.begin() + 12),
              (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(i)}));
    open(bundle.capsules[i]);
  }
  EXPECT_EQ(of("domain_create_capsule").size(), 1u);
  EXPECT_EQ(of("domain_seal_capsule").size(), 2u);
}

TEST_F(WriteTest, WriteContextNamesAtCreationAndAtTheHooks) {
  // A wildcard context with one required sync hook, so that every write makes a hook call whose
  // query can be checked.
  ASSERT_TRUE(service().set_write_context(
      "*", {{"requiredHooks", {{{"hook", "h"}, {"constraint", ""}, {"mode", "sync"}}}}}));
  // In each case, name is what the config gives, created is the create call's writeContext and
  // hooked is the hook call's. A name holding "::" anywhere, even at its start or end, goes out
  // unchanged to both. Otherwise creation prefixes the domain id and "::" while the hook sees the
  // bare name. The empty name thus becomes the id followed by "::".
  const struct {
    std::string name, created, hooked;
  } cases[] = {
      {"ctx", "dm-MyDomain111%3A%3Actx", "ctx"},
      {"a::b", "a%3A%3Ab", "a%3A%3Ab"},
      {"::b", "%3A%3Ab", "%3A%3Ab"},
      {"a::", "a%3A%3A", "a%3A%3A"},
      {"", "dm-MyDomain111%3A%3A", ""},
  };
  auto s = session();
  for (const auto& c : cases) {
    // Reset per case, so that at(0) finds this case's own requests and not an earlier one's.
    ASSERT_TRUE(service().reset());
    ASSERT_TRUE(service().set_write_context(
        "*", {{"requiredHooks", {{{"hook", "h"}, {"constraint", ""}, {"mode", "sync"}}}}}));
    Table t = table({"Oslo"});
    auto written = encapsulate_to_bytes(*s, t.columns, t.rows, {}, config(c.name));
    ASSERT_TRUE(written) << c.name << ": " << written.error().to_string();
    EXPECT_EQ(of("domain_create_capsule").at(0).query, "writeContext=" + c.created) << c.name;
    EXPECT_EQ(of("domain_data_tagging_hook_invoke").at(0).query, "writeContext=" + c.hooked)
        << c.name;
  }
}

TEST_F(WriteTest, HooksTagTheDataAndTheReportSummarisesThem) {
  write_context(
      {{"requiredHooks",
        {{{"hook", "people"}, {"constraint", ""}, {"mode", "sync"}},
         {{"hook", "data-structure-classifier"}, {"constraint", ""}, {"mode", "sync"}}}}});
  // The people hook, version 2.0.1, tags the word "Ann" as a person span and adds capsule tag
  // has-people, as the checks below bear out.
  ASSERT_TRUE(service().set_hook({{"name", "people"},
                                  {"version", "2.0.1"},
                                  {"words", {{"Ann", {{"name", "person"}}}}},
                                  {"capsule_tags", {{{"name", "has-people"}}}}}));
  auto s = session();
  Table t = table({"Oslo", "Rome"});
  // Same name, source and version as the tag the hook adds, so the report's summary merges them.
  t.tags = {models::Tag{"has-people", "", models::TagTypeField::String, "people", "2.0.1"}};
  auto written = encapsulate_to_bytes(*s, t.columns, t.rows, t.tags, config());
  ASSERT_TRUE(written) << written.error().to_string();
  auto data = open(imported(written->first).capsules[1]);
  // One hook entry is recorded in the body, although two hooks are required.
  ASSERT_EQ(data.body.hooks.size(), 1u);
  EXPECT_EQ(data.body.hooks[0].hook, "people");
  EXPECT_EQ(data.body.hooks[0].version, "2.0.1");
  EXPECT_EQ(data.body.columns[0].tags.size(), 1u);  // the key tag
  // Cell 0 is "Ann 0", and its one span covers bytes 0 to 3, the word "Ann".
  ASSERT_EQ(data.body.cells.spans(0).size(), 1u);
  EXPECT_EQ(data.body.cells.spans(0)[0].end, 3u);

  auto seals = service().seals();
  ASSERT_TRUE(seals);
  const auto& report = seals->back()["report"];
  // The caller's tag and the two the hook found are one tag.
  EXPECT_EQ(report["capsuleTags"].size(), 1u);
  // Both rows hold one "Ann" span, so the single unique tag counts two occurrences.
  const auto& unique = report["spanTags"]["uniqueTags"];
  ASSERT_EQ(unique.size(), 1u);
  EXPECT_EQ(unique[0]["tag"]["name"], "person");
  EXPECT_EQ(unique[0]["tag"]["value"], "Ann");
  EXPECT_EQ(unique[0]["tag"]["hook_version"], "2.0.1");
  EXPECT_EQ(unique[0]["occurrences"], 2);
}

TEST_F(WriteTest, CallerSpanTagsOutsideTheirCellStopTheWriteBeforeAnyCall) {
  const capsule::CapsuleTag k{"k", capsule::TagType::String, "v", "s", {1, 0, 0}};
  // Row 1's place cell is "Rome", 4 bytes long. End 5 passes its length, and start 3 after end 2
  // breaks start <= end. Both are named with the cell's length in the message.
  const struct {
    uint64_t start, end;
    const char* text;
  } cases[] = {
      {0, 5,
       "CapsuleError: span tag out of bounds (row 1, column 1): start 0, end 5, cell length 4"},
      {3, 2,
       "CapsuleError: span tag out of bounds (row 1, column 1): start 3, end 2, cell length 4"},
  };
  auto s = session();
  for (const auto& c : cases) {
    ASSERT_TRUE(service().reset());
    Table t = table({"Oslo", "Rome"});
    // Spans [0,4] and the empty [4,4] sit at the very end of a 4-byte cell, which start <= end <=
    // length allows, so row 0 never fails.
    t.rows[0][1].span_tags = {SpanTag{k, 0, 4}, SpanTag{k, 4, 4}};  // within
    t.rows[1][1].span_tags = {SpanTag{k, c.start, c.end}};
    auto written = encapsulate_to_bytes(*s, t.columns, t.rows, {}, config());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().to_string(), c.text);
    // The check runs before the first request, so the double records none.
    EXPECT_TRUE(recorded().empty());
  }
}

// A large table is checked in slices side by side: the fault reported is
// the first in row order whichever slice finds it, on any number of
// threads, as on one.
TEST(SpanBoundsTest, LargeTablesReportTheFirstFaultInRowOrder) {
  const capsule::CapsuleTag k{"k", capsule::TagType::String, "v", "s", {1, 0, 0}};
  // 80,000 cells in all, each carrying one span tag.
  constexpr size_t kRows = 8000, kColumns = 10;
  // Rows whose cell 3 holds a span tag past its end; the rest are within.
  auto table_with_faults = [&](std::set<size_t> faulty) {
    Cells cells;
    const Bytes data(4, 'x');
    for (size_t r = 0; r < kRows; ++r) {
      cells.begin_row();
      for (size_t c = 0; c < kColumns; ++c) {
        cells.add_cell(data);
        // Column 3 of a faulty row gets end 9 against a length of 4. Every other span is [0,4].
        cells.add_span(k, 0, c == 3 && faulty.count(r) ? 9 : 4);
      }
    }
    return cells;
  };
  // With faults in several slices, {6500, 150, 151} must report row 150, the lowest, even when
  // another slice finds its own fault first. {0, 4000} reports row 0, and the empty set passes.
  const struct {
    std::set<size_t> faulty;
    const char* text;  // nothing: no fault
  } cases[] = {
      {{}, nullptr},
      {{7999}, "span tag out of bounds (row 7999, column 3): start 0, end 9, cell length 4"},
      {{6500, 150, 151},
       "span tag out of bounds (row 150, column 3): start 0, end 9, cell length 4"},
      {{0, 4000}, "span tag out of bounds (row 0, column 3): start 0, end 9, cell length 4"},
  };
  for (const auto& c : cases) {
    const Cells cells = table_with_faults(c.faulty);
    // One, three and four threads cut the rows differently, and the message must not change.
    for (size_t threads : {1, 3, 4}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      auto checked = check_span_bounds(cells, pool_runner(threads));
      if (c.text == nullptr) {
        EXPECT_TRUE(checked);
      } else {
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message(), c.text);
      }
    }
  }
}

TEST_F(WriteTest, BadCreateAnswersAreRefusedWithTheirOwnMessages) {
  // Each case posts a write context whose extra fields make the double send a faulty create
  // answer. text is only the start of the expected message.
  const struct {
    const char* why;
    nlohmann::json context;
    std::string text;  // its start
    bool hooks_called;
  } cases[] = {
      {"negative KEK id", {{"kek_id", -1}}, "APIError: Invalid KEK ID received: -1", true},
      {"wrapped key not base64",
       {{"encrypted_data_key_form", "not_base64"}},
       "Base64Error: decrypting encrypted DEK: ",
       true},
      {"data key not base64",
       {{"data_key_form", "not_base64"}},
       "Base64Error: Failed to decode key: ",
       true},
      {"data key object of another type",
       {{"data_key_form", "major_type_1"}},
       "CBORError: Failed to deserialize key: invalid major type, expected 7, got 1",
       true},
      {"data key of 16 bytes",
       {{"data_key_length", 16}},
       "CapsuleError: Failed to seal capsule: ",
       true},
  };
  auto s = session();
  for (const auto& c : cases) {
    ASSERT_TRUE(service().reset());
    // The faulty fields sit beside the context's name and configuration in the body posted to the
    // double.
    nlohmann::json body = c.context;
    body["name"] = "ctx";
    // With one required hook, every case reaches the hook call. This shows that the key and KEK
    // checks come after the hooks and before any report.
    body["configuration"] = {
        {"requiredHooks", {{{"hook", "h"}, {"constraint", ""}, {"mode", "sync"}}}}};
    ASSERT_TRUE(service().command("POST", "write-context", body));
    Table t = table({"Oslo"});
    auto written = encapsulate_to_bytes(*s, t.columns, t.rows, {}, config());
    ASSERT_FALSE(written) << c.why;
    // rfind(text, 0) == 0 holds only when the message begins with text.
    EXPECT_EQ(written.error().to_string().rfind(c.text, 0), 0u)
        << c.why << ": " << written.error().to_string();
    EXPECT_EQ(of("domain_data_tagging_hook_invoke").size(), 1u) << c.why;
    // No report goes out for a capsule that failed to seal.
    EXPECT_TRUE(of("domain_seal_capsule").empty()) << c.why;
  }
}

TEST_F(WriteTest, SingleSubdomainWritesEverythingToThePeer) {
  // Peer nickname "eu" maps to its domain id in the double.
  ASSERT_TRUE(service().set_peers({{"eu", "dm-PeerEu11111"}}));
  write_context({{"requiredHooks", {{{"hook", "h"}, {"constraint", ""}, {"mode", "sync"}}}}});
  auto s = session();
  Table t = table({"Oslo"});
  auto c = config();
  c.subdomain = "eu";
  c.subdomain_from = "place";  // loses to subdomain
  auto written = encapsulate_to_bytes(*s, t.columns, t.rows, {}, c);
  ASSERT_TRUE(written) << written.error().to_string();
  auto bundle = imported(written->first);
  // The bundle header keeps the session's domain, while both capsules, the extras one included,
  // belong to the peer.
  EXPECT_EQ(bundle.header.domain_id, kDomain);
  ASSERT_EQ(bundle.capsules.size(), 2u);
  for (const auto& capsule : bundle.capsules) EXPECT_EQ(capsule.header.domain_id, "dm-PeerEu11111");
  // Creation is posted under the peer's path, yet the context name is qualified with the session's
  // own domain, not the peer's.
  for (const auto& r : of("domain_create_capsule")) {
    EXPECT_EQ(r.path, "/v1/domains/dm-PeerEu11111/capsules");
    EXPECT_EQ(r.query, "writeContext=dm-MyDomain111%3A%3Actx");
  }
  // Unlike an own-domain write, where the hook saw "ctx", the hook here gets the qualified name.
  EXPECT_EQ(of("domain_data_tagging_hook_invoke").at(0).query,
            "writeContext=dm-MyDomain111%3A%3Actx");
}

TEST_F(WriteTest, PerRowWritesOneCapsulePerRunOfRows) {
  ASSERT_TRUE(service().set_peers({{"A", "dm-PeerA111111"}, {"B", "dm-PeerB111111"}}));
  auto s = session();
  // Places A, A, B, A make three runs: A of two rows, B of one, then A of one. A run ends wherever
  // the nickname changes, even back to an earlier one.
  Table t = table({"A", "A", "B", "A"});
  auto c = config();
  c.subdomain_from = "place";
  auto written = encapsulate_to_bytes(*s, t.columns, t.rows, {}, c);
  ASSERT_TRUE(written) << written.error().to_string();
  auto bundle = imported(written->first);
  ASSERT_EQ(bundle.capsules.size(), 4u);
  // Capsule 0 is the extras capsule, which stays in the session's own domain.
  EXPECT_EQ(bundle.capsules[0].header.domain_id, kDomain);
  const std::pair<const char*, size_t> runs[] = {
      {"dm-PeerA111111", 2}, {"dm-PeerB111111", 1}, {"dm-PeerA111111", 1}};
  for (size_t i = 0; i < 3; ++i) {
    auto opened = open(bundle.capsules[i + 1]);
    EXPECT_EQ(opened.header.domain_id, runs[i].first);
    EXPECT_EQ(opened.body.cells.rows(), runs[i].second);
    // Each run's capsule keeps both columns, including the one the subdomain is read from.
    EXPECT_EQ(opened.body.columns.size(), 2u);
  }
  EXPECT_EQ(of("domain_get_peer").size(), 2u);  // A is cached after its first run
  for (const auto& r : of("domain_create_capsule")) {
    EXPECT_EQ(r.query, "writeContext=dm-MyDomain111%3A%3Actx");
  }
}

// A write fed in batches: each batch is one capsule (one per run of a
// per-row write), the capsules reach the sink in bundle order, extras
// first, and the ids name them.
TEST_F(WriteTest, BatchesAreSealedOneCapsuleEachInOrder) {
  ASSERT_TRUE(service().set_peers({{"A", "dm-PeerA111111"}, {"B", "dm-PeerB111111"}}));
  struct Case {
    const char* what;
    std::optional<std::string> subdomain, subdomain_from;
    std::vector<std::vector<std::string>> batches;  // places, batch by batch
    // (domain, rows) of each data capsule.
    std::vector<std::pair<std::string, size_t>> capsules;
  };
  // Each batch is its own capsule even within one domain: batches {x, y} and {z} give capsules of
  // 2 and 1 rows. With no batches, an own-domain write still seals one empty data capsule, while a
  // per-row write seals only the extras.
  const Case cases[] = {
      {"own domain", {}, {}, {{"x", "y"}, {"z"}}, {{kDomain, 2}, {kDomain, 1}}},
      {"no rows at all", {}, {}, {}, {{kDomain, 0}}},
      {"one peer", "A", {}, {{"x"}, {"y", "z"}}, {{"dm-PeerA111111", 1}, {"dm-PeerA111111", 2}}},
      {"per row: runs do not cross batches",
       {},
       "place",
       {{"A", "B"}, {"B", "A"}},
       {{"dm-PeerA111111", 1},
        {"dm-PeerB111111", 1},
        {"dm-PeerB111111", 1},
        {"dm-PeerA111111", 1}}},
      {"per row, no rows: the extras capsule alone", {}, "place", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = session();
    auto cfg = config();
    cfg.subdomain = c.subdomain;
    cfg.subdomain_from = c.subdomain_from;
    // next walks the batches. The source returns nullopt once they are spent, and that ends the
    // write.
    size_t next = 0;
    std::vector<capsule::SealedCapsule> sunk;
    auto metadata = s->encapsulate_batches(
        table({}).columns, {stag("project")}, cfg,
        [&]() -> SessionResult<std::optional<Cells>> {
          if (next == c.batches.size()) return std::nullopt;
          return Cells::from_rows(table(c.batches[next++]).rows);
        },
        [&](capsule::SealedCapsule sealed) -> SessionResult<void> {
          sunk.push_back(std::move(sealed));
          return {};
        });
    ASSERT_TRUE(metadata) << metadata.error().to_string();
    // The sink holds the extras capsule plus one per expected data capsule.
    ASSERT_EQ(sunk.size(), c.capsules.size() + 1);
    ASSERT_EQ(metadata->ids.size(), sunk.size());
    // The metadata ids follow the order in which capsules reached the sink.
    for (size_t i = 0; i < sunk.size(); ++i) EXPECT_EQ(metadata->ids[i], sunk[i].header.capsule_id);
    EXPECT_EQ(open(sunk[0]).body.columns.at(0).name, "virelantix_extras_v0");
    for (size_t i = 0; i < c.capsules.size(); ++i) {
      auto opened = open(sunk[i + 1]);
      EXPECT_EQ(opened.header.domain_id, c.capsules[i].first);
      EXPECT_EQ(opened.body.cells.rows(), c.capsules[i].second);
    }
  }
}

// With several threads a batch's capsule is encrypted while the next batch
// is read: the service sees the calls of one thread in the same order, and
// the capsules hold the same rows.
TEST_F(WriteTest, BatchesKeepTheServiceCallsOrderOnEveryThreadCount) {
  ASSERT_TRUE(service().set_peers({{"A", "dm-PeerA111111"}, {"B", "dm-PeerB111111"}}));
  // Both a one-domain and a per-row write, each run first on one thread and then on four.
  for (const bool per_row : {false, true}) {
    std::vector<std::string> one_thread;
    std::vector<std::string> one_thread_rows;
    for (const size_t threads : {1, 4}) {
      auto s = session();
      s->set_threads(threads);
      auto cfg = config();
      if (per_row) cfg.subdomain_from = "place";
      const std::vector<std::vector<std::string>> batches = {{"A", "A", "B"}, {"B"}, {"A", "B"}};
      size_t next = 0;
      std::vector<capsule::SealedCapsule> sunk;
      // The record is not reset between runs, so only this run's requests, those after before, are
      // compared.
      const size_t before = recorded().size();
      auto metadata = s->encapsulate_batches(
          table({}).columns, {stag("project")}, cfg,
          [&]() -> SessionResult<std::optional<Cells>> {
            if (next == batches.size()) return std::nullopt;
            return Cells::from_rows(table(batches[next++]).rows);
          },
          [&](capsule::SealedCapsule sealed) -> SessionResult<void> {
            sunk.push_back(std::move(sealed));
            return {};
          });
      ASSERT_TRUE(metadata) << metadata.error().to_string();
      std::vector<std::string> calls;
      const auto all = recorded();
      // A request with no operation name is listed as "?".
      for (size_t i = before; i < all.size(); ++i) calls.push_back(all[i].operation.value_or("?"));
      std::vector<std::string> rows;  // each capsule's cells, joined
      for (const auto& c : sunk) {
        const auto cells = open(c).body.cells;
        std::string joined;
        // Every cell of a capsule is joined with '|' after each, so that whole capsules compare as
        // single strings.
        for (size_t i = 0; i < cells.cells(); ++i) {
          joined.append(reinterpret_cast<const char*>(cells.data(i).data()), cells.data(i).size());
          joined += '|';
        }
        rows.push_back(std::move(joined));
      }
      // The one-thread run is the reference for the four-thread run that follows it.
      if (threads == 1) {
        one_thread = calls;
        one_thread_rows = rows;
        continue;
      }
      EXPECT_EQ(calls, one_thread) << per_row;
      EXPECT_EQ(rows, one_thread_rows) << per_row;
    }
  }
}

// Capsules of a few MiB are encoded and encrypted in stretches over the
// pool, a batch's one on the calling thread: the bytes are those of one
// thread (the capsule sealed again with its key and nonce on one thread),
// and the service calls keep their order and their seal reports (span tags
// counted in slices, tags first seen late in the table).
TEST_F(WriteTest, LargeCapsulesSealAsOnOneThread) {
  Table big;
  big.columns = table({}).columns;
  // Values are i % 3 for the first 30,000 rows and i % 7 after that, so values 3 to 6 first appear
  // only late in the table.
  for (int i = 0; i < 40000; ++i) {
    const std::string value = std::to_string(i < 30000 ? i % 3 : i % 7);
    // Each name is "name <i>" followed by 40 'n's. Across 40,000 rows, together with the place
    // cells, this takes the capsule past 2 MiB, as asserted below.
    const std::string name = "name " + std::to_string(i) + std::string(40, 'n');
    // The name cell has a valued span over [0,3] and an empty span at its very end. The place
    // cell, i % 90 bytes long, has an empty span at its end, which is [0,0] in an empty cell when
    // i % 90 == 0.
    big.rows.push_back(
        {DataElement{
             bytes(name),
             {SpanTag{{"t", capsule::TagType::String, value, "", {}}, 0, 3},
              SpanTag{{"t", capsule::TagType::String, "", "", {}}, name.size(), name.size()}}},
         DataElement{bytes(std::string(i % 90, 'p')),
                     // Clamped to its last byte where the cell has one.
                     {SpanTag{{"p", capsule::TagType::String, "", "", {}},
                              static_cast<uint64_t>(i % 90),
                              static_cast<uint64_t>(i % 90)}}}});
  }
  // The sealed capsule again, from its opened body, on one thread.
  auto expect_one_thread_bytes = [&](const capsule::SealedCapsule& sealed, size_t threads) {
    auto keys = service().data_keys();
    ASSERT_TRUE(keys);
    const capsule::Capsule opened = open(sealed);
    capsule::Nonce nonce;
    // The nonce is read from the first bytes of the ciphertext. Sealing the opened body again with
    // that key and nonce on one thread must give identical bytes.
    std::copy_n(sealed.ciphertext.data(), nonce.size(), nonce.begin());
    auto again = opened.seal(bytes((*keys)[sealed.header.capsule_id]), nonce);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->ciphertext == sealed.ciphertext.to_bytes()) << threads;
  };
  std::vector<std::string> one_thread_calls;
  std::string one_thread_spans;
  for (const size_t threads : {1, 4}) {
    auto s = session();
    s->set_threads(threads);
    const size_t before = recorded().size();
    auto written = encapsulate_to_bytes(*s, big.columns, big.rows, {}, config());
    ASSERT_TRUE(written) << written.error().to_string();
    auto bundle = imported(written->first);
    ASSERT_EQ(bundle.capsules.size(), 2u);
    // size_t{2} << 20 is 2 MiB.
    ASSERT_GT(bundle.capsules[1].len(), size_t{2} << 20);
    expect_one_thread_bytes(bundle.capsules[1], threads);
    std::string spans;
    const capsule::Capsule opened = open(bundle.capsules[1]);
    // Every span in order, written as start-end, so that clamped spans can be compared across
    // thread counts.
    for (const capsule::CellSpan& span : opened.body.cells.all_spans()) {
      spans += std::to_string(span.start) + "-" + std::to_string(span.end) + " ";
    }
    if (threads == 1) {
      // For i % 90 == 89, the span [89,89] in an 89-byte cell is clamped to 88-89, and the
      // one-thread run must hold it.
      ASSERT_NE(spans.find(" 88-89 "), std::string::npos);
      one_thread_spans = spans;
    } else {
      EXPECT_TRUE(spans == one_thread_spans);
    }

    // A large batch, then a small one.
    std::vector<Cells> batches{Cells::from_rows(big.rows), Cells::from_rows(table({"x"}).rows)};
    size_t next = 0;
    std::vector<capsule::SealedCapsule> sunk;
    auto metadata = s->encapsulate_batches(
        big.columns, {}, config(),
        [&]() -> SessionResult<std::optional<Cells>> {
          if (next == batches.size()) return std::nullopt;
          // Each batch is handed over once, moved out of the vector.
          return std::move(batches[next++]);
        },
        [&](capsule::SealedCapsule sealed) -> SessionResult<void> {
          sunk.push_back(std::move(sealed));
          return {};
        });
    ASSERT_TRUE(metadata) << metadata.error().to_string();
    // The extras capsule, the large batch's capsule, then the one-row batch's capsule.
    ASSERT_EQ(sunk.size(), 3u);
    expect_one_thread_bytes(sunk[1], threads);
    EXPECT_EQ(open(sunk[2]).body.cells.rows(), 1u);

    std::vector<std::string> calls;
    const auto all = recorded();
    for (size_t i = before; i < all.size(); ++i) {
      calls.push_back(all[i].operation.value_or("?"));
      // Seal reports are compared with their span-tag summary and size, because on several threads
      // the span tags are counted in slices.
      if (all[i].operation == "domain_seal_capsule") {
        auto report = nlohmann::json::parse(all[i].body);
        calls.back() += " " + report["spanTags"].dump() + " " + report["size"].dump();
      }
    }
    if (threads == 1) {
      one_thread_calls = calls;
    } else {
      EXPECT_EQ(calls, one_thread_calls);
    }
  }
}

TEST_F(WriteTest, ABatchWriteStopsAtTheFirstFault) {
  auto s = session();
  auto bad = table({"Oslo"});
  // Name cell "Ann 0" is 5 bytes long, so a span ending at 99 is out of bounds.
  bad.rows[0][0].span_tags.push_back(SpanTag{{"t", capsule::TagType::String, "", "", {}}, 0, 99});
  const size_t before = recorded().size();
  size_t sunk = 0;
  auto sink = [&](capsule::SealedCapsule) -> SessionResult<void> {
    ++sunk;
    return {};
  };
  // A fault of the first batch: nothing is sent.
  auto first = s->encapsulate_batches(
      bad.columns, {}, config(),
      [&]() -> SessionResult<std::optional<Cells>> { return Cells::from_rows(bad.rows); }, sink);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(),
            "span tag out of bounds (row 0, column 0): start 0, end 99, cell length 5");
  // Nothing is recorded, because the bounds check runs before any request, the extras capsule's
  // included.
  EXPECT_EQ(recorded().size(), before);
  EXPECT_EQ(sunk, 0u);
  // A failing source or sink later on: the capsules before it stay made.
  int calls = 0;
  auto failing_source = s->encapsulate_batches(
      bad.columns, {}, config(),
      [&]() -> SessionResult<std::optional<Cells>> {
        if (calls++ == 0) return Cells::from_rows(table({"Oslo"}).rows);
        return tl::unexpected(SessionError::error("the source failed"));
      },
      sink);
  ASSERT_FALSE(failing_source);
  EXPECT_EQ(failing_source.error().message(), "the source failed");
  EXPECT_EQ(sunk, 2u);
  // This source never ends, so the write can only stop through the sink's failure, whose error
  // comes back unchanged.
  auto failing_sink = s->encapsulate_batches(
      bad.columns, {}, config(),
      [&]() -> SessionResult<std::optional<Cells>> {
        return Cells::from_rows(table({"Oslo"}).rows);
      },
      [&](capsule::SealedCapsule) -> SessionResult<void> {
        return tl::unexpected(SessionError::capsule("the disk is full"));
      });
  ASSERT_FALSE(failing_sink);
  EXPECT_EQ(failing_sink.error().message(), "the disk is full");
}

TEST_F(WriteTest, PerRowFailures) {
  // "bad" maps to a peer id that the bundle refuses, as the last case shows.
  const nlohmann::json peers = {{"A", "dm-PeerA111111"}, {"B", "dm-PeerB111111"}, {"bad", "dm-0"}};
  const struct {
    // Faults in the caller's input are refused with no request at all. A service fault comes after
    // the runs before it are sealed: A then ghost gives two reports, the extras capsule's and A's
    // run's.
    const char* why;
    std::vector<std::string> places;
    std::string column;
    std::string text;
    size_t seals;             // reports sent before the failure
    bool short_last = false;  // the last row lacks its subdomain cell
  } cases[] = {
      // The caller's input: refused before any request.
      {"no such column", {"A"}, "nowhere", "CapsuleError: column nowhere does not exist", 0},
      {"a run in the middle is not UTF-8",
       {"A", "\xff", "A"},
       "place",
       "CapsuleError: malformed nickname: could not convert nickname to UTF-8.",
       0},
      {"the last run is not UTF-8",
       {"A", "B", "\xff"},
       "place",
       "CapsuleError: malformed nickname in tail: could not convert nickname to UTF-8.",
       0},
      {"a later row lacks its subdomain cell",
       {"A", "B", "B"},
       "place",
       "CapsuleError: malformed row: row appears to be missing the subdomain column",
       0,
       true},
      {"the first fault in row order wins",
       {"\xff", "A", "B"},
       "place",
       "CapsuleError: malformed nickname: could not convert nickname to UTF-8.",
       0,
       true},
      // The service's answers: the runs before are sealed.
      {"unknown peer without creation",
       {"A", "ghost"},
       "place",
       "Status404: peer with nickname ghost not found",
       2},
      {"a peer id that no bundle can hold",
       {"A", "bad"},
       "place",
       "APIError: Invalid domain ID received: \"dm-0\": Invalid base58 character",
       2},
  };
  auto s = session();
  for (const auto& c : cases) {
    ASSERT_TRUE(service().reset());
    ASSERT_TRUE(service().set_peers(peers));
    Table t = table(c.places);
    // short_last drops the place cell of the last row, so that row lacks its subdomain cell.
    if (c.short_last) t.rows.back().pop_back();
    auto cfg = config();
    cfg.subdomain_from = c.column;
    auto written = encapsulate_to_bytes(*s, t.columns, t.rows, {}, cfg);
    ASSERT_FALSE(written) << c.why;
    EXPECT_EQ(written.error().to_string(), c.text) << c.why;
    EXPECT_EQ(of("domain_seal_capsule").size(), c.seals) << c.why;
    if (c.seals == 0) {
      EXPECT_TRUE(recorded().empty()) << c.why;
    }
    // No create call ever goes to the bad peer's path, because its id is refused before that.
    for (const auto& r : of("domain_create_capsule")) {
      EXPECT_EQ(r.path.find("dm-0"), std::string::npos) << c.why;
    }
  }

  Table t = table({"A"});
  auto cfg = config();
  cfg.subdomain_from = "place";
  // A per-row write of no rows still succeeds, holding only the extras capsule's id.
  auto empty = encapsulate_to_bytes(*s, t.columns, Rows{}, {}, cfg);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->second.ids.size(), 1u);
}

TEST_F(WriteTest, ASessionDomainIdThatNoBundleCanHoldFailsTheWriteBeforeAnyRequest) {
  const struct {
    const char* domain;
    const char* text;
  } cases[] = {
      {"dm-short",
       "CapsuleError: invalid domain id: invalid ID length (must be dm- followed by 11 "
       "characters)"},
      {"DM-MyDomain111",
       "CapsuleError: invalid domain id: invalid ID format (must begin with dm-)"},
      {"dm-MyDomain110", "CapsuleError: invalid domain id: Invalid base58 character"},
  };
  for (const auto& c : cases) {
    // Each bad id is refused with its own message, the same on the one-domain and per-row paths.
    auto s = make_session(c.domain);
    ASSERT_TRUE(service().reset());
    write_context({{"requiredHooks", nlohmann::json::array()}});
    Table t = table({"Oslo"});
    for (bool per_row : {false, true}) {
      auto cfg = config();
      if (per_row) cfg.subdomain_from = "place";
      auto written = encapsulate_to_bytes(*s, t.columns, t.rows, {}, cfg);
      ASSERT_FALSE(written) << c.domain;
      EXPECT_EQ(written.error().to_string(), c.text);
    }
    // No request follows the reset for any of these ids.
    EXPECT_TRUE(recorded().empty()) << c.domain;
  }
}

TEST_F(WriteTest, ACreateAnswerWithABadCapsuleIdIsRefusedBeforeItsCapsuleIsSealed) {
  // Every create gets the same scripted answer, whose capsule id is too short. The id check fails
  // before the hooks, so neither a hook call nor a seal report follows.
  script(testing::reply_rule(
      "domain_create_capsule",
      {{"json",
        {{"id", "ca-1"},
         {"dataKey", ""},
         {"encryptedDataKey", ""},
         {"keyEncryptionKeyID", 1},
         {"createToken", "ct"},
         {"writeContextConfiguration",
          {{"requiredHooks", {{{"hook", "h"}, {"constraint", ""}, {"mode", "sync"}}}}}}}}}));
  auto s = session();
  Table t = table({"Oslo"});
  auto written = encapsulate_to_bytes(*s, t.columns, t.rows, {}, config());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().to_string(),
            "APIError: Invalid capsule ID received: \"ca-1\": invalid ID length (must be ca- "
            "followed by 22 characters)");
  EXPECT_TRUE(of("domain_data_tagging_hook_invoke").empty());
  EXPECT_TRUE(of("domain_seal_capsule").empty());
}

TEST_F(WriteTest, WritingToAFileGivesItsLengthAndTheIds) {
  write_context({{"requiredHooks", nlohmann::json::array()}, {"keyReuseTTL", 3600}});
  auto s = session();
  Table t = table({"Oslo"});
  // A file under the temp directory, named per process so that parallel runs do not clash.
  const auto path = std::filesystem::temp_directory_path() /
                    ("write_test_" + std::to_string(::getpid()) + ".bundle");
  auto to_file = encapsulate_to_local_file(*s, t.columns, t.rows, {}, config(), path.string());
  ASSERT_TRUE(to_file) << to_file.error().to_string();
  // The first value returned is the number of bytes written, which must equal the file's size.
  EXPECT_EQ(to_file->first, std::filesystem::file_size(path));
  std::ifstream in(path, std::ios::binary);
  Bytes content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The metadata ids list the bundle's capsules in their order in the file.
  EXPECT_EQ(std::move(imported(content)).capsule_ids(), to_file->second.ids);
  std::filesystem::remove(path);
}

TEST_F(WriteTest, AFileThatCannotBeWrittenFailsTheWriteBeforeAnyRequest) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("write_test_dir_" + std::to_string(::getpid()));
  // A missing folder, a plain file used as a folder, and a folder used as the file give the three
  // OS causes checked below.
  std::filesystem::create_directories(dir / "a-folder");
  { std::ofstream(dir / "a-file") << "x"; }
  const struct {
    std::filesystem::path path;
    const char* cause;
  } cases[] = {
      {dir / "no-such-folder" / "b", "No such file or directory"},
      {dir / "a-file" / "b", "Not a directory"},
      {dir / "a-folder", "Is a directory"},
  };
  auto s = session();
  for (const auto& c : cases) {
    ASSERT_TRUE(service().reset());
    Table t = table({"Oslo"});
    auto written = encapsulate_to_local_file(*s, t.columns, t.rows, {}, config(), c.path.string());
    ASSERT_FALSE(written) << c.path;
    EXPECT_EQ(
        written.error().to_string(),
        std::string("CapsuleError: Failed to save bundle to file: failed file IO operation: ") +
            c.cause);
    // The file is opened before any request, so a bad path costs no service call.
    EXPECT_TRUE(recorded().empty()) << c.path;
  }
  // Nothing was left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                          std::filesystem::directory_iterator()),
            2);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "a-folder"));
  std::filesystem::remove_all(dir);
}

TEST_F(WriteTest, AnExpiredTokenIsRenewedBeforeTheWrite) {
  // The double hands out an expired token once, so the new session starts with an invalid token.
  ASSERT_TRUE(service().set_token({{"form", "expired"}, {"times", 1}}));
  auto s = session();
  EXPECT_FALSE(s->is_token_valid());
  ASSERT_TRUE(service().set_options({{"check_tokens", true}}));
  Table t = table({"Oslo"});
  auto written = encapsulate_to_bytes(*s, t.columns, t.rows, {}, config());
  ASSERT_TRUE(written) << written.error().to_string();
  // Two authentications. The renewal is the second request recorded, ahead of every call of the
  // write.
  EXPECT_EQ(of("domain_authenticate").size(), 2u);
  EXPECT_EQ(recorded()[1].operation, "domain_authenticate");
}

TEST_F(WriteTest, MessagesNeverCarryADataKey) {
  write_context({{"requiredHooks", nlohmann::json::array()}, {"keyReuseTTL", 3600}});
  auto s = session();
  Table t = table({"Oslo"});
  ASSERT_TRUE(encapsulate_to_bytes(*s, t.columns, t.rows, {}, config()));
  // The double exposes the data key it issued, in base64 and in hex, so the message can be
  // searched for both.
  auto capsules = service().capsules();
  ASSERT_TRUE(capsules);
  const std::string b64 = (*capsules)[0]["data_key_base64"], hex = (*capsules)[0]["data_key_hex"];
  // A service that echoes the key it issued, and the API key, in an error.
  script(testing::reply_rule(
      "domain_seal_capsule",
      {{"status", 400},
       {"body", "key " + b64 + " hex " + hex + " api " + std::string(testing::kTestApiKey)}}));
  auto written = encapsulate_to_bytes(*s, t.columns, t.rows, {}, config());
  ASSERT_FALSE(written);
  const std::string message = written.error().to_string();
  // Each secret the error echoed must be gone from the message, and the redaction marker checked
  // last must appear in its place.
  EXPECT_EQ(message.find(b64), std::string::npos) << message;
  EXPECT_EQ(message.find(hex), std::string::npos) << message;
  EXPECT_EQ(message.find(testing::kTestApiKey), std::string::npos) << message;
  EXPECT_NE(message.find("<redacted secret>"), std::string::npos) << message;
}

}  // namespace
}  // namespace virelantix::session
