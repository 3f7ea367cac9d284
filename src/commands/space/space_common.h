// What the space commands share: the stub and the JSON of one space.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "commands/families.h"

namespace velmora::v1 {
class Space;
}  // namespace velmora::v1

namespace velmora::cli {
class Command;
}  // namespace velmora::cli

namespace velmora::api {
class SpaceServiceClient;
}  // namespace velmora::api

namespace velmora::commands::space {

// The SpaceService stub of the command's environment.
Result<std::unique_ptr<api::SpaceServiceClient>> spaceClient(cli::Command& cmd);

// The space as JSON and a newline on cmd's output.
Status printSpaceJSON(cli::Command& cmd, const v1::Space& s);

CommandPtr newCreateCommand(const std::vector<std::string>& args);
CommandPtr newListCommand();
CommandPtr newUpdateCommand();

}  // namespace velmora::commands::space
