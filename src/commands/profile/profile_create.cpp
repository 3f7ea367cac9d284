// `velmora profile create`.
#include <fmt/format.h>
#include <memory>
#include "cli/flags.h"
#include "commands/families.h"

#include "base/error.h"
#include "base/text.h"
#include "cli/command.h"
#include "commands/profile/profile_common.h"
#include "net/connection.h"
#include "state/profile.h"

namespace velmora::commands::profile {

// Creates a profile from one name and the URL and key flags, and makes it the current one. The
// address is checked before the store is opened, so a rejected URL leaves the profile file
// untouched. The factory below binds the flags to a CreateOptions object that the run lambda later
// passes in here.
Status runCreate(Command& cmd, const Args& args, const CreateOptions& o) {
  if (o.serverURL.empty()) return Fail("server URL is required (--url)");
  // Placed after the check for a missing URL, so usage is silenced only for the failures that
  // follow.
  cmd.SilenceUsage();
  VELMORA_TRY(net::CheckServerAddress(o.serverURL));
  auto cfg = OpenStore(cmd);
  if (!cfg) return std::unexpected(cfg.error());
  state::Profile p;
  p.Name = args[0];
  p.ServerURL = o.serverURL;
  p.APIKey = o.apiKey;
  VELMORA_TRY(state::CreateProfileAndSetCurrent(**cfg, p));
  cmd.Out() << fmt::format("Profile {} created and set as current.\n", base::Quote(args[0]));
  return {};
}

// The run function is set after construction because it captures the options, which exist only
// once the command does.
CommandPtr newCreateCommand() {
  auto create = std::make_unique<Command>(Command::Spec{
      .use = "create [profile-name]",
      .short_help = "Create a new profile",
      .long_help = "Create a new CLI profile with a server URL and API key.",
      .example = "  # Create a profile for local development\n"
                 "  velmora profile create local --url https://localhost:9090\n"
                 "\n"
                 "  # Create a production profile\n"
                 "  velmora profile create prod --url https://velmora.example.com:443 --api-key "
                 "vx_yourproductionkey\n"
                 "\n"
                 "  # Create the default profile (used when no profile is specified)\n"
                 "  velmora profile create default --url https://localhost:9090 --api-key "
                 "vx_yourlocalkey",
      .args = cli::ExactArgs(1),
  });
  {
    // The flags and the lambda use this object after the function has returned, so it must be the
    // one Keep hands out and not a local.
    auto& o = create->Keep<CreateOptions>();
    create->Flags().StringVar(&o.serverURL, "url", "", "",
                              "Velmora gRPC server URL " + ServerURLExample());
    create->Flags().StringVar(&o.apiKey, "api-key", "", "", "API key for authentication");
    create->MustMarkFlagRequired("url");
    create->MutableSpec().run = [&o](Command& cmd, const Args& args) {
      return runCreate(cmd, args, o);
    };
  }
  return create;
}

}  // namespace velmora::commands::profile
