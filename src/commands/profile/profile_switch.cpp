// `velmora profile switch`.
#include <string>

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "cli/command.h"
#include "commands/profile/profile_common.h"
#include "state/profile.h"

namespace velmora::commands::profile {

Status runSwitch(Command& cmd, const Args& args) {
  cmd.SilenceUsage();
  const std::string& name = args[0];
  auto cfg = OpenStore(cmd);
  if (!cfg) return std::unexpected(cfg.error());
  auto all = state::GetAllProfiles(**cfg);
  if (!all) return WrapErr("failed to get profiles", all.error());
  if (!all->contains(name)) return Failf("profile {} does not exist", base::Quote(name));
  if (auto st = state::SetCurrentProfile(**cfg, name); !st)
    return WrapErr("failed to set current profile", st.error());
  cmd.Out() << fmt::format("Switched to profile {}.\n", base::Quote(name));
  return {};
}

}  // namespace velmora::commands::profile
