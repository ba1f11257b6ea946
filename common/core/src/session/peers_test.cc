/*
 * Drives get_subdomain against a recording service double and checks four things. These are which
 * requests go out, the exact error texts, when results are cached, and how the 100-entry cache
 * evicts. Replies are scripted per operation name with reply rules; `recorded()` lists each
 * request made. The alias tests check the alias format, that 1000 draws differ, and that a forked
 * child does not repeat its parent's next alias.
 */
#include "session/peers.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "session/session_test_util.h"

namespace virelantix::session {
namespace {

class PeersTest : public SessionDoubleTest {
 protected:
  // Every resolve uses the same own domain and the shared `cache_`, with no secrets to scrub.
  SessionResult<std::string> resolve(const std::string& nickname, bool create) {
    return get_subdomain("dm-Own00000001", configuration(), nickname, create, cache_);
  }
  // Counts recorded requests by operation name, so a test can tell lookups from creations.
  size_t requests_of(std::string_view operation) {
    size_t n = 0;
    for (const auto& r : recorded()) n += r.operation == operation ? 1 : 0;
    return n;
  }
  // Capacity 100 is what makes the eviction test's 101st nickname push one out.
  SubdomainCache cache_{100};
};

TEST_F(PeersTest, FoundPeersAreCachedAndCachedOnesCostNoRequest) {
  ASSERT_TRUE(service().set_peers({{"alpha", "dm-Abcde111111"}}));
  auto id = resolve("alpha", false);
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(*id, "dm-Abcde111111");
  auto requests = recorded();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/v1/domains/dm-Own00000001/peer-domain");
  EXPECT_EQ(requests[0].query, "nickname=alpha");
  // Both of these resolves, including the one that allows creation, must come from the cache; the
  // count below stays at 1.
  EXPECT_EQ(resolve("alpha", false).value_or(""), *id);
  EXPECT_EQ(resolve("alpha", true).value_or(""), *id);
  EXPECT_EQ(recorded().size(), 1u);
}

TEST_F(PeersTest, UnknownNicknameWithoutCreationIsStatus404AndNotCached) {
  // An empty peer table makes the double answer the lookup with 404.
  ASSERT_TRUE(service().set_peers(nlohmann::json::object()));
  for (int i = 0; i < 2; ++i) {
    auto id = resolve("ghost", false);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().to_string(), "Status404: peer with nickname ghost not found");
  }
  // Two lookups for two calls: the 404 was not cached.
  EXPECT_EQ(requests_of("domain_get_peer"), 2u);
  EXPECT_EQ(requests_of("domain_create_peer_domain"), 0u);
}

TEST_F(PeersTest, UnknownNicknameWithCreationCreatesOnceAndCaches) {
  ASSERT_TRUE(service().set_peers(nlohmann::json::object()));
  auto id = resolve("new", true);
  ASSERT_TRUE(id) << id.error().to_string();
  auto created = service().peers();
  ASSERT_TRUE(created);
  ASSERT_EQ((*created)["created"].size(), 1u);
  EXPECT_EQ(*id, (*created)["created"][0]["id"]);
  auto requests = recorded();
  ASSERT_EQ(requests.size(), 2u);
  const std::string& body = requests[1].body;
  const auto parsed = nlohmann::json::parse(body);
  const std::string alias = parsed["importAliasForChild"];
  // The alias is random, so it is read back from the sent body; every other field and their order
  // are checked exactly.
  EXPECT_EQ(body, R"({"nicknames":["new"],"importAliasForChild":")" + alias +
                      R"(","displayNameForChild":"new","linkAll":true})");
  EXPECT_EQ(resolve("new", false).value_or(""), *id);
  EXPECT_EQ(recorded().size(), 2u);
}

// Each case resets the double and scripts its replies; a case with two rules scripts a 404 lookup
// followed by a creation reply.
TEST_F(PeersTest, ServiceFailures) {
  const struct {
    const char* why;
    nlohmann::json rule;
    bool create;
    std::string text;  // the whole text, or its start when it ends with "..."
  } cases[] = {
      {"lookup 403, creation allowed", testing::reply_rule("domain_get_peer", {{"status", 403}}),
       true, "APIError: failed to get peer: 403 Forbidden"},
      {"lookup 500", testing::reply_rule("domain_get_peer", {{"status", 500}}), false,
       "APIError: failed to get peer: 500 Internal Server Error"},
      {"lookup without an answer",
       testing::reply_rule("domain_get_peer", {{"drop", "before_reply"}}), false,
       "APIError: unknown error getting peer: error in HTTP: ..."},
      {"creation 409",
       nlohmann::json::array({testing::reply_rule("domain_get_peer", {{"status", 404}}),
                              testing::reply_rule("domain_create_peer_domain",
                                                  {{"status", 409}, {"body", "taken"}})}),
       true, "APIError: Failed to create a new domain, code: 409 Conflict, content: taken"},
      {"creation without an answer",
       nlohmann::json::array(
           {testing::reply_rule("domain_get_peer", {{"status", 404}}),
            testing::reply_rule("domain_create_peer_domain", {{"drop", "before_reply"}})}),
       true, "APIError: Failed to create a new domain: error in HTTP: ..."},
      // An id that no bundle could hold.
      {"lookup answers a short id",
       testing::reply_rule("domain_get_peer", {{"json", {{"id", "dm-Short"}}}}), false,
       "APIError: Invalid domain ID received: \"dm-Short\": invalid ID length (must be dm- "
       "followed by 11 characters)"},
      {"creation answers an id of another kind",
       nlohmann::json::array(
           {testing::reply_rule("domain_get_peer", {{"status", 404}}),
            testing::reply_rule(
                "domain_create_peer_domain",
                {{"json", {{"id", "ca-zzzzzzzzzzzzzzzzzzzzzz"}, {"apiKey", "k"}}}})}),
       true,
       "APIError: Invalid domain ID received: \"ca-zzzzzzzzzzzzzzzzzzzzzz\": invalid ID format "
       "(must begin with dm-)"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(service().reset());
    script(c.rule);
    auto id = resolve("nick", c.create);
    ASSERT_FALSE(id) << c.why;
    const std::string text = id.error().to_string();
    // `rfind(prefix, 0) == 0` checks that the text starts with the case's text minus the "...".
    if (c.text.ends_with("...")) {
      EXPECT_EQ(text.rfind(c.text.substr(0, c.text.size() - 3), 0), 0u) << c.why << ": " << text;
    } else {
      EXPECT_EQ(text, c.text) << c.why;
    }
    // No failure, including an invalid id, may leave an entry in the cache.
    EXPECT_EQ(cache_.size(), 0u) << c.why;
    // A failed lookup other than 404 must not reach creation, even in the case where creation is
    // allowed.
    if (std::string_view(c.why).starts_with("lookup")) {
      EXPECT_EQ(requests_of("domain_create_peer_domain"), 0u) << c.why;
    }
  }
}

// The creation's answer trickles past the deadline of the whole peer step
// (shortened from the session's 15 seconds).
TEST_F(PeersTest, ALookupAndCreationThatOutlastTheLimitTimeOut) {
  ASSERT_TRUE(service().set_peers(nlohmann::json::object()));
  // One byte per second makes the creation's answer outlast a 500 ms limit.
  script(
      testing::reply_rule("domain_create_peer_domain",
                          {{"default", true}, {"trickle", {{"bytes", 1}, {"interval_ms", 1000}}}}));
  apis::Configuration short_limit = configuration();
  short_limit.call_limit = std::chrono::milliseconds(500);
  auto id = get_subdomain("dm-Own00000001", short_limit, "slow", true, cache_);
  ASSERT_FALSE(id);
  // The creation started later than the step, so the step's deadline came
  // first: the transport gave up at it.
  EXPECT_EQ(id.error().to_string(), "OPAError: domain_get_peer timed out");
  // The creation request was sent before the deadline hit.
  EXPECT_EQ(requests_of("domain_create_peer_domain"), 1u);
  EXPECT_EQ(cache_.size(), 0u);
}

TEST_F(PeersTest, TheLeastRecentlyUsedNicknameIsEvicted) {
  nlohmann::json table;
  // 101 nicknames n0 to n100. For i = 0 the id "dm-Peerxxx1000" becomes "dm-Peerxxx1ooo": "dm-"
  // and 11 characters.
  for (int i = 0; i <= 100; ++i) {
    std::string id = "dm-Peerxxx" + std::to_string(1000 + i);
    std::replace(id.begin(), id.end(), '0', 'o');  // base58 has no zero
    table["n" + std::to_string(i)] = id;
  }
  ASSERT_TRUE(service().set_peers(table));
  // These 100 lookups fill the cache exactly.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(resolve("n" + std::to_string(i), false));
  ASSERT_TRUE(resolve("n0", false));  // a hit is a use: n1 is now the oldest
  // The 101st entry evicts n1, the least recently used.
  ASSERT_TRUE(resolve("n100", false));
  EXPECT_EQ(requests_of("domain_get_peer"), 101u);
  ASSERT_TRUE(resolve("n0", false));
  // n0 survived the eviction, so it costs no request.
  EXPECT_EQ(requests_of("domain_get_peer"), 101u);
  ASSERT_TRUE(resolve("n1", false));
  // n1 was evicted and needs a fresh lookup.
  EXPECT_EQ(requests_of("domain_get_peer"), 102u);
}

TEST(ChildAlias, FormAndIndependence) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string alias = generate_child_alias();
    ASSERT_EQ(alias.size(), 32u);
    ASSERT_EQ(alias.substr(0, 2), "c_");
    for (char c : alias.substr(2)) ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
    seen.insert(alias);
  }
  // Any repeat among 1000 draws would show a generator that is not advancing or was reseeded the
  // same way.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(ChildAlias, AForkedChildDoesNotRepeatItsParent) {
  // Seeds the parent's generator first, so the child inherits seeded state and must reseed on its
  // own pid to differ.
  generate_child_alias();  // the parent's generator exists before the fork
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string alias = generate_child_alias();
    ssize_t written = ::write(pipe_fds[1], alias.data(), alias.size());
    ::_exit(written == 32 ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  // The parent's next draw after the fork is the one that an unreseeded child would have repeated.
  const std::string parent = generate_child_alias();
  char buffer[32];
  ASSERT_EQ(::read(pipe_fds[0], buffer, 32), 32);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A zero status means the child exited normally after writing all 32 bytes.
  EXPECT_EQ(status, 0);
  EXPECT_NE(std::string(buffer, 32), parent);
}

}  // namespace
}  // namespace virelantix::session
