// `velmora system upgrade`, and the CLI release check it runs first.
#include <memory>
#include <string>

#include "base/error.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/families.h"
#include "commands/system/lifecycle.h"
#include "env/env.h"
#include "host/probes.h"
#include "install/input_checks.h"
#include "install/manager.h"
#include "install/step.h"
#include "upgrade/release.h"
#include "upgrade/semver.h"
#include "upgrade/settings.h"

namespace velmora::commands {

// Loads the release settings from the given environment, compares gitVersion with the latest
// release and returns the outcome with display versions. A failure in either step goes back
// unchanged, and the caller adds its own context.
Result<CLIVersionCheck> CheckLatestCLIVersion(const std::string& gitVersion,
                                              const base::EnvLookup& env, const net::Context& ctx) {
  auto settings = upgrade::LoadUpgradeSettings(env);
  if (!settings) return std::unexpected(settings.error());
  auto outcome = upgrade::checkUpgrade(
      "latest", upgrade::ReleaseCheckOptions{.release_service_url = settings->release_service_url,
                                             .git_version = gitVersion,
                                             .ctx = ctx,
                                             .lookup_env = env});
  if (!outcome) return std::unexpected(outcome.error());
  CLIVersionCheck c{.UpdateAvailable = outcome->UpdateAvailable};
  // Either version may be absent from the outcome. Its display text then stays empty, so a caller
  // must not take an empty Current or Latest for a failed check.
  if (outcome->Current) c.Current = upgrade::formatVersionForDisplay(*outcome->Current);
  if (outcome->Latest) c.Latest = upgrade::formatVersionForDisplay(*outcome->Latest);
  return c;
}

}  // namespace velmora::commands

namespace velmora::commands::system {
namespace {

using install::ManageOptions;

// Values of the upgrade flags. Both skip switches start as false, so the CLI check runs and
// verification is not skipped unless the user asks for it.
struct UpgradeOptions {
  std::string profile;
  bool skipCLICheck = false;
  bool skipVerify = false;
  std::string image;
};

// gitVersion is stored as a pointer and read only when the command runs, so the string must
// outlive the command. Null is allowed and counts as an empty version.
CommandPtr newUpgrade(const std::string* gitVersion) {
  auto cmd = NewLifecycleCommand(
      "upgrade", kSystemUpgradeShortHelp,
      "Pull and verify the latest Velmora server image and recreate the containers, keeping the "
      "data\nvolumes. The CLI itself is checked first: when a newer CLI exists, run 'velmora "
      "upgrade'\nbefore upgrading the server. By default the current profile's installation is "
      "upgraded.",
      "  velmora system upgrade\n  velmora system upgrade --profile-name alpha");
  auto& o = cmd->Keep<UpgradeOptions>();
  cmd->Flags().StringVar(&o.profile, "profile-name", "", "",
                         "Profile to upgrade (defaults to current profile)");
  cmd->Flags().BoolVar(&o.skipCLICheck, "skip-cli-check", "", false,
                       "Skip the CLI version check before upgrading");
  cmd->Flags().BoolVar(&o.skipVerify, "skip-verify", "", false,
                       "Skip cosign image signature verification");
  cmd->Flags().StringVar(&o.image, "image", "", "",
                         "Docker image to upgrade to (defaults to the currently installed image)");
  // The steps go from cheap to costly: the image reference is checked first, then the CLI version,
  // then the profile is chosen, and only then does the locked upgrade begin. An early failure
  // leaves the installation untouched.
  cmd->MutableSpec().run = [&o, gitVersion](cli::Command& c, const cli::Args&) -> Status {
    c.SilenceUsage();
    // Asks whether the flag was given and not whether the text is empty, so an explicit empty
    // --image is checked too and is not mistaken for an absent flag.
    if (c.Changed("image")) VELMORA_TRY(install::CheckImageReference("--image", o.image));
    if (!o.skipCLICheck) {
      const std::string running = gitVersion ? *gitVersion : "";
      const auto* seam = env::Of(c).Seam<CLIVersionCheckSeam>();
      // A seam in the environment takes the place of the whole check, so neither the upgrade
      // settings nor the release service is used then. Both branches give the same result type,
      // and the code below treats them alike.
      auto check = seam ? seam->check(running)
                        : CheckLatestCLIVersion(running, env::Of(c).lookupEnv, env::Of(c).ctx);
      // A check that could not be made stops the upgrade just as an outdated CLI does. With
      // --skip-cli-check neither can happen, since the whole block is passed over.
      if (!check) return WrapErr("failed to check CLI version", check.error());
      if (check->UpdateAvailable) {
        // With Current 1.2.0 and Latest 1.3.0 the message reads "CLI is outdated (1.2.0 → 1.3.0)".
        // Nothing on the server side has been touched at this point.
        return Failf("CLI is outdated ({} → {}). Run 'velmora upgrade' first", check->Current,
                     check->Latest);
      }
    }
    auto profile = ChooseProfile(c, o.profile);
    if (!profile) return std::unexpected(profile.error());
    // Image is passed on even when the flag was not given and is then empty. The help text of
    // --image describes that case as keeping the installed image.
    ManageOptions mo{.ProfileName = *profile,
                     .SkipVerify = o.skipVerify,
                     .Image = o.image,
                     .Host = host::HostViewFrom(env::Of(c).lookupEnv),
                     .Ctx = env::Of(c).ctx};
    // Planning and execution are both left to the shared runner, which gets the planner as a
    // function pointer and the verb for its messages.
    return PlanAndRunLocked(c, mo, &install::Upgrade, "upgrade");
  };
  return cmd;
}

}  // namespace
}  // namespace velmora::commands::system

namespace velmora::commands {

CommandPtr NewSystemUpgradeCommand(const std::string* gitVersion) {
  return system::newUpgrade(gitVersion);
}

}  // namespace velmora::commands
