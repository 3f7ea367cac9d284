// The progress screen of `memory create-batch`: a model on the terminal
// renderer that takes the pipeline's events one at a time, keeps the run's
// counters and failure lists, writes the scan results to the log file, and
// quits when the pipeline failed, when pipeline and poller are both done, or
// when the user quits (q, esc, ctrl+c, or an interrupt/terminate signal).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "commands/memory/batch_shared.h"
#include "tui/components.h"
#include "tui/program.h"
#include "tui/style.h"

namespace velmora::commands::memory {

class logWriter;

inline constexpr int maxRecentFailures = 5;
inline constexpr int progressLabelWidth = 18;
inline constexpr int progressCountsWidth = 10;
inline constexpr int progressSafetyMargin = 2;
inline constexpr int defaultBarWidth = 10;
inline constexpr const char* kCancelledByUser = "operation cancelled by user";

// "upload", "scan-skip", "scan-error", or "processing" for memories that
// failed on the server while followed.
using failureStage = std::string;
std::string failureStageLabel(const failureStage& stage);

struct failureEntry {
  failureStage stage;
  std::string path;
  std::string reason;
};

struct batchUploadStats {
  int totalTarget = 0;
  int discovered = 0, queued = 0, skipped = 0, scanFailures = 0;
  int uploaded = 0, uploadFailures = 0;
  int activeWorkers = 0;
  int serverPending = 0, serverProcessing = 0, serverCompleted = 0, serverFailed = 0;
  bool scanDone = false, pollerDone = false, uploadsDone = false;
};

// Events as the screen's wait took them from the queue, oldest first.
struct queuedEvents {
  std::vector<tui::Msg> events;
};

class batchCreateModel : public tui::Model {
 public:
  batchCreateModel(std::function<void()> cancel, std::shared_ptr<logWriter> logger, bool dryRun,
                   bool noFollow);

  tui::Cmd Init() override;
  tui::Cmd Update(const tui::Msg& msg) override;
  std::string View() override;

  std::string renderClientBlock() const;
  std::string renderServerBlock() const;
  std::string renderFailureBlock() const;
  // One progress line: label, counts, then the bar with its percentage. With
  // a lineWidth (the window's), a line that would not fit in it less the
  // safety margin gives up bar cells, then the blanks between its columns,
  // so that the counts and the percentage are not cut off. A line too wide
  // even without the margin drops the bar with its percentage, then the
  // counts, each whole: no figure is ever cut.
  static std::string renderProgressLine(const std::string& label, const tui::ProgressBar& bar,
                                        int current, int total,
                                        tui::ColorMode mode = tui::ColorMode::kNone,
                                        int lineWidth = 0);
  void recordFailure(failureEntry e);

  batchUploadStats stats;
  tui::ProgressBar uploadedBar, serverPendingBar, serverProcessingBar, serverCompletedBar,
      serverFailedBar;
  int width = 0, height = 0;
  std::optional<Error> err;
  std::function<void()> cancel;
  std::shared_ptr<logWriter> logger;
  std::chrono::steady_clock::time_point startTime;
  std::optional<std::chrono::system_clock::time_point> lastServerPoll;
  bool dryRun = false, noFollow = false;
  std::shared_ptr<eventQueue> eventCh;
  tui::Stopwatch timer{std::chrono::seconds(1)};
  std::vector<failureEntry> recentFailures;
  std::vector<failureEntry> allFailures;
  bool quitting = false;
  // The colour mode the screen is drawn in.
  tui::ColorMode color = tui::ColorMode::kNone;

 private:
  tui::Cmd handle(const tui::Msg& msg);
  tui::Cmd waitForEvent() const;
  tui::Cmd quit();
  tui::Cmd cancelByUser();
};

}  // namespace velmora::commands::memory
