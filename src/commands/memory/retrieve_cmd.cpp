/*
 * Builds the memory retrieve command and carries out its search. The flags write into one options
 * record that the command keeps; the pre-run step checks the debug flag against the format, and
 * the run step then validates the options and turns filters, context files, index overrides and
 * post-processor settings into a single request. The events of the reply stream are handed one at
 * a time to the renderer through a receive function. An interrupt watcher made before any of this
 * work lets a signal end the command with the same cancelled result, whether or not the stream has
 * opened.
 */
#include "commands/memory/retrieve_cmd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/memory_service.h"
#include "api/stub.h"
#include "base/interrupt.h"
#include "base/json.h"
#include "base/os_error.h"
#include "base/text.h"
#include "base/uuid.h"
#include "cli/flags.h"
#include "commands/memory/memory_common.h"
#include "commands/memory/post_processor_tui.h"
#include "commands/memory/retrieve_render.h"
#include "commands/shared/call.h"
#include "commands/shared/content_files.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/rpc_errors.h"
#include "env/env.h"
#include "net/call.h"
#include "net/context.h"
#include "net/rpc_client.h"
#include "state/user_file.h"

namespace velmora::commands::memory {
namespace {

// Used both to register the flag and to check its value in runRetrieve, so the two agree on the
// accepted names. The default here, the one in RetrieveOptions and the fallback of
// detectFormatFromArgs must all stay "stream".
constinit const shared::FormatFlag kRetrieveFormat{.default_name = "stream",
                                                   .help = "Output format (stream, json, table)",
                                                   .names = {"stream", "json", "table"},
                                                   .reading = shared::FormatReading::kExact};

using cli::Args;
using cli::Command;
using HnswOptions = v1::RetrieveMemoryRequest::HnswOptions;

// Two minutes for the request and the stream together, so a reply that is still arriving at that
// point is cut off as well.
constexpr std::chrono::seconds kRetrieveTimeout{120};

// Filled in by flag parsing through pointers to its members. For the four HNSW values the zero or
// empty default is a mere placeholder: whether the flag was given decides if the value is used.
// For the two budgets zero itself means that no budget is sent.
struct RetrieveOptions {
  std::vector<std::string> spaceIDs;
  std::vector<std::string> filters;
  std::vector<std::string> contextText;
  std::vector<std::string> contextFile;
  int32_t maxResults = 10;
  uint32_t efSearch = 0;
  std::string iterativeScan;
  uint32_t maxScanTuples = 0;
  double scanMemMultiplier = 0;
  bool fetchContent = false;
  bool noAbstract = false;
  uint32_t outputBudget = 0;
  uint32_t computeBudget = 0;
  std::string format = "stream";
  std::string postProcessor;
  std::string postProcessorArgs;
  bool postProcessorInteractive = false;
  bool debug = false;
};

// ---- interrupt watcher ------------------------------------------------------------

// Notes the cancellation of the command's context (the first interrupt,
// termination or hang-up signal, by the process's one signal watch), which
// cancels the search derived from it. Made before the search's context, so
// that the note is there before the search sees its end. The recorded
// signal counts at once, before the watch has run the cancellation, since a
// wait may already have ended on it. A second signal ends the process there.
class InterruptWatcher {
 public:
  explicit InterruptWatcher(const net::Context& commandCtx)
      : ctx_(commandCtx), reg_(commandCtx.OnCancel([this] { interrupted_.store(true); })) {}
  // The registered callback captures this, so a copy or a move would leave it writing to the wrong
  // object.
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  // The second half covers the moment between the recording of a signal and the run of the
  // callback. It also asks for the context to be done, so a recorded signal does not count while
  // the command's context is still live.
  bool interrupted() const { return interrupted_.load() || (base::Interrupted() && ctx_.Done()); }

 private:
  // Atomic because the cancellation callback may run on a different thread from the one that reads
  // the flag.
  std::atomic<bool> interrupted_{false};
  net::Context ctx_;
  // Declared last, so it is made after the flag its callback writes and destroyed before it.
  net::Context::Registration reg_;
};

constexpr std::string_view kInterruptNotice =
    "\nReceived interrupt signal, cancelling request...\n";

// The search's cancellation as the renderer reads it; the notice goes to out
// the first time.
Error searchCancelled(std::ostream& out, bool& noticePrinted, const Error* cause) {
  // The flag belongs to the caller and lives across calls, so a receive function that is called
  // again after the interrupt does not print the notice twice.
  if (!noticePrinted) out << kInterruptNotice;
  noticePrinted = true;
  std::string text(net::ErrCanceled.text);
  Error err = cause != nullptr ? Error::WithCause(std::move(text), *cause) : Error(std::move(text));
  // The kind marks the error as a cancellation whatever the cause was, so the renderer need not
  // compare texts.
  return err.set_kind(ErrorKind::kCanceled);
}

// ---- helpers ------------------------------------------------------------------------

Result<std::string> readWholeFile(const std::string& path) {
  // Serves filter files and post-processor argument files; unlike readContextFile it sets no size
  // limit. errno is read right after the failed open, before another call can change it.
  state::UserFileStream in(path);
  if (!in) return Fail(Error(fmt::format("open {}: {}", path, base::ErrnoText(errno))));
  std::ostringstream ss;
  ss << in.rdbuf();
  // An empty file sets the fail bit of the string stream, not the bad bit of the input, so it
  // comes back as an empty string rather than an error.
  if (in.bad()) return Failf("read {}: {}", path, base::ErrnoText(errno));
  return ss.str();
}

// Runs before CheckFormat, on the format as typed, so --debug with an unknown format name gets
// this message first. The lookup comes before Changed because addRetrieveFormatFlags leaves the
// flag out when the raw arguments name another format.
Status validateRetrieveFormatFlags(Command& cmd, const RetrieveOptions& o) {
  if (cmd.Flags().Lookup("debug") != nullptr && cmd.Changed("debug") && o.format != "stream") {
    return Failf("--debug flag is only valid with --format=stream (current format: {})", o.format);
  }
  return Ok();
}

// Copies a value when its flag was given, not when it differs from zero. An explicit
// --hnsw-ef-search 0 therefore reaches the range check and is refused, where a test against zero
// would silently ignore it.
Result<std::optional<HnswOptions>> buildRetrieveHnswOptions(Command& cmd,
                                                            const RetrieveOptions& o) {
  retrieveHnswInput in;
  if (cmd.Changed("hnsw-ef-search")) in.efSearch = o.efSearch;
  if (cmd.Changed("hnsw-iterative-scan")) in.iterativeScan = o.iterativeScan;
  if (cmd.Changed("hnsw-max-scan-tuples")) in.maxScanTuples = o.maxScanTuples;
  if (cmd.Changed("hnsw-scan-mem-multiplier")) in.scanMemMultiplier = o.scanMemMultiplier;
  return buildRetrieveHnswOptionsFromInput(in);
}

// How far a search came: its stream opened, or the form ended on a signal.
struct SearchProgress {
  bool opened = false;
  bool formInterrupted = false;
};

Status runSearch(Command& cmd, const std::string& query, RetrieveOptions& o,
                 const InterruptWatcher& watcher, SearchProgress& progress);

// Checks everything that needs no connection first, so that a plain usage mistake fails at once.
// args[0] exists because the command demands exactly one argument.
Status runRetrieve(Command& cmd, const Args& args, RetrieveOptions& o) {
  cmd.SilenceUsage();
  if (o.spaceIDs.empty()) return Fail("at least one space ID is required (use --space-id)");
  const std::string& query = args[0];
  if (base::TrimSpace(query).empty()) return Fail("query cannot be empty");
  auto format = shared::CheckFormat(kRetrieveFormat, o.format);
  if (!format) return std::unexpected(format.error());
  if (o.postProcessorInteractive && !o.postProcessor.empty()) {
    return Fail("--post-processor-interactive cannot be used with --post-processor");
  }
  // From here on the checked name is used, which the renderer can rely on.
  o.format = *format;

  // From here on a signal ends the command as an interrupted search however
  // far it has come: connecting, reading the files, opening the stream. A
  // search whose stream never opened prints what the format prints for an
  // interrupt before the first event. A signal while the form is open ends
  // the command as interrupted instead, as Esc there ends it as cancelled.
  InterruptWatcher watcher(env::Of(cmd).ctx);
  SearchProgress progress;
  Status st = runSearch(cmd, query, o, watcher, progress);
  // The search's own result stands in every case but one: it failed before the stream opened,
  // outside the form, after an interrupt. The concrete error, perhaps a failed connection or an
  // aborted open, is then replaced by the rendering of a cancelled search.
  if (st || progress.opened || progress.formInterrupted || !watcher.interrupted()) return st;
  RetrieveRenderOptions render;
  render.debug = o.debug;
  bool noticePrinted = false;
  // Stands in for a stream that never delivered an event: its first call already reports the
  // cancellation, so the output takes the same path as an interrupt during a real stream.
  RetrieveReceiveFunc none = [&]() -> Result<std::optional<v1::RetrieveMemoryEvent>> {
    return std::unexpected(searchCancelled(cmd.Out(), noticePrinted, nullptr));
  };
  return handleRetrieveStream(cmd.Out(), none, o.format, render);
}

// The search after the checks: the connection, the request, the stream.
Status runSearch(Command& cmd, const std::string& query, RetrieveOptions& o,
                 const InterruptWatcher& watcher, SearchProgress& progress) {
  // The process-wide connection, whose time limit covers the whole exchange,
  // the reading of the stream included.
  auto made = createMemoryClientWithTimeout(cmd, kRetrieveTimeout);
  if (!made) return WrapErr("failed to create client", made.error());
  std::unique_ptr<api::MemoryServiceClient> client = std::move(*made);

  // Filter files are read and the counts matched before the request is built. After the expansion
  // there is exactly one entry per space, which makes the lookup by the space's index below valid.
  auto resolved = resolveRetrieveFilters(o.filters);
  if (!resolved) return std::unexpected(resolved.error());
  auto filters = expandFiltersForSpaces(o.spaceIDs, *resolved);
  if (!filters) return std::unexpected(filters.error());

  v1::RetrieveMemoryRequest req;
  req.set_message(query);
  for (size_t i = 0; i < o.spaceIDs.size(); ++i) {
    auto id = base::uuidStringToBytes(o.spaceIDs[i]);
    if (!id) return WrapErr(fmt::format("invalid space ID '{}'", o.spaceIDs[i]), id.error());
    auto* key = req.add_space_ids();
    key->set_space_id(*id);
    // An empty entry means no filter for this space, so the field is left unset. This is how one
    // space among several can go unfiltered.
    if (!(*filters)[i].empty()) key->set_filter((*filters)[i]);
  }
  for (const auto& text : o.contextText) req.add_context()->set_text(text);
  std::shared_ptr<const shared::MediaTypes> types;
  // Without context files the pointer stays null; that is harmless because the loop that
  // dereferences it then has nothing to visit.
  if (!o.contextFile.empty()) {
    types = shared::LoadMediaTypes(env::Of(cmd).MediaTypesFile(), env::Of(cmd).warn);
  }
  for (const auto& path : o.contextFile) {
    auto data = readContextFile(path, cmd.Err());
    if (!data) return WrapErr(fmt::format("error reading context file '{}'", path), data.error());
    auto* bin = req.add_context()->mutable_binary();
    bin->set_content_type(inferContentTypeFromFileName(path, *types));
    bin->set_data(std::move(*data));
  }
  req.set_requested_size(o.maxResults);
  if (o.fetchContent) req.set_fetch_memory_content(true);

  auto hnsw = buildRetrieveHnswOptions(cmd, o);
  if (!hnsw) return std::unexpected(hnsw.error());
  // Without overrides the field stays unset, which is different from sending an empty options
  // message.
  if (*hnsw) *req.mutable_hnsw() = std::move(**hnsw);

  if (o.outputBudget > 0) req.mutable_output_budget()->set_tokens(o.outputBudget);
  if (o.computeBudget > 0) req.mutable_compute_budget()->set_tokens(o.computeBudget);

  // Any one of the three flags asks for post-processing. Arguments without a name, or the form,
  // use the default post-processor name, since runRetrieve refuses a name together with the form.
  if (!o.postProcessor.empty() || !o.postProcessorArgs.empty() || o.postProcessorInteractive) {
    auto ppArgs = parsePostProcessorArgs(o.postProcessorArgs);
    if (!ppArgs) return WrapErr("error parsing post-processor args", ppArgs.error());
    if (o.postProcessorInteractive) {
      // A signal before the form opens is the search's own interrupt.
      if (watcher.interrupted()) return Fail(base::InterruptedError("retrieve memory"));
      // The form starts from the arguments given on the command line, so --post-processor-args can
      // prefill it.
      PostProcessorTUIModel wizard(*ppArgs);
      auto ran = RunPostProcessorTUI(cmd, wizard);
      // The second test catches a signal that made the wizard fail before the form itself could
      // note it. Both cases set formInterrupted, which keeps runRetrieve from rendering the result
      // as an interrupted search.
      if (wizard.WasInterrupted() || (!ran && watcher.interrupted())) {
        progress.formInterrupted = true;
        return WrapErr("error running interactive configuration",
                       Error(base::kInterruptedText, ErrorKind::kCanceled));
      }
      if (!ran) return WrapErr("error running interactive configuration", ran.error());
      // Asked after the interrupt and the failure, so that those are not reported as the user's
      // own cancellation.
      if (wizard.WasCancelled()) return Fail("configuration cancelled");
      auto text = wizard.GetConfigJSON();
      if (!text) return WrapErr("error getting configuration from TUI", text.error());
      if (!text->empty()) {
        // With exceptions turned off, bad text gives a discarded value instead of throwing, so it
        // can be returned as an ordinary error.
        nlohmann::json fromForm = nlohmann::json::parse(*text, nullptr, false);
        if (fromForm.is_discarded() || !fromForm.is_object()) {
          return WrapErr("error parsing TUI configuration", Error("not a JSON object"));
        }
        if (!*ppArgs) *ppArgs = nlohmann::json::object();
        // The form wins key by key and other arguments survive. For example, {"max_results": 5,
        // "x": 1} with a form value of max_results 8 becomes {"max_results": 8, "x": 1}. The merge
        // is shallow: a nested object is replaced as a whole.
        for (auto& [k, v] : fromForm.items()) (**ppArgs)[k] = v;
      }
    }
    auto* pp = req.mutable_post_processor();
    pp->set_name(!o.postProcessor.empty() ? o.postProcessor : kDefaultPostProcessorName);
    // Without arguments and without a form the config stays unset and just the name is sent.
    if (*ppArgs) {
      auto config = postProcessorArgsToStruct(**ppArgs);
      if (!config) return WrapErr("error creating post-processor config", config.error());
      *pp->mutable_config() = std::move(*config);
    }
  }

  // Derived from the command's context, so a signal cancels the search too, while ending the
  // search leaves the command's context alone.
  auto [searchCtx, cancel] = env::Of(cmd).ctx.WithCancel();
  // Cancels the search context on every way out, including a failed open and a renderer that stops
  // early. Declared before the stream, it runs after the stream object has been destroyed.
  struct CancelOnReturn {
    std::function<void()> fn;
    ~CancelOnReturn() { fn(); }
  } cancelOnReturn{cancel};

  auto stream = shared::CallIn(cmd, searchCtx,
                               shared::CallSpec{.options = {.Operation = "retrieve memory",
                                                            .Resource = "memory retrieval",
                                                            .ResourceID = query,
                                                            .MaxRateLimitRetries = 1}},
                               *client, &api::MemoryServiceClient::RetrieveMemory, req);
  if (!stream) return std::unexpected(stream.error());
  // Set before the first receive: from now on this function reports an interrupt itself, and
  // runRetrieve must not render a second time.
  progress.opened = true;

  bool noticePrinted = false;
  // The renderer pulls events through this function. A value is an event, an empty optional is the
  // normal end, and an error ends the search.
  RetrieveReceiveFunc receive = [&]() -> Result<std::optional<v1::RetrieveMemoryEvent>> {
    auto next = (*stream)->Receive();
    if (next) return std::optional<v1::RetrieveMemoryEvent>(std::move(**next));
    // Tested before the interrupt, so a stream that finished just as a signal arrived still counts
    // as complete.
    if (net::IsEndOfStream(next.error())) return std::optional<v1::RetrieveMemoryEvent>();
    if (watcher.interrupted()) {
      // The notice is printed here, by the one thread that writes the
      // output, right after the watcher cancelled the search.
      return std::unexpected(searchCancelled(cmd.Out(), noticePrinted, &next.error()));
    }
    return std::unexpected(next.error());
  };
  RetrieveRenderOptions render;
  render.debug = o.debug;
  Status st = handleRetrieveStream(cmd.Out(), receive, o.format, render);
  (void)(*stream)->Close();
  return st;
}

}  // namespace

// ---- public helpers ----------------------------------------------------------------

std::string detectFormatFromArgs(const std::vector<std::string>& rawArgs) {
  // Looks at the arguments before they are parsed and takes the first match. Spellings it does not
  // know, such as -fjson, give "stream"; a --format at the very end without a value does too.
  for (size_t i = 0; i < rawArgs.size(); ++i) {
    const std::string& a = rawArgs[i];
    if ((a == "--format" || a == "-f") && i + 1 < rawArgs.size()) return rawArgs[i + 1];
    if (a.starts_with("--format=")) return a.substr(9);
  }
  return "stream";
}

// Registers --debug when the format looks like stream, so that with --format json it is not a
// known flag. When the early look and the real parse disagree, as with --format stream --format
// json, validateRetrieveFormatFlags still refuses the pair.
void addRetrieveFormatFlags(Command& cmd, bool* debug, const std::vector<std::string>& rawArgs) {
  if (detectFormatFromArgs(rawArgs) != "stream") return;
  if (cmd.Flags().Lookup("debug") != nullptr) return;
  cmd.Flags().BoolVar(debug, "debug", "", false,
                      "Show result set boundaries, timing, and additional debugging information");
}

// Ignores case and surrounding blanks, so " Relaxed-Order " is accepted. The error quotes the text
// as it was given, which keeps stray blanks visible.
Result<HnswOptions::IterativeScan> parseRetrieveHnswIterativeScan(const std::string& text) {
  std::string v = base::ToLower(base::TrimSpace(text));
  if (v == "off") return HnswOptions::ITERATIVE_SCAN_OFF;
  if (v == "relaxed-order") return HnswOptions::ITERATIVE_SCAN_RELAXED_ORDER;
  if (v == "strict-order") return HnswOptions::ITERATIVE_SCAN_STRICT_ORDER;
  return Failf(
      "invalid --hnsw-iterative-scan value {}: must be one of off, relaxed-order, strict-order",
      base::Quote(text));
}

// Each value is optional, and one that is absent stays unset in the result. When all four are
// absent the result is an empty optional, so the caller can leave the whole message out. The first
// value out of range ends the check.
Result<std::optional<HnswOptions>> buildRetrieveHnswOptionsFromInput(const retrieveHnswInput& in) {
  if (!in.efSearch && !in.iterativeScan && !in.maxScanTuples && !in.scanMemMultiplier) {
    return std::optional<HnswOptions>();
  }
  HnswOptions out;
  if (in.efSearch) {
    if (*in.efSearch < 1 || *in.efSearch > 1000) {
      return Failf("invalid --hnsw-ef-search value {}: must be between 1 and 1000", *in.efSearch);
    }
    out.set_ef_search(*in.efSearch);
  }
  if (in.iterativeScan) {
    auto mode = parseRetrieveHnswIterativeScan(*in.iterativeScan);
    if (!mode) return std::unexpected(mode.error());
    out.set_iterative_scan(*mode);
  }
  if (in.maxScanTuples) {
    // The upper bound is the largest signed 32-bit number, although the flag itself accepts
    // unsigned values up to 4294967295.
    if (*in.maxScanTuples < 1 || *in.maxScanTuples > 2147483647u) {
      return Failf("invalid --hnsw-max-scan-tuples value {}: must be between 1 and 2147483647",
                   *in.maxScanTuples);
    }
    out.set_max_scan_tuples(*in.maxScanTuples);
  }
  if (in.scanMemMultiplier) {
    double m = *in.scanMemMultiplier;
    // Must come before the range check: both comparisons are false for NaN, which would otherwise
    // pass as if it lay between 1 and 1000.
    if (!std::isfinite(m)) {
      return Failf("invalid --hnsw-scan-mem-multiplier value {}: must be a finite number",
                   base::FormatFloat(m));
    }
    if (m < 1 || m > 1000) {
      return Failf("invalid --hnsw-scan-mem-multiplier value {}: must be between 1 and 1000",
                   base::FormatFloat(m));
    }
    out.set_scan_mem_multiplier(m);
  }
  return std::optional<HnswOptions>(std::move(out));
}

// Gives one output per input in the same order, since expandFiltersForSpaces pairs filters with
// spaces by position. A blank filter is kept as an empty string for that reason.
Result<std::vector<std::string>> resolveRetrieveFilters(const std::vector<std::string>& raw) {
  std::vector<std::string> out;
  for (const auto& r : raw) {
    std::string f(base::TrimSpace(r));
    if (f.starts_with('@')) {
      std::string path(base::TrimSpace(std::string_view(f).substr(1)));
      if (path.empty()) return Failf("filter file path cannot be empty (received '{}')", r);
      // Normalises the path by its text alone, without looking at the disk: "filters/./a.sql"
      // becomes "filters/a.sql". The error below names the path as the user wrote it.
      std::string cleaned = std::filesystem::path(path).lexically_normal().string();
      auto content = readWholeFile(cleaned);
      if (!content)
        return WrapErr(fmt::format("failed to read filter file {}", path), content.error());
      // Trimmed so that the newline at the end of a file does not become part of the filter.
      out.emplace_back(base::TrimSpace(*content));
      continue;
    }
    out.push_back(std::move(f));
  }
  return out;
}

// With three spaces, no filter gives three empty strings, one filter is repeated three times, and
// three filters are matched by position. Two filters are an error, because it would be unclear
// which space goes without.
Result<std::vector<std::string>> expandFiltersForSpaces(const std::vector<std::string>& spaceIDs,
                                                        const std::vector<std::string>& filters) {
  if (filters.empty()) return std::vector<std::string>(spaceIDs.size());
  if (filters.size() == 1) return std::vector<std::string>(spaceIDs.size(), filters[0]);
  if (filters.size() == spaceIDs.size()) return filters;
  return Failf("number of filters ({}) must be 0, 1, or match number of spaces ({})",
               filters.size(), spaceIDs.size());
}

// Empty text means no arguments and gives an empty optional, not an empty object. Text that starts
// with @ names a file to read, with the rest taken as the path exactly as it stands.
Result<std::optional<nlohmann::json>> parsePostProcessorArgs(const std::string& text) {
  if (text.empty()) return std::optional<nlohmann::json>();
  std::string json = text;
  if (text.starts_with('@')) {
    std::string path = text.substr(1);
    auto content = readWholeFile(path);
    if (!content) {
      return WrapErr(fmt::format("error reading post-processor args file {}", path),
                     content.error());
    }
    json = std::move(*content);
  }
  auto doc = base::ParseJSON(json);
  if (!doc) return WrapErr("error parsing post-processor args JSON", Error(doc.error().message()));
  nlohmann::json parsed = std::move(*doc);
  // Valid JSON such as [1] or 5 is refused here, because the merge with the form's values and the
  // conversion to a Struct both need an object.
  if (!parsed.is_object()) {
    return WrapErr("error parsing post-processor args JSON",
                   Error(fmt::format("expected a JSON object, got {}", parsed.type_name())));
  }
  return std::optional<nlohmann::json>(std::move(parsed));
}

// Expects an object. For another kind of value struct_value() would return an empty Struct without
// an error, so the check in parsePostProcessorArgs matters.
Result<google::protobuf::Struct> postProcessorArgsToStruct(const nlohmann::json& args) {
  auto v = JSONToValue(args);
  if (!v) return std::unexpected(v.error());
  return v->struct_value();
}

Result<std::string> readContextFile(const std::string& path, std::ostream& err) {
  // Opened and read with the rights of the person the program acts for.
  int fd = state::OpenUserFile(path, O_RDONLY);
  if (fd < 0) {
    return WrapErr("error opening context file",
                   Error(state::UserFileErrorText("open", path, errno)));
  }
  // Closes the descriptor on every return path below. A failed close is a warning and not an
  // error, since the data has been read by then.
  struct Closer {
    int fd;
    std::ostream& err;
    ~Closer() {
      if (close(fd) != 0) {
        err << "Warning: failed to close context file: " << base::ErrnoText(errno) << "\n";
      }
    }
  } closer{fd, err};
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    return WrapErr("error checking context file size",
                   Error(fmt::format("stat {}: {}", path, base::ErrnoText(errno))));
  }
  // Checked before the buffer is allocated, so an oversized regular file costs no memory.
  if (st.st_size > maxSize) {
    return Failf("context file size exceeds maximum allowed size of {} bytes", maxSize);
  }
  // A regular file is read at its size; a pipe or FIFO, which reports none,
  // to its end, within the same limit.
  const bool sized = S_ISREG(st.st_mode);
  // A regular file gets a buffer of exactly its size, and an empty one skips the loop. Other
  // inputs start with 64 KiB and grow as they fill.
  std::string data(sized ? static_cast<size_t>(st.st_size) : size_t{65536}, '\0');
  size_t got = 0;
  while (got < data.size()) {
    // One read may return less than was asked for, so the loop goes on from got until the buffer
    // is full or the input ends.
    ssize_t n = state::ReadUserFD(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      return WrapErr("error reading context file",
                     Error(state::UserFileErrorText("read", path, errno)));
    }
    if (n == 0 && !sized) break;
    // A regular file that ends before its reported size has shrunk since fstat; it is refused
    // rather than sent in part. Bytes added after fstat are not read.
    if (n == 0) return WrapErr("error reading context file", Error("unexpected EOF"));
    got += static_cast<size_t>(n);
    if (!sized && got == data.size()) {
      if (static_cast<int64_t>(got) > maxSize) {
        return Failf("context file size exceeds maximum allowed size of {} bytes", maxSize);
      }
      // Doubles the buffer, from 65536 to 131072 and so on, but stops at one byte over the limit.
      // That extra byte tells an input of exactly maxSize, which ends there and is accepted, from
      // a longer one, which fills it and is refused.
      data.resize(std::min<size_t>(got * 2, static_cast<size_t>(maxSize) + 1));
    }
  }
  // Drops the unused tail of a buffer that was larger than the input; for a regular file the size
  // is already right.
  data.resize(got);
  return data;
}

// ---- the command ---------------------------------------------------------------------

std::unique_ptr<Command> NewRetrieveMemoryCommand(const std::vector<std::string>& rawArgs) {
  auto cmd = std::make_unique<Command>(Command::Spec{
      .use = "retrieve <query>",
      .short_help = "Retrieve memories using semantic search",
      .long_help = "Retrieve memories from one or more spaces by semantic search.\n"
                   "\n"
                   "By default the direct search results are returned. Use --post-processor,\n"
                   "--post-processor-args or --post-processor-interactive to refine them on the\n"
                   "server. Results are streamed as they become available.",
      .example = R"(  # Search one space
  velmora memory retrieve "quarterly revenue" --space-id 0b6c5b1e-3c57-4d1b-9c1a-2f0e8a7d6c11

  # Search two spaces with extra context and more results
  velmora memory retrieve "deployment steps" --space-id <space-a>,<space-b> \
    --context-text "kubernetes" --max-results 20

  # Add a file as context and include the original content
  velmora memory retrieve "what does this diagram show" --space-id <space-id> \
    --context-file diagram.png --fetch-content

  # Filter by metadata and print JSON
  velmora memory retrieve "invoices" --space-id <space-id> \
    --filter "metadata.year = 2024" --no-abstract --format json

  # Token budgets
  velmora memory retrieve "summary" --space-id <space-id> --output-budget 512 --compute-budget 4096

  # HNSW overrides
  velmora memory retrieve "rare topic" --space-id <space-id> --hnsw-ef-search 200 \
    --hnsw-iterative-scan relaxed-order --hnsw-max-scan-tuples 20000

  # Post-processor settings inline or from a file
  velmora memory retrieve "question" --space-id <space-id> \
    --post-processor-args '{"max_results": 5, "llm_temp": 0.2}'
  velmora memory retrieve "question" --space-id <space-id> --post-processor-args @settings.json

  # A custom post-processor with one filter file per space
  velmora memory retrieve "question" --space-id <space-a>,<space-b> \
    --post-processor com.example.MyPostProcessorFactory --filter @a.sql --filter @b.sql

  # Configure the chat post-processor interactively
  velmora memory retrieve "question" --space-id <space-id> --post-processor-interactive)",
      .args = cli::ExactArgs(1),
      .calls = {.services = {"MemoryService", "LLMService", "RerankerService"}},
  });
  // Kept by the command rather than in a local variable, because the flags and both closures below
  // refer to it after this function has returned.
  RetrieveOptions& o = cmd->Keep<RetrieveOptions>();
  auto& f = cmd->Flags();
  f.StringSliceVar(&o.spaceIDs, "space-id", "", {},
                   "Space IDs to search within (can be specified multiple times)");
  f.StringSliceVar(&o.filters, "filter", "", {},
                   "Metadata filter expression; repeat to target specific spaces or use "
                   "@file.sql to load from a file");
  f.StringSliceVar(&o.contextText, "context-text", "", {},
                   "Additional text context to clarify the query (can be specified multiple "
                   "times)");
  f.StringSliceVar(&o.contextFile, "context-file", "", {},
                   "Files to include as binary context (can be specified multiple times)");
  f.Int32Var(&o.maxResults, "max-results", "", 10,
             "Maximum number of results to retrieve (best effort with ANN + metadata filters; "
             "can return fewer if scan caps hit)");
  f.Uint32Var(&o.efSearch, "hnsw-ef-search", "", 0,
              "[advanced] Override HNSW ef_search for this request (1..1000)");
  f.StringVar(&o.iterativeScan, "hnsw-iterative-scan", "", "",
              "[advanced] Override HNSW iterative scan mode (off, relaxed-order, strict-order)");
  f.Uint32Var(&o.maxScanTuples, "hnsw-max-scan-tuples", "", 0,
              "[advanced] Override HNSW max_scan_tuples for this request (1..2147483647)");
  f.Float64Var(&o.scanMemMultiplier, "hnsw-scan-mem-multiplier", "", 0,
               "[advanced] Override HNSW scan_mem_multiplier for this request (1..1000)");
  f.BoolVar(&o.fetchContent, "fetch-content", "", false,
            "Include original memory content in results");
  f.BoolVar(&o.noAbstract, "no-abstract", "", false, "Skip generating abstractive replies");
  f.Uint32Var(&o.outputBudget, "output-budget", "", 0, "Token budget for output generation");
  f.Uint32Var(&o.computeBudget, "compute-budget", "", 0, "Token budget for compute operations");
  shared::AddFormatFlag(f, o.format, kRetrieveFormat);
  f.StringVar(&o.postProcessor, "post-processor", "", "", "Post-processor class name (Java FQN)");
  f.StringVar(&o.postProcessorArgs, "post-processor-args", "", "",
              "Post-processor arguments as JSON or @file.json");
  f.BoolVar(&o.postProcessorInteractive, "post-processor-interactive", "", false,
            "Launch interactive TUI to configure ChatPostProcessorFactory");
  // Needs the raw arguments because the set of flags must be settled before parsing, when o.format
  // still holds its default.
  addRetrieveFormatFlags(*cmd, &o.debug, rawArgs);
  cmd->MustMarkFlagRequired("space-id");
  (void)cmd->RegisterFlagCompletion("hnsw-iterative-scan",
                                    cli::CompleteValues({"off", "relaxed-order", "strict-order"}));

  // The format check is the pre-run step: it runs before the required flags
  // are checked.
  cmd->MutableSpec().persistent_pre_run = [&o](Command& c, const Args&) -> Status {
    return validateRetrieveFormatFlags(c, o);
  };
  // Captures the options by reference, so it sees the values that parsing has written by the time
  // the command runs.
  cmd->MutableSpec().run = [&o](Command& c, const Args& args) -> Status {
    return runRetrieve(c, args, o);
  };
  return cmd;
}

}  // namespace velmora::commands::memory
