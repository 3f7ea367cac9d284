// `access-policy check`: the authenticated principal's advisory
// authorization questions, asked in one call.
#include "commands/accesspolicy/access_policy.h"

#include <ostream>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/access_policy_service.h"
#include "api/registry.h"
#include "base/text.h"
#include "cli/flags.h"
#include "commands/shared/access_policy_commands.h"
#include "commands/shared/access_vocabulary.h"
#include "commands/shared/call.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/table_writer.h"
#include "net/call.h"

namespace velmora::commands {
namespace accesspolicy {
namespace {

using cli::Args;
using cli::Command;
using namespace shared;

// The limit is inclusive. The long help and the --check usage text spell out the same number, so
// all three must change together.
constexpr size_t kMaxChecks = 50;

// Filled by flag parsing and read when the command runs.
struct checkOptions {
  std::vector<std::string> checks;
  std::string format = "table";
};

// Flushing first makes buffered output reach its destination, so a late failure shows in the
// stream state. That state persists, so one test after many writes is enough.
Status wrote(std::ostream& out, const char* context) {
  out.flush();
  if (!out) return WrapErr(context, Error("write error"));
  return Ok();
}

// Questions and format are both checked before the call, so bad input fails without sending a
// request.
Status runCheckAuthorizations(Command& cmd, const checkOptions& o) {
  auto req = buildCheckAuthorizationsRequest(o.checks);
  if (!req) return std::unexpected(req.error());
  auto format = shared::CheckFormat(shared::kLifecycleListFormat, o.format);
  if (!format) return std::unexpected(format.error());
  auto resp = shared::Call(cmd,
                           {.options = {.Operation = "check authorizations",
                                        .Resource = "access policy",
                                        .MaxRateLimitRetries = 1},
                            .order = shared::CallOrder::kKeyFirst,
                            .require_reply = true},
                           shared::AccessPolicyClient,
                           &api::AccessPolicyServiceClient::CheckAuthorizations, *req);
  if (!resp) return std::unexpected(resp.error());
  // Passes the request's checks, not the typed strings, so the output names what was really asked.
  return renderAuthorizationChecks(cmd, req->checks(), **resp, *format);
}

}  // namespace

// Expects the parts of OPERATION:SELECTOR:RESOURCE_KIND[:RESOURCE_UUID], hence three or four, with
// the kind at index 2. READ_SPACE:EXACT:SPACE:<id> becomes READ_SPACE:SPACE:<id>. The error text
// carries no detail, because authorizationCheckSelectorError tests only for success.
Result<std::string> correctedAuthorizationCheck(v1::AccessPolicyOperation operation,
                                                const std::vector<std::string>& parts) {
  if (parts.size() != 3 && parts.size() != 4) return Fail("no correction");
  auto kind = parseAccessPolicyResourceKind(parts[2]);
  if (!kind) return Fail("no correction");
  const std::string id = parts.size() == 4 ? parts[3] : "";
  // The target is built just to learn whether it is valid and is then dropped, so no suggestion is
  // made that target building would refuse.
  if (!buildAccessPolicyTargetForKind(*kind, id)) return Fail("no correction");
  std::string out =
      accessPolicyOperationName(operation) + ":" + accessPolicyResourceKindName(*kind);
  // A blank id is left out along with its colon.
  if (!base::TrimSpace(id).empty()) out += ":" + std::string(base::TrimSpace(id));
  return out;
}

Error authorizationCheckSelectorError(v1::AccessPolicyOperation operation,
                                      v1::AccessPolicySelector selector,
                                      const std::vector<std::string>& parts) {
  // The selector names come from the enum table, so this message follows the enum without editing.
  std::string msg = fmt::format(
      "--check takes OPERATION:RESOURCE_KIND[:RESOURCE_UUID] and does not accept selector {}. "
      "Selectors ({}) describe authority in grants and API-key ceilings; a check asks about one "
      "concrete target.",
      accessPolicySelectorName(selector),
      base::Join(accessPolicyEnumChoices("ACCESS_POLICY_SELECTOR_",
                                         api::EnumTableOf<v1::AccessPolicySelector>().value),
                 ", "));
  // The suggestion is optional: when no valid rewrite exists, the general explanation stands
  // alone.
  if (auto fix = correctedAuthorizationCheck(operation, parts)) {
    msg += fmt::format(" For this target, write {}.", base::Quote(*fix));
  }
  return Error(msg);
}

// The order of the tests decides which error the user sees: operation, then selector, then the
// number of parts, then kind and UUID.
Result<v1::AuthorizationCheck> parseAuthorizationCheck(std::string_view question) {
  const std::vector<std::string> parts = base::Split(question, ":");
  const std::string shape = fmt::format("expected OPERATION:RESOURCE_KIND[:RESOURCE_UUID], got {}",
                                        base::Quote(question));
  if (parts.size() < 2) return Fail(shape);
  auto operation = parseAccessPolicyOperation(parts[0]);
  if (!operation) return std::unexpected(operation.error());
  // Success here is the error case: the second part named a selector where a kind belongs. It must
  // precede the limit of three parts, or a four-part question with a selector would get the
  // generic shape message and no suggested rewrite.
  if (auto selector = parseAccessPolicySelector(parts[1])) {
    return Fail(authorizationCheckSelectorError(*operation, *selector, parts));
  }
  if (parts.size() > 3) return Fail(shape);
  auto kind = parseAccessPolicyResourceKind(parts[1]);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == v1::ACCESS_POLICY_RESOURCE_KIND_INSTANCE && parts.size() == 3) {
    return Fail("INSTANCE does not accept RESOURCE_UUID");
  }
  // A UUID of nothing but spaces counts as missing, so it gets this message and not one from
  // building the target.
  if (*kind != v1::ACCESS_POLICY_RESOURCE_KIND_INSTANCE &&
      (parts.size() == 2 || base::TrimSpace(parts[2]).empty())) {
    return Failf("RESOURCE_UUID is required for resource kind {}",
                 accessPolicyResourceKindName(*kind));
  }
  auto target = buildAccessPolicyTargetForKind(*kind, parts.size() == 3 ? parts[2] : "");
  if (!target) return std::unexpected(target.error());
  v1::AuthorizationCheck check;
  check.set_operation(*operation);
  *check.mutable_target() = std::move(*target);
  return check;
}

// All or nothing: the first bad question stops the build and no partial request is returned.
Result<v1::CheckAuthorizationsRequest> buildCheckAuthorizationsRequest(
    const std::vector<std::string>& values) {
  if (values.empty()) return Fail("specify at least one --check");
  if (values.size() > kMaxChecks) {
    return Failf("at most {} --check values may be supplied", kMaxChecks);
  }
  v1::CheckAuthorizationsRequest req;
  // Question i becomes entry i of the request, the order on which rendering later relies. Messages
  // count from 1, so a bad second value reads "invalid --check 2".
  for (size_t i = 0; i < values.size(); ++i) {
    auto check = parseAuthorizationCheck(values[i]);
    if (!check) return WrapErr(fmt::format("invalid --check {}", i + 1), check.error());
    *req.add_checks() = std::move(*check);
  }
  return req;
}

// Carries only the decisions, so a reader matches them to the questions by position. The inner
// double braces make a one-key object, and starting from an explicit array gives [] when there are
// no results.
Result<std::string> formatAuthorizationChecksJSON(const v1::CheckAuthorizationsResponse& resp) {
  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  for (const auto& r : resp.results()) results.push_back({{"allowed", r.allowed()}});
  nlohmann::ordered_json doc = {{"results", results}};
  return doc.dump(2);
}

Status renderAuthorizationChecks(
    Command& cmd, const google::protobuf::RepeatedPtrField<v1::AuthorizationCheck>& checks,
    const v1::CheckAuthorizationsResponse& resp, const std::string& format) {
  // Results carry no question of their own here and are paired by index. This test keeps
  // resp.results(i) in range below and stops before any output when, say, two results answer three
  // checks.
  if (resp.results_size() != checks.size()) {
    return Failf("check authorizations returned {} results for {} checks", resp.results_size(),
                 checks.size());
  }
  std::ostream& out = cmd.Out();
  auto target = [&](int i) {
    const auto& c = checks[i];
    // An unset target is passed as a null pointer, which keeps it distinct from one that is set
    // but empty.
    return accessPolicyTargetDescription(c.has_target() ? &c.target() : nullptr);
  };
  auto allowed = [&](int i) { return resp.results(i).allowed() ? "true" : "false"; };
  if (format == "json") {
    auto json = formatAuthorizationChecksJSON(resp);
    if (!json) return WrapErr("failed to format authorization checks as JSON", json.error());
    out << *json << "\n";
    return wrote(out, "failed to write authorization-check JSON");
  }
  if (format == "table") {
    TableWriter tw(out);
    tw.Write("#\tOPERATION\tTARGET\tALLOWED\n");
    for (int i = 0; i < checks.size(); ++i) {
      tw.Write(fmt::format("{}\t{}\t{}\t{}\n", i + 1,
                           accessPolicyOperationName(checks[i].operation()), target(i),
                           allowed(i)));
    }
    // The table reports failure through its own Flush, so this branch doesn't use wrote.
    if (auto st = tw.Flush(); !st) {
      return WrapErr("failed to flush authorization-check table", st.error());
    }
    return Ok();
  }
  // Same columns as the table, but without a header, row numbers or alignment.
  if (format == "compact") {
    for (int i = 0; i < checks.size(); ++i) {
      out << fmt::format("{}\t{}\t{}\n", accessPolicyOperationName(checks[i].operation()),
                         target(i), allowed(i));
    }
    return wrote(out, "failed to write compact authorization check");
  }
  if (format == "quiet") {
    // One true or false per line, in the order of the questions.
    for (int i = 0; i < checks.size(); ++i) out << allowed(i) << "\n";
    return wrote(out, "failed to write authorization decision");
  }
  // A format added to kLifecycleListFormat also needs a branch above, or it ends here after the
  // call has been made.
  return Failf("unsupported authorization-check output format {}", base::Quote(format));
}

std::unique_ptr<Command> newCheckAuthorizationsCommand() {
  auto cmd = std::make_unique<Command>(Command::Spec{
      .use = "check",
      .short_help = "Check the current principal's effective authority",
      .long_help =
          "Ask up to 50 advisory authorization questions for the authenticated principal.\n"
          "\n"
          "Repeat --check for each OPERATION:RESOURCE_KIND[:RESOURCE_UUID] question. INSTANCE\n"
          "targets omit the UUID; every concrete resource target requires it. A missing\n"
          "target and a denied operation both read allowed=false, and a later resource call\n"
          "always reauthorizes against fresh state.\n"
          "\n"
          "Top-level creates and singleton collection or administrative checks use INSTANCE,\n"
          "LIST_API_KEY included. CREATE_MEMORY and LIST_MEMORY use their parent SPACE. Reads,\n"
          "mutations, proxy operations and access-policy administration use the concrete\n"
          "resource. LIST_RETRIEVE_MEMORY_LOG_POLICY has no supported preflight check. The\n"
          "server validates every combination of operation and target.",
      .example = "  velmora access-policy check --check CREATE_SPACE:INSTANCE \\\n"
                 "    --check READ_SPACE:SPACE:<space-id>",
      .args = cli::NoArgs(),
      .calls = {.services = {"AccessPolicyService"}},
  });
  // The flags keep pointers into these options and the run closure keeps a reference, both used
  // after this function returns, so a local variable would not do.
  auto& o = cmd->Keep<checkOptions>();
  // The array kind takes each occurrence whole. The slice kind would split a value at commas and
  // make several questions of it.
  cmd->Flags().StringArrayVar(
      &o.checks, "check", "", {},
      "Authorization question OPERATION:RESOURCE_KIND[:RESOURCE_UUID] (repeatable, maximum 50)");
  shared::AddFormatFlag(cmd->Flags(), o.format, shared::kLifecycleListFormat);
  markAccessPolicyFlagRequired(*cmd, "check");
  cmd->MutableSpec().run = [&o](Command& c, const Args&) { return runCheckAuthorizations(c, o); };
  return cmd;
}

}  // namespace accesspolicy
}  // namespace velmora::commands
