// `system install`: gathers the installation options from flags, checks them,
// picks the profile name and install directory, and runs the installer.
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/environ.h"
#include "base/error.h"
#include "base/interrupt.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/families.h"
#include "commands/system/install_prompts.h"
#include "env/env.h"
#include "host/probes.h"
#include "initialization/initialization.h"
#include "install/cos.h"
#include "install/input_checks.h"
#include "install/loggers/loggers.h"
#include "install/settings.h"
#include "install/step.h"
#include "install/velmora.h"
#include "net/context.h"
#include "state/files.h"
#include "state/profile.h"
#include "tui/prompt.h"

namespace velmora::commands {

namespace {

using install::InstallOptions;

// The host platform as <os>-<arch>, lower case.
std::string hostPlatform() {
  struct utsname u {};
  std::string os = "linux", arch = "amd64";
  if (::uname(&u) == 0) {
    os = u.sysname;
    for (char& c : os) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string m = u.machine;
    if (m == "x86_64" || m == "amd64")
      arch = "amd64";
    else if (m == "aarch64" || m == "arm64")
      arch = "arm64";
    else
      arch = m;
  }
  return os + "-" + arch;
}

// The installation directory when --dir is not given: the container-optimised
// OS's own place, else the home directory.
std::string defaultVelmoraDir(bool container_os, const base::EnvLookup& lookupEnv) {
  if (container_os) return install::kCOSVelmoraDir;
  if (auto home = state::ResolveVelmoraHomeDir(lookupEnv); home) return *home;
  return ".velmora";
}

// The host facts a run starts from, and the defaults of --dir and --platform
// that follow from them (help computes the same defaults as it prints them).
void applyHostDefaults(cli::Command& cmd, InstallOptions& o) {
  o.Host = host::HostViewFrom(env::Of(cmd).lookupEnv);
  o.IsContainerOS = host::IsContainerOS(o.Host.root);
  o.IsWSL = host::IsWSL(o.Host);
  if (!cmd.Changed("dir"))
    o.VelmoraDir = defaultVelmoraDir(o.IsContainerOS, env::Of(cmd).lookupEnv);
  if (!cmd.Changed("platform")) o.Platform = hostPlatform();
}

struct InstallCommandState {
  InstallOptions opts;
  std::string profileName;
  std::string runtime = "docker";
  bool handsfree = false;
};

}  // namespace

Status validateHandsfreeOptions(const InstallOptions& o) {
  if (o.DBPassword.empty()) return Fail("database password is required (use --db-password flag)");
  if (o.DBPassword.size() < 14)
    return Fail("database password must be at least 14 characters long");
  if (o.UseRemoteDB) {
    if (o.DBURL.empty()) {
      return Fail("database URL is required for remote database (use --db-url flag)");
    }
    if (o.DBUser.empty()) {
      return Fail("database user is required for remote database (use --db-user flag)");
    }
  }
  return Ok();
}

Status validatePortOptions(const InstallOptions& o) {
  if (o.RESTPort < 1 || o.RESTPort > 65535) return Fail("REST port must be between 1 and 65535");
  if (o.GRPCPort < 1 || o.GRPCPort > 65535) return Fail("gRPC port must be between 1 and 65535");
  if (o.RESTPort == o.GRPCPort) return Fail("REST port and gRPC port must be different");
  return Ok();
}

Status validateTLSOptions(const InstallOptions& o) {
  if (o.TLSCertFile.empty() != o.TLSKeyFile.empty()) {
    return Fail("both --tls-cert and --tls-key must be provided together");
  }
  return Ok();
}

Status validateRuntimeOption(const std::string& runtime, InstallOptions& o) {
  if (runtime.empty() || runtime == "docker") {
    o.Rootless = false;
    return Ok();
  }
  if (runtime == "rootless-docker") {
    o.Rootless = true;
    return Ok();
  }
  return Failf(
      "invalid --runtime \"{}\". Valid runtimes are:\n"
      "  docker           System Docker via {} (default; requires sudo to install)\n"
      "  rootless-docker  Rootless Docker — runs as the current user, no sudo for runtime "
      "operations (Linux/WSL2 only)",
      runtime, install::kDockerInstallScriptHost);
}

Status resolveProfileName(cli::Command& cmd, const std::string& flagName, InstallOptions& o) {
  std::ostream& out = cmd.Out();
  auto cfg = state::GetConfig({.lookupEnv = env::Of(cmd).lookupEnv});
  if (!cfg) return std::unexpected(cfg.error());
  std::string name = flagName;
  if (!name.empty()) {
    VELMORA_TRY(state::ValidateProfileName(name));
  } else {
    auto gen = state::GenerateProfileName(**cfg);
    if (!gen) return std::unexpected(gen.error());
    name = *gen;
  }
  auto exists = state::ProfileExists(**cfg, name);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) return Fail(install::ProfileTakenError(name));
  std::error_code ec;
  if (std::filesystem::exists(o.VelmoraDir + "/docker-compose.yml", ec)) {
    out << fmt::format(
        "Warning: detected legacy flat install at {}. This install will use a new per-profile "
        "directory.\n",
        o.VelmoraDir);
  }
  o.ProfileName = name;
  o.InstallDir = o.VelmoraDir + "/installs/local-docker/" + name;
  return Ok();
}

namespace {

// The database password of a handsfree run: the flag, else VELMORA_DB_PASSWORD;
// "-" reads one line from standard input. A password the .env file cannot
// carry is refused here, naming where it came from.
Status resolveDBPassword(cli::Command& cmd, InstallOptions& o) {
  if (!cmd.Changed("db-password")) {
    if (std::string env = env::Of(cmd).lookupEnv("VELMORA_DB_PASSWORD"); !env.empty()) {
      o.DBPassword = std::move(env);
      return install::CheckEnvFileValue("--db-password (from VELMORA_DB_PASSWORD)", o.DBPassword);
    }
    return Ok();
  }
  if (o.DBPassword != "-") return install::CheckEnvFileValue("--db-password", o.DBPassword);
  if (env::Of(cmd).stdinIsTTY()) {
    return Fail("--db-password \"-\" requires piped input");
  }
  std::string line;
  if (auto got = base::ReadAnswerLine(cmd.In(), line, "failed to read --db-password"); !got) {
    return std::unexpected(got.error());
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  o.DBPassword = line;
  return install::CheckEnvFileValue("--db-password (from standard input)", o.DBPassword);
}

// The other flags whose values go into the .env file, checked as they are
// read; the prompts check what they ask for themselves.
Status checkEnvFileFlags(cli::Command& cmd, const InstallOptions& o) {
  if (cmd.Changed("velmora-image") || cmd.Changed("image")) {
    VELMORA_TRY(install::CheckImageReference(
        cmd.Changed("velmora-image") ? "--velmora-image" : "--image", o.VelmoraImage));
  }
  if (cmd.Changed("pgvector-image")) {
    VELMORA_TRY(install::CheckImageReference("--pgvector-image", o.PgvectorImage));
  }
  if (cmd.Changed("db-url")) VELMORA_TRY(install::CheckEnvFileValue("--db-url", o.DBURL));
  if (cmd.Changed("db-user")) VELMORA_TRY(install::CheckEnvFileValue("--db-user", o.DBUser));
  return Ok();
}

Status runInstall(cli::Command& cmd, InstallCommandState& s) {
  cmd.SilenceUsage();
  InstallOptions& o = s.opts;
  applyHostDefaults(cmd, o);
  o.Ctx = env::Of(cmd).ctx;
  o.Dial = env::Of(cmd).Dialer();
  if (o.IsContainerOS) o.UseCheckmarkLogger = true;
  VELMORA_TRY(resolveDBPassword(cmd, o));
  VELMORA_TRY(checkEnvFileFlags(cmd, o));
  if (s.handsfree) {
    VELMORA_TRY(validateHandsfreeOptions(o));
  } else {
    auto prompter =
        tui::NewTerminalPrompter(cmd.Out(), env::Of(cmd).lookupEnv, cmd.InFd().fd, cmd.OutFd().fd);
    auto given = [&cmd](std::string_view flag) { return cmd.Changed(flag); };
    if (auto st = promptForInstallOptions(cmd.Out(), *prompter, given, o); !st) {
      return WrapErr("failed to gather installation options", st.error());
    }
  }
  VELMORA_TRY(validatePortOptions(o));
  VELMORA_TRY(validateTLSOptions(o));
  if (!o.TLSCertFile.empty()) {
    // Read as the person the install is for, and only PEM of its kind.
    auto cert = install::ReadTLSCertificateFile(o.TLSCertFile);
    if (!cert) return std::unexpected(cert.error());
    auto key = install::ReadTLSKeyFile(o.TLSKeyFile);
    if (!key) return std::unexpected(key.error());
  }
  VELMORA_TRY(validateRuntimeOption(s.runtime, o));
  if (o.Rootless && o.Platform.starts_with("darwin")) {
    return Failf(
        "rootless Docker (--runtime=rootless-docker) is not supported on macOS.\n"
        "On macOS the Docker engine runs inside a Linux VM, so there is no rootless daemon to "
        "install.\n"
        "Use --runtime=docker with Docker Desktop ({}), or\n"
        "start a Docker engine yourself (e.g. Docker Desktop or Colima) and re-run with "
        "--skip-docker-install",
        install::kDockerDesktopURL);
  }
  // Rootless Docker belongs to the user who runs it: root, or sudo acting
  // for someone, would set it up for the wrong account.
  if (o.Rootless && (::geteuid() == 0 || !env::Of(cmd).lookupEnv("SUDO_UID").empty())) {
    return Fail(
        "--runtime rootless-docker cannot be used as root or under sudo: rootless Docker runs as "
        "the user who owns it. Use --runtime docker, or run the install as that user without "
        "sudo");
  }
  VELMORA_TRY(resolveProfileName(cmd, s.profileName, o));
  install::LogSink sink{&cmd.Out(), &cmd.Err()};
  sink.color = install::supportsColor(env::Of(cmd).lookupEnv);
  return install::Install(o, std::move(sink));
}

}  // namespace

CommandPtr NewCmdInstall() {
  auto cmd = std::make_unique<cli::Command>(cli::Command::Spec{
      .use = "install",
      .short_help = commands::kSystemInstallShortHelp,
      .long_help =
          "Install the Velmora server on this machine for a new CLI profile.\n\n"
          "By default the server runs in Docker with a local PostgreSQL database container.\n"
          "With --remote-db (and --db-url, --db-user, --db-password) it connects to an existing\n"
          "PostgreSQL server instead.",
      .example = "  # Default installation (profile name generated)\n"
                 "  velmora system install --handsfree --db-password \"$DB_PASSWORD\"\n\n"
                 "  # Choose the profile name\n"
                 "  velmora system install --profile-name dev\n\n"
                 "  # Remote database by URL\n"
                 "  velmora system install --remote-db --db-url "
                 "postgresql://user:pass@db.example.com:5432/velmora\n\n"
                 "  # Remote database by URL, user and password\n"
                 "  velmora system install --remote-db --db-url db.example.com:5432/velmora "
                 "--db-user velmora --db-password \"$DB_PASSWORD\"\n\n"
                 "  # Install under another directory\n"
                 "  velmora system install --dir /opt/velmora\n\n"
                 "  # Your own TLS certificate and key\n"
                 "  velmora system install --tls-cert server.crt --tls-key server.key\n\n"
                 "  # Docker is already installed\n"
                 "  velmora system install --skip-docker-install\n\n"
                 "  # Rootless Docker\n"
                 "  velmora system install --runtime=rootless-docker\n\n"
                 "  # Container-optimised host with a remote database\n"
                 "  velmora system install --handsfree --remote-db --db-url "
                 "db.example.com:5432/velmora --db-user velmora --db-password \"$DB_PASSWORD\"",
      .args = cli::NoArgs(),
      .calls = {.services = {"UserService"}, .waits = true},
  });
  auto& s = cmd->Keep<InstallCommandState>();
  InstallOptions& o = s.opts;
  auto& f = cmd->Flags();
  f.StringVar(&s.profileName, "profile-name", "", "",
              "CLI profile name for this install (auto-generated if empty)");
  f.StringVar(&s.runtime, "runtime", "", "docker",
              fmt::format("Container runtime to install and use. Valid values:\n"
                          "  docker           System Docker via {} (default; requires sudo to "
                          "install)\n"
                          "  rootless-docker  Docker that runs entirely as the current user, no "
                          "sudo for runtime operations;\n"
                          "                   for non-root Linux and WSL2 users (an error as "
                          "root or under sudo). Installs one-time\n"
                          "                   prerequisites through the system package manager "
                          "(apt, dnf, yum, pacman, zypper) and\n"
                          "                   prints guidance with a documentation link when a "
                          "prerequisite cannot be resolved.\n"
                          "                   Not supported on macOS.",
                          install::kDockerInstallScriptHost));
  f.StringVar(&o.VelmoraDir, "dir", "", "", "Installation directory for Velmora").helpDefault =
      [c = cmd.get()] {
        const base::EnvLookup& env = env::Of(*c).lookupEnv;
        return defaultVelmoraDir(host::IsContainerOS(host::HostViewFrom(env).root), env);
      };
  f.BoolVar(&o.UseRemoteDB, "remote-db", "", false,
            "Use remote PostgreSQL database instead of local container");
  f.StringVar(&o.DBURL, "db-url", "", "",
              "Database URL (format: postgresql://user:password@host:port/database or "
              "host:port/db)");
  f.StringVar(&o.DBUser, "db-user", "", "", "Database username (if not in URL)");
  f.StringVar(&o.DBPassword, "db-password", "", "", "Database password (if not in URL)");
  f.Int64Var(&o.RESTPort, "rest-port", "", 8080,
             "Preferred REST port (installer scans from this port if unavailable)");
  f.Int64Var(&o.GRPCPort, "grpc-port", "", 9090,
             "Preferred gRPC port (installer scans from this port if unavailable)");
  f.StringVar(&o.VelmoraImage, "velmora-image", "", "",
              fmt::format("Velmora server image to use (default {}); point it at a mirrored "
                          "registry for network-restricted environments, e.g. {}",
                          install::kDefaultVelmoraImage, install::kMirrorVelmoraImage));
  f.StringVar(&o.VelmoraImage, "image", "", "", "Deprecated alias for --velmora-image.")
      .deprecated = "use --velmora-image instead";
  f.StringVar(&o.PgvectorImage, "pgvector-image", "", "",
              fmt::format("pgvector image for the local database (default {} on Docker Hub); "
                          "point it at a mirror if needed, e.g. {}",
                          install::kDefaultPgvectorImage, install::kMirrorPgvectorImage));
  f.BoolVar(&o.SkipVerify, "skip-verify", "", false,
            "Skip Docker image signature verification (for testing/development)");
  f.BoolVar(&o.TLSDisabled, "tls-disabled", "", false, "Disable TLS for server connections");
  f.StringVar(&o.TLSCertFile, "tls-cert", "", "", "Path to TLS certificate file");
  f.StringVar(&o.TLSKeyFile, "tls-key", "", "", "Path to TLS private key file");
  f.BoolVar(&o.Debug, "debug", "", false, "Enable debug logging");
  f.BoolVar(&o.UseCheckmarkLogger, "checkmark-logger", "", false,
            "Use simple checkmark logger (recommended for CI/CD environments)");
  f.BoolVar(&o.SkipDockerInstall, "skip-docker-install", "", false,
            "Skip automatic Docker installation (assumes Docker is already installed)");
  f.BoolVar(&o.NoSudo, "no-sudo", "", false,
            "Never use sudo for privileged install steps. The installer already avoids sudo "
            "where it can and skips it\nwhen already root (for example in a container); this "
            "turns escalation off entirely, for every privileged\nstep: the system-Docker daemon "
            "start and docker-group add, the WSL Docker CLI, apt and keyring setup,\nthe "
            "installation of the cosign program, and the rootless-docker prerequisites. A step "
            "that needs root\nand cannot escalate fails with guidance instead.");
  f.StringVar(&o.Platform, "platform", "", "",
              "Target platform (auto-detected, override only for cross-platform scenarios)")
      .helpDefault = hostPlatform;
  f.BoolVar(&s.handsfree, "handsfree", "", false,
            "Non-interactive mode - use only flags, no prompts");
  cmd->MutableSpec().run = [&s](cli::Command& c, const cli::Args&) { return runInstall(c, s); };
  return cmd;
}

}  // namespace velmora::commands
