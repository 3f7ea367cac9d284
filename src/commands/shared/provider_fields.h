// What the create and update commands of the provider families (embedders,
// rerankers) share: the values a create requires, what an update reads
// before its request, and the request fields the describe and endpoint flags
// fill.
//
//   VELMORA_TRY(shared::CheckProviderCreateRequired(o.describe, o.providerType, o.endpoint));
//   ...
//   shared::SetProviderCreateFields(cmd, o.describe, o.endpoint, *labels, req);
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/command.h"
#include "commands/shared/model_flags.h"
#include "velmora/v1/credentials.pb.h"

namespace velmora::commands::shared {

// The first of display name, provider type, endpoint URL and model identifier
// that is empty fails ("display name is required").
Status CheckProviderCreateRequired(const DescribeValues& describe, std::string_view provider_type,
                                   const EndpointValues& endpoint);

// Sets the display name, endpoint URL, model identifier, API path and labels,
// and the description, version and monitoring endpoint where their flags were
// given (an empty value given on purpose included).
template <class Request>
void SetProviderCreateFields(cli::Command& cmd, const DescribeValues& describe,
                             const EndpointValues& endpoint,
                             const std::map<std::string, std::string>& labels, Request& req) {
  req.set_display_name(describe.display_name);
  req.set_endpoint_url(endpoint.endpoint_url);
  req.set_model_identifier(endpoint.model_identifier);
  req.set_api_path(endpoint.api_path);
  req.mutable_labels()->insert(labels.begin(), labels.end());
  if (cmd.Changed("description")) req.set_description(describe.description);
  if (cmd.Changed("version")) req.set_version(endpoint.version);
  if (cmd.Changed("monitoring-endpoint")) req.set_monitoring_endpoint(endpoint.monitoring_endpoint);
}

class CredentialFlagSet;

// What an update reads before its request, in this order: the record's
// identifier from arg ("invalid <kind> ID: ...", the only failure shown with
// the usage), the labels and the credentials.
struct ProviderUpdateInput {
  std::string id;
  std::map<std::string, std::string> labels;
  std::optional<v1::EndpointAuthentication> credentials;
};
Result<ProviderUpdateInput> ReadProviderUpdate(cli::Command& cmd, const std::string& arg,
                                               std::string_view kind,
                                               const DescribeValues& describe,
                                               const CredentialFlagSet& credentials);

// Sets on an update the display name, description, endpoint URL, API path,
// model identifier, version and monitoring endpoint whose flags were given;
// the labels are the family's to set.
template <class Request>
void SetProviderUpdateFields(cli::Command& cmd, const DescribeValues& describe,
                             const EndpointValues& endpoint, Request& req) {
  if (cmd.Changed("display-name")) req.set_display_name(describe.display_name);
  if (cmd.Changed("description")) req.set_description(describe.description);
  if (cmd.Changed("endpoint-url")) req.set_endpoint_url(endpoint.endpoint_url);
  if (cmd.Changed("api-path")) req.set_api_path(endpoint.api_path);
  if (cmd.Changed("model-identifier")) req.set_model_identifier(endpoint.model_identifier);
  if (cmd.Changed("version")) req.set_version(endpoint.version);
  if (cmd.Changed("monitoring-endpoint")) req.set_monitoring_endpoint(endpoint.monitoring_endpoint);
}

}  // namespace velmora::commands::shared
