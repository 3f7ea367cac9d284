// `velmora llm update`.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/llm_service.h"
#include "base/error.h"
#include "base/labels.h"
#include "base/text.h"
#include "base/uuid.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/families.h"
#include "commands/llm/llm_common.h"
#include "commands/shared/call.h"
#include "commands/shared/credential_flags.h"
#include "commands/shared/label_update.h"
#include "commands/shared/model_flags.h"
#include "commands/shared/provider_output.h"
#include "commands/shared/provider_vocab.h"

namespace velmora::commands::llm {
namespace {

// Changes a stored LLM through a request filled from the command's flags. The constructor
// registers flags that write into a kept updateOptions; at run time runUpdate decodes the ID with
// parseLLMID, turns the options into request fields, makes one UpdateLLM call and prints a summary
// of the returned record. The conversions all come before the call, so a value that fails to parse
// ends the command with no update sent.
Result<std::string> parseLLMID(const std::string& arg) {
  auto id = base::uuidStringToBytes(arg);
  if (!id) return WrapErr("invalid LLM ID format", id.error());
  return id;
}

// Holds the flag values between parsing and the run. The defaults here do not show whether a flag
// was given, which is why runUpdate also needs the command.
struct updateOptions {
  std::string dialect, clientConfig;
  shared::DescribeValues describe;
  shared::EndpointValues endpoint;
  std::vector<std::string> modalities;
  int32_t maxContextLength = 0;
  modelFlags model;
  shared::CredentialFlagSet creds;
};

Status runUpdate(Command& cmd, const updateOptions& o, const std::string& arg) {
  auto id = parseLLMID(arg);
  if (!id) return std::unexpected(id.error());
  auto creds = o.creds.Build(cmd);
  if (!creds) return std::unexpected(creds.error());
  v1::UpdateLLMRequest req;
  req.set_llm_id(*id);
  VELMORA_TRY(shared::setUpdateLLMDashScopeAPIDialect(cmd, req, o.dialect));
  // Changed tells a flag given with an empty or zero value from one left out: --description ""
  // sets an empty description in the request, while omitting the flag leaves the field unset.
  // Version, monitoring endpoint and context length follow the same rule.
  if (cmd.Changed("display-name")) req.set_display_name(o.describe.display_name);
  if (cmd.Changed("description")) req.set_description(o.describe.description);
  // The check after Build dealt with failure; this one asks whether there are any credentials at
  // all. Without them the request field stays unset.
  if (*creds) *req.mutable_credentials() = std::move(**creds);
  if (cmd.Changed("version")) req.set_version(o.endpoint.version);
  if (cmd.Changed("monitoring-endpoint"))
    req.set_monitoring_endpoint(o.endpoint.monitoring_endpoint);
  if (cmd.Changed("max-context-length")) req.set_max_context_length(o.maxContextLength);
  // Unlike the plain fields above, an empty value counts as not given here, so --client-config ""
  // adds no configuration and is not parsed.
  if (cmd.Changed("client-config") && !o.clientConfig.empty()) {
    auto cfg = parseClientConfig(o.clientConfig);
    if (!cfg) return std::unexpected(cfg.error());
    *req.mutable_client_config() = std::move(*cfg);
  }
  // The list is sent whole, not as a difference from the stored set: TEXT,IMAGE becomes two
  // entries. An empty result adds no entries to the request.
  auto modalities = shared::parseChangedModalitiesFlag(cmd, "modalities", o.modalities);
  if (!modalities) return std::unexpected(modalities.error());
  for (auto m : modalities->modalities) req.add_supported_modalities(m);
  if (o.model.anyCapabilityGiven(cmd)) *req.mutable_capabilities() = o.model.buildLLMCapabilities();
  // The message is attached only when the builder returns one; otherwise the field stays unset.
  if (auto s = o.model.buildLLMSamplingParams(cmd)) *req.mutable_default_sampling_params() = *s;
  // The label strategy is read only along with --label. For example, --label tier=gold
  // --label-strategy merge passes one pair and the word merge to the helper that fills the
  // request.
  if (cmd.Changed("label")) {
    auto labels = base::parseLabels(o.describe.labels);
    if (!labels) return std::unexpected(labels.error());
    VELMORA_TRY(shared::PutUpdateLabels(req, o.describe.label_strategy, *labels));
  }
  auto reply = shared::Call(
      cmd,
      {.options = llmOptions("update LLM", arg, "you don't have permission to update this LLM"),
       .silence_usage = false,
       .timeout = kDeadline},
      llmClient, &api::LLMServiceClient::UpdateLLM, req);
  if (!reply) return std::unexpected(reply.error());
  const v1::LLM& l = **reply;
  // Reports what the server returned, not what was typed. Name and model are free text, so they go
  // through control-character escaping before reaching the output.
  cmd.Out() << fmt::format("LLM updated successfully!\nID: {}\nName: {}\nProvider: {}\nModel: {}\n",
                           base::formatUUID(l.llm_id()), base::EscapeControls(l.display_name()),
                           shared::enumShortName(l.provider_type(), ""),
                           base::EscapeControls(l.model_identifier()));
  return Ok();
}

}  // namespace

CommandPtr newUpdateCommand() {
  auto cmd = std::make_unique<Command>(Command::Spec{
      .use = "update <llm-id>",
      .short_help = "Update an LLM",
      .long_help = "Update an existing LLM's configuration.",
      .example = "  # New display name and description\n"
                 "  velmora llm update <llm-id> --display-name gpt4o --description \"Primary\"\n"
                 "\n"
                 "  # Capabilities\n"
                 "  velmora llm update <llm-id> --supports-chat --no-supports-completion "
                 "--supports-function-calling\n"
                 "\n"
                 "  # Sampling\n"
                 "  velmora llm update <llm-id> --sampling-max-tokens 2048 --sampling-temperature "
                 "0.5\n"
                 "\n"
                 "  # Replace the modalities\n"
                 "  velmora llm update <llm-id> --modalities TEXT,IMAGE\n"
                 "\n"
                 "  # Rotate the inline API key\n"
                 "  velmora llm update <llm-id> --cred-api-key sk-...\n"
                 "\n"
                 "  # Replace all labels, or merge one\n"
                 "  velmora llm update <llm-id> --label env=prod --label team=ml "
                 "--label-strategy replace\n"
                 "  velmora llm update <llm-id> --label tier=gold --label-strategy merge",
      .args = cli::ExactArgs(1),
      .calls = {.services = {"LLMService"}, .from_json = true},
  });
  // The flags keep addresses inside this object and the run callback captures it by reference, so
  // it has to live as long as the command.
  auto& o = cmd->Keep<updateOptions>();
  auto& f = cmd->Flags();
  shared::AddDescribeFlags(
      f, o.describe,
      {.display_name = "New display name for the LLM",
       .description = "New description for the LLM",
       .labels = "Labels in key=value format (can be specified multiple times)",
       .label_strategy = "Label update strategy: 'replace' to overwrite all existing labels, "
                         "'merge' to add to existing labels"});
  shared::AddEndpointFlags(f, o.endpoint,
                           {.version = "New version for the LLM",
                            .monitoring_endpoint = "New monitoring endpoint for the LLM"});
  f.StringVar(&o.dialect, shared::kDashScopeDialectFlag, "", "",
              "New DashScope API dialect for DashScope resources only (LLM_NATIVE_TEXT, "
              "LLM_NATIVE_MULTIMODAL, or OPENAI_COMPATIBLE)");
  f.Int32Var(&o.maxContextLength, "max-context-length", "", 0,
             "New maximum context length in tokens");
  f.StringVar(&o.clientConfig, "client-config", "", "",
              "New provider-specific client configuration as JSON string");
  f.StringSliceVar(&o.modalities, "modalities", "", {},
                   "New supported modalities (TEXT, IMAGE, AUDIO, VIDEO); non-empty replaces the "
                   "stored set");
  o.creds.AddFlags(*cmd);
  o.model.add(*cmd);
  shared::registerDashScopeAPIDialectCompletion(*cmd, shared::kKindLLM);
  // Indexing the first argument relies on ExactArgs(1) above; loosening that rule would need a
  // length check here.
  cmd->MutableSpec().run = [&o](Command& c, const Args& a) { return runUpdate(c, o, a[0]); };
  return cmd;
}

}  // namespace velmora::commands::llm
