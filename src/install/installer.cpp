/*
 * Turns packages into one flat list of steps and runs it in order. Installer::run plans all roots
 * before the first step starts, so a planning error leaves nothing half done by the steps. Both
 * run and the ExecuteSteps overload that makes its own logger end in the same loop, which hands
 * each step to runStep.
 */
#include "install/installer.h"

#include <string_view>

#include <fmt/format.h>

#include "base/interrupt.h"
#include "host/logger.h"
#include "net/context.h"

namespace velmora::install {

std::shared_ptr<Logger> newLogger(bool useCheckmark, bool debug, LogSink sink) {
  // Read before the sink is moved, since the arguments of one call are initialized in no fixed
  // order.
  const bool color = sink.color;
  if (useCheckmark) return std::make_shared<CheckmarkLogger>(debug, color, std::move(sink));
  return std::make_shared<PromptUILogger>(debug, color, std::move(sink));
}

std::shared_ptr<Logger> newLogger(const ManageOptions& opts, LogSink sink) {
  return newLogger(opts.UseCheckmarkLogger, opts.Debug, std::move(sink));
}

Result<Steps> Installer::expand(const PackagePtr& pkg) {
  Steps steps;
  // A package shared by two others adds its steps once, provided IsPlanned reports true after its
  // Plan.
  if (!pkg->NeedsInstall() || pkg->IsPlanned()) return steps;
  for (const PackagePtr& dep : pkg->GetDependencies()) {
    auto sub = expand(dep);
    if (!sub) return std::unexpected(sub.error());
    steps.insert(steps.end(), sub->begin(), sub->end());
  }
  auto own = pkg->Plan(*iopt_);
  if (!own) return std::unexpected(own.error());
  steps.insert(steps.end(), own->begin(), own->end());
  return steps;
}

Status runStep(Logger& log, Step& step) {
  log.StageStart(step.GetName());
  log.Info(std::string_view(step.GetDescription()));
  // A failure returns from here, so the stage is never reported complete.
  VELMORA_TRY(step.Run(log));
  log.StageComplete(step.GetName());
  return Ok();
}

Status Installer::run() {
  Logger& log = *logger_;
  log.StageStart("Planning installation steps");
  auto spinner = log.LoadingStart("Planning");
  Steps plan;
  for (const PackagePtr& root : packagesToInstall_) {
    auto steps = expand(root);
    if (!steps) {
      log.LoadingFail(spinner, "Planning");
      return std::unexpected(steps.error());
    }
    plan.insert(plan.end(), steps->begin(), steps->end());
  }
  log.LoadingStop(spinner, "Steps planned:");
  // Numbering starts at 0: a plan of two steps prints 0 and 1.
  for (size_t i = 0; i < plan.size(); ++i) log.Info("{}: {}", i, plan[i]->GetName());
  log.StageComplete("Done planning installation steps");
  return ExecuteSteps(plan, iopt_->Ctx, log);
}

Status ExecuteSteps(const Steps& steps, const net::Context& ctx, Logger& log) {
  for (const StepPtr& s : steps) {
    // The command's end (a signal) ends the plan: the step it broke off has
    // failed, and no later one starts.
    if (ctx.Done()) return Fail(base::InterruptedError(s->GetName()));
    VELMORA_TRY(runStep(log, *s));
  }
  // The context is not looked at after the last step, whose own status decides; an empty plan
  // succeeds even when the context is done.
  return Ok();
}

Status ExecuteSteps(const Steps& steps, const ManageOptions& opts, LogSink sink) {
  auto log = newLogger(opts, std::move(sink));
  return ExecuteSteps(steps, opts.Ctx, *log);
}

}  // namespace velmora::install
