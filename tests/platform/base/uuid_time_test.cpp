/*
 * Checks UUID parsing, printing and random generation, then the reading and writing of RFC 3339
 * times on a nanosecond clock. The time tests start from calendar values built with std::chrono,
 * so the expected instants do not depend on the parser under test. Reading is lenient about
 * separators and zone spelling but strict about calendar fields, and dates outside the clock's
 * range are clamped or refused as the caller chooses. Writing and reading are then tied together
 * by round trips at both ends of the range.
 */
#include <gtest/gtest.h>

#include <set>

#include "platform/base/time.hpp"
#include "platform/base/uuid.hpp"

namespace ostrel {
namespace {

TEST(Uuid, ReadsEveryFormAndWritesHyphenatedLowerCase) {
  const char* forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "Urn:Uuid:67E55044-10b1-426f-9247-bb680e5fe0c8",
      "uRN:uUId:67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (const char* f : forms) {
    auto u = Uuid::parse(f);
    ASSERT_TRUE(u) << f;
    EXPECT_EQ(u->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    EXPECT_EQ(u->simple(), "67e5504410b1426f9247bb680e5fe0c8");
  }
  // The wrong prefix "urn:uid:x" has the nine characters of "urn:uuid:", so a check of length
  // alone would let it through. Braces are refused around the form without hyphens, although that
  // form is read on its own.
  const char* bad[] = {"", "67e55044-10b1-426f-9247-bb680e5fe0c",  "67e55044x10b1-426f-9247-bb680e5fe0c8",
                       "67e55044-10b1-426f-9247-bb680e5fe0cg", "{67e5504410b1426f9247bb680e5fe0c8}", "urn:uid:x67e55044-10b1-426f-9247-bb680e5fe0c8",
                       "67e55044-10b1-426f-9247-bb680e5fe0c8 "};
  for (const char* b : bad) EXPECT_FALSE(Uuid::parse(b)) << b;
}

TEST(Uuid, RandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto s = Uuid::new_v4().to_string();
    // Index 14 opens the third group (8 + 1 + 4 + 1) and holds the version. Index 19 opens the
    // fourth, whose top two bits are fixed at 10, which leaves 8, 9, a or b.
    EXPECT_EQ(s[14], '4');
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos);
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Rfc3339, WritesOnlyTheFractionDigitsNeeded) {
  using namespace std::chrono;
  SysTime base = sys_days(year(2024) / 2 / 29) + hours(23) + minutes(59) + seconds(58);
  struct Row {
    nanoseconds frac;
    const char* z;
  };
  // The fraction is written in groups of three digits: 120 ms gives .120 rather than .12, and 1
  // microsecond takes six digits.
  const Row rows[] = {
      {nanoseconds(0), "2024-02-29T23:59:58Z"},
      {milliseconds(120), "2024-02-29T23:59:58.120Z"},
      {microseconds(1), "2024-02-29T23:59:58.000001Z"},
      {nanoseconds(5), "2024-02-29T23:59:58.000000005Z"},
  };
  for (const auto& r : rows) EXPECT_EQ(format_rfc3339(base + r.frac), r.z);
  EXPECT_EQ(format_rfc3339(base, UtcSuffix::Offset), "2024-02-29T23:59:58+00:00");
}

TEST(Rfc3339, ReadsLeniently) {
  using namespace std::chrono;
  SysTime want = sys_days(year(2024) / 3 / 1) + hours(1) + minutes(2) + seconds(3) + milliseconds(400);
  // These spellings name one instant. 03:32 at +02:30 is 01:02 UTC, and 23:02 on 29 February at
  // -02:00 is 01:02 on 1 March, so the offset has to carry over the leap day. A tenth fraction
  // digit is dropped.
  const char* same[] = {"2024-03-01T01:02:03.4Z", "2024-03-01t01:02:03.400z", "2024-03-01 01:02:03.4+00:00",
                        "2024-03-01T03:32:03.4+02:30", "2024-02-29T23:02:03.4-02:00",
                        "2024-03-01T01:02:03.4000000001Z", "2024-03-01T01:02:03.4 Z",
                        "2024-03-01T01:02:03.4\t+00:00", "2024-03-01T03:32:03.4  +02:30",
                        "2024-03-01T01:02:03.4UTC", "2024-03-01 01:02:03.4 utc", "2024-03-01T01:02:03.4 uTc"};
  for (const char* s : same) {
    auto t = parse_rfc3339(s);
    ASSERT_TRUE(t) << s;
    EXPECT_EQ(*t, want) << s;
  }
  // A zone is required, a dot needs digits after it, a numeric offset needs its colon, and nothing
  // may follow the zone, not even a space.
  const char* bad[] = {"2024-03-01T01:02:03", "2024-02-30T00:00:00Z", "2024-03-01T24:00:00Z",
                       "2024-03-01T01:02:03.Z", "2024-03-01T01:02:03+0100", "2024-03-01T01:02:03Zx", "",
                       "2024-03-01T01:02:03 ", "2024-03-01T01:02:03 UT", "2024-03-01T01:02:03 GMT",
                       "2024-03-01T01:02:03 Z ", "2024-03-01T01:02:03UTCZ"};
  for (const char* s : bad) EXPECT_FALSE(parse_rfc3339(s)) << s;
}

TEST(Rfc3339, FarDatesSaturateInsteadOfOverflowing) {
  EXPECT_EQ(parse_rfc3339("2999-01-01T00:00:00Z"), SysTime::max());
  EXPECT_EQ(parse_rfc3339("9999-12-31T23:59:59Z"), SysTime::max());
  EXPECT_EQ(parse_rfc3339("0001-01-01T00:00:00Z"), SysTime::min());
  EXPECT_EQ(parse_rfc3339("1012-03-05T14:07:09Z"), SysTime::min());
  // The last day of 2261 is still inside the range, so it must keep its own value and not be
  // clamped early.
  EXPECT_LT(*parse_rfc3339("2261-12-31T23:59:59Z"), SysTime::max());
  // The edges of the nanosecond range, and an offset that pushes a text across them.
  EXPECT_EQ(parse_rfc3339("2262-04-11T23:47:16.854775807Z"), SysTime::max());
  EXPECT_EQ(parse_rfc3339("2262-04-11T23:47:16.854775806Z"), SysTime::max() - std::chrono::nanoseconds(1));
  EXPECT_EQ(parse_rfc3339("2262-04-11T23:47:16.854775808Z"), SysTime::max());
  EXPECT_EQ(parse_rfc3339("1677-09-21T00:12:43.145224192Z"), SysTime::min());
  EXPECT_EQ(parse_rfc3339("1677-09-21T00:12:43.145224193Z"), SysTime::min() + std::chrono::nanoseconds(1));
  // With the offset applied the first text is 00:47:16 UTC on the next day, past the maximum,
  // though its local time is within range. The second moves back to 23:12:44 on 20 September,
  // before the minimum.
  EXPECT_EQ(parse_rfc3339("2262-04-11T23:47:16-01:00"), SysTime::max());
  EXPECT_EQ(parse_rfc3339("1677-09-21T00:12:44+01:00"), SysTime::min());
  // Refusing instead of saturating.
  const Rfc3339Reading refuse{.out_of_range = OutOfRange::refuse};
  EXPECT_FALSE(parse_rfc3339("1012-03-05T14:07:09Z", refuse));
  EXPECT_FALSE(parse_rfc3339("2262-04-11T23:47:16.854775808Z", refuse));
  // The last representable nanosecond is a real value, so refusing must not reject it.
  EXPECT_EQ(parse_rfc3339("2262-04-11T23:47:16.854775807Z", refuse), SysTime::max());
}

TEST(Rfc3339, TheSaturatedExtremesWriteAndReadBack) {
  EXPECT_EQ(format_rfc3339(SysTime::max()), "2262-04-11T23:47:16.854775807Z");
  EXPECT_EQ(format_rfc3339(SysTime::min()), "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(format_rfc3339(SysTime::min(), UtcSuffix::Offset), "1677-09-21T00:12:43.145224192+00:00");
  for (SysTime t : {SysTime::max(), SysTime::min(), SysTime{}, SysTime{} - std::chrono::nanoseconds(1)})
    EXPECT_EQ(parse_rfc3339(format_rfc3339(t)), t) << format_rfc3339(t);
  // A time before the epoch rounds down to the earlier second: -1 ns is second -1 plus 999,999,999
  // ns. Rounding toward zero would leave a negative fraction.
  EXPECT_EQ(format_rfc3339(SysTime{} - std::chrono::nanoseconds(1)), "1969-12-31T23:59:59.999999999Z");
}

TEST(Rfc3339, CalendarFields) {
  using namespace std::chrono;
  EXPECT_EQ(utc_time(2024, 3, 5, 14, 7, 9, 0, OutOfRange::refuse),
            SysTime(sys_days(year(2024) / 3 / 5) + hours(14) + minutes(7) + seconds(9)));
  EXPECT_FALSE(utc_time(1012, 3, 5, 14, 7, 9, 0, OutOfRange::refuse));
  EXPECT_EQ(utc_time(1012, 3, 5, 14, 7, 9, 0, OutOfRange::saturate), SysTime::min());
  // The out-of-range choice covers the clock's range alone. A day that does not exist, or a
  // nanosecond field of 1,000,000,000, is refused even when saturating.
  EXPECT_FALSE(utc_time(2023, 2, 29, 0, 0, 0, 0, OutOfRange::saturate));
  EXPECT_FALSE(utc_time(2024, 3, 5, 0, 0, 0, 1000000000, OutOfRange::saturate));
}

}  // namespace
}  // namespace ostrel
