// `velmora decision-model ...`: decision models at Pav, Seno and Drux.
#include "commands/decisionmodel/decision_model.h"
#include "commands/families.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "api/record_json.h"
#include "base/json.h"
#include "base/labels.h"
#include "base/text.h"
#include "base/uuid.h"
#include "commands/shared/access_policy_commands.h"
#include "commands/shared/access_vocabulary.h"
#include "commands/shared/call_context.h"
#include "commands/shared/credential_flags.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/lifecycle_output.h"
#include "commands/shared/model_flags.h"
#include "commands/shared/provider_output.h"
#include "commands/shared/record_runners.h"
#include "env/env.h"
#include "net/call.h"
#include "net/connection.h"
#include "net/rpc_client.h"

namespace velmora::commands::decisionmodel {

using cli::Args;
using cli::Command;
using std::chrono::nanoseconds;

Result<std::unique_ptr<api::DecisionModelServiceClient>> decisionModelClient(Command& cmd,
                                                                             nanoseconds limit) {
  const nanoseconds dial = limit.count() > 0 ? limit : net::kDefaultRequestTimeout;
  return cmd.Env().Client(api::NewDecisionModelServiceClient, dial, limit);
}

namespace {

std::string decisionModelAction(std::string_view op) {
  if (op == "list") return "list decision models";
  if (op == "decide") return "request decisions from decision model";
  return fmt::format("{} decision model", op);
}

}  // namespace

shared::CallSpec decisionModelCallSpec(std::string_view op, std::chrono::nanoseconds limit,
                                       const std::string& resourceID) {
  return {.options = {.Operation = decisionModelAction(op),
                      .Resource = "decision model",
                      .ResourceID = resourceID,
                      .MaxRateLimitRetries = 0},
          .order = shared::CallOrder::kKeyFirst,
          .timeout = limit,
          .require_reply = true,
          .empty_reply = fmt::format("server returned an empty response to decision-model {}", op)};
}

Status writeDecisionModelJSON(Command& cmd, const google::protobuf::Message& msg) {
  auto json = api::formatProtoMessageAsJSON(msg);
  if (!json) return std::unexpected(json.error());
  cmd.Out() << *json << "\n";
  if (!cmd.Out()) return Fail("write error");
  return Ok();
}

namespace {

constexpr std::string_view kProviderPrefix = "DECISION_MODEL_PROVIDER_TYPE_";
constexpr nanoseconds kCallLimit = std::chrono::seconds(30);

// A get or delete by ID: the family's call wrapper as data.
shared::RecordCall decisionModelCallByID(std::string_view op) {
  return {.invalid_id = "decision model ID must be a UUID",
          .options =
              [op](const std::string& arg) {
                return decisionModelCallSpec(op, kCallLimit, arg).options;
              },
          .call = decisionModelCallSpec(op, kCallLimit)};
}

Result<std::unique_ptr<api::DecisionModelServiceClient>> decisionModelClientByID(Command& cmd) {
  return decisionModelClient(cmd, kCallLimit);
}

Result<v1::DecisionModelProviderType> parseDecisionModelProvider(std::string_view text) {
  std::string name = shared::normalizeEnumToken(text);
  if (std::string_view(name).starts_with(kProviderPrefix)) name.erase(0, kProviderPrefix.size());
  v1::DecisionModelProviderType value{};
  if (!v1::DecisionModelProviderType_Parse(std::string(kProviderPrefix) + name, &value) ||
      value == v1::DECISION_MODEL_PROVIDER_TYPE_UNSPECIFIED) {
    return Failf("invalid --provider {}; choose pav, seno, or drux", base::Quote(text));
  }
  return value;
}

struct decisionModelWriteOptions {
  std::string id, owner, provider, configuration;
  shared::DescribeValues describe;
  shared::EndpointValues endpoint;
  std::set<std::string> set;
  shared::CredentialFlagSet creds;
};

void rebuildSet(Command& cmd, decisionModelWriteOptions& o) {
  o.set.clear();
  for (cli::Flag* f : cmd.Flags().Sorted()) {
    if (f->changed) o.set.insert(f->name);
  }
}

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

Result<v1::CreateDecisionModelRequest> buildCreateDecisionModelRequest(
    const decisionModelWriteOptions& o, const std::optional<v1::EndpointAuthentication>& creds) {
  v1::CreateDecisionModelRequest req;
  auto id = base::parseOptionalID(o.id, "decision model");
  if (!id) return std::unexpected(id.error());
  if (o.set.contains("owner")) {
    auto owner = base::uuidStringToBytes(o.owner);
    if (!owner) return WrapErr("--owner must be the UUID of a user or service", owner.error());
    req.set_owner_id(*owner);
  }
  auto provider = parseDecisionModelProvider(o.provider);
  if (!provider) return std::unexpected(provider.error());
  auto labels = base::parseLabels(o.describe.labels);
  if (!labels) return std::unexpected(labels.error());
  auto cfg = decisionModelConfiguration(o);
  if (!cfg) return std::unexpected(cfg.error());
  if (*id) req.set_decision_model_id(**id);
  req.set_display_name(o.describe.display_name);
  req.set_description(o.describe.description);
  req.set_provider_type(*provider);
  req.set_endpoint_url(o.endpoint.endpoint_url);
  req.set_api_path(o.endpoint.api_path);
  req.set_model_identifier(o.endpoint.model_identifier);
  if (creds) *req.mutable_credentials() = *creds;
  if (*cfg) *req.mutable_configuration() = std::move(**cfg);
  req.mutable_labels()->insert(labels->begin(), labels->end());
  req.set_version(o.endpoint.version);
  req.set_monitoring_endpoint(o.endpoint.monitoring_endpoint);
  return req;
}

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
  if (o.set.contains("display-name")) req.set_display_name(o.describe.display_name);
  if (o.set.contains("description")) req.set_description(o.describe.description);
  if (o.set.contains("endpoint-url")) req.set_endpoint_url(o.endpoint.endpoint_url);
  if (o.set.contains("api-path")) req.set_api_path(o.endpoint.api_path);
  if (o.set.contains("model")) req.set_model_identifier(o.endpoint.model_identifier);
  if (o.set.contains("version")) req.set_version(o.endpoint.version);
  if (o.set.contains("monitoring-endpoint"))
    req.set_monitoring_endpoint(o.endpoint.monitoring_endpoint);
  if (o.set.contains("label-strategy") && !o.set.contains("label")) {
    return Fail(
        "--label-strategy requires --label; to clear all labels, use --label-strategy=replace "
        "--label=''");
  }
  if (!o.set.contains("label")) return req;
  auto labels = base::parseLabels(o.describe.labels);
  if (!labels) return std::unexpected(labels.error());
  v1::StringMap* target = nullptr;
  if (o.describe.label_strategy == "merge") {
    target = req.mutable_merge_labels();
  } else if (o.describe.label_strategy == "replace") {
    target = req.mutable_replace_labels();
  } else {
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
  auto cmd = std::make_unique<Command>(std::move(spec));
  auto& o = cmd->Keep<decisionModelWriteOptions>();
  auto& f = cmd->Flags();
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
  if (!update) {
    for (const char* r : {"display-name", "provider", "endpoint-url", "model"}) {
      cmd->MustMarkFlagRequired(r);
    }
  }
  cmd->MutableSpec().run = [&o, update](Command& c, const Args& a) -> Status {
    rebuildSet(c, o);
    auto creds = o.creds.Build(c);
    if (!creds) return std::unexpected(creds.error());
    if (update) {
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
    auto reply = invokeDecisionModel<v1::DecisionModel, v1::CreateDecisionModelRequest>(
        c, kCallLimit, "create", "", *req, &api::DecisionModelServiceClient::CreateDecisionModel);
    if (!reply) return std::unexpected(reply.error());
    return writeDecisionModelJSON(c, **reply);
  };
  return cmd;
}

// ---- list -------------------------------------------------------------------------

struct decisionModelListOptions {
  std::string owner, provider, pageToken, format = "table";
  int32_t pageSize = 0;
  std::vector<std::string> labels;
  bool quiet = false, noTruncate = false, ownerSet = false, providerSet = false,
       pageSizeSet = false;
};

Result<v1::ListDecisionModelsRequest> buildListDecisionModelsRequest(
    const decisionModelListOptions& o) {
  v1::ListDecisionModelsRequest req;
  if (o.ownerSet) {
    auto owner = base::uuidStringToBytes(o.owner);
    if (!owner) return WrapErr("--owner must be the UUID of a user or service", owner.error());
    req.set_owner_id(*owner);
  }
  if (o.providerSet) {
    auto p = parseDecisionModelProvider(o.provider);
    if (!p) return std::unexpected(p.error());
    req.set_provider_type(*p);
  }
  auto labels = base::parseLabels(o.labels);
  if (!labels) return std::unexpected(labels.error());
  req.mutable_label_selectors()->insert(labels->begin(), labels->end());
  return req;
}

// The hint's values, in single quotes.
std::string hintQuote(std::string_view v) {
  return base::ShellHintValue(v, base::HintQuote::kSingle);
}

// How a page of decision models prints: json (every field present, no hint),
// table, compact or quiet, each followed by the hint for the next page.
shared::ListOutput<v1::ListDecisionModelsResponse> decisionModelListOutput(
    const decisionModelListOptions& o) {
  using Page = v1::ListDecisionModelsResponse;
  auto provider = [](const v1::DecisionModel& m) {
    return shared::enumShortName(m.provider_type(), kProviderPrefix);
  };
  auto json = [](std::ostream& out, const Page& resp) -> Status {
    auto json = api::formatProtoMessageAsJSON(resp);
    if (!json) return std::unexpected(json.error());
    nlohmann::json merged = {
        {"decisionModels", nlohmann::json::array()}, {"nextPageToken", ""}, {"totalCount", "0"}};
    auto parsed = nlohmann::json::parse(*json, nullptr, false);
    if (parsed.is_object()) {
      for (auto& [k, v] : parsed.items()) merged[k] = v;
    }
    std::string text = base::WriteJSON(merged);
    out << text;
    if (!text.ends_with("\n")) out << "\n";
    return Ok();
  };
  auto table = [&o, provider](std::ostream& out, const Page& resp) {
    auto row = [&](std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
      out << shared::padRight(a, 36) << " " << shared::padRight(b, 30) << " "
          << shared::padRight(c, 8) << " " << d << "\n";
    };
    row("DECISION MODEL ID", "DISPLAY NAME", "PROVIDER", "MODEL");
    for (const auto& m : resp.decision_models()) {
      row(base::formatUUID(m.decision_model_id()),
          base::EscapeControls(base::truncateMaybe(m.display_name(), 30, o.noTruncate)),
          provider(m),
          base::EscapeControls(base::truncateMaybe(m.model_identifier(), 40, o.noTruncate)));
    }
    out << fmt::format("{} shown, {} total\n", resp.decision_models_size(), resp.total_count());
    return Ok();
  };
  auto compact = [provider](std::ostream& out, const Page& resp) {
    for (const auto& m : resp.decision_models()) {
      out << fmt::format("{}\t{}\t{}\t{}\n", base::formatUUID(m.decision_model_id()),
                         base::EscapeControls(m.display_name()), provider(m),
                         base::EscapeControls(m.model_identifier()));
    }
    return Ok();
  };
  auto quiet = [](std::ostream& out, const Page& resp) {
    for (const auto& m : resp.decision_models()) {
      out << base::formatUUID(m.decision_model_id()) << "\n";
    }
    return Ok();
  };
  auto hint = [&o](const std::string& token, const std::string& format) {
    std::string hint = "velmora decision-model list --page-token " + hintQuote(token);
    if (o.ownerSet) hint += " --owner " + hintQuote(o.owner);
    if (o.providerSet) hint += " --provider " + hintQuote(o.provider);
    if (o.pageSizeSet) hint += fmt::format(" --page-size {}", o.pageSize);
    std::vector<std::string> labels = o.labels;
    std::sort(labels.begin(), labels.end());
    for (const auto& l : labels) hint += " --label " + hintQuote(l);
    if (o.noTruncate) hint += " --no-trunc";
    hint += " --format " + format;
    return std::vector<shared::HintPart>{{fmt::format("\nNext page:\n  {}\n", hint), ""}};
  };
  return {.formats = shared::LifecycleFormats<Page>(json, table, compact, quiet),
          .next_token = [](const Page& resp) { return resp.next_page_token(); },
          .hint = hint};
}

std::unique_ptr<Command> newDecisionModelListCommand() {
  auto cmd = std::make_unique<Command>(Command::Spec{
      .use = "list",
      .short_help = "List decision models you can read",
      .long_help = "List one page of the decision models you may read, newest first by creation\n"
                   "time. Use --page-token to fetch the next page with the same filters and page\n"
                   "size.",
      .example = "  # Filter by provider and label\n"
                 "  velmora decision-model list --provider seno --label team=risk\n"
                 "\n"
                 "  # Page through results as JSON\n"
                 "  velmora decision-model list --page-size 25 --format json",
      .args = cli::NoArgs(),
  });
  auto& o = cmd->Keep<decisionModelListOptions>();
  auto& f = cmd->Flags();
  f.StringVar(&o.owner, "owner", "o", "", "Show only models owned by this user or service UUID");
  f.StringVar(&o.provider, "provider", "", "",
              "Show only models from this provider: pav, seno, drux");
  f.StringSliceVar(&o.labels, "label", "l", {},
                   "Require an exact label match as key=value; repeat to require all labels");
  f.Int32Var(&o.pageSize, "page-size", "", 0,
             "Models per page (0 uses the server default of 50; maximum 1000)");
  f.StringVar(&o.pageToken, "page-token", "", "",
              "Token returned by the previous page; keep the same filters and page size");
  shared::AddFormatFlag(f, o.format, shared::kLifecycleListFormat);
  f.BoolVar(&o.quiet, "quiet", "q", false, "Print only UUIDs");
  f.BoolVar(&o.noTruncate, "no-trunc", "", false,
            "Show full names and model identifiers in the table");
  cmd->MutableSpec().run = [&o](Command& c, const Args&) -> Status {
    o.ownerSet = c.Changed("owner");
    o.providerSet = c.Changed("provider");
    o.pageSizeSet = c.Changed("page-size");
    auto req = buildListDecisionModelsRequest(o);
    if (!req) return std::unexpected(req.error());
    auto format = shared::ResolveLifecycleListOutput(c, o.format, o.quiet);
    if (!format) return std::unexpected(format.error());
    return shared::RunList(
        c, decisionModelCallSpec("list", kCallLimit, ""),
        [](Command& cc) { return decisionModelClient(cc, kCallLimit); },
        &api::DecisionModelServiceClient::ListDecisionModels, std::move(*req),
        {.size = o.pageSize,
         .token = o.pageToken,
         .size_flag = "page-size",
         .token_flag = "page-token",
         .size_always = true},
        *format, decisionModelListOutput(o));
  };
  return cmd;
}

std::unique_ptr<Command> newDecisionModelGroup() {
  auto group = std::make_unique<Command>(Command::Spec{
      .use = "decision-model",
      .short_help = "Manage decision models and request decisions",
      .long_help = "Velmora connects to Pav, Seno and Drux decision models. 'create' registers a\n"
                   "model, 'get' shows its settings and the question types it supports, and\n"
                   "'decide' sends a decision request. Credentials are shown only with\n"
                   "'get --include-credentials'.",
  });
  group->AddCommand(newDecisionModelWriteCommand(false));
  group->AddCommand(newDecisionModelWriteCommand(true));

  auto get = std::make_unique<Command>(Command::Spec{
      .use = "get <decision-model-id>",
      .short_help = "Get a decision model and its capabilities",
      .args = cli::ExactArgs(1),
  });
  auto& include = get->Keep<bool>();
  get->Flags().BoolVar(&include, "include-credentials", "", false,
                       "Show stored credentials in the output; requires "
                       "READ_DECISION_MODEL_CREDENTIALS");
  get->MutableSpec().run = [&include](Command& c, const Args& a) {
    return shared::RunGetByID(
        c, a[0], decisionModelCallByID("get"), decisionModelClientByID,
        shared::RequestWithID(
            &v1::GetDecisionModelRequest::mutable_decision_model_id,
            [&](v1::GetDecisionModelRequest& req) { req.set_include_credentials(include); }),
        &api::DecisionModelServiceClient::GetDecisionModel,
        [&](const v1::DecisionModel& m) { return writeDecisionModelJSON(c, m); });
  };
  group->AddCommand(std::move(get));
  group->AddCommand(newDecisionModelListCommand());
  group->AddCommand(std::make_unique<Command>(Command::Spec{
      .use = "delete <decision-model-id>",
      .short_help = "Remove a decision model from Velmora",
      .long_help = "Remove a decision model's connection settings from Velmora. The model at the\n"
                   "provider is unchanged.",
      .args = cli::ExactArgs(1),
      .run =
          [](Command& c, const Args& a) {
            return shared::RunDeleteByID(
                c, a[0], decisionModelCallByID("delete"), decisionModelClientByID,
                shared::RequestWithID(&v1::DeleteDecisionModelRequest::mutable_decision_model_id),
                &api::DecisionModelServiceClient::DeleteDecisionModel,
                shared::DeletedText{.message = "Decision model deleted: {}\n"});
          },
  }));
  group->AddCommand(newDecisionModelDecideCommand());
  group->AddCommand(shared::newAccessPolicyResourceCommand(
      "decision-model", "decision-model-id", v1::ACCESS_POLICY_RESOURCE_KIND_DECISION_MODEL,
      false));
  group->AddCommand(shared::NewPingCommand("decision model", v1::TARGET_TYPE_DECISION_MODEL));
  return group;
}

}  // namespace
}  // namespace velmora::commands::decisionmodel

namespace velmora::commands {

CommandPtr NewDecisionModelCommand() { return decisionmodel::newDecisionModelGroup(); }

}  // namespace velmora::commands
