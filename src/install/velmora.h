// The server package: plans the steps that put the Velmora server on this
// machine, and Install, the entry point of `system install`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/environ.h"
#include "base/error.h"
#include "install/cosign.h"
#include "install/docker.h"
#include "install/loggers/loggers.h"
#include "install/step.h"

namespace velmora::net {
class Context;
}  // namespace velmora::net

namespace velmora::host {
struct HostView;
}  // namespace velmora::host

namespace velmora::install {

inline constexpr int64_t RESTPort = 8080;
inline constexpr int64_t GRPCPort = 9090;

class Velmora : public Package {
 public:
  Velmora(std::shared_ptr<Docker> docker, std::shared_ptr<Cosign> cosign)
      : dockerInstance(docker), cosignInstance(cosign), runtimeInstaller(docker) {}

  std::vector<PackagePtr> GetDependencies() override { return {runtimeInstaller, cosignInstance}; }
  std::string GetDescription() const override { return "Velmora memory management platform"; }
  std::string GetName() const override { return "Velmora"; }
  bool IsPlanned() const override { return planned; }
  bool NeedsInstall() override { return !*installed; }
  Result<Steps> Plan(InstallOptions& opts) override;

  void SetRuntimeInstaller(PackagePtr p) { runtimeInstaller = std::move(p); }

  std::shared_ptr<Docker> dockerInstance;
  std::shared_ptr<Cosign> cosignInstance;
  PackagePtr runtimeInstaller;
  bool planned = false;
  BoolCell installed = NewBoolCell(false);
};

// A fresh server package (nothing planned yet) over fresh Docker and cosign
// packages (cosign on host) whose programs end with ctx; its runtime is
// installed by the rootless Docker package when rootless is set, else by its
// Docker package.
std::shared_ptr<Velmora> NewVelmoraPackage(const host::HostView& host, const net::Context& ctx,
                                           bool rootless = false);

Status resolvePaths(InstallOptions& opts);

// The refusal of a profile name that is taken.
Error ProfileTakenError(const std::string& name);

// Fails with ProfileTakenError when the store (found through env) holds a
// profile of that name or installDir already holds an install record.
Status CheckProfileIsFree(const std::string& name, const std::string& installDir,
                          const base::EnvLookup& env);

// Plans and runs a whole installation under the profile's lifecycle lock;
// once the lock is held, the profile must still be free, or nothing runs.
Status Install(InstallOptions& opts, LogSink sink = StdSink());

}  // namespace velmora::install
