// Rootless Docker (prerequisites, package and install step) and the
// container-optimised host steps, against the recording fakes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "fakes/recording_logger.h"
#include "host/http_client.h"
#include "install/cos.h"
#include "install/cosign.h"
#include "install/docker.h"
#include "install/fake_host_env.h"
#include "install/installer.h"
#include "install/manager.h"
#include "install/rootless.h"
#include "install/settings.h"
#include "install/step.h"
#include "install/steps.h"
#include "install/velmora.h"
#include "net/context.h"
#include "support/run.h"

namespace velmora::install {
namespace {

namespace fs = std::filesystem;
using velmora::testing::ReadFile;
using velmora::testing::WriteFile;

// A host where every prerequisite is met unless a case takes one away.
struct RootlessHost : TestHost {
  // The user is "u" to match the entries in the two subordinate ID files. The bus address is
  // unset, so the session bus has to be found as the file "bus" in the runtime directory. The two
  // kernel modules count as loaded through their directories below /sys/module, which the tests
  // delete to make them missing.
  RootlessHost() {
    env.Set("USER", "u");
    env.Unset("DBUS_SESSION_BUS_ADDRESS");
    env.Set("XDG_RUNTIME_DIR", dir / "run");
    fs::create_directories(dir / "run");
    WriteFile(dir / "run/bus", "");
    Present({"newuidmap", "newgidmap", "iptables"});
    HostFile("/sys/module/nf_tables/refcnt", "1");
    HostFile("/sys/module/ip_tables/refcnt", "1");
    HostFile("/etc/subuid", "u:100000:65536\n");
    HostFile("/etc/subgid", "u:100000:65536\n");
  }
};

// Returns the IDs in the order detected. With missingOnly set, those already met are left out, so
// an empty result means that nothing needs doing.
std::vector<std::string> ids(const std::vector<RootlessPrereq>& ps, bool missingOnly) {
  std::vector<std::string> out;
  for (const auto& p : ps) {
    if (!missingOnly || !p.Present) out.push_back(p.ID);
  }
  return out;
}

// Builds the complete message around a reason and a list of guidance lines. The lines must come
// already joined by line feeds, with none after the last.
std::string guidanceError(const std::string& reason, const std::string& lines) {
  return "rootless Docker needs the following one-time prerequisites, which velmora could not\n"
         "install automatically because " +
         reason + ".\nSet them up (as an administrator), then re-run the install:\n\n" + lines +
         "\n\nSee Docker's rootless prerequisites for full details:\n  " + kRootlessDocsURL;
}

// Fixes the order of the list as well as its content: later tests pick entries by position, with
// the subordinate ID range at index 4 and a seventh entry at index 6 when there is one.
TEST(RootlessPrereqs, AllPresentMeansNoActions) {
  RootlessHost h;
  auto ps = DetectRootlessPrereqs(h.View());
  EXPECT_EQ(ids(ps, false),
            (std::vector<std::string>{"uidmap", "nf_tables", "ip_tables", "iptables-cmd",
                                      "subid-range", "dbus-user-session"}));
  EXPECT_TRUE(ids(ps, true).empty());
  // Passing true forbids sudo. That is no obstacle when there is nothing to fix, so the plan
  // succeeds and is empty.
  auto actions = PlanRootlessSetup(ps, true);
  ASSERT_TRUE(actions);
  EXPECT_TRUE(actions->empty());
}

TEST(RootlessPrereqs, GuidanceListsEveryUnmetOne) {
  {
    // No package manager and no newuidmap: uidmap cannot be fixed; the module
    // fixes are never run because planning fails first.
    RootlessHost h;
    fs::remove(h.bin + "/newuidmap");
    fs::remove_all(h.root + "/sys/module/nf_tables");
    // Two prerequisites are missing, but the message names just uidmap: nf_tables can be fixed
    // without a package manager, so it does not belong in the guidance.
    auto actions = PlanRootlessSetup(DetectRootlessPrereqs(h.View()), false);
    ASSERT_FALSE(actions);
    EXPECT_EQ(actions.error().message(),
              guidanceError("no supported package manager (apt/dnf/yum/pacman/zypper) was found "
                            "for them",
                            "  - uidmap: install the package providing setuid-root "
                            "newuidmap/newgidmap (Debian/Ubuntu: `uidmap`; Fedora/RHEL: "
                            "`shadow-utils`; Arch: `shadow`; openSUSE: `shadow`)"));
  }
  {
    // With --no-sudo even a fixable one is unmet, and every one is listed.
    RootlessHost h;
    // A package manager is available here, which shows that forbidding sudo alone is enough to
    // turn fixable entries into guidance.
    h.Link({"apt-get"});
    fs::remove_all(h.root + "/sys/module/nf_tables");
    fs::remove(h.dir / "run/bus");
    auto actions = PlanRootlessSetup(DetectRootlessPrereqs(h.View()), true);
    ASSERT_FALSE(actions);
    EXPECT_EQ(actions.error().message(),
              guidanceError("no supported package manager was found (or --no-sudo forbids "
                            "escalation)",
                            "  - nf_tables: load the nf_tables kernel module (needed by rootless "
                            "Docker's iptables setup), e.g. `sudo modprobe nf_tables`\n"
                            "  - dbus-user-session: install the package providing a per-user "
                            "D-Bus session (needed for `systemctl --user`; Debian/Ubuntu: "
                            "`dbus-user-session`), then log out and back in"));
  }
}

TEST(RootlessPrereqs, FixActionsPerPackageManager) {
  struct Case {
    std::string manager;
    std::vector<std::string> uidmapFix;
  };
  const std::vector<Case> cases = {
      {"apt-get", {"sh", "-c", "apt-get update && apt-get install -y uidmap"}},
      {"dnf", {"dnf", "install", "-y", "shadow-utils"}},
      {"yum", {"yum", "install", "-y", "shadow-utils"}},
      {"pacman", {"pacman", "-S", "--noconfirm", "shadow"}},
      {"zypper", {"zypper", "--non-interactive", "install", "shadow"}},
  };
  for (const Case& c : cases) {
    RootlessHost h;
    h.Present({c.manager});
    // Taking away one of the two programs is enough: uidmap counts as present only when both
    // newuidmap and newgidmap are found.
    fs::remove(h.bin + "/newgidmap");
    fs::remove_all(h.root + "/sys/module/nf_tables");
    auto actions = PlanRootlessSetup(DetectRootlessPrereqs(h.View()), false);
    ASSERT_TRUE(actions) << c.manager << ": " << actions.error().message();
    // One action installs the uidmap package and two handle nf_tables: loading the module now, and
    // writing a file that loads it at boot.
    ASSERT_EQ(actions->size(), 3u) << c.manager;
    // The apt form goes through a shell because it joins two commands, refreshing the package
    // lists before installing; the others are a single command and need no shell.
    EXPECT_EQ((*actions)[0].Args, c.uidmapFix) << c.manager;
    EXPECT_EQ((*actions)[0].Desc, "Configuring rootless prerequisite: uidmap");
    EXPECT_EQ((*actions)[1].Args, (std::vector<std::string>{"modprobe", "nf_tables"}));
    EXPECT_EQ((*actions)[2].Args,
              (std::vector<std::string>{"sh", "-c",
                                        "echo nf_tables > /etc/modules-load.d/nf_tables.conf"}));
    // Both actions belong to one prerequisite and carry the same description, so the log shows
    // that line twice.
    EXPECT_EQ((*actions)[1].Desc, (*actions)[2].Desc);
    for (const auto& a : *actions) EXPECT_TRUE(a.NeedsSudo);
  }
}

TEST(RootlessPrereqs, UserNamespaceRestrictions) {
  struct Case {
    std::string apparmor, clone;   // "-": no such file
    std::vector<std::string> fix;  // empty: not listed
  };
  // The two settings work in opposite directions: 1 in the AppArmor file is a restriction and is
  // fixed by writing 0, while 0 in the clone file is one and is fixed by writing 1. Surrounding
  // blanks are ignored, as " 1 " shows, and a file that does not exist means no restriction.
  const std::vector<Case> cases = {
      {"1\n", "-", {"sysctl", "-w", "kernel.apparmor_restrict_unprivileged_userns=0"}},
      {"0\n", "1\n", {}},
      {"0\n", "-", {}},
      {"-", "0\n", {"sysctl", "-w", "kernel.unprivileged_userns_clone=1"}},
      {"-", " 1 ", {}},
  };
  for (const Case& c : cases) {
    RootlessHost h;
    if (c.apparmor != "-") {
      h.HostFile("/proc/sys/kernel/apparmor_restrict_unprivileged_userns", c.apparmor);
    }
    if (c.clone != "-") h.HostFile("/proc/sys/kernel/unprivileged_userns_clone", c.clone);
    auto ps = DetectRootlessPrereqs(h.View());
    if (c.fix.empty()) {
      // An unrestricted host has no seventh entry at all, rather than one marked as present.
      EXPECT_EQ(ps.size(), 6u) << c.apparmor << c.clone;
      continue;
    }
    // Must stop the test on a mismatch, because the next lines index the seventh entry.
    ASSERT_EQ(ps.size(), 7u);
    EXPECT_EQ(ps[6].ID, "unprivileged-userns");
    ASSERT_EQ(ps[6].FixCmds.size(), 2u);
    EXPECT_EQ(ps[6].FixCmds[0][0], "sh");
    // The second command changes the running kernel. The first is a shell command, of which just
    // the program is checked.
    EXPECT_EQ(ps[6].FixCmds[1], c.fix);
  }
}

TEST(RootlessPrereqs, SubIDRangeNeverOverlapsAnotherUsers) {
  struct Case {
    std::string subuid, subgid, range;
  };
  // The range holds 65536 IDs and starts at 100000 or after the highest end in either file,
  // whichever is greater. Alice's 100000 + 65536 gives 165536. In the third case bob ends at
  // 301000, and the range starts there although the gap between carol and bob would be large
  // enough. In the last case low ends at 1010, below the minimum, so the start stays at 100000.
  const std::vector<Case> cases = {
      {"", "", "100000-165535"},
      {"alice:100000:65536\n", "alice:100000:65536\n", "165536-231071"},
      {"alice:100000:65536\nbob:300000:1000\n", "carol:165536:65536\n", "301000-366535"},
      {"# comment\nbroken line\nx:1:2:3\n", "low:1000:10\n", "100000-165535"},
  };
  for (const Case& c : cases) {
    RootlessHost h;
    h.HostFile("/etc/subuid", c.subuid);
    h.HostFile("/etc/subgid", c.subgid);
    EXPECT_EQ(freeSubIDRange(h.View()), c.range) << c.subuid << "|" << c.subgid;
    auto ps = DetectRootlessPrereqs(h.View());
    // None of these files has a line for "u", so the entry at index 4 is unmet in each case.
    EXPECT_FALSE(ps[4].Present);
    ASSERT_EQ(ps[4].FixCmds.size(), 1u);
    // The same range is requested for user and group IDs, which is why it has to be free in both
    // files.
    EXPECT_EQ(ps[4].FixCmds[0], (std::vector<std::string>{"usermod", "--add-subuids", c.range,
                                                          "--add-subgids", c.range, "u"}));
    EXPECT_EQ(ps[4].Guidance,
              "add subordinate UID/GID ranges for \"u\", e.g. `sudo usermod "
              "--add-subuids " +
                  c.range + " --add-subgids " + c.range + " u`");
  }
  // A line for the user in only one of the files does not count.
  RootlessHost h;
  // Replaces the group file alone; the user file still has the line for "u" that the constructor
  // wrote.
  h.HostFile("/etc/subgid", "other:100000:65536\n");
  EXPECT_FALSE(DetectRootlessPrereqs(h.View())[4].Present);
}

// Runs the prerequisite stage by itself, without the rest of the installation, so the log holds
// nothing but the fixes.
TEST(RootlessPrereqs, ActionsRunAsRootAndStopAtTheFirstFailure) {
  RootlessHost h;
  h.Link({"sudo", "modprobe", "sh"});
  // Both modules are taken away, giving four actions: a load and a boot-time file for each.
  fs::remove_all(h.root + "/sys/module/nf_tables");
  fs::remove_all(h.root + "/sys/module/ip_tables");
  fakes::RecordingLogger log;
  step_Rootless_Install step(h.User(), false, h.View());
  ASSERT_TRUE(step.satisfyPrerequisites(log)) << h.Calls();
  // The fake sudo starts the command it is given, and that command records itself with "via-sudo".
  // The records of modprobe are filtered out; those of sh stay and show the script as it arrived.
  // Each module is finished before the next is begun.
  EXPECT_EQ(Without(h.CallLines(), "modprobe via-sudo"),
            (std::vector<std::string>{
                "sudo modprobe nf_tables",
                "sudo sh -c echo nf_tables > /etc/modules-load.d/nf_tables.conf",
                "sh via-sudo -c echo nf_tables > /etc/modules-load.d/nf_tables.conf",
                "sudo modprobe ip_tables",
                "sudo sh -c echo ip_tables > /etc/modules-load.d/ip_tables.conf",
                "sh via-sudo -c echo ip_tables > /etc/modules-load.d/ip_tables.conf"}));
  EXPECT_EQ(log.Of("info"),
            (std::vector<std::string>{"Configuring rootless prerequisite: nf_tables",
                                      "Configuring rootless prerequisite: nf_tables",
                                      "Configuring rootless prerequisite: ip_tables",
                                      "Configuring rootless prerequisite: ip_tables"}));

  // The fake commands did not bring the module directories back, so the same fixes are planned
  // again. The very first one now fails, and the error names it by its description.
  h.State("modprobe=fail\n");
  auto st = step.satisfyPrerequisites(log);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "failed to configure rootless prerequisite (Configuring rootless prerequisite: "
            "nf_tables): command failed: exit status 1");
}

TEST(RootlessText, TailAndDaemonStartAndSELinux) {
  std::string thirty;
  // Each round adds one numbered line and two blank ones, 90 lines in all. Blank lines are not
  // counted, so the last 20 of the 30 numbered lines start at 11.
  for (int i = 1; i <= 30; ++i) thirty += "line " + std::to_string(i) + "\n\n  \n";
  std::string tail = lastLines(thirty, 20);
  EXPECT_TRUE(tail.starts_with("line 11\nline 12\n")) << tail;
  EXPECT_TRUE(tail.ends_with("line 30")) << tail;
  // Output made of nothing but blanks yields an empty string, which callers can take to mean that
  // there is no output to show.
  EXPECT_EQ(lastLines(" \n\n\t\n", 20), "");

  // Four different signs of a daemon that did not start; the last one shows that the case of the
  // letters does not matter.
  for (const char* out : {"[rootlesskit:parent] error", "Failed to start docker.service",
                          "netns dir open", "FAILED TO START DOCKER"}) {
    EXPECT_TRUE(daemonStartFailed(out)) << out;
  }
  // A download problem must not be taken for a daemon failure, or the user would be given the
  // wrong advice.
  EXPECT_FALSE(daemonStartFailed("curl: (6) could not resolve host"));

  TestHost h;
  Status failed = Fail("dockerd-rootless-setuptool.sh install failed: boom");
  // The remediation text is added only when the enforce file exists and holds 1. A missing file
  // and a 0 both leave the error as it was.
  EXPECT_EQ(withSELinuxRemediation(h.View(), failed).error().message(),
            "dockerd-rootless-setuptool.sh install failed: boom");  // no SELinux at all
  h.HostFile("/sys/fs/selinux/enforce", "0\n");
  EXPECT_EQ(withSELinuxRemediation(h.View(), failed).error().message(),
            "dockerd-rootless-setuptool.sh install failed: boom");
  h.HostFile("/sys/fs/selinux/enforce", "1\n");
  std::string text = withSELinuxRemediation(h.View(), failed).error().message();
  // The original error stays in front, so the cause is read before the advice.
  EXPECT_TRUE(
      text.starts_with("dockerd-rootless-setuptool.sh install failed: boom\n\nSELinux is "
                       "enforcing on this host (Fedora/RHEL family)."))
      << text;
  EXPECT_NE(text.find("\n       sudo setenforce 0                       # until reboot\n"),
            std::string::npos);
  EXPECT_TRUE(
      text.ends_with("Known limitations covers SELinux):\n  " + std::string(kRootlessDocsURL)));
  // The file still says enforcing here, yet a success passes through unchanged.
  EXPECT_TRUE(withSELinuxRemediation(h.View(), Ok()));
}

// The fakes a whole rootless install runs.
struct RootlessInstallHost : RootlessHost {
  // Adds the programs that a complete installation calls, and the script that the fake curl hands
  // out, on top of a host whose prerequisites are met. With no state set, a run goes through to
  // the end.
  RootlessInstallHost() {
    Link({"curl", "sh", "dockerd-rootless-setuptool.sh", "systemctl", "loginctl", "docker"});
    Serve("rootless", "echo rootless\n");
  }
};

TEST(RootlessInstall, MainRoad) {
  // Two rounds: the docker context is created only if the inspect call does not find it, but it is
  // selected in both.
  for (bool contextExists : {false, true}) {
    RootlessInstallHost h;
    h.State(contextExists ? "context_rootless=present\n" : "");
    fakes::RecordingLogger log;
    auto st = step_Rootless_Install(h.User(), false, h.View()).Run(log);
    ASSERT_TRUE(st) << st.error().message() << "\n" << h.Calls();
    // The order matters: the script is fetched in full before sh gets it on standard input, and
    // the service is enabled after the setup tool has run. The 13 bytes are the text "echo
    // rootless" without its line feed.
    std::vector<std::string> want = {"curl -fsSL https://get.docker.com/rootless",
                                     "sh",
                                     "stdin 13 bytes",
                                     "dockerd-rootless-setuptool.sh install",
                                     "systemctl --user enable --now docker",
                                     "loginctl enable-linger",
                                     "docker context inspect rootless"};
    if (!contextExists) {
      // The socket is looked for in the runtime directory that RootlessHost put into the
      // environment.
      want.push_back("docker context create rootless --docker host=unix://" + h.dir / "run" +
                     "/docker.sock");
    }
    want.insert(want.end(), {"docker context use rootless", "docker compose version"});
    EXPECT_EQ(h.CallLines(), want);
    EXPECT_EQ(log.Of("info"),
              (std::vector<std::string>{"Enabled user lingering \u2014 rootless Docker survives "
                                        "logout and restarts on boot"}));
    EXPECT_EQ(log.Of("loading-stop"), (std::vector<std::string>{"Rootless Docker installed"}));
    EXPECT_EQ(log.Of("success").back(), "Rootless Docker installed and configured successfully");
    EXPECT_EQ(log.Of("debug").front(), "All rootless Docker prerequisites already satisfied");
    // The per-user programs are found by the steps that follow.
    EXPECT_TRUE(std::string(std::getenv("PATH")).starts_with(h.home + "/bin:"));
  }
}

TEST(RootlessInstall, ScriptFailures) {
  struct Case {
    std::string name, output;
    bool enforcing;
    std::string wantStart;
    bool remediation;
  };
  std::string thirty;
  for (int i = 1; i <= 30; ++i) thirty += "out " + std::to_string(i) + "\n";
  // The output of the script decides what follows the error. Blank output gives a link to the
  // documentation; otherwise the last 20 lines are shown, so 30 lines begin at "out 11". A sign
  // that the daemon did not start adds an explanation, and the SELinux advice needs both that sign
  // and an enforcing host. The long output has no such sign and gets no advice even though the
  // host is enforcing.
  const std::vector<Case> cases = {
      {"blank output", " \n\n", true,
       "failed to install rootless Docker: command failed: exit status 1\n\nSee Docker's rootless "
       "prerequisites:\n  " +
           std::string(kRootlessDocsURL),
       false},
      {"long output", thirty, true,
       "failed to install rootless Docker: command failed: exit status 1\n\nrootless install "
       "script output:\nout 11\n",
       false},
      {"daemon did not start, enforcing", "[RootlessKit] child exited\n", true,
       "failed to install rootless Docker: command failed: exit status 1\n\nrootless install "
       "script output:\n[RootlessKit] child exited\n\nThis usually means",
       true},
      {"daemon did not start, permissive", "[RootlessKit] child exited\n", false,
       "failed to install rootless Docker: command failed: exit status 1\n\nrootless install "
       "script output:\n[RootlessKit] child exited\n\nThis usually means",
       false},
  };
  for (const Case& c : cases) {
    RootlessInstallHost h;
    h.State("sh=fail\n");
    // The text that the fake sh prints before it fails.
    WriteFile(h.fake + "/sh.out", c.output);
    h.HostFile("/sys/fs/selinux/enforce", c.enforcing ? "1\n" : "0\n");
    fakes::RecordingLogger log;
    auto st = step_Rootless_Install(h.User(), false, h.View()).Run(log);
    ASSERT_FALSE(st) << c.name;
    std::string text = st.error().message();
    EXPECT_TRUE(text.starts_with(c.wantStart)) << c.name << ":\n" << text;
    // "out 10" is the last line that has to be cut off, so finding it would mean that the tail is
    // at least one line too long.
    EXPECT_EQ(text.find("out 10\n") == std::string::npos, true) << c.name;
    EXPECT_EQ(text.find("SELinux is enforcing") != std::string::npos, c.remediation) << c.name;
    EXPECT_EQ(log.Of("loading-fail"),
              (std::vector<std::string>{"Failed to install rootless Docker"}));
    // After a failed script the setup tool must not be started.
    EXPECT_EQ(h.Calls().find("dockerd-rootless-setuptool.sh"), std::string::npos) << c.name;
  }
}

TEST(RootlessInstall, WSLWithoutSystemdStopsBeforeThePrerequisites) {
  RootlessInstallHost h;
  // Leaves a prerequisite unmet as well, so the error tells which of the two checks came first.
  fs::remove(h.bin + "/newuidmap");
  // The name of process 1 decides whether systemd is running; "init" means that it is not.
  h.HostFile("/proc/1/comm", "init\n");
  fakes::RecordingLogger log;
  auto st = step_Rootless_Install(h.User(), true, h.View()).Run(log);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with(
      "rootless Docker on WSL needs systemd, which isn't running in this distro.\n"));
  EXPECT_EQ(h.Calls(), "");
  // With systemd as process 1 the same host gets past the WSL check and then fails on the missing
  // newuidmap.
  h.HostFile("/proc/1/comm", "systemd\n");
  EXPECT_TRUE(step_Rootless_Install(h.User(), true, h.View())
                  .Run(log)
                  .error()
                  .message()
                  .starts_with("rootless Docker needs the following one-time prerequisites"));
}

TEST(RootlessInstall, ComposePluginIsCheckedBeforeItIsMadeExecutable) {
  struct Case {
    std::string name, unameM, published;
    std::string error;  // empty: installed
  };
  const std::string body = "compose plugin bytes";
  // Computed from the body that is served, so the matching cases stay correct if the body is
  // changed.
  const std::string good = host::Sha256Hex(body);
  // The published text is a digest followed by a file name, separated by two spaces or by a space
  // and an asterisk; both forms are accepted. Text without a digest is an error of its own and is
  // not treated as a mismatch.
  const std::vector<Case> cases = {
      {"published digest matches", "aarch64", good + "  docker-compose-linux-aarch64\n", ""},
      // The plugin is fetched for x86_64; compose never answers here.
      {"uname fails: x86_64", "fail", good + " *docker-compose-linux-x86_64\n",
       "compose plugin installed to PLUGIN but `docker compose` still fails: exit status 1"},
      {"digest differs", "x86_64", std::string(64, '0') + "  docker-compose-linux-x86_64\n",
       "failed to download compose plugin from " + std::string(kComposeDownloadBase) +
           "/docker-compose-linux-x86_64: sha256 mismatch: downloaded " + good + ", published " +
           std::string(64, '0')},
      {"nothing published", "x86_64", "Not Found\n",
       "failed to download compose plugin from " + std::string(kComposeDownloadBase) +
           "/docker-compose-linux-x86_64: no published sha256 digest at " +
           std::string(kComposeDownloadBase) + "/docker-compose-linux-x86_64.sha256"},
  };
  for (const Case& c : cases) {
    RootlessInstallHost h;
    h.Link({"uname"});
    // When uname fails the step assumes x86_64, so the files have to be served under that name.
    std::string arch = c.unameM == "fail" ? "x86_64" : c.unameM;
    h.Serve("docker-compose-linux-" + arch, body);
    h.Serve("docker-compose-linux-" + arch + ".sha256", c.published);
    // compose answers once the plugin is on its way.
    h.State("compose_version=fail\nuname_m=" + c.unameM + "\nuname_then=compose_version=ok\n");
    fakes::RecordingLogger log;
    // Only the plugin is missing: the install script and the rest succeed.
    h.Serve("rootless", "echo rootless\n");
    auto st = step_Rootless_Install(h.User(), false, h.View()).Run(log);
    std::string plugin = h.home + "/.docker/cli-plugins/docker-compose";
    EXPECT_NE(h.Calls().find("curl -fsSL -o " + plugin + " " + kComposeDownloadBase +
                             "/docker-compose-linux-" + arch + "\n"),
              std::string::npos)
        << c.name << "\n"
        << h.Calls();
    // PLUGIN in the table stands for a path inside the temporary home, unknown until the host is
    // built, so the full message is put together here.
    if (c.error.starts_with("compose plugin installed")) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "compose plugin installed to " + plugin +
                                          " but `docker compose` still fails: exit status 1");
    } else if (c.error.empty()) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().message();
      struct stat sb {};
      ASSERT_EQ(::stat(plugin.c_str(), &sb), 0);
      // curl creates an ordinary file; docker can use the plugin only if it is executable.
      EXPECT_EQ(sb.st_mode & 0777, 0755u) << c.name;
      EXPECT_EQ(ReadFile(plugin), body);
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
      EXPECT_FALSE(fs::exists(plugin)) << c.name << ": a mismatching download was kept";
    }
  }
}

// An unsupported platform is not a planning error: the plan still has its one step, and that step
// fails with the explanation when it is run.
TEST(RootlessPackage, PlanPerPlatform) {
  RootlessDocker r{net::Context()};
  InstallOptions o;
  o.Platform = "linux-arm64";
  auto steps = r.Plan(o);
  ASSERT_TRUE(steps);
  ASSERT_EQ(steps->size(), 1u);
  EXPECT_EQ((*steps)[0]->GetName(), "Install Rootless Docker");
  o.Platform = "darwin-arm64";
  steps = r.Plan(o);
  ASSERT_TRUE(steps);
  fakes::RecordingLogger log;
  EXPECT_EQ((*steps)[0]->Run(log).error().message(),
            "rootless Docker (--runtime=rootless-docker) isn't supported on platform "
            "\"darwin-arm64\".\nUse --runtime=docker, or set up a Docker engine yourself and "
            "re-run with --skip-docker-install.\n\nSee Docker's rootless prerequisites for "
            "background:\n  " +
                std::string(kRootlessDocsURL));
  o.SkipDockerInstall = true;
  // The platform is still the unsupported one here, so skipping the Docker installation takes
  // precedence and leaves nothing to run.
  EXPECT_TRUE(r.Plan(o)->empty());
}

// ---- container-optimised hosts ------------------------------------------------------

TEST(COS, ComposeInAThrowAwayContainer) {
  // The install directory is mounted at the same path inside the container. Compose passes host
  // paths on to the daemon through the mounted socket, and the daemon resolves them on the host,
  // so both sides have to agree on them.
  EXPECT_EQ(cosComposeArgs("/i", {"down"}),
            (std::vector<std::string>{"run", "--rm", "-e", "DOCKER_API_VERSION=1.41", "-e",
                                      "COMPOSE_API_VERSION=1.41", "-v",
                                      "/var/run/docker.sock:/var/run/docker.sock", "-v", "/i:/i",
                                      "-w", "/i", "docker/compose:1.29.2", "down"}));
  TestHost h;
  h.Link({"docker"});
  fakes::RecordingLogger log;
  const std::string prefix =
      "docker run --rm -e DOCKER_API_VERSION=1.41 -e COMPOSE_API_VERSION=1.41 -v "
      "/var/run/docker.sock:/var/run/docker.sock -v /nowhere:/nowhere -w /nowhere "
      "docker/compose:1.29.2 ";
  // Makes only the "down" command succeed. The "up" further below still fails, which is what its
  // checks need.
  h.State("compose_down=ok\n");
  ASSERT_TRUE(
      step_COSComposeDown("/nowhere", "docker-compose.yml", "p", false, net::Context()).Run(log));
  ASSERT_TRUE(
      step_COSComposeDown("/nowhere", "docker-compose.yml", "p", true, net::Context()).Run(log));
  // The runs differ in the final -v, which deletes the volumes. It comes after "down"; the -v
  // options in the prefix are docker's own and mount directories.
  EXPECT_EQ(h.CallLines(),
            (std::vector<std::string>{
                prefix + "-f /nowhere/docker-compose.yml --project-name p down",
                prefix + "-f /nowhere/docker-compose.yml --project-name p down -v"}));
  // A failed start says what to do about a port taken after the scan.
  auto st =
      step_COSComposeUp("/nowhere", "docker-compose.yml", ".env", "p", net::Context()).Run(log);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "compose up failed: command failed: exit status 1");
  EXPECT_EQ(h.CallLines().back(),
            prefix +
                "-f /nowhere/docker-compose.yml --env-file /nowhere/.env --project-name p "
                "up -d");
  EXPECT_EQ(log.Of("error").back(),
            "If this is a port conflict, another process may have claimed the port after "
            "scanning. Re-run the install to auto-select new ports.");
}

TEST(COS, MirrorFallbacks) {
  struct Case {
    std::string name, state;
    bool ok;
    std::vector<std::string> calls;
  };
  // The daemon is asked first, and without it no pull is tried. If the hub fails, the mirror's
  // copy is pulled and tagged with the usual name, because later runs ask for
  // docker/compose:1.29.2. If the mirror fails as well, nothing is tagged.
  const std::vector<Case> cases = {
      {"hub answers", "", true, {"docker info", "docker pull docker/compose:1.29.2"}},
      {"hub unreachable: the mirror's copy under its usual name",
       "pull_fail=docker/compose:1.29.2\n",
       true,
       {"docker info", "docker pull docker/compose:1.29.2",
        "docker pull mirror.gcr.io/docker/compose:1.29.2",
        "docker tag mirror.gcr.io/docker/compose:1.29.2 docker/compose:1.29.2"}},
      {"neither",
       "pull=fail\n",
       false,
       {"docker info", "docker pull docker/compose:1.29.2",
        "docker pull mirror.gcr.io/docker/compose:1.29.2"}},
      {"no daemon", "info=fail\n", false, {"docker info"}},
  };
  for (const Case& c : cases) {
    TestHost h;
    h.Link({"docker"});
    h.State(c.state);
    fakes::RecordingLogger log;
    auto st = step_COSDockerSetup(net::Context()).Run(log);
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    EXPECT_EQ(h.CallLines(), c.calls) << c.name;
  }
  TestHost h;
  h.Link({"docker"});
  h.State("pull=fail\n");
  fakes::RecordingLogger log;
  EXPECT_EQ(step_COSDockerSetup(net::Context()).Run(log).error().message(),
            "failed to pull compose image from any registry: exit status 1");
  // One warning, given when changing over to the mirror; the mirror's own failure is reported
  // through the returned error.
  EXPECT_EQ(log.Of("warning"),
            (std::vector<std::string>{"Docker Hub pull failed, trying mirror.gcr.io..."}));

  // The server image: the mirror's copy is tagged with the requested reference.
  h.State("pull_fail=ghcr.io/o/server:1\n");
  step_COSPullImage pull("ghcr.io/o/server:1", nullptr, true, DefaultProvenanceSettings(),
                         net::Context());
  ASSERT_TRUE(pull.Run(log));
  // Searches for the three lines in a row instead of comparing the whole log, which still holds
  // the calls of the setup step above.
  EXPECT_NE(h.Calls().find("docker pull ghcr.io/o/server:1\ndocker pull "
                           "mirror.gcr.io/ghcr.io/o/server:1\ndocker tag "
                           "mirror.gcr.io/ghcr.io/o/server:1 ghcr.io/o/server:1\n"),
            std::string::npos)
      << h.Calls();
  EXPECT_EQ(log.Of("info").back(), "Skipping image provenance verification");
  // The same step is run again with all pulls failing: the error names the image that was
  // requested, not the mirror's name for it.
  h.State("pull=fail\n");
  EXPECT_EQ(pull.Run(log).error().message(),
            "failed to pull image ghcr.io/o/server:1 (also tried mirror): exit status 1");
  EXPECT_EQ(log.Of("loading-fail").back(), "Failed to pull image from any registry");
}

TEST(COS, ShellSetup) {
  // The leading line feed ends an unterminated last line, as in the alias case. In a new file it
  // just leaves a blank first line.
  const std::string lines =
      "\n# Add toolbox to PATH for Velmora CLI\nexport PATH=\"/var/lib/toolbox:$PATH\"\n";
  struct Case {
    std::string name;
    std::optional<std::string> before;
    std::string after, success;
  };
  // The test for "already configured" is whether the path occurs anywhere in the file, so even a
  // comment that mentions it leaves the file unchanged.
  const std::vector<Case> cases = {
      {"no .bashrc", std::nullopt, lines, "Added /var/lib/toolbox to PATH in ~/.bashrc"},
      {"unterminated last line", "alias ll='ls -l'", "alias ll='ls -l'" + lines,
       "Added /var/lib/toolbox to PATH in ~/.bashrc"},
      {"mentioned in a comment only", "# /var/lib/toolbox someday\n",
       "# /var/lib/toolbox someday\n", "PATH already configured for /var/lib/toolbox"},
  };
  for (const Case& c : cases) {
    TestHost h;
    std::string rc = h.home + "/.bashrc";
    if (c.before) WriteFile(rc, *c.before);
    fakes::RecordingLogger log;
    // The directory passed in has no effect on the lines written, which name /var/lib/toolbox.
    ASSERT_TRUE(step_COSShellSetup("/unused", h.View()).Run(log)) << c.name;
    EXPECT_EQ(ReadFile(rc), c.after) << c.name;
    EXPECT_EQ(log.Of("success"), (std::vector<std::string>{c.success})) << c.name;
    if (!c.before) {
      struct stat sb {};
      ::stat(rc.c_str(), &sb);
      // Checked only for a file that the step created itself.
      EXPECT_EQ(sb.st_mode & 0777, 0644u);
    }
  }
}

TEST(COS, ServerPlanUsesTheHostsOwnSteps) {
  TestHost h;
  auto docker = std::make_shared<Docker>(net::Context());
  Velmora v(docker, std::make_shared<Cosign>(h.View(), net::Context()));
  InstallOptions o;
  o.IsContainerOS = true;
  o.Platform = "linux-amd64";
  o.VelmoraDir = h.dir / "v";
  o.ProfileName = "p";
  o.InstallDir = h.dir / "v/installs/local-docker/p";
  auto steps = v.Plan(o);
  // The missing remote database is refused while planning, before any step could change the host.
  ASSERT_FALSE(steps);
  EXPECT_EQ(steps.error().message(),
            "Container-Optimized OS requires a remote database (--remote-db); local PostgreSQL "
            "containers are not supported due to COS security policies");
  o.UseRemoteDB = true;
  o.DBURL = "db:5432/v";
  // The same package object plans again after the refusal, so a failed plan must not leave it
  // marked as done.
  steps = v.Plan(o);
  ASSERT_TRUE(steps) << steps.error().message();
  std::vector<std::string> names;
  for (const auto& s : *steps) names.push_back(s->GetName());
  // The steps marked COS take the place of the ordinary Docker ones, and the shell setup is added
  // near the end. The completion mark comes last, so an installation that broke off earlier is not
  // taken for a complete one.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "Verify Docker (COS)", "Find Available Ports", "Setup Directories",
                       "Pull Image (COS)", "Generate Compose Files", "Create Environment File",
                       "Start Services (COS)", "Write Install Config", "Create CLI Profile",
                       "Wait For Server", "Initialize System", "COS Shell Setup",
                       "Mark Installation as complete"}));
}

// Each installation in one process starts from fresh packages: a second one
// plans every step again (with either runtime) instead of finding its
// packages already planned and doing nothing.
TEST(ServerPackage, ASecondInstallInOneProcessPlansItsStepsAgain) {
  TestHost h;
  for (bool rootless : {false, true}) {
    SCOPED_TRACE(rootless ? "rootless" : "docker");
    std::vector<std::vector<std::string>> plans;
    for (int run = 0; run < 2; ++run) {
      InstallOptions o;
      // Only the server's own steps are wanted here, so that the comparison does not depend on a
      // Docker installation.
      o.Platform = "linux-amd64";
      o.SkipDockerInstall = true;
      o.VelmoraDir = h.dir / "v";
      o.ProfileName = "p";
      o.InstallDir = h.dir / "v/installs/local-docker/p";
      Installer installer({}, nullptr, &o);
      // New packages are built for each round, as a new installation does; reusing them would
      // defeat the test.
      auto steps = installer.expand(NewVelmoraPackage(h.View(), net::Context(), rootless));
      ASSERT_TRUE(steps) << steps.error().message();
      std::vector<std::string> names;
      for (const auto& s : *steps) names.push_back(s->GetName());
      plans.push_back(std::move(names));
    }
    // Needed because two empty plans would also be equal; this shows that the first plan has real
    // steps in it.
    EXPECT_NE(std::find(plans[0].begin(), plans[0].end(), "Setup Directories"), plans[0].end());
    EXPECT_EQ(plans[1], plans[0]);
  }
}

TEST(COS, LifecyclePlansRunComposeThroughItsContainer) {
  TestHost h;
  std::string dir = h.dir / "v/installs/local-docker/p";
  fs::create_directories(dir);
  VelmoraManager m;
  m.installDir = dir;
  m.profileName = "p";
  m.dockerInstance = std::make_shared<Docker>(net::Context());
  m.cosignInstance = std::make_shared<Cosign>(h.View(), net::Context());
  m.isContainerOS = true;
  m.cfg.VelmoraImage = "ghcr.io/o/server:1";
  m.cfg.RESTPort = 1;  // nothing answers: no up-to-date cell
  m.cfg.TLSMode = "disabled";
  // Dereferences the plan without checking it, so it may be given only a plan that succeeded.
  auto names = [](const Result<Steps>& steps) {
    std::vector<std::string> out;
    for (const auto& s : *steps) out.push_back(s->GetName());
    return out;
  };
  EXPECT_EQ(names(m.Start()), (std::vector<std::string>{"Start Services (COS)"}));
  auto stop = m.Stop();
  EXPECT_EQ(names(stop), (std::vector<std::string>{"Stop Services (COS)"}));
  // An unchecked cast: it relies on the first step being the COS one, as the list of names just
  // above expects.
  EXPECT_FALSE(std::static_pointer_cast<step_COSComposeDown>((*stop)[0])->RemoveVolumes);
  auto uninstall = m.Uninstall();
  ASSERT_TRUE(uninstall) << uninstall.error().message();
  EXPECT_EQ(names(uninstall), (std::vector<std::string>{"Stop Services (COS)", "Delete CLI Profile",
                                                        "Remove Install Directory"}));
  // As on ordinary hosts, uninstalling deletes the volumes while stopping keeps them.
  EXPECT_TRUE(std::static_pointer_cast<step_COSComposeDown>((*uninstall)[0])->RemoveVolumes);
  auto upgrade = m.Upgrade(ManageOptions{});
  ASSERT_TRUE(upgrade);
  std::vector<std::string> up = names(upgrade);
  EXPECT_EQ(up.front(), "Pull Image (COS)");
  // The services are started right before the wait for the server, which is the last step. The
  // reconciling steps in between are not listed here.
  EXPECT_EQ(up[up.size() - 2], "Start Services (COS)");
  // The ordinary access check must not slip into the plan for these hosts, where the pull step
  // comes first instead.
  EXPECT_EQ(std::count(up.begin(), up.end(), "Verify Docker Access"), 0);
  EXPECT_EQ(up.back(), "Wait For Server");
}

}  // namespace
}  // namespace velmora::install
