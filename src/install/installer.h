// The step runner: expands packages (dependencies first, each once) into a
// plan, prints it numbered, and runs its steps one after another; the first
// failing step stops the run and nothing is undone.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "base/error.h"
#include "install/loggers/loggers.h"
#include "install/step.h"

namespace velmora::net {
class Context;
}  // namespace velmora::net

namespace velmora::host {
class Logger;
}  // namespace velmora::host

namespace velmora::install {

class Installer {
 public:
  Installer(std::vector<PackagePtr> roots, std::shared_ptr<Logger> logger, InstallOptions* iopt)
      : packagesToInstall_(std::move(roots)), logger_(std::move(logger)), iopt_(iopt) {}

  // Plans every root and runs the plan; the plan ends with the options'
  // context.
  Status run();
  Result<Steps> expand(const PackagePtr& pkg);

 private:
  std::vector<PackagePtr> packagesToInstall_;
  std::shared_ptr<Logger> logger_;
  InstallOptions* iopt_;
};

// A CheckmarkLogger or a PromptUILogger by the switches, colour as the
// terminal allows.
std::shared_ptr<Logger> newLogger(bool useCheckmark, bool debug, LogSink sink = StdSink());
std::shared_ptr<Logger> newLogger(const ManageOptions& opts, LogSink sink = StdSink());

// Runs one step: stage start, description, Run, stage complete.
Status runStep(Logger& log, Step& step);

// Runs a lifecycle plan without a planning stage; once ctx (the options'
// context) is done, no further step starts.
Status ExecuteSteps(const Steps& steps, const ManageOptions& opts, LogSink sink = StdSink());
Status ExecuteSteps(const Steps& steps, const net::Context& ctx, Logger& log);

}  // namespace velmora::install
