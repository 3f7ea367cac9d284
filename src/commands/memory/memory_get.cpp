// `memory get <memory-id>`: the record, then the content streamed frame by
// frame with its offsets, length and SHA-256 checked, to standard output or
// into a file that is replaced only by a verified download.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "api/registry.h"
#include "base/format.h"
#include "base/std_streams.h"
#include "base/text.h"
#include "base/uuid.h"
#include "commands/families.h"
#include "commands/memory/history_render.h"
#include "commands/memory/memory_commands.h"
#include "commands/memory/memory_common.h"
#include "commands/memory/memory_get_frames.h"
#include "commands/memory/memory_ids.h"
#include "commands/shared/call.h"
#include "commands/shared/call_context.h"
#include "commands/shared/download_files.h"
#include "env/env.h"
#include "net/context.h"
#include "net/rpc_client.h"
#include "state/output_file.h"

namespace velmora::commands::memory {

namespace {

// The length of a raw SHA-256 digest in bytes: 256 bits.
constexpr size_t kDigestSize = 32;

// When both destinations are given, metadataFilename wins over output.
struct getMemoryOptions {
  std::string output;
  bool metadataFilename = false;
  bool includeHeaders = false;
  std::string dumpMetadata;
  bool includeHistory = false;
  bool noHistory = false;
};

// Two lowercase digits per byte, so 0x0a becomes "0a". The loop variable is unsigned because a
// plain char may be signed and bytes from 0x80 up would then be formatted as negative numbers.
std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// Forwards both calls to the service client it owns. runGetMemory sees only the getMemoryClient
// interface.
class defaultGetMemoryClient : public getMemoryClient {
 public:
  explicit defaultGetMemoryClient(std::unique_ptr<api::MemoryServiceClient> c)
      : client_(std::move(c)) {}
  Result<std::unique_ptr<v1::Memory>> GetMemory(const net::Context& ctx,
                                                const v1::GetMemoryRequest& req) override {
    return client_->GetMemory(ctx, req);
  }
  Result<std::unique_ptr<api::MemoryServiceGetMemoryContentClientStream>> GetMemoryContent(
      const net::Context& ctx, const v1::GetMemoryContentRequest& req) override {
    return client_->GetMemoryContent(ctx, req);
  }

 private:
  std::unique_ptr<api::MemoryServiceClient> client_;
};

// The content stream as the frame copier reads it.
class streamAdapter : public memoryDownloadStream {
 public:
  // Borrows the stream, which must outlive the adapter; in runGetMemory it belongs to download.
  explicit streamAdapter(api::MemoryServiceGetMemoryContentClientStream& s) : s_(s) {}
  Result<std::unique_ptr<v1::GetMemoryContentResponse>> Receive() override { return s_.Receive(); }

 private:
  api::MemoryServiceGetMemoryContentClientStream& s_;
};

// An open stream whose first frame has already been taken off it, so the next Receive gives the
// second one.
struct memoryContentDownload {
  std::unique_ptr<api::MemoryServiceGetMemoryContentClientStream> stream;
  std::unique_ptr<v1::GetMemoryContentResponse> first;
};

Error UnsupportedStream(const Error& err) {
  return Error::Wrap("server does not support streaming memory downloads; upgrade the server", err);
}

// A missing length counts as 0 on either side, so an absent length and an explicit 0 are equal.
bool SameLengthAndDigest(const v1::Memory& a, const v1::Memory& b) {
  const int64_t la = a.has_original_content_length() ? a.original_content_length() : 0;
  const int64_t lb = b.has_original_content_length() ? b.original_content_length() : 0;
  return la == lb && a.original_content_sha256() == b.original_content_sha256();
}

// Fetches the record first, then picks a writer for the content: the reference text itself or the
// stream. Headers and the file name are worked out from the final record, the metadata dump is
// written, and only then does the writer run, into a file or standard output. Once finish is
// defined, every return goes through it, so that an open stream is closed.
Status runGetMemory(cli::Command& cmd, const std::string& idText, const getMemoryOptions& o) {
  auto memoryID = base::uuidStringToBytes(idText);
  if (!memoryID) return WrapErr("invalid memory ID", memoryID.error());
  auto history =
      resolvePairedBoolFlag(cmd, "include-history", "no-history", o.includeHistory, false);
  if (!history) return std::unexpected(history.error());
  const bool historyOn = history->value;

  v1::GetMemoryRequest getReq;
  getReq.set_memory_id(*memoryID);
  // The record is asked for without its content, which comes over the stream; a record that
  // carries content all the same is refused below.
  getReq.set_include_content(false);
  getReq.set_include_processing_history(historyOn);

  if (auto st = shared::RequireAPIKey(cmd); !st) return st;
  cmd.SilenceUsage();

  auto client = newGetMemoryClient(cmd);
  if (!client) return WrapErr("failed to create client", client.error());

  // Calls from here on end when the process is interrupted or terminated.
  // The run cancels them itself on every way out, so that nothing it
  // started outlives it.
  auto [sigBase, cancel] = shared::commandContext(cmd).WithCancel();
  const net::CancelOnExit cancelOnExit{cancel};

  // Used for both calls, for the frame copy and for a failing close, so that errors from each of
  // them are worded alike. It is copied into the calls, not moved, for that reason.
  net::Options opts;
  opts.Operation = "get memory";
  opts.Resource = "memory";
  opts.ResourceID = idText;
  opts.MaxRateLimitRetries = 1;

  // The record's call has the usual time limit; only the content stream
  // runs without one.
  auto got = shared::CallIn(
      cmd, sigBase, shared::CallSpec{.options = opts, .timeout = net::kDefaultRequestTimeout},
      **client, &getMemoryClient::GetMemory, getReq);
  if (!got) return std::unexpected(got.error());
  v1::Memory record = std::move(**got);
  // The answer has to be about the memory that was asked for, since its digest and length are what
  // the download is checked against.
  if (record.memory_id() != *memoryID || record.has_original_content()) {
    return Fail("invalid memory download metadata");
  }

  // Set to one of two ways of producing the content; the code that opens the destination calls it
  // without knowing which.
  std::function<Status(std::ostream&)> writer;
  // Declared before the stream, so that the stream is closed before the
  // writer's thread is joined on every way out.
  memoryFrameWriter frameWriter;
  memoryContentDownload download;
  std::unique_ptr<streamAdapter> adapter;
  bool streamOpen = false;
  // Closes the stream exactly once: after cancelling when the run fails.
  auto finish = [&](Status st) -> Status {
    if (streamOpen) {
      streamOpen = false;
      if (!st) cancel();
      auto closed = download.stream->Close();
      // A close error turns a success into a failure but never replaces an earlier error, which is
      // nearer to the cause.
      if (st && !closed) st = std::unexpected(memoryDownloadError(sigBase, closed.error(), opts));
    }
    return st;
  };

  // With a reference and no stored length, the text of the reference is itself the output, and no
  // stream is opened.
  if (!record.has_original_content_length() && record.has_original_content_ref() &&
      !record.original_content_ref().empty()) {
    const std::string ref = record.original_content_ref();
    writer = [ref](std::ostream& out) { return writeMemoryBytes(out, ref); };
  } else {
    const int64_t total =
        record.has_original_content_length() ? record.original_content_length() : 0;
    // Covers a missing, a zero and a negative length alike.
    if (total <= 0) return finish(Fail("memory has no content"));
    // Without a full digest the download could not be verified, so it is refused before a stream
    // is opened.
    if (record.original_content_sha256().size() != kDigestSize) {
      return finish(
          Fail("memory is missing its content digest; upgrade the server before downloading"));
    }
    v1::GetMemoryContentRequest contentReq;
    contentReq.set_memory_id(*memoryID);
    // The digest from the record goes along with the request, and the first frame must repeat it.
    // Content that changed between the two calls is therefore refused, not mixed with the older
    // record.
    contentReq.set_expected_sha256(record.original_content_sha256());
    // The first frame is received inside the call, so an error that shows only on the first read
    // is handled as an error of this call and not in the middle of the output.
    auto opened = shared::CallIn(
        cmd, sigBase, shared::CallSpec{.options = opts}, **client,
        [](getMemoryClient& cl, const net::Context& c,
           const v1::GetMemoryContentRequest& r) -> Result<memoryContentDownload> {
          auto s = cl.GetMemoryContent(c, r);
          if (!s) return std::unexpected(s.error());
          auto first = (*s)->Receive();
          if (!first) {
            // The stream is closed on this path because it is never handed to download, and finish
            // knows nothing of it. A real receive error comes before a close error; a stream that
            // just ended without a frame gets its own message.
            auto closed = (*s)->Close();
            if (!net::IsEndOfStream(first.error())) return std::unexpected(first.error());
            if (!closed) return std::unexpected(closed.error());
            return Fail("download ended before metadata");
          }
          return memoryContentDownload{std::move(*s), std::move(*first)};
        },
        contentReq);
    if (!opened) {
      // A server without the streaming method answers with this code, and the user is told to
      // upgrade it.
      if (net::CodeOf(opened.error()) == net::CodeUnimplemented) {
        return finish(Fail(UnsupportedStream(opened.error())));
      }
      return finish(std::unexpected(opened.error()));
    }
    download = std::move(*opened);
    streamOpen = true;
    const v1::GetMemoryContentResponse& first = *download.first;
    // The first frame must be metadata at offset 0, without inline content, for the same ID, and
    // with the length and digest of the record. Nothing has been written yet, so a mismatch leaves
    // every output untouched.
    if (first.payload_case() != v1::GetMemoryContentResponse::kMetadata || first.offset() != 0 ||
        first.metadata().has_original_content() || first.metadata().memory_id() != *memoryID ||
        !SameLengthAndDigest(first.metadata(), record)) {
      return finish(Fail("download metadata does not match requested memory"));
    }
    // From here on the stream's metadata replaces the record, so the headers describe the content
    // that is delivered. Only the first call asked for the processing history, so it is carried
    // over, or cleared if that call returned none.
    v1::Memory streamed = first.metadata();
    if (record.has_processing_history()) {
      *streamed.mutable_processing_history() = record.processing_history();
    } else {
      streamed.clear_processing_history();
    }
    record = std::move(streamed);
    // The writing thread starts before any output is opened, so that a
    // thread the system cannot start leaves every output as it was.
    if (auto st = frameWriter.Start(); !st) return finish(st);
    adapter = std::make_unique<streamAdapter>(*download.stream);
    const net::Context copyCtx = sigBase;
    // Captures local variables by reference, so it may be called only while this function runs,
    // and record must not be replaced after this point.
    writer = [&, copyCtx](std::ostream& out) {
      return copyMemoryDownload(copyCtx, out, *adapter, record, opts, frameWriter);
    };
  }

  // Formatted after the record may have been replaced by the stream's metadata; done earlier, it
  // could describe the older one.
  const std::string headers = formatMemoryMetadata(record);
  auto parts = processingHistoryComponents(
      record.has_processing_history() ? &record.processing_history() : nullptr, true);
  const std::string historyText = renderProcessingHistoryBlock(parts.summary, parts.attempts);
  const std::string dest = o.metadataFilename ? memoryDownloadFilename(record) : o.output;

  // Written before any content is copied: a failed dump stops the run before the download, and a
  // dump that succeeded stays even if the download then fails.
  if (!o.dumpMetadata.empty()) {
    // Written as every output file is: replaced whole, a device or FIFO in
    // place, a link another user planted refused.
    state::OutputFileOptions dumpOpts;
    dumpOpts.allowUnnamed = state::UnnamedStagingAllowed(env::Of(cmd).lookupEnv);
    if (auto st = state::WriteOutputFile(o.dumpMetadata, headers, dumpOpts); !st) {
      return finish(WrapErr("error writing metadata to file", st.error()));
    }
  }
  if (!dest.empty()) {
    const auto& lookupEnv = env::Of(cmd).lookupEnv;
    if (auto st = writeMemoryDownloadFile(dest, writer, o.metadataFilename,
                                          state::UnnamedStagingAllowed(lookupEnv),
                                          state::StagingRenameDelay(lookupEnv));
        !st) {
      if (st.error().Is(state::ErrOutputExists)) {
        return finish(
            Failf("file {} already exists; a name from the memory's metadata never replaces a file "
                  "(use -o <file> to choose the destination)",
                  base::Quote(dest)));
      }
      return finish(WrapErr("error writing content to file", st.error()));
    }
    // Goes to standard error, like the history after it, since the file is to hold the content
    // alone.
    cmd.Err() << fmt::format("Memory content written to {}\n", base::EscapeControls(dest));
    if (historyOn && !historyText.empty()) cmd.Err() << historyText;
  } else {
    std::ostream& out = cmd.Out();
    // Into a pipe, each frame goes over in one step rather than a pipe-full
    // per turn of the reader.
    base::WidenPipe(cmd.OutFd().fd, kMemoryMaxFrame);
    // The headers already end with the history block, so the history is printed alone only when
    // the headers are not asked for.
    if (o.includeHeaders) {
      out << headers << "\n";
    } else if (historyOn && !historyText.empty()) {
      out << historyText << "\n";
    }
    // The standard output's writer ends a write that a reader which never
    // reads would block on the first signal.
    if (Status written = writer(out); !written) return finish(written);
    // A write that fails here is reported where the program flushes its output.
    out.flush();
  }
  // The run can still fail here, if the stream reports an error on closing.
  return finish(Ok());
}

}  // namespace

Result<std::unique_ptr<getMemoryClient>> newGetMemoryClient(cli::Command& cmd) {
  // Only the download runs without the whole-request limit.
  auto stub = env::Of(cmd).Client(api::NewMemoryServiceClient, net::kDefaultRequestTimeout,
                                  std::chrono::nanoseconds(0));
  if (!stub) return std::unexpected(stub.error());
  return std::unique_ptr<getMemoryClient>(new defaultGetMemoryClient(std::move(*stub)));
}

// Adds the upgrade hint for a server without the streaming method and leaves other errors to the
// usual formatting.
Error memoryDownloadError(const net::Context& ctx, const Error& err, const net::Options& opts) {
  if (net::CodeOf(err) == net::CodeUnimplemented) return UnsupportedStream(err);
  return net::FormatError(ctx, err, opts);
}

// Uses the "filename" entry of the metadata, or a name made from the memory's ID when that entry
// is missing or empty.
std::string memoryDownloadFilename(const v1::Memory& memory) {
  std::string name;
  if (memory.has_metadata()) {
    const auto& fields = memory.metadata().fields();
    if (auto it = fields.find("filename"); it != fields.end())
      name = structValueToString(&it->second);
  }
  auto fallback = [&] {
    std::string id = formatMemoryUUID(memory.memory_id());
    // An ID that is not a valid UUID is written in hex instead: the bytes 0x01 0xab give
    // "memory-01ab".
    if (id.starts_with("<invalid-uuid")) id = "memory-" + Hex(memory.memory_id());
    return sanitizeFilename(id);
  };
  if (name.empty()) return fallback();
  // A name the server chose is a plain base name that makes no hidden file
  // and shows as it is on a terminal, or the identifier-based name.
  return shared::safeServerFileName(name, fallback());
}

Status writeMemoryDownloadFile(const std::string& path,
                               const std::function<Status(std::ostream&)>& download,
                               bool serverChosenName, bool allowUnnamed,
                               std::chrono::milliseconds renameDelay) {
  // Ctrl-C or SIGTERM cancel the stream; the failed download then takes the
  // writer's way out, which removes the temporary file.
  state::OutputFileOptions opts;
  // A newly created file can be read and written by its owner only.
  opts.newFileMode = 0600;
  opts.regularOnly = true;
  // A name taken from metadata must not overwrite an existing file, as the user did not type it; a
  // path given with --output may be replaced.
  opts.noReplace = serverChosenName;
  opts.tempPrefix = ".velmora-download-";
  opts.allowUnnamed = allowUnnamed;
  opts.renameDelay = renameDelay;
  return state::WriteOutputFile(path, download, opts);
}

// Builds the header lines for --include and --dump-metadata: fixed fields first, then the memory's
// own metadata, then the history. Text from the server is escaped, so a line break inside a value
// cannot start a header line of its own.
std::string formatMemoryMetadata(const v1::Memory& m) {
  std::string out = fmt::format("Content-Type: {}\n", base::EscapeControls(m.content_type()));
  // Inline content counts first, then the declared length, then the size of the reference text.
  // The last case fits runGetMemory, which writes the reference as the content: a reference of 12
  // bytes with no declared length gives "Content-Length: 12".
  int64_t length = 0;
  if (m.has_original_content()) {
    length = static_cast<int64_t>(m.original_content().size());
  } else if (m.has_original_content_length()) {
    length = m.original_content_length();
  } else if (m.has_original_content_ref()) {
    length = static_cast<int64_t>(m.original_content_ref().size());
  }
  // A length of 0 leaves the line out instead of printing a zero.
  if (length > 0) out += fmt::format("Content-Length: {}\n", length);
  // formatMemoryUUID marks bytes that form no UUID with this prefix; the line is then left out,
  // here and for the space ID.
  if (std::string id = formatMemoryUUID(m.memory_id()); !id.starts_with("<invalid-uuid")) {
    out += fmt::format("Memory-ID: {}\n", id);
  }
  if (std::string id = formatMemoryUUID(m.space_id()); !id.starts_with("<invalid-uuid")) {
    out += fmt::format("Space-ID: {}\n", id);
  }
  if (m.has_created_at())
    out += fmt::format("Created-At: {}\n", base::formatTimestamp(&m.created_at()));
  if (m.has_updated_at())
    out += fmt::format("Updated-At: {}\n", base::formatTimestamp(&m.updated_at()));
  out += fmt::format("Processing-Status: {}\n", api::String(m.processing_status()));
  // The zero value is spelled out here and does not go through api::String.
  out += fmt::format("Page-Image-Status: {}\n", m.page_image_status() == 0
                                                    ? std::string("UNSPECIFIED")
                                                    : api::String(m.page_image_status()));
  out += fmt::format("Page-Image-Count: {}\n", m.page_image_count());
  // A reference of 99 bytes is shown, one of 100 or more is left out.
  if (m.has_original_content_ref() && m.original_content_ref().size() < 100) {
    out +=
        fmt::format("Original-Content-Ref: {}\n", base::EscapeControls(m.original_content_ref()));
  }
  if (m.has_metadata()) {
    // Sorted because a protobuf map has no defined order; two dumps of the same record then list
    // the keys alike. The pointers stay valid as long as m does.
    std::map<std::string, const google::protobuf::Value*> sorted;
    for (const auto& [k, v] : m.metadata().fields()) sorted[k] = &v;
    for (const auto& [k, v] : sorted) {
      out += fmt::format("{}: {}\n", base::EscapeControls(k),
                         base::EscapeControls(structValueToString(v)));
    }
  }
  // A null history is passed on when the record has none, so both cases take the same path.
  auto parts = processingHistoryComponents(
      m.has_processing_history() ? &m.processing_history() : nullptr, true);
  out += renderProcessingHistoryBlock(parts.summary, parts.attempts);
  return out;
}

}  // namespace velmora::commands::memory

namespace velmora::commands {

CommandPtr newGetMemoryCommand() {
  using namespace memory;
  auto cmd = std::make_unique<cli::Command>(cli::Command::Spec{
      .use = "get <memory-id>",
      .short_help = "Get memory content",
      .long_help =
          "Get the content of a memory.\n"
          "\n"
          "The content is retrieved from the server in bounded blocks and written to standard\n"
          "output by default. Metadata headers are included only when asked for\n"
          "(--include, --dump-metadata); --include-history adds the background job processing\n"
          "history for troubleshooting.\n"
          "\n"
          "With --output or -O the destination file is replaced only after the whole download\n"
          "has completed and its SHA-256 digest was verified.\n"
          "\n"
          "Requires a server that supports GetMemoryContent.",
      .example = "  # Content to standard output, redirected to a file\n"
                 "  velmora memory get <memory-id> > content.txt\n"
                 "\n"
                 "  # Into a named file\n"
                 "  velmora memory get <memory-id> --output content.txt\n"
                 "  velmora memory get <memory-id> -o content.txt\n"
                 "\n"
                 "  # Into a file named after the memory's metadata\n"
                 "  velmora memory get <memory-id> -O\n"
                 "\n"
                 "  # Metadata headers before the content\n"
                 "  velmora memory get <memory-id> --include\n"
                 "  velmora memory get <memory-id> -i\n"
                 "\n"
                 "  # Metadata headers into a file, content redirected\n"
                 "  velmora memory get <memory-id> --dump-metadata meta.txt > content.bin\n"
                 "\n"
                 "  # Processing history with the metadata headers\n"
                 "  velmora memory get <memory-id> --include-history --dump-metadata meta.txt "
                 "> content.bin",
      .args = cli::ExactArgs(1),
      .calls = {.services = {"MemoryService"}},
  });
  // Lives with the command, so the flag pointers and the run callback's reference stay valid after
  // this function returns.
  auto& o = cmd->Keep<getMemoryOptions>();
  cli::FlagSet& f = cmd->Flags();
  f.StringVar(&o.output, "output", "o", "", "Write memory content to specified file");
  f.BoolVar(&o.metadataFilename, "output-from-metadata", "O", false,
            "Use filename from metadata; fallback to memory UUID");
  f.BoolVar(&o.includeHeaders, "include", "i", false,
            "Include metadata headers inline before content");
  f.StringVar(&o.dumpMetadata, "dump-metadata", "D", "", "Dump metadata headers to specified file");
  f.BoolVar(&o.includeHistory, "include-history", "", false,
            "Include background job processing history in the response");
  f.BoolVar(&o.noHistory, "no-history", "", false,
            "Do not include background job processing history in the response");
  cmd->MutableSpec().run = [&o](cli::Command& c, const cli::Args& args) {
    // The run works on its own copy of the options. The argument list holds exactly one entry,
    // enforced by ExactArgs(1), so args[0] exists.
    getMemoryOptions copy = o;
    return runGetMemory(c, args[0], copy);
  };
  return cmd;
}

}  // namespace velmora::commands
