/*
 * Gives the LLM verbs their client, turns typed provider names and client configuration into
 * protobuf values, and words the errors of a call. The two parsers return an error for bad input,
 * so a verb can stop before it contacts the server. llmCall wraps llmOptions in a function, so the
 * texts are built once the typed ID is known.
 */
#include "commands/llm/llm_common.h"

#include <utility>

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "api/llm_service.h"
#include "base/json.h"
#include "base/text.h"
#include "env/env.h"
#include "net/rpc_client.h"

namespace velmora::commands::llm {
namespace {

struct llmProvider {
  std::string_view name;
  v1::LLMProviderType value;
};
// Names must be upper case, because the input is upper-cased before it is compared. A new provider
// also has to be added to the error text in parseLLMProviderType, which lists the names by hand.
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

}  // namespace

Result<std::unique_ptr<api::LLMServiceClient>> llmClient(Command& cmd) {
  return env::Of(cmd).Client(api::NewLLMServiceClient);
}

// Matches without regard to case: "openai" becomes "OPENAI" and finds the first row. An unknown
// name is echoed in its upper-case form.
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

Result<google::protobuf::Struct> parseClientConfig(const std::string& text) {
  auto parsed = base::ParseJSON(text);
  if (!parsed) {
    // A syntax error is replaced by a short fixed text; other parse errors keep their own.
    return Fail(Error::Wrap("invalid client-config JSON", parsed.error().Is(base::ErrJSONSyntax)
                                                              ? Error("malformed JSON")
                                                              : parsed.error()));
  }
  nlohmann::json doc = std::move(*parsed);
  // The JSON text `null` counts as an empty configuration. Without this line the object test below
  // would reject it.
  if (doc.is_null()) doc = nlohmann::json::object();
  // Struct can hold only an object at the top, so `[1]` fails here with "expected a JSON object,
  // got array".
  if (!doc.is_object()) {
    return Fail(Error::Wrap("invalid client-config JSON",
                            Error(fmt::format("expected a JSON object, got {}", doc.type_name()))));
  }
  google::protobuf::Struct s;
  // Goes through text because protobuf's converter reads a JSON string. Struct keeps numbers as
  // doubles, so integers beyond 2^53 can lose digits.
  auto st = google::protobuf::util::JsonStringToMessage(doc.dump(), &s);
  if (!st.ok()) {
    return Fail(Error::Wrap("failed to convert client-config to protobuf Struct",
                            Error(std::string(st.message()))));
  }
  return s;
}

// The texts of a call about one LLM, for the argument as typed.
net::Options llmOptions(const char* op, const std::string& arg, const char* denied) {
  net::Options opts{
      .Operation = op, .Resource = "LLM", .ResourceID = arg, .MaxRateLimitRetries = 1};
  // The not-found and permission texts are about one particular LLM, so they are set only when an
  // ID was typed.
  if (!arg.empty()) {
    opts.Messages[net::CodeNotFound] = net::FixedMessage(fmt::format("LLM not found: {}", arg));
    opts.Messages[net::CodePermissionDenied] = net::FixedMessage(denied);
  }
  return opts;
}

shared::RecordCall llmCall(const char* op, const char* denied) {
  // The lambda copies the two pointers, not their text, and runs later with the typed argument.
  return {.invalid_id = "invalid LLM ID format",
          .options = [op, denied](const std::string& arg) { return llmOptions(op, arg, denied); },
          .call = {.silence_usage = false, .timeout = kDeadline}};
}

}  // namespace velmora::commands::llm
