// Rootless Docker: the one-time host prerequisites of a per-user engine, and
// the package that installs that engine, its user service, its docker context
// and the compose plugin.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "host/probes.h"
#include "install/step.h"
#include "net/context.h"

namespace velmora::host {
class Executor;
class Logger;
}  // namespace velmora::host

namespace velmora::install {

using CommandLine = std::vector<std::string>;

struct RootlessPrereq {
  std::string ID;
  bool Present = false;
  std::vector<CommandLine> FixCmds;
  bool NeedsSudo = true;
  std::string Guidance;
};

struct RootlessAction {
  CommandLine Args;
  bool NeedsSudo = false;
  std::string Desc;
};

struct packageManager {
  std::string name;
  std::function<CommandLine(const std::string&)> installCmd;
};

// The first package manager on the search path (apt-get, dnf, yum, pacman,
// zypper), or none.
std::optional<packageManager> detectPackageManager();

// USER, else the process's account name, else empty.
std::string currentUsername(const host::HostView& host);

// XDG_RUNTIME_DIR, else /run/user/<uid>.
std::string runtimeDir(const host::HostView& host);

// The first 65536 subordinate IDs after every range in /etc/subuid and
// /etc/subgid (never below 100000), as "FIRST-LAST".
std::string freeSubIDRange(const host::HostView& host);

// The prerequisites as the host shows them.
std::vector<RootlessPrereq> DetectRootlessPrereqs(const host::HostView& host);
Result<std::vector<RootlessAction>> PlanRootlessSetup(const std::vector<RootlessPrereq>& prereqs,
                                                      bool noSudo);

// "unix://" and the runtime directory's docker.sock.
std::string RootlessSocket(const host::HostView& host);

// The last n non-blank lines of text, joined by line feeds, trimmed.
std::string lastLines(std::string_view text, size_t n);
// The output shows that the rootless daemon did not start.
bool daemonStartFailed(std::string_view output);
// On a host where SELinux enforces, the error followed by what to do about it.
Status withSELinuxRemediation(const host::HostView& host, Status st);

class RootlessDocker : public Package {
 public:
  // Whether the engine answers is asked under ctx, the command's context.
  explicit RootlessDocker(net::Context ctx) : ctx_(std::move(ctx)) {}

  std::vector<PackagePtr> GetDependencies() override { return {}; }
  std::string GetDescription() const override {
    return "Rootless Docker container runtime (userspace, no sudo for runtime operations)";
  }
  std::string GetName() const override { return "Rootless Docker"; }
  bool IsPlanned() const override { return planned_; }
  bool NeedsInstall() override;
  Result<Steps> Plan(InstallOptions& opts) override;

 private:
  net::Context ctx_;
  bool planned_ = false;
};

// A fresh rootless Docker package.
std::shared_ptr<RootlessDocker> NewRootlessDockerPackage(const net::Context& ctx);

class step_Rootless_Install : public Step {
 public:
  step_Rootless_Install(std::shared_ptr<host::Executor> ex, bool wsl, host::HostView host)
      : ex_(std::move(ex)), host_(std::move(host)), IsWSL(wsl) {}
  std::string GetDescription() const override {
    return "Install rootless Docker (userspace, no sudo for runtime operations)";
  }
  std::string GetName() const override { return "Install Rootless Docker"; }
  Status Run(Logger& log) override;

  Status satisfyPrerequisites(Logger& log);

 private:
  Status installRootlessDocker(Logger& log);
  Status enableRootlessService(Logger& log);
  Status selectRootlessContext(Logger& log);
  Status ensureComposePlugin(Logger& log);

  std::shared_ptr<host::Executor> ex_;
  host::HostView host_;

 public:
  bool IsWSL;
};

class step_Rootless_Unsupported : public Step {
 public:
  explicit step_Rootless_Unsupported(std::string platform) : Platform(std::move(platform)) {}
  std::string GetDescription() const override {
    return "Explain that rootless Docker isn't available on this platform";
  }
  std::string GetName() const override { return "Rootless Docker (unsupported platform)"; }
  Status Run(Logger& log) override;

  std::string Platform;
};

}  // namespace velmora::install
