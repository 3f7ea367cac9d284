/*
 * Turns a stored profile into a list of steps that start, stop, uninstall or upgrade a
 * local-docker installation; planning runs none of them. The entry points load a manager through
 * LoadConfig, which checks the directory, reads the install record and fills in the collaborators,
 * and then ask it for a plan. Plans branch on isContainerOS: such a host gets the COS steps,
 * others get a docker access step followed by compose steps that share one dockerInstance. Upgrade
 * also needs EnsureLatest to have run and SkipVerify and Image to be set before it plans.
 */
#include "install/manager.h"

#include "base/text.h"
#include "host/executor.h"
#include "host/probes.h"
#include "host/runner.h"
#include "install/compose_reconcile.h"
#include "install/cos.h"
#include "install/cosign.h"
#include "install/docker.h"
#include "install/image_probe.h"
#include "install/installer.h"
#include "install/steps.h"
#include "state/files.h"
#include "state/paths.h"
#include "state/profile.h"

namespace velmora::install {

Result<std::shared_ptr<VelmoraManager>> LoadConfig(const std::string& profile,
                                                   std::shared_ptr<Logger> logger,
                                                   const host::HostView& host,
                                                   const net::Context& ctx) {
  auto cfg = state::GetConfig({.lookupEnv = host.env});
  if (!cfg) return WrapErr("failed to load profile config", cfg.error());
  auto p = state::FindProfile(**cfg, profile);
  if (!p) return std::unexpected(p.error());
  if (!p->LocalDocker || p->LocalDocker->Path.empty()) {
    return Failf("profile {} is not a local-docker install", base::Quote(profile));
  }
  // Every lifecycle road starts here: it goes on only in a directory no
  // other user can change, and root acting for a sudo caller only in one the
  // caller owns.
  VELMORA_TRY(state::CheckInstallDir(p->LocalDocker->Path));
  // The record in the directory, not the profile, supplies the image, ports, platform and TLS mode
  // that the plans use.
  auto rec = state::installconfig::ReadInstallConfig(p->LocalDocker->Path);
  if (!rec) {
    return WrapErr("failed to read install config for profile " + base::Quote(profile),
                   rec.error());
  }
  auto m = std::make_shared<VelmoraManager>();
  m->cfg = *rec;
  m->installDir = p->LocalDocker->Path;
  m->profileName = profile;
  m->dockerInstance = NewDockerPackage(ctx);
  m->cosignInstance = NewCosignPackage(host, ctx);
  m->logger = std::move(logger);
  m->isContainerOS = host::IsContainerOS(host.root);
  m->ex = host::NewExecutor(false, host.env, ctx);
  m->host = host;
  m->ctx = ctx;
  return m;
}

std::shared_ptr<host::Executor> VelmoraManager::executor() {
  return host::ExecutorOrDefault(ex, false, host.env, ctx);
}

// Comes first in the plans for ordinary hosts, because the check decides how docker is reached and
// the compose steps after it use the same dockerInstance.
StepPtr VelmoraManager::verifyDockerAccessStep() {
  return dockerInstance->NewVerifyAccessStep(executor(), false, host);
}

namespace {

ComposeProject projectOf(const VelmoraManager& m) {
  return ComposeProject{m.installDir, m.cfg.UseRemoteDB, m.cfg.Platform, m.profileName};
}

}  // namespace

Status VelmoraManager::EnsureLatest() {
  // Only a record with version 0 or lower is migrated; one with SchemaVersion 1 returns here
  // without opening the store.
  if (cfg.SchemaVersion > 0) return Ok();
  auto store = state::installconfig::OpenStore(installDir);
  // The migrated record is copied into cfg inside the update, so the plan made next reads the new
  // values; if Migrate fails, cfg keeps the old ones.
  return store.Update([&](state::installconfig::InstallConfig& rec) -> Status {
    VELMORA_TRY(state::installconfig::Migrate(rec));
    cfg = rec;
    return Ok();
  });
}

Result<Steps> VelmoraManager::Start() {
  if (isContainerOS) {
    return Steps{std::make_shared<step_COSComposeUp>(installDir, kComposeBaseFile, kComposeEnvFile,
                                                     profileName, ctx)};
  }
  return Steps{verifyDockerAccessStep(),
               std::make_shared<step_ComposeUp>(projectOf(*this), dockerInstance)};
}

Result<Steps> VelmoraManager::Stop() {
  if (isContainerOS) {
    return Steps{std::make_shared<step_COSComposeDown>(installDir, kComposeBaseFile, profileName,
                                                       false, ctx)};
  }
  return Steps{verifyDockerAccessStep(),
               std::make_shared<step_ComposeDown>(projectOf(*this), dockerInstance, false)};
}

Result<Steps> VelmoraManager::Uninstall() {
  // Refuse before anything runs when the recorded directory is not one the
  // installer made: nothing is stopped, deleted or removed then.
  auto checked = checkInstallDirLayout(installDir, profileName);
  if (!checked) return std::unexpected(checked.error());
  // Root's own removal for a sudo caller is privileged from the start.
  if (state::RunningAsRootForSudoCaller()) {
    // Checked while planning so that a refusal comes before the containers are stopped;
    // step_RemoveInstallDir repeats both checks when it runs.
    if (auto st = checkPrivilegedRemovalBase(*checked, host.env); !st) {
      return WrapErr("cannot remove install directory " + installDir + " with elevated privileges",
                     st.error());
    }
  }
  // The order matters: the compose project goes down first, while its files are still in the
  // install directory, which is removed last.
  Steps steps;
  if (isContainerOS) {
    steps.push_back(std::make_shared<step_COSComposeDown>(installDir, kComposeBaseFile, profileName,
                                                          true, ctx));
  } else {
    steps.push_back(verifyDockerAccessStep());
    steps.push_back(std::make_shared<step_ComposeDown>(projectOf(*this), dockerInstance, true));
  }
  steps.push_back(std::make_shared<step_DeleteProfile>(profileName, host.env));
  // The recorded image goes along because the removal may need a helper container when the user's
  // own rm is denied.
  steps.push_back(std::make_shared<step_RemoveInstallDir>(installDir, cfg.VelmoraImage, profileName,
                                                          executor(), host.env));
  return steps;
}

Result<Steps> VelmoraManager::Upgrade(const ManageOptions&) {
  std::string image = Image.empty() ? cfg.VelmoraImage : Image;
  // An empty Image means keep the recorded one, so it counts as the same. With velmora:1 recorded,
  // asking for velmora:1 does too, while velmora:2 does not and adds step_UpdateImage below.
  bool sameImage = Image.empty() || Image == cfg.VelmoraImage;
  bool tlsDisabled = cfg.TLSMode == "disabled";
  BoolCell upToDate;
  // The image step gets a fresh cell only when the image stays the same and the running server is
  // ready; otherwise upToDate keeps its default value.
  if (sameImage && host::IsVelmoraReady(cfg.RESTPort, tlsDisabled)) upToDate = NewBoolCell(false);
  auto executor = this->executor();
  Steps steps;
  if (isContainerOS) {
    steps.push_back(std::make_shared<step_COSPullImage>(
        image, cosignInstance, SkipVerify, DefaultProvenanceSettings(), ctx, upToDate));
  } else {
    steps.push_back(verifyDockerAccessStep());
    steps.push_back(std::make_shared<step_VerifyImage>(
        image, dockerInstance, cosignInstance, SkipVerify, DefaultProvenanceSettings(), upToDate));
  }
  // Placed after the pull or verification step, so the new reference is written to .env and the
  // record only once that step has had its turn.
  if (!sameImage) steps.push_back(std::make_shared<step_UpdateImage>(installDir, Image, executor));
  steps.push_back(std::make_shared<step_ReconcileComposeEnvironment>(installDir, executor));
  // A container-optimised host has no overlay files, and docker runs there
  // directly, never the way the access check decided.
  std::vector<std::string> overlays;
  if (!isContainerOS) {
    overlays = ComposeOverlayFiles(cfg.UseRemoteDB, cfg.Platform, kComposeLocalDBFile,
                                   kComposeMacOSARM64File);
  }
  steps.push_back(
      std::make_shared<step_ReconcileComposeScratch>(installDir, overlays, executor, host));
  auto docker = dockerInstance;
  // The probe is called when the step runs, after this method has returned, so it holds its own
  // docker pointer instead of reaching through the manager.
  ImageFileProbe probe = [docker](Logger& log, const std::string& img, const std::string& file) {
    return docker->ImageHasFile(&log, img, file);
  };
  if (isContainerOS) {
    probe = [ctx = ctx](Logger& log, const std::string& img, const std::string& file) {
      return ImageHasFileWith(
          [&log, &ctx](const std::vector<std::string>& args) {
            return host::RunCommandSplitOutput(ctx, &log, "docker", args);
          },
          img, file);
    };
  }
  // Given the target image rather than the recorded one, since after a switch the healthcheck has
  // to suit what the new image contains.
  steps.push_back(
      std::make_shared<step_ReconcileComposeHealthcheck>(installDir, image, probe, executor));
  steps.push_back(
      std::make_shared<step_ReconcileEnvFile>(installDir, RequiredEnvDefaults(), executor));
  if (isContainerOS) {
    steps.push_back(std::make_shared<step_COSComposeUp>(installDir, kComposeBaseFile,
                                                        kComposeEnvFile, profileName, ctx));
  } else {
    steps.push_back(std::make_shared<step_ComposeUp>(projectOf(*this), dockerInstance));
  }
  // Last, since there is nothing to wait for until compose has brought the server up. The recorded
  // port is wrapped in a cell because the step takes one, and the wait is given 90 seconds.
  steps.push_back(std::make_shared<step_WaitForReady>(NewIntCell(cfg.RESTPort), tlsDisabled,
                                                      std::chrono::seconds(90), ctx));
  return steps;
}

namespace {

Result<std::shared_ptr<VelmoraManager>> loadManager(const ManageOptions& opts) {
  auto m = LoadConfig(opts.ProfileName, newLogger(opts), opts.Host, opts.Ctx);
  if (!m) {
    return WrapErr("failed to load config for profile " + base::Quote(opts.ProfileName), m.error());
  }
  return m;
}

}  // namespace

Result<Steps> Start(const ManageOptions& opts) {
  auto m = loadManager(opts);
  if (!m) return std::unexpected(m.error());
  return (*m)->Start();
}

Result<Steps> Stop(const ManageOptions& opts) {
  auto m = loadManager(opts);
  if (!m) return std::unexpected(m.error());
  return (*m)->Stop();
}

Result<Steps> Uninstall(const ManageOptions& opts) {
  auto m = loadManager(opts);
  if (!m) return std::unexpected(m.error());
  return (*m)->Uninstall();
}

Result<Steps> Upgrade(const ManageOptions& opts) {
  auto m = loadManager(opts);
  if (!m) return std::unexpected(m.error());
  // Migration precedes planning because the plan reads the image, TLS mode, port and platform from
  // cfg. Start, Stop and Uninstall plan from the record as it was read.
  if (auto st = (*m)->EnsureLatest(); !st) return WrapErr("failed to migrate config", st.error());
  (*m)->SkipVerify = opts.SkipVerify;
  (*m)->Image = opts.Image;
  // Both fields above must be set by now: the manager's Upgrade ignores its argument and reads
  // them instead.
  return (*m)->Upgrade(opts);
}

}  // namespace velmora::install
