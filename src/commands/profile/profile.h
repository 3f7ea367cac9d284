// `velmora profile` and its subcommands: named connections kept in the
// profile file.
#pragma once

#include <memory>

#include "cli/command.h"

namespace velmora::commands::profile {

std::unique_ptr<cli::Command> NewProfileCommand();

}  // namespace velmora::commands::profile
