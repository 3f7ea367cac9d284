// What the create commands of the provider families (embedders, rerankers)
// share: the values they require and the request fields their describe and
// endpoint flags fill.
//
//   VELMORA_TRY(shared::CheckProviderCreateRequired(o.describe, o.providerType, o.endpoint));
//   ...
//   shared::SetProviderCreateFields(cmd, o.describe, o.endpoint, *labels, req);
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/command.h"
#include "commands/shared/model_flags.h"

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

}  // namespace velmora::commands::shared
