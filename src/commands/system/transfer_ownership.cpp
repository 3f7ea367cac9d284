// `velmora system transfer-ownership`: the instance to a new owner.
#include <memory>
#include <string>
#include <utility>

#include "api/admin_service.h"
#include "base/error.h"
#include "base/text.h"
#include "base/uuid.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/families.h"
#include "commands/shared/call.h"
#include "commands/shared/format_flag.h"
#include "commands/system/system_common.h"
#include "net/call.h"
#include "net/rpc_client.h"

namespace velmora::commands::system {
namespace {

using cli::Command;

struct TransferOptions {
  std::string newOwner;
  std::string format;
};

// Checks the owner ID and the format before the call. The order matters because the transfer can't
// simply be repeated: a wrong --format found only afterwards would report a failure when the
// ownership had already moved.
Status runTransferInstance(Command& cmd, const TransferOptions& o) {
  v1::TransferInstanceOwnershipRequest req;
  // The request carries the ID as bytes, so the text form is converted here, and text that is no
  // UUID never reaches the server.
  auto owner = base::uuidStringToBytes(o.newOwner);
  if (!owner)
    return std::unexpected(WrapErr("invalid new owner principal ID", owner.error()).error());
  req.set_new_owner_id(*owner);
  auto format = shared::CheckFormat(shared::kRecordFormat, o.format);
  if (!format) return std::unexpected(format.error());
  // Silenced only now, after the input checks, so that a wrong ID or format is still treated as a
  // usage mistake while a failed call is not.
  cmd.SilenceUsage();

  net::Options opts{.Operation = "transfer instance ownership", .Resource = "Velmora instance"};
  // Replaces whatever the server says about a denied permission with one fixed sentence. The
  // status is ignored on purpose, hence the unnamed parameter.
  opts.Messages[net::CodePermissionDenied] = [](const net::RPCStatus&) {
    return std::string(
        "only the current instance owner has constitutional authority to transfer instance "
        "ownership");
  };
  // Keeps the server's own text when there is some. A message of spaces alone is trimmed to
  // nothing and gives the fallback sentence. Other text has its control characters escaped, since
  // it ends up on a terminal.
  opts.Messages[net::CodeNotFound] = [](const net::RPCStatus& st) {
    std::string msg(base::TrimSpace(st.message));
    return msg.empty() ? std::string("new owner principal not found") : base::EscapeControls(msg);
  };
  // opts is moved into the call together with both message handlers, so it must be complete by
  // this point and can't be used afterwards.
  auto reply = shared::Call(
      cmd,
      {.options = std::move(opts), .order = shared::CallOrder::kKeyFirst, .require_reply = true},
      sharedAdminClient, &api::AdminServiceClient::TransferInstanceOwnership, req);
  if (!reply) return std::unexpected(reply.error());
  // The call has succeeded by now and only the instance is missing from the reply. This error
  // therefore does not mean that the old owner is still in place.
  if (!(*reply)->has_instance()) {
    return Fail(shared::EmptyReply("transfer instance ownership"));
  }
  // A write error from here also comes after the transfer, so a failed status alone is no reason
  // to run the command again.
  return renderInstance(cmd, (*reply)->instance(), *format, "transferred instance");
}

}  // namespace
}  // namespace velmora::commands::system

namespace velmora::commands {

CommandPtr newSystemTransferOwnershipCommand() {
  auto cmd = std::make_unique<cli::Command>(cli::Command::Spec{
      .use = "transfer-ownership",
      .short_help = commands::kSystemTransferOwnershipShortHelp,
      .long_help =
          "Transfer the singleton Velmora instance to a different active human principal.\n"
          "\n"
          "Only the current instance owner holds this authority: an ADMIN role, MANAGE_ACCESS or\n"
          "any other ordinary role or grant is not enough, and a scoped API key also needs a\n"
          "matching immutable instance-transfer ceiling.\n"
          "\n"
          "The transfer moves the synthetic ROOT role mirror to the new owner and leaves every\n"
          "ordinary role assignment, ADMIN included, unchanged.\n"
          "\n"
          "The operation is not idempotent: after a timeout or a connection failure, read the\n"
          "current owner with 'velmora system instance' before retrying.",
      .example = "  # Transfer and print the updated instance as JSON\n"
                 "  velmora system transfer-ownership --new-owner <principal-uuid>\n"
                 "\n"
                 "  # Print only the instance UUID\n"
                 "  velmora system transfer-ownership --new-owner <principal-uuid> --format quiet",
      .args = cli::NoArgs(),
      .calls = {.services = {"AdminService"}},
  });
  // Kept by the command because the flags write to it and the run callback reads it once this
  // function has returned.
  auto& o = cmd->Keep<system::TransferOptions>();
  cmd->Flags().StringVar(&o.newOwner, "new-owner", "", "",
                         "Required destination human principal UUID");
  cmd->MustMarkFlagRequired("new-owner");
  // The flag and the CheckFormat call in runTransferInstance use the same kRecordFormat, which
  // keeps the offered and the accepted formats equal.
  shared::AddFormatFlag(cmd->Flags(), o.format, shared::kRecordFormat);
  cmd->MutableSpec().run = [&o](cli::Command& c, const cli::Args&) {
    return system::runTransferInstance(c, o);
  };
  return cmd;
}

}  // namespace velmora::commands
