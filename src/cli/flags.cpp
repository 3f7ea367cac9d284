/*
 * Binds typed command-line values to variables the caller owns, stores the flags in a set and
 * renders their help lines. A typed registration method writes the default into the caller's
 * variable, wraps the pointer in a Value and hands it to Add, which records the default text by
 * reading the variable back. A later Set parses text and writes through the same pointer, so the
 * variable is shared state and must outlive the flag. Bad text comes back as an error in Result,
 * and the variable is written only after parsing succeeds. Help uses the recorded default or a
 * callback, not the live variable.
 */
#include "cli/flags.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

#include "base/text.h"

namespace velmora::cli {
namespace {

Error SyntaxError(std::string_view text) {
  return Error(fmt::format("parsing {}: invalid syntax", base::Quote(text)));
}
Error RangeError(std::string_view text) {
  return Error(fmt::format("parsing {}: value out of range", base::Quote(text)));
}

// Matches the listed spellings exactly, so "tRUE", "yes" and the empty string are syntax errors.
Result<bool> ParseBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue)
    if (s == t) return true;
  for (auto f : kFalse)
    if (s == f) return false;
  return std::unexpected(SyntaxError(s));
}

// Integers as Go's ParseInt with base 0: an optional sign, then decimal, or
// 0x/0o/0b prefixes, underscores not accepted.
template <typename T>
Result<T> ParseInteger(std::string_view s) {
  // Parsing consumes this copy of the view; s stays whole so that errors quote the text as typed,
  // sign and prefix included.
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  // More than two characters are needed so that a digit follows the prefix. A bare "0x" stays
  // decimal, stops at the x and ends as a syntax error.
  if (digits.size() > 2 && digits[0] == '0') {
    // Setting bit 0x20 lowers an ASCII letter, so 0X, 0O and 0B work like their lowercase forms.
    char p = static_cast<char>(digits[1] | 0x20);
    if (p == 'x') base = 16;
    if (p == 'o') base = 8;
    if (p == 'b') base = 2;
    if (base != 10) digits.remove_prefix(2);
  }
  // Catches "" and a lone sign. An unsigned type refuses a minus sign outright, so even "-0" is a
  // syntax error.
  if (digits.empty() || (std::is_unsigned_v<T> && negative)) return std::unexpected(SyntaxError(s));
  using Wide = std::conditional_t<std::is_unsigned_v<T>, unsigned long long, long long>;
  // The magnitude is parsed unsigned and without its sign, so one path serves all widths and can
  // hold the magnitude of the lowest signed value, which is one above the highest.
  unsigned long long magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec == std::errc::result_out_of_range) return std::unexpected(RangeError(s));
  // from_chars stops quietly at the first character it can't use, so "12k" would read as 12
  // without the end-pointer test.
  if (ec != std::errc() || ptr != digits.data() + digits.size())
    return std::unexpected(SyntaxError(s));
  if constexpr (std::is_unsigned_v<T>) {
    if (magnitude > std::numeric_limits<T>::max()) return std::unexpected(RangeError(s));
    return static_cast<T>(magnitude);
  } else {
    const unsigned long long max_pos =
        static_cast<unsigned long long>(std::numeric_limits<T>::max());
    if (!negative && magnitude > max_pos) return std::unexpected(RangeError(s));
    // The negative side reaches one further: for int32_t max_pos is 2147483647, so -2147483648 is
    // accepted and -2147483649 is out of range.
    if (negative && magnitude > max_pos + 1) return std::unexpected(RangeError(s));
    // The subtraction wraps in unsigned arithmetic and the cast gives the negative number: 5
    // becomes 2^64 - 5, then -5. Negating a signed value instead would overflow for the lowest
    // 64-bit integer.
    Wide v = negative ? static_cast<Wide>(0 - magnitude) : static_cast<Wide>(magnitude);
    return static_cast<T>(v);
  }
}

// Parses as double for both types, then checks the narrower range when T is float.
template <typename T>
Result<T> ParseFloating(std::string_view s) {
  // strtod needs a terminating null, which a string_view doesn't promise.
  std::string copy(s);
  // Without this test an empty string would pass as 0, because strtod would leave end at the
  // start, which is also the end.
  if (copy.empty()) return std::unexpected(SyntaxError(s));
  char* end = nullptr;
  // strtod sets errno on a range error but doesn't clear it on success, so a stale ERANGE must be
  // removed first.
  errno = 0;
  double v = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::unexpected(SyntaxError(s));
  // ERANGE is also possible on underflow. Testing for infinity rejects 1e999 but lets a tiny value
  // through as strtod rounded it.
  if (errno == ERANGE && std::isinf(v)) return std::unexpected(RangeError(s));
  if constexpr (std::is_same_v<T, float>) {
    // 1e39 fits a double but not a float, so it is rejected here. The isfinite test lets a typed
    // "inf" pass, since that is no overflow.
    if (std::isfinite(v) && std::abs(v) > std::numeric_limits<float>::max())
      return std::unexpected(RangeError(s));
  }
  return static_cast<T>(v);
}

// to_chars without a precision writes the shortest text that reads back as the same double, 0.5 as
// "0.5". That fits well within 64 bytes, so the error code is ignored.
std::string FormatFloatShort(double v) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  return std::string(buf, p);
}

// Splits one line like a comma-separated-values reader: fields separated by
// commas, a field in double quotes may hold commas and doubled quotes.
Result<std::vector<std::string>> SplitCSV(std::string_view s) {
  std::vector<std::string> out;
  // Empty text gives no fields at all, not one empty field; a list flag given "" therefore becomes
  // an empty list.
  if (s.empty()) return out;
  std::string field;
  size_t i = 0;
  while (true) {
    field.clear();
    // A quote opens a quoted field only as the field's first character. In a"b the quote is
    // ordinary text.
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        if (s[i] == '"') {
          // Two quotes in a row stand for one and keep the field open: "a""b" yields a"b. A single
          // quote closes it.
          if (i + 1 < s.size() && s[i + 1] == '"') {
            field.push_back('"');
            i += 2;
            continue;
          }
          closed = true;
          ++i;
          break;
        }
        field.push_back(s[i++]);
      }
      // After the closing quote only a comma or the end may follow, so "a"b fails, as does a quote
      // that is never closed.
      if (!closed || (i < s.size() && s[i] != ','))
        return std::unexpected(
            Error(fmt::format("parse error on {}: bare \" in field", base::Quote(s))));
    } else {
      while (i < s.size() && s[i] != ',') field.push_back(s[i++]);
    }
    out.push_back(field);
    if (i >= s.size()) break;
    ++i;  // the comma
    // A trailing comma means one more, empty field: "a," gives "a" and "".
    if (i == s.size()) {
      out.emplace_back();
      break;
    }
  }
  return out;
}

// Elements are joined without quoting, so the text is for display and can't be split back
// reliably. An empty list gives "[]", which FlagUsageParts recognises as a default to leave out.
std::string JoinList(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ",";
    out += v[i];
  }
  return out + "]";
}

// Like the other values here it borrows its pointer and never frees it. A failed Set leaves the
// variable as it was.
class BoolValue : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  Status Set(std::string_view t) override {
    auto v = ParseBool(t);
    if (!v) return std::unexpected(v.error());
    *p_ = *v;
    return {};
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  std::string Type() const override { return "bool"; }
  bool IsBool() const override { return true; }
  bool IsZero() const override { return !*p_; }

 private:
  bool* p_;
};

class StringValue : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  Status Set(std::string_view t) override {
    *p_ = std::string(t);
    return {};
  }
  std::string String() const override { return *p_; }
  std::string Type() const override { return "string"; }
  bool IsZero() const override { return p_->empty(); }

 private:
  std::string* p_;
};

// The type label is passed in because it is help text, not derived from T: Int64Var labels its
// value "int".
template <typename T>
class IntegerValue : public Value {
 public:
  IntegerValue(T* p, std::string type) : p_(p), type_(std::move(type)) {}
  Status Set(std::string_view t) override {
    auto v = ParseInteger<T>(t);
    if (!v) return std::unexpected(v.error());
    *p_ = *v;
    return {};
  }
  std::string String() const override { return std::to_string(*p_); }
  std::string Type() const override { return type_; }
  bool IsZero() const override { return *p_ == 0; }

 private:
  T* p_;
  std::string type_;
};

template <typename T>
class FloatValue : public Value {
 public:
  FloatValue(T* p, std::string type) : p_(p), type_(std::move(type)) {}
  Status Set(std::string_view t) override {
    auto v = ParseFloating<T>(t);
    if (!v) return std::unexpected(v.error());
    *p_ = *v;
    return {};
  }
  std::string String() const override { return FormatFloatShort(static_cast<double>(*p_)); }
  std::string Type() const override { return type_; }
  bool IsZero() const override { return *p_ == 0; }

 private:
  T* p_;
  std::string type_;
};

// Declared early because DurationValue::String calls it before its definition below.
std::string FormatGoDurationShort(std::chrono::nanoseconds d);

class DurationValue : public Value {
 public:
  explicit DurationValue(std::chrono::nanoseconds* p) : p_(p) {}
  Status Set(std::string_view t) override {
    auto v = ParseGoDuration(t);
    if (!v) return std::unexpected(v.error());
    *p_ = *v;
    return {};
  }
  std::string String() const override { return FormatGoDurationShort(*p_); }
  std::string Type() const override { return "duration"; }
  bool IsZero() const override { return p_->count() == 0; }

 private:
  std::chrono::nanoseconds* p_;
};

// Serves both list kinds: split_ decides whether one occurrence may yield several elements or
// exactly one.
class StringSliceValue : public Value {
 public:
  StringSliceValue(std::vector<std::string>* p, bool split) : p_(p), split_(split) {}
  Status Set(std::string_view t) override {
    std::vector<std::string> items;
    if (split_) {
      auto v = SplitCSV(t);
      if (!v) return std::unexpected(v.error());
      items = std::move(*v);
    } else {
      items.emplace_back(t);
    }
    // The first successful Set drops the default and later ones append. With default [x], the
    // occurrences "a,b" and "c" leave [a,b,c] in split mode. A parse error returns earlier, so it
    // neither changes the list nor uses up this first replacement.
    if (!changed_) {
      *p_ = std::move(items);
      changed_ = true;
    } else {
      p_->insert(p_->end(), items.begin(), items.end());
    }
    return {};
  }
  std::string String() const override { return JoinList(*p_); }
  std::string Type() const override { return split_ ? "strings" : "stringArray"; }
  bool IsZero() const override { return p_->empty(); }

 private:
  std::vector<std::string>* p_;
  bool split_;
  bool changed_ = false;
};

// Go's Duration.String, enough for defaults shown in help.
std::string FormatGoDurationShort(std::chrono::nanoseconds d) {
  long long ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating in unsigned arithmetic stays defined for the lowest count, whose magnitude doesn't
  // fit a signed long long.
  unsigned long long u =
      ns < 0 ? 0ULL - static_cast<unsigned long long>(ns) : static_cast<unsigned long long>(ns);
  auto frac = [](unsigned long long v, unsigned long long unit) {
    std::string s = std::to_string(v / unit);
    unsigned long long rem = v % unit;
    if (rem) {
      // Adding the unit keeps the remainder's leading zeros: for 1050 with unit 1000, 1000 + 50 is
      // "1050", substr gives "050", trimming gives "05", and the result is "1.05".
      std::string digits = std::to_string(unit + rem).substr(1);
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      s += "." + digits;
    }
    return s;
  };
  if (u < 1000ULL) return sign + std::to_string(u) + "ns";
  if (u < 1000000ULL) return sign + frac(u, 1000ULL) + "µs";
  if (u < 1000000000ULL) return sign + frac(u, 1000000ULL) + "ms";
  unsigned long long secs_total = u / 1000000000ULL;
  unsigned long long h = secs_total / 3600, m = (secs_total / 60) % 60;
  unsigned long long sub = u % 60000000000ULL;  // seconds within the minute, in ns
  std::string out = sign;
  if (h) out += std::to_string(h) + "h";
  // Minutes appear whenever hours do, even as zero, and seconds always follow: 3600 s prints
  // "1h0m0s" and 90 s prints "1m30s".
  if (h || m) out += std::to_string(m) + "m";
  out += frac(sub, 1000000000ULL) + "s";
  return out;
}

}  // namespace

// Sums number-and-unit pairs as a magnitude in nanoseconds and applies the sign at the end.
// "1h30m" adds 3600e9 and 30 * 60e9, giving 5400e9.
Result<std::chrono::nanoseconds> ParseGoDuration(std::string_view text) {
  std::string_view s = text;
  auto invalid = [&] {
    return std::unexpected(Error(fmt::format("time: invalid duration {}", base::Quote(text))));
  };
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one value accepted without a unit, with or without a sign.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    // Can happen only on the first pass, as with "h": the unit scan below stops just before a
    // digit or dot, so later passes start on a number.
    if (i == 0) return invalid();
    std::string number(s.substr(0, i));
    // ".5" and "5." are accepted, but a lone dot or a second dot is not.
    if (number == "." || std::count(number.begin(), number.end(), '.') > 1) return invalid();
    s.remove_prefix(i);
    size_t j = 0;
    while (j < s.size() && !((s[j] >= '0' && s[j] <= '9') || s[j] == '.')) ++j;
    // The unit is everything up to the next digit or dot, so "1h-30m" reports the unknown unit
    // "h-"; a sign is allowed only at the front. It is empty only when the text ends after a
    // number.
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    long double scale;
    // Microseconds have three spellings, because the micro sign and the Greek letter mu are
    // different characters that look alike.
    if (unit == "ns")
      scale = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs")
      scale = 1e3;
    else if (unit == "ms")
      scale = 1e6;
    else if (unit == "s")
      scale = 1e9;
    else if (unit == "m")
      scale = 60e9;
    else if (unit == "h")
      scale = 3600e9;
    else if (unit.empty())
      return std::unexpected(
          Error(fmt::format("time: missing unit in duration {}", base::Quote(text))));
    else
      return std::unexpected(Error(fmt::format("time: unknown unit {} in duration {}",
                                               base::Quote(unit), base::Quote(text))));
    total += std::strtold(number.c_str(), nullptr) * scale;
  }
  if (total > static_cast<long double>(std::numeric_limits<long long>::max())) return invalid();
  // Adding a half before truncation rounds to the nearest nanosecond, so "1.5ns" becomes 2. The
  // sign comes after, so negative values round by magnitude too.
  long long ns = static_cast<long long>(total + 0.5L);
  return std::chrono::nanoseconds(negative ? -ns : ns);
}

// Takes ownership of the value. Replacing a flag of the same name destroys the old Flag, so
// references and pointers to it become invalid.
Flag& FlagSet::Add(std::string name, std::string shorthand, std::string usage,
                   std::unique_ptr<Value> value) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->shorthand = std::move(shorthand);
  f->usage = std::move(usage);
  // Must come before the move below, and after the caller has stored the default in the bound
  // variable, since String reads that variable.
  f->defValue = value->String();
  f->value = std::move(value);
  // A later definition of the same name replaces the earlier one.
  std::erase_if(flags_, [&](const auto& existing) { return existing->name == f->name; });
  // Each Flag lives in its own heap block, so references handed out earlier survive growth of the
  // vector.
  flags_.push_back(std::move(f));
  return *flags_.back();
}

// The default is stored before Add runs, because Add takes its help text from the variable. The
// other typed methods below keep the same order.
Flag& FlagSet::BoolVar(bool* p, std::string name, std::string sh, bool def, std::string usage) {
  *p = def;
  return Add(std::move(name), std::move(sh), std::move(usage), std::make_unique<BoolValue>(p));
}
Flag& FlagSet::StringVar(std::string* p, std::string name, std::string sh, std::string def,
                         std::string usage) {
  *p = std::move(def);
  return Add(std::move(name), std::move(sh), std::move(usage), std::make_unique<StringValue>(p));
}
Flag& FlagSet::IntVar(int* p, std::string name, std::string sh, int def, std::string usage) {
  *p = def;
  return Add(std::move(name), std::move(sh), std::move(usage),
             std::make_unique<IntegerValue<int>>(p, "int"));
}
Flag& FlagSet::Int32Var(int32_t* p, std::string name, std::string sh, int32_t def,
                        std::string usage) {
  *p = def;
  return Add(std::move(name), std::move(sh), std::move(usage),
             std::make_unique<IntegerValue<int32_t>>(p, "int32"));
}
Flag& FlagSet::Int64Var(int64_t* p, std::string name, std::string sh, int64_t def,
                        std::string usage) {
  *p = def;
  return Add(std::move(name), std::move(sh), std::move(usage),
             std::make_unique<IntegerValue<int64_t>>(p, "int"));
}
Flag& FlagSet::Uint32Var(uint32_t* p, std::string name, std::string sh, uint32_t def,
                         std::string usage) {
  *p = def;
  return Add(std::move(name), std::move(sh), std::move(usage),
             std::make_unique<IntegerValue<uint32_t>>(p, "uint32"));
}
Flag& FlagSet::Float64Var(double* p, std::string name, std::string sh, double def,
                          std::string usage) {
  *p = def;
  return Add(std::move(name), std::move(sh), std::move(usage),
             std::make_unique<FloatValue<double>>(p, "float"));
}
Flag& FlagSet::Float32Var(float* p, std::string name, std::string sh, float def,
                          std::string usage) {
  *p = def;
  return Add(std::move(name), std::move(sh), std::move(usage),
             std::make_unique<FloatValue<float>>(p, "float32"));
}
Flag& FlagSet::DurationVar(std::chrono::nanoseconds* p, std::string name, std::string sh,
                           std::chrono::nanoseconds def, std::string usage) {
  *p = def;
  return Add(std::move(name), std::move(sh), std::move(usage), std::make_unique<DurationValue>(p));
}
Flag& FlagSet::StringSliceVar(std::vector<std::string>* p, std::string name, std::string sh,
                              std::vector<std::string> def, std::string usage) {
  *p = std::move(def);
  return Add(std::move(name), std::move(sh), std::move(usage),
             std::make_unique<StringSliceValue>(p, true));
}
Flag& FlagSet::StringArrayVar(std::vector<std::string>* p, std::string name, std::string sh,
                              std::vector<std::string> def, std::string usage) {
  *p = std::move(def);
  return Add(std::move(name), std::move(sh), std::move(usage),
             std::make_unique<StringSliceValue>(p, false));
}
Flag* FlagSet::Lookup(std::string_view name) {
  for (auto& f : flags_)
    if (f->name == name) return f.get();
  return nullptr;
}
const Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_)
    if (f->name == name) return f.get();
  return nullptr;
}
Flag* FlagSet::LookupShorthand(std::string_view letter) {
  // Flags without a shorthand hold an empty string, so an empty letter would otherwise match the
  // first of them.
  if (letter.empty()) return nullptr;
  for (auto& f : flags_)
    if (f->shorthand == letter) return f.get();
  return nullptr;
}
// An unknown name gives false, the same answer as a known flag that was not given.
bool FlagSet::Changed(std::string_view name) const {
  const Flag* f = Lookup(name);
  return f != nullptr && f->changed;
}

// Returns borrowed pointers in byte order of the names. Add keeps names unique, so there are no
// ties.
std::vector<Flag*> FlagSet::Sorted() const {
  std::vector<Flag*> out;
  for (const auto& f : flags_) out.push_back(f.get());
  std::sort(out.begin(), out.end(), [](Flag* a, Flag* b) { return a->name < b->name; });
  return out;
}

std::pair<std::string, std::string> FlagUsageParts(const Flag& f) {
  // Six spaces stand in for "  -x, ", so long names line up whether or not a flag has a letter.
  std::string left =
      f.shorthand.empty() ? "      --" + f.name : "  -" + f.shorthand + ", --" + f.name;
  // A name in back quotes inside the usage names the value ("--file `path`").
  std::string usage = f.usage;
  std::string type_name = f.value->Type();
  auto open = usage.find('`');
  if (open != std::string::npos) {
    auto close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      // For "write to `path`" the value name becomes "path" and the usage "write to path". Without
      // a back quote the type name is used, except that a bool shows none.
      type_name = usage.substr(open + 1, close - open - 1);
      usage = usage.substr(0, open) + type_name + usage.substr(close + 1);
    }
  } else if (type_name == "bool") {
    type_name.clear();
  }
  if (!type_name.empty()) left += " " + type_name;
  std::string right = usage;
  const std::string def = f.helpDefault ? f.helpDefault() : f.defValue;
  // Strings are handled first, so a string default of "0" or "false" is still shown, in quotes.
  // For other types such text counts as a zero value and is left out.
  if (f.value->Type() == "string") {
    if (!def.empty()) right += " (default \"" + def + "\")";
  } else if (!def.empty() && def != "false" && def != "0" && def != "[]" && def != "0s") {
    right += " (default " + def + ")";
  }
  return {left, right};
}

// Works in two passes, since the column width is known only after the longest left part has been
// seen.
std::string RenderFlagUsages(const std::vector<Flag*>& flags) {
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (Flag* f : flags) {
    // Skipped before measuring, so an unseen long name can't widen the column.
    if (f->hidden || !f->deprecated.empty()) continue;
    auto parts = FlagUsageParts(*f);
    width = std::max(width, parts.first.size());
    lines.push_back(std::move(parts));
  }
  std::string out;
  const std::string indent(width + 3, ' ');
  for (auto& [left, right] : lines) {
    out += left + std::string(width - left.size() + 3, ' ');
    // Continuation lines of a multi-line usage align under the text column.
    for (size_t i = 0; i < right.size(); ++i) {
      out.push_back(right[i]);
      // A newline that ends the text gets no indent, which would otherwise leave trailing spaces.
      if (right[i] == '\n' && i + 1 < right.size()) out += indent;
    }
    out += "\n";
  }
  return out;
}

FlagCompletionFunc CompleteValues(std::vector<std::string> values) {
  // The closure owns the list, so it can outlive the caller. Matching is case-sensitive and keeps
  // the list's order; an empty word matches all values.
  return [values = std::move(values)](std::string_view typed) {
    FlagCompletion out;
    for (const auto& v : values) {
      if (std::string_view(v).starts_with(typed)) out.values.push_back(v);
    }
    return out;
  };
}

}  // namespace velmora::cli
