// The Go-layout engine and the built-ins on it: "time.parse_ns",
// "time.format" and "time.diff".

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "opawasm/builtins/impls/json_call_test_util.h"
#include "opawasm/builtins/impls/time.h"
#include "opawasm/builtins/impls/time_internal.h"

namespace virelantix::opawasm::builtins::impls::time {
namespace {

using test_support::call_json;
using test_support::outcome;

// The int64 extremes. The parse cases show they are 1677-09-21T00:12:43.145224192Z and
// 2262-04-11T23:47:16.854775807Z.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Turns a result or an error into one string, so a single EXPECT_EQ checks both outcomes.
std::string parse(std::string_view layout, std::string_view value) {
  auto r = parse_ns(std::string(layout), std::string(value));
  return r ? std::to_string(*r) : r.error().message();
}

// Several cases denote the same instant 2017-06-03T02:00:00Z. For example, 19:00 at -07:00 is
// 02:00 UTC the next day, which gives 1496455200000000000.
TEST(ParseNs, Values) {
  struct Case {
    const char* layout;
    const char* value;
    int64_t want;
  };
  // Day-of-year cases: 2020 is a leap year, so day 60 is February 29 and equals the "2020-02-29"
  // case. In 2021, day 60 is March 1. An offset "-000130" is 90 seconds west, so the instant is 90
  // seconds later than midnight UTC. The "+05" case is 18000 seconds earlier.
  const Case cases[] = {
      {"2006-01-02T15:04:05Z07:00", "2017-06-02T19:00:00-07:00", 1496455200000000000},
      {"2006-01-02T15:04:05Z07:00", "1677-09-21T00:12:43.145224192-00:00", kMin},
      {"2006-01-02T15:04:05Z07:00", "2262-04-11T23:47:16.854775807-00:00", kMax},
      {"01/02 03:04:05PM '06 -0700", "06/02 07:00:00PM '17 -0700", 1496455200000000000},
      {"02 Jan 06 15:04 -0700", "02 Jun 17 19:00 -0700", 1496455200000000000},
      {"RFC822Z", "02 Jun 17 19:00 -0700", 1496455200000000000},
      {"RFC3339", "2017-06-03T02:00:00Z", 1496455200000000000},
      {"RFC3339Nano", "2017-06-03T02:00:00.5+00:00", 1496455200500000000},
      {"2006-01-02", "2020-02-29", 1582934400000000000},
      // Missing fields default to January 1 and midnight; day of year.
      {"2006", "2020", 1577836800000000000},
      {"2006 002", "2020 060", 1582934400000000000},
      {"2006 __2", "2021  60", 1614556800000000000},
      // Month and weekday names in any case; the weekday is only checked.
      {"Monday January _2 2006", "friday JUNE  2 2017", 1496361600000000000},
      // 12-hour clock: 12 AM is midnight, 12 PM noon.
      {"2006-01-02 3PM", "2020-01-01 12AM", 1577836800000000000},
      {"2006-01-02 3pm", "2020-01-01 12pm", 1577880000000000000},
      // A fraction the layout does not spell is still read.
      {"2006-01-02 15:04:05", "2020-01-01 00:00:00.123456789", 1577836800123456789},
      {"2006-01-02 15:04:05.000", "2020-01-01 00:00:00.120", 1577836800120000000},
      {"2006-01-02 15:04:05,999", "2020-01-01 00:00:00,5", 1577836800500000000},
      // Two-digit years: 69 and later are 19xx.
      {"06-01-02", "69-01-01", -31536000000000000},
      {"06-01-02", "68-12-31", 3124137600000000000},
      // Zone abbreviations other than UTC name no known zone: fields as UTC.
      {"2006-01-02 15:04 MST", "2020-01-01 00:00 PST", 1577836800000000000},
      {"2006-01-02 15:04 MST", "2020-01-01 00:00 GMT+3", 1577836800000000000},
      {"2006-01-02 15:04 -07", "2020-01-01 00:00 +05", 1577818800000000000},
      {"2006-01-02 15:04 Z070000", "2020-01-01 00:00 -000130", 1577836890000000000},
      // Blanks in the layout match any run of blanks.
      {"2006 01  02", "2020   01 02", 1577923200000000000},
  };
  // Comparing the strings prints the error text when a case fails.
  for (const auto& c : cases)
    EXPECT_EQ(parse(c.layout, c.value), std::to_string(c.want)) << c.layout << " / " << c.value;
}

// Range errors use the short form without the layout. Mismatches quote the layout element and the
// value text where it failed.
TEST(ParseNs, Errors) {
  struct Case {
    const char* layout;
    const char* value;
    const char* want;
  };
  // The first two values are one nanosecond past each int64 extreme. The "T" case shows the value
  // running out before a literal.
  const Case cases[] = {
      {"2006-01-02T15:04:05Z07:00", "1677-09-21T00:12:43.145224191-00:00",
       "time.parse_ns: time outside of valid range"},
      {"2006-01-02T15:04:05Z07:00", "2262-04-11T23:47:16.854775808-00:00",
       "time.parse_ns: time outside of valid range"},
      {"2006-01-02T15:04:05Z07:00", "2017-06-02",
       R"(time.parse_ns: parsing time "2017-06-02" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T")"},
      {"2006-01-02", "2017-13-02",
       R"(time.parse_ns: parsing time "2017-13-02": month out of range)"},
      {"2006-01-02", "2017-02-30", R"(time.parse_ns: parsing time "2017-02-30": day out of range)"},
      {"2006-01-02", "2017-02-03 extra",
       R"(time.parse_ns: parsing time "2017-02-03 extra": extra text: " extra")"},
      {"15:04", "24:00", R"(time.parse_ns: parsing time "24:00": hour out of range)"},
      {"2006 002", "2021 366",
       R"(time.parse_ns: parsing time "2021 366": day-of-year out of range)"},
      {"2006-01 002", "2020-03 032",
       R"(time.parse_ns: parsing time "2020-03 032": day-of-year does not match month)"},
      {"Jan 2006", "Foo 2020",
       R"(time.parse_ns: parsing time "Foo 2020" as "Jan 2006": cannot parse "Foo 2020" as "Jan")"},
      {"-07:00", "+0700",
       R"(time.parse_ns: parsing time "+0700" as "-07:00": cannot parse "+0700" as "-07:00")"},
      {"-0700", "+2500",
       R"(time.parse_ns: parsing time "+2500": time zone offset hour out of range)"},
      // Bytes outside printable ASCII are quoted as hex escapes.
      {"2006", "\xc3\xa9\"",
       R"(time.parse_ns: parsing time "\xc3\xa9\"" as "2006": cannot parse "\xc3\xa9\"" as "2006")"},
  };
  // The value alone identifies each case in failure output.
  for (const auto& c : cases) EXPECT_EQ(parse(c.layout, c.value), c.want) << c.value;
}

// Formatting and parsing in the same layout give the instant back (at the
// layouts' precision).
TEST(Layouts, RoundTrip) {
  // Zero, an instant with nanoseconds, both int64 extremes and -1, whose fraction is all nines.
  const int64_t instants[] = {0, 1496455200123456789, kMin, kMax, -1, 951782400000000000};
  // Every layout carries nine fraction digits, so nothing is lost. The last one also goes through
  // the day of the year and a seconds offset.
  for (const char* layout :
       {"RFC3339Nano", "2006-01-02T15:04:05.000000000Z07:00",
        "Mon, 02 Jan 2006 15:04:05.999999999 -0700", "2006 002 15:04:05.000000000 -07:00:00"}) {
    for (int64_t ns : instants) {
      // format_layout takes only layout text, so names such as "RFC3339Nano" are resolved first;
      // parse is given the name itself.
      const std::string text =
          internal::format_layout({ns, 0, "UTC"}, internal::resolve_layout_name(layout));
      EXPECT_EQ(parse(layout, text), std::to_string(ns)) << layout << " " << text;
    }
  }
}

// An operand is a number, or an array of the number, a zone and an optional layout. A bare number
// comes back in UTC with nine-digit fractions and trailing zeros trimmed.
TEST(TimeFormat, Table) {
  struct Case {
    const char* arg;
    const char* want;  // result text, or the error message
  };
  // In Asia/Kolkata (+05:30), 18:40:53 UTC becomes 00:10:53 the next day. An empty zone and
  // "Local" both give UTC here.
  const Case cases[] = {
      {"1670006453141828752", R"("2022-12-02T18:40:53.141828752Z")"},
      {R"([1670006453141828752,"Asia/Kolkata"])", R"("2022-12-03T00:10:53.141828752+05:30")"},
      {R"([1670006453141828752,"Asia/Kolkata","Mon Jan 02 15:04:05 -0700 2006"])",
       R"("Sat Dec 03 00:10:53 +0530 2022")"},
      {R"([1670006453141828752,"Asia/Kolkata","RFC1123Z"])",
       R"("Sat, 03 Dec 2022 00:10:53 +0530")"},
      {R"([1670006453141828752,"Asia/Kolkata","RFC1123"])", R"("Sat, 03 Dec 2022 00:10:53 IST")"},
      {R"([1670006453141828752,"","UnixDate"])", R"("Fri Dec  2 18:40:53 UTC 2022")"},
      {R"([1670006453141828752,"America/New_York","Jan _2 3:04:05.000PM MST"])",
       R"("Dec  2 1:40:53.141PM EST")"},
      {R"([1656000000000000000,"America/New_York","2006-01-02 15:04 MST -07:00:00"])",
       R"("2022-06-23 12:00 EDT -04:00:00")"},
      {R"([1670006453141828752,"UTC","Monday, January 2, 2006 002 __2 pm"])",
       R"("Friday, December 2, 2022 336 336 pm")"},
      {R"([0,"Local"])", R"("1970-01-01T00:00:00Z")"},
      {"-1", R"("1969-12-31T23:59:59.999999999Z")"},
      {"1.6e18", R"("2020-09-13T12:26:40Z")"},
      {"1.5", "time.format: timestamp too big"},
      {"1.5829776e22", "time.format: timestamp too big"},
      {R"([0,"Mars/Olympus"])", "time.format: unknown time zone Mars/Olympus"},
      {R"([0,"../../etc/passwd"])", "time.format: time: invalid location name"},
      {"[]",
       "time.format: operand 1 must be either number (ns) or [number (ns), string (tz)] but got "
       "array"},
      {R"("0")",
       "time.format: operand 1 must be either number (ns) or [number (ns), string (tz)] but got "
       "string"},
      {R"(["0"])", "time.format: operand 1 must be number but got string"},
      {"[0,1]", "time.format: operand 1 must be string but got number"},
  };
  // outcome yields the result as JSON text or the error message, matching the `want` column.
  for (const auto& c : cases) EXPECT_EQ(outcome(call_json<&format>({c.arg})), c.want) << c.arg;
}

// The 12-hour clock has no hour 0: midnight and noon are both 12, told
// apart by AM and PM.
TEST(TimeFormat, TwelveHourClock) {
  struct Case {
    int hour, minute;
    const char *h, *hh, *h_pm;  // "3", "03", "3PM"
  };
  const Case cases[] = {
      {0, 0, "12", "12", "12AM"},   {1, 5, "1", "01", "1AM"},     {11, 59, "11", "11", "11AM"},
      {12, 0, "12", "12", "12PM"},  {12, 30, "12", "12", "12PM"}, {13, 0, "1", "01", "1PM"},
      {23, 59, "11", "11", "11PM"},
  };
  // Midnight on 2020-01-01 UTC, the same instant as the "2006" parse case.
  const int64_t jan_1_2020 = 1577836800'000'000'000;
  for (const Case& c : cases) {
    const std::string ns =
        std::to_string(jan_1_2020 + (int64_t{c.hour} * 60 + c.minute) * 60'000'000'000);
    // Each hour is checked in the plain, zero-padded and AM/PM forms.
    for (const auto& [layout, want] : {std::pair{"3", c.h}, {"03", c.hh}, {"3PM", c.h_pm}}) {
      const std::string arg = "[" + ns + ",\"UTC\",\"" + layout + "\"]";
      EXPECT_EQ(outcome(call_json<&format>({arg})), "\"" + std::string(want) + "\"")
          << c.hour << ":" << c.minute << " as " << layout;
    }
  }
}

// The results read as [years, months, days, hours, minutes, seconds]: 61 seconds gives one minute
// and one second, in either operand order.
TEST(TimeDiff, Table) {
  struct Case {
    const char* a;
    const char* b;
    const char* want;
  };
  // One day in nanoseconds.
  const int64_t day = 86'400'000'000'000;
  const std::string leap_a = std::to_string(1580601600000000000);     // 2020-02-02
  const std::string leap_b = std::to_string(1583020800000000000);     // 2020-03-01
  const std::string plain_a = std::to_string(1612224000000000000);    // 2021-02-02
  const std::string plain_b = std::to_string(1614556800000000000);    // 2021-03-01
  const std::string feb29 = std::to_string(1078012800000000000);      // 2004-02-29
  const std::string next_mar1 = std::to_string(1109635200000000000);  // 2005-03-01
  const std::string minute = std::to_string(61'000'000'000);
  const std::string one_day = std::to_string(day);
  const std::string hour_shanghai = R"([3600000000000,"UTC"])";
  const std::string eleven_pm = std::to_string(int64_t{23} * 3600'000'000'000);
  // February 2 to March 1 is 28 days in 2020 and 27 days in 2021. 2004-02-29 to 2005-03-01 is one
  // year and one day.
  const Case cases[] = {
      {"0", minute.c_str(), "[0,0,0,0,1,1]"},
      {minute.c_str(), "0", "[0,0,0,0,1,1]"},
      {leap_a.c_str(), leap_b.c_str(), "[0,0,28,0,0,0]"},
      {plain_a.c_str(), plain_b.c_str(), "[0,0,27,0,0,0]"},
      {feb29.c_str(), next_mar1.c_str(), "[1,0,1,0,0,0]"},
      {hour_shanghai.c_str(), R"([0,"Asia/Shanghai"])", "[0,0,0,1,0,0]"},
      {"0", one_day.c_str(), "[0,0,1,0,0,0]"},
      // Both are read in the first one's zone: midnight UTC is 19:00 the day
      // before in New York, and 23:00 UTC is 18:00.
      {R"([0,"America/New_York"])", eleven_pm.c_str(), "[0,0,0,23,0,0]"},
      {R"([0,"Nowhere/City"])", "0", "time.diff: unknown time zone Nowhere/City"},
      {"0", R"([0,"Nowhere/City"])", "time.diff: unknown time zone Nowhere/City"},
      {"0", "{}",
       "time.diff: operand 1 must be either number (ns) or [number (ns), string (tz)] but got "
       "object"},
  };
  // Both operands are passed in order; errors from either one surface as the message.
  for (const auto& c : cases)
    EXPECT_EQ(outcome(call_json<&diff>({c.a, c.b})), c.want) << c.a << " " << c.b;
}

}  // namespace
}  // namespace virelantix::opawasm::builtins::impls::time
