// `velmora profile update`.
#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "cli/command.h"
#include "commands/profile/profile_common.h"
#include "net/connection.h"
#include "state/profile.h"

namespace velmora::commands::profile {

Status runUpdate(Command& cmd, const Args& args, const UpdateOptions& o) {
  if (o.serverURL.empty() && o.apiKey.empty() && !o.clearKey)
    return Fail("at least one of --url, --api-key, or --clear-api-key must be provided");
  cmd.SilenceUsage();
  if (!o.serverURL.empty()) VELMORA_TRY(net::CheckServerAddress(o.serverURL));
  auto cfg = OpenStore(cmd);
  if (!cfg) return std::unexpected(cfg.error());
  VELMORA_TRY(state::UpdateProfile(**cfg, args[0], [&](state::Profile& p) -> Status {
    if (o.clearKey) p.APIKey.clear();
    if (!o.serverURL.empty()) p.ServerURL = o.serverURL;
    if (!o.apiKey.empty()) p.APIKey = o.apiKey;
    return {};
  }));
  cmd.Out() << fmt::format("Profile {} updated successfully.\n", base::Quote(args[0]));
  return {};
}

}  // namespace velmora::commands::profile
