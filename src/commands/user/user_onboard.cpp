// `user onboard`: a dormant user, the USER role on the instance and a
// one-time enrollment credential, with client-chosen IDs.
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/access_policy_service.h"
#include "api/user_service.h"
#include "base/error.h"
#include "base/text.h"
#include "base/uuid.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/shared/access_policy_commands.h"
#include "commands/shared/call.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/lifecycle_output.h"
#include "commands/shared/onboarding.h"
#include "commands/shared/principal_commands.h"
#include "commands/shared/raw_key.h"
#include "commands/shared/record_runners.h"
#include "commands/shared/request_text.h"
#include "commands/user/user.h"
#include "env/env.h"
#include "net/call.h"

namespace velmora::commands::user {
using shared::RenderOnboardingJSON;
using shared::ReportOnboardingStep;

namespace {

using cli::Args;
using cli::Command;

// Targets of the command's flags. An empty ID means none was given, and buildUserOnboardingPlan
// then generates one for each step that is wanted.
struct userOnboardOptions {
  std::string id, email, username, displayName;
  std::vector<std::string> labels;
  std::string roleAssignmentID, enrollmentID;
  bool skipRole = false, skipEnrollment = false;
  std::string format = "table";
  bool quiet = false;
};

// Everything the run will send, built before the first call. An empty optional marks a step the
// caller skipped. The ID strings are kept beside the requests for progress reports and guidance.
struct userOnboardingPlan {
  std::string userID, roleAssignmentID, enrollmentID;
  v1::CreateUserRequest createUser;
  std::optional<v1::AssignRoleRequest> assignRole;
  std::optional<v1::CreateUserEnrollmentRequest> createEnrollment;
};

// Filled in as steps finish, so after a failure it still holds what was made and
// renderUserOnboarding can show it.
struct userOnboardingResult {
  std::vector<shared::OnboardingStep> steps;
  std::optional<nlohmann::ordered_json> user, roleAssignment, enrollment;
  // Empty unless the enrollment step got a token; the renderer uses that emptiness to tell whether
  // there is a credential to show.
  std::string enrollmentToken;
};

// Turns the flags into requests without calling a service. A bad ID or label therefore fails here,
// before a user exists, and not halfway through the three steps.
Result<userOnboardingPlan> buildUserOnboardingPlan(Command& cmd, const userOnboardOptions& o) {
  userOnboardingPlan plan;
  // A given ID wins even for a skipped step; a missing one is generated only when the step is
  // wanted. With --skip-role alone the assignment ID stays empty, while --skip-role with
  // --role-assignment-id keeps the given text until executeUserOnboarding clears it from the step.
  auto pick = [&cmd](const std::string& given, bool wanted, std::string* out) -> Status {
    if (!given.empty()) {
      *out = given;
    } else if (wanted) {
      auto id = env::Of(cmd).newUUID();
      if (!id) return std::unexpected(id.error());
      *out = *id;
    }
    return Ok();
  };
  // The user ID is wanted in every case, since the other two requests and the resume guidance
  // refer to it.
  VELMORA_TRY(pick(o.id, true, &plan.userID));
  VELMORA_TRY(pick(o.roleAssignmentID, !o.skipRole, &plan.roleAssignmentID));
  VELMORA_TRY(pick(o.enrollmentID, !o.skipEnrollment, &plan.enrollmentID));
  // The Changed results let the builder tell a username or display name that was left out from one
  // given as empty.
  auto user = buildCreateUserRequest(plan.userID, o.email, o.username, cmd.Changed("username"),
                                     o.displayName, cmd.Changed("display-name"), o.labels);
  if (!user) return std::unexpected(user.error());
  plan.createUser = std::move(*user);
  if (!o.skipRole) {
    // The principal is the ID planned above, so the assignment can be built before the user exists
    // on the server.
    shared::roleAssignmentCreateOptions role{.id = plan.roleAssignmentID,
                                             .principal = plan.userID,
                                             .role = "USER",
                                             .target = {.kind = "INSTANCE", .kindSet = true},
                                             .format = ""};
    auto req = shared::buildAssignRoleRequest(role);
    if (!req) return std::unexpected(req.error());
    plan.assignRole = std::move(*req);
  }
  if (!o.skipEnrollment) {
    v1::CreateUserEnrollmentRequest req;
    // Reuses the bytes already parsed for the create request, so both requests name the same user.
    req.set_user_id(plan.createUser.user_id());
    auto id = base::parseOptionalID(plan.enrollmentID, "enrollment");
    if (!id) return std::unexpected(id.error());
    // There are two layers here: the outer result reports a malformed ID, and the inner optional
    // is empty when no ID was given.
    if (*id) req.set_enrollment_id(**id);
    req.set_rotate_existing(false);
    plan.createEnrollment = std::move(req);
  }
  return plan;
}

// Runs the steps in order, since the role and the enrollment both refer to the user made first. It
// returns at the first failure and undoes nothing. If the role assignment fails, the user remains
// and the enrollment step is still NOT_RUN.
Status executeUserOnboarding(Command& cmd, const userOnboardingPlan& plan,
                             userOnboardingResult& result) {
  // Positions 0, 1 and 2 are fixed: the calls below and renderUserOnboarding find steps by index.
  // Skipped steps keep their entry, so JSON output lists three steps in each case.
  result.steps = {{"create user", "NOT_RUN", plan.userID, ""},
                  {"assign USER role", "NOT_RUN", plan.roleAssignmentID, ""},
                  {"create enrollment", "NOT_RUN", plan.enrollmentID, ""}};
  const std::string guidance =
      fmt::format("Completed steps are durable. Inspect user {} before resuming.", plan.userID);
  // Used by the enrollment step, which makes its call here; the first two steps hand the same
  // guidance to RunOnboardingStep instead.
  auto fail = [&](size_t step, const Error& e) -> Status {
    return Fail(shared::FailOnboardingStep(cmd.Err(), result.steps[step], e, guidance));
  };
  auto report = [&](size_t step, const char* context) -> Status {
    if (auto st = shared::ReportOnboardingStep(cmd.Err(), result.steps[step]); !st) {
      return WrapErr(context, st.error());
    }
    return Ok();
  };
  // Without a key nothing is called; each call carries it.
  if (auto key = shared::CallKey(cmd, {}); !key) return std::unexpected(key.error());
  VELMORA_TRY(
      shared::RunOnboardingStep(cmd,
                                {.step = result.steps[0],
                                 .guidance = guidance,
                                 .options = {.Operation = "onboard human: create user",
                                             .Resource = "user",
                                             .ResourceID = plan.userID},
                                 .empty_operation = "create user",
                                 .encode_failed = "failed to encode created user",
                                 .report_failed = "failed to report user creation"},
                                userClient, &api::UserServiceClient::CreateUser, plan.createUser,
                                [&](nlohmann::ordered_json j) { result.user = std::move(j); }));
  if (plan.assignRole) {
    VELMORA_TRY(shared::RunOnboardingStep(
        cmd,
        {.step = result.steps[1],
         .guidance = guidance,
         .options = {.Operation = "onboard human: assign USER role",
                     .Resource = "role assignment",
                     .ResourceID = plan.roleAssignmentID},
         .empty_operation = "assign role",
         .encode_failed = "failed to encode role assignment",
         .report_failed = "failed to report role assignment"},
        shared::AccessPolicyClient, &api::AccessPolicyServiceClient::AssignRole, *plan.assignRole,
        [&](nlohmann::ordered_json j) { result.roleAssignment = std::move(j); }));
  } else {
    // A skipped step must not show an ID for something that was not made, which matters when the
    // caller gave an ID along with --skip-role.
    result.steps[1].ResourceID.clear();
  }
  // This step does not go through RunOnboardingStep because it needs two things from the response,
  // the enrollment and its token, and must check for both.
  if (plan.createEnrollment) {
    auto client_made = userClient(cmd);
    if (!client_made) return std::unexpected(client_made.error());
    auto client = std::move(*client_made);
    auto made = shared::CallWith(env::Of(cmd).settings, shared::commandContext(cmd),
                                 {.options = {.Operation = "onboard human: create enrollment",
                                              .Resource = "user enrollment",
                                              .ResourceID = plan.enrollmentID}},
                                 *client, &api::UserServiceClient::CreateUserEnrollment,
                                 *plan.createEnrollment);
    if (!made) return fail(2, made.error());
    // A reply without an enrollment or without a token counts as a failed step even though the
    // call itself returned. An empty token let through here would look to the renderer like a
    // skipped enrollment.
    if (*made == nullptr || !(*made)->has_enrollment() || (*made)->enrollment_token().empty()) {
      return fail(2, Error("create enrollment returned an incomplete response"));
    }
    // Marked before the encoding and the report, because the server's work is done by now and a
    // local failure after this does not change that.
    result.steps[2].Status = "SUCCEEDED";
    auto j = shared::ProtoJSONValue((*made)->enrollment());
    if (!j) return WrapErr("failed to encode enrollment", j.error());
    result.enrollment = std::move(*j);
    // Kept outside the enrollment JSON and stored before the report is written, so JSON output
    // still carries the token if that write fails.
    result.enrollmentToken = (*made)->enrollment_token();
    VELMORA_TRY(report(2, "failed to report enrollment creation"));
  } else {
    result.steps[2].ResourceID.clear();
  }
  return Ok();
}

// Called after failed runs as well. JSON then shows the steps and whatever records exist; the
// other formats print a result only for a complete run, as they have no place for step states.
Status renderUserOnboarding(Command& cmd, const std::string& format, bool complete,
                            const userOnboardingResult& r) {
  std::ostream& out = cmd.Out();
  if (format == "json") {
    nlohmann::ordered_json doc;
    doc["steps"] = shared::OnboardingStepsJSON(r.steps);
    // Each record's key is left out when its step produced none, so a consumer should test for the
    // key and not expect null.
    if (r.user) doc["user"] = *r.user;
    if (r.roleAssignment) doc["roleAssignment"] = *r.roleAssignment;
    if (r.enrollment) doc["enrollment"] = *r.enrollment;
    if (!r.enrollmentToken.empty()) doc["enrollmentToken"] = r.enrollmentToken;
    VELMORA_TRY(shared::RenderOnboardingJSON(out, doc, "human onboarding"));
  } else if (complete) {
    // The first step's ID is not cleared on any path, unlike those of the two optional steps.
    const std::string& user = r.steps[0].ResourceID;
    if (format == "quiet") {
      // One line in either case: the token, or the user ID when --skip-enrollment left no token. A
      // complete run has no other way to lack one.
      out << (r.enrollmentToken.empty()
                  ? user
                  : shared::ShownRawKey(r.enrollmentToken, shared::KeyField::kLine))
          << "\n";
      VELMORA_TRY(shared::FlushedOrFail(out, "failed to write quiet human onboarding result"));
    } else if (format == "table") {
      // Labels are padded to 21 columns so the values line up. Each part is flushed on its own, so
      // a write error says which one was lost.
      out << fmt::format("User ID:             {}\n", user);
      VELMORA_TRY(shared::FlushedOrFail(out, "failed to write human onboarding result"));
      // A skipped role assignment is still NOT_RUN at this point, so its line is left out.
      if (r.steps[1].Status == "SUCCEEDED") {
        out << fmt::format("Role Assignment ID:  {}\n", r.steps[1].ResourceID);
        VELMORA_TRY(shared::FlushedOrFail(out, "failed to write human onboarding role"));
      }
      if (!r.enrollmentToken.empty()) {
        // The enrollment ID shown is the one that was planned and sent, not one read back from the
        // response.
        out << fmt::format("Enrollment ID:       {}\nEnrollment Token:    {}\n",
                           r.steps[2].ResourceID,
                           shared::ShownRawKey(r.enrollmentToken, shared::KeyField::kCell));
        VELMORA_TRY(shared::FlushedOrFail(out, "failed to write human enrollment result"));
      }
    } else if (format == "compact") {
      // The tab is written even when enrollment was skipped, so the user ID stays the first of two
      // fields.
      out << fmt::format("{}\t{}\n", user,
                         shared::ShownRawKey(r.enrollmentToken, shared::KeyField::kCell));
      VELMORA_TRY(shared::FlushedOrFail(out, "failed to write compact human onboarding result"));
    } else {
      return Failf("unsupported human onboarding output format {}", base::Quote(format));
    }
  }
  if (!r.enrollmentToken.empty()) {
    // Goes to the error stream so that captured standard output holds the result alone.
    cmd.Err() << "IMPORTANT: Save the enrollment credential. It will not be shown again.\n";
    VELMORA_TRY(shared::FlushedOrFail(cmd.Err(), "failed to write enrollment credential warning"));
  }
  return Ok();
}

// Resolves the format and builds the plan first, so mistakes in the flags end the command before a
// call is made. Once execution has begun, rendering follows whether it worked or not, and
// OnboardingOutcome joins the two results into one.
Status runUserOnboard(Command& cmd, const userOnboardOptions& o) {
  auto format = shared::ResolveLifecycleListOutput(cmd, o.format, o.quiet);
  if (!format) return std::unexpected(format.error());
  auto plan = buildUserOnboardingPlan(cmd, o);
  if (!plan) return std::unexpected(plan.error());
  // Errors after this point no longer bring up the usage text; those from the format and the plan
  // above still can.
  cmd.SilenceUsage();
  VELMORA_TRY(shared::CheckGivenFlagsUTF8(cmd));
  userOnboardingResult result;
  // Held in a variable and not returned at once, because a failed run must still reach the
  // renderer.
  Status run = executeUserOnboarding(cmd, *plan, result);
  Status rendered = renderUserOnboarding(cmd, *format, static_cast<bool>(run), result);
  return shared::OnboardingOutcome(std::move(run), std::move(rendered));
}

}  // namespace

std::unique_ptr<Command> newUserOnboardCommand() {
  auto cmd = std::make_unique<Command>(Command::Spec{
      .use = "onboard",
      .short_help = "Create a usable human account and one-time enrollment",
      .long_help = "Create a dormant human, assign the standard USER role, and issue a one-time\n"
                   "enrollment credential in three explicit RPCs. Completed steps are durable if a "
                   "later step fails;\nthe command prints inspect-and-resume guidance using "
                   "client-generated identifiers.",
      .example = "  velmora user onboard --email pat@example.com --username pat -n \"Pat Doe\"",
      .args = cli::NoArgs(),
      .calls = {.services = {"UserService", "AccessPolicyService"}},
  });
  // The options are stored with the command because the flags and the run handler refer to them
  // long after this function has returned. A local variable would dangle.
  auto& o = cmd->Keep<userOnboardOptions>();
  auto& f = cmd->Flags();
  f.StringVar(&o.id, "id", "", "", "Optional client-provided user UUID");
  f.StringVar(&o.email, "email", "", "", "Unique email address");
  f.StringVar(&o.username, "username", "", "", "Optional unique username");
  f.StringVar(&o.displayName, "display-name", "n", "", "Optional human-facing name");
  f.StringSliceVar(&o.labels, "label", "l", {}, "Label key=value (repeatable)");
  f.StringVar(&o.roleAssignmentID, "role-assignment-id", "", "",
              "Optional client-provided USER role-assignment UUID");
  f.StringVar(&o.enrollmentID, "enrollment-id", "", "", "Optional client-provided enrollment UUID");
  f.BoolVar(&o.skipRole, "skip-role", "", false, "Do not assign the instance USER role");
  f.BoolVar(&o.skipEnrollment, "skip-enrollment", "", false,
            "Do not create a one-time enrollment credential");
  shared::AddFormatFlag(f, o.format, shared::kLifecycleListFormat);
  f.BoolVar(&o.quiet, "quiet", "q", false,
            "Output only the enrollment credential, or the user UUID when enrollment is skipped");
  cmd->MustMarkFlagRequired("email");
  // Set after the spec is built, since the handler captures options that exist only once the
  // command does.
  cmd->MutableSpec().run = [&o](Command& c, const Args&) { return runUserOnboard(c, o); };
  return cmd;
}

}  // namespace velmora::commands::user
