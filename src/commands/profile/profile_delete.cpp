// `velmora profile delete`: removal of a profile after a confirmation.
#include <istream>
#include <memory>
#include <string>
#include "cli/flags.h"
#include "commands/families.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/interrupt.h"
#include "base/text.h"
#include "cli/command.h"
#include "commands/profile/profile_common.h"
#include "state/profile.h"

namespace velmora::commands::profile {

// Deletes the named profile, asking first unless force is set. A local-docker profile also gets a
// warning on standard error that its containers stay behind. Any answer other than y or yes leaves
// the profile in place and counts as success, while a failed read is an error.
Status runDelete(Command& cmd, const Args& args, bool force) {
  cmd.SilenceUsage();
  const std::string& name = args[0];
  auto cfg = OpenStore(cmd);
  if (!cfg) return std::unexpected(cfg.error());
  // The lookup serves only the warning. If the profiles cannot be read or the name is not found,
  // the warning is skipped and the deletion goes on to report its own error.
  if (auto all = state::GetAllProfiles(**cfg); all) {
    if (auto it = all->find(name);
        it != all->end() && it->second.InstallType == state::kInstallTypeLocalDocker) {
      cmd.Err() << fmt::format(
          "Warning: profile {} is a local-docker install. Deleting the profile will not stop or "
          "remove its containers.\n",
          base::Quote(name));
      cmd.Err() << fmt::format(
          "Run 'velmora system uninstall --profile {}' first to clean up containers and data.\n",
          base::ShellHintValue(name));
    }
  }
  if (!force) {
    cmd.Out() << fmt::format("Are you sure you want to delete profile {}? [y/N]: ",
                             base::Quote(name));
    // The prompt has no newline, so without the flush it could stay in the buffer while the
    // command waits for input.
    cmd.Out().flush();
    std::string answer;
    std::istream& in = cmd.In();
    auto got = base::ReadAnswerLine(in, answer, "failed to read input");
    if (!got) return std::unexpected(got.error());
    // A stream that has ended or failed gives no usable answer, so the command stops with an error
    // instead of taking it as consent.
    if (in.eof() || in.fail()) return Fail("failed to read input: EOF");
    // Case and surrounding blanks do not matter: " YES " becomes "yes" and confirms, while an
    // empty line cancels.
    std::string a = base::ToLower(base::TrimSpace(answer));
    if (a != "y" && a != "yes") {
      cmd.Out() << "Deletion cancelled.\n";
      return {};
    }
  }
  VELMORA_TRY(state::DeleteProfile(**cfg, name));
  cmd.Out() << fmt::format("Profile {} deleted successfully.\n", base::Quote(name));
  return {};
}

CommandPtr newDeleteCommand() {
  auto del = std::make_unique<Command>(Command::Spec{
      .use = "delete [profile-name]",
      .short_help = "Delete a profile",
      .long_help = "Delete a CLI profile from config.toml. Does not delete files associated with "
                   "the profile.",
      .example = "  # Delete a profile (asks for confirmation)\n"
                 "  velmora profile delete staging\n"
                 "\n"
                 "  # Delete without confirmation\n"
                 "  velmora profile delete staging --force",
      .args = cli::ExactArgs(1),
  });
  {
    // The flag writes to this bool during parsing and the lambda reads it at run time, so it has
    // to outlive this function.
    auto& force = del->Keep<bool>();
    del->Flags().BoolVar(&force, "force", "f", false, "Skip confirmation prompts");
    del->MutableSpec().run = [&force](Command& cmd, const Args& args) {
      return runDelete(cmd, args, force);
    };
  }
  return del;
}

}  // namespace velmora::commands::profile
