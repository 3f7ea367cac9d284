/*
 * Checks and reads the input of provider commands before their request is filled. Both functions
 * stop at the first failure, so one run reports one problem.
 */
#include "commands/shared/provider_fields.h"

#include <utility>

#include "base/labels.h"
#include "base/uuid.h"
#include "commands/shared/credential_flags.h"

namespace velmora::commands::shared {

Status CheckProviderCreateRequired(const DescribeValues& describe, std::string_view provider_type,
                                   const EndpointValues& endpoint) {
  // Only an empty string fails; a value of blanks passes. With a display name but neither provider
  // type nor endpoint URL, only the provider type is reported.
  if (describe.display_name.empty()) return Fail("display name is required");
  if (provider_type.empty()) return Fail("provider type is required");
  if (endpoint.endpoint_url.empty()) return Fail("endpoint URL is required");
  if (endpoint.model_identifier.empty()) return Fail("model identifier is required");
  return Ok();
}

Result<ProviderUpdateInput> ReadProviderUpdate(cli::Command& cmd, const std::string& arg,
                                               std::string_view kind,
                                               const DescribeValues& describe,
                                               const CredentialFlagSet& credentials) {
  auto id = base::ParseRequiredID(arg, kind);
  if (!id) return std::unexpected(id.error());
  // Moved above the identifier check, this would drop the usage text from its error; moved below
  // the labels, a bad label would print it.
  cmd.SilenceUsage();
  auto labels = base::parseLabels(describe.labels);
  if (!labels) return std::unexpected(labels.error());
  auto creds = credentials.Build(cmd);
  if (!creds) return std::unexpected(creds.error());
  return ProviderUpdateInput{
      .id = std::move(*id), .labels = std::move(*labels), .credentials = std::move(*creds)};
}

}  // namespace velmora::commands::shared
