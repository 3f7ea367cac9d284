// `velmora extension create`: uploads a JAR and prints the stored record.
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include "cli/flags.h"

#include <fmt/format.h>

#include "api/extension_service.h"
#include "base/error.h"
#include "base/format.h"
#include "base/text.h"
#include "base/uuid.h"
#include "cli/command.h"
#include "commands/extension/extension_common.h"
#include "commands/shared/call.h"
#include "commands/shared/content_files.h"
#include "commands/shared/model_flags.h"
#include "commands/shared/rpc_errors.h"
#include "env/env.h"
#include "net/call.h"
#include "net/rpc_client.h"

namespace velmora::commands::extension {

namespace {

// An empty id, contentType or owner means the user left the choice open: the ID and owner are then
// not sent, and the media type is worked out from the file name.
struct CreateOptions {
  std::string id, file, contentType, owner;
  shared::DescribeValues describe;
};

// Checks the flags, reads the file, connects, fills the request, sends it and prints the stored
// record. Failures up to the call leave the server without a new extension.
Status runCreate(Command& cmd, const CreateOptions& o) {
  // The flags are also marked as required, but a value can still be given and empty, as in
  // --display-name "". These two checks refuse that before the file is opened.
  if (o.describe.display_name.empty()) return Fail("display name is required");
  if (o.file.empty()) return Fail("file is required");
  cmd.SilenceUsage();

  // Reading comes before the client is made, so a missing or oversized file is reported without a
  // connection. shared::maxSize is the limit passed to the reader.
  auto content = shared::readContent(cmd.In(), cmd.Err(), o.file, "", shared::maxSize);
  if (!content) return WrapErr("failed to read extension file", content.error());
  std::string mediaType = o.contentType;
  // A given --content-type is used as typed, and the table of media types is loaded only when
  // there is none.
  if (mediaType.empty()) {
    const auto types = shared::LoadMediaTypes(env::Of(cmd).MediaTypesFile(), env::Of(cmd).warn);
    mediaType = shared::inferContentTypeFromFileName(o.file, *types);
  }
  // Sends the last part of the path, so local directories are not disclosed: "build/my-ext.jar"
  // becomes "my-ext.jar". A name without '/' is sent whole, and '/' is the only separator
  // recognised.
  std::string fileName = o.file;
  if (size_t slash = fileName.find_last_of('/'); slash != std::string::npos) {
    fileName = fileName.substr(slash + 1);
  }

  auto client_made = extensionClient(cmd);

  if (!client_made) return std::unexpected(client_made.error());

  auto client = std::move(*client_made);
  v1::CreateExtensionRequest req;
  req.set_display_name(o.describe.display_name);
  req.set_extension_type("JAVA_PROCESSOR");
  req.set_filename(fileName);
  req.set_media_type(mediaType);
  // Moved, not copied: the only other copy is the encoded request.
  req.set_plugin_content(std::move(*content));
  // Three outcomes: malformed text is an error, an empty flag yields no ID, and a UUID yields the
  // bytes to send. When there is none, the field stays unset and the server picks the ID. The
  // owner below is handled the same way.
  auto id = base::parseOptionalID(o.id, "extension");
  if (!id) return std::unexpected(id.error());
  if (*id) req.set_extension_id(**id);
  // Goes by whether the flag was given, so --description "" sends an empty description, whereas
  // omitting the flag leaves the field unset.
  if (cmd.Changed("description")) req.set_description(o.describe.description);
  auto owner = base::parseOptionalID(o.owner, "owner");
  if (!owner) return std::unexpected(owner.error());
  if (*owner) req.set_owner_id(**owner);

  // Some texts depend on what the user typed. With --id, a clash may come from the ID or the
  // display name, so the text mentions both; without it, the display name is the one named.
  // Likewise, a refusal with --owner speaks of creating for other users. Codes not listed show the
  // server's message alone.
  const shared::CallSpec spec{
      .wording =
          shared::CallWording{
              .codes = {{net::CodeInvalidArgument, sentAfter("invalid request")},
                        {net::CodeAlreadyExists,
                         fixed(!o.id.empty()
                                   ? fmt::format("an extension with ID '{}' (or matching display "
                                                 "name) already exists",
                                                 o.id)
                                   : fmt::format("an extension with display name '{}' already "
                                                 "exists for this owner",
                                                 o.describe.display_name))},
                        {net::CodePermissionDenied,
                         fixed(
                             o.owner.empty()
                                 ? "you don't have permission to create extensions"
                                 : "you don't have permission to create extensions for other "
                                   "users")},
                        {net::CodeUnauthenticated, sentAfter("authentication failed")}},
              .others = sentMessage},
      .require_record = true,
      .empty_reply = shared::EmptyReply("create extension").message()};
  auto reply =
      shared::CallOn(cmd, spec, *client, &api::ExtensionServiceClient::CreateExtension, req);
  // The JAR bytes are of no use after the call, so the field is emptied before the result is
  // examined, which covers failure as well as success.
  req.clear_plugin_content();
  if (!reply) return std::unexpected(reply.error());
  // A reference into the message that reply holds, so reply must outlive the printing below.
  const v1::Extension& e = **reply;
  std::ostream& out = cmd.Out();
  out << "Extension created successfully!\n\n";
  // Labels are padded to 18 characters so the values line up; a new line should follow suit. Text
  // fields from the server are escaped, so control characters in them cannot act on the terminal.
  // IDs go through idText, which copes with bytes that are not 16 long.
  out << fmt::format("ID:               {}\n", idText(e.extension_id(), " "));
  out << fmt::format("Display Name:     {}\n", base::EscapeControls(e.display_name()));
  // The line is left out both when the description is absent and when it is present but empty.
  if (e.has_description() && !e.description().empty()) {
    out << fmt::format("Description:      {}\n", base::EscapeControls(e.description()));
  }
  out << fmt::format("Owner:            {}\n", idText(e.owner_id(), " "));
  out << fmt::format("Type:             {}\n", base::EscapeControls(e.extension_type()));
  out << fmt::format("Filename:         {}\n", base::EscapeControls(e.filename()));
  out << fmt::format("Media Type:       {}\n", base::EscapeControls(e.media_type()));
  out << fmt::format("File Size:        {} bytes\n", e.file_size());
  out << fmt::format("Status:           {}\n", base::EscapeControls(e.status()));
  // Without this check, an absent timestamp would read as zero seconds and print a date in 1970.
  if (e.has_created_at()) {
    out << fmt::format("Created:          {}\n",
                       base::FormatRFC3339Local(
                           base::Timestamp{e.created_at().seconds(), e.created_at().nanos()}));
  }
  return {};
}

}  // namespace

// The handler ignores positional arguments, and the spec accepts any number of them; the input
// comes from the flags.
CommandPtr newCreateCommand() {
  auto create = std::make_unique<cli::Command>(cli::Command::Spec{
      .use = "create",
      .short_help = "Create a new extension",
      .long_help = "Create a new extension in the Velmora service by uploading a JAR file.\n"
                   "The JAR runs inside the server process, so upload only code you trust.",
      .example =
          "  # With a client-provided ID\n"
          "  velmora extension create --id <uuid> --display-name my-ext --file my-ext.jar\n"
          "\n"
          "  # Let the server choose the ID\n"
          "  velmora extension create --display-name my-ext --file my-ext.jar\n"
          "\n"
          "  # With a description\n"
          "  velmora extension create --display-name my-ext --file my-ext.jar "
          "--description \"Adds tags\"\n"
          "\n"
          "  # For another owner\n"
          "  velmora extension create --display-name my-ext --file my-ext.jar --owner <uuid>",
      .args = cli::ArbitraryArgs(),
      .calls = {.services = {"ExtensionService"}},
  });
  {
    // Must live as long as the command: the flags write into it during parsing, and the handler
    // reads it afterwards.
    auto& o = create->Keep<CreateOptions>();
    auto& f = create->Flags();
    f.StringVar(&o.id, "id", "", "", "Extension ID (UUID; generated by the server when absent)");
    shared::AddDescribeFlags(f, o.describe,
                             {.display_name = "Display name of the extension",
                              .description = "Description of the extension"});
    f.StringVar(&o.file, "file", "", "", "Path of the JAR file to upload");
    f.StringVar(&o.contentType, "content-type", "", "",
                "Media type of the file (detected from the file name when empty)");
    f.StringVar(&o.owner, "owner", "", "",
                "Owner ID (for admin use, requires CREATE_EXTENSION_ANY permission)");
    // Covers flags that were left out; runCreate itself deals with values that are given but
    // empty.
    create->MustMarkFlagRequired("display-name");
    create->MustMarkFlagRequired("file");
    create->MutableSpec().run = [&o](cli::Command& c, const cli::Args&) { return runCreate(c, o); };
  }
  return create;
}

}  // namespace velmora::commands::extension
