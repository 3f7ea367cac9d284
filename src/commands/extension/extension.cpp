// `velmora extension`: JAR processors the server loads and runs; upload,
// read (and download), list and delete. Create, get and list have their own
// files; what they share sits in extension_common.
#include <memory>
#include <utility>

#include "api/extension_service.h"
#include "base/error.h"
#include "cli/command.h"
#include "commands/extension/extension_common.h"
#include "commands/families.h"
#include "commands/shared/record_runners.h"

namespace velmora::commands::extension {

namespace {

Status runDelete(Command& cmd, const Args& args) {
  return shared::RunDeleteByID(
      cmd, args[0], extensionCall("you don't have permission to delete this extension"),
      extensionClient, shared::RequestWithID(&v1::DeleteExtensionRequest::mutable_extension_id),
      &api::ExtensionServiceClient::DeleteExtension,
      shared::DeletedText{.message = "Extension {} deleted successfully\n"});
}

}  // namespace
}  // namespace velmora::commands::extension

namespace velmora::commands {

CommandPtr NewExtensionCommand() {
  using namespace extension;
  auto group = std::make_unique<cli::Command>(cli::Command::Spec{
      .use = "extension",
      .short_help = commands::kExtensionShortHelp,
      .long_help = "Create, get, list, and delete extensions in the Velmora service.",
  });

  group->AddCommand(extension::newCreateCommand());
  group->AddCommand(extension::newGetCommand());
  group->AddCommand(extension::newListCommand());
  auto del = std::make_unique<cli::Command>(cli::Command::Spec{
      .use = "delete [extension-id]",
      .short_help = "Delete an extension",
      .long_help = "Delete an extension from the Velmora service by its ID.",
      .args = cli::ExactArgs(1),
      .calls = {.services = {"ExtensionService"}},
  });
  del->MutableSpec().run = [](cli::Command& c, const cli::Args& a) { return runDelete(c, a); };
  group->AddCommand(std::move(del));
  return group;
}

}  // namespace velmora::commands
