/*
 * Installs Docker for a single user without a root daemon, on Linux and WSL. RootlessDocker::Plan
 * picks a step from the platform, and step_Rootless_Install::Run does the work in a fixed order:
 * prerequisites, install script and setup tool, user service, docker context, compose plugin.
 * Prerequisites are first detected as plain data, then PlanRootlessSetup turns them into commands
 * or one error, so detection changes nothing on the host. Files are looked up through the
 * HostView's root and settings through its environment, while commands go through the step's
 * executor. SELinux advice is added to errors that may come from a daemon failing to start.
 */
#include "install/rootless.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "base/text.h"
#include "host/executor.h"
#include "host/fs.h"
#include "host/http_client.h"
#include "host/logger.h"
#include "host/probes.h"
#include "host/runner.h"
#include "install/host_bits.h"
#include "install/settings.h"

namespace velmora::install {

namespace {

namespace fs = std::filesystem;

// The package that provides a prerequisite, per package manager.
std::string packageName(const std::string& prereq, const std::string& manager) {
  // The names in each row stand in the same order as the managers list below, and the position
  // found there indexes the row. For "uidmap" with "dnf" the position is 1, which gives
  // "shadow-utils". A new manager needs a new column in every row, or the lookup reads past the
  // end.
  static const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
      // apt-get, dnf, yum, pacman, zypper
      {"uidmap", {"uidmap", "shadow-utils", "shadow-utils", "shadow", "shadow"}},
      {"iptables-cmd", {"iptables", "iptables", "iptables", "iptables", "iptables"}},
      {"dbus-user-session", {"dbus-user-session", "dbus-daemon", "dbus-daemon", "dbus", "dbus-1"}},
  };
  static const std::vector<std::string> managers = {"apt-get", "dnf", "yum", "pacman", "zypper"};
  auto m = std::find(managers.begin(), managers.end(), manager);
  // An empty name means no known package, for an unlisted manager as for an unlisted prerequisite;
  // pkgInstall turns it into an empty command list.
  if (m == managers.end()) return "";
  for (const auto& [id, names] : table) {
    if (id == prereq) return names[static_cast<size_t>(m - managers.begin())];
  }
  return "";
}

// An empty result means there is no automatic fix. PlanRootlessSetup relies on that to report the
// prerequisite with its guidance instead of running something.
std::vector<CommandLine> pkgInstall(const std::optional<packageManager>& pm,
                                    const std::string& prereq) {
  if (!pm) return {};
  std::string pkg = packageName(prereq, pm->name);
  if (pkg.empty()) return {};
  return {pm->installCmd(pkg)};
}

// A subordinate-id file holds a line for the user.
bool subIDFileHolds(const host::HostView& host, const std::string& path, const std::string& user) {
  // An unreadable file counts as holding no line. The colon is part of the prefix so that user
  // "ann" does not match "anna:100000:65536".
  auto text = host::ReadHostFile(host.root, path);
  if (!text) return false;
  for (const std::string& line : base::Split(*text, "\n")) {
    if (base::TrimSpace(line).starts_with(user + ":")) return true;
  }
  return false;
}

// Compares the whole trimmed content, because kernel files usually end in a line feed. A file that
// cannot be read matches nothing, so a kernel without the setting is not taken as restricted.
bool hostFileIs(const host::HostView& host, std::string_view path, std::string_view want) {
  auto text = host::ReadHostFile(host.root, path);
  return text && base::TrimSpace(*text) == want;
}

// The seventh prerequisite, when unprivileged user namespaces are restricted.
std::optional<RootlessPrereq> usernsState(const host::HostView& host) {
  // The first fix command keeps the setting across reboots, the second applies it at once. The
  // redirection sits inside sh -c so that the shell started with raised rights opens the file, not
  // the caller's own shell.
  if (hostFileIs(host, "/proc/sys/kernel/apparmor_restrict_unprivileged_userns", "1")) {
    return RootlessPrereq{
        .ID = "unprivileged-userns",
        .Present = false,
        .FixCmds = {{"sh", "-c",
                     "echo 'kernel.apparmor_restrict_unprivileged_userns=0' > "
                     "/etc/sysctl.d/99-rootless-docker.conf"},
                    {"sysctl", "-w", "kernel.apparmor_restrict_unprivileged_userns=0"}},
        .NeedsSudo = true,
        .Guidance =
            "allow unprivileged user namespaces, e.g. `sudo sysctl -w "
            "kernel.apparmor_restrict_unprivileged_userns=0` (persist via /etc/sysctl.d)",
    };
  }
  // This switch has the opposite sense: 0 blocks and 1 allows. It is looked at only when the
  // AppArmor setting does not restrict, so at most one entry with this ID is returned.
  if (hostFileIs(host, "/proc/sys/kernel/unprivileged_userns_clone", "0")) {
    return RootlessPrereq{
        .ID = "unprivileged-userns",
        .Present = false,
        .FixCmds = {{"sh", "-c",
                     "echo 'kernel.unprivileged_userns_clone=1' > "
                     "/etc/sysctl.d/99-rootless-docker.conf"},
                    {"sysctl", "-w", "kernel.unprivileged_userns_clone=1"}},
        .NeedsSudo = true,
        .Guidance =
            "enable unprivileged user namespaces, e.g. `sudo sysctl -w "
            "kernel.unprivileged_userns_clone=1` (persist via /etc/sysctl.d)",
    };
  }
  // No entry at all, rather than one marked present, when neither setting restricts namespaces.
  return std::nullopt;
}

// Loads the module now and lists it for loading at boot. For "nf_tables" the second command writes
// that name to /etc/modules-load.d/nf_tables.conf. The name goes unquoted into a shell line and
// must stay a plain word.
std::vector<CommandLine> moduleFix(const std::string& module) {
  return {{"modprobe", module},
          {"sh", "-c", fmt::format("echo {0} > /etc/modules-load.d/{0}.conf", module)}};
}

}  // namespace

// Each entry pairs the program to look for with a builder for its unattended install command;
// without the flags that suppress questions, the install could stop at a prompt.
std::optional<packageManager> detectPackageManager() {
  static const std::vector<packageManager> managers = {
      {"apt-get",
       [](const std::string& p) {
         // Refreshes the package lists first, since apt-get cannot find a package on a host whose
         // lists are empty. The package name is joined into shell text, so it has to be a plain
         // name such as those from packageName.
         return CommandLine{"sh", "-c", "apt-get update && apt-get install -y " + p};
       }},
      {"dnf",
       [](const std::string& p) {
         return CommandLine{"dnf", "install", "-y", p};
       }},
      {"yum",
       [](const std::string& p) {
         return CommandLine{"yum", "install", "-y", p};
       }},
      {"pacman",
       [](const std::string& p) {
         return CommandLine{"pacman", "-S", "--noconfirm", p};
       }},
      {"zypper",
       [](const std::string& p) {
         return CommandLine{"zypper", "--non-interactive", "install", p};
       }},
  };
  // Table order is the preference: on a host with both dnf and yum, dnf is chosen.
  for (const packageManager& pm : managers) {
    if (host::CommandExists(pm.name)) return pm;
  }
  return std::nullopt;
}

// An empty USER is treated like an unset one and falls back to the account of the process.
std::string currentUsername(const host::HostView& host) {
  if (std::string user = host.Getenv("USER"); !user.empty()) return user;
  return processAccountName();
}

// Without XDG_RUNTIME_DIR the path is built from the user id, for example /run/user/1000. The host
// root is not prepended here; a caller that probes the default path has to do that.
std::string runtimeDir(const host::HostView& host) {
  if (std::string dir = host.Getenv("XDG_RUNTIME_DIR"); !dir.empty()) return dir;
  return fmt::format("/run/user/{}", processUID());
}

// Finds one range of 65536 ids that lies above the entries parsed from both files, because the
// same range is used for users and groups. With "ann:100000:65536" in subuid and
// "bob:165536:65536" in subgid, first goes from 100000 to 165536 and then to 231072, giving
// "231072-296607". Gaps between existing ranges are not reused.
std::string freeSubIDRange(const host::HostView& host) {
  uint64_t first = 100000;
  for (const char* path : {"/etc/subuid", "/etc/subgid"}) {
    auto text = host::ReadHostFile(host.root, path);
    if (!text) continue;
    for (const std::string& line : base::Split(*text, "\n")) {
      std::vector<std::string> parts = base::Split(base::TrimSpace(line), ":");
      // Blank lines, comments and other lines without exactly three fields do not influence the
      // range.
      if (parts.size() != 3) continue;
      uint64_t start = 0, count = 0;
      auto s = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), start);
      auto c = std::from_chars(parts[2].data(), parts[2].data() + parts[2].size(), count);
      // from_chars stops at the first character that is not a digit and still reports success, so
      // the end pointers are checked too; a count of "65536x" is skipped.
      if (s.ec != std::errc() || c.ec != std::errc() ||
          s.ptr != parts[1].data() + parts[1].size() ||
          c.ptr != parts[2].data() + parts[2].size()) {
        continue;
      }
      // start + count is the first id after the entry. Taking the maximum makes the order of lines
      // and files irrelevant.
      first = std::max(first, start + count);
    }
  }
  // Both ends are inclusive, the FIRST-LAST form that usermod expects, hence 65535 and not 65536.
  return fmt::format("{}-{}", first, first + 65535);
}

// Reports the state at the time of the call, met and unmet entries alike. Fix commands are filled
// in even for entries already present, as PlanRootlessSetup skips those. The order here becomes
// the order in which fixes run.
std::vector<RootlessPrereq> DetectRootlessPrereqs(const host::HostView& host) {
  auto pm = detectPackageManager();
  std::string user = currentUsername(host);
  std::string range = freeSubIDRange(host);
  std::vector<RootlessPrereq> out;

  // Both helpers are needed, one for user ids and one for group ids, so finding just one leaves
  // the prerequisite unmet.
  out.push_back({.ID = "uidmap",
                 .Present = host::CommandExists("newuidmap") && host::CommandExists("newgidmap"),
                 .FixCmds = pkgInstall(pm, "uidmap"),
                 .NeedsSudo = true,
                 .Guidance = "install the package providing setuid-root newuidmap/newgidmap "
                             "(Debian/Ubuntu: `uidmap`; Fedora/RHEL: `shadow-utils`; Arch: "
                             "`shadow`; openSUSE: `shadow`)"});
  out.push_back({.ID = "nf_tables",
                 .Present = host::HostPathExists(host.root, "/sys/module/nf_tables"),
                 .FixCmds = moduleFix("nf_tables"),
                 .NeedsSudo = true,
                 .Guidance = "load the nf_tables kernel module (needed by rootless Docker's "
                             "iptables setup), e.g. `sudo modprobe nf_tables`"});
  out.push_back({.ID = "ip_tables",
                 .Present = host::HostPathExists(host.root, "/sys/module/ip_tables"),
                 .FixCmds = moduleFix("ip_tables"),
                 .NeedsSudo = true,
                 .Guidance = "load the ip_tables kernel module (needed by rootless Docker's "
                             "iptables setup on some distros, e.g. Fedora), e.g. `sudo modprobe "
                             "ip_tables` (or set SKIP_IPTABLES=1 to bypass)"});
  out.push_back({.ID = "iptables-cmd",
                 .Present = host::CommandExists("iptables"),
                 .FixCmds = pkgInstall(pm, "iptables-cmd"),
                 .NeedsSudo = true,
                 .Guidance = "install the iptables userspace command "
                             "(Debian/Ubuntu/Fedora/RHEL/Arch/openSUSE: `iptables`), or set "
                             "SKIP_IPTABLES=1 to bypass"});
  // Without a user name there is nobody to give ids to. The command list then stays empty, which
  // makes PlanRootlessSetup report the entry rather than run usermod without a name.
  std::vector<CommandLine> subidFix;
  if (!user.empty()) {
    subidFix.push_back({"usermod", "--add-subuids", range, "--add-subgids", range, user});
  }
  // The user needs a line in both files. If either is missing, the single usermod call adds the
  // range to both.
  out.push_back({.ID = "subid-range",
                 .Present = !user.empty() && subIDFileHolds(host, "/etc/subuid", user) &&
                            subIDFileHolds(host, "/etc/subgid", user),
                 .FixCmds = std::move(subidFix),
                 .NeedsSudo = true,
                 .Guidance = fmt::format("add subordinate UID/GID ranges for {}, e.g. `sudo "
                                         "usermod --add-subuids {} --add-subgids {} {}`",
                                         base::Quote(user), range, range, user)});
  // A runtime directory given by the environment is the user's own; the
  // default one is a host path.
  std::string bus = host.Getenv("XDG_RUNTIME_DIR").empty()
                        ? host::HostPath(host.root, runtimeDir(host) + "/bus")
                        : runtimeDir(host) + "/bus";
  // Selects the overload of fs::status that does not throw; a missing bus socket then just makes
  // the check false.
  std::error_code ec;
  // Either a bus address in the environment or an existing socket is enough.
  out.push_back({.ID = "dbus-user-session",
                 .Present = !host.Getenv("DBUS_SESSION_BUS_ADDRESS").empty() ||
                            fs::exists(fs::status(bus, ec)),
                 .FixCmds = pkgInstall(pm, "dbus-user-session"),
                 .NeedsSudo = true,
                 .Guidance = "install the package providing a per-user D-Bus session (needed for "
                             "`systemctl --user`; Debian/Ubuntu: `dbus-user-session`), then log "
                             "out and back in"});
  // Added only when a kernel setting restricts user namespaces, so the length of the list varies
  // between hosts.
  if (auto userns = usernsState(host)) out.push_back(std::move(*userns));
  return out;
}

// All or nothing: the result is either the commands for every missing prerequisite or one error
// naming those that cannot be fixed. An empty list is a success and means nothing is left to do.
Result<std::vector<RootlessAction>> PlanRootlessSetup(const std::vector<RootlessPrereq>& prereqs,
                                                      bool noSudo) {
  std::vector<RootlessAction> actions;
  std::vector<std::string> unmet;
  for (const RootlessPrereq& p : prereqs) {
    if (p.Present) continue;
    // Two cases cannot be automated: no command is known, or the command needs raised rights that
    // the caller forbids. The loop goes on so that the user sees all of them in one message.
    if (p.FixCmds.empty() || (p.NeedsSudo && noSudo)) {
      unmet.push_back(fmt::format("  - {}: {}", p.ID, p.Guidance));
      continue;
    }
    for (const CommandLine& cmd : p.FixCmds) {
      // A fix with several commands becomes several actions in the same order, sharing one
      // description.
      actions.push_back({cmd, p.NeedsSudo, "Configuring rootless prerequisite: " + p.ID});
    }
  }
  // With even one unmet entry the collected actions are dropped, so the host is not half
  // configured before the user is told what is missing.
  if (unmet.empty()) return actions;
  // Under noSudo the list may mix entries lacking a command with entries lacking rights, so that
  // wording covers both.
  std::string reason = noSudo
                           ? "no supported package manager was found (or --no-sudo forbids "
                             "escalation)"
                           : "no supported package manager (apt/dnf/yum/pacman/zypper) was found "
                             "for them";
  return Failf(
      "rootless Docker needs the following one-time prerequisites, which velmora could not\n"
      "install automatically because {}.\n"
      "Set them up (as an administrator), then re-run the install:\n\n"
      "{}\n\n"
      "See Docker's rootless prerequisites for full details:\n  {}",
      reason, base::Join(unmet, "\n"), kRootlessDocsURL);
}

std::string RootlessSocket(const host::HostView& host) {
  return "unix://" + (fs::path(runtimeDir(host)) / "docker.sock").string();
}

// Blank lines are dropped before counting, so they do not use up the n lines. Output made only of
// blanks gives an empty string, which installRootlessDocker checks for.
std::string lastLines(std::string_view text, size_t n) {
  std::vector<std::string> kept;
  for (const std::string& line : base::Split(text, "\n")) {
    if (!base::TrimSpace(line).empty()) kept.push_back(line);
  }
  // The size test keeps end() - n inside the vector. With 25 lines and n = 20 the first 5 are
  // erased; with 20 or fewer nothing is.
  if (kept.size() > n) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(n));
  return std::string(base::TrimSpace(base::Join(kept, "\n")));
}

// A guess from the text of the install output: one marker anywhere is enough. The output is
// lower-cased first, so a new marker has to be written in lower case to match.
bool daemonStartFailed(std::string_view output) {
  std::string lower = base::ToLower(output);
  for (const char* marker : {"docker.service", "rootlesskit", "netns", "failed to start docker"}) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

// Passes a success through, and also an error on a host where SELinux is not enforcing, so callers
// may wrap a status without checking it first.
Status withSELinuxRemediation(const host::HostView& host, Status st) {
  if (st) return st;
  if (!hostFileIs(host, "/sys/fs/selinux/enforce", "1")) return st;
  std::string text = st.error().message() +
                     "\n\n"
                     "SELinux is enforcing on this host (Fedora/RHEL family). SELinux denies "
                     "rootlesskit's\n"
                     "network-namespace setup, which is the usual cause of a rootless daemon "
                     "that\n"
                     "won't start (`netns dir open: permission denied`). velmora does not change "
                     "your\n"
                     "SELinux configuration automatically. To proceed, either:\n"
                     "\n"
                     "  1) Keep SELinux enforcing (preferred). Make sure the container SELinux "
                     "policy\n"
                     "     is installed, then start a fresh login session and re-run:\n"
                     "       sudo dnf install -y container-selinux\n"
                     "     Inspect the exact denial to confirm the policy covers it:\n"
                     "       sudo ausearch -m avc -ts recent\n"
                     "\n"
                     "  2) Last resort \u2014 set SELinux to permissive. This reduces host "
                     "security; do it\n"
                     "     only if you understand the tradeoff:\n"
                     "       sudo setenforce 0                       # until reboot\n"
                     "       # persist across reboots: set SELINUX=permissive in "
                     "/etc/selinux/config\n"
                     "     then re-run: velmora system install --runtime=rootless-docker\n"
                     "\n"
                     "See Docker's rootless docs (Known limitations covers SELinux):\n"
                     "  " +
                     std::string(kRootlessDocsURL);
  // The earlier error remains the cause, and its message opens the new text, so the advice adds to
  // the original failure instead of hiding it.
  return Fail(Error::WithCause(std::move(text), st.error()));
}

std::shared_ptr<RootlessDocker> NewRootlessDockerPackage(const net::Context& ctx) {
  return std::make_shared<RootlessDocker>(ctx);
}

// Asks the daemon behind the "rootless" context, not just the client. Any failure of the command
// counts as not installed, including a missing context or a daemon that is stopped.
bool RootlessDocker::NeedsInstall() {
  return !host::RunCommandQuiet(ctx_, nullptr, "docker", {"--context", "rootless", "info"});
}

Result<Steps> RootlessDocker::Plan(InstallOptions& opts) {
  // Set before the early return, so it also holds when the plan comes out empty.
  planned_ = true;
  if (opts.SkipDockerInstall) return Steps{};
  auto ex = host::ExecutorOrDefault(opts.Executor, opts.NoSudo, opts.Host.env, opts.Ctx);
  // WSL is accepted whatever the platform string says. An unsupported platform still gets a plan;
  // its one step reports the error when run.
  if (opts.IsWSL || opts.Platform.starts_with("linux")) {
    return Steps{std::make_shared<step_Rootless_Install>(ex, opts.IsWSL, opts.Host)};
  }
  return Steps{std::make_shared<step_Rootless_Unsupported>(opts.Platform)};
}

Status step_Rootless_Unsupported::Run(Logger&) {
  return Failf(
      "rootless Docker (--runtime=rootless-docker) isn't supported on platform {}.\n"
      "Use --runtime=docker, or set up a Docker engine yourself and re-run with "
      "--skip-docker-install.\n\n"
      "See Docker's rootless prerequisites for background:\n  {}",
      base::Quote(Platform), kRootlessDocsURL);
}

// Detects again at run time instead of using an earlier result, so fixes made by hand since then
// are honoured and their commands are not repeated.
Status step_Rootless_Install::satisfyPrerequisites(Logger& log) {
  auto actions = PlanRootlessSetup(DetectRootlessPrereqs(host_), ex_->NoSudo());
  if (!actions) return std::unexpected(actions.error());
  if (actions->empty()) log.Debug("All rootless Docker prerequisites already satisfied");
  for (const RootlessAction& a : *actions) {
    log.Info(std::string_view(a.Desc));
    // The first element is the program and the rest are its arguments, so Args must not be empty.
    // The loop stops at the first failure; commands already run are not undone, and a later run
    // detects what remains.
    CommandLine rest(a.Args.begin() + 1, a.Args.end());
    auto r =
        a.NeedsSudo ? ex_->RunPrivileged(&log, a.Args[0], rest) : ex_->Run(&log, a.Args[0], rest);
    if (!r.status) {
      return WrapErr(fmt::format("failed to configure rootless prerequisite ({})", a.Desc),
                     r.status.error());
    }
  }
  return Ok();
}

Status step_Rootless_Install::installRootlessDocker(Logger& log) {
  auto spinner = log.LoadingStart("Installing rootless Docker (userspace)...");
  host::CombinedOutput script;
  if (host::CommandExists("curl")) {
    // Without pipefail the pipeline would report only the status of sh, which succeeds on empty
    // input, and a failed download would look like a finished install. The option is the reason
    // for calling bash here and not sh.
    script = ex_->Run(
        &log, "bash",
        {"-c", fmt::format("set -o pipefail; curl -fsSL {} | sh", kRootlessInstallScriptURL)});
  } else {
    // The wget path saves the script to a file first, so a failed download gets its own message
    // and sh never starts on it. The remover is created before the download and stays in scope
    // until the script has run.
    auto tmp = createScriptTempFile(log, spinner, "docker-rootless-install-*.sh");
    if (!tmp) return std::unexpected(tmp.error());
    TempFileRemover remover(*tmp, log);
    if (auto r = ex_->Run(&log, "wget", {"-qO", *tmp, kRootlessInstallScriptURL}); !r.status) {
      log.LoadingFail(spinner, "Failed to download rootless Docker install script");
      return WrapErr("failed to download rootless Docker install script", r.status.error());
    }
    script = ex_->Run(&log, "sh", {*tmp});
  }
  if (!script.status) {
    log.LoadingFail(spinner, "Failed to install rootless Docker");
    const Error& cause = script.status.error();
    std::string tail = lastLines(script.output, 20);
    // With no output to show, the message leaves out the output section and the advice drawn from
    // it.
    if (tail.empty()) {
      return Fail(Error::WithCause(
          fmt::format("failed to install rootless Docker: {}\n\nSee Docker's rootless "
                      "prerequisites:\n  {}",
                      cause.message(), kRootlessDocsURL),
          cause));
    }
    Status st = Fail(Error::WithCause(
        fmt::format("failed to install rootless Docker: {}\n\nrootless install script output:\n"
                    "{}\n\nThis usually means a one-time system prerequisite is missing (e.g. "
                    "cgroup v2 delegation or iptables modules) and may require a fresh login "
                    "session to take effect.\nSee Docker's rootless prerequisites:\n  {}",
                    cause.message(), tail, kRootlessDocsURL),
        cause));
    // The script can fail for reasons unrelated to SELinux, so that advice is added only if the
    // output mentions the daemon or its network setup.
    return daemonStartFailed(script.output) ? withSELinuxRemediation(host_, std::move(st)) : st;
  }
  // The per-user programs land in ~/bin; later steps of this process must find them.
  if (auto home = userHomeDir(host_); home) host::PrependToSearchPath(*home + "/bin");
  // Found through the search path, which is why ~/bin is put in front just before. If the home
  // directory cannot be resolved, the path stays as it was and the command is still tried.
  if (auto r = ex_->Run(&log, "dockerd-rootless-setuptool.sh", {"install"}); !r.status) {
    log.LoadingFail(spinner, "Failed to configure rootless Docker");
    return withSELinuxRemediation(
        host_, WrapErr("dockerd-rootless-setuptool.sh install failed", r.status.error()));
  }
  log.LoadingStop(spinner, "Rootless Docker installed");
  return Ok();
}

// A host without systemctl gets a warning and a success, so the context and the compose plugin are
// still set up while the user starts the daemon by hand.
Status step_Rootless_Install::enableRootlessService(Logger& log) {
  if (!host::CommandExists("systemctl")) {
    log.Warning("systemctl not found; start rootless dockerd manually with `dockerd-rootless.sh`");
    return Ok();
  }
  // enable makes the service start with the user's systemd instance, and --now also starts it at
  // once. systemctl --user needs the user's session bus, hence the hint about logging in again in
  // the error.
  if (auto r = ex_->Run(&log, "systemctl", {"--user", "enable", "--now", "docker"}); !r.status) {
    return WrapErr(
        "failed to enable rootless docker user service",
        Error::WithCause(r.status.error().message() +
                             "; if dbus-user-session was just installed, log out and back in (or "
                             "start a fresh login session) and re-run the install",
                         r.status.error()));
  }
  // Without lingering, systemd stops the user's services after the last logout. A refusal is only
  // a warning because the daemon works for the current session.
  if (host::CommandExists("loginctl")) {
    if (auto r = ex_->Run(&log, "loginctl", {"enable-linger"}); !r.status) {
      log.Warning(
          "Could not enable lingering; rootless Docker may stop on logout. An administrator can "
          "run: sudo loginctl enable-linger {}",
          base::ShellHintValue(currentUsername(host_)));
    } else {
      log.Info(
          "Enabled user lingering \u2014 rootless Docker survives logout and restarts on boot");
    }
  }
  return Ok();
}

Status step_Rootless_Install::selectRootlessContext(Logger& log) {
  // docker context create fails if the name is taken, so creation depends on the lookup and a
  // second install can pass. An existing "rootless" context is kept with the host it already has.
  if (!ex_->RunQuiet(&log, "docker", {"context", "inspect", "rootless"})) {
    auto r =
        ex_->Run(&log, "docker",
                 {"context", "create", "rootless", "--docker", "host=" + RootlessSocket(host_)});
    if (!r.status) return WrapErr("failed to create rootless docker context", r.status.error());
  }
  // The choice is stored in the user's docker configuration, so later docker commands use the
  // rootless daemon by default, including those run outside this process.
  if (auto r = ex_->Run(&log, "docker", {"context", "use", "rootless"}); !r.status) {
    return WrapErr("failed to select rootless docker context", r.status.error());
  }
  return Ok();
}

namespace {

// The SHA-256 a release publishes beside a file: the first word of
// ADDRESS.sha256, 64 hexadecimal digits.
Result<std::string> publishedDigest(Logger& log, host::Executor& ex, const std::string& address,
                                    bool viaCurl) {
  std::string sumURL = address + ".sha256";
  // Uses split output so that messages on standard error cannot end up in the digest text.
  auto r = viaCurl ? ex.RunSplitOutput(&log, "curl", {"-fsSL", sumURL})
                   : ex.RunSplitOutput(&log, "wget", {"-qO-", sumURL});
  if (!r.status) return WrapErr("no published sha256 digest at " + sumURL, r.status.error());
  std::vector<std::string> words = base::Fields(r.stdout_text);
  // Lower-cased because ensureComposePlugin compares the digests character by character. An empty
  // reply gives an empty digest, which fails the length test below.
  std::string digest = words.empty() ? "" : base::ToLower(words[0]);
  if (digest.size() != 64 || digest.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return Fail("no published sha256 digest at " + sumURL);
  }
  return digest;
}

// Opened in binary mode and read whole into memory before hashing. An empty file is not an error
// here; it hashes as zero bytes.
Result<std::string> fileSha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("cannot read " + path);
  std::ostringstream data;
  data << in.rdbuf();
  return host::Sha256Hex(data.str());
}

}  // namespace

Status step_Rootless_Install::ensureComposePlugin(Logger& log) {
  // A compose plugin that already works is left alone, wherever it is installed.
  if (ex_->RunQuiet(&log, "docker", {"compose", "version"})) return Ok();
  log.Info("Installing the Docker Compose plugin (userspace)...");
  auto home = userHomeDir(host_);
  if (!home) return WrapErr("could not resolve home dir to install compose plugin", home.error());
  std::string dir = *home + "/.docker/cli-plugins";
  if (auto st = ex_->MkdirAll(&log, dir, 0755); !st) {
    return WrapErr(fmt::format("failed to create {}", dir), st.error());
  }
  // Used when uname fails or prints nothing; otherwise its trimmed output completes the file name,
  // for example docker-compose-linux-aarch64.
  std::string arch = "x86_64";
  if (auto r = ex_->RunSplitOutput(&log, "uname", {"-m"}); r.status) {
    if (std::string m(base::TrimSpace(r.stdout_text)); !m.empty()) arch = m;
  }
  std::string address = fmt::format("{}/docker-compose-linux-{}", kComposeDownloadBase, arch);
  std::string plugin = dir + "/docker-compose";
  // One choice of tool serves both the plugin and its digest file.
  bool viaCurl = host::CommandExists("curl");
  auto dl = viaCurl ? ex_->Run(&log, "curl", {"-fsSL", "-o", plugin, address})
                    : ex_->Run(&log, "wget", {"-qO", plugin, address});
  auto failed = [&](Error why) {
    return WrapErr(fmt::format("failed to download compose plugin from {}", address),
                   std::move(why));
  };
  if (!dl.status) return failed(dl.status.error());
  // Nothing runs before the download matches what the release published.
  Result<std::string> want = publishedDigest(log, *ex_, address, viaCurl);
  Result<std::string> got = fileSha256(plugin);
  // A missing digest, an unreadable file and a mismatch are handled alike: the download is removed
  // before returning, so it does not stay in the directory where docker looks for plugins.
  if (!want || !got || *want != *got) {
    // The removal error is ignored on purpose of the result: the caller gets the reason the check
    // failed.
    std::error_code ec;
    fs::remove(plugin, ec);
    if (!want) return failed(want.error());
    if (!got) return failed(got.error());
    return failed(Error(fmt::format("sha256 mismatch: downloaded {}, published {}", *got, *want)));
  }
  std::error_code ec;
  // The downloaded file has no execute permission yet, and docker cannot run the plugin without
  // it. Granting it only after the comparison keeps an unverified file from becoming executable.
  fs::permissions(plugin, fs::perms(0755), fs::perm_options::replace, ec);
  if (ec) return WrapErr("failed to make compose plugin executable", Error(ec.message()));
  // Confirms through docker itself that the plugin is found and runs; a binary for the wrong
  // architecture would fail here.
  if (auto st = ex_->RunQuiet(&log, "docker", {"compose", "version"}); !st) {
    return WrapErr(
        fmt::format("compose plugin installed to {} but `docker compose` still fails", plugin),
        st.error());
  }
  return Ok();
}

Status step_Rootless_Install::Run(Logger& log) {
  // The name of process 1 shows whether systemd runs the distro. The test comes before any change
  // to the host, because the service step depends on systemd.
  if (IsWSL && !hostFileIs(host_, "/proc/1/comm", "systemd")) {
    return Failf(
        "rootless Docker on WSL needs systemd, which isn't running in this distro.\n"
        "Enable it, then re-run the install:\n"
        "  1) Add to /etc/wsl.conf:\n"
        "       [boot]\n"
        "       systemd=true\n"
        "  2) From Windows PowerShell: wsl --shutdown\n"
        "  3) Reopen this distro and re-run: velmora system install --runtime=rootless-docker\n\n"
        "See Docker's rootless prerequisites for details:\n  {}",
        kRootlessDocsURL);
  }
  // The order matters: the script needs the prerequisites, the service needs the installed
  // programs, and the compose check needs a docker client that the earlier steps may have just put
  // on the search path.
  VELMORA_TRY(satisfyPrerequisites(log));
  VELMORA_TRY(installRootlessDocker(log));
  // Starting the service is another point where SELinux can stop the daemon, so its status goes
  // through the same advice; a success comes back unchanged.
  VELMORA_TRY(withSELinuxRemediation(host_, enableRootlessService(log)));
  VELMORA_TRY(selectRootlessContext(log));
  VELMORA_TRY(ensureComposePlugin(log));
  log.Success("Rootless Docker installed and configured successfully");
  return Ok();
}

}  // namespace velmora::install
