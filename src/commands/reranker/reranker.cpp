// `velmora reranker ...`: reranking model endpoints.
#include <fmt/format.h>

#include "api/record_json.h"
#include "api/reranker_service.h"
#include "base/format.h"
#include "base/labels.h"
#include "base/text.h"
#include "base/uuid.h"
#include "commands/families.h"
#include "commands/shared/access_policy_commands.h"
#include "commands/shared/call.h"
#include "commands/shared/credential_flags.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/model_flags.h"
#include "commands/shared/ping_command.h"
#include "commands/shared/provider_list.h"
#include "commands/shared/provider_output.h"
#include "commands/shared/provider_vocab.h"
#include "commands/shared/record_runners.h"
#include "env/env.h"
#include "net/call.h"
#include "net/connection.h"
#include "net/rpc_client.h"

namespace velmora::commands {
namespace {

using cli::Args;
using cli::Command;

Result<std::unique_ptr<api::RerankerServiceClient>> rerankerClient(Command& cmd) {
  return cmd.Env().Client(api::NewRerankerServiceClient);
}

net::Options rerankerOptions(const char* op, const std::string& arg, const char* denied) {
  net::Options opts{
      .Operation = op, .Resource = "reranker", .ResourceID = arg, .MaxRateLimitRetries = 1};
  if (!arg.empty()) {
    opts.Messages[net::CodeNotFound] =
        net::FixedMessage(fmt::format("reranker not found: {}", arg));
    opts.Messages[net::CodePermissionDenied] = net::FixedMessage(denied);
  }
  return opts;
}

// A call about one reranker: the call layer's texts with the not-found and
// permission texts of the command.
shared::RecordCall rerankerCall(const char* op, const char* denied) {
  return {.invalid_id = "invalid reranker ID", .options = [op, denied](const std::string& arg) {
            return rerankerOptions(op, arg, denied);
          }};
}

// ---- create -------------------------------------------------------------------------

struct createOptions {
  std::string id, providerType, dialect, owner;
  shared::DescribeValues describe;
  shared::EndpointValues endpoint;
  std::vector<std::string> modalities;
  shared::CredentialFlagSet creds;
};

Status runCreate(Command& cmd, const createOptions& o) {
  if (o.describe.display_name.empty()) return Fail("display name is required");
  if (o.providerType.empty()) return Fail("provider type is required");
  if (o.endpoint.endpoint_url.empty()) return Fail("endpoint URL is required");
  if (o.endpoint.model_identifier.empty()) return Fail("model identifier is required");
  cmd.SilenceUsage();
  auto provider = shared::parseProviderType(o.providerType);
  if (!provider) return std::unexpected(provider.error());
  auto labels = base::parseLabels(o.describe.labels);
  if (!labels) return std::unexpected(labels.error());
  auto creds = o.creds.Build(cmd);
  if (!creds) return std::unexpected(creds.error());

  v1::CreateRerankerRequest req;
  req.set_display_name(o.describe.display_name);
  req.set_provider_type(*provider);
  req.set_endpoint_url(o.endpoint.endpoint_url);
  req.set_model_identifier(o.endpoint.model_identifier);
  req.mutable_labels()->insert(labels->begin(), labels->end());
  req.set_api_path(o.endpoint.api_path);
  if (!o.modalities.empty()) {
    auto m = shared::parseModalities(o.modalities);
    if (!m) return std::unexpected(m.error());
    for (auto v : *m) req.add_supported_modalities(v);
  }
  VELMORA_TRY(shared::setCreateRerankerDashScopeAPIDialect(cmd, req, o.dialect));
  auto id = base::parseOptionalID(o.id, "reranker");
  if (!id) return std::unexpected(id.error());
  if (*id) req.set_reranker_id(**id);
  if (*creds) *req.mutable_credentials() = std::move(**creds);
  if (cmd.Changed("description")) req.set_description(o.describe.description);
  if (cmd.Changed("version")) req.set_version(o.endpoint.version);
  if (cmd.Changed("monitoring-endpoint"))
    req.set_monitoring_endpoint(o.endpoint.monitoring_endpoint);
  if (!o.owner.empty()) {
    auto owner = base::uuidStringToBytes(o.owner);
    if (!owner) return WrapErr("invalid owner ID", owner.error());
    req.set_owner_id(*owner);
  }

  net::Options opts{
      .Operation = "create reranker", .Resource = "reranker", .MaxRateLimitRetries = 1};
  opts.Messages[net::CodePermissionDenied] = net::FixedMessage(
      o.owner.empty() ? "you don't have permission to create rerankers"
                      : "you don't have permission to create rerankers for other users");
  opts.Messages[net::CodeAlreadyExists] = net::FixedMessage(
      !o.id.empty()
          ? fmt::format("a reranker with ID '{}' (or matching configuration) already exists", o.id)
          : fmt::format("duplicate reranker: you already own a {} reranker for {} (model: {}) "
                        "with these credentials. To create another, use different credentials "
                        "or connection details",
                        o.providerType, o.endpoint.endpoint_url, o.endpoint.model_identifier));
  auto reply = shared::Call(cmd, {.options = std::move(opts)}, rerankerClient,
                            &api::RerankerServiceClient::CreateReranker, req);
  if (!reply) return std::unexpected(reply.error());
  const v1::Reranker& r = **reply;
  std::ostream& out = cmd.Out();
  auto line = [&](std::string_view label, std::string_view value) {
    out << shared::padRight(label, 18) << value << "\n";
  };
  auto local = [](const google::protobuf::Timestamp& t) {
    return base::FormatRFC3339Local(base::Timestamp{t.seconds(), t.nanos()});
  };
  out << "Reranker created successfully!\n\n";
  line("ID:", shared::formatRecordID(r.reranker_id()));
  line("Display Name:", base::EscapeControls(r.display_name()));
  if (!r.description().empty()) line("Description:", base::EscapeControls(r.description()));
  line("Owner:", shared::formatRecordID(r.owner_id()));
  line("Provider Type:", shared::enumShortName(r.provider_type(), "PROVIDER_TYPE_"));
  line("Endpoint URL:", base::EscapeControls(r.endpoint_url()));
  if (!r.api_path().empty()) line("API Path:", base::EscapeControls(r.api_path()));
  line("Model:", base::EscapeControls(r.model_identifier()));
  if (!r.version().empty()) line("Version:", base::EscapeControls(r.version()));
  if (!r.monitoring_endpoint().empty())
    line("Monitoring:", base::EscapeControls(r.monitoring_endpoint()));
  if (!r.labels().empty()) {
    std::vector<std::string> kv;
    for (const auto& [k, v] : r.labels())
      kv.push_back(base::EscapeControls(k) + "=" + base::EscapeControls(v));
    line("Labels:", base::Join(kv, ", "));
  }
  if (r.has_created_at()) line("Created:", local(r.created_at()));
  if (r.has_updated_at()) line("Updated:", local(r.updated_at()));
  return Ok();
}

CommandPtr newCreateCommand() {
  auto cmd = std::make_unique<Command>(Command::Spec{
      .use = "create",
      .short_help = "Create a new reranker",
      .long_help = "Create a new reranker in the Velmora service with the specified configuration.",
      .example =
          "  # Cohere reranker with a client-provided ID\n"
          "  velmora reranker create --id 8a4f2c1d-6b3e-4d7a-9f21-0c5e8b7d6a34 --display-name "
          "cohere \\\n"
          "    --provider-type COHERE --endpoint-url https://api.cohere.com \\\n"
          "    --model-identifier rerank-english-v3.0 --cred-api-key co-...\n"
          "\n"
          "  # The same with a server-generated ID\n"
          "  velmora reranker create --display-name cohere --provider-type COHERE \\\n"
          "    --endpoint-url https://api.cohere.com --model-identifier rerank-english-v3.0 "
          "--cred-api-key co-...\n"
          "\n"
          "  # Jina and Voyage AI rerankers\n"
          "  velmora reranker create --display-name jina --provider-type JINA \\\n"
          "    --endpoint-url https://api.jina.ai --model-identifier jina-reranker-v2-base-"
          "multilingual --cred-api-key jina_...\n"
          "  velmora reranker create --display-name voyage --provider-type VOYAGE \\\n"
          "    --endpoint-url https://api.voyageai.com --model-identifier rerank-2 --cred-api-key "
          "pa-...\n"
          "\n"
          "  # Local vLLM reranker without credentials\n"
          "  velmora reranker create --display-name local --provider-type VLLM \\\n"
          "    --endpoint-url http://localhost:8000 --model-identifier BAAI/bge-reranker-v2-m3 "
          "--label environment=dev\n"
          "\n"
          "  # TEI reranker on a loopback endpoint\n"
          "  velmora reranker create --display-name tei --provider-type TEI \\\n"
          "    --endpoint-url http://127.0.0.1:8080 --model-identifier BAAI/bge-reranker-base\n"
          "\n"
          "  # Cohere reranker for another user\n"
          "  velmora reranker create --display-name shared --provider-type COHERE \\\n"
          "    --endpoint-url https://api.cohere.com --model-identifier rerank-english-v3.0 \\\n"
          "    --cred-api-key co-... --owner 9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d\n"
          "\n"
          "  # DashScope text reranker, key typed at the prompt\n"
          "  velmora reranker create --display-name gte --provider-type DASHSCOPE \\\n"
          "    --endpoint-url https://dashscope-intl.aliyuncs.com --model-identifier gte-rerank "
          "\\\n"
          "    --modalities TEXT --dashscope-api-dialect RERANK_NATIVE_NESTED "
          "--cred-api-key-prompt\n"
          "\n"
          "  # Check that DashScope endpoint first\n"
          "  velmora doctor reranker https://dashscope-intl.aliyuncs.com --model gte-rerank "
          "--probe-dialect --cred-api-key-prompt",
  });
  auto& o = cmd->Keep<createOptions>();
  auto& f = cmd->Flags();
  f.StringVar(&o.id, "id", "", "",
              "Optional: Client-provided UUID for the reranker (16 bytes). Server generates if "
              "omitted.");
  shared::AddDescribeFlags(
      f, o.describe,
      {.display_name = "Display name for the reranker (required)",
       .description = "Description of the reranker",
       .labels = "Labels in key=value format (can be specified multiple times)",
       .labels_shorthand = ""});
  shared::AddEndpointFlags(
      f, o.endpoint,
      {.endpoint_url = "Provider endpoint base URL without the operation path (required)",
       .api_path = "Optional API operation path; omitted values use a provider- and "
                   "dialect-specific default",
       .model_identifier = "Model identifier (required)",
       .version = "Version information",
       .monitoring_endpoint = "Monitoring endpoint URL"});
  f.StringVar(&o.providerType, "provider-type", "", "",
              "Provider type (VLLM, TEI, LLAMA_CPP, VOYAGE, COHERE, JINA, DASHSCOPE) (required)");
  f.StringSliceVar(&o.modalities, "modalities", "", {},
                   "Supported modalities (TEXT, IMAGE, AUDIO, VIDEO); defaults to TEXT");
  f.StringVar(&o.dialect, shared::kDashScopeDialectFlag, "", "",
              "DashScope API dialect for DashScope resources only (RERANK_NATIVE_NESTED or "
              "RERANK_COMPATIBLE_FLAT)");
  f.StringVar(&o.owner, "owner", "", "",
              "Owner ID (for admin use, requires CREATE_RERANKER_ANY permission)");
  o.creds.AddFlags(*cmd);
  for (const char* r : {"display-name", "provider-type", "endpoint-url", "model-identifier"}) {
    cmd->MustMarkFlagRequired(r);
  }
  shared::registerDashScopeAPIDialectCompletion(*cmd, shared::kKindReranker);
  cmd->MutableSpec().run = [&o](Command& c, const Args&) { return runCreate(c, o); };
  return cmd;
}

// ---- get / list / update / delete ------------------------------------------------------

Result<std::string> parseRerankerID(const std::string& arg) {
  auto id = base::uuidStringToBytes(arg);
  if (!id) return WrapErr("invalid reranker ID", id.error());
  return id;
}

struct listOptions {
  std::vector<std::string> labels;
  std::string providerType, owner, format = "table";
  bool noTrunc = false, quiet = false;
};

Status runList(Command& cmd, const listOptions& o) {
  if (auto st = shared::CheckFormat(shared::kListFormat, o.format); !st) {
    return std::unexpected(st.error());
  }
  cmd.SilenceUsage();
  v1::ListRerankersRequest req;
  if (auto st = shared::setProviderListFilters(cmd, o.labels, o.owner, o.providerType, req); !st) {
    return st;
  }
  auto reply = shared::Call(cmd, {.options = rerankerOptions("list rerankers", "", "")},
                            rerankerClient, &api::RerankerServiceClient::ListRerankers, req);
  if (!reply) return std::unexpected(reply.error());
  const v1::ListRerankersResponse& resp = **reply;
  return shared::PrintProviderList(cmd.Out(), resp, resp.rerankers(),
                                   shared::ProviderListTable<v1::Reranker>{
                                       .id = &v1::Reranker::reranker_id,
                                       .id_header = "RERANKER ID",
                                       .empty = "No rerankers found matching the criteria.\n",
                                       .rule = 99},
                                   o.format, o.quiet, o.noTrunc);
}

struct updateOptions {
  std::string dialect;
  shared::DescribeValues describe;
  shared::EndpointValues endpoint;
  std::vector<std::string> modalities;
  shared::CredentialFlagSet creds;
};

Status runUpdate(Command& cmd, const updateOptions& o, const std::string& arg) {
  auto id = parseRerankerID(arg);
  if (!id) return std::unexpected(id.error());
  cmd.SilenceUsage();
  auto labels = base::parseLabels(o.describe.labels);
  if (!labels) return std::unexpected(labels.error());
  auto creds = o.creds.Build(cmd);
  if (!creds) return std::unexpected(creds.error());
  v1::UpdateRerankerRequest req;
  req.set_reranker_id(*id);
  VELMORA_TRY(shared::setUpdateRerankerDashScopeAPIDialect(cmd, req, o.dialect));
  if (cmd.Changed("display-name")) req.set_display_name(o.describe.display_name);
  if (cmd.Changed("description")) req.set_description(o.describe.description);
  if (cmd.Changed("endpoint-url")) req.set_endpoint_url(o.endpoint.endpoint_url);
  if (cmd.Changed("api-path")) req.set_api_path(o.endpoint.api_path);
  if (cmd.Changed("model-identifier")) req.set_model_identifier(o.endpoint.model_identifier);
  if (*creds) *req.mutable_credentials() = std::move(**creds);
  if (cmd.Changed("version")) req.set_version(o.endpoint.version);
  if (cmd.Changed("monitoring-endpoint"))
    req.set_monitoring_endpoint(o.endpoint.monitoring_endpoint);
  auto modalities = shared::parseChangedModalitiesFlag(cmd, "modalities", o.modalities);
  if (!modalities) return std::unexpected(modalities.error());
  for (auto m : modalities->modalities) req.add_supported_modalities(m);
  if (!labels->empty()) {
    v1::StringMap* target = o.describe.label_strategy == "replace" ? req.mutable_replace_labels()
                                                                   : req.mutable_merge_labels();
    target->mutable_labels()->insert(labels->begin(), labels->end());
  }
  auto reply = shared::Call(
      cmd,
      {.options = rerankerOptions("update reranker", arg,
                                  "you don't have permission to update this reranker")},
      rerankerClient, &api::RerankerServiceClient::UpdateReranker, req);
  if (!reply) return std::unexpected(reply.error());
  cmd.Out() << fmt::format("Reranker {} updated successfully\n", arg);
  auto json = api::formatProtoMessageAsJSON(**reply);
  if (!json) {
    cmd.Out() << fmt::format("Warning: Could not format updated reranker details: {}\n",
                             json.error().message());
    return Ok();
  }
  cmd.Out() << "\nUpdated reranker details:\n" << *json << "\n";
  return Ok();
}

}  // namespace

CommandPtr NewRerankerCommand() {
  auto group = std::make_unique<Command>(Command::Spec{
      .use = "reranker",
      .short_help = "Manage Velmora rerankers",
      .long_help = "Create, get, list, update, and delete rerankers in the Velmora service.",
  });
  group->AddCommand(newCreateCommand());

  auto get = std::make_unique<Command>(Command::Spec{
      .use = "get [reranker-id]",
      .short_help = "Get reranker details",
      .long_help = "Get details for a specific reranker by its ID.",
      .args = cli::ExactArgs(1),
  });
  auto& include = get->Keep<bool>();
  get->Flags().BoolVar(&include, "include-credentials", "", false,
                       "Include stored credentials in JSON output (requires "
                       "READ_RERANKER_CREDENTIALS; output may expose secrets)");
  get->MutableSpec().run = [&include](Command& c, const Args& a) {
    return shared::RunGetByID(
        c, a[0], rerankerCall("get reranker", "you don't have permission to access this reranker"),
        rerankerClient,
        shared::RequestWithID(
            &v1::GetRerankerRequest::mutable_reranker_id,
            [&](v1::GetRerankerRequest& req) { req.set_include_credentials(include); }),
        &api::RerankerServiceClient::GetReranker,
        [&](const v1::Reranker& r) { return shared::writeProviderGetJSON(c, r, include); });
  };
  group->AddCommand(std::move(get));

  auto list = std::make_unique<Command>(Command::Spec{
      .use = "list",
      .short_help = "List rerankers",
      .long_help = "List rerankers in the Velmora service with filtering and output options.",
      .example = "  # List all rerankers\n"
                 "  velmora reranker list\n"
                 "\n"
                 "  # Filter by two labels, by provider, by owner\n"
                 "  velmora reranker list --label env=prod --label team=search\n"
                 "  velmora reranker list --provider-type VLLM\n"
                 "  velmora reranker list --owner 9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d\n"
                 "\n"
                 "  # Detailed JSON output, tabular output with headers (default), compact "
                 "single-line format\n"
                 "  velmora reranker list --format json\n"
                 "  velmora reranker list --format table\n"
                 "  velmora reranker list --format compact\n"
                 "\n"
                 "  # IDs only\n"
                 "  velmora reranker list --quiet",
  });
  auto& lo = list->Keep<listOptions>();
  auto& lf = list->Flags();
  lf.StringSliceVar(&lo.labels, "label", "l", {},
                    "Filter rerankers by label in key=value format (can be specified multiple "
                    "times)");
  lf.StringVar(&lo.providerType, "provider-type", "p", "",
               "Filter rerankers by provider type (VLLM, TEI, VOYAGE, COHERE, JINA, DASHSCOPE)");
  lf.StringVar(&lo.owner, "owner", "o", "", "Filter rerankers by owner ID (UUID)");
  shared::AddFormatFlag(lf, lo.format, shared::kListFormat);
  lf.BoolVar(&lo.noTrunc, "no-trunc", "", false, "Do not truncate output values");
  lf.BoolVar(&lo.quiet, "quiet", "q", false, "Output only reranker IDs");
  list->MutableSpec().run = [&lo](Command& c, const Args&) { return runList(c, lo); };
  group->AddCommand(std::move(list));

  auto update = std::make_unique<Command>(Command::Spec{
      .use = "update [reranker-id]",
      .short_help = "Update a reranker",
      .long_help = "Update a reranker in the Velmora service.",
      .example = "  velmora reranker update <reranker-id> --display-name \"New name\"\n"
                 "  velmora reranker update <reranker-id> --endpoint-url https://api.cohere.com\n"
                 "  velmora reranker update <reranker-id> --cred-api-key co-...\n"
                 "  velmora reranker update <reranker-id> --modalities TEXT,IMAGE\n"
                 "  velmora reranker update <reranker-id> --label env=prod --label team=search "
                 "--label-strategy replace\n"
                 "  velmora reranker update <reranker-id> --label tier=gold --label-strategy merge",
      .args = cli::ExactArgs(1),
  });
  auto& uo = update->Keep<updateOptions>();
  auto& uf = update->Flags();
  shared::AddDescribeFlags(uf, uo.describe, shared::ProviderUpdateDescribeTexts("reranker"));
  shared::AddEndpointFlags(uf, uo.endpoint, shared::ProviderUpdateEndpointTexts());
  uf.StringVar(&uo.dialect, shared::kDashScopeDialectFlag, "", "",
               "New DashScope API dialect for DashScope resources only (RERANK_NATIVE_NESTED or "
               "RERANK_COMPATIBLE_FLAT)");
  uf.StringSliceVar(&uo.modalities, "modalities", "", {},
                    "New supported modalities (TEXT, IMAGE, AUDIO, VIDEO); non-empty replaces the "
                    "stored set");
  uo.creds.AddFlags(*update);
  shared::registerDashScopeAPIDialectCompletion(*update, shared::kKindReranker);
  update->MutableSpec().run = [&uo](Command& c, const Args& a) { return runUpdate(c, uo, a[0]); };
  group->AddCommand(std::move(update));

  group->AddCommand(std::make_unique<Command>(Command::Spec{
      .use = "delete [reranker-id]",
      .short_help = "Delete a reranker",
      .long_help = "Delete a reranker from the Velmora service by its ID.",
      .args = cli::ExactArgs(1),
      .run =
          [](Command& c, const Args& a) {
            return shared::RunDeleteByID(
                c, a[0],
                rerankerCall("delete reranker",
                             "you don't have permission to delete this reranker"),
                rerankerClient,
                shared::RequestWithID(&v1::DeleteRerankerRequest::mutable_reranker_id),
                &api::RerankerServiceClient::DeleteReranker,
                shared::DeletedText{.message = "Reranker {} deleted successfully\n"});
          },
  }));
  group->AddCommand(shared::newAccessPolicyResourceCommand(
      "reranker", "reranker-id", v1::ACCESS_POLICY_RESOURCE_KIND_RERANKER, false));
  group->AddCommand(shared::NewPingCommand("reranker", v1::TARGET_TYPE_RERANKER));
  return group;
}

}  // namespace velmora::commands
