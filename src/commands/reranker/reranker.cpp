// `velmora reranker ...`: reranking model endpoints. The table of its verbs,
// and delete, which is only data on the shared runners.
#include <memory>
#include <utility>

#include "api/reranker_service.h"
#include "base/error.h"
#include "cli/command.h"
#include "commands/families.h"
#include "commands/reranker/reranker_common.h"
#include "commands/shared/access_policy_commands.h"
#include "commands/shared/ping_command.h"
#include "commands/shared/record_runners.h"

namespace velmora::commands {
namespace {

using cli::Args;
using cli::Command;

}  // namespace

// The group's spec sets no run function and lists no services; the work is done by the child
// commands added below. The four verbs with flags of their own come from factories in the reranker
// namespace.
CommandPtr NewRerankerCommand() {
  auto group = std::make_unique<Command>(Command::Spec{
      .use = "reranker",
      .short_help = commands::kRerankerShortHelp,
      .long_help = "Create, get, list, update, and delete rerankers in the Velmora service.",
  });
  group->AddCommand(reranker::newCreateCommand());
  group->AddCommand(reranker::newGetCommand());
  group->AddCommand(reranker::newListCommand());
  group->AddCommand(reranker::newUpdateCommand());
  // Delete has no flags, so its lambda captures nothing and needs no kept options. It reads a[0]
  // without a length test, relying on ExactArgs(1) for the argument to be there.
  group->AddCommand(std::make_unique<Command>(Command::Spec{
      .use = "delete [reranker-id]",
      .short_help = "Delete a reranker",
      .long_help = "Delete a reranker from the Velmora service by its ID.",
      .args = cli::ExactArgs(1),
      .calls = {.services = {"RerankerService"}},
      .run =
          [](Command& c, const Args& a) {
            // The two member pointers pick the request's ID field and the client method. They must
            // belong to the same RPC, because the runner fills a DeleteRerankerRequest through the
            // first and sends it through the second.
            return shared::RunDeleteByID(
                c, a[0],
                reranker::rerankerCall("delete reranker",
                                       "you don't have permission to delete this reranker"),
                reranker::rerankerClient,
                shared::RequestWithID(&v1::DeleteRerankerRequest::mutable_reranker_id),
                &api::RerankerServiceClient::DeleteReranker,
                shared::DeletedText{.message = "Reranker {} deleted successfully\n"});
          },
  }));
  group->AddCommand(shared::newAccessPolicyResourceCommand(
      "reranker", "reranker-id", v1::ACCESS_POLICY_RESOURCE_KIND_RERANKER, false));
  group->AddCommand(shared::NewPingCommand("reranker", v1::TARGET_TYPE_RERANKER));
  return group;
}

}  // namespace velmora::commands
