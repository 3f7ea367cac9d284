/*
 * Checks output format names, and turns timestamps into RFC 3339 text and back. Printing first
 * brings a timestamp's nanoseconds into range, then splits the seconds, shifted by a zone offset,
 * into calendar fields that are joined as text. Parsing goes the other way: it reads the text from
 * left to right, computes the day number and subtracts the offset. Both directions do their own
 * calendar arithmetic on days since 1970; the C library is asked only for the local zone's offset.
 */
#include "base/format.h"

#include <time.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"

namespace velmora::base {

// ---- output format names -------------------------------------------------------

namespace {

// Trims and lower-cases the value, so " JSON " matches "json". The entries of allowed are compared
// as they stand and therefore have to be lower-case to match. An empty value becomes the default,
// which is not lower-cased and must be in the list too, or the call fails.
template <typename List>
Result<std::string> NormalizeIn(std::string_view value, std::string_view defaultFormat,
                                const List& allowed) {
  std::string name = ToLower(TrimSpace(value));
  if (name.empty()) name = std::string(defaultFormat);
  std::string joined;
  for (const auto& a : allowed) {
    if (name == a) return name;
    if (!joined.empty()) joined += ", ";
    joined += a;
  }
  return Failf("unsupported format '{}': expected {}", name, joined);
}

}  // namespace

Result<std::string> normalizeFormat(std::string_view value, std::string_view defaultFormat,
                                    std::initializer_list<std::string_view> allowed) {
  return NormalizeIn(value, defaultFormat, allowed);
}

Result<std::string> normalizeFormat(std::string_view value, std::string_view defaultFormat,
                                    const std::vector<std::string>& allowed) {
  return NormalizeIn(value, defaultFormat, allowed);
}

// An empty value means text. The error quotes the value as given, before trimming and
// lower-casing.
Result<std::string> normalizeOutputFormat(std::string_view value) {
  const std::string name = ToLower(TrimSpace(value));
  if (name.empty() || name == "text") return std::string("text");
  if (name == "json") return name;
  return Failf("invalid output format: {} (expected text or json)", value);
}

// ---- civil time ------------------------------------------------------------------

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Division rounding down, where C++ rounds toward zero. Times before 1970 depend on it: second -1
// has to fall on day -1, not on day 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so that a leap day comes last and does not shift the months
  // before it; January and February belong to the year before.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = FloorDiv(y, 400);
  const auto yoe = static_cast<int64_t>(y - era * 400);
  // The day within the March-based year: (153 * mp + 2) / 5 gives the days before month mp, 0 for
  // March, 31 for April, 61 for May.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 moves day 0 from 0000-03-01 to 1970-01-01.
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil. For z = 0 the shifted day is 719468: era 4, day 135080 of the era,
// year 369 of the era, day 306 of that year, month index 10. That is January 1, and the year 369 +
// 1600 gains one because January belongs to the next calendar year.
void CivilFromDays(int64_t z, CivilTime& c) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
}

// Brings nanos into [0, 1e9), carrying into the seconds.
Timestamp Normalized(Timestamp t) {
  // Rounding down keeps the result non-negative: nanos of -1 carries -1 and becomes 999999999 in
  // the second before.
  const int64_t carry = FloorDiv(t.nanos, kNanosPerSecond);
  t.seconds += carry;
  t.nanos = static_cast<int32_t>(t.nanos - carry * kNanosPerSecond);
  return t;
}

// Expects nanos already normalized. The offset is added before the split, so the fields show local
// time; rem stays within 0 to 86399 before 1970 as well.
CivilTime CivilAt(int64_t seconds, int32_t nanos, int offset) {
  CivilTime c;
  const int64_t local = seconds + offset;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t rem = local - days * 86400;
  CivilFromDays(days, c);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanos = nanos;
  c.offsetSeconds = offset;
  return c;
}

std::string DatePart(const CivilTime& c) {
  // The sign is written apart because it would count toward the width of four: year -5 gives
  // "-0005", not "-005".
  std::string year = c.year < 0 ? fmt::format("-{:04d}", -c.year) : fmt::format("{:04d}", c.year);
  return fmt::format("{}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

std::string ZonePart(int offset) {
  if (offset == 0) return "Z";
  const char sign = offset < 0 ? '-' : '+';
  // The sign is taken off before dividing, so that hours and minutes both print without one:
  // -12600 gives "-03:30". Seconds of an offset are dropped.
  const int minutes = (offset < 0 ? -offset : offset) / 60;
  return fmt::format("{}{:02d}:{:02d}", sign, minutes / 60, minutes % 60);
}

}  // namespace

Timestamp FromTimePoint(std::chrono::system_clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Rounds down, so a time before 1970 also gets nanos from 0 to 999999999.
  const int64_t s = FloorDiv(ns, kNanosPerSecond);
  return Timestamp{s, static_cast<int32_t>(ns - s * kNanosPerSecond)};
}

Timestamp Now() { return FromTimePoint(std::chrono::system_clock::now()); }

CivilTime ToCivilUTC(Timestamp t) {
  t = Normalized(t);
  return CivilAt(t.seconds, t.nanos, 0);
}

CivilTime ToCivilLocal(Timestamp t) {
  t = Normalized(t);
  const auto tt = static_cast<time_t>(t.seconds);
  struct tm tm {};
  // localtime_r fails when the year does not fit its result; the time is then shown in UTC.
  if (localtime_r(&tt, &tm) == nullptr) return CivilAt(t.seconds, t.nanos, 0);
  // The offset is the one in force at this instant, daylight saving included.
  return CivilAt(t.seconds, t.nanos, static_cast<int>(tm.tm_gmtoff));
}

// Prints whole seconds; a fraction is cut off, not rounded.
std::string FormatRFC3339(const CivilTime& c) { return DatePart(c) + ZonePart(c.offsetSeconds); }

std::string FormatRFC3339(Timestamp t) { return FormatRFC3339(ToCivilUTC(t)); }

std::string FormatRFC3339Nano(Timestamp t) {
  const CivilTime c = ToCivilUTC(t);
  std::string out = DatePart(c);
  if (c.nanos != 0) {
    // Nine digits keep the leading zeros, and the trimming ends because nanos is not zero here:
    // 500000000 prints as ".5".
    std::string frac = fmt::format("{:09d}", c.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  return out + "Z";
}

std::string FormatRFC3339Local(Timestamp t) { return FormatRFC3339(ToCivilLocal(t)); }

std::string formatTimestamp(std::optional<Timestamp> t) {
  if (!t) return "N/A";
  return FormatRFC3339(*t);
}

std::string formatTimestamp(std::chrono::system_clock::time_point t) {
  return FormatRFC3339(FromTimePoint(t));
}

// ---- parsing -----------------------------------------------------------------------

namespace {

constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// Quoting of parse errors: bytes outside printable ASCII as \xNN.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80 || b < ' ') {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
  }
  return out + "\"";
}

bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// One or two digits (exactly two when fixed).
bool GetNum(std::string_view& s, bool fixed, int& out) {
  // Digits are removed from s only on success, so a caller can still quote the text that failed.
  if (!IsDigitAt(s, 0)) return false;
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

}  // namespace

Result<Timestamp> ParseRFC3339(std::string_view text) {
  // text shrinks from the front as fields are read; all keeps the whole input for the error
  // messages.
  const std::string_view all = text;
  auto cannot = [&](std::string_view rest, std::string_view elem) {
    return Failf("parsing time {} as {}: cannot parse {} as {}", TimeQuote(all),
                 TimeQuote(kRFC3339Layout), TimeQuote(rest), TimeQuote(elem));
  };
  auto outOfRange = [&](std::string_view what) {
    return Failf("parsing time {}: {} out of range", TimeQuote(all), what);
  };
  auto literal = [&](char c) {
    if (text.empty() || text[0] != c) return false;
    text.remove_prefix(1);
    return true;
  };

  std::string_view v = text;
  // Year: four digits.
  if (v.size() < 4 || !IsDigitAt(v, 0) || !IsDigitAt(v, 1) || !IsDigitAt(v, 2) ||
      !IsDigitAt(v, 3)) {
    return cannot(v, "2006");
  }
  const int64_t year = (v[0] - '0') * 1000 + (v[1] - '0') * 100 + (v[2] - '0') * 10 + (v[3] - '0');
  text = v.substr(4);

  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  if (!literal('-')) return cannot(text, "-");
  v = text;
  if (!GetNum(text, true, month)) return cannot(v, "01");
  if (month < 1 || month > 12) return outOfRange("month");
  if (!literal('-')) return cannot(text, "-");
  v = text;
  if (!GetNum(text, true, day)) return cannot(v, "02");
  if (!literal('T')) return cannot(text, "T");
  v = text;
  // The hour alone may have a single digit, as in "T7:05:00".
  if (!GetNum(text, false, hour)) return cannot(v, "15");
  if (hour >= 24) return outOfRange("hour");
  if (!literal(':')) return cannot(text, ":");
  v = text;
  if (!GetNum(text, true, minute)) return cannot(v, "04");
  if (minute >= 60) return outOfRange("minute");
  if (!literal(':')) return cannot(text, ":");
  v = text;
  if (!GetNum(text, true, second)) return cannot(v, "05");
  // Second 60 is refused, so a leap second does not parse.
  if (second >= 60) return outOfRange("second");
  // A fraction of a second: "." or "," and digits, of which nine are kept.
  if (text.size() >= 2 && (text[0] == '.' || text[0] == ',') && IsDigitAt(text, 1)) {
    size_t n = 2;
    while (IsDigitAt(text, n)) ++n;
    // n counts the point as well as the digits, hence 10 for nine digits. Further digits are
    // consumed but dropped without rounding.
    const size_t kept = std::min<size_t>(n, 10);
    // Missing places are filled with zeros: ".25" becomes 250000000.
    for (size_t i = 1; i < 10; ++i) nanos = nanos * 10 + (i < kept ? text[i] - '0' : 0);
    text.remove_prefix(n);
  }
  // Zone.
  int offset = 0;
  v = text;
  if (!text.empty() && text[0] == 'Z') {
    text.remove_prefix(1);
  } else {
    if (text.size() < 6 || text[3] != ':') return cannot(v, "Z07:00");
    std::string_view hh = text.substr(1, 2);
    std::string_view mm = text.substr(4, 2);
    int zh = 0, zm = 0;
    if (!GetNum(hh, true, zh) || !GetNum(mm, true, zm)) return cannot(v, "Z07:00");
    // Offset in seconds east of UTC: "+05:30" gives 19800.
    offset = (zh * 60 + zm) * 60;
    if (text[0] == '-') {
      offset = -offset;
    } else if (text[0] != '+') {
      return cannot(v, "Z07:00");
    }
    text.remove_prefix(6);
  }
  if (!text.empty()) {
    return Failf("parsing time {}: extra text: {}", TimeQuote(all), TimeQuote(text));
  }
  // Checked after the syntax, so a malformed text is reported as such even when its day is also
  // wrong. The month is already known to be 1 to 12, as the table in DaysIn needs.
  if (day < 1 || day > DaysIn(month, year)) return outOfRange("day");

  // Subtracting the offset turns local time into UTC: 1970-01-01T02:00:00+02:00 gives 0.
  const int64_t secs =
      DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return Timestamp{secs, static_cast<int32_t>(nanos)};
}

}  // namespace velmora::base
