// `velmora system uninstall`.
#include <algorithm>
#include <cctype>
#include <istream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/error.h"
#include "base/session.h"
#include "base/text.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/families.h"
#include "commands/system/lifecycle.h"
#include "env/env.h"
#include "host/probes.h"
#include "install/installer.h"
#include "install/lock.h"
#include "install/loggers/loggers.h"
#include "install/manager.h"
#include "install/step.h"

namespace velmora::commands::system {
namespace {

using install::ManageOptions;

// Values of the uninstall flags. yes starts as false, so data is deleted without a question only
// when the flag asks for it.
struct UninstallOptions {
  std::string profile;
  bool yes = false;
};

CommandPtr newUninstall() {
  auto cmd = NewLifecycleCommand(
      "uninstall", kSystemUninstallShortHelp,
      "Uninstall a local Velmora server instance: stop its containers, remove its CLI profile "
      "and\ndelete its install directory including all data. By default the current profile's\n"
      "installation is uninstalled; --profile-name targets another.",
      "  velmora system uninstall\n  velmora system uninstall --profile-name alpha\n"
      "  velmora system uninstall --yes-delete-data");
  // The flags and the run callback refer to this object after the function has returned, so the
  // command has to own it.
  auto& o = cmd->Keep<UninstallOptions>();
  cmd->Flags().StringVar(&o.profile, "profile-name", "", "",
                         "Profile to uninstall (defaults to current profile)");
  cmd->Flags().BoolVar(&o.yes, "yes-delete-data", "", false,
                       "Skip confirmation prompt and proceed with data deletion");
  cmd->MutableSpec().run = [&o](cli::Command& c, const cli::Args&) -> Status {
    c.SilenceUsage();
    auto profile = ChooseProfile(c, o.profile);
    if (!profile) return std::unexpected(profile.error());
    ManageOptions mo{.ProfileName = *profile,
                     .Host = host::HostViewFrom(env::Of(c).lookupEnv),
                     .Ctx = env::Of(c).ctx};
    // The steps are planned before the question is asked, so an uninstall that can't be planned
    // fails at once and the user is not asked to confirm something that can't happen.
    auto steps = install::Uninstall(mo);
    if (!steps) return WrapErr("failed to plan uninstall", steps.error());
    if (!o.yes) {
      // The quoted name is the chosen profile and not the flag value, so a user who gave no
      // --profile-name sees which profile is about to be deleted.
      c.Out() << fmt::format("This will permanently delete all data for profile {}.\n",
                             base::Quote(*profile))
              << "Continue? [y/N] ";
      // The prompt ends without a newline and could stay in the buffer while the command waits for
      // input. The flush makes it visible first.
      c.Out().flush();
      std::string answer;
      // A signal at the question ends the command; it is no "no".
      if (auto got = base::ReadAnswerLine(c.In(), answer, "failed to read input"); !got) {
        return std::unexpected(got.error());
      }
      // The lambda takes an unsigned char because tolower is undefined for negative values, which
      // a plain char can hold for bytes outside ASCII.
      std::transform(answer.begin(), answer.end(), answer.begin(),
                     [](unsigned char ch) { return std::tolower(ch); });
      // Trims the answer by its first and last characters that are not blank. For " Yes\r\n",
      // lowered to " yes\r\n", b is 1 and e is 3, so substr(1, 3) gives "yes". A blank line has no
      // such character and becomes empty.
      size_t b = answer.find_first_not_of(" \t\r\n"), e = answer.find_last_not_of(" \t\r\n");
      answer = b == std::string::npos ? "" : answer.substr(b, e - b + 1);
      // Only these two answers go on. An empty line or any other word cancels, as the capital N in
      // the prompt promises.
      if (answer != "y" && answer != "yes") {
        c.Out() << "Uninstall cancelled.\n";
        // Declining is a normal outcome, so the command ends with success and has changed nothing.
        return Ok();
      }
    }
    // The lock is taken only after the answer, so an open prompt does not hold up other commands
    // on the same profile. The lambda borrows steps, mo and c from this frame and has to run
    // within this call.
    return install::WithInstallLock(*profile, mo.Host.env,
                                    [&] { return install::ExecuteSteps(*steps, mo, SinkOf(c)); });
  };
  return cmd;
}

}  // namespace
}  // namespace velmora::commands::system

namespace velmora::commands {

CommandPtr NewSystemUninstallCommand() { return system::newUninstall(); }

}  // namespace velmora::commands
