/*
 * Covers the choice of an output format by name and the conversion between timestamps and RFC 3339
 * text. Format names go from raw user text to a lower-case name or an error whose wording is
 * compared in full. Timestamps are seconds since 1970 plus nanoseconds that count forward, and the
 * tests take them to text and back, in UTC and with offsets. Failures come back as values holding
 * an error, so each table checks has_value() before it reads either side.
 */
#include "base/format.h"

#include <gtest/gtest.h>

namespace velmora::base {
namespace {

TEST(NormalizeFormatTest, NamesAndErrors) {
  EXPECT_EQ(normalizeFormat("  JSON ", "table", {"table", "json"}).value(), "json");
  // An empty value selects the default, which must itself be among the allowed names; the error
  // table below has the rows where it is not.
  EXPECT_EQ(normalizeFormat("", "table", {"table", "json"}).value(), "table");
  EXPECT_EQ(
      normalizeFormat("Compact", "table", std::vector<std::string>{"table", "compact"}).value(),
      "compact");

  struct Case {
    std::string value;
    std::string def;
    std::string want;
  };
  // The message quotes the name after trimming and lower-casing, so " YAML " is reported as
  // 'yaml', and lists the allowed names in the order they were passed.
  const Case cases[] = {
      {"yaml", "table", "unsupported format 'yaml': expected table, json"},
      {" YAML ", "table", "unsupported format 'yaml': expected table, json"},
      {"", "wide", "unsupported format 'wide': expected table, json"},
      // The default is used as given, not trimmed or lower-cased.
      {"", " Table", "unsupported format ' Table': expected table, json"},
  };
  for (const Case& c : cases) {
    auto got = normalizeFormat(c.value, c.def, {"table", "json"});
    ASSERT_FALSE(got.has_value()) << c.value;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(NormalizeFormatTest, OutputFormat) {
  EXPECT_EQ(normalizeOutputFormat(" TeXt ").value(), "text");
  EXPECT_EQ(normalizeOutputFormat("").value(), "text");
  // Blanks alone count as empty, because trimming comes before the check for the default.
  EXPECT_EQ(normalizeOutputFormat("  ").value(), "text");
  EXPECT_EQ(normalizeOutputFormat("JSON").value(), "json");
  // Here the message repeats the value as typed, case and blanks included, unlike the one from
  // normalizeFormat.
  for (const std::string v : {"XML", " Xml "}) {
    auto got = normalizeOutputFormat(v);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "invalid output format: " + v + " (expected text or json)");
  }
}

// Stands in for a protobuf timestamp: formatTimestamp needs no more from the pointed-to type than
// seconds() and nanos().
struct FakeProtoTimestamp {
  int64_t s;
  int32_t n;
  int64_t seconds() const { return s; }
  int32_t nanos() const { return n; }
};

TEST(TimestampTest, FormatForms) {
  EXPECT_EQ(formatTimestamp(std::nullopt), "N/A");
  // The cast gives the null pointer a type; a bare nullptr would not say which timestamp class is
  // meant.
  EXPECT_EQ(formatTimestamp(static_cast<const FakeProtoTimestamp*>(nullptr)), "N/A");
  const FakeProtoTimestamp p{1700000000, 999999999};
  EXPECT_EQ(formatTimestamp(&p), "2023-11-14T22:13:20Z");  // fractions dropped, not rounded

  struct Case {
    Timestamp in;
    std::string whole;
    std::string nano;
  };
  // Nanoseconds are added to the seconds even before the epoch: {-1, 250000000} is 0.75s before
  // 1970 and so prints as 23:59:59.25. The nano form drops trailing zeros, and the whole fraction
  // when it is zero.
  const Case cases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {{0, 500000000}, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.5Z"},
      {{0, 1}, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000000001Z"},
      {{-1, 0}, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {{-1, 250000000}, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.25Z"},
      {{951782400, 0}, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {{-62135596800, 0}, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {{253402300799, 120000000}, "9999-12-31T23:59:59Z", "9999-12-31T23:59:59.12Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatTimestamp(c.in), c.whole);
    EXPECT_EQ(FormatRFC3339Nano(c.in), c.nano);
  }

  const auto tp = std::chrono::system_clock::time_point(std::chrono::seconds(1729436645));
  EXPECT_EQ(formatTimestamp(tp), "2024-10-20T15:04:05Z");
  // Before the epoch the seconds round down and the nanoseconds stay positive.
  EXPECT_EQ(FromTimePoint(std::chrono::system_clock::time_point(std::chrono::milliseconds(-750))),
            (Timestamp{-1, 250000000}));
}

TEST(TimestampTest, LocalFormCarriesItsOffset) {
  CivilTime c = ToCivilUTC({1729436645, 0});
  // The offset only labels the civil fields and does not shift them: the clock still reads
  // 15:04:05 after this change. Converting to another zone therefore takes both new fields and a
  // new offset.
  c.offsetSeconds = 2 * 3600 + 30 * 60;
  EXPECT_EQ(FormatRFC3339(c), "2024-10-20T15:04:05+02:30");
  c.offsetSeconds = -5 * 3600;
  EXPECT_EQ(FormatRFC3339(c), "2024-10-20T15:04:05-05:00");

  // The text depends on the time zone of the machine, so the test parses it back and compares the
  // instant instead of a fixed string.
  const std::string local = FormatRFC3339Local({1729436645, 0});
  auto back = ParseRFC3339(local);
  ASSERT_TRUE(back.has_value()) << local;
  EXPECT_EQ(back->seconds, 1729436645);
}

TEST(TimestampTest, ParseAccepted) {
  struct Case {
    std::string in;
    Timestamp want;
  };
  // The offset is subtracted to reach UTC: 17:04:05+02:00 is 15:04:05Z, the same 1729436645. A
  // comma may replace the point, digits past the ninth are cut off, and year 0000 is accepted.
  const Case cases[] = {
      {"2024-10-20T15:04:05Z", {1729436645, 0}},
      {"2024-10-20T17:04:05+02:00", {1729436645, 0}},
      {"2024-10-20T10:04:05-05:00", {1729436645, 0}},
      {"2024-10-20T15:04:05.123456789Z", {1729436645, 123456789}},
      {"2024-10-20T15:04:05.5Z", {1729436645, 500000000}},
      {"2024-10-20T15:04:05,5Z", {1729436645, 500000000}},
      {"2024-10-20T15:04:05.1234567891Z", {1729436645, 123456789}},
      {"2024-02-29T00:00:00Z", {1709164800, 0}},
      {"0000-01-01T00:00:00Z", {-62167219200, 0}},
  };
  for (const Case& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // A Timestamp keeps no offset, so text parsed with +02:00 is written back in UTC.
  EXPECT_EQ(FormatRFC3339Nano(ParseRFC3339("2024-10-20T17:04:05.12+02:00").value()),
            "2024-10-20T15:04:05.12Z");
}

TEST(TimestampTest, ParseErrors) {
  // Shape errors name the element of this layout that was expected, next to the input left at that
  // point.
  const std::string layout = R"( as "2006-01-02T15:04:05Z07:00": )";
  struct Case {
    std::string in;
    std::string want;
  };
  // Wrong shape and wrong range are worded apart: "2024-1-20" stops at "1-20..." where two month
  // digits are due, while month 13 reads well and fails by value. The day is checked against its
  // month and year, so 29 February fails in 2023, and second 60 is refused. In the last row the
  // input holds one raw byte, which the message shows as the four characters \xff.
  const Case cases[] = {
      {"x", R"(parsing time "x")" + layout + R"(cannot parse "x" as "2006")"},
      {"2024-10-20", R"(parsing time "2024-10-20")" + layout + R"(cannot parse "" as "T")"},
      {"2024-10-20 15:04:05Z",
       R"(parsing time "2024-10-20 15:04:05Z")" + layout + R"(cannot parse " 15:04:05Z" as "T")"},
      {"2024-10-20T15:04:05",
       R"(parsing time "2024-10-20T15:04:05")" + layout + R"(cannot parse "" as "Z07:00")"},
      {"2024-10-20T15:04:05+0200", R"(parsing time "2024-10-20T15:04:05+0200")" + layout +
                                       R"(cannot parse "+0200" as "Z07:00")"},
      {"2024-1-20T15:04:05Z", R"(parsing time "2024-1-20T15:04:05Z")" + layout +
                                  R"(cannot parse "1-20T15:04:05Z" as "01")"},
      {"2024-13-01T00:00:00Z", R"(parsing time "2024-13-01T00:00:00Z": month out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2024-10-20T24:00:00Z", R"(parsing time "2024-10-20T24:00:00Z": hour out of range)"},
      {"2024-10-20T15:60:00Z", R"(parsing time "2024-10-20T15:60:00Z": minute out of range)"},
      {"2024-10-20T15:04:60Z", R"(parsing time "2024-10-20T15:04:60Z": second out of range)"},
      {"2024-10-20T15:04:05Zjunk",
       R"(parsing time "2024-10-20T15:04:05Zjunk": extra text: "junk")"},
      {"2024-10-20T15:04:05Z\xff",
       R"(parsing time "2024-10-20T15:04:05Z\xff": extra text: "\xff")"},
  };
  for (const Case& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace velmora::base
