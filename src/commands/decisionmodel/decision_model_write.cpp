// `decision-model create` and `decision-model update`.
#include "commands/decisionmodel/decision_model.h"

#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "api/decision_model_service.h"
#include "base/json.h"
#include "base/labels.h"
#include "base/text.h"
#include "base/uuid.h"
#include "cli/flags.h"
#include "commands/shared/credential_flags.h"
#include "commands/shared/model_flags.h"

namespace velmora::commands::decisionmodel {

using cli::Args;
using cli::Command;
using std::chrono::nanoseconds;

namespace {

// Shared by create and update. For update, the value of a flag says nothing unless its name is in
// set: an empty description may mean "clear it" or "not given". The id, owner and provider members
// get flags only on create.
struct decisionModelWriteOptions {
  std::string id, owner, provider, configuration;
  shared::DescribeValues describe;
  shared::EndpointValues endpoint;
  std::set<std::string> set;
  shared::CredentialFlagSet creds;
};

// Records the names of the flags given on the command line. It relies on the changed mark, not on
// a comparison with the default, so --description='' counts as given.
void rebuildSet(Command& cmd, decisionModelWriteOptions& o) {
  // Starts from nothing, so names from an earlier run of the same command do not linger.
  o.set.clear();
  for (cli::Flag* f : cmd.Flags().Sorted()) {
    if (f->changed) o.set.insert(f->name);
  }
}

// Three outcomes: an empty optional when the flag was not given, a Struct when it holds a JSON
// object, or an error. Giving '{}' yields an empty but present Struct, which both builders put in
// the request; that is how a reset differs from no change.
Result<std::optional<google::protobuf::Struct>> decisionModelConfiguration(
    const decisionModelWriteOptions& o) {
  if (!o.set.contains("configuration")) return std::optional<google::protobuf::Struct>();
  // Syntax errors are worded by the conversion below; deep input never reaches it.
  if (auto doc = base::ParseJSON(o.configuration); !doc && !doc.error().Is(base::ErrJSONSyntax)) {
    return Fail(Error::Wrap("--configuration must be a JSON object", doc.error()));
  }
  google::protobuf::Struct s;
  auto st = google::protobuf::util::JsonStringToMessage(o.configuration, &s);
  if (!st.ok()) {
    return Fail(
        Error::Wrap("--configuration must be a JSON object", Error(std::string(st.message()))));
  }
  return std::optional<google::protobuf::Struct>(std::move(s));
}

// Parses every value that can fail before filling in the rest of the request. Needs rebuildSet to
// have run, because --owner and --configuration are looked up in o.set.
Result<v1::CreateDecisionModelRequest> buildCreateDecisionModelRequest(
    const decisionModelWriteOptions& o, const std::optional<v1::EndpointAuthentication>& creds) {
  v1::CreateDecisionModelRequest req;
  // Yields an optional inside a Result: the outer layer reports a malformed UUID, the inner one is
  // empty when no ID was supplied.
  auto id = base::parseOptionalID(o.id, "decision model");
  if (!id) return std::unexpected(id.error());
  if (o.set.contains("owner")) {
    auto owner = base::uuidStringToBytes(o.owner);
    if (!owner) return WrapErr("--owner must be the UUID of a user or service", owner.error());
    req.set_owner_id(*owner);
  }
  // Has no presence test, unlike owner, because --provider is a required flag on create.
  auto provider = parseDecisionModelProvider(o.provider);
  if (!provider) return std::unexpected(provider.error());
  auto labels = base::parseLabels(o.describe.labels);
  if (!labels) return std::unexpected(labels.error());
  auto cfg = decisionModelConfiguration(o);
  if (!cfg) return std::unexpected(cfg.error());
  // The first dereference opens the Result, the second the optional. With no --id the field stays
  // unset.
  if (*id) req.set_decision_model_id(**id);
  // On create the plain settings are copied without looking at o.set; an omitted flag simply sends
  // its default value.
  req.set_display_name(o.describe.display_name);
  req.set_description(o.describe.description);
  req.set_provider_type(*provider);
  req.set_endpoint_url(o.endpoint.endpoint_url);
  req.set_api_path(o.endpoint.api_path);
  req.set_model_identifier(o.endpoint.model_identifier);
  // With no credentials supplied, the message is left absent rather than sent empty.
  if (creds) *req.mutable_credentials() = *creds;
  if (*cfg) *req.mutable_configuration() = std::move(**cfg);
  req.mutable_labels()->insert(labels->begin(), labels->end());
  req.set_version(o.endpoint.version);
  req.set_monitoring_endpoint(o.endpoint.monitoring_endpoint);
  return req;
}

// Puts into the request only what was asked for. Every setting is guarded by its flag name in
// o.set, so a new flag needs its own line here or update will ignore it. Needs rebuildSet to have
// run first.
Result<v1::UpdateDecisionModelRequest> buildUpdateDecisionModelRequest(
    const std::string& rawID, const decisionModelWriteOptions& o,
    const std::optional<v1::EndpointAuthentication>& creds) {
  auto id = base::uuidStringToBytes(rawID);
  if (!id) return WrapErr("decision model ID must be a UUID", id.error());
  auto cfg = decisionModelConfiguration(o);
  if (!cfg) return std::unexpected(cfg.error());
  v1::UpdateDecisionModelRequest req;
  req.set_decision_model_id(*id);
  if (*cfg) *req.mutable_configuration() = std::move(**cfg);
  if (creds) *req.mutable_credentials() = *creds;
  // From here on the test is whether the flag was given, never whether its value is empty. With
  // --version='' the setter is called with an empty string, while without --version it is not
  // called at all.
  if (o.set.contains("display-name")) req.set_display_name(o.describe.display_name);
  if (o.set.contains("description")) req.set_description(o.describe.description);
  if (o.set.contains("endpoint-url")) req.set_endpoint_url(o.endpoint.endpoint_url);
  if (o.set.contains("api-path")) req.set_api_path(o.endpoint.api_path);
  if (o.set.contains("model")) req.set_model_identifier(o.endpoint.model_identifier);
  if (o.set.contains("version")) req.set_version(o.endpoint.version);
  if (o.set.contains("monitoring-endpoint"))
    req.set_monitoring_endpoint(o.endpoint.monitoring_endpoint);
  // The strategy has a default of merge, so its value cannot show that the user typed it; only
  // o.set can. A strategy without labels is refused because it would otherwise have no effect.
  if (o.set.contains("label-strategy") && !o.set.contains("label")) {
    return Fail(
        "--label-strategy requires --label; to clear all labels, use --label-strategy=replace "
        "--label=''");
  }
  // Without --label neither label message is created, and the request says nothing about labels.
  if (!o.set.contains("label")) return req;
  auto labels = base::parseLabels(o.describe.labels);
  if (!labels) return std::unexpected(labels.error());
  v1::StringMap* target = nullptr;
  if (o.describe.label_strategy == "merge") {
    // Calling the mutable accessor makes the message present even if no label is inserted
    // afterwards. For replace, an empty but present map is how a request to clear all labels is
    // expressed, so the accessor must not be called on the paths that leave labels alone.
    target = req.mutable_merge_labels();
  } else if (o.describe.label_strategy == "replace") {
    target = req.mutable_replace_labels();
  } else {
    // Reached only when --label was given. With no labels an unknown strategy is caught by the
    // earlier check, because naming it at all requires --label.
    return Failf(
        "invalid --label-strategy {}; choose merge to keep other labels or replace to overwrite "
        "all labels",
        base::Quote(o.describe.label_strategy));
  }
  target->mutable_labels()->insert(labels->begin(), labels->end());
  return req;
}

constexpr const char* kWriteHelpTail =
    "\n\n--configuration sets timeout_millis, max_response_bytes or image_preview (Pav only)\n"
    "and replaces all configuration settings; '{}' restores the defaults.\n"
    "\n"
    "Supply the provider's API key with --cred-api-key, --cred-api-key-file or the\n"
    "VELMORA_CRED_API_KEY environment variable.\n"
    "\n"
    "The command prints the saved settings as JSON; its decisionModelID field holds the UUID\n"
    "to use with get, update, delete, ping and decide.";

}  // namespace

// Builds either command from one set of options. The update argument decides the help texts, the
// positional arguments, the extra flags, the required flags and which request is sent.
std::unique_ptr<Command> newDecisionModelWriteCommand(bool update) {
  Command::Spec spec;
  if (update) {
    spec.use = "update <decision-model-id>";
    spec.short_help = "Update a decision model's settings";
    spec.long_help = std::string(
                         "Update a decision model. Only the settings supplied by flags change;\n"
                         "others remain unchanged. The provider and owner cannot be changed.") +
                     kWriteHelpTail;
    spec.example =
        "  # Clear the monitoring endpoint\n"
        "  velmora decision-model update 2c7e9f41-5b3d-4a8e-9c16-0f4d2b6a8e13 "
        "--monitoring-endpoint=''\n"
        "\n"
        "  # Clear all labels\n"
        "  velmora decision-model update 2c7e9f41-5b3d-4a8e-9c16-0f4d2b6a8e13 "
        "--label-strategy replace --label=\"\"";
    spec.args = cli::ExactArgs(1);
  } else {
    spec.use = "create";
    spec.short_help = "Register a decision model";
    spec.long_help =
        std::string("Save the connection settings of a Pav, Seno or Drux model in Velmora.") +
        kWriteHelpTail;
    spec.example =
        "  # A Seno model at a local HTTP endpoint\n"
        "  velmora decision-model create --display-name seno-local --provider seno \\\n"
        "    --endpoint-url http://localhost:8700 --model seno-small\n"
        "\n"
        "  # A Pav model at an HTTPS endpoint with a key file\n"
        "  velmora decision-model create --display-name pav --provider pav \\\n"
        "    --endpoint-url https://pav.example.test --model pav-large --cred-api-key-file "
        "./pav.key";
    spec.args = cli::NoArgs();
  }
  spec.calls = {.services = {"DecisionModelService"}, .from_json = true};
  auto cmd = std::make_unique<Command>(std::move(spec));
  auto& o = cmd->Keep<decisionModelWriteOptions>();
  auto& f = cmd->Flags();
  // These settings can be chosen only at creation. They are not registered for update, so trying
  // to pass them there is an error instead of being ignored.
  if (!update) {
    f.StringVar(&o.id, "id", "", "", "UUID to assign to the decision model; generated if omitted");
    f.StringVar(&o.owner, "owner", "o", "",
                "UUID of the owner; defaults to the user or service authenticated by your API key");
    f.StringVar(&o.provider, "provider", "", "", "Provider: pav, seno, drux");
  }
  shared::AddDescribeFlags(
      f, o.describe,
      {.display_name = "Display name",
       .description = "Description; use --description='' to clear it on update",
       .labels = "Label as key=value; repeat for multiple labels",
       .label_strategy = update ? "How to apply labels: merge or replace; use replace with "
                                  "--label='' to clear all labels"
                                : "",
       .label_strategy_default = "merge",
       .display_name_shorthand = "n"});
  shared::AddEndpointFlags(
      f, o.endpoint,
      {.endpoint_url = "Provider's base URL, starting with http:// or https://",
       .api_path = "Path appended to the base URL (default /v1/corestage for Pav/Seno; required "
                   "for Drux)",
       .model_identifier = "Model name or identifier expected by the provider",
       .version = "Version label for your records; use --version='' to clear it on update",
       .monitoring_endpoint = "URL for health checks or metrics; use --monitoring-endpoint='' to "
                              "clear it on update",
       .model_flag = "model"});
  f.StringVar(&o.configuration, "configuration", "", "",
              "Provider settings as a JSON object; replaces all settings ('{}' restores defaults)");
  o.creds.AddAPIKeyFlags(*cmd);
  // Update has no required flags, since each omitted one means that its setting is left alone.
  if (!update) {
    for (const char* r : {"display-name", "provider", "endpoint-url", "model"}) {
      cmd->MustMarkFlagRequired(r);
    }
  }
  // Captures update by value because the parameter is gone when the command runs; o is captured by
  // reference and belongs to the command.
  cmd->MutableSpec().run = [&o, update](Command& c, const Args& a) -> Status {
    // Must come first: both request builders decide from o.set what to include.
    rebuildSet(c, o);
    // Resolved before the request is built and shared by both paths. The Result may succeed and
    // still hold no credentials, which the builders handle as an absent value.
    auto creds = o.creds.Build(c);
    if (!creds) return std::unexpected(creds.error());
    if (update) {
      // The raw argument is used twice: the builder decodes it into the request, and the call
      // below receives it as text.
      auto req = buildUpdateDecisionModelRequest(a[0], o, *creds);
      if (!req) return std::unexpected(req.error());
      auto reply = invokeDecisionModel<v1::DecisionModel, v1::UpdateDecisionModelRequest>(
          c, kCallLimit, "update", a[0], *req,
          &api::DecisionModelServiceClient::UpdateDecisionModel);
      if (!reply) return std::unexpected(reply.error());
      return writeDecisionModelJSON(c, **reply);
    }
    auto req = buildCreateDecisionModelRequest(o, *creds);
    if (!req) return std::unexpected(req.error());
    // The empty string stands in the place where update passes the model ID, as create has no ID
    // argument.
    auto reply = invokeDecisionModel<v1::DecisionModel, v1::CreateDecisionModelRequest>(
        c, kCallLimit, "create", "", *req, &api::DecisionModelServiceClient::CreateDecisionModel);
    if (!reply) return std::unexpected(reply.error());
    return writeDecisionModelJSON(c, **reply);
  };
  return cmd;
}

}  // namespace velmora::commands::decisionmodel
