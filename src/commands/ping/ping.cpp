#include "commands/families.h"
#include "commands/shared/ping_command.h"

namespace velmora::commands {

CommandPtr NewPingCommand() { return shared::NewPingCommand("", v1::TARGET_TYPE_UNSPECIFIED); }

}  // namespace velmora::commands
