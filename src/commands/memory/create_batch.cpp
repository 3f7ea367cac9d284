/*
 * Runs a directory upload behind a progress screen and turns its outcome into printed text and a
 * status. The flags fill an options object that the run function checks before it opens the log
 * and starts a pipeline thread and, when following, a poller thread. Both threads put events into
 * one bounded queue, from which the screen model takes them and keeps the counters. Created
 * memories pass from pipeline to poller through a second queue. Once the screen ends, the run is
 * cancelled and the threads are joined before the log is closed and the model's totals are
 * summarized.
 */
#include "commands/memory/create_batch.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "api/memory_service.h"
#include "base/duration.h"
#include "base/environ.h"
#include "base/error.h"
#include "base/os_error.h"
#include "base/session.h"
#include "base/terminal.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/uuid.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/memory/batch_log.h"
#include "commands/memory/batch_pipeline.h"
#include "commands/memory/batch_poller.h"
#include "commands/memory/batch_screen.h"
#include "commands/memory/batch_shared.h"
#include "commands/memory/memory_commands.h"
#include "commands/memory/memory_common.h"
#include "commands/shared/chunking_flags.h"
#include "env/env.h"
#include "net/call.h"
#include "net/context.h"
#include "state/output_file.h"
#include "tui/components.h"
#include "tui/program.h"
#include "tui/style.h"

namespace velmora::commands::memory {
namespace {

// Targets of the command's flags. The flag set writes into these fields through pointers, so the
// object must stay at one address for the life of the command.
struct createBatchOptions {
  std::string spaceID;
  std::string dir;
  int parallel = 1;
  int maxFiles = 0;
  bool dryRun = false;
  std::string logFile;
  bool noFollow = false;
  bool extractPageImages = false;
  bool noExtractPageImages = false;
};

int DefaultParallel() {
  // hardware_concurrency may return 0 when the count is unknown; the clamp turns that into 1, and
  // caps large machines at defaultBatchParallelism.
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp(static_cast<int>(n), 1, defaultBatchParallelism);
}

// File names and server messages can hold control characters; escaping makes them print as text
// instead of acting on the terminal.
std::string Esc(const std::string& s) { return base::EscapeControls(s); }

// The run's tasks (the pipeline and the status poller): on every way out of
// the command, an exception included, they are cancelled and joined, so no
// thread is left joinable.
class runTasks {
 public:
  explicit runTasks(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  runTasks(const runTasks&) = delete;
  runTasks& operator=(const runTasks&) = delete;
  ~runTasks() { Stop(); }

  // Cancels the run and waits for its tasks: each of their waits gives up
  // once the run is cancelled, so this is quick.
  void Stop() noexcept {
    // An exception from the cancel function is swallowed because Stop is noexcept and also runs in
    // the destructor: letting it out would end the process, and the joins below must still happen.
    try {
      cancel_();
    } catch (...) {
    }
    // The joinable test lets Stop run twice, once by an explicit call and again from the
    // destructor, and covers a poller that was never started.
    for (std::thread* t : {&pipeline, &poller}) {
      if (t->joinable()) t->join();
    }
  }

  // Empty until a started thread is moved in.
  std::thread pipeline, poller;

 private:
  std::function<void()> cancel_;
};

Result<std::shared_ptr<batchMemoryClient>> batchClient(cli::Command& cmd) {
  auto c = createMemoryClient(cmd);
  if (!c) return std::unexpected(c.error());
  // Ownership moves from the created client into a shared pointer, since the pipeline's config and
  // the poller's config both keep the resulting client.
  return newBatchMemoryClient(std::shared_ptr<api::MemoryServiceClient>(std::move(*c)));
}

Status summarize(cli::Command& cmd, const batchCreateModel& model, const Status& ran,
                 bool following, bool pageImages);

// Checks the input first, so that a bad flag fails before a client, log file or thread exists.
// After that the order matters: queues, config, threads, screen, stop, log, summary.
Status runCreateBatch(cli::Command& cmd, const createBatchOptions& o,
                      const ChunkingFlagSet& chunkingFlags) {
  cmd.SilenceUsage();
  if (o.dir.empty()) return Fail("--dir is required");
  if (o.spaceID.empty()) return Fail("--space-id is required");
  if (o.parallel <= 0) return Fail("--parallel must be > 0");
  // Requests carry the 16-byte form; the text the user typed is kept beside it in the config to
  // name the space in call errors.
  auto spaceID = base::uuidStringToBytes(o.spaceID);
  if (!spaceID) return WrapErr("invalid space ID", spaceID.error());
  auto chunking = chunkingFlags.ToProto();
  if (!chunking) return WrapErr("error creating chunking configuration", chunking.error());
  auto pages = resolvePairedBoolFlag(cmd, "extract-page-images", "no-extract-page-images",
                                     o.extractPageImages, true);
  if (!pages) return std::unexpected(pages.error());

  auto client = batchClient(cmd);
  if (!client) return WrapErr("failed to create client", client.error());

  // Stays null without --log-file, which the upload code tests before each log line. Opening it
  // here means a bad path ends the command before any upload begins.
  std::shared_ptr<logWriter> logger;
  if (!o.logFile.empty()) {
    // Appended to; reached as every output file is, so a link another user
    // planted is refused.
    auto fd = state::OpenOutputForAppend(o.logFile);
    if (!fd) return Failf("unable to open log file {}: {}", o.logFile, fd.error().message());
    logger = std::make_shared<logWriter>(*fd, o.logFile);
  }

  // The same cancel function goes to the screen model and to the task guard, and both threads wait
  // on runCtx, so either side can end the whole run.
  auto [runCtx, cancel] = env::Of(cmd).ctx.WithCancel();
  // A dry run creates no memories, so there is nothing to follow even without --no-follow.
  const bool following = !o.dryRun && !o.noFollow;
  auto events = std::make_shared<eventQueue>(createBatchEventQueueSize);
  // A null poller queue is the signal for not following: processBatch then skips handing over the
  // memories it created.
  std::shared_ptr<pollerQueue> pollerInput;
  if (following) pollerInput = std::make_shared<pollerQueue>(createBatchPollerQueueSize);

  // The last argument is the model's noFollow, so a dry run is passed as not followed too.
  batchCreateModel model(cancel, logger, o.dryRun, !following);
  const bool interactive = batchCreateInteractiveTTYEnabled(cmd);

  auto cfg = std::make_shared<batchPipelineConfig>();
  cfg->spaceID = *spaceID;
  cfg->spaceIDText = o.spaceID;
  cfg->dir = o.dir;
  cfg->maxFiles = o.maxFiles;
  cfg->parallel = o.parallel;
  cfg->dryRun = o.dryRun;
  cfg->client = *client;
  cfg->settings = env::Of(cmd).settings;
  cfg->chunkingConfig = std::move(*chunking);
  cfg->extractPageImages = pages->value;
  cfg->eventCh = events;
  cfg->pollerInputCh = pollerInput;
  cfg->logger = logger;
  // Must be set before the threads start. When a failure stops the run, uploads broken off by it
  // are recorded with the reason kept here instead of a plain cancellation.
  cfg->stopReason = std::make_shared<base::FirstError>();
  cfg->mediaTypes = shared::LoadMediaTypes(env::Of(cmd).MediaTypesFile(), env::Of(cmd).warn);

  // Declared after the queues, the config and the model, so it is destroyed before them: from here
  // on, each early return joins the threads while those objects still exist.
  runTasks tasks(cancel);
  // The thread holds its own copies of the config pointer and the context. Exceptions are turned
  // into a status, so a throwing pipeline still sends its final event.
  auto pipeline = base::StartThread([cfg, ctx = runCtx] {
    auto st = base::RunCatching([&] { return runBatchPipeline(ctx, *cfg); });
    pipelineFinishedMsg done;
    // A cancelled pipeline is reported as finished without an error, because the cancellation is
    // the effect of a cause that is recorded elsewhere.
    if (!st && !st.error().Is(net::ErrCanceled)) done.err = st.error();
    emitEvent(ctx, cfg->eventCh.get(), std::move(done));
  });
  if (!pipeline) {
    cancel();
    return Fail(pipeline.error());
  }
  tasks.pipeline = std::move(*pipeline);
  if (following) {
    memoryPollerConfig pc;
    pc.client = *client;
    pc.settings = env::Of(cmd).settings;
    pc.eventCh = events;
    pc.inputCh = pollerInput;
    pc.includeFollow = true;
    pc.interval = batchPollInterval(env::Of(cmd).lookupEnv);
    // The poller config is captured by value, as pc goes out of scope at the end of this block
    // while the thread is still running.
    auto started = base::StartThread([pc, ctx = runCtx] {
      auto st = base::RunCatching([&] {
        runMemoryPoller(ctx, pc);
        return Ok();
      });
      if (!st) emitEvent(ctx, pc.eventCh.get(), serverStatsMsg{.err = st.error()});
    });
    if (!started) {
      // The pipeline is already uploading at this point. The reason has to be kept before Stop
      // cancels the run, or a broken-off batch could be logged with the cancellation as its
      // reason.
      cfg->stopReason->Keep(started.error());
      tasks.Stop();
      return Fail(started.error());
    }
    tasks.poller = std::move(*started);
  }

  // Must be set before Run. The threads may already be putting events; once the queue's 128 places
  // are full they wait until the screen takes some out.
  model.eventCh = events;
  model.color = interactive
                    ? tui::ModeFor(base::OutputColorDepth(cmd.OutFd(), base::ColorPolicy::kTerminal,
                                                          env::Of(cmd).lookupEnv))
                    : tui::ColorMode::kNone;
  tui::ProgramOptions popts;
  popts.output = &cmd.Out();
  // Without a terminal on both sides the program gets -1 for its descriptors and no renderer, but
  // the model still runs to count the events.
  popts.outputFd = interactive ? cmd.OutFd().fd : -1;
  popts.inputFd = interactive ? cmd.InFd().fd : -1;
  popts.renderer = interactive;
  popts.lookupEnv = env::Of(cmd).lookupEnv;
  tui::Program program(model, popts);
  Status ran = program.Run();
  // Kept before tasks.Stop() for the same reason as above: uploads cut short by a screen failure
  // then report that failure.
  if (!ran) cfg->stopReason->Keep(ran.error());

  // The threads write to the log, so they are joined before it is closed.
  tasks.Stop();
  if (logger) logger->Close();

  // Results the log could not take: the first failure is said once on
  // standard error, and the summary ends with a warning, whatever the
  // upload's own outcome.
  std::optional<logWriter::writeFailure> logFailed;
  if (logger) logFailed = logger->Failure();
  if (logFailed) {
    cmd.Err() << fmt::format("Warning: failed to write log file {}: {}\n", Esc(o.logFile),
                             base::ErrnoText(logFailed->err));
  }
  Status result = summarize(cmd, model, ran, following, pages->value);
  // Printed after the summary and without touching result, so an incomplete log does not change
  // the command's status.
  if (logFailed) {
    cmd.Out() << fmt::format("Warning: log file {} is incomplete ({} {} not written)\n",
                             Esc(o.logFile), logFailed->droppedLines,
                             logFailed->droppedLines == 1 ? "line" : "lines");
  }
  return result;
}

// The output after the screen has quit, and the run's exit status.
Status summarize(cli::Command& cmd, const batchCreateModel& model, const Status& ran,
                 bool following, bool pageImages) {
  // The first problem found decides the status, in this order: the screen's own failure, the
  // model's error, failed uploads, failed processing. With 2 failed uploads and 3 failed memories
  // the error names only the 2 uploads, while the printed list holds all recorded failures.
  if (!ran) return ran;

  if (model.err) return Fail(*model.err);

  std::ostream& out = cmd.Out();
  const batchUploadStats& st = model.stats;
  auto printFailures = [&] {
    if (model.allFailures.empty()) return;
    out << "\n";
    printFailureSummaries(out, model.allFailures);
  };
  if (st.uploadFailures > 0) {
    printFailures();
    return Failf("{} uploads failed", st.uploadFailures);
  }
  if (following && st.serverFailed > 0) {
    printFailures();
    return Failf("{} memories failed during processing", st.serverFailed);
  }
  // Skipped files and scan failures alone do not fail the run; they appear in the counts and the
  // list below.
  out << "\n";
  out << "Discovered " << st.discovered << " files";
  // The bracket appears only when the counts differ or need explaining. With 10 discovered, 8
  // queued, 1 skipped and 1 scan failure the line reads "Discovered 10 files (queued=8 skipped=1
  // scan-failures=1)"; with all 10 queued it ends after "files".
  if (st.skipped > 0 || st.scanFailures > 0 || st.queued != st.discovered) {
    out << " (queued=" << st.queued;
    if (st.skipped > 0) out << " skipped=" << st.skipped;
    if (st.scanFailures > 0) out << " scan-failures=" << st.scanFailures;
    out << ")";
  }
  out << "\n";
  // The total is the larger of queued and discovered, and at least 1: 8 uploads out of 8 queued
  // and 10 discovered print as 8/10, and an empty directory as 0/1.
  out << "Uploaded " << st.uploaded << "/" << std::max({st.queued, st.discovered, 1}) << " files\n";
  out << "Page-image extraction: " << (pageImages ? "enabled" : "disabled") << "\n";
  if (following) {
    out << "Server results: completed=" << st.serverCompleted << " failed=" << st.serverFailed
        << "\n";
  }
  if (!model.allFailures.empty()) printFailures();
  // The cast drops fractions of a second, so 12.9 s is shown as 12 s.
  std::string elapsed =
      "Elapsed: " + base::FormatDurationPlain(
                        std::chrono::duration_cast<std::chrono::seconds>(model.timer.Elapsed()));
  out << tui::Style().Foreground(240).Render(
             elapsed, tui::ModeFor(base::OutputColorDepth(cmd.OutFd(), base::ColorPolicy::kTerminal,
                                                          env::Of(cmd).lookupEnv)))
      << "\n";
  return Ok();
}

}  // namespace

bool batchCreateInteractiveTTYEnabled(cli::Command& cmd) {
  // Keys are read from one side and the screen is drawn on the other, so piping the input or
  // redirecting the output is enough to turn the screen off.
  return cmd.InFd().terminal && cmd.OutFd().terminal;
}

// Prints the failures twice: grouped by stage and reason with a few sample paths, then one by one
// in the order recorded.
void printFailureSummaries(std::ostream& out, const std::vector<failureEntry>& failures) {
  if (failures.empty()) return;
  out << "Failure summary (grouped):\n";
  // The map sorts by key, so this list remembers the order in which the groups first appeared.
  std::vector<std::pair<std::string, std::string>> order;
  std::map<std::pair<std::string, std::string>, std::vector<const failureEntry*>> groups;
  for (const auto& f : failures) {
    auto key = std::make_pair(f.stage, f.reason);
    auto& g = groups[key];
    // An empty group means the lookup has just created it, so the test has to come before the
    // push. The stored pointers refer into failures, which is not changed here.
    if (g.empty()) order.push_back(key);
    g.push_back(&f);
  }
  for (const auto& key : order) {
    const auto& g = groups[key];
    out << fmt::format("  [{}] {} file(s) - {}\n", failureStageLabel(key.first), g.size(),
                       Esc(key.second));
    // A group of 5 files shows its first 3 paths and then "... 2 more"; a group of 3 shows all its
    // paths and no such line.
    for (size_t i = 0; i < g.size() && i < 3; ++i) out << "    - " << Esc(g[i]->path) << "\n";
    if (g.size() > 3) out << fmt::format("    ... {} more\n", g.size() - 3);
  }
  out << "\nFailure summary (full list):\n";
  for (const auto& f : failures) {
    out << fmt::format("  [{}] {} - {}\n", failureStageLabel(f.stage), Esc(f.path), Esc(f.reason));
  }
}

std::unique_ptr<cli::Command> newCreateBatchMemoryCommand(std::shared_ptr<ChunkingFlagSet> chunking,
                                                          const std::vector<std::string>& args) {
  // The chunking flags are parsed in the pre-run step, so they are ready when the run function
  // converts them with ToProto.
  auto cmd = std::make_unique<cli::Command>(cli::Command::Spec{
      .use = "create-batch",
      .short_help = "Create multiple memories from a directory of files",
      .long_help = "Create memories from every file in a directory in one operation.\n"
                   "\n"
                   "Files are uploaded in batches of at most 20 files or 1 GiB of content per\n"
                   "request, whichever is reached first. A terminal progress screen shows the\n"
                   "client-side progress (files discovered, batched and uploaded) beside the\n"
                   "server-side processing status (pending, processing, completed, failed).",
      .example = "  velmora memory create-batch --space-id 123e4567-e89b-12d3-a456-426614174000 "
                 "--dir ./notes --parallel 4\n"
                 "  velmora memory create-batch --space-id 123e4567-e89b-12d3-a456-426614174000 "
                 "--dir ./notes --dry-run\n"
                 "  velmora memory create-batch --space-id 123e4567-e89b-12d3-a456-426614174000 "
                 "--dir ./scans --no-extract-page-images\n"
                 "  velmora memory create-batch --space-id 123e4567-e89b-12d3-a456-426614174000 "
                 "--dir ./archive --max-files 200 --log-file upload.log",
      .args = cli::ArbitraryArgs(),
      .calls = {.services = {"MemoryService"}},
      .persistent_pre_run = [chunking](cli::Command& c,
                                       const cli::Args&) { return chunking->Parse(c); },
  });
  // The command owns the options, so the reference captured by the run function and the flag
  // pointers stay valid as long as the command does.
  createBatchOptions& o = cmd->Keep<createBatchOptions>();
  cmd->MutableSpec().run = [&o, chunking](cli::Command& c, const cli::Args&) {
    return runCreateBatch(c, o, *chunking);
  };
  cli::FlagSet& f = cmd->Flags();
  f.StringVar(&o.spaceID, "space-id", "", "", "ID of the space to create memories in");
  f.StringVar(&o.dir, "dir", "", "", "Directory containing files to upload");
  f.IntVar(&o.parallel, "parallel", "", DefaultParallel(), "Number of concurrent batch uploads");
  f.IntVar(&o.maxFiles, "max-files", "", 0, "Maximum number of files to process (0 for no limit)");
  f.BoolVar(&o.dryRun, "dry-run", "", false, "Preview batches without uploading any content");
  f.StringVar(&o.logFile, "log-file", "", "", "Write upload results to the specified log file");
  f.BoolVar(&o.noFollow, "no-follow", "", false,
            "Do not poll server-side processing status after uploads finish");
  // The flag's own default is false although extraction is on by default: the run resolves this
  // flag and its opposite together, with true as the fallback.
  f.BoolVar(&o.extractPageImages, "extract-page-images", "", false,
            "Request page-image extraction for eligible documents in each upload (enabled by "
            "default)");
  f.BoolVar(&o.noExtractPageImages, "no-extract-page-images", "", false,
            "Disable page-image extraction for this batch upload");
  cmd->MustMarkFlagRequired("space-id");
  cmd->MustMarkFlagRequired("dir");
  chunking->AddFlags(*cmd, args);
  return cmd;
}

}  // namespace velmora::commands::memory
