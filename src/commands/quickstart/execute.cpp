#include "commands/quickstart/execute.h"

#include "base/session.h"
#include "state/files.h"

namespace velmora::commands::quickstart {

Status ExecuteQuickstart(cli::Command&, const quickstartCommandDeps&,
                         const quickstartCommandOptions&, std::string_view, qs::Run&,
                         const std::string&, bool) {
  return Fail("quick start execution is not available yet");
}

quickstartCommandDeps defaultQuickstartDeps() {
  quickstartCommandDeps deps;
  deps.client = [](const std::string&) -> Result<std::shared_ptr<qs::Client>> {
    return Fail("quick start execution is not available yet");
  };
  deps.server = [] { return Resolved().serverAddress; };
  deps.directory = []() -> Result<std::string> {
    auto home = state::ResolveVelmoraHomeDir();
    if (!home) return Fail(home.error());
    return *home + "/quickstart";
  };
  return deps;
}

void addQuickstartResumeCommands(cli::Command&, const quickstartCommandDeps&) {}

}  // namespace velmora::commands::quickstart
