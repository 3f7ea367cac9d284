/*
 * Builds the `install` command from a name and a short help text.
 */
#include "commands/families.h"

namespace velmora::commands {

CommandPtr NewCmdInstall() {
  return std::make_unique<cli::Command>(cli::Command::Spec{
      .use = "install",
      .short_help = "Install the velmora server",
  });
}

}  // namespace velmora::commands
