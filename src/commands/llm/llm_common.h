// What the `velmora llm` verbs share: the client, the call texts, the provider
// types, and the capability and sampling flags of create and update.
#pragma once

#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/families.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/record_runners.h"
#include "net/call.h"
#include "velmora/v1/llm.pb.h"

namespace velmora::api {
// A forward declaration is enough to declare llmClient. Code that calls it must include
// api/llm_service.h, since unique_ptr needs the complete type to destroy the client.
class LLMServiceClient;
}  // namespace velmora::api

namespace google::protobuf {
// Declared only for the signature of parseClientConfig; its callers need the full protobuf header.
class Struct;
}  // namespace google::protobuf

namespace velmora::commands::llm {

using cli::Args;
using cli::Command;

// The time limit passed with the calls: create hands it over directly, the other users get it
// through llmCall.
constexpr auto kDeadline = std::chrono::seconds(30);

Result<std::unique_ptr<api::LLMServiceClient>> llmClient(Command& cmd);

// Accepts the name in any letter case and fails with the list of valid names.
Result<v1::LLMProviderType> parseLLMProviderType(std::string_view text);

// ---- capability and sampling flags --------------------------------------------------

struct capabilityPair {
  // The positive flag's name without dashes. The opposite flag is not stored but made by putting
  // "no-" in front.
  const char* flag;
  const char* help;
  const char* opposite_help;
  void (v1::LLMCapabilities::*set)(bool);
  // Tells a capability that was never stated from one explicitly set to false, which get alone
  // cannot do.
  bool (v1::LLMCapabilities::*has)() const;
  bool (v1::LLMCapabilities::*get)() const;
  // The label used when a stored LLM's capabilities are printed.
  const char* shown;
};
// One row per capability, read by the flag registration, the request builder and the display. The
// row number is also the index into modelFlags::caps, so a seventh row needs that array enlarged
// as well.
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

// Used to find out whether a sampling flag was given. A new one must be added here too: missing
// from this list and given alone, it would be dropped, as buildLLMSamplingParams would return
// nothing.
constexpr const char* kSamplingFlags[] = {
    "sampling-max-tokens",    "sampling-temperature",       "sampling-top-p",
    "sampling-top-k",         "sampling-frequency-penalty", "sampling-presence-penalty",
    "sampling-stop-sequences"};

// Holds the values of the capability and sampling flags. add binds the flags to the addresses of
// these members, so the object must not move or go away while the command is in use. The build
// methods make sense only after the flags are parsed.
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
      // Keeps both flags of a pair from being given together, so buildLLMCapabilities never has to
      // settle a contradiction.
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

  // Keeps three states apart. --supports-chat makes the pair {true, false} and sets the field to
  // true; --no-supports-chat makes {false, true} and sets it to false; with neither, the field
  // stays unset.
  v1::LLMCapabilities buildLLMCapabilities() const {
    v1::LLMCapabilities c;
    for (size_t i = 0; i < std::size(kCapabilityPairs); i++) {
      if (caps[i][0] || caps[i][1]) (c.*kCapabilityPairs[i].set)(caps[i][0]);
    }
    return c;
  }
  // Asks whether flags were given, not what they hold, so the command must be the one that add was
  // called on.
  bool anyCapabilityGiven(Command& cmd) const {
    for (const auto& p : kCapabilityPairs) {
      if (cmd.Changed(p.flag) || cmd.Changed(std::string("no-") + p.flag)) return true;
    }
    return false;
  }
  // Returns nothing when no sampling flag was given, so the caller can leave the message out
  // altogether. Otherwise it fills only the given fields.
  std::optional<v1::LLMSamplingParams> buildLLMSamplingParams(Command& cmd) const {
    bool any = false;
    for (const char* f : kSamplingFlags) any = any || cmd.Changed(f);
    if (!any) return std::nullopt;
    v1::LLMSamplingParams s;
    if (cmd.Changed("sampling-max-tokens")) s.set_max_tokens(maxTokens);
    // Decided by the flag's presence and not by its value, so `--sampling-temperature 0` sends an
    // explicit zero instead of leaving the field unset.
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

// Expects JSON text with an object at the top; `null` gives an empty Struct. Empty text is not
// treated specially, so create skips the call when the flag is empty.
Result<google::protobuf::Struct> parseClientConfig(const std::string& text);

// The texts of a call about one LLM, for the argument as typed.
net::Options llmOptions(const char* op, const std::string& arg, const char* denied);

// Both pointers are kept and read later, so pass string literals or other text that outlives the
// returned record.
shared::RecordCall llmCall(const char* op, const char* denied);

// The verbs with flags of their own.
CommandPtr newCreateCommand();
CommandPtr newGetCommand();
CommandPtr newListCommand();
CommandPtr newUpdateCommand();

}  // namespace velmora::commands::llm
