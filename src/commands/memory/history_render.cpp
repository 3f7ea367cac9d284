/*
 * Builds the text in two stages: the formatters gather the `key=value` parts a message holds and
 * join them into lines, and the renderers lay finished lines out as an indented block.
 * processingHistoryComponents runs both formatters and returns their results without a layout, so
 * that a caller can indent them its own way. Fields that are absent or empty leave no part behind
 * instead of raising an error, and no state is kept between calls.
 */
#include "commands/memory/history_render.h"

#include <ostream>

#include <fmt/format.h>

#include "api/registry.h"
#include "base/format.h"
#include "base/text.h"
#include "velmora/v1/background_job.pb.h"

namespace velmora::commands::memory {
namespace {

constexpr int kFreeTextMax = 80;
constexpr std::string_view kStagePrefix = "DOCUMENT_PROCESSING_STAGE_";

// A free text as printed: cut unless noTrunc, then quoted.
std::string FreeText(std::string_view text, bool noTrunc) {
  // The cut comes before the quoting, so the limit counts the text itself and the closing quote
  // cannot be cut away.
  return base::Quote(base::truncateMaybe(text, kFreeTextMax, noTrunc));
}

std::string StatusName(int status) {
  return api::String(static_cast<v1::BackgroundJobStatus>(status));
}

// The stage without its common prefix; empty for no stage, zero or an
// unknown number.
std::string StageName(bool present, int stage) {
  // Zero is handled like an absent stage. The validity check keeps a number this build has no name
  // for from printing as a bare "failure_stage=".
  if (!present || stage == 0 || !v1::DocumentProcessingStage_IsValid(stage)) return "";
  std::string_view name =
      v1::DocumentProcessingStage_Name(static_cast<v1::DocumentProcessingStage>(stage));
  // Generated enum names sit in static storage, so the view stays good until the copy below. A
  // name without the prefix is kept whole.
  if (name.starts_with(kStagePrefix)) name.remove_prefix(kStagePrefix.size());
  return std::string(name);
}

std::string Time(const google::protobuf::Timestamp& t) { return base::formatTimestamp(&t); }

}  // namespace

std::string formatJobSummary(const v1::BackgroundJobSummary* job, bool noTrunc) {
  if (job == nullptr) return "";
  std::vector<std::string> parts;
  // The id, status and attempts parts are printed even when zero; the other parts depend on their
  // field being filled.
  parts.push_back(fmt::format("id={}", job->job_id()));
  if (!job->job_type().empty()) parts.push_back("type=" + job->job_type());
  parts.push_back("status=" + StatusName(job->status()));
  parts.push_back(fmt::format("attempts={}/{}", job->attempts(), job->max_attempts()));
  if (job->has_run_at()) parts.push_back("run_at=" + Time(job->run_at()));
  if (job->has_lease_until()) parts.push_back("lease_until=" + Time(job->lease_until()));
  // Presence alone is not enough: a field set to the empty text would print a key with no value.
  if (job->has_locked_by() && !job->locked_by().empty()) {
    parts.push_back("locked_by=" + job->locked_by());
  }
  if (std::string stage = StageName(job->has_failure_stage(), job->failure_stage());
      !stage.empty()) {
    parts.push_back("failure_stage=" + stage);
  }
  if (job->has_last_error() && !job->last_error().empty()) {
    parts.push_back("last_error=" + FreeText(job->last_error(), noTrunc));
  }
  if (job->has_updated_at()) parts.push_back("updated_at=" + Time(job->updated_at()));
  return base::Join(parts, " ");
}

std::vector<std::string> formatJobAttempts(
    const google::protobuf::RepeatedPtrField<v1::BackgroundJobAttempt>& attempts, bool noTrunc) {
  std::vector<std::string> lines;
  lines.reserve(static_cast<size_t>(attempts.size()));
  for (const v1::BackgroundJobAttempt& a : attempts) {
    std::vector<std::string> parts;
    parts.push_back(fmt::format("id={}", a.attempt_id()));
    if (a.has_started_at()) parts.push_back("started=" + Time(a.started_at()));
    if (a.has_finished_at()) parts.push_back("finished=" + Time(a.finished_at()));
    // An unset result prints nothing, which keeps "not known" apart from "ok=false".
    if (a.has_ok()) parts.push_back(a.ok() ? "ok=true" : "ok=false");
    if (a.has_worker_id() && !a.worker_id().empty()) parts.push_back("worker=" + a.worker_id());
    if (a.has_status_message() && !a.status_message().empty()) {
      parts.push_back("status=" + FreeText(a.status_message(), noTrunc));
    }
    const bool hasUnit = a.has_progress_unit() && !a.progress_unit().empty();
    // A count of zero still shows when a total or a unit is given: current 0, total 10 and unit
    // "pages" make "progress=0/10 pages". With none of the three, the update time is left out too.
    if (a.progress_current() != 0 || a.has_progress_total() || hasUnit) {
      std::string progress = std::to_string(a.progress_current());
      if (a.has_progress_total()) progress += "/" + std::to_string(a.progress_total());
      if (hasUnit) progress += " " + a.progress_unit();
      parts.push_back("progress=" + progress);
      if (a.has_progress_updated_at()) {
        parts.push_back("progress_updated_at=" + Time(a.progress_updated_at()));
      }
    }
    if (std::string stage = StageName(a.has_failure_stage(), a.failure_stage()); !stage.empty()) {
      parts.push_back("failure_stage=" + stage);
    }
    if (a.has_error_message() && !a.error_message().empty()) {
      parts.push_back("error=" + FreeText(a.error_message(), noTrunc));
    }
    lines.push_back(base::Join(parts, " "));
  }
  return lines;
}

ProcessingHistoryText processingHistoryComponents(const v1::ProcessingHistory* history,
                                                  bool noTrunc) {
  if (history == nullptr) return {};
  // The getter of an unset job returns a default message, which would print as a job with id=0;
  // passing nullptr gives the empty summary instead.
  return {
      .summary =
          formatJobSummary(history->has_latest_job() ? &history->latest_job() : nullptr, noTrunc),
      .attempts = formatJobAttempts(history->attempts(), noTrunc),
  };
}

std::string renderProcessingHistoryBlock(std::string_view summary,
                                         const std::vector<std::string>& attempts) {
  // Without this check the heading would stand alone over nothing.
  if (summary.empty() && attempts.empty()) return "";
  std::string out = "Processing-History:\n";
  if (!summary.empty()) {
    out += "  Latest-Job: ";
    out += summary;
    out += "\n";
  }
  if (!attempts.empty()) {
    out += "  Attempts:\n";
    for (const std::string& line : attempts) out += "    - " + line + "\n";
  }
  return out;
}

void renderProcessingHistoryBlock(std::ostream& out, std::string_view summary,
                                  const std::vector<std::string>& attempts) {
  out << renderProcessingHistoryBlock(summary, attempts);
}

}  // namespace velmora::commands::memory
