// `velmora profile` alone: its help and a summary of the current profile.
#include <ostream>

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "cli/command.h"
#include "commands/profile/profile_common.h"
#include "env/env.h"
#include "state/install_config.h"
#include "state/profile.h"

namespace velmora::commands::profile {

// Prints the group's help, then a short summary of the current profile if there is one. The help
// comes first, so it appears even when the profile store cannot be read.
Status runProfileGroup(Command& cmd) {
  cmd.Out() << cmd.HelpString();
  auto cfg = state::GetConfig({.lookupEnv = env::Of(cmd).lookupEnv});
  // A store that fails to load, or a missing current profile below, ends the command with success,
  // because the summary is only an addition to the help.
  if (!cfg) return {};
  auto current = state::GetCurrentProfile(**cfg);
  if (!current) return {};
  std::ostream& out = cmd.Out();
  out << "\nCurrent Profile\n===============\n";
  out << fmt::format("  Name:       {}\n", base::EscapeControls(current->Name));
  auto info = loadInstallInfoForProfile(*current);
  if (HasEndpoints(info)) {
    out << fmt::format("  REST API:   {}\n", base::EscapeControls(info->RESTURL));
    out << fmt::format("  gRPC API:   {}\n", base::EscapeControls(info->GRPCURL));
    out << fmt::format("  Console:    {}\n", base::EscapeControls(info->ConsoleURL));
  } else {
    out << fmt::format("  Server URL: {}\n", base::EscapeControls(current->ServerURL));
  }
  // The key is masked without exception here, as the group has no flag to reveal it.
  out << fmt::format("  API Key:    {}\n",
                     base::EscapeControls(state::MaskAPIKey(current->APIKey)));
  return {};
}

}  // namespace velmora::commands::profile
