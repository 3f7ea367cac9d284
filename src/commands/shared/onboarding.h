// What the onboarding workflows share: the step record, its progress line on
// standard error, the classification of a failed step with its recovery
// guidance, and the JSON rendering of a result record.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace velmora::commands::shared {

// "NOT_RUN", "SUCCEEDED", "FAILED" or "UNKNOWN".
struct OnboardingStep {
  std::string Name;
  std::string Status = "NOT_RUN";
  std::string ResourceID;
  std::string Error;
};

// "<marker> <name>: <status>[ (<error or resource ID>)]\n".
Status ReportOnboardingStep(std::ostream& out, const OnboardingStep& step);
// Records the failure in step (UNKNOWN for indeterminate or missing status
// codes, else FAILED), prints its line and the guidance; returns cause.
Error FailOnboardingStep(std::ostream& out, OnboardingStep& step, const Error& cause,
                         const std::string& guidance);
// The step list as JSON (resourceId and error left out when empty).
nlohmann::ordered_json OnboardingStepsJSON(const std::vector<OnboardingStep>& steps);
// Indented JSON with <, > and & escaped, and a newline.
Status RenderOnboardingJSON(std::ostream& out, const nlohmann::ordered_json& result,
                            const std::string& description);
// The status of a workflow whose result was rendered after it ran: the run's
// own status when rendering worked, the rendering failure after a successful
// run, and both messages when both failed.
Status OnboardingOutcome(Status run, Status rendered);
// A server reply as a generic JSON value (keys sorted).
Result<nlohmann::ordered_json> ProtoJSONValue(const google::protobuf::Message& msg);

}  // namespace velmora::commands::shared
