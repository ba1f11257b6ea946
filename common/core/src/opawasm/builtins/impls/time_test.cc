/*
 * Exercises the time builtins: the argument that is either a nanosecond count or a [count, zone]
 * pair; clock, date and weekday fields in UTC and in IANA zones, including instants past the zone
 * files' listed transitions where the POSIX rule takes over; the POSIX TZ parser; add_date; the
 * RFC 3339 parser and which error wins; now_ns; and the JSON adapter path. The helpers at, utc and
 * zoned build inputs, and check_fields compares all three field outputs for one instant. Most
 * tests walk a table of cases and use SCOPED_TRACE so a failure names its row.
 */
#include "opawasm/builtins/impls/time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "opawasm/builtins/impls/json_call_test_util.h"
#include "opawasm/builtins/impls/time_internal.h"
#include "opawasm/context.h"

namespace virelantix::opawasm::builtins::impls::time {
namespace {

// The int64 ends bound every instant, from 1677-09-21T00:12:43.145224192Z up to
// 2262-04-11T23:47:16.854775807Z, as the RFC 3339 value table shows.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// Every rejected time argument carries this exact message, both straight from from_json and as the
// second link of the adapter's error chain.
constexpr const char* kUntagged =
    "data did not match any variant of untagged enum TimestampWithOptionalTimezone";

// Nanoseconds of an RFC 3339 text; the parser itself is checked against
// literal counts below.
int64_t at(const std::string& rfc3339) {
  // On a parse failure the EXPECT records it, but the test goes on with 0, so a mistyped literal
  // also surfaces as a wrong value further on.
  auto ns = parse_rfc3339_ns(rfc3339);
  EXPECT_TRUE(ns.has_value()) << rfc3339;
  return ns.value_or(0);
}

TimestampWithOptionalTimezone utc(int64_t ns) {
  return TimestampWithOptionalTimezone(Timestamp{ns});
}
// The zone name is not checked here; it is checked only when clock, date or weekday run.
TimestampWithOptionalTimezone zoned(int64_t ns, std::string zone) {
  return TimestampWithOptionalTimezone(TimestampAndTimezone{ns, std::move(zone)});
}

// The name is quoted exactly as given, so an empty name yields "''" and a name ending in a newline
// keeps it.
std::string zone_error(const std::string& name) {
  return "Could not parse timezone: '" + name + "' is not a valid timezone";
}

// Only a JSON integer within int64 is accepted, or a two-element array of such an integer and a
// string. Numbers written as 1.0 or 1e3, strings and one past either int64 end are all refused.
// The string in a pair is not checked yet.
TEST(TimestampArgument, ReadsIntegerOrPairOnly) {
  struct Case {
    const char* json;
    bool ok;
    int64_t ns;
    const char* zone;  // null for the plain form
  };
  const Case cases[] = {
      {"0", true, 0, nullptr},
      {"-1", true, -1, nullptr},
      {"9223372036854775807", true, kMax, nullptr},
      {"-9223372036854775808", true, kMin, nullptr},
      {R"([0, "UTC"])", true, 0, "UTC"},
      {R"([-5, "Not/Checked/Yet"])", true, -5, "Not/Checked/Yet"},
      {"9223372036854775808", false, 0, nullptr},
      {"-9223372036854775809", false, 0, nullptr},
      {"1.5", false, 0, nullptr},
      {"1.0", false, 0, nullptr},
      {"1e3", false, 0, nullptr},
      {R"("0")", false, 0, nullptr},
      {"[0]", false, 0, nullptr},
      {R"([0, "UTC", 1])", false, 0, nullptr},
      {R"(["UTC", 0])", false, 0, nullptr},
      {"[0, 5]", false, 0, nullptr},
      {R"([1.5, "UTC"])", false, 0, nullptr},
      {R"([9223372036854775808, "UTC"])", false, 0, nullptr},
      {"[]", false, 0, nullptr},
      {"{}", false, 0, nullptr},
      {"null", false, 0, nullptr},
      {"true", false, 0, nullptr},
  };
  // Each rejection must give kUntagged, whichever shape failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = TimestampWithOptionalTimezone::from_json(nlohmann::json::parse(c.json));
    if (!c.ok) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), kUntagged);
      continue;
    }
    ASSERT_TRUE(r.has_value());
    if (c.zone == nullptr) {
      ASSERT_TRUE(std::holds_alternative<Timestamp>(r->value()));
      EXPECT_EQ(std::get<Timestamp>(r->value()).ns, c.ns);
    } else {
      ASSERT_TRUE(std::holds_alternative<TimestampAndTimezone>(r->value()));
      EXPECT_EQ(std::get<TimestampAndTimezone>(r->value()).ns, c.ns);
      EXPECT_EQ(std::get<TimestampAndTimezone>(r->value()).timezone, c.zone);
    }
  }
}

// clock is (hour, minute, second) and date is (year, month, day). The year is signed so dates
// before year 0 could be expressed.
struct FieldsCase {
  TimestampWithOptionalTimezone x;
  std::tuple<uint32_t, uint32_t, uint32_t> clock;
  std::tuple<int32_t, uint32_t, uint32_t> date;
  const char* weekday;
};

// Each result is asserted before the comparisons, so a failure prints its error message rather
// than dereferencing an empty result.
void check_fields(const FieldsCase& c) {
  auto cl = clock(c.x);
  auto d = date(c.x);
  auto w = weekday(c.x);
  ASSERT_TRUE(cl.has_value()) << cl.error().message();
  ASSERT_TRUE(d.has_value()) << d.error().message();
  ASSERT_TRUE(w.has_value()) << w.error().message();
  EXPECT_EQ(*cl, c.clock);
  EXPECT_EQ(*d, c.date);
  EXPECT_EQ(*w, c.weekday);
}

// Worked check for kMin: it is day -106752 plus 763145224192 ns, which is 763 s or 00:12:43. Since
// -106752 mod 7 is 5, five days after a Thursday gives Tuesday.
TEST(TimeFields, Utc) {
  const FieldsCase cases[] = {
      {utc(0), {0, 0, 0}, {1970, 1, 1}, "Thursday"},
      // Negative counts round toward minus infinity.
      {utc(-1), {23, 59, 59}, {1969, 12, 31}, "Wednesday"},
      {utc(999'999'999), {0, 0, 0}, {1970, 1, 1}, "Thursday"},
      {utc(kMin), {0, 12, 43}, {1677, 9, 21}, "Tuesday"},
      {utc(kMax), {23, 47, 16}, {2262, 4, 11}, "Friday"},
      {utc(951868799000000000), {23, 59, 59}, {2000, 2, 29}, "Tuesday"},
      {utc(-2077747200000000000), {0, 0, 0}, {1904, 2, 29}, "Monday"},
      {utc(4107542400000000000), {0, 0, 0}, {2100, 3, 1}, "Monday"},
      {utc(86'400'000'000'000 * 2), {0, 0, 0}, {1970, 1, 3}, "Saturday"},
      {utc(86'400'000'000'000 * 3), {0, 0, 0}, {1970, 1, 4}, "Sunday"},
      {utc(86'400'000'000'000 * 4), {0, 0, 0}, {1970, 1, 5}, "Monday"},
      {utc(86'400'000'000'000 * 5), {0, 0, 0}, {1970, 1, 6}, "Tuesday"},
      {utc(86'400'000'000'000 * 6 + 1), {0, 0, 0}, {1970, 1, 7}, "Wednesday"},
      {utc(86'400'000'000'000 - 1), {23, 59, 59}, {1970, 1, 1}, "Thursday"},
      {utc(86'400'000'000'000), {0, 0, 0}, {1970, 1, 2}, "Friday"},
  };
  // The index is traced because the case structs have no printable form.
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    check_fields(cases[i]);
  }
}

// At 0 New York is five hours behind, so the fields fall on the previous day at 19:00. Across each
// change the local clock skips an hour in spring (01:59:59 then 03:00:00) and repeats one in
// autumn (01:59:59 then 01:00:00).
TEST(TimeFields, NamedZonesAcrossDaylightSavingChanges) {
  const FieldsCase cases[] = {
      {zoned(0, "America/New_York"), {19, 0, 0}, {1969, 12, 31}, "Wednesday"},
      {zoned(0, "Asia/Kolkata"), {5, 30, 0}, {1970, 1, 1}, "Thursday"},
      {zoned(-1, "Asia/Kolkata"), {5, 29, 59}, {1970, 1, 1}, "Thursday"},
      // New York: EST to EDT on 2021-03-14 at 02:00 local, back at 02:00 EDT
      // on 2021-11-07.
      {zoned(at("2021-03-14T06:59:59Z"), "America/New_York"), {1, 59, 59}, {2021, 3, 14}, "Sunday"},
      {zoned(at("2021-03-14T07:00:00Z"), "America/New_York"), {3, 0, 0}, {2021, 3, 14}, "Sunday"},
      {zoned(at("2021-11-07T05:59:59Z"), "America/New_York"), {1, 59, 59}, {2021, 11, 7}, "Sunday"},
      {zoned(at("2021-11-07T06:00:00Z"), "America/New_York"), {1, 0, 0}, {2021, 11, 7}, "Sunday"},
      {zoned(at("2021-07-01T03:30:00Z"), "America/New_York"),
       {23, 30, 0},
       {2021, 6, 30},
       "Wednesday"},
      // Berlin: CET to CEST on 2021-03-28 at 01:00 UTC, back on 2021-10-31.
      {zoned(at("2021-03-28T00:59:59Z"), "Europe/Berlin"), {1, 59, 59}, {2021, 3, 28}, "Sunday"},
      {zoned(at("2021-03-28T01:00:00Z"), "Europe/Berlin"), {3, 0, 0}, {2021, 3, 28}, "Sunday"},
      {zoned(at("2021-10-31T00:59:59Z"), "Europe/Berlin"), {2, 59, 59}, {2021, 10, 31}, "Sunday"},
      {zoned(at("2021-10-31T01:00:00Z"), "Europe/Berlin"), {2, 0, 0}, {2021, 10, 31}, "Sunday"},
      {zoned(at("2021-12-31T23:30:00Z"), "Europe/Berlin"), {0, 30, 0}, {2022, 1, 1}, "Saturday"},
      // A link name and the spellings of UTC.
      {zoned(at("2021-07-01T00:00:00Z"), "US/Pacific"), {17, 0, 0}, {2021, 6, 30}, "Wednesday"},
      {zoned(at("2021-01-01T00:00:00Z"), "US/Pacific"), {16, 0, 0}, {2020, 12, 31}, "Thursday"},
      {zoned(0, "UTC"), {0, 0, 0}, {1970, 1, 1}, "Thursday"},
      {zoned(0, "Etc/UTC"), {0, 0, 0}, {1970, 1, 1}, "Thursday"},
      {zoned(0, "Zulu"), {0, 0, 0}, {1970, 1, 1}, "Thursday"},
      {zoned(0, "GMT"), {0, 0, 0}, {1970, 1, 1}, "Thursday"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    check_fields(cases[i]);
  }
}

// After the last transition that the zone files list (2037), offsets follow
// the files' own rule, daylight time included.
TEST(TimeFields, NamedZonesBeyondTheListedTransitions) {
  // These instants lie past the listed transitions, so the offsets come from the parsed POSIX rule
  // in PosixTz::daylight_at. Sydney's daylight time starts late in one year and ends early in the
  // next, so the rule's start is after its end and the wrapped branch decides. Godthab's clock
  // jumps from 22:59:59 to 00:00:00 and later from 23:59:59 back to 23:00:00. Chatham moves from
  // 12:45 to 13:45, and Lord_Howe shifts by only half an hour.
  const FieldsCase cases[] = {
      {zoned(at("2040-07-01T12:00:00Z"), "America/New_York"), {8, 0, 0}, {2040, 7, 1}, "Sunday"},
      {zoned(at("2040-01-01T12:00:00Z"), "America/New_York"), {7, 0, 0}, {2040, 1, 1}, "Sunday"},
      {zoned(at("2040-03-11T06:59:59Z"), "America/New_York"), {1, 59, 59}, {2040, 3, 11}, "Sunday"},
      {zoned(at("2040-03-11T07:00:00Z"), "America/New_York"), {3, 0, 0}, {2040, 3, 11}, "Sunday"},
      {zoned(at("2040-11-04T05:59:59Z"), "America/New_York"), {1, 59, 59}, {2040, 11, 4}, "Sunday"},
      {zoned(at("2040-11-04T06:00:00Z"), "America/New_York"), {1, 0, 0}, {2040, 11, 4}, "Sunday"},
      {zoned(at("2262-04-11T12:00:00Z"), "America/New_York"), {8, 0, 0}, {2262, 4, 11}, "Friday"},
      {zoned(at("2100-07-01T12:00:00Z"), "Europe/Berlin"), {14, 0, 0}, {2100, 7, 1}, "Thursday"},
      {zoned(at("2100-10-31T00:59:59Z"), "Europe/Berlin"), {2, 59, 59}, {2100, 10, 31}, "Sunday"},
      {zoned(at("2100-10-31T01:00:00Z"), "Europe/Berlin"), {2, 0, 0}, {2100, 10, 31}, "Sunday"},
      // Southern hemisphere: daylight time spans the new year.
      {zoned(at("2040-01-01T00:00:00Z"), "Australia/Sydney"), {11, 0, 0}, {2040, 1, 1}, "Sunday"},
      {zoned(at("2040-07-01T00:00:00Z"), "Australia/Sydney"), {10, 0, 0}, {2040, 7, 1}, "Sunday"},
      // Rules with negative and 24-hour transition times.
      {zoned(at("2050-03-27T00:59:59Z"), "America/Godthab"),
       {22, 59, 59},
       {2050, 3, 26},
       "Saturday"},
      {zoned(at("2050-03-27T01:00:00Z"), "America/Godthab"), {0, 0, 0}, {2050, 3, 27}, "Sunday"},
      {zoned(at("2050-10-30T00:59:59Z"), "America/Godthab"),
       {23, 59, 59},
       {2050, 10, 29},
       "Saturday"},
      {zoned(at("2050-10-30T01:00:00Z"), "America/Godthab"),
       {23, 0, 0},
       {2050, 10, 29},
       "Saturday"},
      {zoned(at("2050-09-04T03:59:59Z"), "America/Santiago"),
       {23, 59, 59},
       {2050, 9, 3},
       "Saturday"},
      {zoned(at("2050-09-04T04:00:00Z"), "America/Santiago"), {1, 0, 0}, {2050, 9, 4}, "Sunday"},
      {zoned(at("2050-09-24T13:59:59Z"), "Pacific/Chatham"), {2, 44, 59}, {2050, 9, 25}, "Sunday"},
      {zoned(at("2050-09-24T14:00:00Z"), "Pacific/Chatham"), {3, 45, 0}, {2050, 9, 25}, "Sunday"},
      {zoned(at("2050-07-01T00:00:00Z"), "Australia/Lord_Howe"),
       {10, 30, 0},
       {2050, 7, 1},
       "Friday"},
      {zoned(at("2050-01-01T00:00:00Z"), "Australia/Lord_Howe"),
       {11, 0, 0},
       {2050, 1, 1},
       "Saturday"},
      {zoned(at("2100-01-01T00:00:00Z"), "Asia/Kolkata"), {5, 30, 0}, {2100, 1, 1}, "Friday"},
  };
  // As above, the row index is the only trace.
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    check_fields(cases[i]);
  }
}

// offset_at takes seconds, so at() is divided by 10^9. Every instant here is a whole second, so
// the truncation drops nothing. Worked case for EST5EDT at 2040-03-11T07:00Z: 1 March 2040 is a
// Thursday, so M3.2.0 is Sunday 11 March. The start is that day at 02:00 standard local, plus 5 h,
// which is 07:00Z, so the offset becomes -14400.
TEST(PosixTzRule, Offsets) {
  struct Case {
    const char* tz;
    const char* utc;
    int64_t offset;
  };
  // In the last rule the start is 1 January at 00:00 standard local, which is 05:00Z. The end,
  // J365 at 25:00 daylight local, is also 05:00Z on the next 1 January. No standard-time instant
  // remains, so all three rows give -14400.
  const Case cases[] = {
      {"UTC0", "2040-07-01T00:00:00Z", 0},
      {"IST-5:30", "2040-07-01T00:00:00Z", 19800},
      {"<+01>-1", "2040-07-01T00:00:00Z", 3600},
      {"EST5EDT,M3.2.0,M11.1.0", "2040-03-11T06:59:59Z", -18000},
      {"EST5EDT,M3.2.0,M11.1.0", "2040-03-11T07:00:00Z", -14400},
      {"EST5EDT,M3.2.0,M11.1.0", "2040-11-04T05:59:59Z", -14400},
      {"EST5EDT,M3.2.0,M11.1.0", "2040-11-04T06:00:00Z", -18000},
      // Explicit daylight offset and transition times with minutes.
      {"<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45", "2050-09-24T14:00:00Z", 49500},
      {"<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45", "2050-06-01T00:00:00Z", 45900},
      // Week 5 is the last such weekday of the month (31 March 2041 is a Sunday).
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2041-03-31T00:59:59Z", 3600},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2041-03-31T01:00:00Z", 7200},
      // Day-of-year forms: J60 is always 1 March; zero-based 59 is 29 February
      // in a leap year.
      {"XXX3YYY,J60/0,J300/0", "2040-02-29T12:00:00Z", -10800},
      {"XXX3YYY,J60/0,J300/0", "2040-03-01T03:00:00Z", -7200},
      {"XXX3YYY,59/0,300/0", "2040-02-29T02:59:59Z", -10800},
      {"XXX3YYY,59/0,300/0", "2040-02-29T03:00:00Z", -7200},
      {"XXX3YYY,59/0,300/0", "2041-03-01T03:00:00Z", -7200},
      // Daylight time all year.
      {"EST5EDT4,0/0,J365/25", "2040-01-01T03:00:00Z", -14400},
      {"EST5EDT4,0/0,J365/25", "2040-07-01T00:00:00Z", -14400},
      {"EST5EDT4,0/0,J365/25", "2040-12-31T23:00:00Z", -14400},
  };
  // parse_posix_tz is asserted to succeed before offset_at is used, so a rule the parser refuses
  // stops the row.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " at " + c.utc);
    auto tz = internal::parse_posix_tz(c.tz);
    ASSERT_TRUE(tz.has_value());
    EXPECT_EQ(tz->offset_at(at(c.utc) / 1'000'000'000), c.offset);
  }
}

// Each text fails one rule of the grammar. "ES5" has a name under three letters, "EST25" an hour
// above 24 and "<>1" an empty bracketed name. "EST5EDT" names daylight time but gives no dates.
// The others have week 6, weekday 7, J0, day 366, a time of 168 hours, trailing text, or 60
// minutes.
TEST(PosixTzRule, RefusesMalformedRules) {
  const char* texts[] = {"",
                         "EST",
                         "ES5",
                         "EST25",
                         "<+01",
                         "<>1",
                         "EST5EDT",
                         "EST5EDT,M3.2.0",
                         "EST5EDT,M3.2.0,",
                         "EST5EDT,M13.2.0,M11.1.0",
                         "EST5EDT,M3.6.0,M11.1.0",
                         "EST5EDT,M3.2.7,M11.1.0",
                         "EST5EDT,J0,J365",
                         "EST5EDT,366,1",
                         "EST5EDT,M3.2.0/168,M11.1.0",
                         "EST5EDT,M3.2.0,M11.1.0x",
                         "EST5:60"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(internal::parse_posix_tz(text).has_value());
  }
}

// Adding Kiritimati's eastward offset to kMax gives a local time past the last representable
// nanosecond. The date must still be computed and stay in 2262, and likewise kMin must stay in
// 1677.
TEST(TimeFields, ExtremeInstantsInAZone) {
  for (int64_t ns : {kMin, kMax}) {
    auto d = date(zoned(ns, "Pacific/Kiritimati"));
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(std::get<0>(*d), ns < 0 ? 1677 : 2262);
  }
}

// Every name that the list accepts has an offset at every instant: the list
// and the zones that can be loaded agree. "Factory" lists no transitions, so
// the date library skips its file; its rule ("<-00>0") gives UTC throughout.
TEST(TimeFields, EveryListedZoneHasAnOffset) {
  // The name list must hold more than 300 entries, each accepted by is_iana_zone_name. Each name
  // must give an offset at the extreme instants (kMin and kMax divided to whole seconds) as well
  // as at 0 and 2000000000.
  const std::vector<std::string> names = internal::iana_zone_names();
  ASSERT_GT(names.size(), 300u);
  for (const std::string& name : names) {
    ASSERT_TRUE(internal::is_iana_zone_name(name)) << name;
    for (int64_t seconds :
         {kMin / 1'000'000'000, int64_t{0}, int64_t{2'000'000'000}, kMax / 1'000'000'000}) {
      auto offset = internal::zone_offset(name, seconds);
      ASSERT_TRUE(offset.has_value())
          << name << " at " << seconds << ": " << offset.error().message();
      // 26 hours is a loose sanity bound on any offset.
      EXPECT_LE(std::abs(*offset), 26 * 3600) << name << " at " << seconds;
    }
  }
  // The Factory check runs only when the list includes the name. Its clock fields must then match
  // plain UTC at both extremes and at 0.
  if (std::find(names.begin(), names.end(), "Factory") != names.end()) {
    for (int64_t ns : {kMin, int64_t{0}, kMax}) {
      auto fields = clock(zoned(ns, "Factory"));
      ASSERT_TRUE(fields.has_value()) << fields.error().message();
      EXPECT_EQ(*fields, *clock(utc(ns)));
    }
  }
}

// Names outside the IANA list never reach a lookup: not other spellings, not
// the machine's zone, not the alternative trees, not paths.
TEST(TimeFields, UnknownZoneNamesFail) {
  // Matching is exact and case-sensitive. Other spellings, surrounding whitespace, auxiliary file
  // names, absolute and relative paths, and alternative trees all fail the same way, with no cause
  // attached.
  const char* names[] = {"utc",
                         "",
                         "Local",
                         "localtime",
                         "posixrules",
                         "posix/Europe/Berlin",
                         "right/UTC",
                         "Europe/berlin",
                         " UTC",
                         "UTC ",
                         "Europe",
                         "Mars/Olympus",
                         "zone.tab",
                         "tzdata.zi",
                         "../../../../etc/passwd",
                         "/usr/share/zoneinfo/UTC",
                         "Europe/../UTC",
                         "./UTC",
                         "UTC\n"};
  // Each literal is copied into a std::string so that both zoned and zone_error receive a string.
  for (const std::string name : names) {
    SCOPED_TRACE(name);
    // map turns the three different result types into one type, so a single initializer list can
    // hold them.
    for (auto& r : {clock(zoned(0, name)).map([](auto) { return 0; }),
                    date(zoned(0, name)).map([](auto) { return 0; }),
                    weekday(zoned(0, name)).map([](auto) { return 0; })}) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), zone_error(name));
      EXPECT_EQ(r.error().cause(), nullptr);
    }
  }
}

// Shifts apply as years, then months, then days, and each step clamps to the month's end. For
// example, 2020-02-29 plus one year clamps to 2021-02-28, and one more month keeps day 28.
// Thirteen months taken at once reach March with day 29 intact. Intermediate dates may leave the
// nanosecond range (year 3262 passes), but not the calendar's year range. 106752 days is one day
// past the last day kMax can reach.
TEST(AddDate, Table) {
  struct Case {
    const char* from;
    int32_t years, months;
    int64_t days;
    const char* to;  // null: fails with "Invalid date"
  };
  // The rows paired with null expect the message "Invalid date", as the loop below checks.
  const Case cases[] = {
      // Month-end clamping, each shift by itself.
      {"2020-01-31T00:00:00Z", 0, 1, 0, "2020-02-29T00:00:00Z"},
      {"2021-01-31T00:00:00Z", 0, 1, 0, "2021-02-28T00:00:00Z"},
      {"2020-01-31T00:00:00Z", 0, 13, 0, "2021-02-28T00:00:00Z"},
      {"2021-01-31T00:00:00Z", 0, 3, 0, "2021-04-30T00:00:00Z"},
      {"2020-02-29T12:34:56.789Z", 1, 1, 0, "2021-03-28T12:34:56.789Z"},
      {"2020-02-29T00:00:00Z", 0, 13, 0, "2021-03-29T00:00:00Z"},
      {"2021-03-31T00:00:00Z", 0, -1, 0, "2021-02-28T00:00:00Z"},
      {"2021-03-31T00:00:00Z", 0, 0, -1, "2021-03-30T00:00:00Z"},
      {"2021-03-31T00:00:00Z", 0, -1, 1, "2021-03-01T00:00:00Z"},
      // Leap years by the 4/100/400 rule.
      {"2020-02-29T00:00:00Z", 1, 0, 0, "2021-02-28T00:00:00Z"},
      {"2020-02-29T00:00:00Z", 4, 0, 0, "2024-02-29T00:00:00Z"},
      {"2020-02-29T00:00:00Z", -100, 0, 0, "1920-02-29T00:00:00Z"},
      {"2000-02-29T00:00:00Z", 100, 0, 0, "2100-02-28T00:00:00Z"},
      {"2000-02-29T00:00:00Z", -100, 0, 0, "1900-02-28T00:00:00Z"},
      {"2000-03-31T00:00:00Z", -100, -1, 0, "1900-02-28T00:00:00Z"},
      {"2024-02-28T00:00:00Z", 0, 0, 1, "2024-02-29T00:00:00Z"},
      {"2023-02-28T00:00:00Z", 0, 0, 1, "2023-03-01T00:00:00Z"},
      // Year boundaries with floor division of the month count.
      {"2021-12-15T00:00:00Z", 0, -12, 0, "2020-12-15T00:00:00Z"},
      {"2021-01-15T00:00:00Z", 0, -1, 0, "2020-12-15T00:00:00Z"},
      {"2021-12-15T00:00:00Z", 0, 1, 0, "2022-01-15T00:00:00Z"},
      {"2021-01-15T00:00:00Z", 0, -25, 0, "2018-12-15T00:00:00Z"},
      {"2020-12-31T23:59:59.999999999Z", 0, 0, 1, "2021-01-01T23:59:59.999999999Z"},
      {"1969-12-31T23:59:59.999999999Z", 0, 2, 0, "1970-02-28T23:59:59.999999999Z"},
      {"1970-01-01T00:00:00Z", 0, 0, 0, "1970-01-01T00:00:00Z"},
      // Only the final value must be an instant.
      {"2262-04-11T00:00:00Z", 1000, -12000, 0, "2262-04-11T00:00:00Z"},
      {"1970-01-01T00:00:00Z", 260000, -260000 * 12, 0, "1970-01-01T00:00:00Z"},
      {"2262-04-11T00:00:00Z", 0, 0, 1, nullptr},
      {"1677-09-21T00:12:43.145224192Z", 0, 0, -1, nullptr},
      {"1677-09-21T00:12:43.145224192Z", 0, 0, 0, "1677-09-21T00:12:43.145224192Z"},
      {"2262-04-11T23:47:16.854775807Z", -1, 0, 0, "2261-04-11T23:47:16.854775807Z"},
      // Steps beyond the calendar's years fail even when later ones return.
      {"1970-01-01T00:00:00Z", 200000000, 0, 0, nullptr},
      {"1970-01-01T00:00:00Z", 261000, -261000 * 12, 0, nullptr},
      {"1970-01-01T00:00:00Z", std::numeric_limits<int32_t>::max(), 0, 0, nullptr},
      {"1970-01-01T00:00:00Z", std::numeric_limits<int32_t>::min(), 0, 0, nullptr},
      {"1970-01-01T00:00:00Z", 0, std::numeric_limits<int32_t>::max(), 0, nullptr},
      {"1970-01-01T00:00:00Z", 0, std::numeric_limits<int32_t>::min(), 0, nullptr},
      {"1970-01-01T00:00:00Z", 0, 0, kMax, nullptr},
      {"1970-01-01T00:00:00Z", 0, 0, kMin, nullptr},
      {"1970-01-01T00:00:00Z", 0, 0, 106752, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " " + std::to_string(c.years) + "y " +
                 std::to_string(c.months) + "mon " + std::to_string(c.days) + "d");
    // The from and to texts go through at(), so these rows also depend on the RFC 3339 parser.
    auto r = add_date(at(c.from), c.years, c.months, c.days);
    if (c.to == nullptr) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "Invalid date");
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, at(c.to));
    }
  }
}

// A fraction counts only its first nine digits, so .1234567891 gives 123456789 with no rounding.
// Local times may lie outside the range when the offset brings them back:
// 2262-04-12T00:47:16.854775807+01:00 is exactly kMax. Second 60 equals the next minute's zero.
// For +23:59 the offset is subtracted, giving -86340 s.
TEST(ParseRfc3339, Values) {
  struct Case {
    const char* text;
    int64_t ns;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T01:00:00+01:00", 0},
      {"1969-12-31T19:00:00-05:00", 0},
      {"1969-12-31T19:00:00\xE2\x88\x92"
       "05:00",
       0},
      {"1970-01-01 00:00:00.5z", 500'000'000},
      {"1970-01-01t00:00:00.1234567891Z", 123'456'789},
      {"1970-01-01T00:00:00.000000001Z", 1},
      {"1970-01-01T00:00:00.999999999999Z", 999'999'999},
      {"1970-01-01T00:00:00+23:59", -86'340'000'000'000},
      {"1970-01-01T00:00:00-23:59", 86'340'000'000'000},
      {"2016-12-31T23:59:59Z", 1483228799000000000},
      {"2016-12-31T23:59:60Z", 1483228800000000000},
      {"2017-01-01T00:00:00Z", 1483228800000000000},
      {"2020-02-29T00:00:00Z", 1582934400000000000},
      {"2000-02-29T23:59:59Z", 951868799000000000},
      {"2024-02-29T12:00:00+05:30", 1709188200000000000},
      {"1904-02-29T00:00:00Z", -2077747200000000000},
      {"1677-09-21T00:12:43.145224192Z", kMin},
      {"2262-04-11T23:47:16.854775807Z", kMax},
      {"2262-04-12T00:47:16.854775807+01:00", kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_rfc3339_ns(c.text);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.ns);
  }
}

// Running out of text gives kPremature, while a wrong byte gives kInvalid. The truncated minus
// sign gives kInvalid, because no option matches a shorter tail. Field values outside their
// bounds, including the day checked against its month, give kRange. "1970-13-01T00:00:00" reports
// the month before the missing offset. Dates that pass every field check but fall outside int64
// nanoseconds give kDate.
TEST(ParseRfc3339, Errors) {
  constexpr const char* kPremature = "premature end of input";
  constexpr const char* kInvalid = "input contains invalid characters";
  constexpr const char* kTrailing = "trailing input";
  constexpr const char* kRange = "input is out of range";
  constexpr const char* kDate = "Invalid date";
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"", kPremature},
      {"197", kPremature},
      {"1970-01-0", kPremature},
      {"1970-01-01", kPremature},
      {"1970-01-01T00:00", kPremature},
      {"1970-01-01T00:00:00", kPremature},
      {"1970-01-01T00:00:00.", kPremature},
      {"1970-01-01T00:00:00+01", kPremature},
      {"1970-01-01T00:00:00+01:0", kPremature},
      {"1970-01-01T00:00:00+0100", kInvalid},
      {"1970-01-01X00:00:00Z", kInvalid},
      {"1970-01-01  00:00:00Z", kInvalid},
      {"1970/01/01T00:00:00Z", kInvalid},
      {"+1970-01-01T00:00:00Z", kInvalid},
      {"19700-01-01T00:00:00Z", kInvalid},
      {"1970-1-01T00:00:00Z", kInvalid},
      {"1970-01-01T0:00:00Z", kInvalid},
      {"1970-01-01T00:00:00.Z", kInvalid},
      {"1970-01-01T00:00:00 Z", kInvalid},
      {"1970-01-01T00:00:00UTC", kInvalid},
      {"1970-01-01T00:00:00\xE2\x88", kInvalid},
      {"1970-01-01T00:00:00Z ", kTrailing},
      {"1970-01-01T00:00:00+01:00:00", kTrailing},
      {"1970-01-01T00:00:00zz", kTrailing},
      {"1970-02-30T00:00:00Z", kRange},
      {"2021-02-29T00:00:00Z", kRange},
      {"1900-02-29T00:00:00Z", kRange},
      {"1970-04-31T00:00:00Z", kRange},
      {"1970-13-01T00:00:00Z", kRange},
      {"1970-00-01T00:00:00Z", kRange},
      {"1970-01-00T00:00:00Z", kRange},
      {"1970-01-32T00:00:00Z", kRange},
      {"1970-01-01T24:00:00Z", kRange},
      {"1970-01-01T00:60:00Z", kRange},
      {"1970-01-01T00:00:61Z", kRange},
      {"1970-01-01T00:00:00+24:00", kRange},
      {"1970-01-01T00:00:00-24:00", kRange},
      {"1970-01-01T00:00:00+00:60", kRange},
      // The first failing rule decides.
      {"1970-13-01T00:00:00", kRange},
      {"1600-01-01T00:00:00Z", kDate},
      {"0000-01-01T00:00:00Z", kDate},
      {"9999-12-31T23:59:59Z", kDate},
      {"1677-09-21T00:12:43.145224191Z", kDate},
      {"2262-04-11T23:47:16.854775808Z", kDate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_rfc3339_ns(c.text);
    // The streamed value is only evaluated when the assertion fails, which is exactly when r holds
    // a value.
    ASSERT_FALSE(r.has_value()) << *r;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(r.error().cause(), nullptr);
  }
}

// now_ns reads the context's evaluation clock rather than the machine clock. A default context
// reads 0, repeated calls agree, and negative instants pass through.
TEST(NowNs, IsTheEvaluationClock) {
  DefaultContext ctx;
  EXPECT_EQ(now_ns(ctx), 0);
  ctx.evaluation_clock = UtcTime(std::chrono::nanoseconds(1'700'000'000'123'456'789));
  EXPECT_EQ(now_ns(ctx), 1'700'000'000'123'456'789);
  EXPECT_EQ(now_ns(ctx), now_ns(ctx));
  ctx.evaluation_clock = UtcTime(std::chrono::nanoseconds(-5));
  EXPECT_EQ(now_ns(ctx), -5);
}

// The road through the runtime's adapter: argument kinds, the untagged
// time argument, and the JSON forms of the results.
TEST(TimeAdapter, ArgumentsAndResultsAsJson) {
  using test_support::call_json;
  using test_support::outcome;
  // Each outcome is either the JSON result or the error message.
  EXPECT_EQ(outcome(call_json<&clock>({"0"})), "[0,0,0]");
  EXPECT_EQ(outcome(call_json<&clock>({R"([0,"America/New_York"])"})), "[19,0,0]");
  EXPECT_EQ(outcome(call_json<&clock>({R"([0,"Asia/Kolkata"])"})), "[5,30,0]");
  EXPECT_EQ(outcome(call_json<&clock>({R"([0,"utc"])"})),
            "Could not parse timezone: 'utc' is not a valid timezone");
  EXPECT_EQ(outcome(call_json<&date>({"-1"})), "[1969,12,31]");
  EXPECT_EQ(outcome(call_json<&weekday>({"0"})), R"("Thursday")");
  // The first add_date argument is an int64 instant, so 2147483648 is accepted there. The same
  // number overflows the int32 years argument and fails conversion.
  EXPECT_EQ(outcome(call_json<&add_date>({"2147483648", "0", "0", "0"})), "2147483648");
  EXPECT_EQ(outcome(call_json<&add_date>({"0", "2147483648", "0", "0"})),
            "failed to convert second argument");
  EXPECT_EQ(outcome(call_json<&add_date>({"0", "0", "1.0", "0"})),
            "failed to convert third argument");
  EXPECT_EQ(outcome(call_json<&add_date>({"0", "0", "0", "1e3"})),
            "failed to convert fourth argument");
  EXPECT_EQ(outcome(call_json<&add_date>({"0", "200000000", "0", "0"})), "Invalid date");
  EXPECT_EQ(outcome(call_json<&parse_rfc3339_ns>({R"("1970-01-01T00:00:01Z")"})), "1000000000");
  EXPECT_EQ(outcome(call_json<&parse_rfc3339_ns>({"0"})), "failed to convert first argument");
  // The duration result goes beyond int64, up to 18446744073709551615.
  EXPECT_EQ(outcome(call_json<&parse_duration_ns>({R"("18446744073709551615ns")"})),
            "18446744073709551615");
  EXPECT_EQ(outcome(call_json<&parse_duration_ns>({R"("1h")"})), "3600000000000");
  EXPECT_EQ(outcome(call_json<&now_ns<DefaultContext>>({})), "0");
  // A call with the wrong number of arguments fails as a whole before any conversion.
  EXPECT_EQ(outcome(call_json<&now_ns<DefaultContext>>({"0"})), "invalid arguments");
  EXPECT_EQ(outcome(call_json<&parse_ns>({"1", R"("b")"})), "failed to convert first argument");

  // Each malformed time argument must fail for clock, date and weekday alike.
  for (const char* bad : {R"("0")", "1.5", "[0]", R"([0,"UTC",1])", "{}"}) {
    SCOPED_TRACE(bad);
    for (const auto& r :
         {call_json<&clock>({bad}), call_json<&date>({bad}), call_json<&weekday>({bad})}) {
      ASSERT_FALSE(r.has_value());
      // The adapter's message comes first and the variant's own message follows it as the cause.
      EXPECT_EQ(r.error().chain(),
                (std::vector<std::string>{"failed to convert first argument", kUntagged}));
    }
  }
}

// The first representable nanosecond lies on a day whose floor division
// and remainder come from the ends of the range (see base/calendar.h).
TEST(Calendar, TheFirstNanosecondFallsOnItsDay) {
  // Worked check: -106752 days times 86400 s is -9223372800 s. Adding 763145224192 ns gives
  // exactly -9223372036854775808 ns, so a floor day and a non-negative remainder cover the first
  // nanosecond.
  const auto first = internal::from_unix_nanos(kMin, 0);
  EXPECT_EQ(first.days, -106'752);
  EXPECT_EQ(first.nanos_of_day, 763'145'224'192);
}

}  // namespace
}  // namespace virelantix::opawasm::builtins::impls::time
