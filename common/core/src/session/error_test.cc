#include "session/error.h"

#include <gtest/gtest.h>

#include <thread>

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

TEST(ClipRemoteText, CutsLongTextAtACharacterBoundaryAndSaysHowLong) {
  EXPECT_EQ(clip_remote_text("short"), "short");
  const std::string exact(kRemoteTextLimit, 'a');
  EXPECT_EQ(clip_remote_text(exact), exact);
  // A two-byte character straddles the limit: it is left out whole.
  std::string text(kRemoteTextLimit - 1, 'a');
  text += "\xc3\xa9tail";
  const std::string clipped = clip_remote_text(text);
  EXPECT_EQ(clipped, std::string(kRemoteTextLimit - 1, 'a') + "... (" +
                         std::to_string(text.size()) + " bytes in all)");
}

TEST(WithTimeout, PassesResultsThroughAndNamesTheCallThatRanOut) {
  using namespace std::chrono_literals;
  auto ok = with_timeout("op", 1s, [](const apis::CallOptions& o) -> SessionResult<int> {
    EXPECT_TRUE(o.deadline.has_value());
    return 7;
  });
  EXPECT_EQ(ok.value(), 7);

  auto quick_failure = with_timeout("op", 1s, [](const apis::CallOptions&) -> SessionResult<int> {
    return tl::unexpected(SessionError::api("own message"));
  });
  EXPECT_EQ(quick_failure.error().to_string(), "APIError: own message");

  auto late = with_timeout("domain_seal_capsule", 10ms,
                           [](const apis::CallOptions& o) -> SessionResult<int> {
                             std::this_thread::sleep_until(*o.deadline);
                             return tl::unexpected(SessionError::api("transport: timed out"));
                           });
  EXPECT_EQ(late.error().to_string(), "OPAError: domain_seal_capsule timed out");
  EXPECT_EQ(late.error().debug_string(), "OPAError(\"domain_seal_capsule timed out\")");
}

TEST(WithTimeout, NestedLimitNeverOutlivesTheEnclosingOne) {
  using namespace std::chrono_literals;
  apis::CallOptions outer = apis::CallOptions::within(20ms);
  auto result = with_timeout(
      "inner", 15s,
      [&](const apis::CallOptions& o) -> SessionResult<int> {
        EXPECT_EQ(o.deadline, outer.deadline);
        return 1;
      },
      outer);
  EXPECT_TRUE(result);
}

}  // namespace
}  // namespace virelantix::session
