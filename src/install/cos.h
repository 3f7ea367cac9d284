// Container-optimised hosts: a working Docker daemon but no Compose plugin.
// These steps stand in for their ordinary counterparts there; they run docker
// directly, never through sudo or the Docker package, and each ends with the
// context it is given (the command's).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "host/probes.h"
#include "install/step.h"
#include "install/steps.h"
#include "net/context.h"

namespace velmora::host {
class Logger;
}  // namespace velmora::host

namespace velmora::install {

class attestationVerifier;

inline constexpr const char* kCOSComposeImage = "docker/compose:1.29.2";
inline constexpr const char* kCOSDockerAPIVersion = "1.41";
inline constexpr const char* kToolboxDir = "/var/lib/toolbox";
// The installer's own directory on such a host (the CLI home elsewhere).
inline constexpr const char* kCOSVelmoraDir = "/var/lib/toolbox/.velmora";

// The docker arguments that run compose in a throw-away container with the
// work directory mounted at its own path.
std::vector<std::string> cosComposeArgs(const std::string& workDir,
                                        const std::vector<std::string>& composeArgs);

// The mirror's copy of an image: the mirror's host, a slash, the reference.
std::string cosMirrorImage(const std::string& image);

class step_COSDockerSetup : public Step {
 public:
  explicit step_COSDockerSetup(net::Context ctx) : Ctx(std::move(ctx)) {}
  std::string GetDescription() const override {
    return "Verify Docker is functional on Container-Optimized OS and pull containerized Compose "
           "image";
  }
  std::string GetName() const override { return "Verify Docker (COS)"; }
  Status Run(Logger& log) override;
  net::Context Ctx;
};
StepPtr NewCOSDockerSetup(const net::Context& ctx);

class step_COSPullImage : public Step {
 public:
  step_COSPullImage(std::string image, std::shared_ptr<attestationVerifier> cosign, bool skipVerify,
                    ProvenanceSettings settings, net::Context ctx, BoolCell upToDate = nullptr)
      : ImageToPull(std::move(image)),
        CosignInstance(std::move(cosign)),
        SkipVerify(skipVerify),
        Settings(std::move(settings)),
        Ctx(std::move(ctx)),
        ImageUpToDate(std::move(upToDate)) {}
  std::string GetDescription() const override {
    return "Pull Velmora Docker image with COS registry fallback and verify provenance";
  }
  std::string GetName() const override { return "Pull Image (COS)"; }
  Status Run(Logger& log) override;

  std::string ImageToPull;
  std::shared_ptr<attestationVerifier> CosignInstance;
  bool SkipVerify;
  ProvenanceSettings Settings;
  net::Context Ctx;
  BoolCell ImageUpToDate;
};

class step_COSComposeUp : public Step {
 public:
  step_COSComposeUp(std::string dir, std::string base, std::string env, std::string project,
                    net::Context ctx)
      : InstallDir(std::move(dir)),
        ComposeBaseFile(std::move(base)),
        ComposeEnvFile(std::move(env)),
        ProjectName(std::move(project)),
        Ctx(std::move(ctx)) {}
  std::string GetDescription() const override {
    return "Start Velmora services with containerized Docker Compose on COS";
  }
  std::string GetName() const override { return "Start Services (COS)"; }
  Status Run(Logger& log) override;

  std::string InstallDir, ComposeBaseFile, ComposeEnvFile, ProjectName;
  net::Context Ctx;
};

class step_COSComposeDown : public Step {
 public:
  step_COSComposeDown(std::string dir, std::string base, std::string project, bool removeVolumes,
                      net::Context ctx)
      : InstallDir(std::move(dir)),
        ComposeBaseFile(std::move(base)),
        ProjectName(std::move(project)),
        RemoveVolumes(removeVolumes),
        Ctx(std::move(ctx)) {}
  std::string GetDescription() const override {
    return "Stop and remove Velmora Docker Compose services on COS";
  }
  std::string GetName() const override { return "Stop Services (COS)"; }
  Status Run(Logger& log) override;

  std::string InstallDir, ComposeBaseFile, ProjectName;
  bool RemoveVolumes;
  net::Context Ctx;
};

class step_COSShellSetup : public Step {
 public:
  step_COSShellSetup(std::string dir, host::HostView host)
      : InstallDir(std::move(dir)), host_(std::move(host)) {}
  std::string GetDescription() const override {
    return "Configure shell helpers and PATH for Container-Optimized OS";
  }
  std::string GetName() const override { return "COS Shell Setup"; }
  Status Run(Logger& log) override;

  std::string InstallDir;

 private:
  host::HostView host_;
};

}  // namespace velmora::install
