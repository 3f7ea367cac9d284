/*
 * Checks the exact bytes that the two installer loggers write, with a captured sink standing in
 * for standard output and standard error. Ordinary lines go to the output stream, warnings and
 * errors to the error stream. The checkmark logger prints a spinner's text once, while the
 * PromptUI logger redraws it at an interval under the sink's lock until the spinner is stopped. A
 * spinner handle is therefore started by a logger and must be given back to the same one.
 */
#include "install/loggers/loggers.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "install/install_test_util.h"
#include "install/step.h"
#include "support/env_lookup.h"
#include "support/run.h"

namespace velmora::install {
namespace {

using testutil::CapturedSink;

// Every operation of both loggers with colour off, and which stream it uses.
TEST(InstallerLoggers, PlainFormsAndStreams) {
  // One set of expected strings serves both loggers, so with colour off they must not differ in
  // these calls.
  for (bool checkmark : {true, false}) {
    SCOPED_TRACE(checkmark ? "checkmark" : "promptui");
    CapturedSink c;
    std::unique_ptr<host::Logger> log;
    if (checkmark) {
      log = std::make_unique<CheckmarkLogger>(false, false, c.sink());
    } else {
      log = std::make_unique<PromptUILogger>(false, false, c.sink());
    }
    log->Info("i {}", 1);
    log->Success("s");
    log->Warning("w");
    log->Error("e");
    log->Debug("hidden");
    log->StageStart("Planning");
    log->StageComplete("Planning");
    log->ToolStart("tool");
    log->ToolComplete("tool");
    // "hidden" must be absent, as debug output was not switched on in the constructor.
    EXPECT_EQ(c.out.str(), "[INFO] i 1\n[SUCCESS] s\n\n▸ Planning\n" + std::string(kStageDivider) +
                               "\n[SUCCESS] Planning complete\n\n  → tool... ✓\n");
    EXPECT_EQ(c.err.str(), "[WARNING] w\n[ERROR] e\n");
  }
}

TEST(InstallerLoggers, DebugOnlyWhenEnabled) {
  CapturedSink c;
  CheckmarkLogger log(true, false, c.sink());
  log.Debug("d");
  EXPECT_EQ(c.out.str(), "[DEBUG] d\n");
}

TEST(InstallerLoggers, CheckmarkSpinnerPrintsAtOnce) {
  CapturedSink c;
  CheckmarkLogger log(false, false, c.sink());
  auto s = log.LoadingStart("Planning");
  EXPECT_EQ(c.out.str(), "[ ] Planning\n");
  s->Stop();
  // Stop printed nothing itself; the final mark comes from these two calls, the failure on the
  // error stream.
  log.LoadingStop(s, "done");
  log.LoadingFail(s, "bad");
  EXPECT_EQ(c.out.str(), "[ ] Planning\n[✓] done\n");
  EXPECT_EQ(c.err.str(), "[✗] bad\n");
}

TEST(InstallerLoggers, ColourForms) {
  CapturedSink c;
  CheckmarkLogger log(false, true, c.sink());
  log.Success("ok");
  log.Info("fyi");
  EXPECT_EQ(c.out.str(), "\x1b[32m✓\x1b[0m \x1b[32mok\x1b[0m\n\x1b[34mℹ\x1b[0m fyi\n");
  CapturedSink p;
  PromptUILogger ui(false, true, p.sink());
  ui.StageComplete("Stage");
  EXPECT_EQ(p.out.str(), "\x1b[32m✓\x1b[0m \x1b[32mStage complete\x1b[0m\n\n");
  // Text that already ends in the reset sequence does not get a second one.
  EXPECT_EQ(styled("1", "x\x1b[0m"), "\x1b[1mx\x1b[0m");
}

TEST(InstallerLoggers, SpinnerStoppedEarlyDrawsNoFrame) {
  CapturedSink c;
  PromptUILogger log(false, false, c.sink());
  auto s = log.LoadingStart("Working");
  log.LoadingStop(s, "Done");
  // Stopped before the first interval has passed, so the line is just cleared and the result
  // written.
  EXPECT_EQ(c.out.str(), "\r\x1b[K\r[SUCCESS] Done\n");
}

TEST(InstallerLoggers, SpinnerAnimatesThenEndsWithFinalLine) {
  CapturedSink c;
  const LogSink sink = c.sink();
  // A 5 ms interval keeps the wait for two frames short.
  PromptUILogger log(false, false, sink, std::chrono::milliseconds(5));
  auto s = log.LoadingStart("Working");
  // Two frames drawn; the spinner writes under the sink's lock.
  EXPECT_TRUE(velmora::testing::WaitUntil([&] {
    std::lock_guard lock(*sink.mu);
    return c.out.str().find("⠙ Working") != std::string::npos;
  }));
  log.LoadingFail(s, "Broke");
  std::string out = c.out.str();
  EXPECT_TRUE(out.starts_with("\r⠋ Working\r⠙ Working")) << out;
  EXPECT_TRUE(out.ends_with("\r\x1b[K")) << out;
  EXPECT_EQ(c.err.str(), "\r[ERROR] Broke\n");
  // No frame after the stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The 20 ms pause would have been long enough for about four more frames.
  EXPECT_EQ(c.out.str(), out);
}

TEST(InstallerLoggers, PromptUIIgnoresForeignSpinner) {
  CapturedSink c;
  CheckmarkLogger check(false, false, c.sink());
  auto foreign = check.LoadingStart("x");
  CapturedSink p;
  PromptUILogger ui(false, false, p.sink());
  // The handle came from the other logger, so neither call may print anything.
  ui.LoadingStop(foreign, "done");
  ui.LoadingFail(foreign, "bad");
  EXPECT_EQ(p.out.str(), "");
  EXPECT_EQ(p.err.str(), "");
}

TEST(InstallerLoggers, ColourNeedsATerminal) {
  // The tests' standard output is a file or pipe.
  EXPECT_FALSE(supportsColor(velmora::testing::FixedEnv({{"TERM", "xterm-256color"}})));
}

}  // namespace
}  // namespace velmora::install
