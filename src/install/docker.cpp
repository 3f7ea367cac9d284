/*
 * Plans the installation of Docker, finds out how this process can reach the daemon, and runs
 * docker and Compose commands that way. The access step tries docker as the user, then through
 * sudo, and hands the outcome to the Docker object with setAccess. run, runSplitOutput and
 * runWithStdin choose the route by the shared viaSudo_ flag, and the login, pull, digest and
 * Compose methods go through them. Where sudo is needed, the access step therefore has to run
 * before those methods.
 */
#include "install/docker.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "host/executor.h"
#include "host/logger.h"
#include "host/runner.h"
#include "install/runtimes.h"

namespace velmora::install {

namespace {
// For " a\n" both searches stop at index 1, so one character is kept. Text made of nothing but
// blanks gives "", which the npos test catches before any arithmetic on it.
std::string trimmed(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}
}  // namespace

std::shared_ptr<Docker> NewDockerPackage(const net::Context& ctx) {
  return std::make_shared<Docker>(ctx);
}

// "docker info" needs an answer from the daemon, so an installed client whose daemon is stopped or
// out of reach also counts as needing installation.
bool Docker::NeedsInstall() { return !host::RunCommandQuiet(ctx_, nullptr, "docker", {"info"}); }

Result<Steps> Docker::Plan(InstallOptions& opts) {
  planned_ = true;
  if (opts.SkipDockerInstall) return Steps{};
  auto ex = host::ExecutorOrDefault(opts.Executor, opts.NoSudo, opts.Host.env, opts.Ctx);
  // Tested before the platform prefix, so a WSL host takes this branch whatever its platform
  // string says. In both Linux branches the access check follows the install step, as it needs a
  // client to call.
  if (opts.IsWSL) {
    return Steps{std::make_shared<step_WSL_Install>(ex, opts.Host),
                 NewVerifyAccessStep(ex, true, opts.Host)};
  }
  if (opts.Platform.starts_with("linux")) {
    return Steps{std::make_shared<step_Linux_Install>(ex),
                 NewVerifyAccessStep(ex, false, opts.Host)};
  }
  // Docker Desktop runs as the user: no access check follows.
  if (opts.Platform.starts_with("darwin"))
    return Steps{std::make_shared<step_OSX_Install>(opts.Host, opts.Ctx)};
  return Failf("unsupported platform: {}", opts.Platform);
}

// The step gets a plain pointer to this object and calls setAccess on it when run, so the package
// has to outlive the steps it planned.
StepPtr Docker::NewVerifyAccessStep(std::shared_ptr<host::Executor> ex, bool wsl,
                                    host::HostView host) {
  return std::make_shared<step_VerifyAccess>(this, std::move(ex), wsl, std::move(host));
}

host::Executor& Docker::executor() {
  // Not yet given one: an executor that sees no variables (no sudo caller).
  if (!ex_) ex_ = host::NewExecutor(false, {}, ctx_);
  return *ex_;
}

// The sudo decision is read anew at each call, so a command issued after the access step follows
// its result without the caller knowing about it.
host::CombinedOutput Docker::run(Logger* log, const std::vector<std::string>& args) {
  return viaSudo_ ? executor().RunPrivileged(log, "docker", args)
                  : executor().Run(log, "docker", args);
}
// Keeps standard output apart from standard error, for callers that parse the output: a warning
// mixed into it would break the JSON in ImageDigest.
host::SplitOutput Docker::runSplitOutput(Logger* log, const std::vector<std::string>& args) {
  return viaSudo_ ? executor().RunPrivilegedSplitOutput(log, "docker", args)
                  : executor().RunSplitOutput(log, "docker", args);
}
host::CombinedOutput Docker::runWithStdin(Logger* log, std::string_view input,
                                          const std::vector<std::string>& args) {
  return viaSudo_ ? executor().RunPrivilegedWithStdin(log, input, "docker", args)
                  : executor().RunWithStdin(log, input, "docker", args);
}

Status Docker::Login(const std::string& registry, const std::string& username,
                     const std::string& password, Logger* log) {
  // The password goes in through standard input because command arguments can be seen in the
  // process list.
  auto r = runWithStdin(log, password, {"login", registry, "-u", username, "--password-stdin"});
  if (!r.status) return WrapErr("docker login failed", r.status.error());
  return Ok();
}

Status Docker::Pull(const std::string& image, Logger* log) {
  auto r = run(log, {"pull", image});
  if (!r.status) return WrapErr("failed to pull image " + image, r.status.error());
  return Ok();
}

Result<std::string> Docker::ImageDigest(const std::string& image, Logger* log) {
  auto r = runSplitOutput(log, {"inspect", "--format={{json .RepoDigests}}", image});
  if (!r.status) return WrapErr("failed to inspect image " + image, r.status.error());
  nlohmann::json j = base::ParseJSONOrDiscarded(trimmed(r.stdout_text));
  // null passes as "no digests" and ends in the last error of this method, while a value of
  // another type is reported as a parse failure.
  if (j.is_discarded() || !(j.is_null() || j.is_array())) {
    return WrapErr("failed to parse repo digests for " + image,
                   Error("output is not a JSON array of strings"));
  }
  if (j.is_array()) {
    for (const auto& e : j) {
      if (!e.is_string()) {
        return WrapErr("failed to parse repo digests for " + image,
                       Error("output is not a JSON array of strings"));
      }
    }
    // Runs after the whole array has been checked, so a non-string entry fails the call even when
    // a usable digest stands before it. "r@sha256:ab12" is found at 1 and gives substr(9), "ab12".
    for (const auto& e : j) {
      std::string s = e.get<std::string>();
      size_t at = s.find("@sha256:");
      if (at != std::string::npos) return s.substr(at + 8);
    }
  }
  return Failf("no sha256 repo digest found for image {}", image);
}

std::vector<std::string> Docker::composeUpArgs(const std::vector<std::string>& files,
                                               const std::vector<std::string>& profiles,
                                               const std::string& envFile,
                                               const std::string& project) {
  // Compose wants its global options before the subcommand. Files {a, b}, profile db, env file e
  // and project p give "compose -p p -f a -f b --profile db --env-file e up -d". The order of
  // files matters, since a later file overrides an earlier one.
  std::vector<std::string> a{"compose"};
  if (!project.empty()) a.insert(a.end(), {"-p", project});
  for (const auto& f : files) a.insert(a.end(), {"-f", f});
  for (const auto& p : profiles) a.insert(a.end(), {"--profile", p});
  if (!envFile.empty()) a.insert(a.end(), {"--env-file", envFile});
  a.insert(a.end(), {"up", "-d"});
  return a;
}

std::vector<std::string> Docker::composeDownArgs(const std::vector<std::string>& files,
                                                 const std::vector<std::string>& profiles,
                                                 const std::string& project, bool removeVolumes) {
  // Files, profiles and project should match those of the start; a service behind a profile that
  // is not named here may be left out of the shutdown.
  std::vector<std::string> a{"compose"};
  if (!project.empty()) a.insert(a.end(), {"-p", project});
  for (const auto& f : files) a.insert(a.end(), {"-f", f});
  for (const auto& p : profiles) a.insert(a.end(), {"--profile", p});
  a.push_back("down");
  // An option of "down", so it must come after it; it also deletes the named volumes.
  if (removeVolumes) a.push_back("-v");
  return a;
}

Status Docker::ComposeUp(const std::vector<std::string>& files,
                         const std::vector<std::string>& profiles, const std::string& envFile,
                         const std::string& project, Logger* log) {
  auto r = run(log, composeUpArgs(files, profiles, envFile, project));
  if (r.status) return Ok();
  // Compose reports the real reason, such as a port in use, in its output and not in the exit
  // status, so the text is added to the message. WithCause keeps the original error attached.
  std::string out = trimmed(r.output);
  if (!out.empty()) {
    return Fail(Error::WithCause("compose up failed: " + r.status.error().message() + "\n" + out,
                                 r.status.error()));
  }
  return WrapErr("compose up failed", r.status.error());
}

Status Docker::ComposeDown(const std::vector<std::string>& files,
                           const std::vector<std::string>& profiles, const std::string& project,
                           bool removeVolumes, Logger* log) {
  auto r = run(log, composeDownArgs(files, profiles, project, removeVolumes));
  if (!r.status) return WrapErr("compose down failed", r.status.error());
  return Ok();
}

// An empty name counts as default, so a "context show" that succeeds but prints nothing does not
// rule out sudo.
bool dockerContextIsDefault(std::string_view name) { return name.empty() || name == "default"; }

// Decides whether a probe through sudo would address the daemon the user means. A user who
// selected another one must not be switched silently to the system daemon. The variables are read
// first because they take precedence over the stored context and cost no command.
bool usesDefaultDockerDaemon(Logger* log, host::Executor& ex, const host::HostView& host) {
  std::string dh = host.Getenv("DOCKER_HOST");
  if (!dh.empty() && dh != "unix:///var/run/docker.sock") return false;
  std::string dc = host.Getenv("DOCKER_CONTEXT");
  if (!dc.empty() && dc != "default") return false;
  auto r = ex.RunSplitOutput(log, "docker", {"context", "show"});
  // A client that cannot name its context is taken to use the default one.
  if (!r.status) return true;
  std::string name = trimmed(r.stdout_text);
  if (dockerContextIsDefault(name)) return true;
  if (log != nullptr) {
    log->Debug("docker context {} is selected; not probing the default daemon via sudo",
               base::Quote(name));
  }
  return false;
}

// The same question for root, who has a docker configuration and a selected context separate from
// the user's. Run with privileges, so it is of use only where sudo works.
bool rootTargetsDefaultDockerDaemon(Logger* log, host::Executor& ex) {
  auto r = ex.RunPrivilegedSplitOutput(log, "docker", {"context", "show"});
  if (!r.status) return true;
  std::string name = trimmed(r.stdout_text);
  if (dockerContextIsDefault(name)) return true;
  if (log != nullptr) {
    log->Debug("root's docker context {} selects a non-default daemon; not using sudo for docker",
               base::Quote(name));
  }
  return false;
}

Status step_VerifyAccess::Run(Logger& log) {
  auto spinner = log.LoadingStart("Verifying Docker is reachable...");
  // The direct way is tried first, so sudo is not used when the user can reach the daemon already.
  // Its error is kept for the final message.
  auto direct = ex_->RunQuiet(&log, "docker", {"info"});
  if (direct) {
    d_->setAccess(ex_, false);
    log.LoadingStop(spinner, "Docker daemon is reachable");
    return Ok();
  }
  // The order matters, as && stops at the first false: no sudo command runs unless escalation is
  // possible and the user's own settings point at the default daemon. Root's context is checked
  // last, since a successful "info" alone does not show which daemon answered.
  if (ex_->CanEscalate() && usesDefaultDockerDaemon(&log, *ex_, host_) &&
      ex_->RunPrivilegedQuiet(&log, "docker", {"info"}) &&
      rootTargetsDefaultDockerDaemon(&log, *ex_)) {
    d_->setAccess(ex_, true);
    log.LoadingStop(spinner, "Docker daemon is reachable (via sudo)");
    log.Warning(
        "Docker is reachable only with sudo in this session: your docker group membership takes "
        "effect at your next login. Using sudo for Docker commands until then. Log out and back "
        "in (or start a shell with `newgrp docker`) to run docker and velmora without sudo.");
    return Ok();
  }
  log.LoadingFail(spinner, "Docker is installed but not reachable");
  // On WSL the engine comes from Docker Desktop on the Windows side, so advice about groups or
  // sudo would not help there.
  if (wsl_) {
    AdviseDockerDesktopSetup(log);
    return Fail(
        "docker engine unreachable. Please ensure Docker Desktop for Windows is installed and "
        "running with WSL integration enabled");
  }
  return Fail(Error::WithCause(
      "docker installed but not reachable by the current user: " + direct.error().message() +
          "; run as root (e.g. with --no-sudo), or log out and back in so docker group membership "
          "takes effect and re-run the installer, or install a per-user daemon that needs no sudo "
          "at all with --runtime=rootless-docker",
      direct.error()));
}

}  // namespace velmora::install
