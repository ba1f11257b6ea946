/*
 * Table tests for numbers.range_step through the JSON call adapter, and for
 * Integer::from_json_text called directly. The range cases cover both directions, inclusive ends,
 * steps larger than any distance, whole numbers written with points or exponents, and the int64
 * edges. The refusal cases check the error text for bad steps, out-of-range bounds, oversized
 * results and arguments the adapter cannot convert.
 */
#include "opawasm/builtins/impls/numbers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opawasm/builtins/impls/json_call_test_util.h"
#include "opawasm/builtins/types.h"

namespace virelantix::opawasm::builtins::impls::numbers {
namespace {

using test_support::call_json;
using test_support::outcome;

TEST(NumbersRangeStep, CountsUpOrDownByTheStep) {
  struct Case {
    std::vector<std::string_view> args;
    std::string want;
  } cases[] = {
      {{"0", "10", "2"}, "[0,2,4,6,8,10]"},
      {{"0", "-10", "2"}, "[0,-2,-4,-6,-8,-10]"},
      {{"10", "3", "2"}, "[10,8,6,4]"},
      {{"1024", "4096", "1024"}, "[1024,2048,3072,4096]"},
      {{"2", "2", "2"}, "[2]"},
      {{"2", "5", "2"}, "[2,4]"},
      // A step beyond any distance, however large, gives the start alone.
      {{"0", "10", "99999999999999999999"}, "[0]"},
      {{"0", "10", "1e400"}, "[0]"},
      // Whole numbers however they are written, as OPA reads them.
      {{"0", "4.0", "2e0"}, "[0,2,4]"},
      {{"-0", "1.0e1", "5"}, "[0,5,10]"},
      {{"9223372036854775806", "9223372036854775807", "1"},
       "[9223372036854775806,9223372036854775807]"},
      {{"-9223372036854775808", "-9223372036854775807", "5"}, "[-9223372036854775808]"},
  };
  // outcome gives either the result's JSON text or the error message, so one string column covers
  // both. In the -9223372036854775808 case the distance is 1 and the step is 5, so 1/5+1 gives a
  // single value.
  for (const auto& c : cases)
    EXPECT_EQ(outcome(call_json<&range_step>(c.args)), c.want) << c.args[0] << " " << c.args[2];
}

// The 0 to 100000000 case needs 100000001 values, which is above kMaxOutputBytes/2 (8388608 for
// the 16777216 in the message), so it fails before allocating. The full int64 span would need 2^64
// values. 1.25e1 is 12.5, which is not whole.
TEST(NumbersRangeStep, RefusesBadStepsBoundsAndSizes) {
  struct Case {
    std::vector<std::string_view> args;
    std::string want;
  } cases[] = {
      {{"0", "10", "-2"}, "numbers.range_step: step must be a positive integer"},
      {{"0", "10", "0"}, "numbers.range_step: step must be a positive integer"},
      {{"0", "10", "-1e30"}, "numbers.range_step: step must be a positive integer"},
      {{"0", "9223372036854775808", "1"},
       "numbers.range_step: bounds beyond the signed 64-bit range are not supported"},
      {{"0", "100000000", "1"}, "numbers.range_step: result exceeds 16777216 bytes"},
      {{"-9223372036854775808", "9223372036854775807", "1"},
       "numbers.range_step: result exceeds 16777216 bytes"},
      {{"0.5", "10", "1"}, "failed to convert first argument"},
      {{"0", R"("10")", "1"}, "failed to convert second argument"},
      {{"0", "10", "null"}, "failed to convert third argument"},
      {{"0", "10", "1.25e1"}, "failed to convert third argument"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(call_json<&range_step>(c.args)), c.want);
  // Within the limit: a million small numbers.
  auto big = call_json<&range_step>({"1", "1000000", "1"});
  // Stops the test with the error message rather than reading big->size() from a failed result.
  ASSERT_TRUE(big) << big.error().message();
  // size() counts elements, here a million; the text, about 6.9 million bytes, is also under the
  // limit.
  EXPECT_LT(big->size(), kMaxOutputBytes);
}

// "1e38" counts 39 digits and clamps to 2^126 with huge set, and "123e-1" is 12.3. "+1" and "01"
// are not JSON numbers, while "1." and "1e" lack their digits.
TEST(NumbersInteger, ReadsWholeNumbersOfAnySpelling) {
  struct Case {
    std::string_view text;
    bool ok;
    __int128 value;
    bool huge;
  } cases[] = {
      {"0", true, 0, false},
      {" 7 ", true, 7, false},
      {"-12", true, -12, false},
      {"1.50e1", true, 15, false},
      {"120e-1", true, 12, false},
      {"0.000", true, 0, false},
      {"0e-400", true, 0, false},
      {"123e-1", false, 0, false},
      {"1e38", true, static_cast<__int128>(1) << 126, true},
      {"-1e1000000000000", true, -(static_cast<__int128>(1) << 126), true},
      {"01", false, 0, false},
      {"1.", false, 0, false},
      {".5", false, 0, false},
      {"1e", false, 0, false},
      {"+1", false, 0, false},
      {"\"1\"", false, 0, false},
  };
  // ASSERT stops at the first case whose success differs, because the value checks below would
  // otherwise read a missing result.
  for (const auto& c : cases) {
    auto r = Integer::from_json_text(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_TRUE(r->value == c.value) << c.text;
    EXPECT_EQ(r->huge, c.huge) << c.text;
  }
  // 1.5 parses as a JSON number, so it is a value error; the quoted "1" parses as a string and
  // gives a type error.
  EXPECT_EQ(Integer::from_json_text("1.5").error().message(),
            "invalid value: 1.5, expected an integer");
  EXPECT_EQ(Integer::from_json_text(R"("1")").error().message(),
            "invalid type: string, expected an integer");
}

}  // namespace
}  // namespace virelantix::opawasm::builtins::impls::numbers
