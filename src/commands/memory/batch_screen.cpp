#include "commands/memory/batch_screen.h"

#include <signal.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/chan.h"
#include "base/text.h"
#include "commands/memory/batch_log.h"
#include "net/context.h"
#include "tui/keys.h"
#include "tui/redraw.h"
#include "tui/style.h"

namespace velmora::commands::memory {
namespace {

tui::ProgressBar NewBar() {
  tui::ProgressBar b;
  b.full = "\u2588";
  b.empty = "\u2591";
  b.fullColorA = "#5A56E0";
  b.fullColorB = "#EE6FF8";
  b.emptyColor = "#606060";
  return b;
}

// The most cells a line of the screen may take in a window lineWidth wide
// (what the renderer keeps of it); no limit for an unknown width.
int roomFor(int lineWidth) {
  return lineWidth > 0 ? tui::LineRedraw::DrawWidth(lineWidth) : std::numeric_limits<int>::max();
}

// A label, pad blanks, and its value after one more blank. Where the window
// has no room for that, the blanks give way, then the value goes as a whole:
// a figure is shown whole or not at all.
std::string fieldLine(std::string_view label, int pad, std::string_view value, int lineWidth) {
  const int room = roomFor(lineWidth);
  const int bare = tui::DisplayWidth(label) + 1 + tui::DisplayWidth(value);
  if (bare > room) return std::string(label);
  pad = std::clamp(room - bare, 0, pad);
  return fmt::format("{}{} {}", label, std::string(static_cast<size_t>(pad), ' '), value);
}

std::string CountLine(const char* label, int n, int lineWidth) {
  return fieldLine(fmt::format("  {}", label),
                   std::max(0, progressLabelWidth - tui::DisplayWidth(label)), std::to_string(n),
                   lineWidth);
}

std::string ClockText(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

}  // namespace

std::string failureStageLabel(const failureStage& stage) {
  if (stage == "upload") return "upload";
  if (stage == "scan-skip") return "scan skip";
  if (stage == "scan-error") return "scan error";
  if (stage.empty()) return "unknown";
  return stage;
}

batchCreateModel::batchCreateModel(std::function<void()> cancelFn, std::shared_ptr<logWriter> log,
                                   bool dry, bool noFollowFlag)
    : uploadedBar(NewBar()),
      serverPendingBar(NewBar()),
      serverProcessingBar(NewBar()),
      serverCompletedBar(NewBar()),
      serverFailedBar(NewBar()),
      cancel(std::move(cancelFn)),
      logger(std::move(log)),
      startTime(std::chrono::steady_clock::now()),
      dryRun(dry),
      noFollow(noFollowFlag) {
  stats.pollerDone = dry || noFollowFlag;
}

namespace {

// How long the screen's wait goes on gathering after the first event.
constexpr auto kGatherEvents = std::chrono::milliseconds(20);

// An event after which the run may end: handed to the screen at once.
bool MayEndTheRun(const tui::Msg& event) {
  return tui::As<pipelineFinishedMsg>(event) != nullptr ||
         tui::As<serverStatsMsg>(event) != nullptr;
}

}  // namespace

tui::Cmd batchCreateModel::waitForEvent() const {
  if (!eventCh) return nullptr;
  std::shared_ptr<eventQueue> ch = eventCh;
  // Waits for the next event, then gathers what follows for a moment (the
  // screen draws at most every few dozen milliseconds anyway), so that a
  // burst of events costs one wake-up of the screen, not one each.
  return [ch]() -> tui::Msg {
    queuedEvents out;
    auto got = ch->Take(net::Context::Background());
    if (got.got != eventQueue::Got::kValue) {
      out.events.push_back(pipelineFinishedMsg{});
      return out;
    }
    out.events.push_back(std::move(*got.value));
    auto until = std::chrono::steady_clock::now() + kGatherEvents;
    while (out.events.size() < createBatchEventQueueSize && !MayEndTheRun(out.events.back())) {
      auto more = ch->Take(net::Context::Background(), until);
      if (more.got == eventQueue::Got::kClosed) {
        out.events.push_back(pipelineFinishedMsg{});
        break;
      }
      if (more.got != eventQueue::Got::kValue) break;
      out.events.push_back(std::move(*more.value));
    }
    return out;
  };
}

tui::Cmd batchCreateModel::Init() {
  if (!eventCh) return timer.Init();
  return tui::Batch({timer.Init(), waitForEvent()});
}

tui::Cmd batchCreateModel::quit() {
  quitting = true;
  return tui::Batch({timer.Stop(), tui::Quit()});
}

tui::Cmd batchCreateModel::cancelByUser() {
  if (cancel) cancel();
  err = Error(kCancelledByUser, ErrorKind::kCanceled);
  return quit();
}

void batchCreateModel::recordFailure(failureEntry e) {
  allFailures.push_back(e);
  recentFailures.push_back(std::move(e));
  if (recentFailures.size() > static_cast<size_t>(maxRecentFailures)) {
    recentFailures.erase(recentFailures.begin(), recentFailures.end() - maxRecentFailures);
  }
}

tui::Cmd batchCreateModel::Update(const tui::Msg& msg) {
  if (quitting) return nullptr;  // events after the quit are not handled
  // An event taken from the queue re-arms the one wait for the next event;
  // other messages (keys, window size, the stopwatch) leave it pending.
  if (auto* q = tui::As<queuedEvents>(msg)) {
    std::vector<tui::Cmd> cmds;
    for (const auto& event : q->events) {
      cmds.push_back(handle(event));
      if (quitting) return cmds.back();
    }
    cmds.push_back(waitForEvent());
    return tui::Batch(std::move(cmds));
  }
  return handle(msg);
}

tui::Cmd batchCreateModel::handle(const tui::Msg& msg) {
  tui::Cmd timerCmd = timer.Update(msg);
  auto next = [&]() { return timerCmd; };

  if (auto* m = tui::As<batchUploadResultMsg>(msg)) {
    stats.uploaded += m->successCount;
    stats.uploadFailures += static_cast<int>(m->failures.size());
    for (const auto& f : m->failures) recordFailure({"upload", f.path, f.reason});
    return next();
  }
  if (auto* w = tui::As<tui::WindowSizeMsg>(msg)) {
    width = w->width;
    height = w->height;
    int bw = std::max(defaultBarWidth, width - 2 - progressLabelWidth - 1 - progressCountsWidth -
                                           1 - progressSafetyMargin);
    for (auto* b : {&uploadedBar, &serverPendingBar, &serverProcessingBar, &serverCompletedBar,
                    &serverFailedBar}) {
      b->width = bw;
    }
    return timerCmd;
  }
  if (auto* m = tui::As<pipelineFinishedMsg>(msg)) {
    stats.uploadsDone = true;
    if (m->err) {
      err = *m->err;
      return quit();
    }
    if (stats.pollerDone || dryRun) return quit();
    return next();
  }
  if (auto* m = tui::As<fileScanFailedMsg>(msg)) {
    ++stats.scanFailures;
    std::string reason = m->err ? m->err->message() : "unknown error";
    if (logger) logger->Log("FAILED", m->path, reason);
    recordFailure({"scan-error", m->path, reason});
    return next();
  }
  if (auto* m = tui::As<scanCompleteMsg>(msg)) {
    stats.totalTarget = m->total;
    stats.scanDone = true;
    return next();
  }
  if (auto* m = tui::As<fileDiscoveredMsg>(msg)) {
    stats.discovered += m->count;
    return next();
  }
  if (auto* m = tui::As<fileScanSkippedMsg>(msg)) {
    ++stats.skipped;
    if (logger) logger->Log("SKIPPED", m->path, m->reason);
    recordFailure({"scan-skip", m->path, m->reason});
    return next();
  }
  if (auto* m = tui::As<fileQueuedMsg>(msg)) {
    stats.queued += m->count;
    return next();
  }
  if (auto* m = tui::As<workerDeltaMsg>(msg)) {
    stats.activeWorkers += m->delta;
    return next();
  }
  if (auto* k = tui::As<tui::KeyMsg>(msg)) {
    std::string name = k->key.String();
    if (!k->key.paste && (name == "q" || name == "esc" || name == "ctrl+c")) {
      return cancelByUser();
    }
    return timerCmd;
  }
  if (auto* s = tui::As<tui::SignalMsg>(msg)) {
    if (s->signal == SIGINT || s->signal == SIGTERM || s->signal == SIGHUP) return cancelByUser();
    return timerCmd;
  }
  if (auto* m = tui::As<serverStatsMsg>(msg)) {
    stats.serverPending = m->pending;
    stats.serverProcessing = m->processing;
    stats.serverCompleted = m->completed;
    stats.serverFailed = m->failed;
    lastServerPoll = std::chrono::system_clock::now();
    for (const auto& f : m->failures) recordFailure({"processing", f.path, f.reason});
    if (m->err) {
      err = *m->err;
      if (cancel) cancel();
      return quit();
    }
    if (m->done) {
      stats.pollerDone = true;
      if (stats.uploadsDone) return quit();
    }
    return next();
  }
  return timerCmd;
}

std::string batchCreateModel::renderProgressLine(const std::string& label,
                                                 const tui::ProgressBar& bar, int current,
                                                 int total, tui::ColorMode mode, int lineWidth) {
  if (total <= 0) total = 1;
  double fraction = std::min(1.0, static_cast<double>(current) / total);
  const std::string name = label + ":";
  const std::string counts = fmt::format("{}/{}", current, total);
  int namePad = std::max(0, progressLabelWidth - tui::DisplayWidth(name));
  int countsPad = std::max(0, progressCountsWidth - tui::DisplayWidth(counts));
  tui::ProgressBar drawn = bar;
  if (lineWidth > 0) {
    // A narrow window takes the room from the bar first, down to its
    // percentage, then from the blanks that line the columns up; the figures
    // stay whole. The safety margin is the last to go.
    const int pct = bar.showPercentage ? tui::DisplayWidth(tui::ProgressBar::PercentageText(1)) : 0;
    drawn.width = std::max(bar.width, pct);
    int over = 2 + tui::DisplayWidth(name) + namePad + 1 + tui::DisplayWidth(counts) + countsPad +
               1 + drawn.width - (lineWidth - progressSafetyMargin);
    auto give = [&over](int& room, int keep) {
      const int taken = std::clamp(over, 0, std::max(0, room - keep));
      room -= taken;
      over -= taken;
    };
    give(drawn.width, pct);
    give(countsPad, 0);
    give(namePad, 0);
  }
  std::string line =
      fmt::format("  {}{} {}{} {}", name, std::string(static_cast<size_t>(namePad), ' '), counts,
                  std::string(static_cast<size_t>(countsPad), ' '), drawn.ViewAs(fraction, mode));
  // Still too wide with the margin given up too: the bar goes with its
  // percentage, then the counts, each as a whole.
  if (tui::DisplayWidth(line) > roomFor(lineWidth)) {
    line = fieldLine("  " + name, std::max(0, progressLabelWidth - tui::DisplayWidth(name)), counts,
                     lineWidth);
  }
  return line;
}

std::string batchCreateModel::renderClientBlock() const {
  std::vector<std::string> lines;
  lines.push_back(tui::Style().Bold().Render("Client", color));
  lines.push_back(CountLine("Files discovered:", stats.discovered, width));
  lines.push_back(CountLine("Files queued:", stats.queued, width));
  if (stats.skipped > 0) lines.push_back(CountLine("Files skipped:", stats.skipped, width));
  if (stats.scanFailures > 0) {
    lines.push_back(CountLine("Scan failures:", stats.scanFailures, width));
  }
  int total = stats.queued > 0 ? stats.queued : std::max(stats.discovered, 1);
  lines.push_back(
      renderProgressLine("Files uploaded", uploadedBar, stats.uploaded, total, color, width));
  if (stats.uploadFailures > 0)
    lines.push_back(CountLine("Upload failures:", stats.uploadFailures, width));
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string batchCreateModel::renderServerBlock() const {
  tui::Style bold = tui::Style().Bold();
  if (dryRun) {
    return bold.Render("Server", color) + "\n  (dry-run: server counters unavailable)";
  }
  if (noFollow) {
    return bold.Render("Server", color) + "\n  (--no-follow: server status polling disabled)";
  }
  std::string when = lastServerPoll ? ClockText(*lastServerPoll) : "--";
  const std::string poll = fmt::format("(Last poll: {})", when);
  // The time of the last poll is shown whole or not at all.
  std::string heading =
      tui::DisplayWidth("Server " + poll) > roomFor(width)
          ? bold.Render("Server", color)
          : bold.Render(fmt::format("Server {}", tui::Style().Foreground(240).Render(poll, color)),
                        color);
  int total = std::max(
      1, stats.serverPending + stats.serverProcessing + stats.serverCompleted + stats.serverFailed);
  std::vector<std::string> lines = {
      heading,
      renderProgressLine("Pending", serverPendingBar, stats.serverPending, total, color, width),
      renderProgressLine("Processing", serverProcessingBar, stats.serverProcessing, total, color,
                         width),
      renderProgressLine("Completed", serverCompletedBar, stats.serverCompleted, total, color,
                         width),
      renderProgressLine("Failed", serverFailedBar, stats.serverFailed, total, color, width),
  };
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string batchCreateModel::renderFailureBlock() const {
  if (recentFailures.empty()) return "";
  std::vector<std::string> lines;
  lines.push_back(tui::Style().Bold().Render("Recent failures", color));
  for (auto it = recentFailures.rbegin(); it != recentFailures.rend(); ++it) {
    lines.push_back(fmt::format("  [{}] {} - {}", failureStageLabel(it->stage),
                                base::EscapeControls(it->path), base::EscapeControls(it->reason)));
  }
  if (allFailures.size() > recentFailures.size()) {
    lines.push_back(
        fmt::format("  ... {} more not shown", allFailures.size() - recentFailures.size()));
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string batchCreateModel::View() {
  if (width == 0) return "\n  Scanning directory...";
  std::vector<std::string> blocks = {renderClientBlock(), "\n", renderServerBlock()};
  std::string failures = renderFailureBlock();
  if (!failures.empty()) {
    blocks.push_back("\n");
    blocks.push_back(failures);
  }
  // Lines keep their own width: a line padded to the window's would be
  // re-wrapped by the terminal when the window narrows.
  std::string frame = fmt::format("{}", fmt::join(blocks, "\n"));
  frame += "\n\n" + tui::Style().Foreground(240).Render(
                        fieldLine("Elapsed:", 0, timer.View(), width), color);
  if (err) {
    frame += "\n\n" + tui::Style().Foreground(196).Render("Error: " + err->message(), color);
  } else if (stats.uploadsDone && (stats.pollerDone || dryRun)) {
    frame += "\n\nUpload complete.";
  }
  return frame;
}

}  // namespace velmora::commands::memory
