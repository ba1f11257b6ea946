/*
 * Checks the seal report's JSON text for an empty report and a full one, and that copies share no
 * state.
 */
#include "models/capsule_seal_request.h"

#include <gtest/gtest.h>

#include "models/json_io.h"

namespace virelantix::models {
namespace {

TEST(CapsuleSealRequestTest, WritesEmptyReportWithEveryKey) {
  CapsuleSealRequest report;
  report.size = 0;
  report.create_token = "ct";
  // Empty tag lists and an empty summary are still written as arrays, and a zero size as 0.
  EXPECT_EQ(
      to_json(report),
      R"({"capsuleTags":[],"spanTags":{"uniqueTags":[],"elidedTags":[]},"size":0,"createToken":"ct"})");
}

TEST(CapsuleSealRequestTest, WritesTagsSummaryAndFullSize) {
  CapsuleSealRequest report;
  // A tag without a hook version leaves out "hook_version", and one with it writes it last, in
  // snake case unlike the other keys.
  report.capsule_tags = {Tag{"owner", "alice", TagTypeField::String, "user", std::nullopt},
                         Tag{"level", "3", TagTypeField::Number, "hook", "1.0.3"}};
  report.span_tags.unique_tags = {
      TagSummaryUniqueTagsInner{
          Tag{"pii", "email", TagTypeField::Unary, "classifier", std::nullopt}, 2},
      TagSummaryUniqueTagsInner{Tag{"pii", "phone", TagTypeField::Unary, "classifier", "2.0.0"},
                                2147483647}};
  report.span_tags.elided_tags = {TagSummaryElidedTagsInner{"date", 40, 120}};
  // A size of 2^32 + 28 = 4294967324 checks that the size is written past the 32-bit range without
  // truncation.
  report.size = 4'294'967'296LL + 28;
  report.create_token = "tok";
  EXPECT_EQ(
      to_json(report),
      R"({"capsuleTags":[{"name":"owner","value":"alice","type":"string","source":"user"},)"
      R"({"name":"level","value":"3","type":"number","source":"hook","hook_version":"1.0.3"}],)"
      R"("spanTags":{"uniqueTags":[{"tag":{"name":"pii","value":"email","type":"unary","source":"classifier"},)"
      R"("occurrences":2},{"tag":{"name":"pii","value":"phone","type":"unary","source":"classifier",)"
      R"("hook_version":"2.0.0"},"occurrences":2147483647}],)"
      R"("elidedTags":[{"tagName":"date","numUniqueTags":40,"totalOccurrences":120}]},)"
      R"("size":4294967324,"createToken":"tok"})");

  // Copies are independent (the seal cache merges copies of reports).
  CapsuleSealRequest copy = report;
  // Changing a nested count and the tag list in the copy must leave report untouched.
  copy.span_tags.unique_tags[0].occurrences = 9;
  copy.capsule_tags.clear();
  EXPECT_EQ(report.span_tags.unique_tags[0].occurrences, 2);
  EXPECT_EQ(report.capsule_tags.size(), 2u);
}

}  // namespace
}  // namespace virelantix::models
