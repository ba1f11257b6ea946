/*
 * Keeps one double per suite in static pointers. SetUpTestSuite starts the main double,
 * other_service starts the second one on first use, SetUp resets whichever exist before each test,
 * and TearDownTestSuite deletes both.
 */
#include "support/service_double_test_base.h"

namespace virelantix::testing {

ServiceDouble* ServiceDoubleTest::service_ = nullptr;
ServiceDouble* ServiceDoubleTest::other_ = nullptr;

// If start fails, the assertion returns with service_ still null, and SetUp then fails each test
// with a message instead of dereferencing it.
void ServiceDoubleTest::SetUpTestSuite() {
  auto d = ServiceDouble::start();
  ASSERT_TRUE(d) << d.error();
  service_ = new ServiceDouble(std::move(*d));
}

void ServiceDoubleTest::TearDownTestSuite() {
  delete service_;
  delete other_;
  service_ = nullptr;
  other_ = nullptr;
}

void ServiceDoubleTest::SetUp() {
  ASSERT_NE(service_, nullptr) << "service double did not start";
  auto reset = service_->reset();
  ASSERT_TRUE(reset) << reset.error();
  if (other_ != nullptr) {
    reset = other_->reset();
    ASSERT_TRUE(reset) << reset.error();
  }
}

ServiceDouble& ServiceDoubleTest::service() { return *service_; }

ServiceDouble& ServiceDoubleTest::other_service() {
  if (other_ == nullptr) {
    auto d = ServiceDouble::start();
    EXPECT_TRUE(d) << d.error();
    // An ASSERT cannot return from a function that returns a reference, so a failed start is
    // reported with EXPECT and then ends the process.
    if (!d) std::abort();
    other_ = new ServiceDouble(std::move(*d));
  }
  return *other_;
}

std::vector<RecordedRequest> ServiceDoubleTest::recorded() {
  auto r = service_->requests();
  EXPECT_TRUE(r) << r.error();
  // On failure this returns an empty list after the failure has been recorded.
  return r ? *r : std::vector<RecordedRequest>{};
}

void ServiceDoubleTest::script(const nlohmann::json& rules) {
  auto r = service_->script(rules);
  ASSERT_TRUE(r) << r.error();
}

nlohmann::json ServiceDoubleTest::path_rule(const std::string& path, nlohmann::json reply,
                                            int times) {
  return nlohmann::json{{"match", {{"path", path}}}, {"times", times}, {"reply", std::move(reply)}};
}

}  // namespace virelantix::testing
