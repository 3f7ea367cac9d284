// Output format names and timestamp texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::base {

// Trims and lower-cases value; an empty result becomes defaultFormat (used as
// given). Returns the name when it is one of allowed, else fails with
// "unsupported format '<name>': expected <allowed joined by ", ">".
Result<std::string> normalizeFormat(std::string_view value, std::string_view defaultFormat,
                                    std::initializer_list<std::string_view> allowed);
Result<std::string> normalizeFormat(std::string_view value, std::string_view defaultFormat,
                                    const std::vector<std::string>& allowed);

// "text" (also for an empty value) or "json"; anything else fails naming the
// value as given.
Result<std::string> normalizeOutputFormat(std::string_view value);

// An instant as seconds and nanoseconds since the Unix epoch (the shape of a
// protobuf Timestamp). nanos is normally in [0, 1e9).
struct Timestamp {
  int64_t seconds = 0;
  int32_t nanos = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

// The instant of a system clock reading.
Timestamp FromTimePoint(std::chrono::system_clock::time_point t);
// The current time.
Timestamp Now();

// A broken-down date and time.
struct CivilTime {
  int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int32_t nanos = 0;
  int offsetSeconds = 0;  // east of UTC
};
CivilTime ToCivilUTC(Timestamp t);
// In the machine's local time zone.
CivilTime ToCivilLocal(Timestamp t);

// "2006-01-02T15:04:05Z": UTC, whole seconds.
std::string FormatRFC3339(Timestamp t);
// "2006-01-02T15:04:05.123Z": UTC, fraction with trailing zeros dropped (none
// when the nanoseconds are zero).
std::string FormatRFC3339Nano(Timestamp t);
// "2006-01-02T15:04:05+02:00": local time with its offset ("Z" when the
// offset is zero), whole seconds.
std::string FormatRFC3339Local(Timestamp t);
// The civil time's own offset ("Z" for zero), whole seconds.
std::string FormatRFC3339(const CivilTime& c);

// Parses an RFC 3339 date-time ("2006-01-02T15:04:05Z07:00"): a zone (Z or
// +hh:mm/-hh:mm) is required, a fraction of a second (up to nine digits kept)
// is accepted. Errors read like
// `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"`.
Result<Timestamp> ParseRFC3339(std::string_view text);

// "N/A" for no timestamp; else FormatRFC3339 (fractions dropped).
std::string formatTimestamp(std::optional<Timestamp> t);
std::string formatTimestamp(std::chrono::system_clock::time_point t);

// For message types with seconds() and nanos() (a protobuf Timestamp):
// formatTimestamp(msg.has_created_at() ? &msg.created_at() : nullptr).
template <typename T>
requires requires(const T& v) {
  { v.seconds() } -> std::convertible_to<int64_t>;
  { v.nanos() } -> std::convertible_to<int32_t>;
}
std::string formatTimestamp(const T* t) {
  if (t == nullptr) return formatTimestamp(std::optional<Timestamp>());
  return formatTimestamp(std::optional<Timestamp>(
      Timestamp{static_cast<int64_t>(t->seconds()), static_cast<int32_t>(t->nanos())}));
}

}  // namespace velmora::base
