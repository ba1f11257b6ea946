/*
 * Tests SessionError's text and debug forms, its UTF-8 repair of messages, each kind's default
 * cause, and how a cause survives copying, message edits and with_cause. It also tests how
 * clip_remote_text cuts text and how with_timeout treats a client call. The with_timeout cases
 * pass a lambda as the attempt, which returns success or a transport failure built by
 * client_failure. The outcome is read from whether with_timeout gave back a session error or the
 * client's own result.
 */
#include "session/error.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "apis/error_enums.h"
#include "session/mod.h"

namespace virelantix::session {
namespace {

using Kind = SessionError::Kind;

TEST(SessionError, TextAndDebugFormsNameTheVariant) {
  const struct {
    Kind kind;
    std::string message, text, debug;
  } cases[] = {
      {Kind::Status400, "x", "Status400: x", "Status400(\"x\")"},
      {Kind::Status404, "", "Status404: ", "Status404(\"\")"},
      {Kind::APIError, "a \"q\" \\ b\nc\t'", "APIError: a \"q\" \\ b\nc\t'",
       "APIError(\"a \\\"q\\\" \\\\ b\\nc\\t'\")"},
      {Kind::StreamReadFailure, std::string("nul\0x", 5),
       std::string("StreamReadFailure: nul\0x", 24), "StreamReadFailure(\"nul\\0x\")"},
      {Kind::OPAError, "e\xcc\x81", "OPAError: e\xcc\x81", "OPAError(\"e\\u{301}\")"},
      {Kind::CBORError, "m", "CBORError: m", "CBORError(\"m\")"},
      {Kind::Error, "m", "Error: m", "Error(\"m\")"},
  };
  for (const auto& c : cases) {
    SessionError e(c.kind, c.message);
    EXPECT_EQ(e.to_string(), c.text);
    EXPECT_EQ(e.debug_string(), c.debug);
  }
}

TEST(SessionError, MessagesAreAlwaysValidUtf8) {
  // Each maximal invalid subpart becomes one U+FFFD, as Python's
  // errors="replace" does.
  const struct {
    // A lead byte followed by a byte it cannot take is a subpart of its own, so \xe0\x80 and the
    // surrogate-range \xed\xa0\x80 give one U+FFFD per byte. A truncated but otherwise valid
    // prefix such as \xe2\x82 gives just one.
    std::string in, out;
  } cases[] = {
      {"ok \xc3\xa9", "ok \xc3\xa9"},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\xe0\x80", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xe2\x82", "\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf0\x9f\x98", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(SessionError::api(c.in).message(), c.out) << c.in;
}

// A maker that names no cause gets its kind's: the class a caller catches
// for every failure outside the named steps.
TEST(SessionError, EveryKindHasACauseOfItsOwn) {
  using Cause = SessionError::Cause;
  const struct {
    Kind kind;
    Cause cause;
  } cases[] = {
      {Kind::Status400, Cause::Service},      {Kind::Status401, Cause::Authentication},
      {Kind::Status404, Cause::Service},      {Kind::Status429, Cause::Service},
      {Kind::APIError, Cause::Service},       {Kind::CapsuleError, Cause::Other},
      {Kind::Base64Error, Cause::Service},    {Kind::StreamReadFailure, Cause::Bundle},
      {Kind::OPAError, Cause::Policy},        {Kind::CBORError, Cause::Service},
      {Kind::Error, Cause::Other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SessionError(c.kind, "m").cause(), c.cause) << SessionError::kind_name(c.kind);
  }
}

// The cause is told where the failure is made and stays with the error
// whatever later steps do to the message; no text form names it.
TEST(SessionError, TheCauseStaysWithTheErrorAndOutOfItsTexts) {
  using Cause = SessionError::Cause;
  SessionError e = SessionError::capsule(Cause::Integrity, "Failed to unseal capsule: x");
  EXPECT_EQ(e.cause(), Cause::Integrity);
  // Editing the message in place through the non-const accessor must leave the cause as it was.
  e.message() += " (file 'b')";
  SessionError copied = e;
  EXPECT_EQ(copied.cause(), Cause::Integrity);
  EXPECT_EQ(copied.to_string(), "CapsuleError: Failed to unseal capsule: x (file 'b')");
  // with_cause on the temporary changes only the cause; the kind and message stay as opa made
  // them.
  SessionError renamed = SessionError::opa("policy: x").with_cause(Cause::Hook);
  EXPECT_EQ(renamed.kind(), Kind::OPAError);
  EXPECT_EQ(renamed.cause(), Cause::Hook);
  EXPECT_EQ(renamed.debug_string(), "OPAError(\"policy: x\")");
}

TEST(ClipRemoteText, CutsLongTextAtACharacterBoundaryAndSaysHowLong) {
  EXPECT_EQ(clip_remote_text("short"), "short");
  const std::string exact(kRemoteTextLimit, 'a');
  EXPECT_EQ(clip_remote_text(exact), exact);
  // A two-byte character straddles the limit: it is left out whole.
  std::string text(kRemoteTextLimit - 1, 'a');
  // The limit-minus-one 'a's plus the two-byte character end one byte past the limit, so the
  // character is dropped whole and the marker counts 4095 + 2 + 4 = 4101 bytes.
  text += "\xc3\xa9tail";
  const std::string clipped = clip_remote_text(text);
  EXPECT_EQ(clipped, std::string(kRemoteTextLimit - 1, 'a') + "... (" +
                         std::to_string(text.size()) + " bytes in all)");
}

// One attempt's client result.
using SealAnswer = tl::expected<void, apis::Error<apis::DomainSealCapsuleError>>;

SealAnswer client_failure(apis::HttpErrorKind kind) {
  return tl::unexpected(apis::Error<apis::DomainSealCapsuleError>::transport({kind, "gave up"}));
}

// Whether the call ran out of time is told by the transport's own verdict,
// never by comparing a second clock with the deadline afterwards.
TEST(WithTimeout, ATimeoutIsToldByItsCauseNotByTheClock) {
  using namespace std::chrono_literals;
  using Kind = apis::HttpErrorKind;
  // A transport failure of kind Timeout becomes a session error whether or not our clock has
  // passed the deadline. Any other failure, even one after the deadline, is returned as the
  // client's own result.
  const struct {
    const char* why;
    std::chrono::steady_clock::duration limit;
    bool answer_after_deadline;
    std::optional<Kind> failure;  // none: the call succeeds
    const char* outcome;          // "ok", "client error" or the session error's text
  } cases[] = {
      {"an answer in time", 15s, false, std::nullopt, "ok"},
      {"a client failure in time passes through", 15s, false, Kind::Request, "client error"},
      // The transport's clock reached the deadline a hair before ours did.
      {"a transport timeout before our clock reaches the deadline", 15s, false, Kind::Timeout,
       "OPAError: domain_seal_capsule timed out"},
      {"a transport timeout after the deadline", 10ms, true, Kind::Timeout,
       "OPAError: domain_seal_capsule timed out"},
      {"another failure after the deadline keeps its cause", 10ms, true, Kind::Request,
       "client error"},
  };
  for (const auto& c : cases) {
    auto result = with_timeout("domain_seal_capsule", c.limit,
                               [&](const apis::CallOptions& options) -> SealAnswer {
                                 if (c.answer_after_deadline) {
                                   // Sleeping past the deadline that with_timeout passed in puts
                                   // our clock beyond it before the attempt answers.
                                   std::this_thread::sleep_until(*options.deadline + 1ms);
                                 }
                                 if (c.failure) return client_failure(*c.failure);
                                 return {};
                               });
    // A session error shows as its text; otherwise *result is the client's own answer, which
    // converts to true on success.
    std::string outcome = !result ? result.error().to_string() : *result ? "ok" : "client error";
    EXPECT_EQ(outcome, c.outcome) << c.why;
    if (!result) {
      // Every case here that yields a session error is a timeout, so each must carry
      // ServiceTimeout.
      EXPECT_EQ(result.error().cause(), SessionError::Cause::ServiceTimeout) << c.why;
    }
  }
}

TEST(WithTimeout, ANestedLimitNamesTheDeadlineItWasGiven) {
  using namespace std::chrono_literals;
  // Both limits are measured from one shared instant, so only their offsets decide which comes
  // first.
  const auto now = std::chrono::steady_clock::now();
  const struct {
    const char* why;
    std::chrono::steady_clock::duration enclosing_in, inner_limit;
    bool given_the_enclosing_deadline;
    const char* timed_out;
  } cases[] = {
      {"the enclosing deadline comes first", 20ms, 15s, true, "OPAError: outer timed out"},
      {"the inner deadline comes first", 15s, 20ms, false, "OPAError: inner timed out"},
  };
  for (const auto& c : cases) {
    const CallLimit outer{"outer", now + c.enclosing_in};
    auto result = with_timeout(
        "inner", c.inner_limit,
        [&](const apis::CallOptions& options) -> SealAnswer {
          // The attempt is given the earlier deadline: the outer one when it falls within 20 ms
          // against an inner limit of 15 s.
          EXPECT_EQ(options.deadline == outer.deadline, c.given_the_enclosing_deadline) << c.why;
          return client_failure(apis::HttpErrorKind::Timeout);
        },
        &outer);
    ASSERT_FALSE(result) << c.why;
    // The message names the limit whose deadline the attempt was given, not necessarily the inner
    // call.
    EXPECT_EQ(result.error().to_string(), c.timed_out) << c.why;
  }
}

}  // namespace
}  // namespace virelantix::session
