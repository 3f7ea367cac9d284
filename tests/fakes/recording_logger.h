// A Logger that records every call as one line ("debug: Running: ...",
// "warning: ...", "loading-start: ..."), safe to call from several threads.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/logger.h"

namespace velmora::fakes {

// Turns each logger call into a "kind: text" string in one shared list, so a test can check what
// was reported and in which order. The overrides all go through Add, which appends under a mutex,
// and the readers return copies made under that same mutex. The using declarations keep base-class
// overloads of those names visible beside the overrides.
class RecordingLogger : public host::Logger {
 public:
  using host::Logger::Debug;
  using host::Logger::Error;
  using host::Logger::Info;
  using host::Logger::Success;
  using host::Logger::Warning;

  void Debug(std::string_view m) override { Add("debug", m); }
  void Error(std::string_view m) override { Add("error", m); }
  void Info(std::string_view m) override { Add("info", m); }
  void LoadingFail(const std::shared_ptr<host::LoadingSpinner>&, std::string_view m) override {
    Add("loading-fail", m);
  }
  std::shared_ptr<host::LoadingSpinner> LoadingStart(std::string_view m) override {
    Add("loading-start", m);
    // Callers get a real object to call Stop on, but that records nothing; only calls on the
    // logger itself add lines.
    return std::make_shared<Spinner>();
  }
  void LoadingStop(const std::shared_ptr<host::LoadingSpinner>&, std::string_view m) override {
    Add("loading-stop", m);
  }
  void StageComplete(std::string_view s) override { Add("stage-complete", s); }
  void StageStart(std::string_view s) override { Add("stage-start", s); }
  void Success(std::string_view m) override { Add("success", m); }
  void ToolComplete(std::string_view t) override { Add("tool-complete", t); }
  void ToolStart(std::string_view t) override { Add("tool-start", t); }
  void Warning(std::string_view m) override { Add("warning", m); }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The recorded lines of one kind, without their "kind: " prefix.
  std::vector<std::string> Of(std::string_view kind) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    // The separator is part of the match, so "loading" finds no "loading-start" line, and
    // "warning: low" comes back as "low".
    std::string prefix = std::string(kind) + ": ";
    for (const std::string& l : lines_) {
      if (l.starts_with(prefix)) out.push_back(l.substr(prefix.size()));
    }
    return out;
  }

 private:
  struct Spinner : host::LoadingSpinner {
    void Stop() override {}
  };
  void Add(std::string_view kind, std::string_view text) {
    // Lines from several threads are ordered by who gets the lock first; a text with line breaks
    // stays one entry.
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(kind) + ": " + std::string(text));
  }

  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace velmora::fakes
