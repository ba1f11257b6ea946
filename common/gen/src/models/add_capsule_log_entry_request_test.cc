/*
 * Checks the JSON text of an access-log report in three steps on one value: a default entry, then
 * one with a location, then one with a filled read summary.
 */
#include "models/add_capsule_log_entry_request.h"

#include <gtest/gtest.h>

#include "models/json_io.h"

namespace virelantix::models {
namespace {

TEST(AddCapsuleLogEntryRequestTest, WritesEntryWithReadInfo) {
  AddCapsuleLogEntryRequest report;
  report.open_token = "ot";
  // A default tag summary writes both of its lists as empty arrays, and the three summaries in the
  // read info all reuse this text.
  const std::string empty_summary = R"({"uniqueTags":[],"elidedTags":[]})";
  const std::string read_info_empty =
      R"({"parameters":{},"allowedTags":)" + empty_summary + R"(,"redactedTags":)" + empty_summary +
      R"(,"tokenizedTags":)" + empty_summary + R"(,"returnedRecords":0,"filteredRecords":0})";
  EXPECT_EQ(to_json(report), R"({"openToken":"ot","entry":{"operation":"read","readInfo":)" +
                                 read_info_empty + "}}");

  // A set location is written between "operation" and "readInfo"; after the reset in the next step
  // it is left out again.
  report.entry.location = "eu";
  EXPECT_EQ(to_json(report),
            R"({"openToken":"ot","entry":{"operation":"read","location":"eu","readInfo":)" +
                read_info_empty + "}}");

  report.entry.location.reset();
  NewAccessLogEntryReadInfo& info = report.entry.read_info;
  // Parameters come out in key order, "a\"b" before "purpose", with the embedded quote escaped,
  // and the negative filtered count is written as it is.
  info.parameters = {{"purpose", "audit"}, {"a\"b", ""}};
  info.allowed_tags.unique_tags = {
      TagSummaryUniqueTagsInner{Tag{"k", "v", TagTypeField::Boolean, "s", std::nullopt}, 3}};
  info.redacted_tags.elided_tags = {TagSummaryElidedTagsInner{"email", 2, 5}};
  info.returned_records = 7;
  info.filtered_records = -1;
  const std::string json = to_json(report);
  EXPECT_EQ(
      json,
      R"({"openToken":"ot","entry":{"operation":"read","readInfo":{"parameters":{"a\"b":"","purpose":"audit"},)"
      R"("allowedTags":{"uniqueTags":[{"tag":{"name":"k","value":"v","type":"boolean","source":"s"},"occurrences":3}],"elidedTags":[]},)"
      R"("redactedTags":{"uniqueTags":[],"elidedTags":[{"tagName":"email","numUniqueTags":2,"totalOccurrences":5}]},)"
      R"("tokenizedTags":{"uniqueTags":[],"elidedTags":[]},"returnedRecords":7,"filteredRecords":-1}}})");
  // The body is one valid JSON value.
  EXPECT_TRUE(parse_json_value(json));
}

}  // namespace
}  // namespace virelantix::models
