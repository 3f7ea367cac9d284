/*
 * Gives the profile verbs one way to open the store, find endpoints and print keys, so they agree
 * on errors and masking.
 */
#include "commands/profile/profile_common.h"

#include <fmt/format.h>

#include "base/session.h"
#include "env/env.h"
#include "state/install_config.h"
#include "state/profile.h"

namespace velmora::commands::profile {

Result<std::shared_ptr<state::Config>> OpenStore(Command& cmd) {
  auto cfg = state::GetConfig({.lookupEnv = env::Of(cmd).lookupEnv});
  if (!cfg) return WrapErr("failed to load config", cfg.error());
  return cfg;
}

// A record that fails to load is treated like a missing one, so callers fall back to the plain
// server URL.
std::optional<state::installinfo::InstallInfo> loadInstallInfoForProfile(const state::Profile& p) {
  if (!p.LocalDocker || p.LocalDocker->Path.empty()) return std::nullopt;
  auto info = state::installinfo::Load(p.LocalDocker->Path, p.ServerURL);
  if (!info) return std::nullopt;
  return *info;
}

// The console URL is not required, so it may be empty when this returns true.
bool HasEndpoints(const std::optional<state::installinfo::InstallInfo>& info) {
  return info && !info->RESTURL.empty() && !info->GRPCURL.empty();
}

std::string ShownKey(const std::string& key, bool show) {
  return show ? key : state::MaskAPIKey(key);
}

std::string ServerURLExample() { return fmt::format("(e.g., {})", kDefaultServerAddress); }

}  // namespace velmora::commands::profile
