// The steps that put a Docker engine within reach: the engine itself on
// Linux, Docker Desktop on macOS, and the command line and socket of Docker
// Desktop for Windows inside WSL.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "host/probes.h"
#include "install/step.h"
#include "net/context.h"

namespace velmora::host {
class Executor;
class Logger;
}  // namespace velmora::host

namespace velmora::install {

// Installs the engine with Docker's convenience script, starts the daemon and
// adds the invoking user to the group docker.
class step_Linux_Install : public Step {
 public:
  explicit step_Linux_Install(std::shared_ptr<host::Executor> ex) : ex_(std::move(ex)) {}
  std::string GetDescription() const override {
    return "Install Docker using the official installation script";
  }
  std::string GetName() const override { return "Install Docker on Linux"; }
  Status Run(Logger& log) override;

 private:
  std::shared_ptr<host::Executor> ex_;
};

// The user's group names (as id -nG prints them) include docker; a failing
// lookup counts as no membership.
bool userInDockerGroup(Logger* log, host::Executor& ex, const std::string& user);

// How the macOS step waits: the pause it makes, replaceable in tests.
using SleepFunc = std::function<void(std::chrono::seconds)>;

inline constexpr const char* kDockerDesktopApp = "/Applications/Docker.app";
inline constexpr std::chrono::seconds kDesktopPollInterval{15};
inline constexpr std::chrono::seconds kDesktopWaitLimit{600};

// The settings Docker Desktop gets after a Homebrew install.
std::string dockerDesktopSettingsJSON();

// Makes sure Docker Desktop is installed and running. Its programs and its
// waits end with ctx, the command's context; unset, sleep pauses on ctx.
class step_OSX_Install : public Step {
 public:
  step_OSX_Install(host::HostView host, net::Context ctx, SleepFunc sleep = {})
      : host_(std::move(host)), ctx_(std::move(ctx)), sleep_(std::move(sleep)) {}
  std::string GetDescription() const override {
    return "Install and start Docker Desktop on macOS";
  }
  std::string GetName() const override { return "Install Docker on macOS"; }
  Status Run(Logger& log) override;

 private:
  Status startAndWait(Logger& log, const std::string& success, const std::string& timeoutFormat,
                      const std::string& failure);
  Status runInstalled(Logger& log);
  Status runNotInstalled(Logger& log);
  // Pauses for d; false when the context has ended by then.
  bool pause(std::chrono::seconds d);

  host::HostView host_;
  net::Context ctx_;
  SleepFunc sleep_;
};

// Inside WSL: the docker command line from Docker's apt repository, the
// engine's socket and the docker group.
class step_WSL_Install : public Step {
 public:
  step_WSL_Install(std::shared_ptr<host::Executor> ex, host::HostView host)
      : ex_(std::move(ex)), host_(std::move(host)) {}
  std::string GetDescription() const override {
    return "Install Docker CLI and configure Docker Desktop socket for WSL";
  }
  std::string GetName() const override { return "Install Docker on WSL"; }
  Status Run(Logger& log) override;

 private:
  Status installCLI(Logger& log);
  void linkSharedSocket(Logger& log);
  void ensureGroupMembership(Logger& log);

  std::shared_ptr<host::Executor> ex_;
  host::HostView host_;
};

inline constexpr const char* kDefaultDockerSocket = "/var/run/docker.sock";
inline constexpr const char* kWSLSharedDockerSocket = "/mnt/wsl/shared-docker/docker.sock";

// The 25 lines of advice on setting up Docker Desktop for Windows.
void AdviseDockerDesktopSetup(Logger& log);

}  // namespace velmora::install
