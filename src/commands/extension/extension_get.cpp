// `velmora extension get`: the record as JSON, and the JAR into a file when
// asked.
#include <memory>
#include <ostream>
#include <string>
#include "cli/flags.h"

#include <fmt/format.h>

#include "api/extension_service.h"
#include "api/record_json.h"
#include "base/error.h"
#include "base/text.h"
#include "base/uuid.h"
#include "cli/command.h"
#include "commands/extension/extension_common.h"
#include "commands/shared/call.h"
#include "commands/shared/download_files.h"
#include "commands/shared/record_runners.h"
#include "commands/shared/rpc_errors.h"
#include "env/env.h"
#include "net/call.h"
#include "net/rpc_client.h"
#include "state/output_file.h"

namespace velmora::commands::extension {

namespace {

// Both fields at their defaults mean that no JAR is fetched. If both are set, fromMetadata wins
// and output is not used.
struct GetOptions {
  std::string output;
  bool fromMetadata = false;
};

// Makes up to two calls: one for the record, which is printed, and a second for the JAR if a flag
// asks for it. A failed download therefore still leaves the record's JSON on the output.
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
  // If the record could not be fetched or printed, no download is tried.
  if (!shown) return shown;
  // Pushes the JSON out before the download begins, so it is not held back in the buffer during a
  // long transfer.
  cmd.Out().flush();
  if (o.output.empty() && !o.fromMetadata) return {};

  v1::DownloadExtensionRequest dreq;
  // Dereferenced without a check of its own: this relies on RunGetByID having already turned away
  // an argument that is not a UUID. Keep the download after that call.
  dreq.set_extension_id(*base::uuidStringToBytes(idArg));
  // Has its own wording instead of extensionCall, because the record was just found: not-found
  // here concerns the content. Codes not listed read "download failed: " and then the server's
  // message.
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
  // Refers to the message inside download, which must stay in scope until the file is written.
  v1::DownloadExtensionResponse& d = **download;

  std::string dest;
  Status written;
  // Decided once from the environment and handed to whichever of the two writers runs.
  const bool unnamed = state::UnnamedStagingAllowed(env::Of(cmd).lookupEnv);
  if (o.fromMetadata) {
    // A name the server chose lands in the current directory and never
    // replaces a file that is already there.
    const std::string fallback = idArg + ".jar";
    // An empty stored name is replaced by the typed ID plus ".jar". The same fallback is also
    // handed to safeServerFileName, which turns the server's name into the one used on disk.
    dest = shared::safeServerFileName(d.filename().empty() ? fallback : d.filename(), fallback);
    written = shared::writeNewFileNoReplace(dest, d.plugin_content(), unnamed);
  } else {
    // The user picked this path, so it is used as typed, without the file name treatment given to
    // a server's name.
    dest = o.output;
    written = shared::writeUserNamedFile(dest, d.plugin_content(), unnamed);
  }
  if (!written) return WrapErr("error writing JAR to file", written.error());
  // Goes to the error stream so that standard output holds just the JSON and can be piped. The
  // name is escaped because it may come from the server.
  cmd.Err() << fmt::format("Extension JAR downloaded to {}\n", base::EscapeControls(dest));
  return {};
}

}  // namespace

CommandPtr newGetCommand() {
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
      .calls = {.services = {"ExtensionService"}},
  });
  {
    // Kept with the command, as the flags and the handler refer to it after this function returns.
    auto& o = get->Keep<GetOptions>();
    get->Flags().StringVar(&o.output, "output", "o", "", "Download the JAR file to this path");
    get->Flags().BoolVar(&o.fromMetadata, "output-from-metadata", "O", false,
                         "Download the JAR file under the file name stored with it");
    get->MutableSpec().run = [&o](cli::Command& c, const cli::Args& a) { return runGet(c, o, a); };
  }
  return get;
}

}  // namespace velmora::commands::extension
