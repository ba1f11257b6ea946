// The read road against the service double: opening bundles through the read
// cache, reading them under real compiled policies, and the access log.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include "apis/operations.h"
#include "base/base64.h"
#include "capsule/bundle.h"
#include "capsule/key_object.h"
#include "capsule/test_util.h"
#include "session/interrupt.h"
#include "session/progress.h"
#include "session/read_cache.h"
#include "session/reader.h"
#include "session/rows_test_util.h"
#include "session/session.h"
#include "support/service_double_test_base.h"

namespace virelantix::session {
namespace {

using capsule::Bytes;
using capsule::CapsuleTag;
using capsule::Column;
using capsule::DataElement;
using capsule::SpanTag;
using nlohmann::json;

constexpr const char* kDomain = "dm-AbcDefGhiJk";
constexpr const char* kOtherDomain = "dm-PeerDomain1";

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

CapsuleTag tag(std::string name, std::string value = "v") {
  return CapsuleTag{std::move(name), capsule::TagType::String, std::move(value), "test", {1, 0, 0}};
}

struct Table {
  std::vector<Column> columns;
  std::vector<std::vector<DataElement>> rows;
  std::vector<models::Tag> capsule_tags;  // reported with the seal, returned by open
};

Table extras_table(std::string_view extra) {
  return Table{{Column{"virelantix_extras_v0", {}, true}}, {{DataElement{bytes(extra), {}}}}, {}};
}

// Two columns; row i holds "name-i" (span tag "pii" over bytes 0..4) and
// "mail-i@x" (span tag "email" over the whole cell).
Table people(int rows) {
  Table t;
  t.columns = {Column{"name", {tag("column", "name")}, false}, Column{"mail", {}, false}};
  for (int i = 0; i < rows; ++i) {
    std::string name = "name-" + std::to_string(i);
    std::string mail = "mail-" + std::to_string(i) + "@x";
    t.rows.push_back({DataElement{bytes(name), {SpanTag{tag("pii"), 0, 4}}},
                      DataElement{bytes(mail), {SpanTag{tag("email"), 0, mail.size()}}}});
  }
  return t;
}

class ReadRoadTest : public testing::ServiceDoubleTest {
 protected:
  void SetUp() override {
    ServiceDoubleTest::SetUp();
    session_ = make_session();
  }

  std::unique_ptr<Session> make_session() {
    apis::Configuration c;
    c.base_url = service().base_url();
    c.api_key = apis::ApiKey{std::nullopt, std::string(testing::kTestApiKey)};
    auto s = Session::with_configuration(kDomain, std::move(c));
    EXPECT_TRUE(s->authenticate());
    return s;
  }

  static void read_context(const std::string& name, const std::string& policy,
                           json configuration = json::object()) {
    ASSERT_TRUE(service().set_read_context(name, configuration, policy));
  }

  // A create answer of the double, to seal capsules under.
  models::CapsuleCreateResponse create(const std::string& domain = kDomain) {
    auto r = apis::domain_create_capsule(session_->configuration(), domain, "w", json::object());
    EXPECT_TRUE(r);
    return *r;
  }

  capsule::SealedCapsule seal(const models::CapsuleCreateResponse& answer, const Table& table,
                              uint8_t nonce = 0, const std::string& domain = kDomain) {
    std::vector<uint8_t> key_object, wrapped;
    base::Base64DecodeError e;
    EXPECT_TRUE(base::base64_decode(answer.data_key, key_object, e));
    EXPECT_TRUE(base::base64_decode(answer.encrypted_data_key, wrapped, e));
    auto key = capsule::deserialize_ciphertext(key_object);
    EXPECT_TRUE(key);
    auto c = capsule::Capsule::create(wrapped, uint64_t(answer.key_encryption_key_id), domain,
                                      answer.id, table.columns, table.rows, {});
    capsule::Nonce n{};
    n[11] = nonce;
    auto sealed = c.seal(key->ciphertext, n);
    EXPECT_TRUE(sealed);
    if (!table.capsule_tags.empty()) {
      models::CapsuleSealRequest report{table.capsule_tags, {}, 0, answer.create_token};
      EXPECT_TRUE(apis::domain_seal_capsule(session_->configuration(), domain, answer.id, report));
    }
    return *sealed;
  }

  capsule::SealedCapsule seal(const Table& table, const std::string& domain = kDomain) {
    return seal(create(domain), table, 0, domain);
  }

  Bytes bundle(const std::vector<capsule::SealedCapsule>& capsules) {
    auto b = capsule::CapsuleBundle::create(kDomain);
    for (const auto& c : capsules) b.add_capsule(c);
    auto out = b.export_to_bytes();
    EXPECT_TRUE(out);
    return *out;
  }

  // extras "extra" followed by the tables, each in a capsule of its own.
  Bytes bundle_of(const std::vector<Table>& tables) {
    std::vector<capsule::SealedCapsule> capsules{seal(extras_table("extra"))};
    for (const auto& t : tables) capsules.push_back(seal(t));
    return bundle(capsules);
  }

  static json access_log() { return *service().access_log(); }
  static json opens() { return *service().opens(); }

  std::unique_ptr<Session> session_;
};

// How often tags named `name` occur in an access-log tag summary.
int occurrences(const json& summary, const std::string& name) {
  int n = 0;
  for (const auto& u : summary["uniqueTags"])
    if (u["tag"]["name"] == name) n += u["occurrences"].get<int>();
  return n;
}

models::Tag service_tag(std::string name, std::optional<std::string> version = "1.0.0") {
  return models::Tag{std::move(name), "cv", models::TagTypeField::String, "hook",
                     std::move(version)};
}

TEST_F(ReadRoadTest, OpensAndReadsUnderThePolicy) {
  read_context("ctx", "read_redact.wasm");
  Table t = people(3);
  t.capsule_tags = {service_tag("region")};
  auto opened = session_->from_raw(bundle_of({t}), "ctx");
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto& [capsule, denied] = *opened;
  EXPECT_TRUE(denied.empty());
  EXPECT_EQ(capsule.extra_data(), "extra");
  ASSERT_EQ(capsule.capsule_ids().size(), 1u);

  auto read = capsule.read_all({{"purpose", "analytics"}});
  ASSERT_TRUE(read) << read.error().to_string();
  ASSERT_EQ(read->rows().size(), 3u);
  EXPECT_EQ(text(read->rows()[1][0]), "{redacted}-1");
  EXPECT_EQ(text(read->rows()[1][1]), "mail-1@x");
  ASSERT_EQ(read->columns.size(), 2u);
  EXPECT_EQ(read->columns[0].name, "name");
  ASSERT_EQ(read->capsule_tags.size(), 1u);
  EXPECT_EQ(read->capsule_tags[0].name, "region");
  EXPECT_EQ(read->capsule_tags[0].hook_version, (capsule::HookVersion{1, 0, 0}));
  // Cell 0 has two spans: "{redacted}" (region, column, pii) and "-1"
  // (region, column).
  const auto tags = read->span_tags()[1][0];
  ASSERT_EQ(tags.size(), 5u);
  EXPECT_EQ(tags[2].tag.name, "pii");
  EXPECT_EQ(std::make_pair(tags[2].start, tags[2].end), std::make_pair(uint64_t{0}, uint64_t{10}));
  EXPECT_EQ(std::make_pair(tags[4].start, tags[4].end), std::make_pair(uint64_t{10}, uint64_t{12}));

  auto log = access_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0]["known_token"].get<bool>());
  const auto& info = log[0]["entry"]["readInfo"];
  EXPECT_EQ(log[0]["entry"]["operation"], "read");
  EXPECT_EQ(info["parameters"], (json{{"purpose", "analytics"}}));
  EXPECT_EQ(info["returnedRecords"], 3);
  EXPECT_EQ(info["filteredRecords"], 0);
  // Every tag active over a span counts once per span.
  EXPECT_EQ(occurrences(info["redactedTags"], "pii"), 3);
  EXPECT_EQ(occurrences(info["redactedTags"], "region"), 3);
  EXPECT_EQ(occurrences(info["allowedTags"], "region"), 6);  // "-i" and the mail cell
  EXPECT_EQ(occurrences(info["allowedTags"], "email"), 3);
  EXPECT_TRUE(info["tokenizedTags"]["uniqueTags"].empty());

  // A second read gives the same result from the decision cache and logs again.
  auto again = capsule.read_all({{"purpose", "analytics"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->rows(), read->rows());
  EXPECT_EQ(access_log().size(), 2u);

  // Without span tags: the same cells and the same decisions, the same
  // access-log entry, but no span kept.
  auto bare = capsule.read_all({{"purpose", "analytics"}}, /*keep_spans=*/false);
  ASSERT_TRUE(bare) << bare.error().to_string();
  EXPECT_EQ(bare->rows(), read->rows());
  EXPECT_EQ(bare->cells.span_count(), 0u);
  EXPECT_EQ(bare->capsule_tags.size(), 1u);
  log = access_log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2]["entry"]["readInfo"], log[0]["entry"]["readInfo"]);
}

TEST_F(ReadRoadTest, RecordsCapsulesAndTokens) {
  Table secret = people(3);
  secret.rows[1][1].span_tags.push_back(SpanTag{tag("secret"), 0, 1});
  {
    read_context("records", "read_deny_record.wasm");
    auto opened = session_->from_raw(bundle_of({secret}), "records");
    ASSERT_TRUE(opened);
    auto read = opened->first.read_all({});
    ASSERT_TRUE(read);
    ASSERT_EQ(read->rows().size(), 2u);
    EXPECT_EQ(text(read->rows()[1][0]), "name-2");
    const json info = access_log().back()["entry"]["readInfo"];
    EXPECT_EQ(info["returnedRecords"], 2);
    EXPECT_EQ(info["filteredRecords"], 1);
    // Only the returned records' tags count, though the dropped record's
    // first cell was allowed before its second cell denied it.
    EXPECT_EQ(occurrences(info["allowedTags"], "pii"), 2);
    EXPECT_EQ(occurrences(info["allowedTags"], "column"), 4);  // two spans per name cell
    EXPECT_EQ(occurrences(info["allowedTags"], "email"), 2);
    EXPECT_EQ(occurrences(info["allowedTags"], "secret"), 0);
  }
  {
    // An allowed capsule first, then one with a capsule-denying tag: the read
    // fails after the first capsule was logged.
    read_context("capsules", "read_deny_capsule.wasm");
    Table denied = people(1);
    denied.rows[0][0].span_tags.push_back(SpanTag{tag("export-control"), 1, 2});
    const size_t logged = access_log().size();
    auto opened = session_->from_raw(bundle_of({people(2), denied}), "capsules");
    ASSERT_TRUE(opened);
    auto read = opened->first.read_all({});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().to_string(), "CapsuleError: policy denied access to capsule");
    EXPECT_EQ(read.error().cause(), SessionError::Cause::Policy);
    EXPECT_EQ(access_log().size(), logged + 1);
  }
  {
    read_context("tokens", "read_tokenize.wasm");
    auto opened = session_->from_raw(bundle_of({people(2)}), "tokens");
    ASSERT_TRUE(opened);
    auto read = opened->first.read_all({});
    ASSERT_TRUE(read);
    EXPECT_EQ(text(read->rows()[0][1]), "{redacted}");  // never the clear text
    EXPECT_EQ(text(read->rows()[0][0]), "name-0");
    const json info = access_log().back()["entry"]["readInfo"];
    ASSERT_EQ(info["tokenizedTags"]["uniqueTags"].size(), 1u);
    EXPECT_EQ(info["tokenizedTags"]["uniqueTags"][0]["tag"]["name"], "email");
    EXPECT_EQ(info["tokenizedTags"]["uniqueTags"][0]["occurrences"], 2);
  }
  {
    read_context("none", "read_nomatch.wasm");
    auto opened = session_->from_raw(bundle_of({people(1)}), "none");
    ASSERT_TRUE(opened);
    auto read = opened->first.read_all({});
    ASSERT_TRUE(read);
    EXPECT_EQ(text(read->rows()[0][0]), "name-0");
  }
}

TEST_F(ReadRoadTest, TagsOverHiddenStretchesComeBackWithoutTheirValues) {
  // A hook-style tag whose value quotes the text it marks, inside a cell of
  // a tagged column; the policy hides the stretch (by redaction or by
  // tokenization, which also redacts).
  const struct {
    const char* policy;
    const char* trigger;
    const char* summary;
  } cases[] = {
      {"read_redact.wasm", "pii", "redactedTags"},
      {"read_tokenize.wasm", "email", "tokenizedTags"},
  };
  for (const auto& c : cases) {
    read_context("hide", c.policy);
    Table t;
    t.columns = {Column{"note", {tag("column", "note")}, false}};
    const CapsuleTag quoted{c.trigger, capsule::TagType::String, "Ann", "people-hook", {2, 1, 7}};
    t.rows = {{DataElement{bytes("call Ann now"), {SpanTag{quoted, 5, 8}}}}};
    auto opened = session_->from_raw(bundle_of({t}), "hide");
    ASSERT_TRUE(opened) << c.policy;
    auto read = opened->first.read_all({});
    ASSERT_TRUE(read) << c.policy;
    ASSERT_EQ(read->rows().size(), 1u);
    EXPECT_EQ(text(read->rows()[0][0]), "call {redacted} now") << c.policy;

    CapsuleTag hidden = quoted;
    hidden.value = "{redacted}";
    CapsuleTag hidden_column = tag("column", "{redacted}");
    const std::vector<SpanTag> expected = {
        {tag("column", "note"), 0, 5},
        {hidden_column, 5, 15},
        {hidden, 5, 15},
        {tag("column", "note"), 15, 19},
    };
    const auto got = read->span_tags()[0][0];
    ASSERT_EQ(got.size(), expected.size()) << c.policy;
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_TRUE(got[i].tag == expected[i].tag && got[i].start == expected[i].start &&
                  got[i].end == expected[i].end)
          << c.policy << " tag " << i << ": " << got[i].tag.name << "=" << got[i].tag.value << " "
          << got[i].start << ".." << got[i].end;
    }

    // The service still learns which tags were hidden, values included.
    const json info = access_log().back()["entry"]["readInfo"];
    bool logged = false;
    for (const auto& u : info[c.summary]["uniqueTags"]) {
      if (u["tag"]["name"] == c.trigger) {
        EXPECT_EQ(u["tag"]["value"], "Ann") << c.policy;
        EXPECT_EQ(u["tag"]["source"], "people-hook") << c.policy;
        logged = true;
      }
      if (u["tag"]["name"] == "column") {
        EXPECT_EQ(u["tag"]["value"], "note") << c.policy;
      }
    }
    EXPECT_TRUE(logged) << c.policy;
    EXPECT_EQ(occurrences(info[c.summary], "column"), 1) << c.policy;
    EXPECT_EQ(occurrences(info["allowedTags"], "column"), 2) << c.policy;
  }
}

TEST_F(ReadRoadTest, ReadLoggingInAllItsForms) {
  const struct {
    const char* why;
    json configuration;
    bool logged;
  } cases[] = {
      {"true", {{"disableReadLogging", true}}, false},
      {"false", {{"disableReadLogging", false}}, true},
      {"absent", json::object(), true},
      {"null", {{"disableReadLogging", nullptr}}, true},
  };
  for (const auto& c : cases) {
    read_context("log", "read_allow.wasm", c.configuration);
    auto opened = session_->from_raw(bundle_of({people(1)}), "log");
    ASSERT_TRUE(opened) << c.why;
    const size_t before = recorded().size();
    ASSERT_TRUE(opened->first.read_all({})) << c.why;
    EXPECT_EQ(recorded().size(), before + (c.logged ? 1 : 0)) << c.why;
  }
}

TEST_F(ReadRoadTest, Refusals) {
  read_context("ctx", "read_allow.wasm");
  auto extras = seal(extras_table("extra"));
  auto data = seal(people(1));
  const Bytes b = bundle({extras, data});

  ASSERT_TRUE(service().refuse(extras.header.capsule_id, 401, 1));
  auto opened = session_->from_raw(b, "ctx");
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(opened->second, std::vector<std::string>{extras.header.capsule_id});
  EXPECT_EQ(opened->first.extra_data(), "");
  EXPECT_EQ(opened->first.capsule_ids(), std::vector<std::string>{data.header.capsule_id});

  // A refusal is not cached: the next open asks again.
  ASSERT_TRUE(service().refuse(data.header.capsule_id, 401, 1));
  auto none = session_->from_raw(b, "ctx");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "CapsuleError: No capsules were unsealed (access denied?)");
  EXPECT_EQ(none.error().cause(), SessionError::Cause::Policy);
  auto fine = session_->from_raw(b, "ctx");
  ASSERT_TRUE(fine);

  ASSERT_TRUE(service().command("POST", "refuse",
                                {{"capsule", data.header.capsule_id},
                                 {"status", 403},
                                 {"json", {{"message", "no"}}},
                                 {"times", 1}}));
  auto forbidden = session_->from_raw(b, "ctx");
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().to_string(),
            "APIError: open request failed (403 Forbidden): {\"message\":\"no\"}");

  // A body that echoes the bearer token never brings it into a message.
  const std::string token = *session_->configuration().bearer_token;
  ASSERT_TRUE(service().command("POST", "refuse",
                                {{"capsule", data.header.capsule_id},
                                 {"status", 400},
                                 {"json", {{"echo", token}}},
                                 {"times", 1}}));
  auto echoed = session_->from_raw(b, "ctx");
  ASSERT_FALSE(echoed);
  EXPECT_EQ(echoed.error().message().find(token), std::string::npos);
  EXPECT_NE(echoed.error().message().find(SecretRegistry::kMark), std::string::npos);

  auto only_extras = session_->from_raw(bundle({extras}), "ctx");
  ASSERT_FALSE(only_extras);
  EXPECT_EQ(only_extras.error().message(), "No capsules were unsealed (access denied?)");
  auto empty = session_->from_raw(bundle({}), "ctx");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "No capsules were unsealed (access denied?)");
}

TEST_F(ReadRoadTest, ReadCacheServesAnswersWhileTheyLast) {
  auto answer = create();
  auto extras = seal(extras_table("x"));
  auto first = seal(answer, people(1), 0);
  auto second = seal(answer, people(2), 1);  // same capsule id
  const Bytes b = bundle({extras, first, second});
  auto opens_of = [&] {
    int n = 0;
    for (const auto& o : opens())
      if (o["capsule"] == answer.id) ++n;
    return n;
  };
  const struct {
    const char* why;
    json configuration;
    int opens_first, opens_again;
  } cases[] = {
      {"ttl 60: one open, none on reopening", {{"keyCacheTTL", 60}}, 1, 0},
      {"ttl absent", json::object(), 2, 2},
      {"ttl 0", {{"keyCacheTTL", 0}}, 2, 2},
      {"ttl negative", {{"keyCacheTTL", -5}}, 2, 2},
  };
  for (const auto& c : cases) {
    session_ = make_session();  // a fresh read cache
    read_context("ttl", "read_redact.wasm", c.configuration);
    int before = opens_of();
    auto opened = session_->from_raw(b, "ttl");
    ASSERT_TRUE(opened) << c.why;
    EXPECT_EQ(opens_of() - before, c.opens_first) << c.why;
    const auto& caps = opened->first.capsules();
    ASSERT_EQ(caps.size(), 2u);
    EXPECT_EQ(caps[0].engine == caps[1].engine, c.opens_first == 1) << c.why;
    // Reopening within the time to live needs neither the service nor a compile.
    const uint64_t compiles = policy_module_compiles();
    before = opens_of();
    ASSERT_TRUE(session_->from_raw(b, "ttl"));
    EXPECT_EQ(opens_of() - before, c.opens_again) << c.why;
    EXPECT_EQ(policy_module_compiles(), compiles) << c.why;
    auto read = opened->first.read_all({});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->rows().size(), 3u);
  }
}

TEST_F(ReadRoadTest, AgingIsMonotonicAndByTheAnswersTimeToLive) {
  read_context("ttl", "read_allow.wasm", {{"keyCacheTTL", 30}});
  auto c = seal(people(1));
  models::CapsuleOpenRequest request{base::base64_encode(c.header.encrypted_dek),
                                     int64_t(c.header.kek_id)};
  ReadCache cache(10);
  auto now = std::chrono::steady_clock::now();
  cache.set_clock([&] { return now; });
  auto open = [&] {
    return cache.open_capsule(session_->configuration(), kDomain, c.header.capsule_id, "ttl",
                              request);
  };
  auto a = open();
  ASSERT_TRUE(a && *a);
  now += std::chrono::seconds(29);
  auto b = open();
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*a)->policy_engine, (*b)->policy_engine);
  now += std::chrono::seconds(2);
  auto c2 = open();
  ASSERT_TRUE(c2 && *c2);
  EXPECT_NE((*a)->policy_engine, (*c2)->policy_engine);
  EXPECT_EQ(cache.size(), 1u);

  ReadCache off(0);
  EXPECT_FALSE(off.enabled());
  auto x =
      off.open_capsule(session_->configuration(), kDomain, c.header.capsule_id, "ttl", request);
  auto y =
      off.open_capsule(session_->configuration(), kDomain, c.header.capsule_id, "ttl", request);
  ASSERT_TRUE(x && *x && y && *y);
  EXPECT_NE((*x)->policy_engine, (*y)->policy_engine);
}

TEST_F(ReadRoadTest, CapsulesOfAnotherDomainGetAQualifiedContextName) {
  read_context("ctx", "read_allow.wasm");
  auto extras = seal(extras_table("x"));
  auto own = seal(people(1));
  auto foreign = seal(people(1), kOtherDomain);
  auto opened = session_->from_raw(bundle({extras, own, foreign}), "ctx");
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto log = opens();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1]["domain"], kDomain);
  EXPECT_EQ(log[1]["read_context"], "ctx");
  EXPECT_EQ(log[2]["domain"], kOtherDomain);
  EXPECT_EQ(log[2]["read_context"], std::string(kDomain) + "::ctx");
  ASSERT_TRUE(opened->first.read_all({}));
  auto entries = access_log();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1]["domain"], kOtherDomain);
}

TEST_F(ReadRoadTest, OpenFailures) {
  read_context("ctx", "read_allow.wasm");
  auto b = bundle_of({people(1)});

  auto garbage = session_->from_raw(bytes("not a bundle"), "ctx");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind(), SessionError::Kind::StreamReadFailure);
  EXPECT_EQ(garbage.error().message().rfind("Failed to read bundle from bytes ", 0), 0u);
  auto missing = session_->from_file("/nonexistent/bundle.vlx", "ctx");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("Failed to read bundle from disk ", 0), 0u);

  const struct {
    const char* why;
    json body;
    SessionError::Kind kind;
    std::string prefix;
  } cases[] = {
      {"key not base64",
       {{"name", "bad"}, {"decryption_key_form", "not_base64"}},
       SessionError::Kind::Base64Error,
       "Failed to decode key: "},
      {"key object broken",
       {{"name", "bad"}, {"decryption_key_form", "not_cbor"}},
       SessionError::Kind::CBORError,
       "Failed to deserialize key: "},
      {"policy not base64",
       {{"name", "bad"}, {"configuration", {{"policyAssembly", "%%%"}}}},
       SessionError::Kind::Base64Error,
       "Failed to decode policy bundle: "},
      {"policy not a module",
       {{"name", "bad"}, {"configuration", {{"policyAssembly", "AAAA"}}}},
       SessionError::Kind::OPAError,
       "failed to load bundle: "},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(service().command("POST", "read-context", c.body)) << c.why;
    auto r = session_->from_raw(b, "bad");
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().kind(), c.kind) << c.why << ": " << r.error().to_string();
    EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << c.why << ": " << r.error().message();
  }
}

// An opened bundle file keeps only where its ciphertexts lie: every read
// decrypts them again and checks their tags first, so a file changed after
// it was opened fails the read (nothing returned) instead of giving other
// data, on any thread count, while a file replaced by a rename is not the
// opened one and still reads as it was.
TEST_F(ReadRoadTest, AFileChangedAfterItWasOpenedFailsTheRead) {
  read_context("ctx", "read_allow.wasm");
  const Bytes raw = bundle_of({people(40), people(60)});
  char folder[] = "/tmp/vlx-read-test-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/b.vlx";
  auto write = [&](const Bytes& content) {
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    if (f == nullptr) f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
    std::fclose(f);
  };
  auto layout = [&] { return capsule::BundleFile::open(path).value(); };
  const struct {
    const char* why;
    std::function<void()> change;
    bool fails;
    bool first_fails = false;  // the first data capsule changed too
  } cases[] = {
      {"unchanged", [] {}, false},
      {"a ciphertext byte of the last capsule flipped in place",
       [&] {
         const auto& c = layout()->capsules().back();
         Bytes changed = raw;
         changed[c.offset + c.size / 2] ^= 0x20;
         write(changed);
       },
       true},
      {"cut short inside the last capsule",
       [&] {
         const auto& c = layout()->capsules().back();
         ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.offset + c.size / 2)), 0);
       },
       true},
      {"overwritten in place by another bundle of the same shape",
       [&] { write(bundle_of({people(40), people(60)})); },
       true,
       true},
      {"replaced by a rename",
       [&] {
         const std::string other = std::string(folder) + "/other.vlx";
         std::FILE* f = std::fopen(other.c_str(), "wb");
         ASSERT_NE(f, nullptr);
         const Bytes replacement = bundle_of({people(5)});
         std::fwrite(replacement.data(), 1, replacement.size(), f);
         std::fclose(f);
         ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
       },
       false},
  };
  auto expected = session_->from_raw(raw, "ctx");
  ASSERT_TRUE(expected);
  const auto want = expected->first.read_all({});
  ASSERT_TRUE(want);
  ASSERT_EQ(want->rows().size(), 100u);
  for (const auto& c : cases) {
    for (const size_t threads : {1, 4}) {
      ::unlink(path.c_str());
      write(raw);
      session_->set_threads(threads);
      auto opened = session_->from_file(path, "ctx");
      ASSERT_TRUE(opened) << c.why << ": " << opened.error().to_string();
      c.change();
      const size_t logged = access_log().size();
      auto read = opened->first.read_all({});
      auto steps = opened->first.read_steps({});
      auto first = steps.next();
      if (c.first_fails) {
        ASSERT_FALSE(read) << c.why;
        ASSERT_FALSE(first) << c.why;
        for (const auto* failed : {&read.error(), &first.error()}) {
          EXPECT_EQ(failed->to_string().rfind("CapsuleError: Failed to unseal capsule: ", 0), 0u);
          EXPECT_EQ(failed->cause(), SessionError::Cause::Integrity) << c.why;
        }
        EXPECT_TRUE(steps.done()) << c.why;
        EXPECT_EQ(access_log().size(), logged) << c.why;
        continue;
      }
      // Steps read the first data capsule, which is unchanged, then fail.
      ASSERT_TRUE(first && *first) << c.why;
      const auto want_rows = want->rows();
      EXPECT_EQ((*first)->rows(), decltype(want_rows)(want_rows.begin(), want_rows.begin() + 40))
          << c.why;
      auto second = steps.next();
      if (!c.fails) {
        ASSERT_TRUE(read) << c.why << ": " << read.error().to_string();
        EXPECT_EQ(read->rows(), want->rows()) << c.why;
        ASSERT_TRUE(second && *second) << c.why;
        continue;
      }
      ASSERT_FALSE(read) << c.why;
      ASSERT_FALSE(second) << c.why;
      for (const auto* failed : {&read.error(), &second.error()}) {
        const std::string text = failed->to_string();
        EXPECT_EQ(text.rfind("CapsuleError: Failed to unseal capsule: ", 0), 0u) << text;
        EXPECT_EQ(failed->cause(), SessionError::Cause::Integrity) << c.why;
      }
      EXPECT_TRUE(steps.done()) << c.why;
      // The unchanged first data capsule was read and logged, twice.
      EXPECT_EQ(access_log().size() - logged, 2u) << c.why;
    }
  }
  ::unlink(path.c_str());
  ::rmdir(folder);
}

TEST_F(ReadRoadTest, TheFirstCapsuleThatFailsToOpenNamesTheFailureForEveryThreadCount) {
  read_context("ctx", "read_allow.wasm");
  // A capsule whose tag does not hold, and one that decrypts to bytes that
  // are no capsule body: two different texts.
  auto damaged = [&] {
    capsule::SealedCapsule c = seal(people(3));
    Bytes b = c.ciphertext.to_bytes();
    b.back() ^= 1;
    c.ciphertext = std::move(b);
    return c;
  };
  auto not_a_body = [&] {
    const auto answer = create();
    capsule::SealedCapsule c = seal(answer, people(3));
    std::vector<uint8_t> key_object;
    base::Base64DecodeError e;
    EXPECT_TRUE(base::base64_decode(answer.data_key, key_object, e));
    auto key = capsule::deserialize_ciphertext(key_object);
    capsule::Nonce n{};
    n[11] = 7;
    auto garbage = capsule::encrypt_aes_gcm_256(key->ciphertext, n, bytes("no body"));
    EXPECT_TRUE(garbage);
    c.ciphertext = std::move(*garbage);
    return c;
  };
  const capsule::SealedCapsule a = damaged(), b = not_a_body();
  for (const bool damaged_first : {true, false}) {
    std::vector<capsule::SealedCapsule> capsules{seal(extras_table("extra"))};
    for (int i = 0; i < 6; ++i) capsules.push_back(seal(people(50)));
    capsules.push_back(damaged_first ? a : b);
    capsules.push_back(damaged_first ? b : a);
    for (int i = 0; i < 6; ++i) capsules.push_back(seal(people(50)));
    const Bytes raw = bundle(capsules);
    std::string one_thread;
    for (const size_t threads : {1, 4, 16}) {
      session_->set_threads(threads);
      auto opened = session_->from_raw(raw, "ctx");
      ASSERT_FALSE(opened);
      const std::string text = opened.error().to_string();
      EXPECT_EQ(text.rfind("CapsuleError: Failed to unseal capsule: ", 0), 0u) << text;
      EXPECT_EQ(opened.error().cause(), SessionError::Cause::Integrity);
      if (threads == 1) {
        one_thread = text;
        EXPECT_EQ(text.find("AEAD cipher failure") != std::string::npos, damaged_first) << text;
      }
      EXPECT_EQ(text, one_thread) << threads;
    }
  }
}

// Rows with every kind of decision of the read_* fixtures: "pii" (redacted
// by read_redact), "email" (tokenized by read_tokenize), "secret" (dropped by
// read_deny_record), "size" values big, small and, at `broken_row`, no size
// (read_failing_builtin fails there), and tag values that change often.
Table mixed(int rows, int broken_row = -1) {
  Table t;
  t.columns = {Column{"name", {tag("column", "name")}, false}, Column{"mail", {}, false}};
  for (int i = 0; i < rows; ++i) {
    std::string name = "name-" + std::to_string(i);
    std::string mail = "mail-" + std::to_string(i) + "@x";
    std::vector<SpanTag> name_tags, mail_tags;
    if (i % 3 == 0) name_tags.push_back(SpanTag{tag("pii", std::to_string(i % 50)), 0, 4});
    if (i % 7 == 0) name_tags.push_back(SpanTag{tag("secret"), 2, 6});
    if (i % 5 == 0) mail_tags.push_back(SpanTag{tag("email"), 0, mail.size()});
    if (i % 11 == 0) mail_tags.push_back(SpanTag{tag("size", i % 2 ? "2kb" : "10b"), 1, 3});
    if (i == broken_row) mail_tags.push_back(SpanTag{tag("size", "lots"), 0, 2});
    t.rows.push_back({DataElement{bytes(name), std::move(name_tags)},
                      DataElement{bytes(mail), std::move(mail_tags)}});
  }
  return t;
}

// A large first data capsule (its buffer readied while the service is
// asked, a file's ciphertext read in slices) opens from memory and from a
// file on every thread count, and damaged it fails with the text one
// thread gives.
TEST_F(ReadRoadTest, ALargeFirstDataCapsuleOpensAndFailsAlikeOnEveryRoad) {
  read_context("ctx", "read_allow.wasm");
  const capsule::SealedCapsule intact = seal(mixed(400000));
  ASSERT_GT(intact.ciphertext.size(), size_t{8} << 20);
  capsule::SealedCapsule damaged = intact;
  Bytes flipped = intact.ciphertext.to_bytes();
  flipped[flipped.size() / 3] ^= 4;
  damaged.ciphertext = std::move(flipped);
  char folder[] = "/tmp/vlx-read-test-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/b.vlx";
  for (const bool is_damaged : {false, true}) {
    const Bytes raw =
        bundle({seal(extras_table("extra")), is_damaged ? damaged : intact, seal(people(50))});
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(raw.data()),
                static_cast<std::streamsize>(raw.size()));
    }
    std::string one_thread;
    for (const bool from_file : {false, true}) {
      for (const size_t threads : {1, 4, 16}) {
        session_->set_threads(threads);
        auto opened = from_file ? session_->from_file(path, "ctx") : session_->from_raw(raw, "ctx");
        if (!is_damaged) {
          ASSERT_TRUE(opened) << threads << ": " << opened.error().to_string();
          EXPECT_EQ(opened->first.capsules().size(), 2u);
          continue;
        }
        ASSERT_FALSE(opened) << threads;
        const std::string text = opened.error().to_string();
        EXPECT_NE(text.find("Failed to unseal capsule: "), std::string::npos) << text;
        EXPECT_EQ(opened.error().cause(), SessionError::Cause::Integrity) << text;
        if (one_thread.empty()) one_thread = text;
        EXPECT_EQ(text, one_thread) << from_file << " " << threads;
      }
    }
  }
  ::unlink(path.c_str());
  ::rmdir(folder);
}

TEST_F(ReadRoadTest, ReadsTheSameOnEveryThreadCount) {
  // Capsules large enough to be read in chunks on several threads.
  const Bytes b = bundle_of({mixed(7000), mixed(3000), mixed(5000, 4321)});
  struct Outcome {
    std::string error;
    std::vector<std::vector<Bytes>> rows;
    std::string tags;
    json log;
  };
  for (const char* policy : {"read_redact.wasm", "read_tokenize.wasm", "read_deny_record.wasm",
                             "read_failing_builtin.wasm"}) {
    read_context("ctx", policy);
    std::optional<Outcome> one_thread;
    // The read whole, and in steps (a capsule a step) joined; a step's
    // records handed back are rebuilt over the next capsule in their room.
    struct Run {
      size_t threads;
      bool stepwise;
      bool recycled = false;
    };
    for (const auto& [threads, stepwise, recycled] : std::vector<Run>{
             {1, false}, {4, false}, {3, false}, {1, true}, {4, true}, {1, true, true},
             {4, true, true}}) {
      const std::string why = std::string(policy) + " on " + std::to_string(threads) +
                              (stepwise ? " in steps" : "") + (recycled ? " handed back" : "");
      session_->set_threads(threads);
      const size_t logged = access_log().size();
      auto opened = session_->from_raw(b, "ctx");
      ASSERT_TRUE(opened) << why << ": " << opened.error().to_string();
      Outcome got;
      auto take = [&](const SessionCapsule::ReadResult& read) {
        for (auto& row : read.rows()) got.rows.push_back(std::move(row));
        for (const auto& row : read.span_tags()) {
          for (const auto& cell : row) {
            for (const auto& t : cell) {
              got.tags += t.tag.name + "=" + t.tag.value + "@" + std::to_string(t.start) + ":" +
                          std::to_string(t.end) + ";";
            }
            got.tags += "|";
          }
        }
      };
      if (!stepwise) {
        auto read = opened->first.read_all({{"purpose", "analytics"}});
        if (read) {
          take(*read);
        } else {
          got.error = read.error().to_string();
        }
      } else {
        auto steps = opened->first.read_steps({{"purpose", "analytics"}});
        EXPECT_EQ(steps.total_rows(), 15000u) << why;
        size_t taken = 0;
        while (true) {
          auto step = steps.next();
          if (!step) {
            got.error = step.error().to_string();
            EXPECT_TRUE(steps.done()) << why;
            EXPECT_FALSE(steps.next()->has_value()) << why;  // nothing after a failure
            break;
          }
          if (!*step) break;
          ASSERT_EQ((*step)->columns.size(), 2u) << why;
          take(**step);
          if (recycled) steps.recycle(std::move(**step));
          ++taken;
        }
        // A failed read returns nothing whole; in steps, the capsules
        // before the failing one came through.
        EXPECT_EQ(taken, got.error.empty() ? 3u : 2u) << why;
        if (!got.error.empty()) {
          got.rows.clear();
          got.tags.clear();
        }
      }
      const json log = access_log();
      for (size_t i = logged; i < log.size(); ++i) got.log.push_back(log[i]["entry"]);
      if (!one_thread) {
        one_thread = std::move(got);
        continue;
      }
      EXPECT_EQ(got.error, one_thread->error) << why;
      EXPECT_EQ(got.rows, one_thread->rows) << why;
      EXPECT_EQ(got.tags, one_thread->tags) << why;
      EXPECT_EQ(got.log, one_thread->log) << why;
    }
    // The table exercises what it is meant to.
    if (std::string(policy) == "read_failing_builtin.wasm") {
      EXPECT_NE(one_thread->error, "") << policy;
      EXPECT_EQ(one_thread->log.size(), 2u) << policy;
    } else {
      EXPECT_EQ(one_thread->error, "") << policy;
      EXPECT_EQ(one_thread->log.size(), 3u) << policy;
    }
  }
}

// Rows of plain cells without span tags are taken whole, many at a time,
// when span tags are not kept; kept, every cell goes through the general
// road. Both give the same rows, log entries and progress marks, also
// where the rows break the run: an empty cell, a narrower row, a column
// whose cells are redacted, a cell with a span tag now and then.
TEST_F(ReadRoadTest, RowsTakenWholeReadAsCellByCell) {
  read_context("ctx", "read_redact.wasm");
  const auto table_of = [](bool tagged) {
    Table t;
    t.columns = {Column{"a", {tag("column", "a")}, false}, Column{"b", {}, false},
                 Column{"c", {}, false}};
    for (int i = 0; i < 12000; ++i) {
      std::vector<DataElement> row{
          DataElement{bytes("a-" + std::to_string(i)), {}},
          DataElement{i % 97 == 0 ? Bytes() : bytes("bb-" + std::to_string(i)), {}},
          DataElement{bytes("c-" + std::to_string(i * 7)), {}}};
      if (tagged && i % 5 == 0) row[0].span_tags.push_back(SpanTag{tag("pii"), 0, 1});
      if (i % 1499 == 0) row.pop_back();
      t.rows.push_back(std::move(row));
    }
    return t;
  };
  const Table plain = table_of(false);
  Table redacted = plain;
  redacted.columns[2].tags.push_back(tag("pii"));
  const Bytes b = bundle_of({plain, table_of(true), redacted, plain});
  for (const size_t threads : {1, 4}) {
    session_->set_threads(threads);
    std::vector<std::tuple<std::vector<std::vector<Bytes>>, json, std::vector<uint64_t>>> got;
    // With span tags, without, and with span tags from steps that leave
    // the next capsule's decryption under way while the caller works on
    // the records (its small cells are decrypted ahead on several threads),
    // and also each capsule's access-log entry being sent.
    for (const auto& [keep_spans, settled, behind] :
         {std::tuple{true, true, false}, std::tuple{false, true, false},
          std::tuple{true, false, false}, std::tuple{true, false, true}}) {
      auto opened = session_->from_raw(b, "ctx");
      ASSERT_TRUE(opened) << threads;
      const size_t logged = access_log().size();
      std::vector<uint64_t> marks;
      std::vector<std::vector<Bytes>> rows;
      {
        ProgressScope scope([&](uint64_t done, uint64_t) {
          marks.push_back(done);
          return true;
        });
        // A capsule a step: each step's records view its plaintext.
        auto steps = opened->first.read_steps({}, keep_spans);
        steps.log_behind(behind);
        for (;;) {
          auto step = steps.next(settled);
          ASSERT_TRUE(step) << threads << ": " << step.error().to_string();
          if (!*step) break;
          for (auto& row : (*step)->rows()) rows.push_back(std::move(row));
          steps.recycle(std::move(**step));
        }
        steps.settle();
      }
      json log;
      const json all = access_log();
      for (size_t i = logged; i < all.size(); ++i) log.push_back(all[i]["entry"]);
      got.emplace_back(std::move(rows), log, marks);
    }
    for (size_t k : {1, 2, 3}) {
      const auto& [rows, log, marks] = got[k];
      EXPECT_TRUE(rows == std::get<0>(got[0])) << threads << ", " << k;
      EXPECT_EQ(log, std::get<1>(got[0])) << threads << ", " << k;
      EXPECT_EQ(marks, std::get<2>(got[0])) << threads << ", " << k;
    }
    // Steps dropped with a decryption under way wait for it.
    {
      auto opened = session_->from_raw(b, "ctx");
      ASSERT_TRUE(opened) << threads;
      auto steps = opened->first.read_steps({});
      auto step = steps.next(false);
      ASSERT_TRUE(step && *step) << threads;
    }
    const auto& [rows, log, marks] = got[1];
    // The plain capsules come back as written.
    ASSERT_EQ(rows.size(), 48000u);
    for (size_t r = 0; r < plain.rows.size(); ++r) {
      for (const size_t at : {r, r + 36000}) {
        ASSERT_EQ(rows[at].size(), plain.rows[r].size()) << at;
        for (size_t c = 0; c < rows[at].size(); ++c)
          ASSERT_EQ(rows[at][c], plain.rows[r][c].data) << at << "," << c;
      }
    }
    EXPECT_EQ(text(rows[12005][0]), "{redacted}-5");
    EXPECT_EQ(text(rows[12006][0]), "a-6");
    EXPECT_EQ(text(rows[24005][2]), "{redacted}");
    EXPECT_EQ(occurrences(log[2]["readInfo"]["allowedTags"], "column"), 12000) << threads;
  }
}

// A capsule of a few MiB is decrypted in stretches over the pool, from the
// worker that opens it: the same rows, tags and log as on one thread.
TEST_F(ReadRoadTest, ALargeCapsuleOpensAlikeOnEveryThreadCount) {
  read_context("ctx", "read_redact.wasm");
  const Bytes b = bundle_of({mixed(80000)});
  ASSERT_GT(b.size(), size_t{2} << 20);
  std::optional<std::pair<std::vector<std::vector<Bytes>>, json>> one_thread;
  for (const size_t threads : {1, 4, 2}) {
    session_->set_threads(threads);
    const size_t logged = access_log().size();
    auto opened = session_->from_raw(b, "ctx");
    ASSERT_TRUE(opened) << threads << ": " << opened.error().to_string();
    auto read = opened->first.read_all({{"purpose", "analytics"}});
    ASSERT_TRUE(read) << threads << ": " << read.error().to_string();
    json log;
    const json all = access_log();
    for (size_t i = logged; i < all.size(); ++i) log.push_back(all[i]["entry"]);
    if (!one_thread) {
      one_thread.emplace(read->rows(), log);
      ASSERT_EQ(one_thread->first.size(), 80000u);
      continue;
    }
    EXPECT_EQ(read->rows(), one_thread->first) << threads;
    EXPECT_EQ(log, one_thread->second) << threads;
  }
}

// The read of a bundle of one large capsule returns views of the capsule's
// decrypted body and hands back, as it goes, the pages of it that no
// returned cell views (here every cell of a long stretch of rows is
// redacted, so whole pages of it are unviewed): what it returns is what a
// read in steps gives, which copies every cell out of a buffer it reuses,
// on one thread and on several, with span tags and without, and reading
// again gives it again.
TEST_F(ReadRoadTest, AReadThatHandsBackItsUnviewedPlaintextReturnsEveryByte) {
  read_context("ctx", "read_redact.wasm");
  Table t;
  t.columns = {Column{"name", {}, false}, Column{"note", {}, false}};
  constexpr int kRows = 60000;
  for (int i = 0; i < kRows; ++i) {
    const std::string name = "name-" + std::to_string(i);
    const std::string note(20 + i % 23, static_cast<char>('a' + i % 26));
    std::vector<SpanTag> name_tags, note_tags;
    if (i >= 15000 && i < 45000) {
      name_tags.push_back(SpanTag{tag("pii"), 0, 4});
      note_tags.push_back(SpanTag{tag("pii"), 2, 5});
    } else if (i % 1000 == 0) {
      name_tags.push_back(SpanTag{tag("pii"), 0, 4});
    }
    t.rows.push_back({DataElement{bytes(name), std::move(name_tags)},
                      DataElement{bytes(note), std::move(note_tags)}});
  }
  const Bytes b = bundle_of({t});
  const auto text_of = [](const SessionCapsule::ReadResult& read) {
    std::string out;
    for (const auto& row : read.rows()) {
      for (const auto& cell : row) out += text(cell) + "|";
    }
    for (const auto& row : read.span_tags()) {
      for (const auto& cell : row) {
        for (const auto& s : cell) {
          out += s.tag.name + "=" + s.tag.value + "@" + std::to_string(s.start) + ":" +
                 std::to_string(s.end) + ";";
        }
      }
    }
    return out;
  };
  for (const size_t threads : {1, 4}) {
    for (const bool keep_spans : {true, false}) {
      const std::string why = std::to_string(threads) + " threads" + (keep_spans ? "" : ", bytes");
      session_->set_threads(threads);
      auto opened = session_->from_raw(b, "ctx");
      ASSERT_TRUE(opened) << why << ": " << opened.error().to_string();
      auto steps = opened->first.read_steps({{"purpose", "analytics"}}, keep_spans);
      auto step = steps.next();
      ASSERT_TRUE(step && *step) << why;
      const std::string want = text_of(**step);
      ASSERT_NE(want.find("{redacted}-20000|gg{redacted}ggg"), std::string::npos) << why;
      ASSERT_NE(want.find("|name-50001|"), std::string::npos) << why;
      for (int again = 0; again < 2; ++again) {
        auto read = opened->first.read_all({{"purpose", "analytics"}}, keep_spans);
        ASSERT_TRUE(read) << why << ": " << read.error().to_string();
        ASSERT_EQ(read->cells.rows(), size_t{kRows}) << why;
        EXPECT_EQ(text_of(*read), want) << why;
      }
    }
  }
}

// Cells that hold rows encoded in the body's own form mislead the search
// for where rows begin: a read on several threads that starts a region at
// such a guess reads what one thread reads. The encoded rows name tags that
// the capsule holds and tags that it does not; the rows around them give
// the progress marks and log entries one thread gives.
TEST_F(ReadRoadTest, CellsOfEncodedRowsReadAlikeOnEveryThreadCount) {
  read_context("ctx", "read_redact.wasm");
  // Each capsule: 60,000 rows of plain cells but 1,500 in the middle, long
  // cells that hold short rows of the body's own form (a search that
  // starts in one finds four of them there). The encoded rows name a tag that the
  // capsule holds, or one that it does not, or none; the last are whole
  // rows, so that a region decoded from a guess in a cell reads the rows
  // there, an empty row (the cell's span list) and then the capsule's own
  // rows, every one of them a row.
  const auto table_of = [](const std::optional<std::string>& inner_tag) {
    Bytes encoded;
    if (inner_tag) {
      capsule::CapsuleBody inner;
      for (int i = 0; i < 2000; ++i) {
        inner.cells.begin_row();
        inner.cells.add_cell(bytes(std::to_string(i % 10)));
        inner.cells.add_span(tag(*inner_tag, "1"), 0, 1);
      }
      encoded = capsule::testing::encode(inner);
    }
    Table t;
    t.columns = {Column{"rows", {}, false}};
    for (int i = 0; i < 60000; ++i) {
      Bytes cell;
      if (i < 24000 || i >= 25500) {
        cell = bytes("name-" + std::to_string(i) + std::string(80 + i % 40, 'x'));
      } else if (inner_tag) {
        const size_t at = (static_cast<size_t>(i) * 7919) % (encoded.size() - 2500);
        cell.assign(encoded.begin() + at, encoded.begin() + at + 1800 + i % 400);
      } else {
        for (int k = 0; k < 360 + i % 80; ++k) {
          for (const int byte : {0x81, 0x82, 0x41, 0x30 + i % 10, 0x80}) {
            cell.push_back(static_cast<uint8_t>(byte));
          }
        }
      }
      std::vector<SpanTag> tags;
      if (i % 3 == 0) tags.push_back(SpanTag{tag("pii", "1"), 0, 4});
      t.rows.push_back({DataElement{std::move(cell), std::move(tags)}});
    }
    return t;
  };
  const Bytes b = bundle_of({table_of("pii"), table_of("inner"), table_of(std::nullopt)});
  std::optional<std::tuple<std::vector<std::vector<Bytes>>, json, std::vector<uint64_t>>> first;
  for (const size_t threads : {1, 4, 8, 3}) {
    session_->set_threads(threads);
    auto opened = session_->from_raw(b, "ctx");
    ASSERT_TRUE(opened) << threads << ": " << opened.error().to_string();
    const size_t logged = access_log().size();
    std::vector<uint64_t> marks;
    std::optional<SessionResult<SessionCapsule::ReadResult>> read;
    {
      ProgressScope scope([&](uint64_t done, uint64_t) {
        marks.push_back(done);
        return true;
      });
      read = opened->first.read_all({{"purpose", "analytics"}});
    }
    ASSERT_TRUE(*read) << threads << ": " << (*read).error().to_string();
    json log;
    const json all = access_log();
    for (size_t i = logged; i < all.size(); ++i) log.push_back(all[i]["entry"]);
    auto got = std::tuple{(*read)->rows(), log, marks};
    if (!first) {
      ASSERT_EQ(std::get<0>(got).size(), 180000u);
      ASSERT_EQ(text(std::get<0>(got)[3][0]).rfind("{redacted}-3x", 0), 0u);
      first = std::move(got);
      continue;
    }
    EXPECT_TRUE(std::get<0>(got) == std::get<0>(*first)) << threads;
    EXPECT_EQ(std::get<1>(got), std::get<1>(*first)) << threads;
    EXPECT_EQ(std::get<2>(got), std::get<2>(*first)) << threads;
  }
}

TEST_F(ReadRoadTest, AnInterruptStopsAReadOnSeveralThreads) {
  read_context("ctx", "read_redact.wasm");
  const Bytes b = bundle_of({mixed(200000)});
  session_->set_threads(4);
  auto opened = session_->from_raw(b, "ctx");
  ASSERT_TRUE(opened);
  int asked = 0;
  InterruptScope scope([&] { return ++asked > 3; });
  auto read = opened->first.read_all({});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().debug_string(), "Error(\"interrupted\")");
  EXPECT_EQ(access_log().size(), 0u);
}

// Steps whose access-log entries are sent while the next capsule is read:
// a failure to log ends them at the next step with the service's text (or
// where the caller waits for the entry), and no capsule after it is
// logged; a stop asked for while an entry is held back by the service
// stops its sending, on any thread.
TEST_F(ReadRoadTest, StepsThatLogBehindFailAndStopAsOneThreadLoggingInTurn) {
  read_context("ctx", "read_allow.wasm");
  const Bytes b = bundle_of({people(3), people(3), people(3)});
  const std::string refused =
      "OPAError: failed to log access operation: error in response: status code 500 "
      "Internal Server Error";
  // With `waited`, the caller waits for each step's entry (wait_logged)
  // before it takes the next: the refusal ends the steps there, at the step
  // whose entry it is.
  for (const size_t threads : {1, 4}) {
    session_->set_threads(threads);
    // The entry refused (of 3), and the step (0-based, the last one being
    // the end of the steps) that reports it.
    for (const auto& [entry, failing_step] : {std::pair{2, 2}, std::pair{3, 3}})
      for (const bool waited : {false, true}) {
        const std::string what = std::to_string(threads) + " threads, entry " +
                                 std::to_string(entry) + (waited ? ", waited" : "");
        auto opened = session_->from_raw(b, "ctx");
        ASSERT_TRUE(opened) << what;
        const size_t logged = access_log().size();
        script(testing::fault("domain_add_access_log_entry", {{"status", 500}}, 1, entry - 1));
        auto steps = opened->first.read_steps({});
        steps.log_behind(true);
        for (int k = 0;; ++k) {
          auto step = steps.next(false);
          if (waited) {
            ASSERT_TRUE(step && *step) << what << ", step " << k;
            auto sent = steps.wait_logged();
            if (k + 1 < entry) {
              ASSERT_TRUE(sent) << what << ", step " << k;
              continue;
            }
            ASSERT_FALSE(sent) << what;
            EXPECT_EQ(sent.error().to_string(), refused) << what;
            break;
          }
          if (k < failing_step) {
            ASSERT_TRUE(step && *step) << what << ", step " << k;
            continue;
          }
          ASSERT_FALSE(step) << what;
          EXPECT_EQ(step.error().to_string(), refused) << what;
          EXPECT_EQ(step.error().cause(), SessionError::Cause::Service) << what;
          break;
        }
        EXPECT_TRUE(steps.done()) << what;
        auto after = steps.next(false);
        EXPECT_TRUE(after && !*after) << what;
        steps.settle();
        EXPECT_EQ(access_log().size() - logged, static_cast<size_t>(entry - 1)) << what;
      }
  }
  // The second entry held back by the service, then refused: a stop asked
  // for meanwhile ends the read with "interrupted", without waiting for it.
  session_->set_threads(4);
  auto opened = session_->from_raw(b, "ctx");
  ASSERT_TRUE(opened);
  const auto log_requests = [] {
    size_t n = 0;
    for (const auto& r : recorded()) n += r.operation == "domain_add_access_log_entry" ? 1 : 0;
    return n;
  };
  const size_t sent_before = log_requests();
  script(
      testing::fault("domain_add_access_log_entry", {{"status", 500}, {"delay_ms", 60000}}, 1, 1));
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    for (int i = 0; i < 600 && log_requests() < sent_before + 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop = true;
  });
  SessionResult<std::optional<SessionCapsule::ReadResult>> step = std::nullopt;
  {
    InterruptScope scope([&] { return stop.load(); });
    auto steps = opened->first.read_steps({});
    steps.log_behind(true);
    do {
      step = steps.next(false);
    } while (step && *step);
  }
  stopper.join();
  EXPECT_EQ(log_requests(), sent_before + 2);
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().debug_string(), "Error(\"interrupted\")");
}

TEST_F(ReadRoadTest, ClientFailuresOfOpenAndAccessLog) {
  read_context("ctx", "read_allow.wasm");
  const Bytes b = bundle_of({people(1)});
  script(testing::fault("domain_open_capsule", {{"drop", "before_reply"}}));
  auto dropped = session_->from_raw(b, "ctx");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind(), SessionError::Kind::APIError);
  EXPECT_EQ(dropped.error().message().rfind("unknown error opening capsule: error in HTTP: ", 0),
            0u)
      << dropped.error().message();

  auto opened = session_->from_raw(b, "ctx");
  ASSERT_TRUE(opened);
  script(testing::fault("domain_add_access_log_entry", {{"status", 500}, {"body", "secret body"}}));
  auto read = opened->first.read_all({});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(),
            "OPAError: failed to log access operation: error in response: status code 500 "
            "Internal Server Error");
  EXPECT_EQ(read.error().cause(), SessionError::Cause::Service);
}

TEST_F(ReadRoadTest, OnlyTheExtrasShapeIsTakenAsExtras) {
  read_context("ctx", "read_allow.wasm");
  Table not_utf8 = extras_table("");
  not_utf8.rows[0][0].data = {0xff, 0xfe};
  Table two_cells = extras_table("x");
  two_cells.rows[0].push_back(DataElement{bytes("y"), {}});
  Table no_skip = extras_table("x");
  no_skip.columns[0].skip_classification = false;
  const struct {
    const char* why;
    Table first;
    std::string message;
  } cases[] = {
      {"a data capsule first", people(1),
       "Failed to read extras capsule: expected one column \"virelantix_extras_v0\" with skip "
       "classification set, one row and one cell"},
      {"two cells", two_cells,
       "Failed to read extras capsule: expected one column \"virelantix_extras_v0\" with skip "
       "classification set, one row and one cell"},
      {"classification not skipped", no_skip,
       "Failed to read extras capsule: expected one column \"virelantix_extras_v0\" with skip "
       "classification set, one row and one cell"},
      {"not UTF-8", not_utf8, "Failed to read extras capsule: the extra text is not UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = session_->from_raw(bundle({seal(c.first), seal(people(1))}), "ctx");
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().kind(), SessionError::Kind::CapsuleError) << c.why;
    EXPECT_EQ(r.error().message(), c.message) << c.why;
    EXPECT_EQ(r.error().cause(), SessionError::Cause::Bundle) << c.why;
  }
}

TEST_F(ReadRoadTest, ColumnsMustAgreeAndTagsNeedAHookVersion) {
  read_context("ctx", "read_allow.wasm");
  Table renamed = people(1);
  renamed.columns[1].name = "email";
  auto r = session_->from_raw(bundle_of({people(1), renamed}), "ctx");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SessionError::Kind::CapsuleError);
  EXPECT_NE(
      r.error().message().find("does not have the columns of the bundle's first data capsule"),
      std::string::npos);
  EXPECT_EQ(r.error().cause(), SessionError::Cause::Bundle);

  Table unversioned = people(1);
  unversioned.capsule_tags = {service_tag("region", std::nullopt)};
  auto u = session_->from_raw(bundle_of({unversioned}), "ctx");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().to_string(),
            "CapsuleError: Failed to convert header to CBOR tag has no hook version");
  EXPECT_EQ(u.error().cause(), SessionError::Cause::Bundle);
}

TEST_F(ReadRoadTest, ElementsBeyondTheColumnsAndEmptyCapsules) {
  read_context("ctx", "read_allow.wasm");
  Table wide = people(1);
  wide.rows[0].push_back(DataElement{bytes("third"), {}});
  auto opened = session_->from_raw(bundle_of({wide}), "ctx");
  ASSERT_TRUE(opened);
  auto r = opened->first.read_all({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "CapsuleError: no column item at index 2");
  EXPECT_EQ(r.error().cause(), SessionError::Cause::Bundle);

  Table narrow = people(1);
  narrow.rows[0].pop_back();
  Table empty = people(0);
  auto ok = session_->from_raw(bundle_of({empty, narrow}), "ctx");
  ASSERT_TRUE(ok);
  auto read = ok->first.read_all({});
  ASSERT_TRUE(read);
  ASSERT_EQ(read->rows().size(), 1u);
  EXPECT_EQ(read->rows()[0].size(), 1u);
  auto log = access_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["entry"]["readInfo"]["returnedRecords"], 0);
  EXPECT_EQ(log[0]["entry"]["readInfo"]["filteredRecords"], 0);
}

TEST_F(ReadRoadTest, PolicyFailuresEndTheRead) {
  read_context("ctx", "read_failing_builtin.wasm");
  Table t = people(1);
  t.rows[0][0].span_tags.push_back(SpanTag{tag("size", "lots"), 0, 1});
  auto opened = session_->from_raw(bundle_of({t}), "ctx");
  ASSERT_TRUE(opened);
  auto r = opened->first.read_all({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SessionError::Kind::OPAError);
  EXPECT_EQ(r.error().message().rfind("failed to evaluate policy with data: ", 0), 0u);
  EXPECT_TRUE(access_log().empty());
}

// ---------------------------------------------------------------- write, then read

TEST_F(ReadRoadTest, AWriteReadsBackByteForByte) {
  read_context("ctx", "read_allow.wasm", {{"keyCacheTTL", 60}});
  ASSERT_TRUE(
      service().set_write_context("w", {{"requiredHooks", json::array()}, {"keyReuseTTL", 60}}));
  Table t = people(4);
  t.rows[2][0].data = {0x00, 0xff, 0x7f, 0x80, '{', '}'};  // any bytes, not only text
  t.rows[2][0].span_tags = {SpanTag{tag("pii"), 1, 3}};
  std::vector<models::Tag> capsule_tags{service_tag("region"), service_tag("owner")};
  EncapsulateConfig config;
  config.write_context_name = "w";
  config.extra = "extra text \xc3\xa9";

  auto written = encapsulate_to_bytes(*session_, t.columns, t.rows, capsule_tags, config);
  ASSERT_TRUE(written) << written.error().to_string();
  const std::string path = ::testing::TempDir() + "/read_back.vlx";
  auto to_file =
      encapsulate_to_local_file(*session_, t.columns, t.rows, capsule_tags, config, path);
  ASSERT_TRUE(to_file) << to_file.error().to_string();

  auto check = [&](const Session::Opened& opened, const std::vector<std::string>& ids) {
    EXPECT_TRUE(opened.second.empty());
    EXPECT_EQ(opened.first.extra_data(), config.extra);
    // The extras capsule's id leads the written ids; the opened ids are the rest.
    EXPECT_EQ(opened.first.capsule_ids(), std::vector<std::string>(ids.begin() + 1, ids.end()));
    auto read = opened.first.read_all({});
    ASSERT_TRUE(read) << read.error().to_string();
    ASSERT_EQ(read->rows().size(), t.rows.size());
    for (size_t r = 0; r < t.rows.size(); ++r) {
      ASSERT_EQ(read->rows()[r].size(), t.rows[r].size());
      for (size_t c = 0; c < t.rows[r].size(); ++c)
        EXPECT_EQ(read->rows()[r][c], t.rows[r][c].data);
    }
    ASSERT_EQ(read->columns.size(), t.columns.size());
    for (size_t c = 0; c < t.columns.size(); ++c) {
      EXPECT_EQ(read->columns[c].name, t.columns[c].name);
      EXPECT_EQ(read->columns[c].tags, t.columns[c].tags);
    }
    std::vector<std::string> names;
    for (const auto& ct : read->capsule_tags) names.push_back(ct.name);
    EXPECT_EQ(names, (std::vector<std::string>{"region", "owner"}));
  };
  auto from_bytes = session_->from_raw(written->first, "ctx");
  ASSERT_TRUE(from_bytes) << from_bytes.error().to_string();
  check(*from_bytes, written->second.ids);
  auto from_file = session_->from_file(path, "ctx");
  ASSERT_TRUE(from_file) << from_file.error().to_string();
  check(*from_file, to_file->second.ids);
  std::remove(path.c_str());
}

// ---------------------------------------------------------------- tokens

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST_F(ReadRoadTest, ATokenThatRunsOutMidBundleIsRenewed) {
  read_context("ctx", "read_allow.wasm");
  const Bytes b = bundle_of({people(1), people(1)});
  ASSERT_TRUE(service().set_options({{"check_tokens", true}}));
  // The next token lasts to the end of the next second; later ones an hour.
  ASSERT_TRUE(service().set_token({{"not_after", unix_now() + 1}, {"times", 1}}));
  ASSERT_TRUE(session_->authenticate());
  // The first data capsule's open takes until the token has run out.
  script(testing::fault("domain_open_capsule", {{"default", true}, {"delay_ms", 2100}}, 1, 1));
  auto opened = session_->from_raw(b, "ctx");
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_TRUE(opened->second.empty());
  EXPECT_EQ(opened->first.capsule_ids().size(), 2u);
  for (const auto& o : opens()) EXPECT_EQ(o["status"], 200);
}

TEST_F(ReadRoadTest, ARefusalUnderATokenThatRanOutIsAskedAgain) {
  read_context("ctx", "read_allow.wasm");
  const Bytes b = bundle_of({people(1)});
  ASSERT_TRUE(service().set_options({{"check_tokens", true}}));
  ASSERT_TRUE(service().set_token({{"lifetime", 2}, {"times", 1}}));
  ASSERT_TRUE(session_->authenticate());
  // The data capsule's open is held until its token has run out, then
  // refused for it (or, had the token run out before the open left, served
  // under the token renewed beforehand).
  script(testing::fault("domain_open_capsule",
                        {{"default", true}, {"hold_until_expired_ms", 10000}}, 1, 1));
  auto opened = session_->from_raw(b, "ctx");
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_TRUE(opened->second.empty());
  EXPECT_EQ(service().tokens()->size(), 3u);  // the set-up's, this test's, the renewal
}

TEST_F(ReadRoadTest, AccessLogRenewsTheOpenedBundlesToken) {
  read_context("ctx", "read_allow.wasm");
  const Bytes b = bundle_of({people(1)});
  ASSERT_TRUE(service().set_options({{"check_tokens", true}}));
  ASSERT_TRUE(service().set_token({{"not_after", unix_now() + 1}, {"times", 1}}));
  ASSERT_TRUE(session_->authenticate());
  auto opened = session_->from_raw(b, "ctx");
  ASSERT_TRUE(opened);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  auto read = opened->first.read_all({});
  ASSERT_TRUE(read) << read.error().to_string();
  ASSERT_EQ(access_log().size(), 1u);
}

// ---------------------------------------------------------------- fork

TEST_F(ReadRoadTest, ReadsAndCompilesInAForkedChild) {
  read_context("ctx", "read_redact.wasm");
  const Bytes b = bundle_of({people(2)});
  auto opened = session_->from_raw(b, "ctx");
  ASSERT_TRUE(opened);
  ASSERT_TRUE(opened->first.read_all({}));
  // A capsule read on several threads, before the fork and in the child.
  session_->set_threads(4);
  auto large = session_->from_raw(bundle_of({mixed(6000)}), "ctx");
  ASSERT_TRUE(large);
  auto large_read = large->first.read_all({});
  ASSERT_TRUE(large_read);

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Evaluate with an engine made by the parent, then compile a module the
    // parent never saw and read under it.
    int status = 0;
    auto again = opened->first.read_all({{"other", "parameters"}});
    if (!again || text(again->rows()[0][0]) != "{redacted}-0") status |= 1;
    read_context("fresh", "read_tokenize.wasm");
    auto fresh = session_->from_raw(b, "fresh");
    if (!fresh) status |= 2;
    if (fresh) {
      auto read = fresh->first.read_all({});
      if (!read || read->rows().empty() || text(read->rows()[0][1]) != "{redacted}") status |= 4;
    }
    auto large_again = large->first.read_all({});
    if (!large_again || large_again->rows() != large_read->rows()) status |= 8;
    _exit(status);
  }
  int status = 0;
  // A hang would be caught by the test's time limit; wait up to 60 s.
  for (int i = 0; i < 600; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (i == 599) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "the child hung";
    }
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace virelantix::session
