// The signature-tool package: finds cosign, plans its installation when it is
// missing, and runs its attestation check with the caller's arguments.
#pragma once

#include <memory>
#include <string>

#include "host/executor.h"
#include "install/image_interfaces.h"
#include "install/step.h"

namespace velmora::install {

class Cosign : public Package, public attestationVerifier {
 public:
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
  bool planned_ = false;
};

std::shared_ptr<Cosign> NewCosignPackage();

// The tool's path: the search path, then the known install locations.
Result<std::string> resolveCosignBinary();

// The tool's trust and signature cache (".sigstore" in the invoking user's
// home, else a fresh private directory); TUF_ROOT and SIGSTORE_CACHE point at it.
std::string ensureCosignCacheDir();

class step_InstallCosign : public Step {
 public:
  step_InstallCosign(std::string platform, std::shared_ptr<host::Executor> ex)
      : Platform(std::move(platform)), ex_(std::move(ex)) {}
  std::string GetDescription() const override {
    return "Install Cosign for image signature verification";
  }
  std::string GetName() const override { return "Install Cosign"; }
  Status Run(Logger& log) override;

  std::string Platform;

 private:
  std::shared_ptr<host::Executor> ex_;
};

}  // namespace velmora::install
