// `system install` on each kind of host, end to end: the built binary on a
// search path of recording fakes, host files under a fixture root, and the
// not-root roads run as an unprivileged user.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/support/installer_env.h"
#include "fakes/fake_host.h"
#include "support/run.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

// Runs system install and system stop as child processes on imitated hosts and checks what they
// print, which outside programs they call and what they leave on disk. A test links fakes and
// writes host files and states through h, builds its arguments with Install() and starts the
// binary with Run(). The calls recorded by the fakes, read through h.Calls() or Docker(), then
// show what was done and in which order. GoogleTest builds the fixture anew for each test, so h
// and the two ports are not shared between tests.
constexpr uid_t kNobody = 65534;
constexpr const char* kPassword = "0123456789abcd";

class Runtimes : public ::testing::Test {
 protected:
  void SetUp() override {
    rest = FreePort();
    // Draws the gRPC port again until it differs from the REST port; with one number for both, the
    // install could not give each service its own.
    do grpc = FreePort();
    while (grpc == rest);
  }
  // TearDown runs even when an ASSERT has ended the test early, so servers started through the
  // fakes are stopped then too.
  void TearDown() override { StopFakeStandIns(h.fake); }
  // The not-root roads run as nobody; they need root to get there, and a
  // temporary directory nobody can enter (the programs run from copies
  // there). Empty when they can run, else why not.
  std::string WhyNotAsNobody() {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
      return "needs root to run as an unprivileged user";
    ::chmod(h.dir.path().c_str(), 0755);
    // The chmod above opens only the directory itself. A parent closed to others would still block
    // user 65534, so the check tries a program inside it.
    if (!ExecutableBy(kNobody, h.bin + "/cat"))
      return "the temporary directory " + h.dir.path() + " is out of reach of user 65534";
    return "";
  }

  // Runs velmora with args, as the current user or through setpriv as user 65534. The environment
  // is built in layers: the fake host's, then fixed values, then removals, then extra. Because
  // extra comes last, a test can bring back a variable that was just removed, as the WSL test does
  // with WSL_DISTRO_NAME.
  ProcessResult Run(std::vector<std::string> args, bool asNobody = false,
                    std::map<std::string, std::optional<std::string>> extra = {}) {
    std::string standin = BuiltProgram("velmora-standin");
    if (asNobody) {
      // Programs go in front in two steps, velmora first and setpriv second, which gives setpriv,
      // its options, velmora, args.
      args.insert(args.begin(), h.Program("velmora"));
      standin = h.Program("velmora-standin");
      h.GiveTo(kNobody);
      std::string id = std::to_string(kNobody);
      // --clear-groups drops root's supplementary groups, which changing the user and group IDs
      // alone would leave in place.
      args.insert(args.begin(),
                  {"/usr/bin/setpriv", "--reuid", id, "--regid", id, "--clear-groups"});
    } else {
      args.insert(args.begin(), BuiltProgram("velmora"));
    }
    RunOptions opts;
    opts.env = h.Env();
    opts.env["VELMORA_HOME_DIR"] = h.home + "/.velmora";
    opts.env["VELMORA_FAKE_STANDIN"] = standin;
    opts.env["USER"] = asNobody ? "nobody" : "root";
    UnsetIn(opts.env, InstallerUnset());
    UnsetIn(opts.env,
            {"WSL_DISTRO_NAME", "WSL_INTEROP", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"});
    for (auto& [k, v] : extra) opts.env[k] = v;
    return RunProcess(args, opts);
  }
  // The platform value has to stay last: tests swap it through args.back() before they append
  // options of their own.
  std::vector<std::string> Install(const std::string& profile) {
    return {"system",         "install",
            "--handsfree",    "--skip-verify",
            "--tls-disabled", "--checkmark-logger",
            "--db-password",  kPassword,
            "--rest-port",    std::to_string(rest),
            "--grpc-port",    std::to_string(grpc),
            "--profile-name", profile,
            "--platform",     "linux-amd64"};
  }
  // Keeps the order of the calls. The prefix also takes in lines that start with docker via-sudo,
  // the form recorded for a call that came through sudo; lines that begin with sudo itself are
  // left out.
  std::vector<std::string> Docker() {
    std::vector<std::string> out;
    for (const auto& l : h.CallLines()) {
      if (l.starts_with("docker")) out.push_back(l);
    }
    return out;
  }

  fakes::FakeHost h;
  int rest = 0, grpc = 0;
};

TEST_F(Runtimes, DockerDesktopStoppedAndNoOpen) {
  h.Link({"docker"});
  h.State("info=fail\n");
  auto args = Install("mac");
  // Replaces linux-amd64, the last value from Install(), so the macOS road is taken on whatever
  // system runs the test.
  args.back() = "darwin-arm64";
  auto r = Run(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("[ERROR] Cannot start Docker Desktop automatically (missing 'open' "
                       "command)\n"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_TRUE(r.err.ends_with("Error: cannot start Docker Desktop automatically\n")) << r.err;
  EXPECT_NE(r.out.find("[INFO] 0: Install Docker on macOS\n"), std::string::npos) << r.out;
}

TEST_F(Runtimes, ContainerOptimisedHostWithoutRemoteDatabase) {
  h.Link({"docker"});
  // An empty file is enough: it is the presence of /etc/cos-release that marks the host as
  // Container-Optimized OS.
  h.HostFile("/etc/cos-release", "");
  auto args = Install("cos");
  args.insert(args.end(), {"--dir", h.dir / "v"});
  auto r = Run(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with(
      "Error: Container-Optimized OS requires a remote database (--remote-db); local PostgreSQL "
      "containers are not supported due to COS security policies\n"))
      << r.err;
  // The refusal comes before the installation directory is made, so a second try with --remote-db
  // does not meet a half-made one.
  EXPECT_FALSE(fs::exists(h.dir / "v/installs"));
}

TEST_F(Runtimes, WSLWithoutDockerDesktopsSocket) {
  h.Link({"docker", "getent"});
  h.State("info=fail\n");
  auto r = Run(Install("wsl"), false, {{"WSL_DISTRO_NAME", "x"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("[INFO] Docker Desktop for Windows is required on WSL 2\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(
      r.err.ends_with("Error: docker Desktop not found. Please install Docker Desktop "
                      "for Windows and ensure it is running with WSL integration "
                      "enabled\n"))
      << r.err;
  EXPECT_NE(r.out.find("[INFO] 0: Install Docker on WSL\n[INFO] 1: Verify Docker Access\n"),
            std::string::npos);
}

TEST_F(Runtimes, RootlessPrerequisitesThatCannotBeFixedAreListed) {
  if (auto why = WhyNotAsNobody(); !why.empty()) GTEST_SKIP() << why;
  // sudo is here, but no package manager is, so missing packages cannot be installed even with
  // root rights.
  h.Link({"docker", "sudo"});
  auto args = Install("rl");
  args.insert(args.end(), {"--runtime", "rootless-docker"});
  auto r = Run(args, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: rootless Docker needs the following one-time prerequisites, which "
                       "velmora could not\ninstall automatically because no supported package "
                       "manager (apt/dnf/yum/pacman/zypper) was found for them.\n"),
            std::string::npos)
      << r.err;
  for (const char* id : {"  - uidmap: install the package providing setuid-root",
                         "\n  - iptables-cmd: ", "\n  - dbus-user-session: "}) {
    EXPECT_NE(r.err.find(id), std::string::npos) << id;
  }
  // Fixable ones are not listed, and nothing was run as root.
  EXPECT_EQ(r.err.find("  - nf_tables"), std::string::npos);
  EXPECT_EQ(h.Calls().find("sudo"), std::string::npos) << h.Calls();
}

TEST_F(Runtimes, DockerInstalledForAUserReachedThroughSudoForEveryLaterCall) {
  if (auto why = WhyNotAsNobody(); !why.empty()) GTEST_SKIP() << why;
  h.Link({"docker", "sudo", "curl", "sh", "systemctl", "id", "usermod"});
  // Only root reaches the daemon once the script has run: the new group
  // membership counts from the next login.
  h.State("info=fail\ninfo_sudo=fail\nsh_then=info_sudo=ok\n");
  auto r = Run(Install("lx"), true);
  ASSERT_EQ(r.status, 0) << r.out << r.err << h.Calls();
  EXPECT_NE(r.out.find("[INFO] 0: Install Docker on Linux\n[INFO] 1: Verify Docker Access\n"),
            std::string::npos);
  EXPECT_NE((r.out + r.err).find("Docker is reachable only with sudo in this session"),
            std::string::npos);
  std::string calls = h.Calls();
  EXPECT_NE(calls.find("sudo systemctl start docker\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("id -nG nobody\nsudo usermod -aG docker nobody\n"), std::string::npos);
  // After the check, docker runs only through sudo.
  std::vector<std::string> docker = Docker();
  auto check = std::find(docker.begin(), docker.end(), "docker via-sudo info");
  // The loop below starts one past check, which would be out of range if the call was not found,
  // so a miss has to end the test.
  ASSERT_NE(check, docker.end()) << calls;
  // Guards against a loop that passes because nothing was called after the check: at least one
  // compose call for project lx must be among them.
  bool composeUp = false;
  for (auto it = check + 1; it != docker.end(); ++it) {
    EXPECT_TRUE(it->starts_with("docker via-sudo ")) << *it;
    composeUp = composeUp || it->find(" compose -p lx ") != std::string::npos;
  }
  EXPECT_TRUE(composeUp) << calls;
  EXPECT_NE(calls.find("sudo docker pull "), std::string::npos);
}

TEST_F(Runtimes, NoSudoEndsInTheAccessMessage) {
  if (auto why = WhyNotAsNobody(); !why.empty()) GTEST_SKIP() << why;
  h.Link({"docker", "sudo", "curl", "sh", "systemctl", "id", "usermod"});
  // Docker would answer through sudo here, so the install fails only because --no-sudo keeps it
  // from trying that way.
  h.State("info=fail\ninfo_sudo=ok\n");
  auto args = Install("ns");
  args.push_back("--no-sudo");
  auto r = Run(args, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with(
      "Error: docker installed but not reachable by the current user: exit status 1; run as "
      "root (e.g. with --no-sudo), or log out and back in so docker group membership takes "
      "effect and re-run the installer, or install a per-user daemon that needs no sudo at all "
      "with --runtime=rootless-docker\n"))
      << r.err;
  // Escalation is off for every step, the daemon start and group change too.
  EXPECT_EQ(h.Calls().find("sudo"), std::string::npos) << h.Calls();
  // The newline in front rules out a match inside sudo systemctl start docker: the step is still
  // tried, just without sudo.
  EXPECT_NE(h.Calls().find("\nsystemctl start docker\n"), std::string::npos) << h.Calls();
}

TEST_F(Runtimes, RootlessDockerForAUserWithoutSudoAtAll) {
  if (auto why = WhyNotAsNobody(); !why.empty()) GTEST_SKIP() << why;
  h.Link({"docker", "curl", "sh", "dockerd-rootless-setuptool.sh", "systemctl", "loginctl"});
  // From here the host is set up so that the rootless prerequisites already hold: ID-mapping
  // tools, ranges in subuid and subgid, netfilter modules and a session bus. With sudo not linked,
  // the install has no way to add them itself.
  h.Present({"newuidmap", "newgidmap", "iptables"});
  h.HostFile("/sys/module/nf_tables/refcnt", "1");
  h.HostFile("/sys/module/ip_tables/refcnt", "1");
  h.HostFile("/etc/subuid", "nobody:100000:65536\n");
  h.HostFile("/etc/subgid", "nobody:100000:65536\n");
  fs::create_directories(h.dir / "run");
  WriteFile(h.dir / "run/bus", "");
  auto args = Install("rl");
  args.insert(args.end(), {"--runtime", "rootless-docker"});
  // The runtime directory matters twice: run/bus stands for the session bus, and the daemon's
  // socket is expected at run/docker.sock.
  auto r = Run(args, true, {{"XDG_RUNTIME_DIR", h.dir / "run"}});
  ASSERT_EQ(r.status, 0) << r.out << r.err << h.Calls();
  EXPECT_NE(r.out.find("[INFO] 0: Install Rootless Docker\n[INFO] 1: Find Available Ports\n"),
            std::string::npos)
      << r.out;
  std::string calls = h.Calls();
  EXPECT_EQ(calls.find("sudo"), std::string::npos) << calls;
  EXPECT_NE(calls.find("docker context create rootless --docker host=unix://" + h.dir / "run" +
                       "/docker.sock\ndocker context use rootless\n"),
            std::string::npos)
      << calls;
  EXPECT_NE(calls.find("\ndocker compose -p rl "), std::string::npos) << calls;
}

// Rootless Docker belongs to the user who runs it: as root, and as root for
// a sudo caller, the flag is refused before the lock and the first step. On
// macOS there is no rootless daemon at all, and that refusal comes first,
// whoever runs the install.
TEST_F(Runtimes, RootlessDockerIsRefusedAsRootUnderSudoAndOnMacOS) {
  h.Link({"docker", "curl", "sh", "dockerd-rootless-setuptool.sh", "systemctl", "loginctl"});
  const std::string asRoot =
      "Error: --runtime rootless-docker cannot be used as root or under sudo: rootless Docker "
      "runs as the user who owns it. Use --runtime docker, or run the install as that user "
      "without sudo\n";
  const std::string onMacOS =
      "Error: rootless Docker (--runtime=rootless-docker) is not supported on macOS.\n"
      "On macOS the Docker engine runs inside a Linux VM, so there is no rootless daemon to "
      "install.\n"
      "Use --runtime=docker with Docker Desktop (https://www.docker.com/products/docker-desktop/"
      "), or\n"
      "start a Docker engine yourself (e.g. Docker Desktop or Colima) and re-run with "
      "--skip-docker-install\n";
  // kSudo sets the SUDO_ variables without changing the user, so it also runs when the tests are
  // not root. kUser is the current user, or nobody when the tests run as root.
  enum Who { kRoot, kSudo, kUser };
  const std::map<std::string, std::optional<std::string>> underSudo = {
      {"SUDO_USER", "nobody"}, {"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}};
  struct Case {
    std::string platform;
    Who who;
    std::string err;
  } cases[] = {
      {"linux-amd64", kRoot, asRoot},   {"linux-amd64", kSudo, asRoot},
      {"darwin-arm64", kRoot, onMacOS}, {"darwin-arm64", kSudo, onMacOS},
      {"darwin-arm64", kUser, onMacOS},
  };
  const bool root = ::geteuid() == 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform + " " + std::to_string(c.who));
    if (c.who == kRoot && !root) continue;  // needs root
    // An unprivileged test process already is a plain user; only a root one has to step down, and
    // the case is skipped if it can't.
    const bool asNobody = c.who == kUser && root;
    if (asNobody && !WhyNotAsNobody().empty()) continue;
    auto args = Install("rl");
    args.back() = c.platform;
    args.insert(args.end(), {"--runtime", "rootless-docker"});
    auto r = Run(args, asNobody, c.who == kSudo ? underSudo : decltype(underSudo){});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(h.Calls(), "");
    EXPECT_FALSE(fs::exists(h.home + "/.velmora/locks"));
  }
}

TEST_F(Runtimes, ContainerOptimisedHostInstallsAndStopsThroughContainerisedCompose) {
  h.Link({"docker"});
  h.HostFile("/etc/cos-release", "");
  auto args = Install("cos");
  args.insert(args.end(), {"--dir", h.dir / "v", "--remote-db", "--db-url", "db:5432/velmora",
                           "--db-user", "velmora"});
  auto r = Run(args);
  ASSERT_EQ(r.status, 0) << r.out << r.err << h.Calls();
  std::string dir = h.dir / "v/installs/local-docker/cos";
  // The installation directory is mounted at the same path inside the compose container as
  // outside. Compose sends bind-mount paths to the host's daemon, which looks them up on the host,
  // so a different path inside would point to the wrong place.
  std::string compose = fmt::format(
      "docker run --rm -e DOCKER_API_VERSION=1.41 -e COMPOSE_API_VERSION=1.41 -v "
      "/var/run/docker.sock:/var/run/docker.sock -v {0}:{0} -w {0} docker/compose:1.29.2 -f "
      "{0}/docker-compose.yml",
      dir);
  EXPECT_NE(h.Calls().find(compose + " --env-file " + dir + "/.env --project-name cos up -d\n"),
            std::string::npos)
      << h.Calls();
  EXPECT_NE(r.out.find("[SUCCESS] Added /var/lib/toolbox to PATH in ~/.bashrc\n"),
            std::string::npos);
  EXPECT_EQ(ReadFile(h.home + "/.bashrc"),
            "\n# Add toolbox to PATH for Velmora CLI\nexport PATH=\"/var/lib/toolbox:$PATH\"\n");

  // Stop is given no directory or profile, so it has to find the cos installation under v from
  // what the install saved.
  auto stop = Run({"system", "stop"});
  ASSERT_EQ(stop.status, 0) << stop.out << stop.err;
  EXPECT_TRUE(h.Calls().ends_with(compose + " --project-name cos down\n")) << h.Calls();
}

}  // namespace
}  // namespace velmora::testing
