// `velmora space transfer-ownership`: hands one space to another principal.
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "api/record_json.h"
#include "api/space_service.h"
#include "base/error.h"
#include "base/text.h"
#include "base/uuid.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/families.h"
#include "commands/shared/call.h"
#include "commands/shared/format_flag.h"
#include "env/env.h"
#include "net/call.h"
#include "net/rpc_client.h"

namespace velmora::commands {

namespace {

struct TransferSpaceOptions {
  std::string newOwner;
  std::string format;
};

// Parses both IDs before filling in either field, so the caller gets a complete request or an
// error. The space ID is looked at first, and its error is the one reported when both are bad.
Result<v1::TransferSpaceOwnershipRequest> buildTransferSpaceOwnershipRequest(
    const std::string& spaceID, const std::string& newOwner) {
  v1::TransferSpaceOwnershipRequest req;
  auto space = base::ParseRequiredID(spaceID, "space");
  if (!space) return std::unexpected(space.error());
  auto owner = base::ParseRequiredID(newOwner, "new owner principal");
  if (!owner) return std::unexpected(owner.error());
  req.set_space_id(*space);
  req.set_new_owner_id(*owner);
  return req;
}

// Prints the space in one of three formats and tests the stream after each write, so that a failed
// write becomes an error of the command, with a text naming the format. The transfer itself is
// already done by then: an error from here does not mean that ownership stayed where it was.
Status renderTransferredSpace(cli::Command& cmd, const v1::Space* space,
                              const std::string& format) {
  // The one caller passes the address of a field it has just found present; the test covers a
  // caller that has no space to show.
  if (space == nullptr) return Fail("cannot render an empty transferred space");
  std::ostream& out = cmd.Out();
  if (format == "json") {
    auto json = api::formatProtoMessageAsJSON(*space);
    if (!json) return WrapErr("failed to format transferred space as JSON", json.error());
    out << *json << "\n";
    if (!out) return Fail("failed to write transferred space JSON: write error");
    return {};
  }
  // Three fields separated by tabs: space ID, name, new owner ID. The name is the only free text
  // among them and goes through EscapeCell, since a raw tab or line feed in it would shift the
  // fields or split the line.
  if (format == "compact") {
    out << fmt::format("{}\t{}\t{}\n", base::formatUUID(space->space_id()),
                       base::EscapeCell(space->name()), base::formatUUID(space->owner_id()));
    if (!out) return Fail("failed to write compact transferred space: write error");
    return {};
  }
  if (format == "quiet") {
    out << base::formatUUID(space->space_id()) << "\n";
    if (!out) return Fail("failed to write transferred space UUID: write error");
    return {};
  }
  // The formats are listed twice, in kRecordFormat and in the branches above; one that is added to
  // the first without a branch here ends in this error.
  return Failf("unsupported transferred space output format {}", base::Quote(format));
}

// Everything that can be checked locally comes before the call. The order matters most for the
// format: were it checked only when printing, a mistyped --format would be reported after the
// space had already changed hands.
Status runTransferSpaceOwnership(cli::Command& cmd, const TransferSpaceOptions& o,
                                 const cli::Args& args) {
  auto req = buildTransferSpaceOwnershipRequest(args[0], o.newOwner);
  if (!req) return std::unexpected(req.error());
  auto format = shared::CheckFormat(shared::kRecordFormat, o.format);
  if (!format) return std::unexpected(format.error());
  cmd.SilenceUsage();

  // Unlike the other space calls, this one leaves MaxRateLimitRetries at its default instead of
  // setting it to 1.
  net::Options opts{
      .Operation = "transfer space ownership", .Resource = "space", .ResourceID = args[0]};
  opts.Messages[net::CodePermissionDenied] = [](const net::RPCStatus&) {
    return std::string(
        "you don't have constitutional authority to transfer ownership of this space");
  };
  // Either the space or the new owner may be what is missing, and only the service knows which, so
  // its own message is preferred. A message of nothing but blanks trims to empty and gives way to
  // the general text; any other has its control characters escaped before it reaches the terminal.
  opts.Messages[net::CodeNotFound] = [](const net::RPCStatus& st) {
    std::string msg(base::TrimSpace(st.message));
    return msg.empty() ? std::string("space or new owner principal not found")
                       : base::EscapeControls(msg);
  };
  auto reply = shared::Call(
      cmd,
      {.options = std::move(opts), .order = shared::CallOrder::kKeyFirst, .require_reply = true},
      [](cli::Command& c) { return env::Of(c).Client(api::NewSpaceServiceClient); },
      &api::SpaceServiceClient::TransferSpaceOwnership, *req);
  if (!reply) return std::unexpected(reply.error());
  // A reply can arrive without its space field. Reading the field anyway would give protobuf's
  // empty default and print a record with no ID or name as if it were the result.
  if (!(*reply)->has_space()) {
    return Fail(shared::EmptyReply("transfer space ownership"));
  }
  // Passes on the format as returned by CheckFormat and not the raw flag value.
  return renderTransferredSpace(cmd, &(*reply)->space(), *format);
}

}  // namespace

CommandPtr newTransferSpaceOwnershipCommand() {
  auto cmd = std::make_unique<cli::Command>(cli::Command::Spec{
      .use = "transfer-ownership <space-id>",
      .short_help = "Transfer a space to another principal",
      .long_help =
          "Transfer a space to a different active human or service principal.\n"
          "\n"
          "Ownership transfer is constitutional authority. Only the current space owner, the\n"
          "current instance owner or an instance administrator may transfer a space; a space\n"
          "role or an ordinary access-policy grant, MANAGE_ACCESS included, is not enough, and\n"
          "a scoped API key also needs a matching immutable transfer ceiling.\n"
          "\n"
          "The operation is not idempotent under response semantics: when a timeout or a\n"
          "connection failure leaves the outcome uncertain, read the space's current owner\n"
          "before retrying.",
      .example = "  # Transfer a space and print it as JSON\n"
                 "  velmora space transfer-ownership <space-id> --new-owner <principal-uuid>\n"
                 "\n"
                 "  # Print only the space UUID\n"
                 "  velmora space transfer-ownership <space-id> --new-owner <principal-uuid> "
                 "--format quiet",
      .args = cli::ExactArgs(1),
      .calls = {.services = {"SpaceService"}},
  });
  // The command keeps the options, since the flags fill them in and the handler reads them only
  // after this function has returned.
  auto& o = cmd->Keep<TransferSpaceOptions>();
  cmd->Flags().StringVar(&o.newOwner, "new-owner", "", "",
                         "Required destination human or service principal UUID");
  cmd->MustMarkFlagRequired("new-owner");
  shared::AddFormatFlag(cmd->Flags(), o.format, shared::kRecordFormat);
  // The handler passes the whole argument list on, and runTransferSpaceOwnership reads args[0]
  // unchecked, relying on the ExactArgs(1) above.
  cmd->MutableSpec().run = [&o](cli::Command& c, const cli::Args& a) {
    return runTransferSpaceOwnership(c, o, a);
  };
  return cmd;
}

}  // namespace velmora::commands
