/*
 * Hands commands the context of their environment and words the failure of a missing API key. The
 * wording follows the currentProfile state stored in the settings, and RequireAPIKey returns the
 * same error for a command that checks before making a call.
 */
#include "commands/shared/call_context.h"

#include <fmt/format.h>

#include "base/session.h"
#include "base/text.h"
#include "env/env.h"
#include "net/rpc_client.h"
#include "state/profile.h"

namespace velmora::commands::shared {

const net::Context& commandContext(cli::Command& cmd) { return env::Of(cmd).ctx; }

Error MissingAPIKeyError(const ResolvedSettings& settings) {
  static constexpr const char* kGeneral =
      "API key is required: create a profile with 'velmora profile create <name> --url <url> "
      "--api-key <key>', switch to one with 'velmora profile switch <name>', or set --api-key / "
      "the VELMORA_API_KEY environment variable";
  using Current = ResolvedSettings::CurrentProfile;
  switch (settings.currentProfile) {
    case Current::kNone:
      return state::AsNoCurrentProfileHint(Error::From(state::ErrNoCurrentProfile));
    case Current::kUnreadable:
      return Error::Wrap("api key is required and the current profile could not be read",
                         Error(settings.currentProfileProblem));
    case Current::kWithoutKey:
      // The name is rendered twice: quoted for the sentence, and as a shell value for the command
      // the user may copy.
      return Error(fmt::format(
          "the current profile {} has no API key: add one with 'velmora profile update {} "
          "--api-key <key>', create a new profile with 'velmora profile create <name> --url "
          "<url> --api-key <key>', or pass --api-key / set {}",
          base::Quote(settings.currentProfileName),
          base::ShellHintValue(settings.currentProfileName), "VELMORA_API_KEY"));
    // Neither state explains the missing key, so both leave the switch for the general text. With
    // no default label, a compiler that checks enum switches can point out an unhandled new state.
    case Current::kUnknown:
    case Current::kWithKey:
      break;
  }
  return Error(kGeneral);
}

Status RequireAPIKey(cli::Command& cmd) {
  if (!env::Of(cmd).settings.apiKey.empty()) return Ok();
  return Fail(MissingAPIKeyError(env::Of(cmd).settings));
}

}  // namespace velmora::commands::shared
