// `apikey create|get|list|update|delete`: the server's API keys. The group
// holds the format flags every verb inherits; each verb has its own file, and
// what they share sits in apikey_common.
#include <memory>
#include <utility>

#include "cli/command.h"
#include "cli/flags.h"
#include "commands/apikey/apikey_common.h"
#include "commands/families.h"
#include "commands/shared/format_flag.h"

namespace velmora::commands {

apiKeyCommandSet newApiKeyCommands() {
  using namespace apikey;
  apiKeyCommandSet set;
  set.root = std::make_unique<Command>(Command::Spec{
      .use = "apikey",
      .short_help = commands::kApiKeyShortHelp,
      .long_help = "Create, inspect, list, update, and delete API keys in the Velmora service.",
  });
  Command& root = *set.root;
  apiKeyFormatFlags& f = root.Keep<apiKeyFormatFlags>();
  shared::AddFormatFlag(root.PersistentFlags(), f.format, kApiKeyFormat);
  root.PersistentFlags()
      .StringVar(&f.legacyOutput, "output", "", "", "Legacy alias for --format")
      .hidden = true;

  set.create = &root.AddCommand(newCreateCommand(f));
  set.get = &root.AddCommand(newGetCommand(f));
  set.list = &root.AddCommand(newListCommand(f));
  set.update = &root.AddCommand(newUpdateCommand(f));
  set.del = &root.AddCommand(newDeleteCommand(f));
  return set;
}

}  // namespace velmora::commands
