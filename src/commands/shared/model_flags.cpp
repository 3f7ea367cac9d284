/*
 * Declares the description and endpoint flags of model commands from sets of help texts, and
 * supplies the texts that several commands share. An empty text switches its flag off, so one
 * declaring function serves commands with different flags. Parsed values land directly in the
 * values structs, which must therefore live as long as the flag set that points into them.
 */
#include "commands/shared/model_flags.h"

#include <utility>

#include "cli/flags.h"

namespace velmora::commands::shared {

void AddDescribeFlags(cli::FlagSet& flags, DescribeValues& values, const DescribeFlagTexts& texts) {
  if (!texts.display_name.empty()) {
    flags.StringVar(&values.display_name, "display-name", texts.display_name_shorthand, "",
                    texts.display_name);
  }
  if (!texts.description.empty()) {
    flags.StringVar(&values.description, "description", "", "", texts.description);
  }
  if (!texts.labels.empty()) {
    flags.StringSliceVar(&values.labels, "label", texts.labels_shorthand, {}, texts.labels);
  }
  // When this flag is left out, nothing here puts the default "replace" into
  // values.label_strategy; it keeps what the caller gave it.
  if (!texts.label_strategy.empty()) {
    flags.StringVar(&values.label_strategy, "label-strategy", "", texts.label_strategy_default,
                    texts.label_strategy);
  }
}

void AddEndpointFlags(cli::FlagSet& flags, EndpointValues& values, const EndpointFlagTexts& texts) {
  auto add = [&](std::string* target, const std::string& name, const std::string& text) {
    if (!text.empty()) flags.StringVar(target, name, "", "", text);
  };
  add(&values.endpoint_url, "endpoint-url", texts.endpoint_url);
  add(&values.api_path, "api-path", texts.api_path);
  // The one name here that a command can change, through texts.model_flag.
  add(&values.model_identifier, texts.model_flag, texts.model_identifier);
  add(&values.version, "version", texts.version);
  add(&values.monitoring_endpoint, "monitoring-endpoint", texts.monitoring_endpoint);
}

// Only declares a text flag: the UUID form that the help asks for is not checked here.
void AddClientIDFlag(cli::FlagSet& flags, std::string& id, std::string_view noun) {
  flags.StringVar(&id, "id", "", "",
                  "Optional: Client-provided UUID for the " + std::string(noun) +
                      " (16 bytes). Server generates if omitted.");
}

EndpointFlagTexts ModelCreateEndpointTexts(std::string model_identifier, std::string version,
                                           std::string monitoring_endpoint) {
  // model_flag is not set, so it keeps "model-identifier"; a command that wants another name
  // changes it in the returned struct.
  return {.endpoint_url = "Provider endpoint base URL without the operation path (required)",
          .api_path =
              "Optional API operation path; omitted values use a provider- and "
              "dialect-specific default",
          .model_identifier = std::move(model_identifier),
          .version = std::move(version),
          .monitoring_endpoint = std::move(monitoring_endpoint)};
}

// label_strategy_default stays "replace", so an update that gives --label without --label-strategy
// replaces the stored labels instead of adding to them.
DescribeFlagTexts ProviderUpdateDescribeTexts(std::string_view noun) {
  return {.display_name = "New display name for the " + std::string(noun),
          .description = "New description for the " + std::string(noun),
          .labels = "New labels in key=value format (can be specified multiple times)",
          .label_strategy =
              "Label update strategy: 'replace' to overwrite all existing labels, "
              "'merge' to add to existing labels"};
}

EndpointFlagTexts ProviderUpdateEndpointTexts() {
  return {.endpoint_url = "New API endpoint URL",
          .api_path = "New API path",
          .model_identifier = "New model identifier",
          .version = "New version information",
          .monitoring_endpoint = "New monitoring endpoint"};
}

}  // namespace velmora::commands::shared
