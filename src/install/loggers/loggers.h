// The installer's two loggers: CheckmarkLogger writes one plain line per event
// and never animates (logs, CI); PromptUILogger styles its glyphs and animates
// a spinner while something runs. Without colour both print bracketed tags.
#pragma once

#include <chrono>
#include <condition_variable>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/terminal.h"
#include "host/logger.h"

namespace velmora::install {

// True when standard output is a terminal, TERM is set and not "dumb", and
// NO_COLOR is unset or empty (the variables read through lookupEnv).
bool supportsColor(const base::EnvLookup& lookupEnv);

// Where a logger writes and whether it styles its lines (else the bracketed
// tags); the mutex keeps a spinner frame and a line from interleaving inside
// one write.
struct LogSink {
  std::ostream* out;
  std::ostream* err;
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  bool color = false;
};

// The default sink: the process's standard streams, without colour.
LogSink StdSink();

inline constexpr std::string_view kStageDivider =
    "━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━";

class CheckmarkLogger : public host::Logger {
 public:
  using host::Logger::Debug;
  using host::Logger::Error;
  using host::Logger::Info;
  using host::Logger::Success;
  using host::Logger::Warning;

  CheckmarkLogger(bool debugEnabled, bool useColor, LogSink sink = StdSink())
      : debugEnabled_(debugEnabled), useColor_(useColor), sink_(std::move(sink)) {}

  void Debug(std::string_view m) override;
  void Error(std::string_view m) override;
  void Info(std::string_view m) override;
  void LoadingFail(const std::shared_ptr<host::LoadingSpinner>& s, std::string_view m) override;
  std::shared_ptr<host::LoadingSpinner> LoadingStart(std::string_view m) override;
  void LoadingStop(const std::shared_ptr<host::LoadingSpinner>& s, std::string_view m) override;
  void StageComplete(std::string_view s) override;
  void StageStart(std::string_view s) override;
  void Success(std::string_view m) override;
  void ToolComplete(std::string_view t) override;
  void ToolStart(std::string_view t) override;
  void Warning(std::string_view m) override;

 private:
  void write(std::ostream& os, std::string_view text);
  std::string colored(int code, std::string_view glyph, std::string_view m) const;

  bool debugEnabled_;
  bool useColor_;
  LogSink sink_;
};

// The animated spinner of PromptUILogger: a frame every period on a thread of
// its own until Stop.
class AnimatedSpinner : public host::LoadingSpinner {
 public:
  static constexpr std::chrono::milliseconds kPeriod{80};

  AnimatedSpinner(std::string message, bool useColor, LogSink sink,
                  std::chrono::milliseconds period = kPeriod);
  ~AnimatedSpinner() override;
  void Stop() override;
  // Stops and waits until the drawing thread has cleared the line, so what the
  // caller prints next lands after the erase.
  void StopAndWait();

 private:
  void animate();

  std::string message_;
  bool useColor_;
  LogSink sink_;
  std::chrono::milliseconds period_;
  std::mutex mu_;  // guards stopped_ and each drawn frame
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

class PromptUILogger : public host::Logger {
 public:
  using host::Logger::Debug;
  using host::Logger::Error;
  using host::Logger::Info;
  using host::Logger::Success;
  using host::Logger::Warning;

  PromptUILogger(bool debugEnabled, bool useColor, LogSink sink = StdSink(),
                 std::chrono::milliseconds period = AnimatedSpinner::kPeriod)
      : debugEnabled_(debugEnabled), useColor_(useColor), sink_(std::move(sink)), period_(period) {}

  void Debug(std::string_view m) override;
  void Error(std::string_view m) override;
  void Info(std::string_view m) override;
  void LoadingFail(const std::shared_ptr<host::LoadingSpinner>& s, std::string_view m) override;
  std::shared_ptr<host::LoadingSpinner> LoadingStart(std::string_view m) override;
  void LoadingStop(const std::shared_ptr<host::LoadingSpinner>& s, std::string_view m) override;
  void StageComplete(std::string_view s) override;
  void StageStart(std::string_view s) override;
  void Success(std::string_view m) override;
  void ToolComplete(std::string_view t) override;
  void ToolStart(std::string_view t) override;
  void Warning(std::string_view m) override;

 private:
  void write(std::ostream& os, std::string_view text);

  bool debugEnabled_;
  bool useColor_;
  LogSink sink_;
  std::chrono::milliseconds period_;
};

// S(codes, text): the text styled with the codes, reset at its end unless it
// already ends with a reset.
std::string styled(std::string_view codes, std::string_view text);

}  // namespace velmora::install
