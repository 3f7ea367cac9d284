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

namespace velmora::commands::principal {

// "NOT_RUN", "SUCCEEDED", "FAILED" or "UNKNOWN".
struct onboardingStep {
  std::string Name;
  std::string Status = "NOT_RUN";
  std::string ResourceID;
  std::string Error;
};

// "<marker> <name>: <status>[ (<error or resource ID>)]\n".
Status reportOnboardingStep(std::ostream& out, const onboardingStep& step);
// Records the failure in step (UNKNOWN for indeterminate or missing status
// codes, else FAILED), prints its line and the guidance; returns cause.
Error failOnboardingStep(std::ostream& out, onboardingStep& step, const Error& cause,
                         const std::string& guidance);
// The step list as JSON (resourceId and error left out when empty).
nlohmann::ordered_json onboardingStepsJSON(const std::vector<onboardingStep>& steps);
// Indented JSON with <, > and & escaped, and a newline.
Status renderOnboardingJSON(std::ostream& out, const nlohmann::ordered_json& result,
                            const std::string& description);
// The status of a workflow whose result was rendered after it ran: the run's
// own status when rendering worked, the rendering failure after a successful
// run, and both messages when both failed.
Status onboardingOutcome(Status run, Status rendered);
// A server reply as a generic JSON value (keys sorted).
Result<nlohmann::ordered_json> protoJSONValue(const google::protobuf::Message& msg);

}  // namespace velmora::commands::principal
