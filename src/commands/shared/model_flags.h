// The flags that describe a model record (display name, description, labels,
// label strategy) and say where it is served (endpoint URL, API path, model,
// version, monitoring endpoint). Each command words its own help texts; the
// kit declares the flags and holds their values.
//
//   struct createOptions { shared::DescribeValues describe; shared::EndpointValues endpoint; };
//   shared::AddDescribeFlags(f, o.describe, kCreateDescribeTexts);
//   shared::AddEndpointFlags(f, o.endpoint, kCreateEndpointTexts);
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::cli {
class FlagSet;
}

namespace velmora::commands::shared {

struct DescribeValues {
  std::string display_name;
  std::string description;
  std::vector<std::string> labels;
  std::string label_strategy;
};

// A flag whose text is empty is not declared.
struct DescribeFlagTexts {
  std::string display_name;
  std::string description;
  std::string labels;
  // Empty: the command has no --label-strategy.
  std::string label_strategy;
  std::string label_strategy_default = "replace";
  std::string display_name_shorthand;
  std::string labels_shorthand = "l";
};

// Declares --display-name, --description, --label and --label-strategy
// (those the texts name).
void AddDescribeFlags(cli::FlagSet& flags, DescribeValues& values, const DescribeFlagTexts& texts);

struct EndpointValues {
  std::string endpoint_url;
  std::string api_path;
  std::string model_identifier;
  std::string version;
  std::string monitoring_endpoint;
};

// A flag whose text is empty is not declared.
struct EndpointFlagTexts {
  std::string endpoint_url;
  std::string api_path;
  std::string model_identifier;
  std::string version;
  std::string monitoring_endpoint;
  std::string model_flag = "model-identifier";
};

// Declares --endpoint-url, --api-path, the model flag, --version and
// --monitoring-endpoint (those the texts name).
void AddEndpointFlags(cli::FlagSet& flags, EndpointValues& values, const EndpointFlagTexts& texts);

// Declares --id, the identifier a create asks for: "Optional: Client-provided
// UUID for the <noun> (16 bytes). Server generates if omitted."
void AddClientIDFlag(cli::FlagSet& flags, std::string& id, std::string_view noun);

// The help of a create's --label.
inline constexpr const char* kCreateLabelsText =
    "Labels in key=value format (can be specified multiple times)";

// The texts of a model create's endpoint flags: the endpoint URL (required)
// and the API path as every model family words them, the others the
// family's own.
EndpointFlagTexts ModelCreateEndpointTexts(std::string model_identifier, std::string version,
                                           std::string monitoring_endpoint);

// The texts of an embedder's or a reranker's update ("New display name for
// the <noun>", ...).
DescribeFlagTexts ProviderUpdateDescribeTexts(std::string_view noun);
EndpointFlagTexts ProviderUpdateEndpointTexts();

}  // namespace velmora::commands::shared
