// `velmora llm ...`: registration, reading, listing, update and removal of
// large-language-model endpoints.
#include <fmt/format.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "api/llm_service.h"
#include "api/record_json.h"
#include "base/format.h"
#include "base/json.h"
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
#include "commands/shared/provider_output.h"
#include "commands/shared/provider_vocab.h"
#include "commands/shared/record_runners.h"
#include "env/env.h"
#include "net/call.h"
#include "net/connection.h"
#include "net/rpc_client.h"

namespace velmora::commands {
namespace {

const shared::FormatFlag kLLMListFormat{.default_name = "table",
                                        .help = "Output format (json, table, or compact)",
                                        .names = {"json", "table", "compact"}};

using cli::Args;
using cli::Command;

constexpr auto kDeadline = std::chrono::seconds(30);

Result<std::unique_ptr<api::LLMServiceClient>> llmClient(Command& cmd) {
  return cmd.Env().Client(api::NewLLMServiceClient);
}

struct llmProvider {
  std::string_view name;
  v1::LLMProviderType value;
};
constexpr llmProvider kLLMProviders[] = {
    {"OPENAI", v1::LLM_PROVIDER_TYPE_OPENAI},
    {"LITELLM_PROXY", v1::LLM_PROVIDER_TYPE_LITELLM_PROXY},
    {"OPEN_ROUTER", v1::LLM_PROVIDER_TYPE_OPEN_ROUTER},
    {"DASHSCOPE", v1::LLM_PROVIDER_TYPE_DASHSCOPE},
    {"VLLM", v1::LLM_PROVIDER_TYPE_VLLM},
    {"OLLAMA", v1::LLM_PROVIDER_TYPE_OLLAMA},
    {"LLAMA_CPP", v1::LLM_PROVIDER_TYPE_LLAMA_CPP},
    {"CUSTOM_OPENAI_COMPATIBLE", v1::LLM_PROVIDER_TYPE_CUSTOM_OPENAI_COMPATIBLE},
};

Result<v1::LLMProviderType> parseLLMProviderType(std::string_view text) {
  const std::string up = base::ToUpper(text);
  for (const auto& p : kLLMProviders) {
    if (p.name == up) return p.value;
  }
  return Failf(
      "invalid provider type: {}. Valid options: OPENAI, LITELLM_PROXY, OPEN_ROUTER, DASHSCOPE, "
      "VLLM, OLLAMA, LLAMA_CPP, CUSTOM_OPENAI_COMPATIBLE",
      up);
}

// ---- capability and sampling flags --------------------------------------------------

struct capabilityPair {
  const char* flag;
  const char* help;
  const char* opposite_help;
  void (v1::LLMCapabilities::*set)(bool);
  bool (v1::LLMCapabilities::*has)() const;
  bool (v1::LLMCapabilities::*get)() const;
  const char* shown;
};
const capabilityPair kCapabilityPairs[] = {
    {"supports-chat", "LLM supports chat/conversation mode",
     "LLM does not support chat/conversation mode", &v1::LLMCapabilities::set_supports_chat,
     &v1::LLMCapabilities::has_supports_chat, &v1::LLMCapabilities::supports_chat, "Chat"},
    {"supports-completion", "LLM supports text completion mode",
     "LLM does not support text completion mode", &v1::LLMCapabilities::set_supports_completion,
     &v1::LLMCapabilities::has_supports_completion, &v1::LLMCapabilities::supports_completion,
     "Completion"},
    {"supports-function-calling", "LLM supports function calling",
     "LLM does not support function calling", &v1::LLMCapabilities::set_supports_function_calling,
     &v1::LLMCapabilities::has_supports_function_calling,
     &v1::LLMCapabilities::supports_function_calling, "Functions"},
    {"supports-system-messages", "LLM supports system messages",
     "LLM does not support system messages", &v1::LLMCapabilities::set_supports_system_messages,
     &v1::LLMCapabilities::has_supports_system_messages,
     &v1::LLMCapabilities::supports_system_messages, "System Messages"},
    {"supports-streaming", "LLM supports streaming responses",
     "LLM does not support streaming responses", &v1::LLMCapabilities::set_supports_streaming,
     &v1::LLMCapabilities::has_supports_streaming, &v1::LLMCapabilities::supports_streaming,
     "Streaming"},
    {"supports-sampling-parameters", "LLM supports sampling parameters (temperature, top_p, etc.)",
     "LLM does not support sampling parameters",
     &v1::LLMCapabilities::set_supports_sampling_parameters,
     &v1::LLMCapabilities::has_supports_sampling_parameters,
     &v1::LLMCapabilities::supports_sampling_parameters, "Sampling Parameters"},
};

constexpr const char* kSamplingFlags[] = {
    "sampling-max-tokens",    "sampling-temperature",       "sampling-top-p",
    "sampling-top-k",         "sampling-frequency-penalty", "sampling-presence-penalty",
    "sampling-stop-sequences"};

struct modelFlags {
  bool caps[6][2] = {};  // positive, opposite
  int32_t maxTokens = 0, topK = 0;
  float temperature = 0, topP = 0, frequencyPenalty = 0, presencePenalty = 0;
  std::vector<std::string> stopSequences;

  void add(Command& cmd) {
    auto& f = cmd.Flags();
    for (size_t i = 0; i < std::size(kCapabilityPairs); i++) {
      const auto& p = kCapabilityPairs[i];
      f.BoolVar(&caps[i][0], p.flag, "", false, p.help);
      f.BoolVar(&caps[i][1], std::string("no-") + p.flag, "", false, p.opposite_help);
      cmd.MarkFlagsMutuallyExclusive({p.flag, std::string("no-") + p.flag});
    }
    f.Int32Var(&maxTokens, "sampling-max-tokens", "", 0, "Maximum number of tokens to generate");
    f.Float32Var(&temperature, "sampling-temperature", "", 0,
                 "Sampling temperature (provider-specific; zero is allowed)");
    f.Float32Var(&topP, "sampling-top-p", "", 0, "Top-p sampling parameter (0.0-1.0)");
    f.Int32Var(&topK, "sampling-top-k", "", 0, "Top-k sampling parameter");
    f.Float32Var(&frequencyPenalty, "sampling-frequency-penalty", "", 0,
                 "Frequency penalty (provider-specific)");
    f.Float32Var(&presencePenalty, "sampling-presence-penalty", "", 0,
                 "Presence penalty (provider-specific)");
    f.StringSliceVar(&stopSequences, "sampling-stop-sequences", "", {},
                     "Stop sequences (can be specified multiple times)");
  }

  v1::LLMCapabilities buildLLMCapabilities() const {
    v1::LLMCapabilities c;
    for (size_t i = 0; i < std::size(kCapabilityPairs); i++) {
      if (caps[i][0] || caps[i][1]) (c.*kCapabilityPairs[i].set)(caps[i][0]);
    }
    return c;
  }
  bool anyCapabilityGiven(Command& cmd) const {
    for (const auto& p : kCapabilityPairs) {
      if (cmd.Changed(p.flag) || cmd.Changed(std::string("no-") + p.flag)) return true;
    }
    return false;
  }
  std::optional<v1::LLMSamplingParams> buildLLMSamplingParams(Command& cmd) const {
    bool any = false;
    for (const char* f : kSamplingFlags) any = any || cmd.Changed(f);
    if (!any) return std::nullopt;
    v1::LLMSamplingParams s;
    if (cmd.Changed("sampling-max-tokens")) s.set_max_tokens(maxTokens);
    if (cmd.Changed("sampling-temperature")) s.set_temperature(temperature);
    if (cmd.Changed("sampling-top-p")) s.set_top_p(topP);
    if (cmd.Changed("sampling-top-k")) s.set_top_k(topK);
    if (cmd.Changed("sampling-frequency-penalty")) s.set_frequency_penalty(frequencyPenalty);
    if (cmd.Changed("sampling-presence-penalty")) s.set_presence_penalty(presencePenalty);
    if (cmd.Changed("sampling-stop-sequences")) {
      for (const auto& v : stopSequences) s.add_stop_sequences(v);
    }
    return s;
  }
};

Result<google::protobuf::Struct> parseClientConfig(const std::string& text) {
  auto parsed = base::ParseJSON(text);
  if (!parsed) {
    return Fail(Error::Wrap("invalid client-config JSON", parsed.error().Is(base::ErrJSONSyntax)
                                                              ? Error("malformed JSON")
                                                              : parsed.error()));
  }
  nlohmann::json doc = std::move(*parsed);
  if (doc.is_null()) doc = nlohmann::json::object();
  if (!doc.is_object()) {
    return Fail(Error::Wrap("invalid client-config JSON",
                            Error(fmt::format("expected a JSON object, got {}", doc.type_name()))));
  }
  google::protobuf::Struct s;
  auto st = google::protobuf::util::JsonStringToMessage(doc.dump(), &s);
  if (!st.ok()) {
    return Fail(Error::Wrap("failed to convert client-config to protobuf Struct",
                            Error(std::string(st.message()))));
  }
  return s;
}

std::string formatCapabilityName(std::string_view key) {
  if (key == "supports_chat") return "Chat Support";
  if (key == "supports_completion") return "Completion Support";
  if (key == "supports_function_calling") return "Function Calling";
  if (key == "supports_system_messages") return "System Messages";
  if (key == "supports_streaming") return "Streaming";
  if (key == "supports_sampling_parameters") return "Sampling Parameters";
  return std::string(key);
}

void displayCreateLLMStatuses(std::ostream& out,
                              const google::protobuf::RepeatedPtrField<v1::VelmoraStatus>& all) {
  std::vector<const v1::VelmoraStatus*> inferred, others;
  for (const auto& s : all) {
    (s.code() == v1::LLM_CAPABILITY_INFERRED ? inferred : others).push_back(&s);
  }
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
  std::string id, providerType, dialect, clientConfig, owner;
  shared::DescribeValues describe;
  shared::EndpointValues endpoint;
  std::vector<std::string> modalities = {"TEXT"};
  int32_t maxContextLength = 0;
  modelFlags model;
  shared::CredentialFlagSet creds;
};

void printLLM(std::ostream& out, const v1::LLM& l) {
  auto line = [&](std::string_view label, std::string_view value) {
    out << shared::padRight(label, 18) << value << "\n";
  };
  line("ID:", base::formatUUID(l.llm_id()));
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
      names.push_back(shared::enumShortName(static_cast<v1::Modality>(m), "MODALITY_"));
    }
    line("Modalities:", base::Join(names, ", "));
  }
  if (l.has_capabilities()) {
    std::vector<std::string> on;
    for (const auto& p : kCapabilityPairs) {
      if ((l.capabilities().*p.has)() && (l.capabilities().*p.get)()) on.emplace_back(p.shown);
    }
    if (!on.empty()) line("Capabilities:", base::Join(on, ", "));
  }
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
    for (const auto& [k, v] : l.labels())
      out << fmt::format("  {}: {}\n", base::EscapeControls(k), base::EscapeControls(v));
  }
}

Status runCreate(Command& cmd, const createOptions& o) {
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
  std::vector<v1::Modality> modalities = {v1::MODALITY_TEXT};
  if (!o.modalities.empty()) {
    auto m = shared::parseModalities(o.modalities);
    if (!m) return std::unexpected(m.error());
    modalities = std::move(*m);
  }
  v1::LLMCapabilities caps = o.model.buildLLMCapabilities();
  auto sampling = o.model.buildLLMSamplingParams(cmd);
  auto creds = o.creds.Build(cmd);
  if (!creds) return std::unexpected(creds.error());

  v1::CreateLLMRequest req;
  req.set_display_name(o.describe.display_name);
  req.set_provider_type(*provider);
  req.set_endpoint_url(o.endpoint.endpoint_url);
  req.set_model_identifier(o.endpoint.model_identifier);
  for (auto m : modalities) req.add_supported_modalities(m);
  *req.mutable_capabilities() = caps;
  req.mutable_labels()->insert(labels->begin(), labels->end());
  VELMORA_TRY(shared::setCreateLLMDashScopeAPIDialect(cmd, req, o.dialect));
  auto id = base::parseOptionalID(o.id, "LLM");
  if (!id) return std::unexpected(id.error());
  if (*id) req.set_llm_id(**id);
  if (!o.describe.description.empty()) req.set_description(o.describe.description);
  if (!o.endpoint.api_path.empty()) req.set_api_path(o.endpoint.api_path);
  if (*creds) *req.mutable_credentials() = std::move(**creds);
  if (sampling) *req.mutable_default_sampling_params() = std::move(*sampling);
  if (o.maxContextLength > 0) req.set_max_context_length(o.maxContextLength);
  if (!o.clientConfig.empty()) {
    auto cfg = parseClientConfig(o.clientConfig);
    if (!cfg) return std::unexpected(cfg.error());
    *req.mutable_client_config() = std::move(*cfg);
  }
  if (!o.endpoint.version.empty()) req.set_version(o.endpoint.version);
  if (!o.endpoint.monitoring_endpoint.empty())
    req.set_monitoring_endpoint(o.endpoint.monitoring_endpoint);
  if (!o.owner.empty()) {
    auto owner = base::uuidStringToBytes(o.owner);
    if (!owner) return WrapErr("invalid owner ID", owner.error());
    req.set_owner_id(*owner);
  }
  cmd.SilenceUsage();

  net::Options opts{.Operation = "create LLM", .Resource = "LLM", .MaxRateLimitRetries = 1};
  opts.Messages[net::CodePermissionDenied] = net::FixedMessage(
      o.owner.empty() ? "you don't have permission to create LLMs"
                      : "you don't have permission to create LLMs for other users");
  opts.Messages[net::CodeAlreadyExists] = net::FixedMessage(
      !o.id.empty()
          ? fmt::format("an LLM with ID '{}' (or matching configuration) already exists", o.id)
          : fmt::format("duplicate LLM: you already own a {} LLM for {} (model: {}) with these "
                        "credentials. To create another, use different credentials or "
                        "connection details",
                        o.providerType, o.endpoint.endpoint_url, o.endpoint.model_identifier));
  auto reply = shared::Call(cmd, {.options = std::move(opts), .timeout = kDeadline}, llmClient,
                            &api::LLMServiceClient::CreateLLM, req);
  if (!reply) return std::unexpected(reply.error());
  cmd.Out() << "LLM created successfully!\n\n";
  printLLM(cmd.Out(), (*reply)->llm());
  displayCreateLLMStatuses(cmd.Out(), (*reply)->statuses());
  return Ok();
}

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
  });
  auto& o = cmd->Keep<createOptions>();
  auto& f = cmd->Flags();
  f.StringVar(&o.id, "id", "", "",
              "Optional: Client-provided UUID for the LLM (16 bytes). Server generates if "
              "omitted.");
  shared::AddDescribeFlags(
      f, o.describe,
      {.display_name = "Display name for the LLM (required)",
       .description = "Description of the LLM",
       .labels = "Labels in key=value format (can be specified multiple times)"});
  shared::AddEndpointFlags(
      f, o.endpoint,
      {.endpoint_url = "Provider endpoint base URL without the operation path (required)",
       .api_path = "Optional API operation path; omitted values use a provider- and "
                   "dialect-specific default",
       .model_identifier = "Model identifier (required)",
       .version = "Version of the LLM",
       .monitoring_endpoint = "Monitoring endpoint URL"});
  f.StringVar(&o.providerType, "provider-type", "", "",
              "Provider type (OPENAI, LITELLM_PROXY, OPEN_ROUTER, DASHSCOPE, VLLM, OLLAMA, "
              "LLAMA_CPP, CUSTOM_OPENAI_COMPATIBLE) (required)");
  f.StringVar(&o.dialect, shared::kDashScopeDialectFlag, "", "",
              "DashScope API dialect for DashScope resources only (LLM_NATIVE_TEXT, "
              "LLM_NATIVE_MULTIMODAL, or OPENAI_COMPATIBLE)");
  f.StringSliceVar(&o.modalities, "modalities", "", {"TEXT"},
                   "Supported modalities (TEXT, IMAGE, AUDIO, VIDEO)");
  f.Int32Var(&o.maxContextLength, "max-context-length", "", 0, "Maximum context length in tokens");
  f.StringVar(&o.clientConfig, "client-config", "", "",
              "Provider-specific client configuration as JSON string");
  f.StringVar(&o.owner, "owner", "", "", "Owner ID for the LLM (requires admin permissions)");
  o.creds.AddFlags(*cmd);
  o.model.add(*cmd);
  for (const char* r : {"display-name", "provider-type", "endpoint-url", "model-identifier"}) {
    cmd->MustMarkFlagRequired(r);
  }
  shared::registerDashScopeAPIDialectCompletion(*cmd, shared::kKindLLM);
  cmd->MutableSpec().run = [&o](Command& c, const Args&) { return runCreate(c, o); };
  return cmd;
}

// ---- get / list / update / delete ------------------------------------------------------

// The texts of a call about one LLM, for the argument as typed.
net::Options llmOptions(const char* op, const std::string& arg, const char* denied) {
  net::Options opts{
      .Operation = op, .Resource = "LLM", .ResourceID = arg, .MaxRateLimitRetries = 1};
  if (!arg.empty()) {
    opts.Messages[net::CodeNotFound] = net::FixedMessage(fmt::format("LLM not found: {}", arg));
    opts.Messages[net::CodePermissionDenied] = net::FixedMessage(denied);
  }
  return opts;
}

shared::RecordCall llmCall(const char* op, const char* denied) {
  return {.invalid_id = "invalid LLM ID format",
          .options = [op, denied](const std::string& arg) { return llmOptions(op, arg, denied); },
          .call = {.silence_usage = false, .timeout = kDeadline}};
}

Result<std::string> parseLLMID(const std::string& arg) {
  auto id = base::uuidStringToBytes(arg);
  if (!id) return WrapErr("invalid LLM ID format", id.error());
  return id;
}

Status runGet(Command& cmd, bool includeCredentials, const std::string& arg) {
  return shared::RunGetByID(
      cmd, arg, llmCall("get LLM", "you don't have permission to access this LLM"), llmClient,
      shared::RequestWithID(
          &v1::GetLLMRequest::mutable_llm_id,
          [&](v1::GetLLMRequest& req) { req.set_include_credentials(includeCredentials); }),
      &api::LLMServiceClient::GetLLM,
      [&](const v1::LLM& l) { return shared::writeProviderGetJSON(cmd, l, includeCredentials); });
}

struct listOptions {
  std::vector<std::string> labels;
  std::string providerType, owner, format = "table";
  bool noTrunc = false, quiet = false;
};

Status writeLLMsAsJSON(std::ostream& out, const v1::ListLLMsResponse& resp) {
  nlohmann::json all = nlohmann::json::array();
  int i = 0;
  for (const auto& l : resp.llms()) {
    auto json = api::formatProtoMessageAsJSON(l);
    if (!json) return Failf("error formatting LLM {} as JSON: {}", i, json.error().message());
    auto doc = nlohmann::json::parse(*json, nullptr, false);
    if (doc.is_discarded()) return Failf("error parsing LLM {} JSON: malformed JSON", i);
    all.push_back(std::move(doc));
    i++;
  }
  nlohmann::json top = {{"llms", std::move(all)}};
  std::string text = base::WriteJSON(top);
  out << text;
  if (!text.ends_with("\n")) out << "\n";
  return Ok();
}

void writeLLMTable(std::ostream& out, const v1::ListLLMsResponse& resp, bool noTrunc) {
  if (resp.llms().empty()) {
    out << "No LLMs found.\n";
    return;
  }
  const size_t widths[] = {36, 30, 20, 30, 15, 20};
  auto row = [&](const std::vector<std::string>& cells) {
    for (size_t i = 0; i < cells.size(); i++) {
      out << (i ? " " : "") << shared::padRight(cells[i], widths[i]);
    }
    out << "\n";
  };
  row({"ID", "NAME", "PROVIDER", "MODEL", "CONTEXT_LENGTH", "CREATED"});
  std::vector<std::string> rule;
  for (size_t w : widths) rule.emplace_back(w, '-');
  row(rule);
  for (const auto& l : resp.llms()) {
    std::string created = "N/A";
    if (l.has_created_at()) {
      auto c = base::ToCivilUTC(base::Timestamp{l.created_at().seconds(), 0});
      created = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                            c.minute);
    }
    row({base::formatUUID(l.llm_id()),
         base::EscapeControls(base::truncateMaybe(l.display_name(), 30, noTrunc)),
         base::truncateMaybe(shared::enumShortName(l.provider_type(), "LLM_PROVIDER_TYPE_"), 20,
                             noTrunc),
         base::EscapeControls(base::truncateMaybe(l.model_identifier(), 30, noTrunc)),
         l.has_max_context_length() && l.max_context_length() > 0
             ? std::to_string(l.max_context_length())
             : "N/A",
         created});
  }
  out << fmt::format("\nTotal: {} LLMs\n", resp.llms_size());
}

Status runList(Command& cmd, const listOptions& o) {
  v1::ListLLMsRequest req;
  if (!o.providerType.empty()) {
    auto p = parseLLMProviderType(o.providerType);
    if (!p) return std::unexpected(p.error());
    req.set_provider_type(*p);
  }
  if (!o.owner.empty()) {
    auto owner = base::uuidStringToBytes(o.owner);
    if (!owner) return Failf("invalid owner ID format: {}", owner.error().message());
    req.set_owner_id(*owner);
  }
  if (!o.labels.empty()) {
    auto labels = base::parseLabels(o.labels);
    if (!labels) return std::unexpected(labels.error());
    req.mutable_label_selectors()->insert(labels->begin(), labels->end());
  }
  auto reply =
      shared::Call(cmd,
                   {.options = llmOptions("list LLMs", "", ""),
                    .silence_usage = false,
                    .timeout = kDeadline},
                   llmClient, &api::LLMServiceClient::ListLLMs, req);
  if (!reply) return std::unexpected(reply.error());
  const v1::ListLLMsResponse& resp = **reply;
  std::ostream& out = cmd.Out();
  if (o.quiet) {
    for (const auto& l : resp.llms()) out << base::formatUUID(l.llm_id()) << "\n";
    return Ok();
  }
  auto format = shared::CheckFormat(kLLMListFormat, o.format);
  if (!format) return std::unexpected(format.error());
  if (*format == "compact") {
    for (const auto& l : resp.llms()) {
      out << fmt::format(
          "{}\t{}\t{}\t{}\n", base::formatUUID(l.llm_id()), base::EscapeControls(l.display_name()),
          shared::enumShortName(l.provider_type(), ""), base::EscapeControls(l.model_identifier()));
    }
    return Ok();
  }
  if (*format == "json") return writeLLMsAsJSON(out, resp);
  writeLLMTable(out, resp, o.noTrunc);
  return Ok();
}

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
  if (cmd.Changed("display-name")) req.set_display_name(o.describe.display_name);
  if (cmd.Changed("description")) req.set_description(o.describe.description);
  if (*creds) *req.mutable_credentials() = std::move(**creds);
  if (cmd.Changed("version")) req.set_version(o.endpoint.version);
  if (cmd.Changed("monitoring-endpoint"))
    req.set_monitoring_endpoint(o.endpoint.monitoring_endpoint);
  if (cmd.Changed("max-context-length")) req.set_max_context_length(o.maxContextLength);
  if (cmd.Changed("client-config") && !o.clientConfig.empty()) {
    auto cfg = parseClientConfig(o.clientConfig);
    if (!cfg) return std::unexpected(cfg.error());
    *req.mutable_client_config() = std::move(*cfg);
  }
  auto modalities = shared::parseChangedModalitiesFlag(cmd, "modalities", o.modalities);
  if (!modalities) return std::unexpected(modalities.error());
  for (auto m : modalities->modalities) req.add_supported_modalities(m);
  if (o.model.anyCapabilityGiven(cmd)) *req.mutable_capabilities() = o.model.buildLLMCapabilities();
  if (auto s = o.model.buildLLMSamplingParams(cmd)) *req.mutable_default_sampling_params() = *s;
  if (cmd.Changed("label")) {
    auto labels = base::parseLabels(o.describe.labels);
    if (!labels) return std::unexpected(labels.error());
    const std::string strategy = base::ToLower(o.describe.label_strategy);
    v1::StringMap* target = nullptr;
    if (strategy == "merge") {
      target = req.mutable_merge_labels();
    } else if (strategy == "replace") {
      target = req.mutable_replace_labels();
    } else {
      return Failf("invalid label update strategy: {} (use 'replace' or 'merge')",
                   o.describe.label_strategy);
    }
    target->mutable_labels()->insert(labels->begin(), labels->end());
  }
  auto reply = shared::Call(
      cmd,
      {.options = llmOptions("update LLM", arg, "you don't have permission to update this LLM"),
       .silence_usage = false,
       .timeout = kDeadline},
      llmClient, &api::LLMServiceClient::UpdateLLM, req);
  if (!reply) return std::unexpected(reply.error());
  const v1::LLM& l = **reply;
  cmd.Out() << fmt::format("LLM updated successfully!\nID: {}\nName: {}\nProvider: {}\nModel: {}\n",
                           base::formatUUID(l.llm_id()), base::EscapeControls(l.display_name()),
                           shared::enumShortName(l.provider_type(), ""),
                           base::EscapeControls(l.model_identifier()));
  return Ok();
}

Status runDelete(Command& cmd, const std::string& arg) {
  return shared::RunDeleteByID(
      cmd, arg, llmCall("delete LLM", "you don't have permission to delete this LLM"), llmClient,
      shared::RequestWithID(&v1::DeleteLLMRequest::mutable_llm_id),
      &api::LLMServiceClient::DeleteLLM,
      shared::DeletedText{.message = "LLM {} deleted successfully!\n"});
}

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
  });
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
  cmd->MutableSpec().run = [&o](Command& c, const Args& a) { return runUpdate(c, o, a[0]); };
  return cmd;
}

}  // namespace

CommandPtr NewLLMCommand() {
  auto group = std::make_unique<Command>(Command::Spec{
      .use = "llm",
      .short_help = "Manage Velmora LLMs",
      .long_help = "Create, get, list, update, and delete LLMs in the Velmora service.",
  });
  group->AddCommand(newCreateCommand());

  auto get = std::make_unique<Command>(Command::Spec{
      .use = "get <llm-id>",
      .short_help = "Get an LLM by ID",
      .long_help = "Retrieve detailed information about a specific LLM by its ID.",
      .example = "  velmora llm get 6e1d4c2b-9a7f-4b3e-8d15-3c2a1b0f9e87",
      .args = cli::ExactArgs(1),
  });
  auto& include = get->Keep<bool>();
  get->Flags().BoolVar(&include, "include-credentials", "", false,
                       "Include stored credentials in JSON output (requires READ_LLM_CREDENTIALS; "
                       "output may expose secrets)");
  get->MutableSpec().run = [&include](Command& c, const Args& a) {
    return runGet(c, include, a[0]);
  };
  group->AddCommand(std::move(get));

  auto list = std::make_unique<Command>(Command::Spec{
      .use = "list",
      .short_help = "List LLMs",
      .long_help = "List all LLMs or filter by provider type, owner, or labels.",
      .example = "  velmora llm list\n"
                 "  velmora llm list --provider-type OPENAI\n"
                 "  velmora llm list --owner 9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d\n"
                 "  velmora llm list --label env=prod --label team=ml\n"
                 "  velmora llm list --format json\n"
                 "  velmora llm list --quiet",
  });
  auto& lo = list->Keep<listOptions>();
  list->Flags().StringSliceVar(&lo.labels, "label", "l", {},
                               "Filter LLMs by label in key=value format (can be specified "
                               "multiple times)");
  list->Flags().StringVar(&lo.providerType, "provider-type", "p", "",
                          "Filter LLMs by provider type");
  list->Flags().StringVar(&lo.owner, "owner", "o", "", "Filter LLMs by owner ID (UUID)");
  shared::AddFormatFlag(list->Flags(), lo.format, kLLMListFormat);
  list->Flags().BoolVar(&lo.noTrunc, "no-trunc", "", false, "Do not truncate output values");
  list->Flags().BoolVar(&lo.quiet, "quiet", "q", false, "Output only LLM IDs");
  list->MutableSpec().run = [&lo](Command& c, const Args&) { return runList(c, lo); };
  group->AddCommand(std::move(list));

  group->AddCommand(newUpdateCommand());
  group->AddCommand(std::make_unique<Command>(Command::Spec{
      .use = "delete <llm-id>",
      .short_help = "Delete an LLM",
      .long_help = "Delete an LLM by its ID.",
      .example = "  velmora llm delete 6e1d4c2b-9a7f-4b3e-8d15-3c2a1b0f9e87",
      .args = cli::ExactArgs(1),
      .run = [](Command& c, const Args& a) { return runDelete(c, a[0]); },
  }));
  group->AddCommand(shared::newAccessPolicyResourceCommand(
      "llm", "llm-id", v1::ACCESS_POLICY_RESOURCE_KIND_LLM, false));
  group->AddCommand(shared::NewPingCommand("LLM", v1::TARGET_TYPE_LLM));
  return group;
}

}  // namespace velmora::commands
