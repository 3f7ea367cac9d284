// `velmora profile` and its subcommands: named connections kept in the
// profile file.
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/session.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/families.h"
#include "commands/profile/profile_common.h"

namespace velmora::commands::profile {

std::unique_ptr<Command> NewProfileCommand() {
  auto group = std::make_unique<Command>(Command::Spec{
      .use = "profile",
      .short_help = commands::kProfileShortHelp,
      .long_help = fmt::format(
          "Manage CLI profiles for connecting to different Velmora servers.\n"
          "\n"
          "Profiles store gRPC server URLs (--url) and API keys, allowing you to easily\n"
          "switch between different Velmora instances (e.g., local development, staging,\n"
          "production).\n"
          "\n"
          "Profile selection:\n"
          "  VELMORA_PROFILE env var selects a profile by name; otherwise\n"
          "  current_profile from ~/.velmora/config.toml is used.\n"
          "\n"
          "Per-field resolution order (for server URL and API key):\n"
          "  1. CLI flags (--api-key) or environment variables\n"
          "  2. VELMORA_SERVER_URL / VELMORA_API_KEY environment variables\n"
          "  3. Value from the selected profile\n"
          "  4. Default ({} / empty API key)",
          kDefaultServerAddress),
      .args = cli::ArbitraryArgs(),
      .run = [](Command& cmd, const Args&) { return runProfileGroup(cmd); },
  });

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
    auto& o = create->Keep<CreateOptions>();
    create->Flags().StringVar(&o.serverURL, "url", "", "",
                              "Velmora gRPC server URL " + ServerURLExample());
    create->Flags().StringVar(&o.apiKey, "api-key", "", "", "API key for authentication");
    create->MustMarkFlagRequired("url");
    create->MutableSpec().run = [&o](Command& cmd, const Args& args) {
      return runCreate(cmd, args, o);
    };
  }

  auto list = std::make_unique<Command>(Command::Spec{
      .use = "list",
      .short_help = "List all profiles",
      .long_help =
          "List all available CLI profiles. The current profile is marked with an asterisk (*).",
      .example = "  # List profiles\n"
                 "  velmora profile list\n"
                 "\n"
                 "  # List profiles as JSON\n"
                 "  velmora profile list --output json\n"
                 "\n"
                 "  # Include full API keys\n"
                 "  velmora profile list --output json --show-api-key",
      .args = cli::ArbitraryArgs(),
  });
  {
    auto& o = list->Keep<ListOptions>();
    list->Flags().StringVar(&o.output, "output", "", "text", "Output format: text or json");
    list->Flags().BoolVar(&o.showKey, "show-api-key", "", false,
                          "Show full API keys instead of masked values");
    list->MutableSpec().run = [&o](Command& cmd, const Args&) { return runList(cmd, o); };
  }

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
    auto& o = update->Keep<UpdateOptions>();
    update->Flags().StringVar(&o.serverURL, "url", "", "",
                              "New Velmora gRPC server URL " + ServerURLExample());
    update->Flags().StringVar(&o.apiKey, "api-key", "", "", "New API key");
    update->Flags().BoolVar(&o.clearKey, "clear-api-key", "", false, "Clear the API key");
    update->MutableSpec().run = [&o](Command& cmd, const Args& args) {
      return runUpdate(cmd, args, o);
    };
  }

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
    auto& force = del->Keep<bool>();
    del->Flags().BoolVar(&force, "force", "f", false, "Skip confirmation prompts");
    del->MutableSpec().run = [&force](Command& cmd, const Args& args) {
      return runDelete(cmd, args, force);
    };
  }

  auto current = std::make_unique<Command>(Command::Spec{
      .use = "current",
      .short_help = "Show current profile information",
      .long_help = "Display information about the current active profile, including:\n"
                   "- Profile name\n"
                   "- Server URL (and REST/gRPC/Console URLs for local-docker profiles)\n"
                   "- API key (masked)\n"
                   "- Config file location",
      .example = "  # Show the current profile\n"
                 "  velmora profile current\n"
                 "\n"
                 "  # Show the full API key\n"
                 "  velmora profile current --show-api-key\n"
                 "\n"
                 "  # As JSON\n"
                 "  velmora profile current --output json\n"
                 "\n"
                 "  # As JSON with the full API key\n"
                 "  velmora profile current --output json --show-api-key",
      .args = cli::ArbitraryArgs(),
  });
  {
    auto& o = current->Keep<ListOptions>();
    current->Flags().StringVar(&o.output, "output", "", "text", "Output format: text or json");
    current->Flags().BoolVar(&o.showKey, "show-api-key", "", false,
                             "Show full API key instead of masked value");
    current->MutableSpec().run = [&o](Command& cmd, const Args&) { return runCurrent(cmd, o); };
  }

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

  group->AddCommand(std::move(create));
  group->AddCommand(std::move(list));
  group->AddCommand(std::move(update));
  group->AddCommand(std::move(del));
  group->AddCommand(std::move(current));
  group->AddCommand(std::move(sw));
  return group;
}

}  // namespace velmora::commands::profile
