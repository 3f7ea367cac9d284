/*
 * Builds the instance and transfer-ownership command objects with their names and short help. The
 * new-owner flag is marked as required, and its value lives in a string kept by the command
 * itself.
 */
#include "commands/families.h"

namespace velmora::commands {

CommandPtr newSystemInstanceCommand() {
  return std::make_unique<cli::Command>(cli::Command::Spec{
      .use = "instance",
      .short_help = "Read the Velmora instance identity and owner",
  });
}

CommandPtr newSystemTransferOwnershipCommand() {
  auto cmd = std::make_unique<cli::Command>(cli::Command::Spec{
      .use = "transfer-ownership",
      .short_help = "Transfer ownership of the Velmora instance",
  });
  cmd->Flags().StringVar(&cmd->Keep<std::string>(), "new-owner", "", "",
                         "Required destination principal UUID");
  (void)cmd->MarkFlagRequired("new-owner");
  return cmd;
}

}  // namespace velmora::commands
