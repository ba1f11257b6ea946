#pragma once

// A GoogleTest fixture over the service double: one server per test suite
// (and a second one, another origin, on first use), reset before each test.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/service_double.h"

namespace virelantix::testing {

class ServiceDoubleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  // The double of this suite.
  static ServiceDouble& service();
  // A second double: a different origin for redirect tests.
  static ServiceDouble& other_service();

  // What service() recorded since the test started.
  static std::vector<RecordedRequest> recorded();
  static void script(const nlohmann::json& rules);
  // A rule that answers requests to exactly `path` with `reply`.
  static nlohmann::json path_rule(const std::string& path, nlohmann::json reply, int times = 1);

 private:
  static ServiceDouble* service_;
  static ServiceDouble* other_;
};

}  // namespace virelantix::testing
