// The lifecycle of an existing installation: the manager plans start, stop,
// uninstall and upgrade from the installation's record; the entry points load
// it for a profile and return its plan.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/environ.h"
#include "base/error.h"
#include "host/env_file.h"
#include "host/probes.h"
#include "install/step.h"
#include "net/context.h"
#include "state/install_config.h"

namespace velmora::host {
class Executor;
class Logger;
}  // namespace velmora::host

namespace velmora::install {

class Cosign;
class Docker;

class VelmoraManager : public Manager {
 public:
  Status EnsureLatest() override;
  Result<Steps> Start() override;
  Result<Steps> Stop() override;
  Result<Steps> Uninstall() override;
  Result<Steps> Upgrade(const ManageOptions& opts) override;

  state::installconfig::InstallConfig cfg;
  std::string installDir;
  std::string profileName;
  std::shared_ptr<Docker> dockerInstance;
  std::shared_ptr<Cosign> cosignInstance;
  std::shared_ptr<Logger> logger;
  bool SkipVerify = false;
  std::string Image;
  bool isContainerOS = false;
  std::shared_ptr<host::Executor> ex;
  // The host the lifecycle probes.
  host::HostView host;
  // The command's context: the planned steps, their waits and programs end
  // with it.
  net::Context ctx;

 private:
  StepPtr verifyDockerAccessStep();
  // ex, else a new executor for host and ctx.
  std::shared_ptr<host::Executor> executor();
  struct ComposeProjectValues;
};

// Opens the installation behind a profile, on the host as the caller sees it;
// what it plans ends with ctx.
Result<std::shared_ptr<VelmoraManager>> LoadConfig(const std::string& profile,
                                                   std::shared_ptr<Logger> logger,
                                                   const host::HostView& host,
                                                   const net::Context& ctx);

Result<Steps> Start(const ManageOptions& opts);
Result<Steps> Stop(const ManageOptions& opts);
Result<Steps> Uninstall(const ManageOptions& opts);
Result<Steps> Upgrade(const ManageOptions& opts);

// The checks every removal of an install directory passes first: the path
// resolves without any symbolic link on the way, and it is
// <base>/installs/local-docker/<profile>. Returns the resolved path.
Result<std::string> checkInstallDirLayout(const std::string& dir, const std::string& profile);

// The further check of the removals with elevated rights (sudo, the helper
// container): the <base> of a checked install directory is the CLI home (or
// the container-optimised host's installer directory), both resolved; the
// home is found through env.
Status checkPrivilegedRemovalBase(const std::string& dir, const base::EnvLookup& env);

// The path guard of removals with elevated rights.
Status ValidateRemovablePath(const std::string& path);

// Removes a directory through a short-lived root container with its parent
// mounted, run by ex; image may be empty (the fallback image is used then).
Status RemovePathViaContainer(host::Executor& ex, const std::string& path, const std::string& image,
                              Logger* log);

// The mount points strictly below dir in a mount table (the text of
// /proc/self/mountinfo), and in this process's own.
std::vector<std::string> mountPointsBelow(const std::string& dir, std::string_view mountinfo);
Result<std::vector<std::string>> mountPointsBelow(const std::string& dir);

inline constexpr const char* kHelperFallbackImage = "docker.io/library/alpine:latest";

class step_RemoveInstallDir : public Step {
 public:
  step_RemoveInstallDir(std::string dir, std::string image, std::string profile,
                        std::shared_ptr<host::Executor> ex, base::EnvLookup env)
      : InstallDir(std::move(dir)),
        Image(std::move(image)),
        ProfileName(std::move(profile)),
        ex_(std::move(ex)),
        env_(std::move(env)) {}
  std::string GetDescription() const override {
    return "Remove the install directory and all data";
  }
  std::string GetName() const override { return "Remove Install Directory"; }
  Status Run(Logger& log) override;

  std::string InstallDir, Image, ProfileName;

 private:
  std::shared_ptr<host::Executor> ex_;
  base::EnvLookup env_;  // where the client's home directory is found
};

// The client's home directory is found through env.
void removeEmptyScaffolding(const std::string& installDir, Logger& log, const base::EnvLookup& env);
bool tryRemoveEmptyDir(const std::string& dir, Logger& log);
bool isDefaultVelmoraHome(const std::string& dir, const base::EnvLookup& env);

class step_ReconcileEnvFile : public Step {
 public:
  step_ReconcileEnvFile(std::string dir, std::vector<host::EnvEntry> defaults,
                        std::shared_ptr<host::Executor> ex)
      : InstallDir(std::move(dir)), Defaults(std::move(defaults)), ex_(std::move(ex)) {}
  std::string GetDescription() const override {
    return "Ensure the .env has all required default entries, adding any that are missing";
  }
  std::string GetName() const override { return "Reconcile Environment File"; }
  Status Run(Logger& log) override;

  std::string InstallDir;
  std::vector<host::EnvEntry> Defaults;

 private:
  std::shared_ptr<host::Executor> ex_;
};

class step_UpdateImage : public Step {
 public:
  step_UpdateImage(std::string dir, std::string image, std::shared_ptr<host::Executor> ex)
      : InstallDir(std::move(dir)), NewImage(std::move(image)), ex_(std::move(ex)) {}
  std::string GetDescription() const override {
    return "Update the Docker image reference in .env and install config";
  }
  std::string GetName() const override { return "Update Image"; }
  Status Run(Logger& log) override;

  std::string InstallDir, NewImage;

 private:
  std::shared_ptr<host::Executor> ex_;
};

// The image lines of an environment file switched to image: every line that
// defines VELMORA_IMAGE is replaced; a file without one gains one.
Result<std::string> switchEnvImage(std::string_view content, const std::string& image);

}  // namespace velmora::install
