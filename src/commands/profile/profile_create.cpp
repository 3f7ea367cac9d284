// `velmora profile create`.
#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "cli/command.h"
#include "commands/profile/profile_common.h"
#include "net/connection.h"
#include "state/profile.h"

namespace velmora::commands::profile {

Status runCreate(Command& cmd, const Args& args, const CreateOptions& o) {
  if (o.serverURL.empty()) return Fail("server URL is required (--url)");
  cmd.SilenceUsage();
  VELMORA_TRY(net::CheckServerAddress(o.serverURL));
  auto cfg = OpenStore(cmd);
  if (!cfg) return std::unexpected(cfg.error());
  state::Profile p;
  p.Name = args[0];
  p.ServerURL = o.serverURL;
  p.APIKey = o.apiKey;
  VELMORA_TRY(state::CreateProfileAndSetCurrent(**cfg, p));
  cmd.Out() << fmt::format("Profile {} created and set as current.\n", base::Quote(args[0]));
  return {};
}

}  // namespace velmora::commands::profile
