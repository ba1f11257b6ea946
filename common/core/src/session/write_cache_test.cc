/*
 * Tests the write cache against the session test double's service, whose write context "ctx" is
 * set per case with or without keyReuseTTL. Each test builds its own WriteCache and calls
 * create_capsule through the fixture's create helper. It then checks the returned capsule ids, the
 * paired nonces and how many domain_create_capsule requests were recorded. Together the tests
 * cover key equivalence, expiry and capacity, the per-key nonce count across caches, refused ids,
 * LRU eviction, failed creations and the reset after fork().
 */
#include "session/write_cache.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "session/session_test_util.h"

namespace virelantix::session {
namespace {

using models::Tag;
using models::TagTypeField;

// The nonce of a data key's first use; kOne is that of its second, and later uses count on in the
// last byte.
constexpr capsule::Nonce kZero{};
constexpr capsule::Nonce kOne{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Source and version have defaults so most tests need not give them; varying them shows they stay
// out of the key.
Tag tag(std::string name, std::string value, TagTypeField type = TagTypeField::String,
        std::string source = "caller", std::optional<std::string> version = std::nullopt) {
  return Tag{std::move(name), std::move(value), type, std::move(source), std::move(version)};
}

class WriteCacheTest : public SessionDoubleTest {
 protected:
  void SetUp() override {
    SessionDoubleTest::SetUp();
    reuse(3600);
  }
  // nullopt leaves keyReuseTTL out of the configuration altogether, the absent case below.
  void reuse(std::optional<int> ttl) {
    nlohmann::json configuration = {{"requiredHooks", nlohmann::json::array()}};
    if (ttl) configuration["keyReuseTTL"] = *ttl;
    ASSERT_TRUE(service().set_write_context("ctx", configuration));
  }
  // The write context goes in domain-qualified, as capsule creation passes it; the domain defaults
  // to the one that name carries.
  auto create(WriteCache& cache, const std::vector<Tag>& tags = {},
              const std::string& domain = "dm-Own00000001") {
    return cache.create_capsule(configuration(), domain, "dm-Own00000001::ctx", tags);
  }
  // Counts recorded create requests; each one is a cache miss, so reuse shows as a smaller count.
  size_t creations() {
    size_t n = 0;
    for (const auto& r : recorded()) n += r.operation == "domain_create_capsule" ? 1 : 0;
    return n;
  }
};

TEST_F(WriteCacheTest, ReuseGivesTheSameAnswerWithTheNextNonce) {
  WriteCache cache(1000);
  auto first = create(cache, {tag("a", "1"), tag("b", "2")});
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->second, kZero);
  auto requests = recorded();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/domains/dm-Own00000001/capsules");
  EXPECT_EQ(requests[0].query, "writeContext=dm-Own00000001%3A%3Actx");
  EXPECT_EQ(requests[0].body, "{}");

  // Another order, source or hook version: the same key.
  auto second =
      create(cache, {tag("b", "2", TagTypeField::String, "hook", "1.0.0"), tag("a", "1")});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first.id, first->first.id);
  EXPECT_EQ(second->first.create_token, first->first.create_token);
  EXPECT_EQ(second->first.data_key, first->first.data_key);
  // Same answer, second use of its data key: the nonce moves from kZero to kOne, and no second
  // request was made.
  EXPECT_EQ(second->second, kOne);
  EXPECT_EQ(creations(), 1u);
}

TEST_F(WriteCacheTest, DifferentTagListsNeverShareAnAnswer) {
  const std::vector<std::vector<Tag>> lists = {
      {},
      {tag("a", "1")},
      {tag("a", "2")},
      {tag("a", "1", TagTypeField::Number)},
      {tag("a", "1"), tag("a", "1")},
      // Joined as "type:name=value" texts, these two would read the same.
      {tag("a", "b;String:c=d")},
      {tag("a", "b"), tag("c", "d")},
      {tag("a=b;String:c", "d")},
  };
  WriteCache cache(1000);
  std::set<std::string> ids;
  for (const auto& list : lists) {
    auto answer = create(cache, list);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->second, kZero);
    ids.insert(answer->first.id);
  }
  // One distinct id per list, so no two lists shared an answer.
  EXPECT_EQ(ids.size(), lists.size());
  // The empty tag list again, under another domain; the domain is part of the key, so this answer
  // is fresh too.
  auto other_domain = create(cache, {}, "dm-Other0000001");
  ASSERT_TRUE(other_domain);
  EXPECT_EQ(other_domain->second, kZero);
}

TEST_F(WriteCacheTest, NoReuseWithoutAPositiveTimeOrCapacity) {
  const struct {
    const char* why;
    std::optional<int> ttl;
    size_t capacity;
  } cases[] = {
      {"keyReuseTTL absent", std::nullopt, 1000},
      {"keyReuseTTL 0", 0, 1000},
      {"keyReuseTTL negative", -5, 1000},
      {"capacity 0", 3600, 0},
  };
  for (const auto& c : cases) {
    // Resetting clears the requests recorded so far, so creations() counts only this case's two
    // calls.
    ASSERT_TRUE(service().reset());
    reuse(c.ttl);
    WriteCache cache(c.capacity);
    auto a = create(cache);
    auto b = create(cache);
    ASSERT_TRUE(a && b) << c.why;
    // With TTL 0 or below, the first answer is stored already expired and removed at the second
    // call; with capacity 0, nothing is looked up or stored.
    EXPECT_NE(a->first.id, b->first.id) << c.why;
    EXPECT_EQ(b->second, kZero) << c.why;
    EXPECT_EQ(creations(), 2u) << c.why;
  }
}

// The service hands one data key out in several answers: the nonces go on
// per key, whichever answer and whichever cache brought it.
TEST_F(WriteCacheTest, OneDataKeyInSeveralAnswersKeepsOneNonceSequence) {
  auto pool_of_one = [](nlohmann::json configuration) {
    return service().command(
        "POST", "write-context",
        {{"name", "ctx"}, {"configuration", std::move(configuration)}, {"data_key_pool", 1}});
  };
  ASSERT_TRUE(pool_of_one({{"requiredHooks", nlohmann::json::array()}}));
  WriteCache a(1000), b(1000);
  std::vector<capsule::Nonce> nonces;
  std::set<std::string> ids;
  // Without keyReuseTTL every call gets a fresh answer, yet all four carry the pool's one key. The
  // nonces run 0, 1, 2, 3 across a, a, b, a because the count belongs to the key, not to a cache
  // or an answer.
  for (WriteCache* cache : {&a, &a, &b, &a}) {
    auto answer = create(*cache);
    ASSERT_TRUE(answer) << answer.error().to_string();
    nonces.push_back(answer->second);
    ids.insert(answer->first.id);
  }
  EXPECT_EQ(ids.size(), 4u);  // no answer was reused
  auto keys = service().data_keys();
  ASSERT_TRUE(keys);
  std::set<std::string> distinct;
  for (const auto& [id, key] : *keys) distinct.insert(key);
  EXPECT_EQ(distinct.size(), 1u);
  const std::vector<capsule::Nonce> expected = {
      kZero, kOne, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}};
  EXPECT_EQ(nonces, expected);

  // Reused answers draw from the key's sequence too.
  ASSERT_TRUE(service().reset());
  ASSERT_TRUE(pool_of_one({{"requiredHooks", nlohmann::json::array()}, {"keyReuseTTL", 3600}}));
  WriteCache c(1000);
  std::vector<capsule::Nonce> more;
  for (int i = 0; i < 2; ++i) {
    // In the order c, b, c, b, the first round creates one answer in each cache, since b's entry
    // from the first part was stored without a TTL and is expired. The second round reuses both
    // answers, and all four draws count on one key.
    for (WriteCache* cache : {&c, &b}) {
      auto answer = create(*cache);
      ASSERT_TRUE(answer) << answer.error().to_string();
      more.push_back(answer->second);
    }
  }
  EXPECT_EQ(creations(), 2u);  // one answer per cache, each reused once
  const std::vector<capsule::Nonce> counted = {
      kZero, kOne, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}};
  EXPECT_EQ(more, counted);
}

TEST_F(WriteCacheTest, AnAnswerWhoseCapsuleIdCannotGoIntoABundleIsRefused) {
  const struct {
    std::string id;
    std::string text;
  } cases[] = {
      {"ca-short",
       "APIError: Invalid capsule ID received: \"ca-short\": invalid ID length (must be ca- "
       "followed by 22 characters)"},
      {"cx-zzzzzzzzzzzzzzzzzzzzzz",
       "APIError: Invalid capsule ID received: \"cx-zzzzzzzzzzzzzzzzzzzzzz\": invalid ID format "
       "(must begin with ca-)"},
      {"ca-zzzzzzzzzzzzzzzzzzzzz0",
       "APIError: Invalid capsule ID received: \"ca-zzzzzzzzzzzzzzzzzzzzz0\": Invalid base58 "
       "character"},
  };
  WriteCache cache(1000);
  for (const auto& c : cases) {
    // Each case scripts a reply with its bad id; the id check refuses it before the empty dataKey
    // matters.
    script(testing::reply_rule(
        "domain_create_capsule",
        {{"json",
          {{"id", c.id},
           {"dataKey", ""},
           {"encryptedDataKey", ""},
           {"keyEncryptionKeyID", 1},
           {"createToken", "ct"},
           {"writeContextConfiguration",
            {{"requiredHooks", nlohmann::json::array()}, {"keyReuseTTL", 3600}}}}}}));
    auto answer = create(cache);
    ASSERT_FALSE(answer) << c.id;
    EXPECT_EQ(answer.error().to_string(), c.text);
    EXPECT_EQ(cache.size(), 0u) << c.id;  // not kept for reuse
  }
}

TEST_F(WriteCacheTest, TheLeastRecentlyUsedKeyIsDropped) {
  WriteCache cache(2);
  auto a = create(cache, {tag("k", "a")});
  auto b = create(cache, {tag("k", "b")});
  ASSERT_TRUE(create(cache, {tag("k", "a")}));  // a is now the most recent
  auto c = create(cache, {tag("k", "c")});      // evicts b
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(cache.size(), 2u);
  // After c the cache holds a and c; a_again is a hit with a's id, while b_again misses and
  // creates a new answer.
  auto a_again = create(cache, {tag("k", "a")});
  auto b_again = create(cache, {tag("k", "b")});
  ASSERT_TRUE(a_again && b_again);
  EXPECT_EQ(a_again->first.id, a->first.id);
  EXPECT_NE(b_again->first.id, b->first.id);
}

TEST_F(WriteCacheTest, CreationFailuresAreOpaErrorsAndCacheNothing) {
  WriteCache cache(1000);
  script(testing::reply_rule("domain_create_capsule", {{"status", 503}, {"body", "busy"}}));
  auto failed = create(cache);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "OPAError: failed to create capsule: error in response: status code 503 Service "
            "Unavailable");
  EXPECT_EQ(cache.size(), 0u);
  // The scripted failure covered only that call: this one reaches the service, succeeds, and its
  // fresh key starts at kZero.
  auto ok = create(cache);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->second, kZero);
}

TEST_F(WriteCacheTest, AForkedChildFindsTheCacheEmpty) {
  WriteCache cache(1000);
  auto parent = create(cache);
  ASSERT_TRUE(parent);
  // The child reports its verdict over a pipe, since its gtest results do not reach the parent.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A fresh answer; its nonces are the child's own (session/nonces.h).
    auto answer = create(cache);
    const bool fresh = answer && answer->first.id != parent->first.id;
    const char verdict = fresh ? 'y' : 'n';
    // One byte carries the verdict; the child then ends with _exit, which skips the exit handlers
    // and static destructors inherited from the parent.
    ssize_t w = ::write(pipe_fds[1], &verdict, 1);
    ::_exit(w == 1 ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  char verdict = 0;
  ASSERT_EQ(::read(pipe_fds[0], &verdict, 1), 1);
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  // A 'y' means the child got an answer whose id differs from the parent's, so it did not reuse
  // the parent's entry.
  EXPECT_EQ(verdict, 'y');
  // The parent keeps its own entry.
  auto again = create(cache);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first.id, parent->first.id);
  // The parent's entry survived the fork, and the child's draws left its count alone: its second
  // use gets kOne.
  EXPECT_EQ(again->second, kOne);
}

}  // namespace
}  // namespace virelantix::session
