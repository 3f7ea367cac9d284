#include "commands/families.h"

namespace velmora::commands {

CommandPtr newTransferSpaceOwnershipCommand() {
  auto cmd = std::make_unique<cli::Command>(cli::Command::Spec{
      .use = "transfer-ownership <space-id>",
      .short_help = "Transfer a space to another principal",
  });
  cmd->Flags().StringVar(&cmd->Keep<std::string>(), "new-owner", "", "",
                         "Required destination human or service principal UUID");
  (void)cmd->MarkFlagRequired("new-owner");
  return cmd;
}

}  // namespace velmora::commands
