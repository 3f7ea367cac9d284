// `space update`.
#include "commands/space/space_common.h"

#include <utility>

#include <fmt/format.h>

#include "api/space_service.h"
#include "base/labels.h"
#include "base/uuid.h"
#include "cli/flags.h"
#include "commands/families.h"
#include "commands/shared/call.h"
#include "commands/shared/label_update.h"
#include "net/call.h"
#include "net/rpc_client.h"

namespace velmora::commands::space {

using cli::Args;
using cli::Command;

namespace {

// ---- update ---------------------------------------------------------------------------

struct updateOptions {
  std::string name, labelStrategy;
  std::vector<std::string> labels;
};

// Sends only what the user asked to change and prints the space as the service returns it. The ID
// is parsed before usage is silenced, so a malformed ID is treated as a usage mistake, unlike a
// malformed label.
Status runUpdate(Command& cmd, const updateOptions& o, const std::string& arg) {
  auto id = base::ParseRequiredID(arg, "space");
  if (!id) return std::unexpected(id.error());
  cmd.SilenceUsage();
  auto labels = base::parseLabels(o.labels);
  if (!labels) return std::unexpected(labels.error());
  v1::UpdateSpaceRequest req;
  req.set_space_id(*id);
  // Without --name the field stays unset, so the request does not carry an empty name that nobody
  // typed.
  if (cmd.Changed("name")) req.set_name(o.name);
  // The test matters because the default strategy is "replace": without it, a plain rename would
  // also ask for all labels to be replaced by an empty set. It also means that --label-strategy
  // given without --label has no effect.
  if (cmd.Changed("label")) VELMORA_TRY(shared::PutUpdateLabels(req, o.labelStrategy, *labels));
  net::Options opts{.Operation = "update space",
                    .Resource = "space",
                    .ResourceID = arg,
                    .MaxRateLimitRetries = 1};
  opts.Messages[net::CodeNotFound] = net::FixedMessage(fmt::format("space not found: {}", arg));
  opts.Messages[net::CodePermissionDenied] =
      net::FixedMessage("you don't have permission to update this space");
  opts.Messages[net::CodeAlreadyExists] = net::FixedMessage(
      fmt::format("cannot update: a space with name '{}' already exists for this owner", o.name));
  // The messages built above quote the argument as typed, while the request carries its parsed
  // form.
  auto reply = shared::Call(cmd, {.options = std::move(opts)}, spaceClient,
                            &api::SpaceServiceClient::UpdateSpace, req);
  if (!reply) return std::unexpected(reply.error());
  return printSpaceJSON(cmd, **reply);
}

}  // namespace

CommandPtr newUpdateCommand() {
  auto cmd = std::make_unique<Command>(Command::Spec{
      .use = "update [space-id]",
      .short_help = "Update a space",
      .long_help = "Update a space in the Velmora service.",
      .example = "  # Rename a space\n"
                 "  velmora space update 5d2f8a14-3c6b-4e9a-b1d7-8f0e2a4c6b19 --name new-name\n"
                 "\n"
                 "  # Replace all labels\n"
                 "  velmora space update 5d2f8a14-3c6b-4e9a-b1d7-8f0e2a4c6b19 --label env=prod\n"
                 "\n"
                 "  # Merge labels\n"
                 "  velmora space update 5d2f8a14-3c6b-4e9a-b1d7-8f0e2a4c6b19 --label team=search "
                 "--label-strategy merge",
      .args = cli::ExactArgs(1),
      .calls = {.services = {"SpaceService"}},
  });
  // Kept by the command, as the flags and the run handler refer to it after this function returns.
  auto& o = cmd->Keep<updateOptions>();
  auto& f = cmd->Flags();
  f.StringVar(&o.name, "name", "", "", "New name for the space");
  f.StringSliceVar(&o.labels, "label", "l", {},
                   "New labels in key=value format (can be specified multiple times)");
  // For a space labelled team=search, "--label env=prod" leaves only env=prod under the default,
  // while adding "--label-strategy merge" leaves both labels.
  f.StringVar(&o.labelStrategy, "label-strategy", "", "replace",
              "Label update strategy: 'replace' to overwrite all existing labels, 'merge' to add "
              "to existing labels");
  cmd->MutableSpec().run = [&o](Command& c, const Args& a) { return runUpdate(c, o, a[0]); };
  return cmd;
}

}  // namespace velmora::commands::space
