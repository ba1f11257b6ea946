/*
 * Tests the seal cache, its per-key buffered sender `BufferedSealInternal` and `invoke_request`. A
 * `Recorder` stands in for the real invoker. Each call counts itself as entered, blocks while
 * `hold` is set, then records its report, and can return a numbered error or throw. Tests set
 * `hold` so a send stays in flight: later deferred reports of the same key then wait and merge,
 * and `release` lets the background send go on. Ending a cache waits for its sends, which is why
 * several checks come after a cache has gone out of scope or been reset.
 */
#include "session/seal_cache.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>

#include "session/session_test_util.h"

namespace virelantix::session {
namespace {

using models::CapsuleSealRequest;
using models::Tag;
using models::TagSummaryElidedTagsInner;
using models::TagSummaryUniqueTagsInner;

// Builds a String-typed tag whose other fields are fixed, so two tags built here differ only in
// name and value.
Tag tag(std::string name, std::string value = "v") {
  return Tag{std::move(name), std::move(value), models::TagTypeField::String, "s", "1.0.0"};
}

// A seal request with only its size, capsule tags and unique span tags set; create_token is left
// empty, and the cache fills it in (see `first.create_token` below).
CapsuleSealRequest report(int64_t size, std::vector<Tag> capsule_tags = {},
                          std::vector<TagSummaryUniqueTagsInner> unique = {}) {
  CapsuleSealRequest r;
  r.size = size;
  r.capsule_tags = std::move(capsule_tags);
  r.span_tags.unique_tags = std::move(unique);
  return r;
}

// An invoker that records what it is given, can be held back, and fails
// or throws on request.
struct Recorder {
  struct Sent {
    std::string capsule, token;
    CapsuleSealRequest report;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Sent> sent;
  size_t entered = 0;  // calls that reached the invoker, held back or not
  // While true, each call blocks after counting itself in `entered`, until `release` clears it.
  bool hold = false;
  // How many upcoming calls record their report and then fail. The message numbers the failure by
  // `sent.size()`, so a failing second recorded report says "refused 2".
  int fail_next = 0;
  // The next call throws before it records anything, so `sent` does not grow for it.
  bool throw_next = false;

  SealInvoker invoker() {
    return [this](const ServiceAccess&, const std::string&, const std::string& capsule,
                  const std::string& token, CapsuleSealRequest r) -> SessionResult<void> {
      std::unique_lock lock(mu);
      ++entered;
      // Wakes `wait_entered` for a call that is about to block on `hold`.
      cv.notify_all();
      cv.wait(lock, [&] { return !hold; });
      if (throw_next) {
        throw_next = false;
        throw std::runtime_error("boom");
      }
      sent.push_back({capsule, token, std::move(r)});
      cv.notify_all();
      if (fail_next > 0) {
        --fail_next;
        return tl::unexpected(
            SessionError::api("invoke seal error: refused " + std::to_string(sent.size())));
      }
      return {};
    };
  }
  void release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  // Returns once n calls have started, even if they are still held; `wait_for` instead waits until
  // n reports have been recorded.
  void wait_entered(size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered >= n; });
  }
  void wait_for(size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return sent.size() >= n; });
  }
  size_t count() {
    std::lock_guard lock(mu);
    return sent.size();
  }
};

const apis::Configuration kConfiguration;

// With `defer` false, or a capacity of 0, seal sends on the caller's thread. The invoker's error
// then comes back from that same call, and no entry is kept, so the size stays 0.
TEST(SealCache, ImmediateSendsReturnTheirOwnResult) {
  const struct {
    const char* why;
    size_t capacity;
    bool defer;
  } cases[] = {{"not deferred", 10, false}, {"disabled cache", 0, true}};
  for (const auto& c : cases) {
    Recorder rec;
    SealCache cache(c.capacity, nullptr, rec.invoker());
    auto r = report(10);
    ASSERT_TRUE(cache.seal(kConfiguration, "dm", "ca", "t1", r, c.defer)) << c.why;
    EXPECT_EQ(rec.count(), 1u) << c.why;
    rec.fail_next = 1;
    r = report(20);
    auto failed = cache.seal(kConfiguration, "dm", "ca", "t1", r, c.defer);
    ASSERT_FALSE(failed) << c.why;
    EXPECT_EQ(failed.error().message(), "invoke seal error: refused 2") << c.why;
    EXPECT_EQ(cache.size(), 0u) << c.why;
  }
}

// r1 goes out alone and is held. r2 and r3 arrive meanwhile and merge: size 20+30=50, capsule tags
// [C] then [A] appended, unique a=1 (from r2 only) and b=2+2=4.
TEST(SealCache, DeferredReportsOfOneKeyMergeWhileASendIsInFlight) {
  Recorder rec;
  rec.hold = true;
  {
    SealCache cache(10, nullptr, rec.invoker());
    const TagSummaryUniqueTagsInner a{tag("n", "a"), 1}, b{tag("n", "b"), 2};
    auto r1 = report(10, {tag("A"), tag("B")}, {a});
    auto r2 = report(20, {tag("C")}, {a, b});
    auto r3 = report(30, {tag("A")}, {b});
    ASSERT_TRUE(cache.seal(kConfiguration, "dm", "ca", "t", r1, true));
    rec.wait_entered(1);  // the first report is on its way
    ASSERT_TRUE(cache.seal(kConfiguration, "dm", "ca", "t", r2, true));
    ASSERT_TRUE(cache.seal(kConfiguration, "dm", "ca", "t", r3, true));
    // Seal moves the capsule tags out of the caller's report rather than copying them.
    EXPECT_TRUE(r3.capsule_tags.empty());  // taken over
    rec.release();
  }  // the cache's end waits for the sends
  ASSERT_EQ(rec.sent.size(), 2u);
  const auto& first = rec.sent[0].report;
  EXPECT_EQ(first.size, 10);
  EXPECT_EQ(first.create_token, "t");
  ASSERT_EQ(first.capsule_tags.size(), 2u);
  EXPECT_EQ(first.capsule_tags[1].name, "B");
  const auto& merged = rec.sent[1].report;
  EXPECT_EQ(merged.size, 50);
  ASSERT_EQ(merged.capsule_tags.size(), 2u);
  EXPECT_EQ(merged.capsule_tags[0].name, "C");
  EXPECT_EQ(merged.capsule_tags[1].name, "A");
  ASSERT_EQ(merged.span_tags.unique_tags.size(), 2u);
  EXPECT_EQ(merged.span_tags.unique_tags[0].occurrences, 1);  // a
  EXPECT_EQ(merged.span_tags.unique_tags[1].occurrences, 4);  // b twice
}

// For the same elided name "x", num_unique_tags ends at 15 and total_occurrences adds 40+50=90,
// while "y" is appended. For unique tags, a's 1+INT32_MAX saturates instead of overflowing, and
// b's two entries sum to 3 after a.
TEST(SealCache, MergeRules) {
  std::vector<TagSummaryElidedTagsInner> elided = {{"x", 12, 40}};
  merge_elided_tags(elided, {{"x", 15, 50}, {"y", 3, 4}});
  ASSERT_EQ(elided.size(), 2u);
  EXPECT_EQ(elided[0].num_unique_tags, 15);
  EXPECT_EQ(elided[0].total_occurrences, 90);

  std::vector<TagSummaryUniqueTagsInner> unique = {{tag("n", "a"), 1}};
  merge_unique_tags(unique, {{tag("n", "b"), 1},
                             {tag("n", "b"), 2},
                             {tag("n", "a"), std::numeric_limits<int32_t>::max()}});
  ASSERT_EQ(unique.size(), 2u);  // values differ: separate entries
  EXPECT_EQ(unique[0].occurrences, std::numeric_limits<int32_t>::max());  // saturated
  EXPECT_EQ(unique[1].occurrences, 3);
}

// The first deferred send fails in the background. Its error surfaces on a later seal of the same
// key: either the very next one or, if the sender had not yet recorded the failure, the one after.
// It is returned only once.
TEST(SealCache, AFailedDeferredSendIsReportedOnceAndDoesNotPoisonTheKey) {
  Recorder rec;
  rec.fail_next = 1;
  SealCache cache(10, nullptr, rec.invoker());
  auto r = report(1);
  ASSERT_TRUE(cache.seal(kConfiguration, "dm", "ca", "t", r, true));
  rec.wait_for(1);
  // The failure comes back with the next seal of the key; that report is
  // still merged and sent. The sender records the failure before it takes
  // the next report, so once a second report went out the failure is known.
  r = report(2);
  auto next = cache.seal(kConfiguration, "dm", "ca", "t", r, true);
  if (next) {
    rec.wait_for(2);
    r = report(3);
    next = cache.seal(kConfiguration, "dm", "ca", "t", r, true);
  }
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), "invoke seal error: refused 1");
  r = report(3);
  EXPECT_TRUE(cache.seal(kConfiguration, "dm", "ca", "t", r, true));
}

// Drives one entry directly. r1 is held in flight while r2 waits; both then fail. complete waits
// for both and returns the first error with a count of later failures, and a second complete
// succeeds.
TEST(SealCache, CompleteSendsWhatIsPendingThenReturnsTheFirstError) {
  Recorder rec;
  rec.hold = true;
  rec.fail_next = 2;
  auto entry = std::make_unique<BufferedSealInternal>(kConfiguration, SealKey{"dm", "ca", "t"},
                                                      rec.invoker(), nullptr);
  auto r1 = report(1), r2 = report(2);
  ASSERT_TRUE(entry->consume(r1));
  rec.wait_entered(1);
  ASSERT_TRUE(entry->consume(r2));
  rec.release();
  auto done = entry->complete();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(),
            "invoke seal error: refused 1 (and 1 later seal reports of this capsule failed too)");
  EXPECT_EQ(rec.sent.size(), 2u);
  EXPECT_TRUE(entry->complete());  // reported once
}

// An exception thrown on the background send becomes an error from complete that carries the
// exception's text.
TEST(SealCache, AnAbnormalBackgroundEndIsAnError) {
  Recorder rec;
  rec.throw_next = true;
  BufferedSealInternal entry(kConfiguration, SealKey{"dm", "ca", "t"}, rec.invoker(), nullptr);
  auto r = report(1);
  ASSERT_TRUE(entry.consume(r));
  auto done = entry.complete();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().to_string(),
            "Error: invoke seal error: the background send ended abnormally: boom");
}

// All ten slots hold a held send. The eleventh key evicts ca0, the least recently used, and that
// seal blocks until ca0's send ends, which only happens once the releaser clears `hold` after 50
// ms. The size stays at 10.
TEST(SealCache, AnEleventhKeyEvictsAndWaitsForTheOldestSends) {
  Recorder rec;
  SealCache cache(10, nullptr, rec.invoker());
  rec.hold = true;
  for (int i = 0; i < 10; ++i) {
    auto r = report(i);
    ASSERT_TRUE(cache.seal(kConfiguration, "dm", "ca" + std::to_string(i), "t", r, true));
  }
  auto releaser = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rec.release();
  });
  auto r = report(10);
  ASSERT_TRUE(cache.seal(kConfiguration, "dm", "ca10", "t", r, true));
  // ca0, the least recently used, was sent before seal returned.
  {
    // Other keys' sends may still be recording into `sent`, so it is read under the recorder's
    // lock.
    std::lock_guard lock(rec.mu);
    EXPECT_TRUE(std::any_of(rec.sent.begin(), rec.sent.end(),
                            [](const auto& s) { return s.capsule == "ca0"; }));
  }
  EXPECT_EQ(cache.size(), 10u);
}

// The final send fails when the cache ends, so no later seal can return the error; it is printed
// to stdout with the registered secret replaced by the mark.
TEST(SealCache, AFailingFinalSendIsPrintedWithoutSecrets) {
  Recorder rec;
  rec.hold = true;
  auto secrets = std::make_shared<SecretRegistry>();
  secrets->add_text("bearer-secret-token");
  auto invoker = [&](const ServiceAccess&, const std::string&, const std::string&,
                     const std::string&, CapsuleSealRequest) -> SessionResult<void> {
    return tl::unexpected(SessionError::api("invoke seal error: echo bearer-secret-token"));
  };
  ::testing::internal::CaptureStdout();
  {
    SealCache cache(10, secrets, invoker);
    auto r = report(1);
    ASSERT_TRUE(cache.seal(kConfiguration, "dm", "ca", "t", r, true));
  }
  EXPECT_EQ(
      ::testing::internal::GetCapturedStdout(),
      "error handling tail seal event: APIError: invoke seal error: echo <redacted secret>\n");
}

// At the fork one send of "ca" is held and one report is pending. The child's copy must look empty
// and end without sending. The parent's copy, once released and reset, sends both reports.
TEST(SealCache, AForkedChildForgetsItsParentsEntries) {
  Recorder rec;
  rec.hold = true;  // the parent's send stays in flight across the fork
  auto cache = std::make_unique<SealCache>(10, nullptr, rec.invoker());
  auto r = report(1);
  ASSERT_TRUE(cache->seal(kConfiguration, "dm", "ca", "t", r, true));
  rec.wait_entered(1);
  r = report(2);
  ASSERT_TRUE(cache->seal(kConfiguration, "dm", "ca", "t", r, true));  // pending
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Neither joins the parent's thread nor sends the parent's report.
    const bool empty = cache->size() == 0;
    cache.reset();
    ::_exit(empty && rec.sent.empty() ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Exit status 0 means the child saw an empty cache and its reset recorded no report.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  rec.release();
  cache.reset();
  EXPECT_EQ(rec.sent.size(), 2u);
}

using InvokeRequestTest = SessionDoubleTest;

// The create_token argument replaces whatever the report carried ("stale" becomes "ct-1"), and the
// request goes to the domain's capsule seal path.
TEST_F(InvokeRequestTest, SendsTheReportWithTheCreateToken) {
  auto r = report(42, {tag("A")});
  r.create_token = "stale";
  ASSERT_TRUE(invoke_request(configuration(), "dm-1", "ca-1", "ct-1", r));
  auto seals = service().seals();
  ASSERT_TRUE(seals);
  ASSERT_EQ(seals->size(), 1u);
  EXPECT_EQ((*seals)[0]["create_token"], "ct-1");
  EXPECT_EQ((*seals)[0]["report"]["size"], 42);
  EXPECT_EQ(recorded()[0].path, "/v1/domains/dm-1/capsules/ca-1/seal");
}

// A 500 reply becomes an APIError whose message embeds the client error's debug form, status and
// body included.
TEST_F(InvokeRequestTest, ErrorsCarryTheClientErrorsDebugForm) {
  script(testing::reply_rule("domain_seal_capsule", {{"status", 500}, {"body", "no"}}));
  auto sent = invoke_request(configuration(), "dm-1", "ca-1", "ct-1", report(1));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().to_string(),
            "APIError: invoke seal error: ResponseError(ResponseContent { status: 500, content: "
            "\"no\", entity: None })");
}

// The limit, shortened from the session's 15 seconds, runs out first.
TEST_F(InvokeRequestTest, ASlowAnswerTimesOut) {
  // The reply is delayed 3000 ms against a 300 ms call limit. The timeout is reported as an
  // OPAError naming the operation, not as an APIError.
  script(testing::reply_rule("domain_seal_capsule", {{"default", true}, {"delay_ms", 3000}}));
  apis::Configuration short_limit = configuration();
  short_limit.call_limit = std::chrono::milliseconds(300);
  auto sent = invoke_request(short_limit, "dm-1", "ca-1", "ct-1", report(1));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().to_string(), "OPAError: domain_seal_capsule timed out");
  EXPECT_EQ(sent.error().debug_string(), "OPAError(\"domain_seal_capsule timed out\")");
}

}  // namespace
}  // namespace virelantix::session
