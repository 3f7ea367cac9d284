#include "base/duration.h"

#include <cstdint>
#include <limits>
#include <string_view>

#include <fmt/format.h>

namespace velmora::base {
namespace {

constexpr uint64_t kMicro = 1000;
constexpr uint64_t kMilli = 1000 * kMicro;
constexpr uint64_t kSecond = 1000 * kMilli;

// Splits v into its integer part and the fraction of prec decimal digits,
// the fraction without trailing zeros and with its point (empty when zero).
std::string Fraction(uint64_t& v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  if (print) digits.insert(digits.begin(), '.');
  return digits;
}

}  // namespace

std::string FormatDurationPlain(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Negating through unsigned arithmetic keeps the most negative value exact.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out = neg ? "-" : "";
  if (u < kSecond) {
    if (u == 0) return "0s";
    int prec;
    std::string_view unit;
    if (u < kMicro) {
      prec = 0, unit = "ns";
    } else if (u < kMilli) {
      prec = 3, unit = "µs";
    } else {
      prec = 6, unit = "ms";
    }
    const std::string frac = Fraction(u, prec);
    return fmt::format("{}{}{}{}", out, u, frac, unit);
  }
  const std::string frac = Fraction(u, 9);
  const uint64_t secs = u % 60;
  u /= 60;
  if (u > 0) {
    const uint64_t mins = u % 60;
    u /= 60;
    if (u > 0) out += fmt::format("{}h", u);
    out += fmt::format("{}m", mins);
  }
  out += fmt::format("{}{}s", secs, frac);
  return out;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  using std::chrono::nanoseconds;
  const int64_t n = d.count();
  if (n <= 0) return "0s";
  const auto sec = static_cast<int64_t>(kSecond);
  if (n < sec) return FormatDurationPlain(d);
  if (n < 60 * sec) {
    const int64_t tenth = 100 * static_cast<int64_t>(kMilli);
    const int64_t r = (n + 50 * static_cast<int64_t>(kMilli)) / tenth * tenth;
    return FormatDurationPlain(nanoseconds(r));
  }
  // Whole seconds, halves up; a rounded value beyond the range of the type
  // stays at the largest whole second below it.
  int64_t total = n / sec;
  if (n % sec >= sec / 2 && total < std::numeric_limits<int64_t>::max() / sec) ++total;
  const int64_t s = total % 60;
  const int64_t m = total / 60;
  if (m < 60) return s == 0 ? fmt::format("{}m", m) : fmt::format("{}m{}s", m, s);
  const int64_t h = m / 60;
  const int64_t mm = m % 60;
  if (mm == 0 && s == 0) return fmt::format("{}h", h);
  return fmt::format("{}h{}m{}s", h, mm, s);
}

}  // namespace velmora::base
