#pragma once

// For tests of this folder: the service double fixture with the connection
// settings that reach it and a session authenticated to it.

#include <memory>
#include <string>

#include "session/session.h"
#include "support/service_double_test_base.h"

namespace virelantix::session {

class SessionDoubleTest : public testing::ServiceDoubleTest {
 protected:
  // Settings below the double's root with a bearer token that the double
  // accepts while it does not check tokens.
  static apis::Configuration configuration() {
    apis::Configuration c;
    c.base_url = service().base_url();
    c.bearer_token = "bearer";
    return c;
  }
  // A session of `domain` that has authenticated with the double's key.
  static std::unique_ptr<Session> make_session(const std::string& domain) {
    apis::Configuration c;
    c.base_url = service().base_url();
    c.api_key = apis::ApiKey{std::nullopt, std::string(testing::kTestApiKey)};
    auto s = Session::with_configuration(domain, std::move(c));
    EXPECT_TRUE(s->authenticate());
    return s;
  }
};

}  // namespace virelantix::session
