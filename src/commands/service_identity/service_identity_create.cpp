// `service-identity create`.
#include <memory>

#include "api/service_identity_service.h"
#include "cli/flags.h"
#include "commands/service_identity/service_identity.h"
#include "commands/service_identity/service_identity_common.h"
#include "commands/shared/call.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/model_flags.h"
#include "commands/shared/principal_commands.h"

namespace velmora::commands::service_identity {
namespace {

using shared::PrincipalOptions;

// The request is built as an argument, so its Result, value or error, goes to SendPrincipalRecord
// together with the call texts, the client method and the renderer. Whether --description was
// given has to be read from the command here, because the option string is empty both when the
// flag is absent and when it is given as "".
Status runCreate(Command& cmd, const PrincipalOptions& o) {
  return shared::SendPrincipalRecord(
      cmd,
      buildCreateServiceIdentityRequest(o.id, o.describe.display_name, o.describe.description,
                                        cmd.Changed("description"), o.describe.labels),
      o.format, shared::PrincipalCall(IdentityCallOptions("create service identity"), true),
      serviceIdentityClient, &api::ServiceIdentityServiceClient::CreateServiceIdentity,
      renderServiceIdentity);
}

}  // namespace

// Two callbacks work on one PrincipalOptions type: the first binds the flags to its fields, the
// second receives it as const and starts the call. The command takes no positional arguments, so
// the id comes in through a flag.
std::unique_ptr<cli::Command> newCreateCommand() {
  return shared::NewPrincipalCommand(
      {.use = "create",
       .short_help = "Create a service identity owned by the authenticated human",
       .example = "  velmora service-identity create -n indexer\n"
                  "  velmora service-identity create --id <uuid> -n indexer "
                  "--description \"Nightly indexer\" -l env=prod",
       .args = cli::NoArgs(),
       .calls = {.services = {"ServiceIdentityService"}}},
      [](cli::FlagSet& f, PrincipalOptions& o) {
        // These texts are the help shown for the shared create flags; the shorthand gives
        // --display-name its -n form, as used in the examples above.
        shared::AddCreateFlags(f, o, "Optional client-provided service-identity UUID",
                               {.display_name = "Unique operator-facing name",
                                .description = "Optional workload description",
                                .labels = "Label key=value (repeatable)",
                                .display_name_shorthand = "n"});
      },
      [](Command& c, const Args&, const PrincipalOptions& o) { return runCreate(c, o); },
      {"display-name"});
}

}  // namespace velmora::commands::service_identity
