// The cutoff parsers of `system purge-jobs`.
#include "commands/system/purge_jobs.h"

#include <gtest/gtest.h>

namespace velmora::commands::system {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;

// Terms add up: "1w12h" is 7 * 24 + 12 = 180 hours. Units are one letter, so "1ms" reads as one
// minute and then fails at "s", where a number should start. A decimal point is taken for a unit,
// which is why "1.5h" complains about ".".
TEST(ParseExtendedDuration, AddsTermsAndNamesTheFirstFault) {
  struct Case {
    const char* text;
    nanoseconds want;  // ignored when err is set
    const char* err;
  };
  // The two large inputs fail at different places. 100000 days is 8.64e18 ns, which fits in 64
  // signed bits (about 9.22e18), but the sum of two such terms does not. The quantity with twenty
  // nines is already too big to be read as a number.
  const Case cases[] = {
      {"1w12h", hours(180), nullptr},
      {"90m", std::chrono::minutes(90), nullptr},
      {"7D", hours(7 * 24), nullptr},
      {"3600s", hours(1), nullptr},
      {"", {}, "duration \"\" must be greater than zero"},
      {"1.5h", {}, "unsupported duration unit \".\" in \"1.5h\" (supported units: s, m, h, d, w)"},
      {"90", {}, "invalid duration \"90\": missing unit after 90"},
      {"1h30", {}, "invalid duration \"1h30\": missing unit after 30"},
      {"h", {}, "invalid duration \"h\": expected a number at \"h\""},
      {"0h", {}, "duration quantities must be greater than zero"},
      {"1ms", {}, "invalid duration \"1ms\": expected a number at \"s\""},
      {"2024-10-20",
       {},
       "unsupported duration unit \"-\" in \"2024-10-20\" (supported units: s, m, h, d, w)"},
      {"100000d100000d", {}, "duration \"100000d100000d\" is too large"},
      {"99999999999999999999s",
       {},
       "invalid duration quantity \"99999999999999999999\": parsing \"99999999999999999999\": "
       "value out of range"},
  };
  for (const auto& c : cases) {
    auto got = parseExtendedDuration(c.text);
    // A null err marks a case that must parse; the value or error is touched only after the
    // ASSERT, which leaves the test if the outcome is the other one.
    if (c.err == nullptr) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message(), c.err) << c.text;
    }
  }
}

TEST(ParseOlderThanSpec, EnforcesTheOneHourFloor) {
  // A fixed now makes the cutoffs exact: "1h" gives 1,700,000,000 - 3,600 = 1,699,996,400, and a
  // duration equal to the floor is accepted.
  const base::Timestamp now{1'700'000'000, 0};
  auto exact = parseOlderThanSpec("1h", now);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->cutoff.seconds, now.seconds - 3600);
  EXPECT_EQ(exact->durationSpec, "1h");

  auto short59 = parseOlderThanSpec("59m", now);
  ASSERT_FALSE(short59.has_value());
  EXPECT_EQ(short59.error().message(),
            "--older-than duration must be at least 1h0m0s (received 59m0s)");

  // Exactly one hour before now is accepted; half an hour is not; the future never.
  auto at = parseOlderThanSpec(
      " " + base::FormatRFC3339(base::Timestamp{now.seconds - 3600, 0}) + " ", now);
  ASSERT_TRUE(at.has_value()) << at.error().message();
  // durationSpec holds the text only when a duration was given. A timestamp leaves it empty, which
  // lets a caller tell the two forms apart.
  EXPECT_EQ(at->durationSpec, "");
  EXPECT_EQ(parseOlderThanSpec(base::FormatRFC3339(base::Timestamp{now.seconds - 1800, 0}), now)
                .error()
                .message(),
            "--older-than must be at least 1h0m0s in the past");
  // A future time also misses the one-hour floor, but it gets its own message, so that check has
  // to come first.
  EXPECT_EQ(parseOlderThanSpec(base::FormatRFC3339(base::Timestamp{now.seconds + 60, 0}), now)
                .error()
                .message(),
            "--older-than timestamp must be in the past");
  EXPECT_EQ(parseOlderThanSpec("  ", now).error().message(), "--older-than cannot be empty");
  // Text that fits neither form is reported with the duration parser's reason attached.
  EXPECT_EQ(parseOlderThanSpec("1.5h", now).error().message(),
            "--older-than must be RFC3339 timestamp or duration (s/m/h/d/w): unsupported duration "
            "unit \".\" in \"1.5h\" (supported units: s, m, h, d, w)");
  // A zone offset is converted to UTC.
  auto zoned = parseOlderThanSpec("2023-01-01T02:00:00+02:00", now);
  ASSERT_TRUE(zoned.has_value());
  EXPECT_EQ(base::FormatRFC3339(zoned->cutoff), "2023-01-01T00:00:00Z");
}

// An empty list means the defaults: no status numbers are listed in wire, yet displays still names
// the three statuses for the user.
TEST(ParseStatusFilters, NormalisesAndDeduplicates) {
  auto def = parseStatusFilters({});
  ASSERT_TRUE(def.has_value());
  EXPECT_TRUE(def->defaults);
  EXPECT_TRUE(def->wire.empty());
  EXPECT_EQ(def->displays, (std::vector<std::string>{"CANCELED", "FAILED", "SUCCEEDED"}));

  // Five spellings come down to three statuses: case, outer spaces, the "background_job_" prefix
  // and the double l are all evened out. Both lists come back sorted, not in the order typed.
  auto some = parseStatusFilters(
      {"succeeded", "background_job_canceled", "Cancelled", "FAILED", " failed "});
  ASSERT_TRUE(some.has_value());
  EXPECT_FALSE(some->defaults);
  EXPECT_EQ(some->wire, (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(some->displays, (std::vector<std::string>{"CANCELED", "FAILED", "SUCCEEDED"}));

  EXPECT_EQ(parseStatusFilters({"running"}).error().message(),
            "unrecognized status \"running\" (supported: succeeded, failed, canceled)");
  // One empty value fails the whole list, even next to a valid one.
  EXPECT_EQ(parseStatusFilters({"failed", ""}).error().message(), "status values cannot be empty");
}

}  // namespace
}  // namespace velmora::commands::system
