// `memory create`: one memory from a file, inline text or standard input.
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/memory_service.h"
#include "api/registry.h"
#include "base/error.h"
#include "base/format.h"
#include "base/text.h"
#include "base/uuid.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/memory/history_render.h"
#include "commands/memory/memory_commands.h"
#include "commands/memory/memory_common.h"
#include "commands/memory/memory_ids.h"
#include "commands/shared/call.h"
#include "commands/shared/chunking_flags.h"
#include "commands/shared/content_files.h"
#include "commands/shared/rpc_errors.h"
#include "env/env.h"
#include "net/call.h"
#include "net/rpc_client.h"

namespace velmora::commands::memory {
namespace {

// The flag values of one run.
struct createOptions {
  // Kept as typed, because the text is used twice: buildCreateMemoryRequest converts it to bytes
  // for the request, and runCreateMemory puts it into the error messages unchanged.
  std::string spaceID;
  std::string memoryID;
  std::string contentType;
  std::vector<std::string> metadata;
  std::string contentText;
  std::string contentFile;
  // Only the positive flag's value is handed to resolvePairedBoolFlag, together with the names of
  // both flags and the value to use when neither decides.
  bool createIncludeHistory = false;
  bool createNoHistory = false;
  bool createExtractPageImages = false;
  bool createNoExtractPageImages = false;
};

// Takes what follows the last '/': "docs/a.txt" gives "a.txt", a path without a slash comes back
// unchanged, and "docs/" gives an empty string.
std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Keys and text values must be valid UTF-8 to travel in a Struct.
Status CheckUTF8(const google::protobuf::Value& v) {
  // Walks the value depth first and stops at the first bad text, whose error VELMORA_TRY hands up
  // through each level of the recursion.
  switch (v.kind_case()) {
    case google::protobuf::Value::kStringValue:
      if (!base::ValidUTF8(v.string_value())) {
        return Failf("invalid UTF-8 in string {}", base::Quote(v.string_value()));
      }
      return Ok();
    case google::protobuf::Value::kStructValue:
      // A nested key is checked before its value, so a bad key is reported even when the value
      // under it is bad too.
      for (const auto& [k, item] : v.struct_value().fields()) {
        if (!base::ValidUTF8(k)) return Failf("invalid UTF-8 in key {}", base::Quote(k));
        VELMORA_TRY(CheckUTF8(item));
      }
      return Ok();
    case google::protobuf::Value::kListValue:
      for (const auto& item : v.list_value().values()) VELMORA_TRY(CheckUTF8(item));
      return Ok();
    // Numbers, booleans and null carry no text, so there is nothing to check.
    default:
      return Ok();
  }
}

// Turns the flags into the request plus the two choices that the success output needs. The content
// source, the flag pairs, the space ID and the metadata arguments are checked before readContent,
// so a mistake there is reported without waiting for standard input. The memory ID, the chunking
// settings and the UTF-8 form of the metadata are checked after it.
Result<createMemoryBuildResult> buildCreateMemoryRequest(cli::Command& cmd, const createOptions& o,
                                                         const ChunkingFlagSet& chunkingFlags) {
  // The test is on emptiness, not on whether a flag was given: an empty --content next to --file
  // counts as one source, and with both empty the content comes from standard input.
  if (!o.contentText.empty() && !o.contentFile.empty()) {
    return Fail("please specify only one content source: either --content or --file");
  }
  auto history =
      resolvePairedBoolFlag(cmd, "include-history", "no-history", o.createIncludeHistory, false);
  if (!history) return std::unexpected(history.error());
  // Defaults to true, unlike the history pair above, so page images are requested unless the flags
  // say otherwise.
  auto pages = resolvePairedBoolFlag(cmd, "extract-page-images", "no-extract-page-images",
                                     o.createExtractPageImages, true);
  if (!pages) return std::unexpected(pages.error());

  std::string contentType = o.contentType;
  // A content type that was given is used as it stands, whatever the source. Otherwise inline text
  // and standard input count as text/plain, and only a file has its type inferred.
  if (!cmd.Changed("content-type")) {
    if (!o.contentText.empty()) {
      contentType = "text/plain";
    } else if (!o.contentFile.empty()) {
      const auto types = shared::LoadMediaTypes(env::Of(cmd).MediaTypesFile(), env::Of(cmd).warn);
      // Works from the file name alone; the content has not been read yet at this point.
      contentType = inferContentTypeFromFileName(o.contentFile, *types);
    } else {
      contentType = "text/plain";
    }
  }

  auto spaceID = base::uuidStringToBytes(o.spaceID);
  if (!spaceID) return WrapErr("invalid space ID", spaceID.error());

  std::map<std::string, google::protobuf::Value> metadata;
  // The base name goes into the map before the --metadata arguments are parsed into the same map.
  // With --file docs/report.pdf and no --metadata, the memory gets the single entry
  // filename=report.pdf.
  if (!o.contentFile.empty()) metadata["filename"].set_string_value(BaseName(o.contentFile));
  VELMORA_TRY(parseMetadataArgs(o.metadata, metadata));

  auto content = readContent(cmd.In(), cmd.Err(), o.contentFile, o.contentText, maxSize);
  if (!content) return std::unexpected(content.error());

  // Runs only for a file, since the check takes its path. It needs the content's size and so must
  // come before the content is moved into the request below.
  if (!o.contentFile.empty()) {
    VELMORA_TRY(chunkingFlags.ValidateConfigForFile(cmd.Out(), o.contentFile,
                                                    static_cast<int64_t>(content->size())));
  }

  createMemoryBuildResult result;
  v1::CreateMemoryRequest& req = result.request;
  req.set_space_id(*spaceID);
  // Moved to avoid a second copy of the whole content in memory; content must not be read after
  // this line.
  req.set_original_content(std::move(*content));
  req.set_content_type(contentType);
  req.set_extract_page_images(pages->value);

  // The result has two layers: the outer one tells whether the text could be parsed, the inner one
  // whether an ID was given at all. Without an ID the field stays unset, and the server generates
  // one.
  auto memoryID = base::parseOptionalID(o.memoryID, "memory");
  if (!memoryID) return std::unexpected(memoryID.error());
  if (*memoryID) req.set_memory_id(**memoryID);

  auto chunking = chunkingFlags.ToProto();
  if (!chunking) return WrapErr("error creating chunking configuration", chunking.error());
  *req.mutable_chunking_config() = std::move(*chunking);

  // With no entries the metadata field stays unset rather than being sent as an empty Struct. The
  // std::map walks in key order, so of several bad entries the first in that order is the one
  // reported.
  if (!metadata.empty()) {
    google::protobuf::Struct s;
    for (auto& [k, v] : metadata) {
      // CheckUTF8 sees only the keys nested inside a value, so the top-level keys need their own
      // check here.
      if (!base::ValidUTF8(k)) {
        return WrapErr("error converting metadata",
                       Error(fmt::format("invalid UTF-8 in key {}", base::Quote(k))));
      }
      if (auto st = CheckUTF8(v); !st) return WrapErr("error converting metadata", st.error());
      (*s.mutable_fields())[k] = v;
    }
    *req.mutable_metadata() = std::move(s);
  }
  // History is not part of the request. This flag travels beside it and decides whether
  // writeCreateMemorySuccessOutput may print the latest job, which takes a choice that is both
  // positive and explicit.
  result.historyRequested = history->value && history->explicitChoice;
  result.extractPageImages = pages->value;
  return result;
}

// Creates the client, builds the request, sends it and prints the stored record. The client comes
// first, so a failure to create it is reported before any file or standard input is read.
Status runCreateMemory(cli::Command& cmd, const createOptions& o,
                       const ChunkingFlagSet& chunkingFlags) {
  cmd.SilenceUsage();
  auto client = createMemoryClient(cmd);
  if (!client) return WrapErr("failed to create client", client.error());
  auto built = buildCreateMemoryRequest(cmd, o, chunkingFlags);
  if (!built) return std::unexpected(built.error());
  net::Options opts;
  opts.Operation = "create memory";
  opts.Resource = "space";
  opts.ResourceID = o.spaceID;
  opts.MaxRateLimitRetries = 1;
  const std::string spaceText = o.spaceID;
  // The message handlers own copies of the texts they print, so they do not depend on variables of
  // this function after opts has been moved into the call.
  opts.Messages[net::CodeNotFound] = [spaceText](const net::RPCStatus&) {
    return fmt::format("space not found: {}", spaceText);
  };
  const bool idGiven = cmd.Changed("id");
  const std::string idText = o.memoryID;
  // With --id a conflict may come from the ID or from the content, and the message names both;
  // without it only matching content and metadata are named.
  opts.Messages[net::CodeAlreadyExists] = [idGiven, idText, spaceText](const net::RPCStatus&) {
    if (idGiven) {
      return fmt::format("a memory with ID '{}' (or matching content/metadata) already exists",
                         idText);
    }
    return fmt::format("a memory with this content and metadata already exists in space '{}'",
                       spaceText);
  };
  // A reference into built, which has to stay whole until the output below has read its two flags.
  const v1::CreateMemoryRequest& req = built->request;
  auto memory = shared::CallOn(cmd, {.options = std::move(opts), .require_record = true}, **client,
                               &api::MemoryServiceClient::CreateMemory, req);
  if (!memory) return std::unexpected(memory.error());
  writeCreateMemorySuccessOutput(cmd.Out(), **memory, built->extractPageImages,
                                 built->historyRequested);
  return Ok();
}

}  // namespace

// Fields come from the record the server returned, except the page-image line, which shows the
// setting that was requested. Text from the server passes through EscapeControls, so control
// characters in it do not reach the terminal raw. The labels are padded to 15 columns to line the
// values up.
void writeCreateMemorySuccessOutput(std::ostream& out, const v1::Memory& memory,
                                    bool extractPageImages, bool historyRequested) {
  out << "Memory created successfully!\n\n";
  out << "ID:            " << formatMemoryUUID(memory.memory_id()) << "\n";
  out << "Space ID:      " << formatMemoryUUID(memory.space_id()) << "\n";
  out << "Content Type:  " << base::EscapeControls(memory.content_type()) << "\n";
  out << "Page images:   " << (extractPageImages ? "enabled" : "disabled") << "\n";
  if (memory.has_original_content_ref()) {
    out << "Content Ref:   " << base::EscapeControls(memory.original_content_ref()) << "\n";
  }
  out << "Status:        " << api::String(memory.processing_status()) << "\n";
  // The latest job needs the user's request and a job in the response; an empty summary leaves the
  // line out altogether.
  if (historyRequested && memory.has_processing_history() &&
      memory.processing_history().has_latest_job()) {
    std::string summary = formatJobSummary(&memory.processing_history().latest_job(), true);
    if (!summary.empty()) out << "Latest job:    " << base::EscapeControls(summary) << "\n";
  }
  out << "Created by:    " << formatMemoryUUID(memory.created_by_id()) << "\n";
  if (memory.has_created_at()) {
    out << "Created at:    " << base::formatTimestamp(&memory.created_at()) << "\n";
  }
  if (memory.has_metadata() && memory.metadata().fields_size() > 0) {
    out << "Metadata:\n";
    // A protobuf map has no defined iteration order, so the keys are sorted here to give the same
    // output on every run. The pointers refer into memory, which outlives the loop.
    std::map<std::string, const google::protobuf::Value*> sorted;
    for (const auto& [k, v] : memory.metadata().fields()) sorted[k] = &v;
    for (const auto& [k, v] : sorted) {
      out << "  " << base::EscapeControls(k) << ": " << base::EscapeControls(structValueToString(v))
          << "\n";
    }
  }
}

namespace {

// The flags write straight into o through the pointers given here, so o must live as long as the
// command does.
void registerCreateMemoryFlags(cli::Command& cmd, createOptions& o) {
  cli::FlagSet& f = cmd.Flags();
  f.StringVar(&o.memoryID, "id", "", "",
              "Optional: Client-provided UUID for the memory (16 bytes). Server generates if "
              "omitted.");
  f.StringVar(&o.spaceID, "space-id", "", "", "ID of the space to create the memory in");
  f.StringVar(&o.contentType, "content-type", "", "",
              "Content type (e.g., 'text/plain', 'application/pdf'); defaults to 'text/plain' "
              "with --content");
  f.StringArrayVar(&o.metadata, "metadata", "", {},
                   "Metadata in key=value format, JSON object, or @file.json to load from file");
  f.StringVar(&o.contentText, "content", "", "", "Inline text content");
  f.StringVar(&o.contentFile, "file", "", "", "Path to file containing content");
  f.BoolVar(&o.createIncludeHistory, "include-history", "", false,
            "Include background job processing history in the output when available");
  f.BoolVar(&o.createNoHistory, "no-history", "", false,
            "Suppress background job processing history in the output");
  // The false bound here is not the effective default: buildCreateMemoryRequest passes true as the
  // default for this pair.
  f.BoolVar(&o.createExtractPageImages, "extract-page-images", "", false,
            "Request page-image extraction for eligible documents (enabled by default)");
  f.BoolVar(&o.createNoExtractPageImages, "no-extract-page-images", "", false,
            "Disable page-image extraction for this upload");
}

}  // namespace

// Both callbacks hold the shared chunking flag set, which keeps it alive as long as the command.
// The pre-run callback parses it, and the run callback then validates it against the file and
// converts it for the request.
std::unique_ptr<cli::Command> newCreateMemoryCommand(std::shared_ptr<ChunkingFlagSet> chunking,
                                                     const std::vector<std::string>& args) {
  auto cmd = std::make_unique<cli::Command>(cli::Command::Spec{
      .use = "create",
      .short_help = "Create a new memory",
      .long_help = "Create a new memory in a space.\n"
                   "\n"
                   "The content comes from one of three sources:\n"
                   "  --content   inline text (content type \"text/plain\")\n"
                   "  --file      a file (content type inferred from its extension)\n"
                   "  stdin       standard input, piped or typed (content type \"text/plain\")",
      .example =
          "  # Create a memory with a client-chosen ID\n"
          "  velmora memory create --space-id <space-id> --id <uuid> --content \"Hello\"\n"
          "\n"
          "  # Inline text\n"
          "  velmora memory create --space-id <space-id> --content \"Meeting notes\"\n"
          "\n"
          "  # Inline text with an explicit content type\n"
          "  velmora memory create --space-id <space-id> --content \"# Title\" "
          "--content-type text/markdown\n"
          "\n"
          "  # From a file\n"
          "  velmora memory create --space-id <space-id> --file report.pdf\n"
          "\n"
          "  # From standard input\n"
          "  cat notes.txt | velmora memory create --space-id <space-id>\n"
          "\n"
          "  # Without page images\n"
          "  velmora memory create --space-id <space-id> --file scan.pdf "
          "--no-extract-page-images\n"
          "\n"
          "  # Metadata as key=value, JSON object or file\n"
          "  velmora memory create --space-id <space-id> --file a.txt --metadata author=ann \\\n"
          "    --metadata '{\"tags\":[\"x\"]}' --metadata @meta.json\n"
          "\n"
          "  # Recursive chunking\n"
          "  velmora memory create --space-id <space-id> --file doc.txt --chunking recursive "
          "--chunk-size 1024\n"
          "\n"
          "  # Sentence chunking\n"
          "  velmora memory create --space-id <space-id> --file article.txt --chunking sentence\n"
          "\n"
          "  # No chunking\n"
          "  echo \"short note\" | velmora memory create --space-id <space-id> --chunking none\n"
          "\n"
          "  # Chunking guide\n"
          "  velmora memory create --chunking-help",
      .calls = {.services = {"MemoryService"}},
      .persistent_pre_run = [chunking](cli::Command& cmd,
                                       const cli::Args&) { return chunking->Parse(cmd); },
  });
  // The options are stored with the command, so the reference that the flags and the run callback
  // hold stays valid after this function returns.
  createOptions& o = cmd->Keep<createOptions>();
  registerCreateMemoryFlags(*cmd, o);
  chunking->AddFlags(*cmd, args);
  // Has to follow registerCreateMemoryFlags, which defines the flag named here.
  cmd->MustMarkFlagRequired("space-id");
  // Set after construction because the callback needs o, which exists only once the command does.
  cmd->MutableSpec().run = [chunking, &o](cli::Command& c, const cli::Args&) {
    return runCreateMemory(c, o, *chunking);
  };
  return cmd;
}

}  // namespace velmora::commands::memory
