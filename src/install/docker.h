// The Docker package: the container runtime the server runs on, and the one
// object through which every `docker` command of the process runs, directly
// or through sudo as the access check decided.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "host/probes.h"
#include "host/runner.h"
#include "install/image_interfaces.h"
#include "install/step.h"
#include "net/context.h"

namespace velmora::host {
class Executor;
class Logger;
}  // namespace velmora::host

namespace velmora::install {

class Docker : public Package, public imagePuller {
 public:
  // The docker commands run before the access check (or without one) end
  // with ctx, the command's context.
  explicit Docker(net::Context ctx) : ctx_(std::move(ctx)) {}

  std::vector<PackagePtr> GetDependencies() override { return {}; }
  std::string GetDescription() const override {
    return "Docker container runtime and Docker Compose";
  }
  std::string GetName() const override { return "Docker"; }
  bool IsPlanned() const override { return planned_; }
  bool NeedsInstall() override;
  Result<Steps> Plan(InstallOptions& opts) override;

  bool AccessViaSudo() const { return viaSudo_; }
  Status Login(const std::string& registry, const std::string& username,
               const std::string& password, Logger* log);
  Status Pull(const std::string& image, Logger* log) override;
  Result<std::string> ImageDigest(const std::string& image, Logger* log) override;
  // Whether the image, already present locally, holds the file; it is never
  // pulled or run for the purpose.
  Result<bool> ImageHasFile(Logger* log, const std::string& image, const std::string& filePath);
  Status ComposeUp(const std::vector<std::string>& files, const std::vector<std::string>& profiles,
                   const std::string& envFile, const std::string& project, Logger* log);
  Status ComposeDown(const std::vector<std::string>& files,
                     const std::vector<std::string>& profiles, const std::string& project,
                     bool removeVolumes, Logger* log);

  // The access check on host (whose DOCKER_HOST and DOCKER_CONTEXT say which
  // daemon the user's docker talks to).
  StepPtr NewVerifyAccessStep(std::shared_ptr<host::Executor> ex, bool wsl, host::HostView host);
  void setAccess(std::shared_ptr<host::Executor> ex, bool viaSudo) {
    ex_ = std::move(ex);
    viaSudo_ = viaSudo;
  }

  // The argument lists of the compose commands.
  static std::vector<std::string> composeUpArgs(const std::vector<std::string>& files,
                                                const std::vector<std::string>& profiles,
                                                const std::string& envFile,
                                                const std::string& project);
  static std::vector<std::string> composeDownArgs(const std::vector<std::string>& files,
                                                  const std::vector<std::string>& profiles,
                                                  const std::string& project, bool removeVolumes);

 private:
  host::Executor& executor();
  host::CombinedOutput run(Logger* log, const std::vector<std::string>& args);
  host::SplitOutput runSplitOutput(Logger* log, const std::vector<std::string>& args);
  host::CombinedOutput runWithStdin(Logger* log, std::string_view input,
                                    const std::vector<std::string>& args);

  net::Context ctx_;
  bool planned_ = false;
  std::shared_ptr<host::Executor> ex_;
  bool viaSudo_ = false;
};

// A fresh Docker package, its access not yet checked, its commands ending
// with ctx.
std::shared_ptr<Docker> NewDockerPackage(const net::Context& ctx);

// The Docker engine's access check.
class step_VerifyAccess : public Step {
 public:
  step_VerifyAccess(Docker* d, std::shared_ptr<host::Executor> ex, bool wsl, host::HostView host)
      : d_(d), ex_(std::move(ex)), wsl_(wsl), host_(std::move(host)) {}
  std::string GetDescription() const override {
    return "Verify the Docker daemon is reachable and determine how to reach it";
  }
  std::string GetName() const override { return "Verify Docker Access"; }
  Status Run(Logger& log) override;

 private:
  Docker* d_;
  std::shared_ptr<host::Executor> ex_;
  bool wsl_;
  host::HostView host_;
};

bool dockerContextIsDefault(std::string_view name);
// The user's docker talks to the default daemon: DOCKER_HOST and
// DOCKER_CONTEXT (as host gives them) and the selected context say so.
bool usesDefaultDockerDaemon(Logger* log, host::Executor& ex, const host::HostView& host);
bool rootTargetsDefaultDockerDaemon(Logger* log, host::Executor& ex);

}  // namespace velmora::install
