// The signature-tool package: finds cosign, plans its installation when it is
// missing, and runs its attestation check with the caller's arguments.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "host/probes.h"
#include "install/image_interfaces.h"
#include "install/step.h"
#include "net/context.h"

namespace velmora::host {
class Executor;
class Logger;
}  // namespace velmora::host

namespace velmora::install {

class Cosign : public Package, public attestationVerifier {
 public:
  // The tool is looked for, installed and run on host as its variables give
  // it; its checks end with ctx, the command's context.
  Cosign(host::HostView host, net::Context ctx) : host_(std::move(host)), ctx_(std::move(ctx)) {}

  std::vector<PackagePtr> GetDependencies() override { return {}; }
  std::string GetDescription() const override { return "Cosign image signature verification tool"; }
  std::string GetName() const override { return "Cosign"; }
  bool IsPlanned() const override { return planned_; }
  bool NeedsInstall() override;
  Result<Steps> Plan(InstallOptions& opts) override;

  Result<std::string> VerifyAttestation(const std::string& image, const std::string& type,
                                        const std::string& identityRegexp,
                                        const std::string& issuer, const std::string& repository,
                                        const std::string& workflow, const std::string& timeout,
                                        Logger* log) override;

 private:
  host::HostView host_;
  net::Context ctx_;
  bool planned_ = false;
};

std::shared_ptr<Cosign> NewCosignPackage(host::HostView host, const net::Context& ctx);

// The tool's path: the search path (PATH as host gives it), then the known
// install locations.
Result<std::string> resolveCosignBinary(const host::HostView& host);

// The tool's trust and signature cache (".sigstore" in the invoking user's
// home, else in HOME as host gives it, else a fresh private directory);
// TUF_ROOT and SIGSTORE_CACHE point at it.
std::string ensureCosignCacheDir(const host::HostView& host);

class step_InstallCosign : public Step {
 public:
  step_InstallCosign(std::string platform, std::shared_ptr<host::Executor> ex, host::HostView host)
      : Platform(std::move(platform)), ex_(std::move(ex)), host_(std::move(host)) {}
  std::string GetDescription() const override {
    return "Install Cosign for image signature verification";
  }
  std::string GetName() const override { return "Install Cosign"; }
  Status Run(Logger& log) override;

  std::string Platform;

 private:
  std::shared_ptr<host::Executor> ex_;
  host::HostView host_;
};

}  // namespace velmora::install
