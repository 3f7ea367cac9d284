// `velmora llm create`: registration of a large-language-model endpoint.
#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/llm_service.h"
#include "base/error.h"
#include "base/format.h"
#include "base/labels.h"
#include "base/text.h"
#include "base/uuid.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/families.h"
#include "commands/llm/llm_common.h"
#include "commands/shared/call.h"
#include "commands/shared/credential_flags.h"
#include "commands/shared/model_flags.h"
#include "commands/shared/provider_output.h"
#include "commands/shared/provider_vocab.h"
#include "net/call.h"
#include "net/rpc_client.h"

namespace velmora::commands::llm {
namespace {

// Turns a capability key from a status into its display text. The keys are spelled with
// underscores, unlike the flag names. An unknown key is shown unchanged, so a new capability still
// appears.
std::string formatCapabilityName(std::string_view key) {
  if (key == "supports_chat") return "Chat Support";
  if (key == "supports_completion") return "Completion Support";
  if (key == "supports_function_calling") return "Function Calling";
  if (key == "supports_system_messages") return "System Messages";
  if (key == "supports_streaming") return "Streaming";
  if (key == "supports_sampling_parameters") return "Sampling Parameters";
  return std::string(key);
}

// Prints the statuses that came with a successful create in two groups: capabilities the server
// inferred, then the rest. Each group keeps the order of the reply, and an empty group prints
// nothing, not even its heading.
void displayCreateLLMStatuses(std::ostream& out,
                              const google::protobuf::RepeatedPtrField<v1::VelmoraStatus>& all) {
  // These point into the reply instead of copying the messages, so `all` must outlive them.
  std::vector<const v1::VelmoraStatus*> inferred, others;
  for (const auto& s : all) {
    (s.code() == v1::LLM_CAPABILITY_INFERRED ? inferred : others).push_back(&s);
  }
  // A missing detail gives an empty string, so a status without a model family still prints, with
  // '' in that place. Values are escaped here, before formatCapabilityName can pass an unknown key
  // through.
  auto detail = [](const v1::VelmoraStatus& s, const char* key) {
    auto it = s.details().find(key);
    return it == s.details().end() ? std::string() : base::EscapeControls(it->second);
  };
  if (!inferred.empty()) {
    out << "\nCapability Inference:\n";
    for (const auto* s : inferred) {
      out << fmt::format("  ✓ {}: {} (detected from model family '{}')\n",
                         formatCapabilityName(detail(*s, "capability")),
                         detail(*s, "inferred_value"), detail(*s, "model_family"));
    }
    out << "\n";
  }
  if (!others.empty()) {
    out << "Additional Status Messages:\n";
    for (const auto* s : others) {
      out << fmt::format("  • [{}] {}\n", shared::enumShortName(s->code(), ""),
                         base::EscapeControls(s->message()));
    }
    out << "\n";
  }
}

// ---- create -----------------------------------------------------------------------------

struct createOptions {
  // These hold the text as typed; runCreate parses and checks it.
  std::string id, providerType, dialect, clientConfig, owner;
  shared::DescribeValues describe;
  shared::EndpointValues endpoint;
  // Stated again as the default of --modalities; keep the two the same.
  std::vector<std::string> modalities = {"TEXT"};
  // Zero stands for "not given" and is not sent.
  int32_t maxContextLength = 0;
  modelFlags model;
  shared::CredentialFlagSet creds;
};

// Prints the record the server returned, not the values typed, so generated IDs and server
// defaults show up. Optional fields without a value get no line.
void printLLM(std::ostream& out, const v1::LLM& l) {
  auto line = [&](std::string_view label, std::string_view value) {
    // The longest label, "Provider Type:", has 14 characters, so a width of 18 leaves at least
    // four spaces before the value.
    out << shared::padRight(label, 18) << value << "\n";
  };
  line("ID:", base::formatUUID(l.llm_id()));
  // Text fields are escaped throughout this function, so control characters stored in a record
  // cannot act on the terminal.
  line("Display Name:", base::EscapeControls(l.display_name()));
  if (!l.description().empty()) line("Description:", base::EscapeControls(l.description()));
  line("Owner:", base::formatUUID(l.owner_id()));
  line("Provider Type:", shared::enumShortName(l.provider_type(), "LLM_PROVIDER_TYPE_"));
  line("Endpoint URL:", base::EscapeControls(l.endpoint_url()));
  if (!l.api_path().empty()) line("API Path:", base::EscapeControls(l.api_path()));
  line("Model:", base::EscapeControls(l.model_identifier()));
  if (l.supported_modalities_size() > 0) {
    std::vector<std::string> names;
    for (int m : l.supported_modalities()) {
      // Protobuf hands out repeated enum fields as plain integers, hence the cast.
      names.push_back(shared::enumShortName(static_cast<v1::Modality>(m), "MODALITY_"));
    }
    line("Modalities:", base::Join(names, ", "));
  }
  if (l.has_capabilities()) {
    std::vector<std::string> on;
    for (const auto& p : kCapabilityPairs) {
      // Lists a capability only when it is both present and true. An explicit false looks the same
      // here as one never stated, and if none is true the whole line is left out.
      if ((l.capabilities().*p.has)() && (l.capabilities().*p.get)()) on.emplace_back(p.shown);
    }
    if (!on.empty()) line("Capabilities:", base::Join(on, ", "));
  }
  // Tests presence, not value, so a stored zero would still be printed.
  if (l.has_max_context_length()) {
    line("Max Context:", fmt::format("{} tokens", l.max_context_length()));
  }
  if (!l.version().empty()) line("Version:", base::EscapeControls(l.version()));
  if (!l.monitoring_endpoint().empty())
    line("Monitoring:", base::EscapeControls(l.monitoring_endpoint()));
  line("Created by:", base::formatUUID(l.created_by_id()));
  if (l.has_created_at()) line("Created at:", base::formatTimestamp(&l.created_at()));
  if (!l.labels().empty()) {
    out << "Labels:\n";
    // Protobuf maps have no fixed iteration order, so the labels may come out in a different order
    // from one run to the next.
    for (const auto& [k, v] : l.labels())
      out << fmt::format("  {}: {}\n", base::EscapeControls(k), base::EscapeControls(v));
  }
}

// Checks and converts the input, fills the request, makes the call and prints the result. The
// first failing check decides the error, and no request is sent until all have passed.
Status runCreate(Command& cmd, const createOptions& o) {
  // The four flags tested here are also marked required on the command, which covers leaving them
  // out. These tests catch a flag given with an empty value.
  if (o.describe.display_name.empty()) return Fail("display name is required (use --display-name)");
  if (o.providerType.empty()) return Fail("provider type is required (use --provider-type)");
  if (o.endpoint.endpoint_url.empty()) return Fail("endpoint URL is required (use --endpoint-url)");
  if (o.endpoint.model_identifier.empty()) {
    return Fail("model identifier is required (use --model-identifier)");
  }
  auto provider = parseLLMProviderType(o.providerType);
  if (!provider) return std::unexpected(provider.error());
  auto labels = base::parseLabels(o.describe.labels);
  if (!labels) return std::unexpected(labels.error());
  // An empty list falls back to TEXT. Otherwise the parsed list replaces this value and does not
  // add to it.
  std::vector<v1::Modality> modalities = {v1::MODALITY_TEXT};
  if (!o.modalities.empty()) {
    auto m = shared::parseModalities(o.modalities);
    if (!m) return std::unexpected(m.error());
    modalities = std::move(*m);
  }
  v1::LLMCapabilities caps = o.model.buildLLMCapabilities();
  // Needs the command to see which flags were given, whereas the capabilities above are read from
  // the stored values alone.
  auto sampling = o.model.buildLLMSamplingParams(cmd);
  // Has two layers: the outer one reports bad flags, the inner one is empty when there are no
  // credentials to send. Only the outer is tested here; the inner is tested where the request is
  // filled.
  auto creds = o.creds.Build(cmd);
  if (!creds) return std::unexpected(creds.error());

  v1::CreateLLMRequest req;
  req.set_display_name(o.describe.display_name);
  req.set_provider_type(*provider);
  req.set_endpoint_url(o.endpoint.endpoint_url);
  req.set_model_identifier(o.endpoint.model_identifier);
  // Appends to the request's list, which is empty because the request is new. The capabilities
  // message that follows is always attached, even when no capability flag was given.
  for (auto m : modalities) req.add_supported_modalities(m);
  *req.mutable_capabilities() = caps;
  req.mutable_labels()->insert(labels->begin(), labels->end());
  VELMORA_TRY(shared::setCreateLLMDashScopeAPIDialect(cmd, req, o.dialect));
  // Gives three outcomes: an error for a malformed ID, an empty optional when there is none, or
  // the ID. With none, the field stays unset and the server generates one.
  auto id = base::parseOptionalID(o.id, "LLM");
  if (!id) return std::unexpected(id.error());
  if (*id) req.set_llm_id(**id);
  // Empty optional text is left out, so the server sees an unset field and not an empty string.
  if (!o.describe.description.empty()) req.set_description(o.describe.description);
  if (!o.endpoint.api_path.empty()) req.set_api_path(o.endpoint.api_path);
  // Moved out of `creds`, which must not be read after this line.
  if (*creds) *req.mutable_credentials() = std::move(**creds);
  if (sampling) *req.mutable_default_sampling_params() = std::move(*sampling);
  // Zero or less is taken as not given, and the field stays unset.
  if (o.maxContextLength > 0) req.set_max_context_length(o.maxContextLength);
  // Guarded because empty text should mean "no configuration", while parseClientConfig would try
  // to parse it as JSON.
  if (!o.clientConfig.empty()) {
    auto cfg = parseClientConfig(o.clientConfig);
    if (!cfg) return std::unexpected(cfg.error());
    *req.mutable_client_config() = std::move(*cfg);
  }
  if (!o.endpoint.version.empty()) req.set_version(o.endpoint.version);
  if (!o.endpoint.monitoring_endpoint.empty())
    req.set_monitoring_endpoint(o.endpoint.monitoring_endpoint);
  // Parsed like the LLM's own ID: without --owner the field stays unset, and a malformed value
  // ends the command before the call.
  auto owner = base::parseOptionalID(o.owner, "owner");
  if (!owner) return std::unexpected(owner.error());
  if (*owner) req.set_owner_id(**owner);
  // The input has been accepted by now, so errors from the call itself come without the usage
  // text. The checks above still allow it.
  cmd.SilenceUsage();

  // Built here and not with llmOptions, whose texts speak of an existing LLM named by its ID.
  net::Options opts{.Operation = "create LLM", .Resource = "LLM", .MaxRateLimitRetries = 1};
  // The wording depends on whether --owner was typed, not on whose ID it holds, so naming yourself
  // still gives the "for other users" text.
  opts.Messages[net::CodePermissionDenied] = net::FixedMessage(
      o.owner.empty() ? "you don't have permission to create LLMs"
                      : "you don't have permission to create LLMs for other users");
  // With a typed ID the text names that ID as the likely clash; without one it describes the
  // connection details. The provider is shown as typed, so `--provider-type openai` reads "you
  // already own a openai LLM".
  opts.Messages[net::CodeAlreadyExists] = net::FixedMessage(
      !o.id.empty()
          ? fmt::format("an LLM with ID '{}' (or matching configuration) already exists", o.id)
          : fmt::format("duplicate LLM: you already own a {} LLM for {} (model: {}) with these "
                        "credentials. To create another, use different credentials or "
                        "connection details",
                        o.providerType, o.endpoint.endpoint_url, o.endpoint.model_identifier));
  // `opts` is moved into the call and is spent afterwards. require_record matters because printLLM
  // reads the record in the reply without checking that it is there.
  auto reply =
      shared::Call(cmd, {.options = std::move(opts), .timeout = kDeadline, .require_record = true},
                   llmClient, &api::LLMServiceClient::CreateLLM, req);
  if (!reply) return std::unexpected(reply.error());
  cmd.Out() << "LLM created successfully!\n\n";
  printLLM(cmd.Out(), (*reply)->llm());
  // Comes after the record so that the inferred capabilities read as notes on the LLM just
  // printed.
  displayCreateLLMStatuses(cmd.Out(), (*reply)->statuses());
  return Ok();
}

}  // namespace

// Builds the command, registers its flags and ties both to one createOptions object. Nothing is
// checked here beyond the required flags; the other checks wait for runCreate.
CommandPtr newCreateCommand() {
  auto cmd = std::make_unique<Command>(Command::Spec{
      .use = "create",
      .short_help = "Create a new LLM",
      .long_help = "Create a new LLM in the Velmora service with the specified configuration.",
      .example =
          "  # OpenAI LLM with a client-provided ID\n"
          "  velmora llm create --id 6e1d4c2b-9a7f-4b3e-8d15-3c2a1b0f9e87 --display-name gpt4o \\\n"
          "    --provider-type OPENAI --endpoint-url https://api.openai.com/v1 \\\n"
          "    --model-identifier gpt-4o --cred-api-key sk-... --supports-chat\n"
          "\n"
          "  # Server-generated ID, streaming, function calling and default sampling\n"
          "  velmora llm create --display-name gpt4o --provider-type OPENAI \\\n"
          "    --endpoint-url https://api.openai.com/v1 --model-identifier gpt-4o \\\n"
          "    --cred-api-key sk-... --supports-chat --supports-streaming "
          "--supports-function-calling \\\n"
          "    --sampling-max-tokens 4096 --sampling-temperature 0.7\n"
          "\n"
          "  # LiteLLM proxy; its bearer token goes in --cred-api-key\n"
          "  velmora llm create --display-name proxy --provider-type LITELLM_PROXY \\\n"
          "    --endpoint-url https://litellm.example.test --model-identifier claude \\\n"
          "    --cred-api-key sk-proxy-... --supports-chat --supports-system-messages "
          "--sampling-max-tokens 2048\n"
          "\n"
          "  # OpenAI-compatible endpoint with Google application-default credentials\n"
          "  # (the compatibility endpoint's URL varies by project and region)\n"
          "  velmora llm create --display-name gemini --provider-type CUSTOM_OPENAI_COMPATIBLE \\\n"
          "    --endpoint-url https://aiplatform.example.test/v1/projects/p/locations/l/endpoints/"
          "openapi \\\n"
          "    --model-identifier google/gemini-2.0-flash --cred-gcp \\\n"
          "    --cred-gcp-scope https://www.googleapis.com/auth/cloud-platform --cred-gcp-quota p\n"
          "\n"
          "  # DashScope chat LLM, key typed at the prompt\n"
          "  velmora llm create --display-name qwen --provider-type DASHSCOPE \\\n"
          "    --endpoint-url https://dashscope-intl.aliyuncs.com --model-identifier qwen-plus \\\n"
          "    --modalities TEXT --dashscope-api-dialect OPENAI_COMPATIBLE --cred-api-key-prompt\n"
          "\n"
          "  # Check a DashScope endpoint and dialect first\n"
          "  velmora doctor llm https://dashscope-intl.aliyuncs.com --model qwen-plus "
          "--probe-dialect --cred-api-key-prompt\n"
          "\n"
          "  # Local vLLM on a loopback endpoint\n"
          "  velmora llm create --display-name local --provider-type VLLM \\\n"
          "    --endpoint-url http://127.0.0.1:8000/v1 --model-identifier meta-llama/Llama-3.1-8B "
          "\\\n"
          "    --supports-chat --supports-completion",
      .calls = {.services = {"LLMService"}, .from_json = true},
  });
  // The options are kept in the command because the flags write into them at parse time and the
  // run lambda reads them later, both after this function has returned.
  auto& o = cmd->Keep<createOptions>();
  auto& f = cmd->Flags();
  shared::AddClientIDFlag(f, o.id, "LLM");
  shared::AddDescribeFlags(f, o.describe,
                           {.display_name = "Display name for the LLM (required)",
                            .description = "Description of the LLM",
                            .labels = shared::kCreateLabelsText});
  shared::AddEndpointFlags(
      f, o.endpoint,
      shared::ModelCreateEndpointTexts("Model identifier (required)", "Version of the LLM",
                                       "Monitoring endpoint URL"));
  f.StringVar(&o.providerType, "provider-type", "", "",
              "Provider type (OPENAI, LITELLM_PROXY, OPEN_ROUTER, DASHSCOPE, VLLM, OLLAMA, "
              "LLAMA_CPP, CUSTOM_OPENAI_COMPATIBLE) (required)");
  f.StringVar(&o.dialect, shared::kDashScopeDialectFlag, "", "",
              "DashScope API dialect for DashScope resources only (LLM_NATIVE_TEXT, "
              "LLM_NATIVE_MULTIMODAL, or OPENAI_COMPATIBLE)");
  // The default is the same {"TEXT"} as in createOptions, so leaving the flag out creates a
  // text-only LLM.
  f.StringSliceVar(&o.modalities, "modalities", "", {"TEXT"},
                   "Supported modalities (TEXT, IMAGE, AUDIO, VIDEO)");
  f.Int32Var(&o.maxContextLength, "max-context-length", "", 0, "Maximum context length in tokens");
  f.StringVar(&o.clientConfig, "client-config", "", "",
              "Provider-specific client configuration as JSON string");
  f.StringVar(&o.owner, "owner", "", "", "Owner ID for the LLM (requires admin permissions)");
  // These two take the command and not just its flag set. For the model flags that is needed to
  // declare each capability pair mutually exclusive.
  o.creds.AddFlags(*cmd);
  o.model.add(*cmd);
  // Flags are looked up by name, so this comes after they are registered. The four names match the
  // empty-value tests at the top of runCreate; change both together.
  for (const char* r : {"display-name", "provider-type", "endpoint-url", "model-identifier"}) {
    cmd->MustMarkFlagRequired(r);
  }
  shared::registerDashScopeAPIDialectCompletion(*cmd, shared::kKindLLM);
  // Captures a reference to the kept options, not a copy, so runCreate sees the values the flags
  // were given after this line ran.
  cmd->MutableSpec().run = [&o](Command& c, const Args&) { return runCreate(c, o); };
  return cmd;
}

}  // namespace velmora::commands::llm
