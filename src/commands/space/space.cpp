// `velmora space ...`: create, get, list, update and delete spaces.
#include "commands/space/space_common.h"

#include <fmt/format.h>

#include "api/space_service.h"
#include "commands/families.h"
#include "commands/shared/access_policy_commands.h"
#include "commands/shared/record_runners.h"
#include "net/call.h"
#include "net/rpc_client.h"

namespace velmora::commands {
namespace {

using cli::Args;
using cli::Command;
using space::printSpaceJSON;
using space::spaceClient;

// ---- get / delete ------------------------------------------------------------------------

// A call about one space: the call layer's texts with the not-found and
// permission texts of the command.
shared::RecordCall spaceCall(const char* op, const char* denied) {
  // The options come from a function of the argument, so the ID as the user typed it lands both in
  // ResourceID and in the not-found text. The lambda keeps op and denied as bare pointers, not
  // copies: both callers pass string literals, which live as long as the program, while the
  // c_str() of a temporary string would dangle.
  return {.invalid_id = "invalid space ID", .options = [op, denied](const std::string& arg) {
            net::Options opts{
                .Operation = op, .Resource = "space", .ResourceID = arg, .MaxRateLimitRetries = 1};
            opts.Messages[net::CodeNotFound] =
                net::FixedMessage(fmt::format("space not found: {}", arg));
            opts.Messages[net::CodePermissionDenied] = net::FixedMessage(denied);
            return opts;
          }};
}

// Fetches one space through the shared by-ID runner: the pointer to mutable_space_id tells it
// which request field takes the ID, and the lambda prints the space it hands over. The lambda
// borrows cmd, so it may only be called while this function is running.
Status runGet(Command& cmd, const std::string& arg) {
  return shared::RunGetByID(
      cmd, arg, spaceCall("get space", "you don't have permission to access this space"),
      spaceClient, shared::RequestWithID(&v1::GetSpaceRequest::mutable_space_id),
      &api::SpaceServiceClient::GetSpace,
      [&](const v1::Space& s) { return printSpaceJSON(cmd, s); });
}

// Takes the same route as runGet, but hands over a text with one {} placeholder in place of a
// printing callback; a reworded message has to keep that placeholder.
Status runDelete(Command& cmd, const std::string& arg) {
  return shared::RunDeleteByID(
      cmd, arg, spaceCall("delete space", "you don't have permission to delete this space"),
      spaceClient, shared::RequestWithID(&v1::DeleteSpaceRequest::mutable_space_id),
      &api::SpaceServiceClient::DeleteSpace,
      shared::DeletedText{.message = "Space {} deleted successfully\n"});
}

}  // namespace

CommandPtr NewSpaceCommand(const std::vector<std::string>& args) {
  auto group = std::make_unique<Command>(Command::Spec{
      .use = "space",
      .short_help = commands::kSpaceShortHelp,
      .long_help = "Create, get, list, update, and delete spaces in the Velmora service.",
  });
  // Only create receives the raw argument list, which it passes on to the chunking flag set when
  // that registers its flags.
  group->AddCommand(space::newCreateCommand(args));
  // The handler reads a[0] without looking at the size, so it depends on the ExactArgs(1) in the
  // same Spec. The delete command below relies on it in the same way.
  group->AddCommand(std::make_unique<Command>(Command::Spec{
      .use = "get [space-id]",
      .short_help = "Get space details",
      .long_help = "Get details for a specific space by its ID.",
      .args = cli::ExactArgs(1),
      .calls = {.services = {"SpaceService"}},
      .run = [](Command& c, const Args& a) { return runGet(c, a[0]); },
  }));
  group->AddCommand(space::newListCommand());
  group->AddCommand(space::newUpdateCommand());
  group->AddCommand(std::make_unique<Command>(Command::Spec{
      .use = "delete [space-id]",
      .short_help = "Delete a space",
      .long_help = "Delete a space from the Velmora service by its ID.",
      .args = cli::ExactArgs(1),
      .calls = {.services = {"SpaceService"}},
      .run = [](Command& c, const Args& a) { return runDelete(c, a[0]); },
  }));
  group->AddCommand(shared::newAccessPolicyResourceCommand(
      "space", "space-id", v1::ACCESS_POLICY_RESOURCE_KIND_SPACE, true));
  group->AddCommand(newTransferSpaceOwnershipCommand());
  return group;
}

}  // namespace velmora::commands
