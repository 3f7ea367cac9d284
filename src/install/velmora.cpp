/*
 * Builds the server package, plans its installation as an ordered list of steps, and runs the
 * whole under a lock. Install checks the directories, sets the executor in the options and hands
 * the package to an installer, which works on the same options object. Plan validates and
 * normalizes those options, then creates the steps without running them. Steps share port cells
 * and the installed cell, so values stored while they run reach the steps behind them and the
 * package itself. The order of the list matters, since later steps use the files, containers and
 * ports of earlier ones.
 */
#include "install/velmora.h"

#include <filesystem>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/environ.h"
#include "base/text.h"
#include "host/executor.h"
#include "host/probes.h"
#include "initialization/initialization.h"
#include "install/cos.h"
#include "install/cosign.h"
#include "install/docker.h"
#include "install/installer.h"
#include "install/lock.h"
#include "install/manager.h"
#include "install/rootless.h"
#include "install/settings.h"
#include "install/steps.h"
#include "net/connection.h"
#include "state/files.h"
#include "state/install_config.h"
#include "state/paths.h"
#include "state/profile.h"

namespace velmora::install {

std::shared_ptr<Velmora> NewVelmoraPackage(const host::HostView& host, const net::Context& ctx,
                                           bool rootless) {
  // The Docker runtime installer is the package every docker command of the
  // installation runs through, so that its access check holds for them all.
  auto pkg = std::make_shared<Velmora>(NewDockerPackage(ctx), NewCosignPackage(host, ctx));
  // Swaps just the dependency that installs the runtime. The package keeps its Docker instance,
  // which Plan goes on handing to the steps that run docker commands.
  if (rootless) pkg->SetRuntimeInstaller(NewRootlessDockerPackage(ctx));
  return pkg;
}

// Rewrites the paths in opts in place, so that the steps no longer depend on the working
// directory. Optional paths stay empty when unset, because an empty value means "not given" to the
// code behind. VelmoraDir must be set before the call; Plan checks that first.
Status resolvePaths(InstallOptions& opts) {
  auto abs = [](std::string& p, const char* what) -> Status {
    std::error_code ec;
    auto a = std::filesystem::absolute(p, ec);
    if (ec) return WrapErr(std::string("failed to resolve ") + what, Error(ec.message()));
    // Works on the text alone and resolves no symbolic links. "/opt/a/../velmora/" becomes
    // "/opt/velmora/" and then loses its trailing slash, while "/" itself is kept by the size
    // test.
    p = a.lexically_normal().string();
    while (p.size() > 1 && p.ends_with('/')) p.pop_back();
    return Ok();
  };
  VELMORA_TRY(abs(opts.VelmoraDir, "installation directory"));
  if (!opts.InstallDir.empty()) VELMORA_TRY(abs(opts.InstallDir, "install directory"));
  if (!opts.TLSCertFile.empty()) VELMORA_TRY(abs(opts.TLSCertFile, "TLS certificate path"));
  if (!opts.TLSKeyFile.empty()) VELMORA_TRY(abs(opts.TLSKeyFile, "TLS key path"));
  return Ok();
}

namespace {

// No other user may be able to change the install directory; root acting
// for a sudo caller installs only into directories the caller owns or that
// are made for the caller. The client's home is checked as the home it is.
Status checkInstallDirs(const InstallOptions& o) {
  VELMORA_TRY(state::CheckInstallDir(o.InstallDir));
  // The check of VelmoraDir is skipped only if the home could be resolved and the directory is the
  // default one. If the home cannot be resolved, the directory is checked like any other.
  if (auto home = state::ResolveVelmoraHomeDir(o.Host.env);
      !home || !isDefaultVelmoraHome(o.VelmoraDir, o.Host.env)) {
    VELMORA_TRY(state::CheckInstallDir(o.VelmoraDir));
  }
  return Ok();
}

}  // namespace

// The checks come first and return before planned is set, so a refused plan leaves the package
// unplanned. Changes to o are seen by the caller, as the paths are normalized in place.
Result<Steps> Velmora::Plan(InstallOptions& o) {
  if (o.IsContainerOS) {
    if (!o.UseRemoteDB) {
      return Fail(
          "Container-Optimized OS requires a remote database (--remote-db); local PostgreSQL "
          "containers are not supported due to COS security policies");
    }
    if (o.DBURL.empty()) {
      return Fail("Container-Optimized OS requires --db-url for remote database connection");
    }
  }
  if (o.VelmoraDir.empty()) return Fail("VelmoraDir is required");
  if (o.InstallDir.empty()) return Fail("InstallDir is required");
  if (o.ProfileName.empty()) return Fail("ProfileName is required");
  VELMORA_TRY(checkInstallDirs(o));
  if (auto st = resolvePaths(o); !st) return WrapErr("failed to resolve paths", st.error());
  planned = true;
  auto ex = host::ExecutorOrDefault(o.Executor, o.NoSudo, o.Host.env, o.Ctx);
  std::string image = o.VelmoraImage.empty() ? kDefaultVelmoraImage : o.VelmoraImage;
  // A port of 0 selects the default, 8080 or 9090. The port search gets both the wanted numbers
  // and the cells; later steps get the cells rather than numbers, so they read the port at the
  // time they run, not the one known while planning.
  IntCell rest = NewIntCell(o.RESTPort != 0 ? o.RESTPort : RESTPort);
  IntCell grpc = NewIntCell(o.GRPCPort != 0 ? o.GRPCPort : GRPCPort);

  const bool cos = o.IsContainerOS;
  Steps steps;
  if (cos) steps.push_back(NewCOSDockerSetup(o.Ctx));
  steps.push_back(std::make_shared<step_FindPorts>(*rest, *grpc, rest, grpc));
  steps.push_back(
      std::make_shared<step_SetupVelmoraDirs>(o.VelmoraDir, o.InstallDir, o.UseRemoteDB, ex));
  // Both variables must be set, or no login is planned. The login stands before the image step so
  // that the registry credentials are in place when the image is fetched.
  if (std::string u = o.Host.Getenv("GHCR_USER"), p = o.Host.Getenv("GHCR_PASSWORD");
      !u.empty() && !p.empty()) {
    steps.push_back(std::make_shared<step_DockerLogin>(kImageRegistry, u, p, dockerInstance));
  }
  // Container-Optimized OS has its own steps for the image, for compose and for the shell setup;
  // the steps between them are shared by both kinds of host.
  if (cos) {
    steps.push_back(std::make_shared<step_COSPullImage>(image, cosignInstance, o.SkipVerify,
                                                        DefaultProvenanceSettings(), o.Ctx));
  } else {
    steps.push_back(std::make_shared<step_VerifyImage>(image, dockerInstance, cosignInstance,
                                                       o.SkipVerify, DefaultProvenanceSettings()));
  }
  // The compose files and the env file have to be written before the compose step, which works on
  // the project in InstallDir.
  steps.push_back(std::make_shared<step_GetComposeFiles>(
      o.InstallDir, o.Platform, determineTLSMode(o.TLSDisabled, o.TLSCertFile, o.TLSKeyFile),
      o.TLSCertFile, o.TLSKeyFile, o.ProfileName, rest, grpc, ex));
  steps.push_back(std::make_shared<step_CreateEnvFile>(
      CreateEnvFileOptions{
          .VelmoraDir = o.InstallDir,
          .UseRemoteDB = o.UseRemoteDB,
          .DBURL = o.DBURL,
          .DBUser = o.DBUser,
          .DBPassword = o.DBPassword,
          .VelmoraImage = image,
          .PgvectorImage = o.PgvectorImage,
          .TLSDisabled = o.TLSDisabled,
          .TLSCertFile = o.TLSCertFile,
          .TLSKeyFile = o.TLSKeyFile,
          .TLSSelfSignedHostnames = "localhost,127.0.0.1,::1",
      },
      ex));
  if (cos) {
    steps.push_back(std::make_shared<step_COSComposeUp>(o.InstallDir, kComposeBaseFile,
                                                        kComposeEnvFile, o.ProfileName, o.Ctx));
  } else {
    steps.push_back(std::make_shared<step_ComposeUp>(
        ComposeProject{o.InstallDir, o.UseRemoteDB, o.Platform, o.ProfileName}, dockerInstance));
  }
  steps.push_back(std::make_shared<step_WriteInstallConfig>(
      o.InstallDir, o.ProfileName, image, o.UseRemoteDB, o.Platform,
      determineTLSModeString(o.TLSDisabled, o.TLSCertFile, o.TLSKeyFile), rest, grpc));
  steps.push_back(std::make_shared<step_CreateProfile>(o.ProfileName, grpc, o.TLSDisabled,
                                                       o.InstallDir, ex, o.Host.env));
  // Waits up to 90 seconds for the server, ahead of the initialization step, which needs a server
  // that answers.
  steps.push_back(
      std::make_shared<step_WaitForReady>(rest, o.TLSDisabled, std::chrono::seconds(90), o.Ctx));
  initialization::Dialer dial = o.Dial;
  if (!dial) {
    // The environment lookup is captured by value because the step keeps the dialer after Plan has
    // returned.
    dial = [env = o.Host.env](std::string_view address, std::chrono::nanoseconds timeout) {
      return net::ConnectWithFallback(address, timeout, {.lookupEnv = env});
    };
  }
  steps.push_back(std::make_shared<step_InitializeSystem>(o.ProfileName, grpc, o.TLSDisabled, ex,
                                                          o.Ctx, dial, o.Host.env));
  if (cos) steps.push_back(std::make_shared<step_COSShellSetup>(o.InstallDir, o.Host));
  // Receives the same cell that NeedsInstall reads. Planning leaves it false, so a planned package
  // still counts as not installed.
  steps.push_back(std::make_shared<step_MarkInstallComplete>(
      installed, o.TLSDisabled, rest, o.ProfileName, dockerInstance, o.Host.env));
  return steps;
}

Error ProfileTakenError(const std::string& name) {
  return Error(fmt::format(
      "profile {} already exists; choose a different --profile-name or delete the existing "
      "profile",
      base::Quote(name)));
}

Status CheckProfileIsFree(const std::string& name, const std::string& installDir,
                          const base::EnvLookup& env) {
  // A store that cannot be opened or read returns its own error and is not reported as a taken
  // name.
  auto cfg = state::GetConfig({.lookupEnv = env});
  if (!cfg) return std::unexpected(cfg.error());
  auto exists = state::ProfileExists(**cfg, name);
  if (!exists) return std::unexpected(exists.error());
  std::error_code ec;
  // Looks at the directory entry itself without following links, so a dangling symbolic link under
  // the record's name also counts as taken.
  if (*exists || std::filesystem::exists(std::filesystem::symlink_status(
                     installDir + "/" + state::installconfig::kFileName, ec))) {
    return Fail(ProfileTakenError(name));
  }
  return Ok();
}

Status Install(InstallOptions& opts, LogSink sink) {
  // Before any package looks at the host.
  if (!opts.InstallDir.empty()) VELMORA_TRY(checkInstallDirs(opts));
  auto logger = newLogger(opts.UseCheckmarkLogger, opts.Debug, std::move(sink));
  // Replaces any executor the caller had set. Plan picks it up from opts, so the steps run their
  // commands through this one.
  opts.Executor = host::NewExecutor(opts.NoSudo, opts.Host.env, opts.Ctx);
  Installer installer({NewVelmoraPackage(opts.Host, opts.Ctx, opts.Rootless)}, logger, &opts);
  return WithInstallLock(opts.ProfileName, opts.Host.env, [&]() -> Status {
    // Installs of one profile started together all found it free before the
    // lock; only the first to hold the lock installs.
    VELMORA_TRY(CheckProfileIsFree(opts.ProfileName, opts.InstallDir, opts.Host.env));
    return installer.run();
  });
}

}  // namespace velmora::install
