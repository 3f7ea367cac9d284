#include "commands/shared/model_flags.h"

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
  add(&values.model_identifier, texts.model_flag, texts.model_identifier);
  add(&values.version, "version", texts.version);
  add(&values.monitoring_endpoint, "monitoring-endpoint", texts.monitoring_endpoint);
}

}  // namespace velmora::commands::shared
