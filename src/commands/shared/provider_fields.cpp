#include "commands/shared/provider_fields.h"

namespace velmora::commands::shared {

Status CheckProviderCreateRequired(const DescribeValues& describe, std::string_view provider_type,
                                   const EndpointValues& endpoint) {
  if (describe.display_name.empty()) return Fail("display name is required");
  if (provider_type.empty()) return Fail("provider type is required");
  if (endpoint.endpoint_url.empty()) return Fail("endpoint URL is required");
  if (endpoint.model_identifier.empty()) return Fail("model identifier is required");
  return Ok();
}

}  // namespace velmora::commands::shared
