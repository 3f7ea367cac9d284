// `velmora profile update`.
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

// Changes the server URL, the API key or both on an existing profile. An empty option means "leave
// as is", so a call that would change nothing is refused, and removing a key needs its own flag. A
// new address is checked before the store is opened, and the edit itself is a callback handed to
// UpdateProfile.
Status runUpdate(Command& cmd, const Args& args, const UpdateOptions& o) {
  if (o.serverURL.empty() && o.apiKey.empty() && !o.clearKey)
    return Fail("at least one of --url, --api-key, or --clear-api-key must be provided");
  // Comes after the check on the options, so usage is silenced only for later failures.
  cmd.SilenceUsage();
  if (!o.serverURL.empty()) VELMORA_TRY(net::CheckServerAddress(o.serverURL));
  auto cfg = OpenStore(cmd);
  if (!cfg) return std::unexpected(cfg.error());
  VELMORA_TRY(state::UpdateProfile(**cfg, args[0], [&](state::Profile& p) -> Status {
    // Clearing must come before setting. When both --clear-api-key and --api-key vx_newkey are
    // given, the key is emptied and then becomes vx_newkey; in the other order it would end up
    // empty.
    if (o.clearKey) p.APIKey.clear();
    // An update of the key alone leaves the URL empty in the options, and this test keeps the
    // stored one from being overwritten.
    if (!o.serverURL.empty()) p.ServerURL = o.serverURL;
    if (!o.apiKey.empty()) p.APIKey = o.apiKey;
    return {};
  }));
  cmd.Out() << fmt::format("Profile {} updated successfully.\n", base::Quote(args[0]));
  return {};
}

CommandPtr newUpdateCommand() {
  auto update = std::make_unique<Command>(Command::Spec{
      .use = "update [profile-name]",
      .short_help = "Update an existing profile",
      .long_help = "Update an existing CLI profile's server URL and/or API key.\n"
                   "\n"
                   "At least one of --url, --api-key, or --clear-api-key must be provided.\n"
                   "Use --clear-api-key to remove the API key from the profile.",
      .example = "  # Point a profile at a new server\n"
                 "  velmora profile update prod --url https://velmora2.example.com:443\n"
                 "\n"
                 "  # Replace the API key\n"
                 "  velmora profile update prod --api-key vx_newkey\n"
                 "\n"
                 "  # Change both at once\n"
                 "  velmora profile update prod --url https://velmora2.example.com:443 "
                 "--api-key vx_newkey\n"
                 "\n"
                 "  # Remove the stored API key\n"
                 "  velmora profile update prod --clear-api-key",
      .args = cli::ExactArgs(1),
  });
  {
    // The flag bindings and the run lambda hold references into this object, so it cannot be a
    // local of this function.
    auto& o = update->Keep<UpdateOptions>();
    update->Flags().StringVar(&o.serverURL, "url", "", "",
                              "New Velmora gRPC server URL " + ServerURLExample());
    update->Flags().StringVar(&o.apiKey, "api-key", "", "", "New API key");
    update->Flags().BoolVar(&o.clearKey, "clear-api-key", "", false, "Clear the API key");
    update->MutableSpec().run = [&o](Command& cmd, const Args& args) {
      return runUpdate(cmd, args, o);
    };
  }
  return update;
}

}  // namespace velmora::commands::profile
