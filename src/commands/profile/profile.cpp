// `velmora profile`: named connections kept in the profile file. The group
// lists its verbs; each is declared in its own profile_<verb>.cpp.
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/session.h"
#include "cli/command.h"
#include "commands/families.h"
#include "commands/profile/profile_common.h"

namespace velmora::commands::profile {

// Builds the parent command of the profile verbs and attaches each verb from its own factory
// function. Run without a verb, it hands over to runProfileGroup. The caller receives the finished
// tree and owns it.
std::unique_ptr<Command> NewProfileCommand() {
  // The help text is formatted at run time because its last line shows kDefaultServerAddress. A
  // literal brace added to this text must be doubled, since fmt reads a single one as a
  // placeholder.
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

  // A verb can be reached only once it is added to the group here, so a new factory needs its own
  // line.
  group->AddCommand(newCreateCommand());
  group->AddCommand(newListCommand());
  group->AddCommand(newUpdateCommand());
  group->AddCommand(newDeleteCommand());
  group->AddCommand(newCurrentCommand());
  group->AddCommand(newSwitchCommand());
  return group;
}

}  // namespace velmora::commands::profile
