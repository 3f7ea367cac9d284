// `velmora system purge-jobs`: removes the records of finished background jobs
// older than a cutoff, or counts them in a dry run.
#include "commands/system/purge_jobs.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/admin_service.h"
#include "base/duration.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/families.h"
#include "commands/shared/call.h"
#include "commands/shared/call_context.h"
#include "commands/system/system_common.h"
#include "env/env.h"
#include "net/call.h"

namespace velmora::commands::system {

namespace {

using cli::Args;
using cli::Command;
using nlohmann::ordered_json;
using std::chrono::nanoseconds;

constexpr std::chrono::seconds purgeJobsRequestTimeout{15};

// Returns the length of one unit in nanoseconds, or 0 for a letter that is no unit;
// parseExtendedDuration relies on that 0 to reject it. Both m and M mean minutes, so there is no
// month unit. A week is 7 * 86400 = 604800 seconds.
int64_t unitNanos(char c) {
  switch (c) {
    case 's':
    case 'S':
      return 1'000'000'000LL;
    case 'm':
    case 'M':
      return 60LL * 1'000'000'000LL;
    case 'h':
    case 'H':
      return 3600LL * 1'000'000'000LL;
    case 'd':
    case 'D':
      return 86400LL * 1'000'000'000LL;
    case 'w':
    case 'W':
      return 7LL * 86400LL * 1'000'000'000LL;
    default:
      return 0;
  }
}

std::string durationText(nanoseconds d) { return base::FormatDurationPlain(d); }

// Computes t - d in 128 bits, because seconds times 10^9 can leave the 64-bit range for distant
// times. The result keeps its nanos between 0 and 999999999: 10 s minus 1.5 s gives a total of
// 8500000000, hence 8 seconds and 500000000 nanos.
base::Timestamp minus(base::Timestamp t, nanoseconds d) {
  __int128 total = static_cast<__int128>(t.seconds) * 1'000'000'000 + t.nanos - d.count();
  int64_t secs = static_cast<int64_t>(total / 1'000'000'000);
  int64_t rem = static_cast<int64_t>(total % 1'000'000'000);
  // Integer division rounds toward zero, so a time before the epoch leaves a negative remainder.
  // For a total of -500000000 the division gives 0 and -500000000; borrowing one second turns this
  // into -1 and +500000000.
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  return base::Timestamp{secs, static_cast<int32_t>(rem)};
}

// The result is positive when b is the later time. The difference of the nanos may be negative and
// then reduces the seconds part: from 1 s 900000000 ns to 3 s 100000000 ns is 2000000000 -
// 800000000 = 1200000000.
__int128 nanosBetween(base::Timestamp a, base::Timestamp b) {  // b - a
  return (static_cast<__int128>(b.seconds) - a.seconds) * 1'000'000'000 + (b.nanos - a.nanos);
}

}  // namespace

// Each pass of the loop takes one number and its unit off the front of the text and adds the
// product to the total. "1w12h" gives 604800 + 43200 = 648000 seconds. Units may come in any order
// and may repeat, so "1h1h" is two hours. Signs, spaces and fractions are refused: in "1.5h" the
// dot is read as an unsupported unit.
Result<nanoseconds> parseExtendedDuration(std::string_view text) {
  if (text.empty()) return Failf("duration {} must be greater than zero", base::Quote(text));
  const std::string whole(text);
  int64_t total = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    // Catches a unit without a number, as in "h" or the second term of "1dh", and also a leading
    // sign. The message quotes the rest of the text to show where parsing stopped.
    if (n == 0) {
      return Failf("invalid duration {}: expected a number at {}", base::Quote(whole),
                   base::Quote(rest));
    }
    std::string_view digits = rest.substr(0, n);
    // The digits run to the end, as in "72". This check must come before rest[n] is read below,
    // which would otherwise index past the view.
    if (n == rest.size()) {
      return Failf("invalid duration {}: missing unit after {}", base::Quote(whole), digits);
    }
    int64_t qty = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), qty);
    // The scan above let only digits through, so what can still fail here is a number that does
    // not fit in 64 bits.
    if (ec != std::errc() || ptr != digits.data() + digits.size()) {
      return Failf("invalid duration quantity {}: parsing {}: value out of range",
                   base::Quote(digits), base::Quote(digits));
    }
    // Zero is refused for each term, not just for the sum, so "1d0h" is an error although it adds
    // up to a day. With this rule a non-empty text that parses gives a positive duration.
    if (qty == 0) return Fail("duration quantities must be greater than zero");
    const char unit = rest[n];
    const int64_t per = unitNanos(unit);
    if (per == 0) {
      return Failf("unsupported duration unit {} in {} (supported units: s, m, h, d, w)",
                   base::Quote(std::string(1, unit)), base::Quote(whole));
    }
    int64_t term = 0;
    // Both the product and the running sum are checked. The 64-bit nanosecond count ends a little
    // under 106752 days, so "106751d" fits, while "106752d" is reported as too large.
    if (__builtin_mul_overflow(qty, per, &term) || __builtin_add_overflow(total, term, &total)) {
      return Failf("duration {} is too large", base::Quote(whole));
    }
    // Drops the digits and the single unit character, so every pass shortens the text and the loop
    // ends.
    rest.remove_prefix(n + 1);
  }
  return nanoseconds(total);
}

// Tries the text as a timestamp first and as a duration second. Both forms must lie at least
// minPurgeRetention before now, and both end up as an absolute cutoff. The caller supplies now, so
// the result depends on the arguments alone.
Result<OlderThan> parseOlderThanSpec(std::string_view text, base::Timestamp now) {
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return Fail("--older-than cannot be empty");
  const nanoseconds minimum = minPurgeRetention;
  if (auto t = base::ParseRFC3339(trimmed); t) {
    __int128 age = nanosBetween(*t, now);
    // A future time gets its own message. A time equal to now has age 0 and falls to the minimum
    // check below.
    if (age < 0) return Fail("--older-than timestamp must be in the past");
    // An age of exactly one hour passes; one nanosecond less does not.
    if (age < minimum.count()) {
      return Failf("--older-than must be at least {} in the past", durationText(minimum));
    }
    return OlderThan{.cutoff = *t};
  }
  // Text that is no valid timestamp ends up here, so a mistyped date is explained in terms of
  // durations: "2024-10-20" fails on "-" as an unsupported unit after 2024. The wrapping message
  // therefore names both accepted forms.
  auto d = parseExtendedDuration(trimmed);
  if (!d) {
    return WrapErr("--older-than must be RFC3339 timestamp or duration (s/m/h/d/w)", d.error());
  }
  if (*d < minimum) {
    return Failf("--older-than duration must be at least {} (received {})", durationText(minimum),
                 durationText(*d));
  }
  // With now at 2024-10-20T15:04:05Z, "72h" gives the cutoff 2024-10-17T15:04:05Z. The original
  // text is kept so that the report can show what the cutoff was resolved from.
  return OlderThan{.cutoff = minus(now, *d), .durationSpec = std::string(trimmed)};
}

// Accepts the names in any case, with or without the enum prefix, and drops duplicates. An unknown
// or blank value fails the whole list instead of being skipped, so a typing error cannot silently
// change which jobs are selected.
Result<StatusFilters> parseStatusFilters(const std::vector<std::string>& values) {
  StatusFilters out;
  // With no filter given, wire stays empty and the request carries no statuses. The three names
  // are filled in for the report only, already in alphabetical order.
  if (values.empty()) {
    out.displays = {"CANCELED", "FAILED", "SUCCEEDED"};
    out.defaults = true;
    return out;
  }
  for (const std::string& raw : values) {
    std::string_view v = base::TrimSpace(raw);
    if (v.empty()) return Fail("status values cannot be empty");
    std::string name = base::ToUpper(v);
    // The prefix is 15 characters long. The text is already in upper case, so
    // "background_job_failed" also becomes "FAILED".
    if (name.starts_with("BACKGROUND_JOB_")) name.erase(0, 15);
    // Folds the two spellings before the comparison, so that giving both counts as one status and
    // the report shows a single form.
    if (name == "CANCELLED") name = "CANCELED";
    int wire = 0;
    if (name == "SUCCEEDED") {
      wire = v1::BACKGROUND_JOB_SUCCEEDED;
    } else if (name == "FAILED") {
      wire = v1::BACKGROUND_JOB_FAILED;
    } else if (name == "CANCELED") {
      wire = v1::BACKGROUND_JOB_CANCELED;
    } else {
      return Failf("unrecognized status {} (supported: succeeded, failed, canceled)",
                   base::Quote(raw));
    }
    // The two lists grow together, so checking the wire value also keeps the display names unique.
    if (std::find(out.wire.begin(), out.wire.end(), wire) != out.wire.end()) continue;
    out.wire.push_back(wire);
    out.displays.push_back(name);
  }
  // The lists are sorted independently, by number and by name. After this, the same index in both
  // need not mean the same status.
  std::sort(out.wire.begin(), out.wire.end());
  std::sort(out.displays.begin(), out.displays.end());
  return out;
}

namespace {

// Raw flag values, checked in runSystemPurgeJobs. The limit is held in 64 bits so that a value
// beyond the 32-bit request field can be seen and refused.
struct PurgeOptions {
  std::string olderThan;
  std::vector<std::string> statuses;
  bool dryRun = false;
  int64_t limit = 0;
  std::string output;
};

// What both output formats are printed from: the settings that were in force and the counts from
// the reply.
struct purgeJobsResult {
  bool DryRun = false;
  std::string OlderThan;
  int64_t Limit = 0;
  std::vector<std::string> Statuses;
  bool DefaultStatuses = false;
  uint64_t JobsPurged = 0, AttemptsPurged = 0, ReferencesPurged = 0;
  std::string UsedDurationSpec;
};

// Expects a format that normalizeOutputFormat has accepted; whatever is not "json" is printed as
// text. A missing limit appears as 0 in JSON and as "none" in text.
void renderPurgeJobsResult(Command& cmd, const purgeJobsResult& r, const std::string& format) {
  std::ostream& out = cmd.Out();
  if (format == "json") {
    ordered_json j;
    j["dry_run"] = r.DryRun;
    j["older_than"] = r.OlderThan;
    j["limit"] = r.Limit;
    j["statuses"] = r.Statuses;
    j["default_statuses"] = r.DefaultStatuses;
    j["jobs_purged"] = r.JobsPurged;
    j["attempts_purged"] = r.AttemptsPurged;
    j["references_purged"] = r.ReferencesPurged;
    // The key is left out when the cutoff was given as a timestamp, so readers of the JSON must
    // treat it as optional.
    if (!r.UsedDurationSpec.empty()) j["resolved_from_duration"] = r.UsedDurationSpec;
    out << base::WriteJSON(j);
    return;
  }
  out << fmt::format("Mode: {}\n", r.DryRun ? "dry-run" : "committed");
  out << fmt::format("Older Than: {}\n", r.OlderThan);
  if (!r.UsedDurationSpec.empty()) out << fmt::format("Resolved From: {}\n", r.UsedDurationSpec);
  if (r.Limit < 1) {
    out << "Limit: none\n";
  } else {
    out << fmt::format("Limit: {}\n", r.Limit);
  }
  out << fmt::format("Statuses: {}{}\n", base::Join(r.Statuses, ", "),
                     r.DefaultStatuses ? " (default)" : "");
  out << fmt::format("Jobs Purged: {}\n", r.JobsPurged);
  out << fmt::format("Attempts Purged: {}\n", r.AttemptsPurged);
  out << fmt::format("References Purged: {}\n", r.ReferencesPurged);
}

// Checks the key, the format and all flag values before the request is built. Each failure returns
// at once, so no jobs are purged on the strength of partly valid input.
Status runSystemPurgeJobs(Command& cmd, const PurgeOptions& o) {
  cmd.SilenceUsage();
  VELMORA_TRY(shared::RequireAPIKey(cmd));
  // Resolved before the call: an unknown --output value must not surface after the records have
  // been removed.
  auto format = base::normalizeOutputFormat(o.output);
  if (!format) return std::unexpected(format.error());
  // The flag is not marked as required on the command, so its absence is caught here with a
  // message that shows both forms.
  if (o.olderThan.empty()) {
    return Fail(
        "--older-than is required (duration like 72h or timestamp like 2024-10-20T15:04:05Z)");
  }
  if (o.limit < 0) return Fail("limit must be greater than or equal to zero");
  // The wire field is a 32-bit integer: a larger limit is refused, not cut.
  if (o.limit > std::numeric_limits<int32_t>::max()) {
    return Failf("limit exceeds maximum allowed value of {}", std::numeric_limits<int32_t>::max());
  }
  // The clock is read once. The request and the report then use the same cutoff, down to the
  // nanosecond in the request.
  auto olderThan = parseOlderThanSpec(o.olderThan, env::Of(cmd).now());
  if (!olderThan) return std::unexpected(olderThan.error());
  auto statuses = parseStatusFilters(o.statuses);
  if (!statuses) return std::unexpected(statuses.error());

  v1::PurgeBackgroundJobsRequest req;
  req.mutable_older_than()->set_seconds(olderThan->cutoff.seconds);
  req.mutable_older_than()->set_nanos(olderThan->cutoff.nanos);
  req.set_dry_run(o.dryRun);
  for (int s : statuses->wire) req.add_statuses(static_cast<v1::BackgroundJobStatus>(s));
  // Zero means no limit and leaves the field unset. The cast cannot cut the value, since the range
  // was checked above.
  if (o.limit > 0) req.set_limit(static_cast<int32_t>(o.limit));

  auto reply = shared::Call(
      cmd,
      shared::CallSpec{.options = {.Operation = "purge background jobs", .Resource = "server"},
                       .order = shared::CallOrder::kKeyFirst,
                       .timeout = purgeJobsRequestTimeout},
      sharedAdminClient, &api::AdminServiceClient::PurgeBackgroundJobs, req);
  if (!reply) return std::unexpected(reply.error());

  purgeJobsResult r{.DryRun = o.dryRun,
                    .OlderThan = base::FormatRFC3339(olderThan->cutoff),
                    .Limit = o.limit,
                    .Statuses = statuses->displays,
                    .DefaultStatuses = statuses->defaults,
                    .UsedDurationSpec = olderThan->durationSpec};
  // Without a reply message the three counters keep their initial zeros.
  if (*reply) {
    r.JobsPurged = (*reply)->jobs_purged();
    r.AttemptsPurged = (*reply)->attempts_purged();
    r.ReferencesPurged = (*reply)->references_purged();
  }
  renderPurgeJobsResult(cmd, r, *format);
  return {};
}

}  // namespace
}  // namespace velmora::commands::system

namespace velmora::commands {

CommandPtr NewSystemPurgeJobsCommand() {
  using namespace system;
  auto cmd = std::make_unique<cli::Command>(cli::Command::Spec{
      .use = "purge-jobs",
      .short_help = commands::kSystemPurgeJobsShortHelp,
      .long_help =
          "Delete historical background job records from the Velmora server.\n"
          "\n"
          "The retention threshold must be given with --older-than, either as a duration\n"
          "(for example 72h, 7d, 1w12h) or as an RFC 3339 timestamp (for example\n"
          "2024-10-20T15:04:05Z). The server enforces a minimum retention period of one hour.",
      .example = "  # Count the jobs older than 72 hours without removing them\n"
                 "  velmora system purge-jobs --older-than 72h --dry-run\n"
                 "\n"
                 "  # Purge succeeded and failed jobs older than 7 days\n"
                 "  velmora system purge-jobs --older-than 7d --status succeeded --status failed\n"
                 "\n"
                 "  # Purge jobs finished before a point in time, as JSON\n"
                 "  velmora system purge-jobs --older-than 2024-10-20T15:04:05Z --output json",
      .args = cli::ArbitraryArgs(),
      .calls = {.services = {"AdminService"}},
  });
  // Kept by the command because the flag pointers and the callback below use the options after
  // this function has returned.
  auto& o = cmd->Keep<PurgeOptions>();
  cmd->Flags().StringVar(
      &o.olderThan, "older-than", "", "",
      "Retention cutoff as duration (e.g., 72h, 7d, 1w12h) or RFC3339 timestamp");
  cmd->Flags().StringSliceVar(&o.statuses, "status", "", {},
                              "Job statuses to purge: succeeded, failed, canceled (repeatable)");
  cmd->Flags().BoolVar(&o.dryRun, "dry-run", "", false,
                       "Report how many records would be deleted without removing them");
  cmd->Flags().Int64Var(&o.limit, "limit", "", 0,
                        "Maximum number of jobs to purge (0 for no limit)");
  cmd->Flags().StringVar(&o.output, "output", "", "text", "Output format: text or json");
  cmd->MutableSpec().run = [&o](cli::Command& c, const cli::Args&) {
    return runSystemPurgeJobs(c, o);
  };
  return cmd;
}

}  // namespace velmora::commands
