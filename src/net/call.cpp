/*
 * Repeats a call while the server limits its rate, and turns its final failure into one sentence
 * for the user. Each attempt shares one call-info record with the loop in invoke, which reads the
 * server's wait from it, given as seconds or as an HTTP date. The three date parsers drive a
 * Reader over the text and hand the fields to civil, which checks their ranges and counts the
 * seconds. A failure that is not retried passes through buildError; FormatError leads there too,
 * for errors that arise outside the loop.
 */
#include "net/call.h"

#include <algorithm>
#include <array>
#include <iostream>
#include <limits>
#include <memory>

#include "base/duration.h"
#include "base/interrupt.h"
#include "base/text.h"
#include "net/context.h"
#include "net/rpc_client.h"

namespace velmora::net {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

// About 292 years. parseSeconds and until return it where the multiplication to nanoseconds would
// overflow.
constexpr nanoseconds kMaxWait = nanoseconds::max();

// ---- HTTP dates ---------------------------------------------------------------------

constexpr std::array<std::string_view, 7> kDaysShort = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kDaysLong = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
// The position is the value: parsers add 1 to the index, so "Nov" at index 10 becomes month 11.
// Reordering the table would shift dates silently.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads a date text piece by piece; any mismatch sets failed.
struct Reader {
  // The part not yet read. A parser accepts a text only if this is empty at the end.
  std::string_view s;
  // Once set it stays set and later steps consume nothing, so a parser can run straight through
  // its fields and check a single time at the end.
  bool failed = false;

  // A literal; a blank in it matches a run of blanks (at least one).
  void lit(std::string_view want) {
    while (!failed && !want.empty()) {
      if (want[0] == ' ') {
        if (s.empty() || s[0] != ' ') {
          failed = true;
          return;
        }
        while (!want.empty() && want[0] == ' ') want.remove_prefix(1);
        while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
        // Both runs are consumed whole, so the one blank before the day also matches the two in
        // "Nov  6".
        continue;
      }
      if (s.empty() || s[0] != want[0]) {
        failed = true;
        return;
      }
      s.remove_prefix(1);
      want.remove_prefix(1);
    }
  }

  // A name from the table, letter case ignored; returns its index.
  template <size_t N>
  int name(const std::array<std::string_view, N>& table) {
    if (failed) return -1;
    for (size_t i = 0; i < N; ++i) {
      // The first entry that starts the rest wins. That is unambiguous because no name in a table
      // is the beginning of another in the same table.
      if (s.size() >= table[i].size() && base::EqualFold(s.substr(0, table[i].size()), table[i])) {
        s.remove_prefix(table[i].size());
        return static_cast<int>(i);
      }
    }
    failed = true;
    return -1;
  }

  // Between min and max digits.
  int num(int min, int max) {
    if (failed) return 0;
    int n = 0, v = 0;
    // Stops at max even when more digits follow: num(2, 2) on "123" gives 12 and leaves "3" for
    // the next literal to refuse. Callers ask for four digits at most, so v cannot overflow.
    while (n < max && n < static_cast<int>(s.size()) && s[n] >= '0' && s[n] <= '9') {
      v = v * 10 + (s[n] - '0');
      ++n;
    }
    if (n < min) {
      failed = true;
      return 0;
    }
    s.remove_prefix(n);
    return v;
  }

  // A time of day, "15:04:05" (the hour may have one digit).
  struct TimeOfDay {
    int hour = 0, min = 0, sec = 0;
  };
  // Reads digits only; a value such as 25:61:00 gets through here and is refused by civil.
  TimeOfDay timeOfDay() {
    TimeOfDay c;
    c.hour = num(1, 2);
    lit(":");
    c.min = num(2, 2);
    lit(":");
    c.sec = num(2, 2);
    return c;
  }

  // A zone abbreviation: three to five capitals (four or five ending in T).
  void zone() {
    if (failed) return;
    size_t n = 0;
    while (n < 6 && n < s.size() && s[n] >= 'A' && s[n] <= 'Z') ++n;
    // The count goes up to six so that a longer run of capitals is refused instead of being cut to
    // five. Only the shape is checked; no offset is derived from the name.
    bool ok =
        n == 3 || (n == 4 && (s[3] == 'T' || s.substr(0, 4) == "WITA")) || (n == 5 && s[4] == 'T');
    if (!ok) {
      failed = true;
      return;
    }
    s.remove_prefix(n);
  }
};

// Days from 1970-01-01 in the Gregorian calendar, counted in years that begin in March so that a
// leap day comes last. For 1994-11-06, era is 4, yoe 394, doy 250 and doe 144155, which gives
// 584388 + 144155 - 719468 = 9075.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February belong to the March-based year before.
  y -= m <= 2;
  // Division truncates towards zero, so a negative year is shifted first to round down: January of
  // year 0 becomes y = -1, era -1, yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The fraction gives the days before the month with March as 0: April gives 155 / 5 = 31, May
  // 308 / 5 = 61. The unsigned addition of -3 wraps round to the right value.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years hold 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The month must be 1 to 12, since it indexes the table.
int daysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

std::optional<int64_t> civil(int year, int month, int day, int hour, int min, int sec) {
  // The month is tested before daysIn uses it. A failed name lookup yields month 0, which would be
  // refused here as well.
  if (month < 1 || month > 12 || day < 1 || day > daysIn(month, year)) return std::nullopt;
  if (hour > 23 || min > 59 || sec > 59) return std::nullopt;
  // Day 9075 at 08:49:37 gives 784080000 + 31777 = 784111777.
  return daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
         hour * 3600 + min * 60 + sec;
}

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::optional<int64_t> parseIMF(std::string_view text) {
  Reader r{text};
  // The day name must be a valid one but is not compared with the date.
  r.name(kDaysShort);
  r.lit(", ");
  int day = r.num(2, 2);
  r.lit(" ");
  int month = r.name(kMonths) + 1;
  r.lit(" ");
  int year = r.num(4, 4);
  r.lit(" ");
  auto t = r.timeOfDay();
  r.lit(" GMT");
  if (r.failed || !r.s.empty()) return std::nullopt;
  return civil(year, month, day, t.hour, t.min, t.sec);
}

// "Monday, 02-Jan-06 15:04:05 MST"
std::optional<int64_t> parseRFC850(std::string_view text) {
  Reader r{text};
  r.name(kDaysLong);
  r.lit(", ");
  int day = r.num(2, 2);
  r.lit("-");
  int month = r.name(kMonths) + 1;
  r.lit("-");
  int yy = r.num(2, 2);
  r.lit(" ");
  auto t = r.timeOfDay();
  r.lit(" ");
  r.zone();
  if (r.failed || !r.s.empty()) return std::nullopt;
  // Two digits cover 1969 to 2068: 94 means 1994, 69 means 1969 and 06 means 2006.
  int year = yy >= 69 ? 1900 + yy : 2000 + yy;
  return civil(year, month, day, t.hour, t.min, t.sec);
}

// "Mon Jan _2 15:04:05 2006"
std::optional<int64_t> parseANSIC(std::string_view text) {
  Reader r{text};
  r.name(kDaysShort);
  r.lit(" ");
  int month = r.name(kMonths) + 1;
  r.lit(" ");
  int day = r.num(1, 2);
  r.lit(" ");
  auto t = r.timeOfDay();
  r.lit(" ");
  int year = r.num(4, 4);
  if (r.failed || !r.s.empty()) return std::nullopt;
  return civil(year, month, day, t.hour, t.min, t.sec);
}

// A decimal integer with an optional sign, as whole seconds.
std::optional<nanoseconds> parseSeconds(std::string_view v) {
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  // An empty text, a lone sign or "1.5" is no number, which lets extractRetryAfter go on to try a
  // date.
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Comes after the digit check, so "-5" gives 0 while "-x" is still refused.
  if (neg) return nanoseconds(0);
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  int64_t secs = 0;
  for (char c : v) {
    secs = secs * 10 + (c - '0');
    // Checked after each digit: secs is at most 9223372036 before the next one, so the
    // multiplication by ten cannot overflow however long the text is.
    if (secs > kMaxSeconds) return kMaxWait;
  }
  return nanoseconds(secs * 1'000'000'000);
}

// The time from now until the instant (Unix seconds), at least 0; a wait too
// long for the duration type is clamped to its largest value.
nanoseconds until(int64_t unixSeconds, system_clock::time_point now) {
  auto sinceEpoch = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
  int64_t nowSec = sinceEpoch / 1'000'000'000;
  int64_t nowFrac = sinceEpoch % 1'000'000'000;
  // Before the epoch the remainder is negative; borrowing a second keeps the fraction within 0 to
  // 999999999. Half a second before it becomes second -1 plus 500000000.
  if (nowFrac < 0) {
    nowFrac += 1'000'000'000;
    --nowSec;
  }
  int64_t diff = unixSeconds - nowSec;
  if (diff <= 0) return nanoseconds(0);
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (diff >= kMaxSeconds) return kMaxWait;
  // With the instant at 100 and now at 98.25, diff is 2 and the result 2 s - 0.25 s = 1.75 s. A
  // diff of at least 1 always leaves more than 0.
  return nanoseconds(diff * 1'000'000'000 - nowFrac);
}

// ---- wording ----------------------------------------------------------------------

std::string withDetail(std::string_view base, const std::string& msg) {
  return msg.empty() ? std::string(base) : fmt::format("{}: {}", base, msg);
}

}  // namespace

// The order does not matter: "Sun,", "Sunday," and "Sun " begin the three forms, so no text fits
// two of them.
std::optional<int64_t> ParseHTTPDate(std::string_view text) {
  if (auto t = parseIMF(text)) return t;
  if (auto t = parseRFC850(text)) return t;
  return parseANSIC(text);
}

std::optional<nanoseconds> extractRetryAfter(const CallInfo* info, system_clock::time_point now) {
  if (info == nullptr) return std::nullopt;
  std::string value(base::TrimSpace(info->responseHeaders.Get("Retry-After")));
  // The trailer counts only when the header is absent or blank; a header that cannot be read gives
  // no wait, whatever the trailer says.
  if (value.empty())
    value = std::string(base::TrimSpace(info->responseTrailers.Get("Retry-After")));
  if (value.empty()) return std::nullopt;
  if (auto secs = parseSeconds(value)) return secs;
  if (auto t = ParseHTTPDate(value)) return until(*t, now);
  return std::nullopt;
}

std::optional<nanoseconds> extractRetryAfter(const CallInfo* info) {
  return extractRetryAfter(info, system_clock::now());
}

std::string defaultMessage(const Error& callErr, const CallInfo* info, const Options& opts) {
  const RPCStatus* st = CallStatusOf(callErr);
  // An error without a call status is worded as CodeUnknown with its own message.
  int code = st != nullptr ? st->code : CodeUnknown;
  // The server's text stays on the one error line.
  std::string msg =
      base::EscapeControls(base::TrimSpace(st != nullptr ? st->message : callErr.message()));
  const std::string& res = opts.Resource;
  const std::string& id = opts.ResourceID;
  switch (code) {
    case CodeInvalidArgument:
      return withDetail("invalid request", msg);
    case CodeDeadlineExceeded:
      return withDetail("request timed out", msg);
    case CodeNotFound:
      // A known resource takes the place of the server's text here and for denied permission; for
      // CodeAlreadyExists the server's text goes first.
      if (!res.empty() && !id.empty()) return fmt::format("{} not found: {}", res, id);
      if (!res.empty()) return fmt::format("{} not found", res);
      return withDetail("resource not found", msg);
    case CodeAlreadyExists:
      if (!msg.empty()) return fmt::format("resource already exists: {}", msg);
      if (!res.empty()) return fmt::format("{} already exists", res);
      return "resource already exists";
    case CodePermissionDenied:
      if (!res.empty() && !id.empty()) {
        return fmt::format("you don't have permission to access {} {}", res, id);
      }
      if (!res.empty()) return fmt::format("you don't have permission to access {}", res);
      return withDetail("permission denied", msg);
    case CodeResourceExhausted:
      // A wait of 0, from a negative number or a past date, falls back to the server's text.
      if (auto wait = extractRetryAfter(info); wait && wait->count() > 0) {
        return fmt::format("rate limit exceeded; retry after {}", base::formatDuration(*wait));
      }
      return withDetail("rate limit exceeded", msg);
    case CodeUnavailable:
      return msg.empty() ? "service temporarily unavailable"
                         : fmt::format("service unavailable: {}", msg);
    case CodeUnauthenticated:
      return msg.empty() ? "authentication failed: provide a valid API key"
                         : fmt::format("authentication failed: {}", msg);
    default:
      return msg.empty() ? CodeName(code) : msg;
  }
}

bool IsInterruption(const Error& err) {
  // Without the signal a cancellation is an ordinary failure, so the chain is not searched.
  if (!base::Interrupted()) return false;
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == ErrorKind::kCanceled || e->Is(ErrCanceled)) return true;
    if (const RPCStatus* st = CallStatusOf(*e); st != nullptr && st->code == CodeCanceled) {
      return true;
    }
  }
  return false;
}

namespace {

// The first match decides: interruption, an error without a status, the command's own text, then
// the default text.
Error wordError(const Error& err, const CallInfo* info, const Options& opts) {
  // A call or stream the signal broke off reads the same everywhere.
  if (IsInterruption(err)) {
    std::string what = opts.Operation.empty() ? "request" : "failed to " + opts.Operation;
    return Error::WithCause(base::InterruptedError(what).message(), err)
        .set_kind(ErrorKind::kCanceled);
  }
  const RPCStatus* st = CallStatusOf(err);
  if (st == nullptr) {
    if (!opts.Operation.empty()) return Error::Wrap("failed to " + opts.Operation, err);
    return Error::Wrap("request failed", err);
  }
  // An entry holding an empty function falls through to the default text; calling it would throw.
  if (auto it = opts.Messages.find(st->code); it != opts.Messages.end() && it->second) {
    // The command's text stands alone, without the "failed to" prefix.
    return Error::WithCause(it->second(*st), err);
  }
  std::string text = defaultMessage(err, info, opts);
  if (!opts.Operation.empty()) text = fmt::format("failed to {}: {}", opts.Operation, text);
  return Error::WithCause(std::move(text), err);
}

}  // namespace

Error buildError(const Error& err, const CallInfo* info, const Options& opts) {
  Error worded = wordError(err, info, opts);
  if (opts.NoMessage) {
    const RPCStatus* st = CallStatusOf(worded);
    // A message of blanks alone counts as none.
    if (st != nullptr && base::TrimSpace(st->message).empty()) {
      return Error::Wrap(opts.NoMessage(st->code), std::move(worded));
    }
  }
  return worded;
}

Error FormatError(const Context& ctx, const Error& err, const Options& opts) {
  return buildError(err, ctx.Info(), opts);
}

Status FormatError(const Context& ctx, const Status& st, const Options& opts) {
  if (st) return st;
  return Fail(FormatError(ctx, st.error(), opts));
}

namespace internal {

Status invoke(const Context& ctx, const std::function<Status(const Context&)>& attempt,
              const Options& opts) {
  // The attempt and the loop need a common record, or extractRetryAfter would have no reply
  // metadata to read; one is made when the caller's context has none.
  Context callCtx = ctx.Info() != nullptr ? ctx : ctx.WithCallInfo(std::make_shared<CallInfo>());
  const int maxRetries = std::max(0, opts.MaxRateLimitRetries);
  auto interrupted = [&opts] {
    return Fail(base::InterruptedError(opts.Operation.empty() ? std::string("request")
                                                              : "failed to " + opts.Operation));
  };
  // tries counts the waits, not the attempts: with a limit of 2 the call runs at most three times,
  // and with 0 once.
  for (int tries = 0;;) {
    Status st = attempt(callCtx);
    if (st) return st;
    // A call the signal broke off says so, as a wait it broke off does.
    if (base::Interrupted() && callCtx.Done() && !callCtx.Err().error().Is(ErrDeadlineExceeded)) {
      return interrupted();
    }
    const Error& err = st.error();
    // rateLimitWait
    bool rateLimited = CallStatusOf(err) != nullptr && CodeOf(err) == CodeResourceExhausted;
    if (!rateLimited || tries >= maxRetries) return Fail(buildError(err, callCtx.Info(), opts));
    // Used when the server names no wait or one of 0, so that a retry never follows at once.
    nanoseconds wait = std::chrono::seconds(1);
    if (auto server = extractRetryAfter(callCtx.Info()); server && server->count() > 0) {
      wait = *server;
    }
    // Raised before the notice, so the first wait is reported as attempt 1.
    ++tries;
    // notifyRateLimit
    if (opts.OnRateLimit) {
      opts.OnRateLimit(wait, tries);
    } else {
      std::ostream& notices = opts.Notices != nullptr ? *opts.Notices : std::cerr;
      notices << fmt::format("Rate limited; retrying in {}...\n", base::formatDuration(wait));
      // The notice has to appear before the sleep, not after it.
      notices.flush();
    }
    // sleepContext
    if (auto slept = callCtx.Sleep(wait); !slept) {
      // A wait cut short by the signal reads like a call cut short by it; other reasons are
      // returned as Sleep gave them, without the wording of buildError.
      if (base::Interrupted()) return interrupted();
      return slept;
    }
  }
}

}  // namespace internal

}  // namespace velmora::net
