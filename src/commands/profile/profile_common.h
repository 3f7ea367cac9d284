// What the `velmora profile` verbs share: the profile store of the command's
// environment, the install record of a local-docker profile, key masking, and
// the options of each verb.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "cli/command.h"
#include "commands/families.h"

namespace velmora::state::installinfo {
struct InstallInfo;
}  // namespace velmora::state::installinfo

namespace velmora::state {
class Config;
struct Profile;
}  // namespace velmora::state

namespace velmora::commands::profile {

using cli::Args;
using cli::Command;

Result<std::shared_ptr<state::Config>> OpenStore(Command& cmd);

std::optional<state::installinfo::InstallInfo> loadInstallInfoForProfile(const state::Profile& p);

bool HasEndpoints(const std::optional<state::installinfo::InstallInfo>& info);

std::string ShownKey(const std::string& key, bool show);

std::string ServerURLExample();

struct CreateOptions {
  std::string serverURL;
  std::string apiKey;
};

struct ListOptions {
  std::string output;
  bool showKey = false;
};

struct UpdateOptions {
  std::string serverURL;
  std::string apiKey;
  bool clearKey = false;
};

Status runProfileGroup(Command& cmd);
Status runCreate(Command& cmd, const Args& args, const CreateOptions& o);
Status runList(Command& cmd, const ListOptions& o);
Status runUpdate(Command& cmd, const Args& args, const UpdateOptions& o);
Status runDelete(Command& cmd, const Args& args, bool force);
Status runCurrent(Command& cmd, const ListOptions& o);
Status runSwitch(Command& cmd, const Args& args);

// The verbs.
CommandPtr newCreateCommand();
CommandPtr newListCommand();
CommandPtr newUpdateCommand();
CommandPtr newDeleteCommand();
CommandPtr newCurrentCommand();
CommandPtr newSwitchCommand();

}  // namespace velmora::commands::profile
