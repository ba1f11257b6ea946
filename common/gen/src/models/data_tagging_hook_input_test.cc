/*
 * Tests how a tagging-hook input is written as nested records and elements, and that copying it
 * shares no storage.
 */
#include "models/data_tagging_hook_input.h"

#include <gtest/gtest.h>

#include "models/json_io.h"

namespace virelantix::models {
namespace {

using Element = DataTaggingHookInputRecordsInnerElementsInner;
using Record = DataTaggingHookInputRecordsInner;

TEST(DataTaggingHookInputTest, WritesRecordsOfElements) {
  struct Case {
    DataTaggingHookInput input;
    const char* json;
  };
  // The third case's path ends in a real tab, which must come out as the two characters \t. An
  // empty content is still written as "". An empty input and an empty record still write their []
  // lists.
  const Case cases[] = {
      {DataTaggingHookInput{}, R"({"records":[]})"},
      {DataTaggingHookInput{{Record{}}}, R"({"records":[{"elements":[]}]})"},
      {DataTaggingHookInput{{Record{{Element{"a@b.c", "email"}, Element{"", "note\t"}}}}},
       R"({"records":[{"elements":[{"content":"a@b.c","path":"email"},{"content":"","path":"note\t"}]}]})"},
      {DataTaggingHookInput{{Record{{Element{"1", "x"}}}, Record{{Element{"2", "x"}}}}},
       R"({"records":[{"elements":[{"content":"1","path":"x"}]},{"elements":[{"content":"2","path":"x"}]}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_json(c.input), c.json);
}

TEST(DataTaggingHookInputTest, CopiesAreIndependent) {
  DataTaggingHookInput input{{Record{{Element{"c", "p"}}}}};
  DataTaggingHookInput copy = input;
  // Editing the copy's nested string must leave the original untouched.
  copy.records[0].elements[0].content = "changed";
  EXPECT_EQ(input.records[0].elements[0].content, "c");
}

}  // namespace
}  // namespace virelantix::models
