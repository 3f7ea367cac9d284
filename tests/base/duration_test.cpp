/*
 * Pins the exact text of two duration formatters, each through a table of inputs and expected
 * strings compared row by row. The plain form loses nothing, down to the nanosecond and the sign,
 * while the short form rounds more coarsely as the duration grows. A row that fails prints its
 * nanosecond count, which finds it in the table.
 */
#include "base/duration.h"

#include <chrono>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace velmora::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

struct Case {
  nanoseconds in;
  std::string want;
};

TEST(DurationTest, PlainFormAcrossUnits) {
  // Below a second one unit is picked by size, with a fraction if needed: 1500ns is 1.5µs. From a
  // second on, lower units stay even when zero, as in 1h0m0s. The last row matters because its
  // magnitude does not fit a positive int64_t, so plain negation would overflow.
  const Case cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {microseconds(1), "1\xc2\xb5s"},
      {nanoseconds(1500), "1.5\xc2\xb5s"},
      {milliseconds(1), "1ms"},
      {milliseconds(250), "250ms"},
      {nanoseconds(999'999'999), "999.999999ms"},
      {seconds(1), "1s"},
      {milliseconds(1500), "1.5s"},
      {seconds(10), "10s"},
      {seconds(60), "1m0s"},
      {seconds(123) + milliseconds(500), "2m3.5s"},
      {hours(1), "1h0m0s"},
      {hours(1) + minutes(2) + seconds(3) + nanoseconds(4), "1h2m3.000000004s"},
      {seconds(-3), "-3s"},
      {nanoseconds(-1), "-1ns"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDurationPlain(c.in), c.want) << c.in.count();
}

TEST(DurationTest, ShortFormRoundsByRange) {
  // From one second the value rounds to tenths, so 1049ms gives 1s and 1050ms gives 1.1s. From a
  // minute it rounds to whole seconds: 3599500ms becomes 3600s, hence 1h. Negative input gives 0s.
  // The largest count stays at 16s, as 17s would exceed 64-bit nanoseconds.
  const Case cases[] = {
      {nanoseconds(0), "0s"},
      {seconds(-5), "0s"},
      {milliseconds(250), "250ms"},
      {milliseconds(999), "999ms"},
      {seconds(1), "1s"},
      {milliseconds(1049), "1s"},
      {milliseconds(1050), "1.1s"},
      {milliseconds(2449), "2.4s"},
      {milliseconds(2500), "2.5s"},
      {milliseconds(59949), "59.9s"},
      {milliseconds(59950), "1m0s"},
      {seconds(60), "1m"},
      {milliseconds(60499), "1m"},
      {milliseconds(89500), "1m30s"},
      {seconds(90), "1m30s"},
      {seconds(120), "2m"},
      {milliseconds(3599500), "1h"},
      {seconds(3600), "1h"},
      {seconds(3601), "1h0m1s"},
      {seconds(3660), "1h1m0s"},
      {hours(2), "2h"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16s"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatDuration(c.in), c.want) << c.in.count();
}

}  // namespace
}  // namespace velmora::base
