// velmora upgrade: replaces this executable with the newest release.
#include <string>

#include "cli/command.h"
#include "cli/flags.h"
#include "commands/families.h"
#include "env/env.h"
#include "upgrade/run.h"
#include "upgrade/sigstore_verifier.h"

namespace velmora::commands {

// Control runs in two stages: this function describes the command and binds its flags, and the
// lambda given to run does the upgrade later. gitVersion is captured as a pointer and read only
// when the command runs, so the string it points to must outlive the command, and a value assigned
// after this call is still seen.
CommandPtr NewUpgradeCommand(const std::string* gitVersion) {
  auto cmd = std::make_unique<cli::Command>(cli::Command::Spec{
      .use = "upgrade",
      .short_help = commands::kUpgradeShortHelp,
      .long_help =
          "Upgrade the Velmora CLI to the latest version by downloading and installing the\n"
          "newest release.\n"
          "\n"
          "The release archive's SLSA provenance is verified before anything is installed;\n"
          "the executable for this platform is then extracted from it, and the installed\n"
          "executable is replaced, with a backup that is restored automatically if anything\n"
          "fails. Windows executables and symlinked installations are supported.",
      .example = "  # Upgrade interactively\n"
                 "  velmora upgrade\n"
                 "\n"
                 "  # Only check for an update (exit status 1 when one is available, for CI)\n"
                 "  velmora upgrade --check\n"
                 "\n"
                 "  # Upgrade without the confirmation prompt (scripts)\n"
                 "  velmora upgrade --yes\n"
                 "\n"
                 "  # Show the upgrade plan only\n"
                 "  velmora upgrade --dry-run\n"
                 "\n"
                 "  # Upgrade to a specific release\n"
                 "  velmora upgrade --tag v1.4.0\n"
                 "\n"
                 "  # Air-gapped upgrade from a local archive and its provenance bundle\n"
                 "  velmora upgrade --local-cli-tarball velmora-linux-amd64.tar.gz \\\n"
                 "    --local-bundle velmora-linux-amd64.tar.gz.build.slsa --yes",
      .args = cli::ArbitraryArgs(),
      .calls = {.waits = true},
  });
  // The flag bindings and the run lambda hold references into opts after this function has
  // returned, so the options must live as long as the command. A local variable here would leave
  // them dangling.
  auto& opts = cmd->Keep<upgrade::UpgradeOptions>();
  auto& flags = cmd->Flags();
  flags.BoolVar(&opts.Check, "check", "", false,
                "Only check if update is available (exit 0 if up-to-date, 1 if update available)");
  // Without the flag, Tag holds the word "latest" and not an empty string, so code that reads
  // opts.Tag has to treat that word as the default.
  flags.StringVar(&opts.Tag, "tag", "", "latest",
                  "Target specific release tag instead of latest (e.g., 'v1.4.0')");
  flags.BoolVar(&opts.DryRun, "dry-run", "", false,
                "Show upgrade plan without downloading or installing");
  flags.BoolVar(&opts.Yes, "yes", "y", false,
                "Skip interactive confirmation prompt (useful for automation)");
  flags.StringVar(&opts.LocalCLITarball, "local-cli-tarball", "", "",
                  "Install CLI from a local velmora-<os>-<arch>.tar.gz instead of downloading. "
                  "Bypasses the version check; SLSA verification is skipped unless "
                  "--local-bundle is also given. Meant for networks from which the release "
                  "service cannot be reached.");
  // Only the path is stored here. How it combines with --local-cli-tarball is settled after
  // parsing, when both values reach runUpgradeCommand together in opts.
  flags.StringVar(&opts.LocalBundle, "local-bundle", "", "",
                  "Path to the local SLSA provenance bundle "
                  "(velmora-<os>-<arch>.tar.gz.build.slsa) matching --local-cli-tarball. With "
                  "both flags the local tarball is verified against this bundle, with the same "
                  "trust anchors as a download, before install instead of skipping verification. "
                  "Requires --local-cli-tarball.");
  // The Args parameter is left unnamed because positional arguments play no part in an upgrade:
  // everything the user chooses arrives through opts, which parsing has filled by now.
  cmd->MutableSpec().run = [&opts, gitVersion](cli::Command& c, const cli::Args&) -> Status {
    c.SilenceUsage();
    // Streams, version, terminal state, environment lookup and context are gathered into one
    // value, so runUpgradeCommand gets no cli::Command. The verifier is created per run and not
    // when the command is built.
    auto env = upgrade::DefaultUpgradeCommandEnv(
        c.In(), c.Out(), c.Err(), *gitVersion, env::Of(c).stdinIsTTY,
        upgrade::NewSigstoreVerifier(), env::Of(c).lookupEnv, env::Of(c).ctx);
    return upgrade::runUpgradeCommand(opts, env);
  };
  return cmd;
}

}  // namespace velmora::commands
