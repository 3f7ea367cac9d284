// The reporting seams of the installer: a Logger for its stages, steps and
// messages, and a LoadingSpinner for a step in progress. The installer's own
// loggers implement them; the process runners and the executor only take them.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace velmora::host {

// A progress indicator started by Logger::LoadingStart.
class LoadingSpinner {
 public:
  virtual ~LoadingSpinner() = default;
  virtual void Stop() = 0;
};

// Messages arrive already formatted; the templated overloads format first.
// A Logger may be called from the runners' reader threads, one call at a time.
// Anywhere a Logger* is taken it may be null: nothing is logged then.
class Logger {
 public:
  virtual ~Logger() = default;

  // Detail, shown only when the logger's debug mode is on.
  virtual void Debug(std::string_view message) = 0;
  virtual void Error(std::string_view message) = 0;
  virtual void Info(std::string_view message) = 0;
  virtual void LoadingFail(const std::shared_ptr<LoadingSpinner>& spinner,
                           std::string_view message) = 0;
  virtual std::shared_ptr<LoadingSpinner> LoadingStart(std::string_view message) = 0;
  virtual void LoadingStop(const std::shared_ptr<LoadingSpinner>& spinner,
                           std::string_view message) = 0;
  virtual void StageComplete(std::string_view stage) = 0;
  virtual void StageStart(std::string_view stage) = 0;
  virtual void Success(std::string_view message) = 0;
  virtual void ToolComplete(std::string_view tool) = 0;
  virtual void ToolStart(std::string_view tool) = 0;
  virtual void Warning(std::string_view message) = 0;

  template <typename... Args>
  requires(sizeof...(Args) > 0) void Debug(fmt::format_string<Args...> f, Args&&... args) {
    Debug(std::string_view(fmt::format(f, std::forward<Args>(args)...)));
  }
  template <typename... Args>
  requires(sizeof...(Args) > 0) void Error(fmt::format_string<Args...> f, Args&&... args) {
    Error(std::string_view(fmt::format(f, std::forward<Args>(args)...)));
  }
  template <typename... Args>
  requires(sizeof...(Args) > 0) void Info(fmt::format_string<Args...> f, Args&&... args) {
    Info(std::string_view(fmt::format(f, std::forward<Args>(args)...)));
  }
  template <typename... Args>
  requires(sizeof...(Args) > 0) void Success(fmt::format_string<Args...> f, Args&&... args) {
    Success(std::string_view(fmt::format(f, std::forward<Args>(args)...)));
  }
  template <typename... Args>
  requires(sizeof...(Args) > 0) void Warning(fmt::format_string<Args...> f, Args&&... args) {
    Warning(std::string_view(fmt::format(f, std::forward<Args>(args)...)));
  }
};

}  // namespace velmora::host
