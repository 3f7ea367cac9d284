// `velmora profile switch`.
#include <memory>
#include <string>
#include "cli/flags.h"
#include "commands/families.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "cli/command.h"
#include "commands/profile/profile_common.h"
#include "state/profile.h"

namespace velmora::commands::profile {

// Makes an existing profile the current one. The name is looked up among the stored profiles
// before the setting is changed, so an unknown name returns an error and leaves the current choice
// as it was.
Status runSwitch(Command& cmd, const Args& args) {
  cmd.SilenceUsage();
  const std::string& name = args[0];
  auto cfg = OpenStore(cmd);
  if (!cfg) return std::unexpected(cfg.error());
  auto all = state::GetAllProfiles(**cfg);
  if (!all) return WrapErr("failed to get profiles", all.error());
  // The name must match a stored one exactly; with a profile "prod", the argument "Prod" is
  // reported as missing.
  if (!all->contains(name)) return Failf("profile {} does not exist", base::Quote(name));
  // The success message comes after this check, so it is printed only once the new setting has
  // been accepted.
  if (auto st = state::SetCurrentProfile(**cfg, name); !st)
    return WrapErr("failed to set current profile", st.error());
  cmd.Out() << fmt::format("Switched to profile {}.\n", base::Quote(name));
  return {};
}

// With no flags to bind, the command needs no kept options, and its run function can be given
// directly in the Spec.
CommandPtr newSwitchCommand() {
  auto sw = std::make_unique<Command>(Command::Spec{
      .use = "switch [profile-name]",
      .short_help = "Switch the current active profile",
      .long_help = "Switch which profile should be used as the default for CLI commands.\n"
                   "\n"
                   "This changes the \"current_profile\" setting in config.toml. The selected "
                   "profile\n"
                   "will be used for all commands.",
      .example = "  # Switch to the production profile\n"
                 "  velmora profile switch prod\n"
                 "\n"
                 "  # Switch back to the default profile\n"
                 "  velmora profile switch default",
      .args = cli::ExactArgs(1),
      .run = [](Command& cmd, const Args& args) { return runSwitch(cmd, args); },
  });
  return sw;
}

}  // namespace velmora::commands::profile
