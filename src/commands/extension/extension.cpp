// `velmora extension`: JAR processors the server loads and runs; upload,
// read (and download), list and delete.
#include <fmt/format.h>

#include "api/extension_service.h"
#include "api/record_json.h"
#include "base/display_width.h"
#include "base/format.h"
#include "base/interrupt.h"
#include "base/text.h"
#include "base/uuid.h"
#include "commands/families.h"
#include "commands/shared/call.h"
#include "commands/shared/call_context.h"
#include "commands/shared/content_files.h"
#include "commands/shared/download_files.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/model_flags.h"
#include "commands/shared/record_runners.h"
#include "env/env.h"
#include "net/connection.h"
#include "net/rpc_client.h"
#include "state/output_file.h"

namespace velmora::commands::extension {

namespace {

// The ExtensionService stub of the command's environment (30 seconds).
Result<std::unique_ptr<api::ExtensionServiceClient>> extensionClient(cli::Command& cmd) {
  return env::Of(cmd).Client(api::NewExtensionServiceClient);
}

using cli::Args;
using cli::Command;

const shared::FormatFlag kListFormat{.default_name = "table",
                                     .help = "Output format: json, table, compact",
                                     .names = {"json", "table", "compact"},
                                     .reading = shared::FormatReading::kExact};

std::string hexOf(std::string_view bytes) {
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string idText(std::string_view bytes, std::string_view sep) {
  if (bytes.size() != 16) return fmt::format("<invalid-uuid:{}{}>", sep, hexOf(bytes));
  return base::formatUUID(bytes);
}

// The server's message as it sent it, escaped for an error line.
std::string sentMessage(const shared::RPCFailure& f) { return base::EscapeControls(f.sent); }

// "<what>: <the server's message>".
shared::RPCText sentAfter(std::string what) {
  return [what = std::move(what)](const shared::RPCFailure& f) {
    return fmt::format("{}: {}", what, sentMessage(f));
  };
}

shared::RPCText fixed(std::string text) {
  return [text = std::move(text)](const shared::RPCFailure&) { return text; };
}

// Pads to width terminal cells, never cutting.
std::string padRight(std::string_view s, size_t width) {
  return base::PadRight(s, static_cast<int>(width));
}

// ---- create -------------------------------------------------------------------

struct CreateOptions {
  std::string id, file, contentType, owner;
  shared::DescribeValues describe;
};

Status runCreate(Command& cmd, const CreateOptions& o) {
  if (o.describe.display_name.empty()) return Fail("display name is required");
  if (o.file.empty()) return Fail("file is required");
  cmd.SilenceUsage();

  auto content = shared::readContent(cmd.In(), cmd.Err(), o.file, "", shared::maxSize);
  if (!content) return WrapErr("failed to read extension file", content.error());
  const std::string mediaType =
      o.contentType.empty() ? shared::inferContentTypeFromFileName(o.file) : o.contentType;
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
  auto id = base::parseOptionalID(o.id, "extension");
  if (!id) return std::unexpected(id.error());
  if (*id) req.set_extension_id(**id);
  if (cmd.Changed("description")) req.set_description(o.describe.description);
  if (!o.owner.empty()) {
    auto owner = base::uuidStringToBytes(o.owner);
    if (!owner) return WrapErr("invalid owner ID", owner.error());
    req.set_owner_id(*owner);
  }

  const shared::CallSpec spec{
      .wording = shared::CallWording{
          .codes =
              {{net::CodeInvalidArgument, sentAfter("invalid request")},
               {net::CodeAlreadyExists,
                fixed(!o.id.empty() ? fmt::format("an extension with ID '{}' (or matching display "
                                                  "name) already exists",
                                                  o.id)
                                    : fmt::format("an extension with display name '{}' already "
                                                  "exists for this owner",
                                                  o.describe.display_name))},
               {net::CodePermissionDenied,
                fixed(o.owner.empty() ? "you don't have permission to create extensions"
                                      : "you don't have permission to create extensions for other "
                                        "users")},
               {net::CodeUnauthenticated, sentAfter("authentication failed")}},
          .others = sentMessage}};
  auto reply =
      shared::CallOn(cmd, spec, *client, &api::ExtensionServiceClient::CreateExtension, req);
  req.clear_plugin_content();
  if (!reply) return std::unexpected(reply.error());
  const v1::Extension& e = **reply;
  std::ostream& out = cmd.Out();
  out << "Extension created successfully!\n\n";
  out << fmt::format("ID:               {}\n", idText(e.extension_id(), " "));
  out << fmt::format("Display Name:     {}\n", base::EscapeControls(e.display_name()));
  if (e.has_description() && !e.description().empty()) {
    out << fmt::format("Description:      {}\n", base::EscapeControls(e.description()));
  }
  out << fmt::format("Owner:            {}\n", idText(e.owner_id(), " "));
  out << fmt::format("Type:             {}\n", base::EscapeControls(e.extension_type()));
  out << fmt::format("Filename:         {}\n", base::EscapeControls(e.filename()));
  out << fmt::format("Media Type:       {}\n", base::EscapeControls(e.media_type()));
  out << fmt::format("File Size:        {} bytes\n", e.file_size());
  out << fmt::format("Status:           {}\n", base::EscapeControls(e.status()));
  if (e.has_created_at()) {
    out << fmt::format("Created:          {}\n",
                       base::FormatRFC3339Local(
                           base::Timestamp{e.created_at().seconds(), e.created_at().nanos()}));
  }
  return {};
}

// ---- get ----------------------------------------------------------------------

struct GetOptions {
  std::string output;
  bool fromMetadata = false;
};

// A call about one extension: the server's message alone, but for the
// not-found and permission texts of the command.
shared::RecordCall extensionCall(const char* denied) {
  return {.invalid_id = "invalid extension ID", .wording = [denied](const std::string& arg) {
            return shared::CallWording{
                .codes = {{net::CodeNotFound, fixed(fmt::format("extension not found: {}", arg))},
                          {net::CodePermissionDenied, fixed(denied)}},
                .others = sentMessage};
          }};
}

Status runGet(Command& cmd, const GetOptions& o, const Args& args) {
  const std::string& idArg = args[0];
  auto shown = shared::RunGetByID(
      cmd, idArg, extensionCall("you don't have permission to access this extension"),
      extensionClient, shared::RequestWithID(&v1::GetExtensionRequest::mutable_extension_id),
      &api::ExtensionServiceClient::GetExtension, [&](const v1::Extension& e) -> Status {
        auto json = api::formatProtoMessageAsJSON(e);
        if (!json) return WrapErr("error formatting response as JSON", json.error());
        cmd.Out() << *json << "\n";
        return Ok();
      });
  if (!shown) return shown;
  cmd.Out().flush();
  if (o.output.empty() && !o.fromMetadata) return {};

  v1::DownloadExtensionRequest dreq;
  dreq.set_extension_id(*base::uuidStringToBytes(idArg));
  const shared::CallSpec spec{
      .order = shared::CallOrder::kKeyFirst,
      .wording = shared::CallWording{
          .codes = {{net::CodeNotFound,
                     fixed(fmt::format("extension content not found: {}", idArg))},
                    {net::CodePermissionDenied,
                     fixed("you don't have permission to download this extension")}},
          .others = sentAfter("download failed"),
          .unexpected = "unexpected download error",
          .interrupted = "download failed: interrupted"}};
  auto download = shared::Call(cmd, spec, extensionClient,
                               &api::ExtensionServiceClient::DownloadExtension, dreq);
  if (!download) return std::unexpected(download.error());
  v1::DownloadExtensionResponse& d = **download;

  std::string dest;
  Status written;
  const bool unnamed = state::UnnamedStagingAllowed(env::Of(cmd).lookupEnv);
  if (o.fromMetadata) {
    // A name the server chose lands in the current directory and never
    // replaces a file that is already there.
    const std::string fallback = idArg + ".jar";
    dest = shared::safeServerFileName(d.filename().empty() ? fallback : d.filename(), fallback);
    written = shared::writeNewFileNoReplace(dest, d.plugin_content(), unnamed);
  } else {
    dest = o.output;
    written = shared::writeUserNamedFile(dest, d.plugin_content(), unnamed);
  }
  if (!written) return WrapErr("error writing JAR to file", written.error());
  cmd.Err() << fmt::format("Extension JAR downloaded to {}\n", base::EscapeControls(dest));
  return {};
}

// ---- list ---------------------------------------------------------------------

struct ListOptions {
  std::string name, owner, format;
  bool quiet = false;
  int32_t maxResults = 50;
  std::string nextToken;
};

std::string tableTime(const v1::Extension& e) {
  if (!e.has_created_at()) return "N/A";
  const std::string rfc = base::formatTimestamp(&e.created_at());
  auto parsed = base::ParseRFC3339(rfc);
  if (!parsed) return rfc;
  base::CivilTime c = base::ToCivilUTC(*parsed);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

Status runList(Command& cmd, const ListOptions& o) {
  if (auto st = shared::CheckFormat(kListFormat, o.format); !st) {
    return std::unexpected(st.error());
  }
  cmd.SilenceUsage();
  auto client_made = extensionClient(cmd);
  if (!client_made) return std::unexpected(client_made.error());
  auto client = std::move(*client_made);
  v1::ListExtensionsRequest req;
  if (cmd.Changed("owner")) {
    auto owner = base::uuidStringToBytes(o.owner);
    if (!owner) return WrapErr("invalid owner ID", owner.error());
    req.set_owner_id(*owner);
  }
  if (cmd.Changed("name")) req.set_name_filter(o.name);
  if (cmd.Changed("max-results")) req.set_max_results(o.maxResults);
  if (cmd.Changed("next-token")) req.set_next_token(o.nextToken);
  const shared::CallSpec spec{
      .wording = shared::CallWording{
          .codes = {{net::CodeInvalidArgument, sentAfter("invalid request")},
                    {net::CodePermissionDenied, sentAfter("permission denied")}},
          .others = sentMessage}};
  auto reply =
      shared::CallOn(cmd, spec, *client, &api::ExtensionServiceClient::ListExtensions, req);
  if (!reply) return std::unexpected(reply.error());
  const v1::ListExtensionsResponse& resp = **reply;
  std::ostream& out = cmd.Out();
  if (o.quiet) {
    for (const auto& e : resp.extensions()) out << idText(e.extension_id(), "") << "\n";
  } else if (o.format == "json") {
    auto json = api::formatProtoMessageAsJSON(resp);
    if (!json) return WrapErr("error formatting response as JSON", json.error());
    out << *json << "\n";
  } else if (o.format == "compact") {
    for (const auto& e : resp.extensions()) {
      out << fmt::format("{}\t{}\t{}\t{}\n", idText(e.extension_id(), ""),
                         base::EscapeCell(base::truncateString(e.display_name(), 30)),
                         base::EscapeCell(e.status()),
                         base::formatTimestamp(e.has_created_at() ? &e.created_at() : nullptr));
    }
  } else if (resp.extensions_size() > 0) {
    auto row = [&](std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
      out << padRight(a, 36) << ' ' << padRight(b, 30) << ' ' << padRight(c, 10) << ' '
          << padRight(d, 20) << '\n';
    };
    row("EXTENSION ID", "DISPLAY NAME", "STATUS", "CREATED");
    out << std::string(99, '-') << '\n';
    for (const auto& e : resp.extensions()) {
      row(idText(e.extension_id(), ""),
          base::EscapeCell(base::truncateString(e.display_name(), 30)),
          base::EscapeCell(e.status()), tableTime(e));
    }
  } else {
    out << "No extensions found matching the criteria.\n";
  }
  if (resp.has_next_token() && !resp.next_token().empty() && !o.quiet && o.format != "json") {
    cmd.Err() << fmt::format("\nNext page available. Use: velmora extension list --next-token {}\n",
                             base::ShellHintValue(resp.next_token()));
  }
  return {};
}

// ---- delete -------------------------------------------------------------------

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
      .short_help = "Manage Velmora extensions",
      .long_help = "Create, get, list, and delete extensions in the Velmora service.",
  });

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
  });
  {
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
    create->MustMarkFlagRequired("display-name");
    create->MustMarkFlagRequired("file");
    create->MutableSpec().run = [&o](cli::Command& c, const cli::Args&) { return runCreate(c, o); };
  }
  group->AddCommand(std::move(create));

  auto get = std::make_unique<cli::Command>(cli::Command::Spec{
      .use = "get [extension-id]",
      .short_help = "Get extension details",
      .long_help = "Get details for a specific extension by its ID. Optionally download the JAR "
                   "file.",
      .example = "  # Details, and the JAR into a file\n"
                 "  velmora extension get <extension-id> --output my-extension.jar\n"
                 "\n"
                 "  # The JAR under its stored file name\n"
                 "  velmora extension get <extension-id> --output-from-metadata",
      .args = cli::ExactArgs(1),
  });
  {
    auto& o = get->Keep<GetOptions>();
    get->Flags().StringVar(&o.output, "output", "o", "", "Download the JAR file to this path");
    get->Flags().BoolVar(&o.fromMetadata, "output-from-metadata", "O", false,
                         "Download the JAR file under the file name stored with it");
    get->MutableSpec().run = [&o](cli::Command& c, const cli::Args& a) { return runGet(c, o, a); };
  }
  group->AddCommand(std::move(get));

  auto list = std::make_unique<cli::Command>(cli::Command::Spec{
      .use = "list",
      .short_help = "List extensions",
      .long_help = "List extensions in the Velmora service with filtering and output options.",
      .example = "  # By name pattern\n"
                 "  velmora extension list --name 'tag*'\n"
                 "\n"
                 "  # Of one owner\n"
                 "  velmora extension list --owner <uuid>\n"
                 "\n"
                 "  # In each format\n"
                 "  velmora extension list --format table\n"
                 "  velmora extension list --format json\n"
                 "  velmora extension list --format compact\n"
                 "\n"
                 "  # IDs only\n"
                 "  velmora extension list --quiet\n"
                 "\n"
                 "  # Page by page\n"
                 "  velmora extension list --max-results 10 --next-token <token>",
      .args = cli::ArbitraryArgs(),
  });
  {
    auto& o = list->Keep<ListOptions>();
    auto& f = list->Flags();
    f.StringVar(&o.name, "name", "n", "", "Name pattern (glob-style, matched by the server)");
    f.StringVar(&o.owner, "owner", "o", "", "Owner ID (UUID)");
    shared::AddFormatFlag(f, o.format, extension::kListFormat);
    f.BoolVar(&o.quiet, "quiet", "q", false, "Print only extension IDs");
    f.Int32Var(&o.maxResults, "max-results", "", 50, "Maximum number of results per page");
    f.StringVar(&o.nextToken, "next-token", "", "", "Page token from an earlier listing");
    list->MutableSpec().run = [&o](cli::Command& c, const cli::Args&) { return runList(c, o); };
  }
  group->AddCommand(std::move(list));

  auto del = std::make_unique<cli::Command>(cli::Command::Spec{
      .use = "delete [extension-id]",
      .short_help = "Delete an extension",
      .long_help = "Delete an extension from the Velmora service by its ID.",
      .args = cli::ExactArgs(1),
  });
  del->MutableSpec().run = [](cli::Command& c, const cli::Args& a) { return runDelete(c, a); };
  group->AddCommand(std::move(del));
  return group;
}

}  // namespace velmora::commands
