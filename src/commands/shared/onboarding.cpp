/*
 * Reports the steps of an onboarding workflow and renders its final record as JSON. A step whose
 * outcome is already set goes to ReportOnboardingStep; a failed one goes to FailOnboardingStep,
 * which sets the outcome itself and then reports it. OnboardingStepsJSON and RenderOnboardingJSON
 * turn the collected steps and the result into output, and OnboardingOutcome joins the run's
 * status with that of the rendering. Writes are flushed and checked, so a broken stream comes back
 * as an error.
 */
#include "commands/shared/onboarding.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/record_json.h"
#include "base/json.h"
#include "base/uuid.h"
#include "commands/shared/record_runners.h"
#include "commands/shared/rpc_errors.h"

namespace velmora::commands::shared {
namespace {

// A status outside the three named, such as NOT_RUN, gets a dash.
const char* markerOf(const std::string& status) {
  if (status == "SUCCEEDED") return "\u2713";
  if (status == "FAILED") return "\u2717";
  if (status == "UNKNOWN") return "?";
  return "-";
}

// Sorted keys at every level, as the record rendering gives them.
nlohmann::ordered_json sortedCopy(const nlohmann::json& j) {
  // json walks an object in key order and ordered_json keeps the order of insertion, so
  // {"b":1,"a":2} becomes {"a":2,"b":1}.
  if (j.is_object()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [k, v] : j.items()) out[k] = sortedCopy(v);
    return out;
  }
  if (j.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& v : j) out.push_back(sortedCopy(v));
    return out;
  }
  // A scalar passes from one JSON type to the other as text.
  return nlohmann::ordered_json::parse(j.dump());
}

}  // namespace

Status ReportOnboardingStep(std::ostream& out, const OnboardingStep& step) {
  // The error takes the place of the resource ID when a step has both.
  const std::string& detail = !step.Error.empty() ? step.Error : step.ResourceID;
  if (detail.empty()) {
    out << fmt::format("{} {}: {}\n", markerOf(step.Status), step.Name, step.Status);
  } else {
    out << fmt::format("{} {}: {} ({})\n", markerOf(step.Status), step.Name, step.Status, detail);
  }
  return Flushed(out);
}

Error FailOnboardingStep(std::ostream& out, OnboardingStep& step, const Error& cause,
                         const std::string& guidance) {
  // Status and error are stored before the first write, so the step record is complete even when
  // reporting fails and the function returns early.
  step.Status = shared::OutcomeUnknown(cause) ? "UNKNOWN" : "FAILED";
  step.Error = cause.message();
  if (auto st = ReportOnboardingStep(out, step); !st) {
    return Error::WithCause(fmt::format("{}; failed to report onboarding failure: {}",
                                        cause.message(), st.error().message()),
                            st.error());
  }
  out << guidance << "\n";
  if (auto st =
          FlushedOrFail(out, cause.message() + "; failed to write onboarding recovery guidance");
      !st) {
    return st.error();
  }
  return cause;
}

nlohmann::ordered_json OnboardingStepsJSON(const std::vector<OnboardingStep>& steps) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& s : steps) {
    nlohmann::ordered_json j = {{"name", s.Name}, {"status", s.Status}};
    if (!s.ResourceID.empty()) j["resourceId"] = s.ResourceID;
    if (!s.Error.empty()) j["error"] = s.Error;
    list.push_back(std::move(j));
  }
  return list;
}

Status RenderOnboardingJSON(std::ostream& out, const nlohmann::ordered_json& result,
                            const std::string& description) {
  out << base::WriteJSON(result);
  return FlushedOrFail(out, fmt::format("failed to write {} JSON", description));
}

Status OnboardingOutcome(Status run, Status rendered) {
  if (rendered) return run;
  if (run) return rendered;
  return Fail(Error::WithCause(fmt::format("{}; additionally failed to render onboarding state: {}",
                                           run.error().message(), rendered.error().message()),
                               rendered.error()));
}

Result<nlohmann::ordered_json> ProtoJSONValue(const google::protobuf::Message& msg) {
  auto text = api::formatProtoMessageAsJSON(msg);
  if (!text) return std::unexpected(text.error());
  // With exceptions turned off, malformed text comes back as a discarded value, which the next
  // line turns into an error.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded()) return Fail("invalid JSON rendering");
  return sortedCopy(j);
}

}  // namespace velmora::commands::shared
